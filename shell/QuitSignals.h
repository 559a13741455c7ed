#pragma once
// SIGTERM and SIGINT end the program as closing the main window does: a log-out, `kill PID` and
// Ctrl+C in a terminal stop the sound and end with exit code 0.
//
// The handler only writes to an eventfd, which is all a signal handler may safely do; a socket
// notifier reads it on the GUI thread and closes the window there. A second signal
// while the first is still being handled (shutdown stuck) ends the process at once.

#include <QObject>

class QSocketNotifier;
class QWidget;

class QuitSignals : public QObject {
 public:
  // Installs the handlers. Call first thing in main, before any thread starts, so every thread
  // inherits them unblocked; a signal that comes before the window exists waits in the eventfd.
  static void Install();

  // Closes `window` and leaves every event loop (an open error box's or dialog's too) on the
  // first signal. Needs the QApplication.
  explicit QuitSignals(QWidget *window);

 private:
  void Quit();

  QWidget *window_;
  QSocketNotifier *notifier_ = nullptr;
};
