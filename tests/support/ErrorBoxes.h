#pragma once
// Collects the texts of the error boxes shown while it lives, instead of showing them.

#include <QStringList>

#include "shell/ErrorReporting.h"

struct ErrorBoxes {
  QStringList texts;

  ErrorBoxes() {
    SetErrorBoxHook([this](const QString &text, const QString &) { texts << text; });
  }
  ~ErrorBoxes() { SetErrorBoxHook(nullptr); }
  ErrorBoxes(const ErrorBoxes &) = delete;
  ErrorBoxes &operator=(const ErrorBoxes &) = delete;
};
