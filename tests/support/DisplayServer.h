#pragma once
// Real display servers for the tests where dialogs, pop-ups and input matter: an X server
// (Xvfb), and a Wayland compositor (Weston) nested in one, so that input typed and clicked
// into the X server with xdotool reaches Wayland clients through Weston. Each server gets a
// display number or socket of its own and is stopped by the destructor.
//
// Threads: none. Starting waits, up to kStartTimeoutMs, for the server to be ready.

#include <sys/types.h>

#include <QSize>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>

// One child process, ended (SIGTERM, then SIGKILL) and reaped by the destructor.
class ChildProcess {
 public:
  // Starts program with args; env entries "NAME=value" are added to (or replace) this
  // process's environment. keep_fd, when not -1, is the child's fd 3.
  ChildProcess(const QString &program, const QStringList &args, const QStringList &env = {},
               int keep_fd = -1);
  ~ChildProcess();
  ChildProcess(const ChildProcess &) = delete;
  ChildProcess &operator=(const ChildProcess &) = delete;

  bool Running();
  // Waits up to timeout_ms for the child to end; its exit code, or -1 if still running or
  // killed.
  int Wait(int timeout_ms);

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};

class XServer {
 public:
  explicit XServer(QSize screen = QSize(1024, 768));
  ~XServer();
  QString Display() const { return display_; }  // ":N"
  QSize Screen() const { return screen_; }

 private:
  QSize screen_;
  std::unique_ptr<ChildProcess> process_;
  QString display_;
};

// Weston with its X11 backend, one output filling the X server's screen at its top-left.
class Weston {
 public:
  // shell: a Weston shell module, e.g. "kiosk-shell.so".
  Weston(const XServer &x, const QString &shell);
  ~Weston();
  QString RuntimeDir() const { return runtime_dir_; }
  QString Socket() const { return socket_; }

 private:
  QString runtime_dir_, socket_;
  std::unique_ptr<ChildProcess> process_;
};

// Runs xdotool with args against display and waits for it; true when it succeeded.
bool Xdotool(const QString &display, const QStringList &args);
// Runs a program and waits for it: what it wrote to stdout, or nothing if it failed.
std::optional<QString> Run(const QString &program, const QStringList &args,
                           const QStringList &env = {});

// For the test programs registered to run on a real display: QV_TEST_DISPLAY=xcb starts an
// X server, =wayland an X server with Weston in it; either sets QT_QPA_PLATFORM and the
// display variables of this process, before the QApplication exists. Null when unset.
struct TestDisplay {
  std::unique_ptr<XServer> x;
  std::unique_ptr<Weston> weston;
};
std::unique_ptr<TestDisplay> StartTestDisplay();
// The servers of StartTestDisplay(), or null.
TestDisplay *CurrentTestDisplay();
