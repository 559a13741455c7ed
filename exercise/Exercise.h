#pragma once
// Shared by Stop and by the handlers that must end a run when the device is gone.

class TForm1;

// Window back to Ready: Start on, Stop and FOUND! off, settings editable, picture hidden,
// timer off. Touches neither the player nor the exercise state.
void ShowReady(TForm1 &form);
