#pragma once
// Real display servers for the tests where dialogs, pop-ups and input matter: an X server
// (Xvfb), and a Wayland compositor (Weston) nested in one, so that input typed and clicked
// into the X server with xdotool reaches Wayland clients through Weston. Each server gets a
// display number or socket of its own and is ended by the destructor (and killed should the
// test process die first, tests/support/ChildProcess.h).
//
// Threads: every call from the thread that runs the tests. Starting waits, up to
// kStartTimeout, for the server to be ready.

#include <QSize>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>

#include "tests/support/ChildProcess.h"

class XServer {
 public:
  explicit XServer(QSize screen = QSize(1024, 768));
  ~XServer();
  QString Display() const { return display_; }  // ":N"
  QSize Screen() const { return screen_; }

 private:
  QSize screen_;
  ChildProcess process_;
  QString display_;
};

// Weston with its X11 backend: one output filling the X server's screen from its top-left.
class Weston {
 public:
  // shell: a Weston shell module, e.g. "kiosk-shell.so".
  Weston(const XServer &x, const QString &shell);
  ~Weston();
  QString RuntimeDir() const { return runtime_dir_; }
  QString Socket() const { return socket_; }

 private:
  QString runtime_dir_, socket_;
  ChildProcess process_;
};

// Runs a program to its end: what it wrote to stdout, or nothing if it failed. env entries
// "NAME=value" are added to this process's environment.
std::optional<QString> Run(const QString &program, const QStringList &args,
                           const QStringList &env = {});
// Runs xdotool with args against display; true when it succeeded.
bool Xdotool(const QString &display, const QStringList &args);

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
