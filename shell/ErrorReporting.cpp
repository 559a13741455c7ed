/*
 * Turns whatever a handler throws into one modal box, or into a call of the hook while one is set.
 */
#include "shell/ErrorReporting.h"

#include <QApplication>
#include <QMessageBox>
#include <exception>

#include "media/Exceptions.h"
#include "shell/ErrorText.h"

namespace {
ErrorBoxHook &Hook() {
  static ErrorBoxHook hook;
  return hook;
}
}  // namespace

void SetErrorBoxHook(ErrorBoxHook hook) {
  Hook() = std::move(hook);
}

QString ApplicationTitle() {
  // Worked out on the first call and kept, so the application object must exist by then.
  static const QString title =
      TitleFromExecutablePath(QCoreApplication::applicationFilePath()).left(255);
  return title;
}

void ShowException(const QString &message) {
  const QString text = ErrorBoxText(message);
  const QString caption = ApplicationTitle();
  if (Hook()) {
    Hook()(text, caption);
    return;
  }
  QMessageBox box(QMessageBox::Critical, caption, text, QMessageBox::Ok,
                  QApplication::activeWindow());
  box.setTextFormat(Qt::PlainText);  // a message is never markup
  box.exec();
}

void Dispatch(const std::function<void()> &handler) {
  try {
    handler();
  } catch (const EAbort &) {
  } catch (const std::exception &e) {
    ShowException(QString::fromUtf8(e.what()));
  } catch (...) {
    // Nothing can be read from an unknown type, so the box shows an empty text, which gets no
    // period.
    ShowException(QString());
  }
}
