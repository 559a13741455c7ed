// SIGTERM and SIGINT end the built program at any time, as closing its window does: before any
// file is opened, while an excerpt plays (SDL's audio start-up once took the signals over),
// while an error box is up (its own event loop would keep the program going), and while a read
// of the sound file hangs (nothing may wait for the thread stuck in it), SIGTERM or the window
// closed.
// The program runs under Xvfb with a window manager and is driven with xdotool as a learner
// would: Ctrl+O, the file picked in the dialog, Enter, a click on Start; SDL's disk driver
// records what it plays.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "media/player/AvPlayer.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/DisplayServer.h"
#include "tests/support/Fixtures.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Caps on waits for conditions; none of them is a sleep standing for the condition.
constexpr auto kStartCap = 20s;
constexpr auto kExitCap = 10s;
constexpr auto kPoll = 50ms;
constexpr auto kAcceptCap = 5s;
constexpr int kOpenAttempts = 5;
// An xdotool run longer than this is noted in the trace of a failure.
constexpr auto kSlowXdotool = 1s;

// A copy of the built program in a folder of its own, with the test's sound file alone in the
// "samples" folder beside it, where the open dialog starts.
std::string ProgramWith(const std::string &file) {
  namespace fs = std::filesystem;
  const fs::path built =
      fs::canonical("/proc/self/exe").parent_path().parent_path() / "quarnevistol";
  const fs::path dir = fs::path(fixtures::TempDir()) / "bin";
  fs::create_directories(dir / "samples");
  fs::copy_file(built, dir / "quarnevistol", fs::copy_options::overwrite_existing);
  fs::copy_file(file, dir / "samples" / fs::path(file).filename(),
                fs::copy_options::overwrite_existing);
  return (dir / "quarnevistol").string();
}

// The sanitizer build's leak suppressions (system libraries), for the program too: a leak
// report would make its exit status 1.
extern "C" const char *__lsan_default_options() __attribute__((weak));
std::string SanitizerLeakOptions() {
  return std::string("LSAN_OPTIONS=") + (__lsan_default_options ? __lsan_default_options() : "");
}

ChildProcess::Options Options(std::vector<std::string> argv, std::vector<std::string> env,
                              std::string log) {
  ChildProcess::Options options;
  options.argv = std::move(argv);
  options.env = std::move(env);
  options.log = std::move(log);
  return options;
}

// Waits until `done` holds or `cap` passes; true when it held.
bool WaitFor(const std::function<bool()> &done, std::chrono::milliseconds cap) {
  const auto end = Clock::now() + cap;
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(kPoll);
  }
  return true;
}

