#pragma once
// The one way errors reach the learner. Every call from Qt into a handler goes through
// Dispatch, so no exception ever unwinds through Qt code.

#include <QString>
#include <functional>

// Runs handler; drops EAbort, shows any other exception in the error box and returns, so the
// program goes on (a running timer keeps running).
void Dispatch(const std::function<void()> &handler);

// Shows the modal error box: message (with the period rule applied) as plain text, the
// application's title as caption, one OK button, the stop icon. Timers keep firing meanwhile.
void ShowException(const QString &message);

// The application's title, derived once from the executable's file name.
QString ApplicationTitle();

// Replaces the modal box, for tests: receives the final text and caption. Empty restores it.
using ErrorBoxHook = std::function<void(const QString &text, const QString &caption)>;
void SetErrorBoxHook(ErrorBoxHook hook);
