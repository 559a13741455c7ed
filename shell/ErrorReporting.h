#pragma once
// The one way errors reach the learner. Every call from Qt into a handler goes through
// Dispatch, so no exception ever unwinds through Qt code.

#include <QString>
#include <functional>

// Runs handler; drops EAbort, shows any other exception in the error box.
void Dispatch(const std::function<void()> &handler);

// Shows the error box for message (UTF-8), with the period rule applied.
void ShowException(const QString &message);

// Replaces the modal box, for tests: receives the final text and caption.
using ErrorBoxHook = std::function<void(const QString &text, const QString &caption)>;
void SetErrorBoxHook(ErrorBoxHook hook);
