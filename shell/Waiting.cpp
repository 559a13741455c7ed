#include "shell/Waiting.h"

#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>
#include <QPointer>
#include <atomic>
#include <deque>
#include <exception>
#include <memory>
#include <thread>
#include <utility>

#include "media/Exceptions.h"

namespace {

// GUI thread only.
std::list<WaitEscape::Passes> g_escapes;
uint64_t g_waits = 0;          // waits begun so far
uint64_t g_abandoned = 0;      // the waits numbered up to this are given up

bool Escapes(QObject *watched, QEvent *event) {
  for (const WaitEscape::Passes &passes : g_escapes)
    if (passes(watched, event)) return true;
  return false;
}

// Keeps the learner's input from the windows while the program waits, and hands it back, in
// order, once the handler that waited has returned. Not every window system leaves its input
// queued while events are taken without it (Wayland does not), so it is held here too. Input
// that comes while the held input is handed back (the release of a click pressed during the
// wait) is held too and handed on after it, so no click is split by the end of the wait. Input
// to a modal box that comes up meanwhile (an error box) goes through, as the box needs it to
// close.
class InputHold : public QObject {
 public:
  InputHold() : QObject(qApp) { qApp->installEventFilter(this); }

  // Ends the wait: what was held is handed on once control is back in the event loop, and the
  // hold then removes itself.
  void Release() {
    QMetaObject::invokeMethod(
        this, [this] { HandBack(); }, Qt::QueuedConnection);
  }

 protected:
  bool eventFilter(QObject *watched, QEvent *event) override {
    if (event == handing_ || !Holds(watched, event) || QApplication::activeModalWidget() ||
        Escapes(watched, event))
      return false;
    held_.emplace_back(watched, event->clone());
    return true;
  }

 private:
  void HandBack() {
    while (!held_.empty()) {
      auto [receiver, event] = std::move(held_.front());
      held_.pop_front();
      if (!receiver) continue;
      handing_ = event.get();
      QCoreApplication::sendEvent(receiver, event.get());
      handing_ = nullptr;
    }
    qApp->removeEventFilter(this);
    deleteLater();
  }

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

  std::deque<std::pair<QPointer<QObject>, std::unique_ptr<QEvent>>> held_;
  QEvent *handing_ = nullptr;  // the held event being handed on, which the filter lets by
};

// Sees the application asked to quit (the last window closed, a signal) while a wait runs: the
// main loop can end only once the wait has returned, so the wait must not go on for work that
// may never end (a read of a file that stopped answering).
class QuitWatch : public QObject {
 public:
  QuitWatch() : QObject(qApp) { qApp->installEventFilter(this); }
  ~QuitWatch() override { qApp->removeEventFilter(this); }
  bool Quitting() const { return quitting_; }

 protected:
  bool eventFilter(QObject *watched, QEvent *event) override {
    if (watched == qApp && event->type() == QEvent::Quit) {
      quitting_ = true;
      WakeWaits();
    }
    return false;
  }

 private:
  bool quitting_ = false;
};

// Releases a hold on every way out of a wait.
struct HoldReleaser {
  InputHold *hold;
  ~HoldReleaser() { hold->Release(); }
};

}  // namespace

WaitEscape::WaitEscape(Passes passes) : at_(g_escapes.insert(g_escapes.end(), std::move(passes))) {}

WaitEscape::~WaitEscape() {
  g_escapes.erase(at_);
}

void AbandonWaits() {
  g_abandoned = g_waits;
}

void WakeWaits() {
  // A posted event ends the wait for more events; its handler does nothing.
  // A worker given up may end after the application has gone.
  if (QCoreApplication *app = QCoreApplication::instance())
    QMetaObject::invokeMethod(
        app, [] {}, Qt::QueuedConnection);
}

void WaitUntil(const std::function<bool()> &done) {
  if (done()) return;
  const uint64_t wait = ++g_waits;
  const BusyPointer busy;
  const HoldReleaser hold{new InputHold};
  const QuitWatch quit;
  // Not a QEventLoop: one would end at once once the application is quitting, while the work
  // waited for still runs. The window system's events are taken, input too (the hold keeps
  // it): Qt counts a window's close among the input it would otherwise leave queued, and the
  // learner must be able to close the window while a file does not answer.
  for (;;) {
    if (quit.Quitting() || wait <= g_abandoned) throw EAbort();
    if (done()) return;
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
}

void WaitAside(const std::function<void()> &work) {
  // Shared with the worker, which may outlive the wait: a worker given up is left to end with
  // the process, and what it gives is dropped.
  struct Shared {
    std::function<void()> work;
    std::atomic<bool> ended{false};
    std::exception_ptr failure;
  };
  auto shared = std::make_shared<Shared>();
  shared->work = work;
  std::thread worker([shared] {
    try {
      shared->work();
    } catch (...) {
      shared->failure = std::current_exception();
    }
    shared->ended.store(true);
    WakeWaits();
  });
  try {
    WaitUntil([&] { return shared->ended.load(); });
  } catch (...) {
    worker.detach();
    throw;
  }
  worker.join();
  if (shared->failure) std::rethrow_exception(shared->failure);
}
