#include "shell/ErrorReporting.h"

#include <QApplication>
#include <QMessageBox>
#include <exception>

#include "media/Exceptions.h"

namespace {
ErrorBoxHook &Hook() {
  static ErrorBoxHook hook;
  return hook;
}
}  // namespace

void SetErrorBoxHook(ErrorBoxHook hook) { Hook() = std::move(hook); }

void ShowException(const QString &message) {
  QString text = message;
  if (!text.isEmpty() && !text.endsWith('.')) text += '.';
  const QString caption = QApplication::applicationName();
  if (Hook()) {
    Hook()(text, caption);
    return;
  }
  QMessageBox box(QMessageBox::Critical, caption, text, QMessageBox::Ok);
  box.exec();
}

void Dispatch(const std::function<void()> &handler) {
  try {
    handler();
  } catch (const EAbort &) {
  } catch (const std::exception &e) {
    ShowException(QString::fromUtf8(e.what()));
  } catch (...) {
    ShowException(QString());
  }
}
