#include "shell/QuitSignals.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QWidget>
#include <atomic>
#include <csignal>

namespace {

// Counts the signals; the GUI thread reads it.
int g_event = -1;
std::atomic<int> g_signals{0};

void OnSignal(int) {
  // A first signal asks the GUI thread to close the window; one more means it did not get
  // there, so end now, still with exit code 0.
  if (g_signals.fetch_add(1) > 0) _exit(0);
  const int saved = errno;
  eventfd_write(g_event, 1);  // one write(2): safe in a handler
  errno = saved;
}

}  // namespace

void QuitSignals::Install() {
  if (g_event >= 0) return;
  g_event = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (g_event < 0) return;
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
}

QuitSignals::QuitSignals(QWidget *window) : window_(window) {
  if (g_event < 0) return;
  notifier_ = new QSocketNotifier(g_event, QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, [this] { Quit(); });
}

void QuitSignals::Quit() {
  eventfd_t count = 0;
  eventfd_read(g_event, &count);
  notifier_->setEnabled(false);
  // As the close box: the window closes; quit() also ends a modal box's or dialog's loop, which
  // would otherwise keep the program up.
  window_->close();
  QCoreApplication::quit();
}
