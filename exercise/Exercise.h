#pragma once
// What the window and opening a sound file share with the exercise: its units and helpers.

#include <cstdint>

class QLineEdit;
class TForm1;

// The exercise counts whole seconds, the player milliseconds.
inline constexpr int32_t kMsPerSecond = 1000;
// Timer1's period: the exercise moves on once a second.
inline constexpr int kTickMs = 1000;

// Writes value into the box as plain decimal text.
void ShowNumber(QLineEdit *edit, int32_t value);

// Window back to Ready: Start on, Stop and FOUND! off, settings editable, picture hidden,
// timer off. Touches neither the player nor the exercise state.
void ShowReady(TForm1 &form);
