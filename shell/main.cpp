#include <QApplication>

#include "exercise/Random.h"
#include "shell/ErrorReporting.h"
#include "shell/Unit1.h"

int main(int argc, char *argv[]) {
  RandSeed(1);  // fixed seed: the same presses give the same excerpts in every run
  QApplication app(argc, argv);
  try {
    TForm1 form;
    Form1 = &form;
    form.show();
    app.exec();
  } catch (const std::exception &e) {
    ShowException(QString::fromUtf8(e.what()));
  } catch (...) {
    ShowException(QString());
  }
  Form1 = nullptr;
  return 0;
}
