#include "shell/Waiting.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <atomic>
#include <exception>
#include <thread>

void WakeWaits() {
  // A posted event ends the wait for more events; its handler does nothing.
  QMetaObject::invokeMethod(qApp, [] {}, Qt::QueuedConnection);
}

void WaitUntil(const std::function<bool()> &done) {
  if (done()) return;
  const BusyPointer busy;
  // Not a QEventLoop: one would end at once once the application is quitting, while the work
  // waited for still runs.
  while (!done())
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents |
                                    QEventLoop::WaitForMoreEvents);
}

void WaitAside(const std::function<void()> &work) {
  std::atomic<bool> ended{false};
  std::exception_ptr failure;
  std::thread worker([&] {
    try {
      work();
    } catch (...) {
      failure = std::current_exception();
    }
    ended.store(true);
    WakeWaits();
  });
  WaitUntil([&] { return ended.load(); });
  worker.join();
  if (failure) std::rethrow_exception(failure);
}
