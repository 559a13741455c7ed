// gtest main with a QApplication, so window tests run headless by default, or on a real
// display server of their own when QV_TEST_DISPLAY asks for one (tests/support/DisplayServer.h).
// A watchdog ends a test that hangs, with every thread's state, before ctest's own timeout
// kills it without a word.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/DisplayServer.h"

namespace {

// Seconds one test may run before it counts as hung, unless QV_TEST_HANG_S says otherwise
// (the test's CMake function sets it below ctest's TIMEOUT, so the dump comes first). Either
// is for a real machine: a slow one's factor multiplies it, as it does ctest's TIMEOUT.
constexpr int kDefaultHangS = 240;
#ifndef QV_TEST_TIME_FACTOR
#define QV_TEST_TIME_FACTOR 1
#endif
constexpr int kTimeFactor = QV_TEST_TIME_FACTOR;
// Seconds gdb gets to print the backtraces.
constexpr int kGdbCapS = 60;

std::string ReadFile(const std::string &path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Every thread's backtrace through gdb where it is installed; the kernel's view of each thread
// (name, state, where it waits, its system call) in any case.
void DumpThreads() {
  const std::string pid = std::to_string(getpid()), cap = std::to_string(kGdbCapS);
  // gdb attaches from a child; Yama's ptrace scope lets only a named tracer do that.
  prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
  const pid_t gdb = fork();
  if (gdb == 0) {
    dup2(STDERR_FILENO, STDOUT_FILENO);
    execlp("timeout", "timeout", cap.c_str(), "gdb", "-batch", "-nx", "-p", pid.c_str(), "-ex",
           "thread apply all bt", static_cast<char *>(nullptr));
    _exit(127);
  }
  int status = 0;
  if (gdb > 0) waitpid(gdb, &status, 0);
  if (gdb < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    fprintf(stderr, "(no backtraces: gdb is not installed or could not attach)\n");
  std::error_code ignored;
  for (const auto &task : std::filesystem::directory_iterator("/proc/self/task", ignored)) {
    const std::string dir = task.path().string();
    std::string comm = ReadFile(dir + "/comm"), stat = ReadFile(dir + "/stat");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    const size_t close = stat.rfind(')');
    const char state =
        close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
    std::string syscall = ReadFile(dir + "/syscall");
    if (!syscall.empty() && syscall.back() == '\n') syscall.pop_back();
    fprintf(stderr, "thread %s \"%s\": state %c, waits in %s, syscall %s\n",
            task.path().filename().c_str(), comm.c_str(), state,
            ReadFile(dir + "/wchan").c_str(), syscall.c_str());
  }
}

// Watches the test that runs: past its bound, it names the test, dumps the threads and aborts.
class Watchdog : public ::testing::EmptyTestEventListener {
 public:
  explicit Watchdog(int hang_s) : hang_(hang_s), thread_([this] { Run(); }) {}
  ~Watchdog() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

  void OnTestStart(const ::testing::TestInfo &info) override {
    std::lock_guard<std::mutex> lock(mutex_);
    name_ = std::string(info.test_suite_name()) + "." + info.name();
    deadline_ = std::chrono::steady_clock::now() + hang_;
    running_ = true;
    wake_.notify_all();
  }
  void OnTestEnd(const ::testing::TestInfo &) override {
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = false;
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!done_) {
      if (!running_) {
        wake_.wait(lock);
        continue;
      }
      const auto deadline = deadline_;
      if (wake_.wait_until(lock, deadline) == std::cv_status::timeout && running_ &&
          deadline_ == deadline) {
        fprintf(stderr, "\n%s has run %lld s and hangs; every thread's state:\n", name_.c_str(),
                static_cast<long long>(hang_.count()));
        DumpThreads();
        abort();
      }
    }
  }

  const std::chrono::seconds hang_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::string name_;
  std::chrono::steady_clock::time_point deadline_;
  bool running_ = false;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace

int main(int argc, char **argv) {
  // The servers outlive the application: Qt ends the process when its display goes away.
  const std::unique_ptr<TestDisplay> display = StartTestDisplay();
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  setenv("SDL_AUDIODRIVER", "dummy", 0);
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  const char *hang = getenv("QV_TEST_HANG_S");
  // gtest deletes the listeners it holds at exit, after RUN_ALL_TESTS has returned.
  ::testing::UnitTest::GetInstance()->listeners().Append(
      new Watchdog((hang && atoi(hang) > 0 ? atoi(hang) : kDefaultHangS) * kTimeFactor));
  return RUN_ALL_TESTS();
}
