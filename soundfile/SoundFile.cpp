// Opening the sound file chosen in the open dialog.
#include "shell/Unit1.h"

void TForm1::FileOpen1Accept(QObject *) {}
