#include "shell/Waiting.h"

#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>
#include <QPointer>
#include <atomic>
#include <exception>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

namespace {

// Keeps the learner's input from the windows while the program waits, and hands it back, in
// order, once the wait is over. Not every window system leaves its input queued while events
// are taken without it (Wayland does not), so it is held here too. Input to a modal box that
// comes up meanwhile (an error box) goes through, as the box needs it to close.
class InputHold : public QObject {
 public:
  InputHold() { qApp->installEventFilter(this); }
  ~InputHold() override {
    qApp->removeEventFilter(this);
    // Posted: handled after the handler that waited has ended, not inside it.
    for (auto &[receiver, event] : held_)
      if (receiver) QCoreApplication::postEvent(receiver, event.release());
  }

 protected:
  bool eventFilter(QObject *watched, QEvent *event) override {
    if (!Holds(watched, event) || QApplication::activeModalWidget()) return false;
    held_.emplace_back(watched, event->clone());
    return true;
  }

 private:
  // Input as the window system hands it to a window, and the shortcuts taken from it.
  static bool Holds(QObject *watched, QEvent *event) {
    switch (event->type()) {
      case QEvent::Shortcut:
        return true;
      case QEvent::MouseButtonPress:
      case QEvent::MouseButtonRelease:
      case QEvent::MouseButtonDblClick:
      case QEvent::MouseMove:
      case QEvent::Wheel:
      case QEvent::KeyPress:
      case QEvent::KeyRelease:
      case QEvent::TouchBegin:
      case QEvent::TouchUpdate:
      case QEvent::TouchEnd:
      case QEvent::TouchCancel:
        return watched->isWindowType();
      default:
        return false;
    }
  }

  std::vector<std::pair<QPointer<QObject>, std::unique_ptr<QEvent>>> held_;
};

}  // namespace

void WakeWaits() {
  // A posted event ends the wait for more events; its handler does nothing.
  QMetaObject::invokeMethod(
      qApp, [] {}, Qt::QueuedConnection);
}

void WaitUntil(const std::function<bool()> &done) {
  if (done()) return;
  const BusyPointer busy;
  const InputHold hold;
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
