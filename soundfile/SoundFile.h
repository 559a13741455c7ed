#pragma once
// The open action and its dialog.

class TForm1;

// Makes FileOpen1's dialog and sets up both; the dialog keeps the last accepted path and
// filter entry for the run. Called once by the window's constructor.
void SetUpFileOpen1(TForm1 &form);
