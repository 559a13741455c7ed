#include <QApplication>

#include "exercise/Random.h"
#include "media/output/AudioOutput.h"
#include "shell/ErrorReporting.h"
#include "shell/ProgramIcon.h"
#include "shell/QuitSignals.h"
#include "shell/Unit1.h"

int main(int, char *argv[]) {
  RandSeed(1);  // fixed seed, before anything else: the same presses give the same excerpts
  QuitSignals::Install();  // before any thread: SIGTERM and SIGINT close the window
  PrepareSdlAudio();       // before any thread
  // The command line is ignored, Qt's own options included.
  int qt_argc = 1;
  char *qt_argv[] = {argv[0], nullptr};
  QApplication app(qt_argc, qt_argv);
  ApplicationTitle();  // derived once, as the application starts
  // The program's own icon, for the task bar and the error boxes as well as the window.
  app.setWindowIcon(ProgramIcon());
  app.setDesktopFileName("org.quarnevistol.Quarnevistol");
  try {
    TForm1 Form1;  // the one main window, for the whole run
    QuitSignals quit_signals(&Form1);
    Form1.show();
    app.exec();
  } catch (const std::exception &e) {
    ShowException(QString::fromUtf8(e.what()));
  } catch (...) {
    ShowException(QString());
  }
  return 0;  // in every case, a failed start too
}
