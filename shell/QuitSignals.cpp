#include "shell/QuitSignals.h"

#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QWidget>
#include <atomic>
#include <csignal>

namespace {

// [0] is read by the GUI thread, [1] written by the handler.
int g_socket[2] = {-1, -1};
std::atomic<int> g_signals{0};

void OnSignal(int) {
  // A first signal asks the GUI thread to close the window; one more means it did not get
  // there, so end now, still with exit code 0.
  if (g_signals.fetch_add(1) > 0) _exit(0);
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = write(g_socket[1], &byte, 1);
  errno = saved;
}

}  // namespace

void QuitSignals::Install() {
  if (g_socket[0] >= 0) return;
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, g_socket) != 0) return;
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
}

QuitSignals::QuitSignals(QWidget *window) : window_(window) {
  if (g_socket[0] < 0) return;
  notifier_ = new QSocketNotifier(g_socket[0], QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, [this] { Quit(); });
}

void QuitSignals::Quit() {
  char buffer[16];
  while (read(g_socket[0], buffer, sizeof buffer) > 0) {
  }
  notifier_->setEnabled(false);
  // As the close box: the window closes; quit() also ends a modal box's or dialog's loop, which
  // would otherwise keep the program up.
  window_->close();
  QCoreApplication::quit();
}
