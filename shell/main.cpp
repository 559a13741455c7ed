#include <QApplication>
#include <QIcon>
#include <memory>

#include "exercise/Random.h"
#include "shell/ErrorReporting.h"
#include "shell/Unit1.h"

int main(int, char *argv[]) {
  RandSeed(1);  // fixed seed, before anything else: the same presses give the same excerpts
  // The command line is ignored, Qt's own options included.
  int qt_argc = 1;
  char *qt_argv[] = {argv[0], nullptr};
  QApplication app(qt_argc, qt_argv);
  ApplicationTitle();  // derived once, as the application starts
  // The program's own icon, for the task bar and the error boxes as well as the window.
  app.setWindowIcon(QIcon(":/icon/quarnevistol.png"));
  app.setDesktopFileName("org.quarnevistol.Quarnevistol");
  try {
    auto form = std::make_unique<TForm1>();
    Form1 = form.get();
    form->show();
    app.exec();
    Form1 = nullptr;
  } catch (const std::exception &e) {
    Form1 = nullptr;
    ShowException(QString::fromUtf8(e.what()));
  } catch (...) {
    Form1 = nullptr;
    ShowException(QString());
  }
  return 0;  // in every case, a failed start too
}
