#pragma once
// A program the tests start and always end: it runs in a process group of its own, gets
// SIGKILL when the test process dies (even by a crash), and the destructor kills the group and
// reaps it. Its output goes to a log file, or to a pipe the caller reads.
//
// Threads: every call from the thread that started it (the kernel's parent-death signal is tied
// to that thread).

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

class ChildProcess {
 public:
  struct Options {
    std::vector<std::string> argv;
    // "NAME=value" entries added to (or replacing those of) this process's environment.
    std::vector<std::string> env;
    // Names removed from the inherited environment.
    std::vector<std::string> unset;
    // Where stdout and stderr go; empty: /dev/null. Ignored with pipe_stdout for stdout.
    std::string log;
    // Gives the caller the read end of the child's stdout (StdoutFd()).
    bool pipe_stdout = false;
    std::string cwd;
  };

  ChildProcess() = default;
  // Starts it; throws std::runtime_error when the program cannot be started.
  explicit ChildProcess(Options options);
  ChildProcess(ChildProcess &&other) noexcept;
  ChildProcess &operator=(ChildProcess &&other) noexcept;
  ChildProcess(const ChildProcess &) = delete;
  ChildProcess &operator=(const ChildProcess &) = delete;
  ~ChildProcess();

  pid_t Pid() const { return pid_; }
  int StdoutFd() const { return stdout_fd_; }
  // True while it has not exited (reaps it when it has).
  bool Running();
  // SIGKILL to the whole group, then reaps the child. Safe to call twice.
  void Kill();
  // Sends sig to the child alone.
  void Signal(int sig) const;
  // Waits up to `cap` for it to exit; its exit status (waitpid's), or -1 on the cap.
  int Wait(std::chrono::milliseconds cap);

 private:
  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  int status_ = -1;
};

// Runs argv to its end (at most `cap`, then it is killed) and returns its stdout; `ok` tells
// whether it exited with 0.
std::string RunCapture(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                       bool *ok = nullptr,
                       std::chrono::milliseconds cap = std::chrono::milliseconds(10'000));

// Every core busy for at most `seconds`: `stress-ng --cpu <cores> --timeout <seconds>s`, ended
// by the destructor at the latest.
ChildProcess StartCpuLoad(int seconds);
