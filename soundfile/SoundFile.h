#pragma once
// The open action and its dialog.

class TForm1;

// Settings of FileOpen1 and of its dialog, which keeps the last accepted path and filter
// entry for the run; called once by the window's constructor.
void SetUpFileOpen1(TForm1 &form);
