#include "tests/support/DisplayServer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QFileInfo>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace {

// A server on a busy machine may take this long to come up, in milliseconds.
constexpr int kStartTimeoutMs = 20000;
// How long a server gets to end on SIGTERM before it is killed, in milliseconds.
constexpr int kStopTimeoutMs = 5000;
// Between two looks at a child or a file that is not there yet, in milliseconds.
constexpr int kPollMs = 10;

using Clock = std::chrono::steady_clock;

std::vector<std::string> Environment(const QStringList &extra) {
  std::vector<std::string> env;
  for (char **e = environ; *e; ++e) {
    const std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const QString &x : extra) replaced |= x.toStdString().rfind(name + "=", 0) == 0;
    if (!replaced) env.push_back(entry);
  }
  for (const QString &x : extra) env.push_back(x.toStdString());
  return env;
}

// Reads up to a newline from fd, waiting at most timeout_ms.
std::string ReadLine(int fd, int timeout_ms) {
  std::string line;
  const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (line.find('\n') == std::string::npos && Clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    const int left =
        int(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
    if (poll(&p, 1, std::max(left, 0)) <= 0) break;
    char buffer[64];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    line.append(buffer, size_t(n));
  }
  return line;
}

// Starts program; from_fd, when not -1, becomes to_fd in the child. The child's id, or -1.
pid_t Spawn(const QString &program, const QStringList &args, const QStringList &env, int from_fd,
            int to_fd) {
  std::vector<std::string> argv_s{program.toStdString()};
  for (const QString &a : args) argv_s.push_back(a.toStdString());
  std::vector<char *> argv;
  for (std::string &a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s = Environment(env);
  std::vector<char *> envp;
  for (std::string &e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (from_fd != -1) posix_spawn_file_actions_adddup2(&actions, from_fd, to_fd);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv_s[0].c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

}  // namespace

ChildProcess::ChildProcess(const QString &program, const QStringList &args,
                           const QStringList &env, int keep_fd) {
  std::vector<std::string> argv_s{program.toStdString()};
  for (const QString &a : args) argv_s.push_back(a.toStdString());
  std::vector<char *> argv;
  for (std::string &a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s = Environment(env);
  std::vector<char *> envp;
  for (std::string &e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  pid_ = fork();
  if (pid_ == 0) {
    // A server must not outlive a test that crashed, nor hold its output open.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (keep_fd != -1) dup2(keep_fd, 3);
    dup2(null_fd, 0);
    dup2(null_fd, 1);
    dup2(null_fd, 2);
    execvpe(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(null_fd);
  if (pid_ == -1) throw std::runtime_error("cannot start " + argv_s[0]);
}

ChildProcess::~ChildProcess() {
  if (!Running()) return;
  kill(pid_, SIGTERM);
  if (Wait(kStopTimeoutMs) == -1 && Running()) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status_, 0);
  }
}

bool ChildProcess::Running() {
  if (pid_ == -1) return false;
  if (waitpid(pid_, &status_, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

int ChildProcess::Wait(int timeout_ms) {
  const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (Running() && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
  if (pid_ != -1) return -1;
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

XServer::XServer(QSize screen) : screen_(screen) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  const QString geometry = QString("%1x%2x24").arg(screen.width()).arg(screen.height());
  try {
    // -displayfd: the server picks a free display number and writes it to fd 3.
    process_ = std::make_unique<ChildProcess>(
        "Xvfb", QStringList{"-displayfd", "3", "-screen", "0", geometry, "-nolisten", "tcp"},
        QStringList{}, fds[1]);
  } catch (...) {
    close(fds[0]);
    close(fds[1]);
    throw;
  }
  close(fds[1]);
  const std::string number = ReadLine(fds[0], kStartTimeoutMs);
  close(fds[0]);
  if (number.empty() || number.find('\n') == std::string::npos)
    throw std::runtime_error("Xvfb did not start");
  display_ = ":" + QString::fromStdString(number).trimmed();
}

XServer::~XServer() = default;

Weston::Weston(const XServer &x, const QString &shell) {
  char dir[] = "/tmp/qv-weston-XXXXXX";
  if (!mkdtemp(dir)) throw std::runtime_error("mkdtemp");
  runtime_dir_ = dir;  // mkdtemp makes it 0700, as a runtime folder must be
  socket_ = "wayland-qv";
  const QSize size = x.Screen();
  process_ = std::make_unique<ChildProcess>(
      "weston",
      QStringList{"--backend=x11-backend.so", "--use-pixman",
                  QString("--width=%1").arg(size.width()),
                  QString("--height=%1").arg(size.height()), "--socket=" + socket_,
                  "--shell=" + shell, "--idle-time=0", "--no-config",
                  "--log=" + runtime_dir_ + "/weston.log"},
      QStringList{"DISPLAY=" + x.Display(), "XDG_RUNTIME_DIR=" + runtime_dir_,
                  "WAYLAND_DISPLAY="});
  // Ready once it listens and its output window is on the X server.
  const auto end = Clock::now() + std::chrono::milliseconds(kStartTimeoutMs);
  bool ready = false;
  while (!ready && process_->Running() && Clock::now() < end) {
    ready = QFileInfo::exists(runtime_dir_ + "/" + socket_) &&
            Xdotool(x.Display(), {"search", "--onlyvisible", "--class", "^Weston Compositor$"});
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
  }
  if (!ready) throw std::runtime_error("weston did not start");
}

Weston::~Weston() {
  process_.reset();
  QDir(runtime_dir_).removeRecursively();
}

std::optional<QString> Run(const QString &program, const QStringList &args,
                           const QStringList &env) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t pid = Spawn(program, args, env, fds[1], 1);
  close(fds[1]);
  std::string out;
  char buffer[4096];
  ssize_t n;
  while (pid != -1 && (n = read(fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, size_t(n));
  close(fds[0]);
  int status = 0;
  if (pid == -1 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status))
    return std::nullopt;
  return QString::fromStdString(out);
}

bool Xdotool(const QString &display, const QStringList &args) {
  return Run("xdotool", args, {"DISPLAY=" + display}).has_value();
}

namespace {
TestDisplay *current = nullptr;
}

std::unique_ptr<TestDisplay> StartTestDisplay() {
  const char *wanted = getenv("QV_TEST_DISPLAY");
  if (!wanted || !*wanted) return nullptr;
  const QString platform = wanted;
  auto display = std::make_unique<TestDisplay>();
  display->x = std::make_unique<XServer>();
  setenv("DISPLAY", display->x->Display().toUtf8().constData(), 1);
  if (platform == "wayland") {
    display->weston = std::make_unique<Weston>(*display->x, "kiosk-shell.so");
    setenv("XDG_RUNTIME_DIR", display->weston->RuntimeDir().toUtf8().constData(), 1);
    setenv("WAYLAND_DISPLAY", display->weston->Socket().toUtf8().constData(), 1);
  } else if (platform != "xcb") {
    throw std::runtime_error("QV_TEST_DISPLAY must be xcb or wayland");
  }
  setenv("QT_QPA_PLATFORM", wanted, 1);
  current = display.get();
  return display;
}

TestDisplay *CurrentTestDisplay() {
  return current;
}
