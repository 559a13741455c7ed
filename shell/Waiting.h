#pragma once
// Waiting on the GUI thread without freezing the window. While the program waits (a file that
// opens, a length still being found) the window repaints and handles timers and the player's
// news; the learner's input stays queued and is handled after the wait, once and in order, so
// nothing is lost, acted on twice, or acted on by a handler that is half-way through. The
// window's close gets through, and what a WaitEscape lets by.

#include <QApplication>
#include <functional>
#include <list>

// The pointer shows that the program is at work, and is given back on every way out.
class BusyPointer {
 public:
  BusyPointer() { QApplication::setOverrideCursor(Qt::WaitCursor); }
  ~BusyPointer() { QApplication::restoreOverrideCursor(); }
  BusyPointer(const BusyPointer &) = delete;
  BusyPointer &operator=(const BusyPointer &) = delete;
};

// Returns once done() is true, under the busy pointer. done() is looked at again after each
// event handled, so whatever makes it true from another thread must call WakeWaits(). Throws
// EAbort once the application is asked to quit meanwhile (the window closed, a signal): the
// program can end only after the wait has.
void WaitUntil(const std::function<bool()> &done);

// Makes every WaitUntil look at its done() again. Any thread.
void WakeWaits();

// Runs work on a thread of its own and waits for it as WaitUntil does; an exception from work
// is thrown here. A wait given up (EAbort) leaves the thread to end with the process, so work
// must own all it touches (captured by value or shared), and what it gives is dropped.
void WaitAside(const std::function<void()> &work);

// While one lives, the waits let through the learner's input that passes(watched, event) picks
// (the request to open another file while one does not answer); the rest stays held.
class WaitEscape {
 public:
  using Passes = std::function<bool(QObject *watched, QEvent *event)>;
  explicit WaitEscape(Passes passes);
  ~WaitEscape();
  WaitEscape(const WaitEscape &) = delete;
  WaitEscape &operator=(const WaitEscape &) = delete;

 private:
  std::list<Passes>::iterator at_;
};

// Gives up every wait running now: each throws EAbort once control is back in it, also when
// its work has ended meanwhile, as a newer request has taken its place.
void AbandonWaits();
