/*
 * Hands out references into a TForm1, so a value a test writes is the one the form uses next, and
 * the probe must not outlive the form.
 */
#pragma once
// Reads and writes the window's private exercise state for tests.

#include "shell/Unit1.h"

struct TForm1Probe {
  TForm1 &form;

  QString &SoundFileName() { return form.SoundFileName; }
  int32_t &SoundFileDuration() { return form.SoundFileDuration; }
  int32_t &LongSoundDuration() { return form.LongSoundDuration; }
  int32_t &LongSoundStart() { return form.LongSoundStart; }
  int32_t &ShortSoundDuration() { return form.ShortSoundDuration; }
  int32_t &ShortSoundStart() { return form.ShortSoundStart; }
  int32_t &NumberOfTrials() { return form.NumberOfTrials; }
  int32_t &TrialNumber() { return form.TrialNumber; }
  int32_t &TickCount() { return form.TickCount; }
  int32_t &RightScore() { return form.RightScore; }
  int32_t &WrongScore() { return form.WrongScore; }
  bool &FoundPressed() { return form.FoundPressed; }

  // Called directly, so an exception reaches the caller unless it wraps the call in Dispatch.
  void TrialTick() { form.TrialTick(); }
};