// A command's first line of output, empty when it fails.
std::string Output(const std::string &command) {
  std::string out;
  if (FILE *pipe = popen(command.c_str(), "r")) {
    char line[256];
    if (fgets(line, sizeof line, pipe)) out = line;
    if (pclose(pipe) != 0) out.clear();
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// An X server of its own, with a window manager so that windows take the keyboard as on a
// desktop.
class Desktop {
 public:
  Desktop()
      : display(x_.Display().toStdString()),
        wm_log_(fixtures::TempDir() + "/openbox.log"),
        wm_(Options({"openbox", "--sm-disable"}, {"DISPLAY=" + display}, wm_log_)) {
    const bool managed = WaitFor(
        [&] {
          return !Output("DISPLAY=" + display +
                         " xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep 'window id'")
                      .empty();
        },
        kStartCap);
    if (!managed) throw std::runtime_error("openbox did not start");
  }

  // Runs xdotool on this display; its first line of output. A run that takes long goes into
  // the trace.
  std::string Xdotool(const std::string &args) {
    const auto start = Clock::now();
    std::string out = Output("DISPLAY=" + display + " timeout 20 xdotool " + args + " 2>/dev/null");
    if (Clock::now() - start > kSlowXdotool)
      Note("xdotool " + args + " took " + std::to_string(Ms(Clock::now() - start)) + " ms");
    return out;
  }

  // What the test did and when, for a failure's message.
  void Note(const std::string &what) {
    trace_ += "  +" + std::to_string(Ms(Clock::now() - born_)) + " ms: " + what + "\n";
  }
  const std::string &Trace() const { return trace_; }
  bool ManagerRuns() { return wm_.Running(); }
  const std::string &ManagerLog() const { return wm_log_; }

 private:
  static long long Ms(Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  }

  const Clock::time_point born_ = Clock::now();
  std::string trace_;
  XServer x_;

 public:
  const std::string display;  // after x_, whose display it is

 private:
  const std::string wm_log_;
  ChildProcess wm_;
};

std::string Tail(const std::string &path) {
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text.size() > 2000 ? "..." + text.substr(text.size() - 2000) : text;
}

// Every line a command prints, each indented.
std::string Lines(const std::string &command) {
  std::string out;
  if (FILE *pipe = popen(command.c_str(), "r")) {
    char line[512];
    while (fgets(line, sizeof line, pipe)) out += std::string("  ") + line;
    pclose(pipe);
  }
  return out;
}

// The processes that `pid` has started and that still run.
std::vector<pid_t> ChildrenOf(pid_t pid) {
  std::vector<pid_t> out;
  std::error_code error;
  for (const auto &task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream children(task.path() / "children");
    for (pid_t child; children >> child;) out.push_back(child);
  }
  return out;
}

// Each thread of a process: its name, state and what it waits in, as the kernel tells them;
// then the same for the processes it has started (a library that forks and waits for its child).
std::string Threads(pid_t pid) {
  namespace fs = std::filesystem;
  std::string out;
  std::error_code error;
  for (const auto &task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::string name, stat, wchan;
    std::getline(std::ifstream(task.path() / "comm"), name);
    std::getline(std::ifstream(task.path() / "stat"), stat);
    std::getline(std::ifstream(task.path() / "wchan"), wchan);
    const size_t paren = stat.rfind(')');
    const std::string state = paren == std::string::npos ? "?" : stat.substr(paren + 2, 1);
    out += "  " + name + " " + state + " " + wchan + "\n";
  }
  for (const pid_t child : ChildrenOf(pid))
    out += "  its child " + std::to_string(child) + ":\n" + Threads(child);
  return out;
}

// Where each thread of a process and of its children is, by gdb where it is installed and may
// attach; bounded, as a process stuck in the kernel may hold gdb up.
std::string Backtraces(pid_t pid) {
  if (Output("command -v gdb").empty()) return "";
  std::vector<pid_t> pids = ChildrenOf(pid);
  pids.insert(pids.begin(), pid);
  std::string out;
  for (const pid_t each : pids)
    out += "gdb's backtraces of " + std::to_string(each) + ":\n" +
           Lines("(timeout 30 gdb -nx -q -batch -p " + std::to_string(each) +
                 " -ex 'set print frame-arguments none' -ex 'thread apply all bt 40' 2>&1;"
                 " echo \"gdb's exit status $?\") | grep -E '^(Thread|#|ptrace|Could not|gdb)'");
  return out;
}

// What the learner would have seen and the program said, for a failure's message: the visible
// windows' names, which has the keyboard, the program's threads (with their backtraces) and the
// end of its log, the window manager's state, and the test's own steps.
std::string Scene(Desktop &desktop, ChildProcess &program, const std::string &log) {
  const std::string windows =
      Lines("DISPLAY=" + desktop.display +
            " timeout 20 xdotool search --onlyvisible --name . getwindowname %@ 2>/dev/null");
  const std::string focus = desktop.Xdotool("getwindowfocus getwindowname");
  const std::string active = desktop.Xdotool("getactivewindow getwindowname");
  const bool runs = program.Running();
  return "\nvisible windows:\n" + windows + "the keyboard's window: " + focus +
         "\nthe active window: " + active + "\nthe program's threads" +
         (runs ? ":\n" + Threads(program.Pid()) + Backtraces(program.Pid()) : " (ended)\n") +
         "the program's log:\n" + Tail(log) + "the window manager " +
         (desktop.ManagerRuns() ? "runs" : "has ended") + "; its log:\n" +
         Tail(desktop.ManagerLog()) + "the test's steps:\n" + desktop.Trace();
}

bool HasSound(const std::string &path) {
  if (!std::filesystem::exists(path)) return false;
  const std::vector<float> heard = fixtures::ReadFloats(path);
  return std::any_of(heard.begin(), heard.end(), [](float s) { return std::fabs(s) > 0.01f; });
}

// When the signal comes. kReadsHang: while playing, once a read of the sound file has
// blocked (the interposer loaded into the program makes it, as a share that stopped answering).
// kOpenHangs: the file's reads block from the first one on, so its open never ends.
enum class Moment { kBeforeAnyFile, kWhilePlaying, kErrorBoxUp, kReadsHang, kOpenHangs };
// Instead of a signal, the learner closes the window (Alt+F4 to the window manager).
constexpr int kCloseTheWindow = 0;

struct SignalCase {
  const char *name;
  int signal;
  Moment moment;
};
// The case's name, not its bytes, in the test's listing: the bytes hold a pointer, which
// changes with each build.
void PrintTo(const SignalCase &c, std::ostream *os) {
  *os << c.name;
}

// Gives `window` the keyboard: the window manager is asked, as a click would; where it keeps
// the keyboard elsewhere, the window takes it directly. True once the window has it. Bounded,
// unlike xdotool's --sync, which waits for good where the manager hands a window with a modal
// dialog's activation to the dialog.
bool GiveKeyboard(Desktop &desktop, const std::string &window) {
  const auto has_it = [&] { return desktop.Xdotool("getwindowfocus") == window; };
  desktop.Xdotool("windowactivate " + window);
  if (WaitFor(has_it, kAcceptCap)) return true;
  desktop.Note("the window manager did not give " + window + " the keyboard");
  desktop.Xdotool("windowfocus " + window);
  return WaitFor(has_it, kAcceptCap);
}

// Ctrl+O, the only file in the dialog picked, Enter; true once the dialog has taken the file. A
// keystroke lost on the way (a busy machine's X server drops some) leaves it false.
bool OpenTheOnlyFile(Desktop &desktop, const std::string &window) {
  const auto dialog_window = [&] {
    return desktop.Xdotool("search --onlyvisible --name '^Open a sound file$'");
  };
  std::string dialog = dialog_window();
  if (dialog.empty()) {
    if (!GiveKeyboard(desktop, window)) desktop.Note("the main window has no keyboard");
    // Typed to the window that has the keyboard, as a learner would. With --window, xdotool
    // types a key through the server only while that window has the keyboard, otherwise it
    // sends the key to the window directly: the releases, once the dialog had taken the
    // keyboard, bypassed the server, which kept Ctrl held for every later key (the dialog
    // ignores Ctrl+Return and Ctrl+Escape).
    desktop.Xdotool("key ctrl+o");
    WaitFor([&] { return !(dialog = dialog_window()).empty(); }, kAcceptCap);
    if (dialog.empty()) {
      desktop.Note("no dialog after Ctrl+O");
      return false;
    }
  }
  desktop.Note("the dialog is up");
  if (!GiveKeyboard(desktop, dialog)) desktop.Note("the dialog has no keyboard");
  // To the file list, the first (only) file selected, Enter: no text typed, so no completion
  // list takes keys away.
  desktop.Xdotool("key shift+Tab Home space");
  // Enter until the dialog has taken the file; if it stays open, Escape.
  const bool accepted = WaitFor(
      [&] {
        if (dialog_window().empty()) return true;
        desktop.Xdotool("key Return");
        return false;
      },
      kAcceptCap);
  desktop.Note(accepted ? "the dialog took the file" : "the dialog stays after Return");
  if (!accepted) {
    const bool closed = WaitFor(
        [&] {
          if (dialog_window().empty()) return true;
          desktop.Xdotool("key Escape");
          return false;
        },
        kStartCap);
    desktop.Note(closed ? "Escape closed the dialog" : "the dialog stays after Escape");
  }
  return accepted;
}

// The error box's window: a window of the program's title other than the main window (xdotool
// matches names regardless of case), or "".
std::string ErrorBox(const Desktop &desktop, const std::string &window) {
  return Output("DISPLAY=" + desktop.display +
                " timeout 20 xdotool search --onlyvisible --name '^quarnevistol$' 2>/dev/null"
                " | grep -vx " +
                window);
}

class Signals : public ::testing::TestWithParam<SignalCase> {};

TEST_P(Signals, EndTheProgramWithExitCodeZero) {
  const SignalCase c = GetParam();
  Desktop desktop;
  // A file of plain text named as an mp3 cannot be played: opening it puts up the error box.
  const std::string file = c.moment == Moment::kErrorBoxUp
                               ? fixtures::TempDir() + "/notes.mp3"
                               : fixtures::MakeToneMp3("tone.mp3", 30'000);
  if (c.moment == Moment::kErrorBoxUp) {
    FILE *notes = fopen(file.c_str(), "w");
    ASSERT_NE(notes, nullptr);
    fputs("Not a sound file, only a learner's notes.\n", notes);
    fclose(notes);
  }
  const std::string heard = fixtures::TempDir() + "/heard-" + c.name + ".raw";
  const std::string log = fixtures::TempDir() + "/program-" + c.name + ".log";
  const std::string program_path = ProgramWith(file);
  std::vector<std::string> env = {"DISPLAY=" + desktop.display, "QT_QPA_PLATFORM=xcb",
                                  "SDL_AUDIODRIVER=disk", "SDL_DISKAUDIOFILE=" + heard,
                                  SanitizerLeakOptions()};
  const std::string hang_when = fixtures::TempDir() + "/hang-" + c.name;
  const bool hangs = c.moment == Moment::kReadsHang || c.moment == Moment::kOpenHangs;
  if (hangs) {
    const char *asan = getenv("ASAN_OPTIONS");
    env.insert(env.end(),
               {std::string("LD_PRELOAD=") + QV_FAULTY_READS_PRELOAD,
                "QV_HANG_READS_OF=" +
                    (std::filesystem::path(program_path).parent_path() / "samples" /
                     std::filesystem::path(file).filename())
                        .string(),
                "QV_HANG_READS_WHEN=" + hang_when,
                // The sanitizer build's runtime then comes after the interposer.
                std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":verify_asan_link_order=0"});
  }
  if (c.moment == Moment::kOpenHangs) {
    FILE *flag = fopen(hang_when.c_str(), "w");
    ASSERT_NE(flag, nullptr);
    fclose(flag);
  }
  ChildProcess program(Options({program_path}, env, log));
  const std::string window = desktop.Xdotool("search --sync --onlyvisible --name '^QUARNEVISTOL$'");
  ASSERT_NE(window, "") << "the main window did not show";

  if (c.moment == Moment::kWhilePlaying || c.moment == Moment::kReadsHang) {
    // Again if a keystroke got lost on the way.
    bool opened = false;
    for (int attempt = 0; attempt < kOpenAttempts && !opened; ++attempt) {
      if (!OpenTheOnlyFile(desktop, window)) continue;
      // An open file has opened SDL's device, whose disk driver makes the recording's file;
      // otherwise the error box is up, and Enter closes it.
      opened = WaitFor([&] { return std::filesystem::exists(heard); }, kAcceptCap);
      if (!opened) desktop.Xdotool("key Return");
    }
    ASSERT_EQ(opened, true) << "the file did not open in " << kOpenAttempts << " attempts"
                            << Scene(desktop, program, log);
    // Start, once opening has enabled it (clicks on a disabled button are lost).
    const bool heard_sound = WaitFor(
        [&] {
          GiveKeyboard(desktop, window);
          desktop.Xdotool("mousemove --window " + window + " 56 222 click 1");
          return HasSound(heard);
        },
        kStartCap);
    ASSERT_EQ(heard_sound, true) << "the excerpt did not start" << Scene(desktop, program, log);
  }
  if (c.moment == Moment::kErrorBoxUp) {
    bool box_up = false;
    for (int attempt = 0; attempt < kOpenAttempts && !box_up; ++attempt)
      box_up = OpenTheOnlyFile(desktop, window) &&
               WaitFor([&] { return !ErrorBox(desktop, window).empty(); }, kAcceptCap);
    ASSERT_EQ(box_up, true) << "no error box for the bad file in " << kOpenAttempts << " attempts"
                            << Scene(desktop, program, log);
  }

  if (c.moment == Moment::kOpenHangs) {
    // Again if a keystroke got lost on the way, until the open's read of the file hangs.
    const auto hung = [&] { return std::filesystem::exists(hang_when + ".hung"); };
    for (int attempt = 0; attempt < kOpenAttempts && !hung(); ++attempt)
      if (OpenTheOnlyFile(desktop, window)) WaitFor(hung, kAcceptCap);
    ASSERT_EQ(hung(), true) << "no read of the sound file came to hang while it opens"
                            << Scene(desktop, program, log);
    desktop.Note("the open's read of the file hangs");
  }
  if (c.moment == Moment::kReadsHang) {
    FILE *flag = fopen(hang_when.c_str(), "w");
    ASSERT_NE(flag, nullptr);
    fclose(flag);
    ASSERT_EQ(WaitFor([&] { return std::filesystem::exists(hang_when + ".hung"); }, kStartCap),
              true)
        << "no read of the sound file came to hang" << Scene(desktop, program, log);
    desktop.Note("a read of the file hangs");
  }

  int status = -1;
  if (c.signal == kCloseTheWindow) {
    // Alt+F4 until the program has ended; an error box that came up meanwhile (the file
    // given up) is closed first, as the learner would.
    WaitFor(
        [&] {
          if (!ErrorBox(desktop, window).empty()) desktop.Xdotool("key Return");
          GiveKeyboard(desktop, window);
          desktop.Xdotool("key alt+F4");
          return (status = program.Wait(kAcceptCap)) != -1;
        },
        kExitCap);
  } else {
    program.Signal(c.signal);
    status = program.Wait(kExitCap);
  }
  ASSERT_NE(status, -1) << "the program did not end" << Scene(desktop, program, log);
  EXPECT_EQ(WIFEXITED(status), true) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Signals,
    ::testing::Values(SignalCase{"TermBeforeAnyFile", SIGTERM, Moment::kBeforeAnyFile},
                      SignalCase{"IntBeforeAnyFile", SIGINT, Moment::kBeforeAnyFile},
                      SignalCase{"TermWhilePlaying", SIGTERM, Moment::kWhilePlaying},
                      SignalCase{"IntWhilePlaying", SIGINT, Moment::kWhilePlaying},
                      SignalCase{"TermWithErrorBoxUp", SIGTERM, Moment::kErrorBoxUp},
                      SignalCase{"IntWithErrorBoxUp", SIGINT, Moment::kErrorBoxUp},
                      SignalCase{"TermWhileReadsHang", SIGTERM, Moment::kReadsHang},
                      SignalCase{"CloseWhileReadsHang", kCloseTheWindow, Moment::kReadsHang},
                      SignalCase{"TermWhileOpenHangs", SIGTERM, Moment::kOpenHangs},
                      SignalCase{"CloseWhileOpenHangs", kCloseTheWindow, Moment::kOpenHangs}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace

namespace {

// The signals stay the program's once SDL's audio has started: SDL leaves them alone even
// where the program has not installed handlers of its own (as here, in the test process).
TEST(SdlAudio, LeavesTheSignalsAlone) {
  const std::string tone = fixtures::MakeToneWav("short.wav", 1'000);
  AvPlayer player;
  player.SetFileName(tone);
  player.Open();
  for (const int signal : {SIGTERM, SIGINT}) {
    struct sigaction now {};
    sigaction(signal, nullptr, &now);
    EXPECT_EQ(now.sa_handler == SIG_DFL, true) << "signal " << signal;
  }
}

}  // namespace
