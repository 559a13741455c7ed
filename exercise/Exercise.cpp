// Start, Stop, the one-second tick and the judging of FOUND! presses.
#include <QTimer>

#include "exercise/Random.h"
#include "shell/Unit1.h"

void TForm1::ButtonStartClick(QObject *) {}
void TForm1::ButtonStopClick(QObject *) {}
void TForm1::Timer1Timer(QObject *) { TrialTick(); }
void TForm1::TrialTick() {}
void TForm1::ButtonFoundClick(QObject *) {}
