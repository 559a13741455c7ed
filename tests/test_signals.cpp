// SIGTERM and SIGINT end the built program at any time, as closing its window does: before any
// file is opened and while an excerpt plays (SDL's audio start-up once took the signals over).
// The program runs under Xvfb with a window manager and is driven with xdotool as a learner
// would: Ctrl+O, the file's path, Enter, a click on Start; SDL's disk driver records what it
// plays.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "media/AvPlayer.h"
#include "tests/support/Fixtures.h"

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Caps on waits for conditions; none of them is a sleep standing for the condition.
constexpr auto kStartCap = 20s;
constexpr auto kExitCap = 10s;
constexpr auto kPoll = 50ms;
constexpr int kOpenAttempts = 3;

std::string Program() {
  return (std::filesystem::canonical("/proc/self/exe").parent_path().parent_path() / "quarnevistol")
      .string();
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

// Starts argv with the process's environment plus `env` (NAME=value); returns the pid.
pid_t Spawn(const std::vector<std::string> &argv, const std::vector<std::string> &env = {},
            const std::string &output = "/dev/null") {
  std::vector<std::string> all_env = env;
  for (char **e = environ; *e; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('=') + 1);
    if (std::none_of(env.begin(), env.end(),
                     [&](const std::string &s) { return s.rfind(name, 0) == 0; }))
      all_env.push_back(entry);
  }
  std::vector<char *> args, envp;
  for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  for (const auto &e : all_env) envp.push_back(const_cast<char *>(e.c_str()));
  args.push_back(nullptr);
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  return pid;
}

// Waits for pid to end within cap; its wait status, or -1 when it did not end.
int Reap(pid_t pid, std::chrono::milliseconds cap) {
  int status = -1;
  const bool ended = WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, cap);
  return ended ? status : -1;
}

void Stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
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
  Desktop() {
    const std::string log = fixtures::TempDir() + "/xvfb.log";
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    // Xvfb picks a free display and writes its number to the pipe.
    xvfb_ = Spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1024x768x24",
                   "-nolisten", "tcp"},
                  {}, log);
    close(fds[1]);
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (number.empty()) throw std::runtime_error("Xvfb did not start; see " + log);
    display = ":" + number;
    wm_ = Spawn({"openbox", "--sm-disable"}, {"DISPLAY=" + display}, log);
    const bool managed = WaitFor(
        [&] {
          return !Output("DISPLAY=" + display +
                         " xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep 'window id'")
                      .empty();
        },
        kStartCap);
    if (!managed) throw std::runtime_error("openbox did not start; see " + log);
  }
  ~Desktop() {
    Stop(wm_);
    Stop(xvfb_);
  }

  // Runs xdotool on this display; its first line of output.
  std::string Xdotool(const std::string &args) const {
    return Output("DISPLAY=" + display + " timeout 20 xdotool " + args + " 2>/dev/null");
  }

  std::string display;

 private:
  pid_t xvfb_ = 0;
  pid_t wm_ = 0;
};

bool HasSound(const std::string &path) {
  if (!std::filesystem::exists(path)) return false;
  const std::vector<float> heard = fixtures::ReadFloats(path);
  return std::any_of(heard.begin(), heard.end(), [](float s) { return std::fabs(s) > 0.01f; });
}

struct SignalCase {
  const char *name;
  int signal;
  bool playing;  // signalled while an excerpt plays, else before any file is opened
};

class Signals : public ::testing::TestWithParam<SignalCase> {};

TEST_P(Signals, EndTheProgramWithExitCodeZero) {
  const SignalCase c = GetParam();
  Desktop desktop;
  const std::string tone = fixtures::MakeToneWav("tone.wav", 30'000);
  const std::string heard = fixtures::TempDir() + "/heard-" + c.name + ".raw";
  const std::string log = fixtures::TempDir() + "/program-" + c.name + ".log";
  const pid_t program = Spawn({Program()},
                              {"DISPLAY=" + desktop.display, "QT_QPA_PLATFORM=xcb",
                               "SDL_AUDIODRIVER=disk", "SDL_DISKAUDIOFILE=" + heard},
                              log);
  const std::string window = desktop.Xdotool("search --sync --onlyvisible --name '^QUARNEVISTOL$'");
  ASSERT_NE(window, "") << "the main window did not show";

  if (c.playing) {
    // Ctrl+O, the path, Enter; again if a keystroke got lost on the way (a busy machine's X
    // server drops some) and the program said the file does not exist.
    bool opened = false;
    for (int attempt = 0; attempt < kOpenAttempts && !opened; ++attempt) {
      desktop.Xdotool("windowactivate --sync " + window);
      desktop.Xdotool("key --window " + window + " ctrl+o");
      const std::string dialog =
          desktop.Xdotool("search --sync --onlyvisible --name '^Open a sound file$'");
      ASSERT_NE(dialog, "") << "the open dialog did not show";
      desktop.Xdotool("windowactivate --sync " + dialog);
      desktop.Xdotool("type --delay 20 '" + tone + "'");
      // Enter until the dialog has taken the path (a completion list open takes the first).
      const bool accepted = WaitFor(
          [&] {
            if (desktop.Xdotool("search --onlyvisible --name '^Open a sound file$'").empty())
              return true;
            desktop.Xdotool("key Return");
            return false;
          },
          kStartCap);
      ASSERT_EQ(accepted, true) << "the open dialog did not take the path";
      // The error box has the application's title (xdotool matches names ignoring case).
      const std::string box =
          desktop.Xdotool("search --onlyvisible --name '^quarnevistol$' | grep -vx " + window);
      opened = box.empty();
      if (!opened) {
        desktop.Xdotool("windowactivate --sync " + box);
        desktop.Xdotool("key Return");
        WaitFor(
            [&] {
              return desktop
                  .Xdotool("search --onlyvisible --name '^quarnevistol$' | grep -vx " + window)
                  .empty();
            },
            kStartCap);
      }
    }
    ASSERT_EQ(opened, true) << "the file did not open in " << kOpenAttempts << " attempts";
    // Start, once opening has enabled it (clicks on a disabled button are lost).
    const bool heard_sound = WaitFor(
        [&] {
          desktop.Xdotool("windowactivate --sync " + window);
          desktop.Xdotool("mousemove --window " + window + " 56 222 click 1");
          return HasSound(heard);
        },
        kStartCap);
    ASSERT_EQ(heard_sound, true) << "the excerpt did not start";
  }

  ASSERT_EQ(kill(program, c.signal), 0);
  const int status = Reap(program, kExitCap);
  if (status == -1) Stop(program);
  ASSERT_NE(status, -1) << "the program did not end";
  EXPECT_EQ(WIFEXITED(status), true) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, Signals,
                         ::testing::Values(SignalCase{"TermBeforeAnyFile", SIGTERM, false},
                                           SignalCase{"IntBeforeAnyFile", SIGINT, false},
                                           SignalCase{"TermWhilePlaying", SIGTERM, true},
                                           SignalCase{"IntWhilePlaying", SIGINT, true}),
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
