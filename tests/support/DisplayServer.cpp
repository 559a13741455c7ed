#include "tests/support/DisplayServer.h"

#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QDir>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// A server on a busy machine may take this long to come up.
constexpr milliseconds kStartTimeout(20'000);
// How long a server gets to end on SIGTERM, tidying its sockets, before it is killed.
constexpr milliseconds kStopTimeout(5'000);
// Between two looks at a file or window that is not there yet.
constexpr milliseconds kPoll(10);

std::vector<std::string> Strings(const QStringList &list) {
  std::vector<std::string> out;
  for (const QString &s : list) out.push_back(s.toStdString());
  return out;
}

// Reads from fd up to a newline, waiting at most kStartTimeout.
std::string ReadLine(int fd) {
  std::string line;
  const auto end = Clock::now() + kStartTimeout;
  while (line.find('\n') == std::string::npos && Clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    const auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now()).count();
    if (poll(&p, 1, int(std::max<long>(left, 0))) <= 0) break;
    char buffer[64];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    line.append(buffer, size_t(n));
  }
  return line;
}

// True once a server listens on the Unix socket at path. The socket file appears at bind(),
// a moment before listen(); a client connecting in between is refused.
bool Listens(const QString &path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const QByteArray name = path.toLocal8Bit();
  if (size_t(name.size()) >= sizeof address.sun_path) {
    close(fd);
    return false;
  }
  memcpy(address.sun_path, name.constData(), size_t(name.size()));
  const bool listens = connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
  close(fd);
  return listens;
}

void Stop(ChildProcess &process) {
  process.Signal(SIGTERM);
  process.Wait(kStopTimeout);
  process.Kill();
}

TestDisplay *current = nullptr;

}  // namespace

XServer::XServer(QSize screen) : screen_(screen) {
  const QString geometry = QString("%1x%2x24").arg(screen.width()).arg(screen.height());
  ChildProcess::Options o;
  // -displayfd: the server takes a free display number and writes it out once it is ready.
  // -noreset: by default the server resets when its last client leaves, dropping a client still
  // in its connection handshake (a program starting while a short xdotool run ends); a
  // desktop's server always has the session's clients, so it never resets under a program.
  o.argv = {"Xvfb",      "-displayfd", "1",       "-screen", "0", geometry.toStdString(),
            "-nolisten", "tcp",        "-noreset"};
  o.pipe_stdout = true;
  process_ = ChildProcess(o);
  const std::string number = ReadLine(process_.StdoutFd());
  if (number.find('\n') == std::string::npos) throw std::runtime_error("Xvfb did not start");
  display_ = ":" + QString::fromStdString(number).trimmed();
}

XServer::~XServer() {
  Stop(process_);
}

Weston::Weston(const XServer &x, const QString &shell) {
  char dir[] = "/tmp/qv-weston-XXXXXX";
  if (!mkdtemp(dir)) throw std::runtime_error("mkdtemp failed");
  runtime_dir_ = dir;  // mkdtemp makes it 0700, as a runtime folder must be
  socket_ = "wayland-qv";
  const QSize size = x.Screen();
  ChildProcess::Options o;
  o.argv =
      Strings({"weston", "--backend=x11-backend.so", "--use-pixman",
               QString("--width=%1").arg(size.width()), QString("--height=%1").arg(size.height()),
               "--socket=" + socket_, "--shell=" + shell, "--idle-time=0", "--no-config"});
  o.env = Strings({"DISPLAY=" + x.Display(), "XDG_RUNTIME_DIR=" + runtime_dir_});
  o.unset = {"WAYLAND_DISPLAY", "WAYLAND_SOCKET"};
  o.log = (runtime_dir_ + "/weston.log").toStdString();
  process_ = ChildProcess(o);
  // Ready once it listens and its output window is on the X server.
  const auto end = Clock::now() + kStartTimeout;
  bool ready = false;
  while (!ready && process_.Running() && Clock::now() < end) {
    ready = Listens(runtime_dir_ + "/" + socket_) &&
            Xdotool(x.Display(), {"search", "--onlyvisible", "--class", "^Weston Compositor$"});
    if (!ready) std::this_thread::sleep_for(kPoll);
  }
  if (!ready) throw std::runtime_error("weston did not start");
}

Weston::~Weston() {
  Stop(process_);
  QDir(runtime_dir_).removeRecursively();
}

std::optional<QString> Run(const QString &program, const QStringList &args,
                           const QStringList &env) {
  bool ok = false;
  const std::string out = RunCapture(Strings(QStringList{program} + args), Strings(env), &ok);
  if (!ok) return std::nullopt;
  return QString::fromStdString(out);
}

bool Xdotool(const QString &display, const QStringList &args) {
  return Run("xdotool", args, {"DISPLAY=" + display}).has_value();
}

std::unique_ptr<TestDisplay> StartTestDisplay() {
  const char *wanted = getenv("QV_TEST_DISPLAY");
  if (!wanted || !*wanted) return nullptr;
  const QString platform = wanted;
  if (platform != "xcb" && platform != "wayland")
    throw std::runtime_error("QV_TEST_DISPLAY must be xcb or wayland");
  // No session bus: with DISPLAY set, libdbus would otherwise start one (fork and exec
  // dbus-launch) from inside SDL's and Qt's start-up, leaving a daemon behind; under
  // AddressSanitizer that fork of a process with threads can hang in the allocator.
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quarnevistol-tests", 1);
  auto display = std::make_unique<TestDisplay>();
  display->x = std::make_unique<XServer>();
  setenv("DISPLAY", display->x->Display().toUtf8().constData(), 1);
  if (platform == "wayland") {
    // Kiosk: the main window fills the output, no random place, dialogs above it.
    display->weston = std::make_unique<Weston>(*display->x, "kiosk-shell.so");
    setenv("XDG_RUNTIME_DIR", display->weston->RuntimeDir().toUtf8().constData(), 1);
    setenv("WAYLAND_DISPLAY", display->weston->Socket().toUtf8().constData(), 1);
#ifdef __SANITIZE_ADDRESS__
    // Mesa's EGL driver, loaded for Qt's wayland-egl buffers and unloaded before the leak
    // check, leaves a leak that no suppression can name; widgets draw to shared memory anyway.
    setenv("QT_WAYLAND_CLIENT_BUFFER_INTEGRATION", "none", 0);
#endif
  }
  setenv("QT_QPA_PLATFORM", wanted, 1);
  current = display.get();
  return display;
}

TestDisplay *CurrentTestDisplay() {
  return current;
}
