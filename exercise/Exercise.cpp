// Start, Stop, the one-second tick and the judging of FOUND! presses.
#include "exercise/Exercise.h"

#include <QTimer>

#include "exercise/Random.h"
#include "exercise/Settings.h"
#include "exercise/Wrap.h"
#include "media/Exceptions.h"
#include "shell/Unit1.h"
#include "shell/Waiting.h"

namespace {

int32_t ReadSetting(const QLineEdit *edit, int32_t def) {
  return TextToIntDef(edit->text().toStdU16String(), def);
}

void EnableSettings(TForm1 &form, bool enabled) {
  form.ui.EditLongSoundDuration->setEnabled(enabled);
  form.ui.EditShortSoundDuration->setEnabled(enabled);
  form.ui.EditNumberOfTrials->setEnabled(enabled);
}

}  // namespace

void ShowNumber(QLineEdit *edit, int32_t value) {
  edit->setText(QString::fromStdU16String(IntToText(value)));
}

void ShowReady(TForm1 &form) {
  form.ui.ButtonStart->setEnabled(true);
  form.ui.ButtonStop->setEnabled(false);
  form.ui.ButtonFound->setEnabled(false);
  EnableSettings(form, true);
  form.ui.ImageBrelund->setVisible(false);
  form.Timer1->stop();
}

// Start and the ticks clamp and draw against the file's length: one still being found is
// waited for, so the excerpts do not depend on how fast the machine finds it.
void TForm1::WaitForDuration() {
  WaitUntil([this] { return !DurationPending; });
}

void TForm1::ButtonStartClick(QObject *) {
  WaitForDuration();
  ui.ButtonStart->setEnabled(false);
  ui.ButtonStop->setEnabled(true);
  ui.ButtonFound->setEnabled(true);
  EnableSettings(*this, false);
  TickCount = 0;
  // A running timer keeps its rhythm: neither step re-arms it.
  if (!Timer1->isActive()) {
    Timer1->start();
    if (!Timer1->isActive()) throw EOutOfResources("Not enough timers available");
  }
  if (Timer1->interval() != kTickMs) Timer1->setInterval(kTickMs);

  LongSoundDuration = ReadSetting(ui.EditLongSoundDuration, 15);
  if (SoundFileDuration < LongSoundDuration) LongSoundDuration = SoundFileDuration;
  ShowNumber(ui.EditLongSoundDuration, LongSoundDuration);
  ShortSoundDuration = ReadSetting(ui.EditShortSoundDuration, 3);
  if (LongSoundDuration < ShortSoundDuration) ShortSoundDuration = LongSoundDuration;
  ShowNumber(ui.EditShortSoundDuration, ShortSoundDuration);
  NumberOfTrials = ReadSetting(ui.EditNumberOfTrials, 3);
  ShowNumber(ui.EditNumberOfTrials, NumberOfTrials);
  TrialNumber = 1;
  LongSoundStart = random(WrapSub(SoundFileDuration, LongSoundDuration));
}

void TForm1::ButtonStopClick(QObject *) {
  // With no device open there is no sound to stop, and Stop must still end the run.
  if (MediaPlayer1->IsOpen()) MediaPlayer1->Stop();
  ShowReady(*this);
}

void TForm1::Timer1Timer(QObject *) {
  TrialTick();
}

void TForm1::TrialTick() {
  WaitForDuration();
  const int32_t S = ShortSoundDuration;
  const int32_t L = LongSoundDuration;
  const int32_t t = TickCount;
  try {
    if (t == 0) {
      FoundPressed = false;
      ui.ImageBrelund->setVisible(true);
      ShortSoundStart = WrapAdd(LongSoundStart, random(WrapSub(L, S)));
      MediaPlayer1->Seek(WrapMul(ShortSoundStart, kMsPerSecond));
      MediaPlayer1->Play();
    }
    if (t == S) {
      MediaPlayer1->Stop();
      ui.ImageBrelund->setVisible(false);
    }
    if (t == WrapAdd(S, 1)) {
      MediaPlayer1->Seek(WrapMul(LongSoundStart, kMsPerSecond));
      MediaPlayer1->Play();
    }
    if (t == WrapAdd(WrapAdd(S, L), 1)) MediaPlayer1->Stop();
    EndRunIfCannotPlay();
  } catch (const EMCIDeviceError &) {
    // The device went away with a failed open: end the run instead of failing every second.
    // The error still reaches the learner, once.
    if (!MediaPlayer1->IsOpen()) ShowReady(*this);
    throw;
  }

  TickCount = WrapAdd(t, 1);
  if (TickCount == WrapAdd(WrapAdd(S, L), 3)) {
    TickCount = 0;
    if (FoundPressed) {
      FoundPressed = false;
    } else {
      WrongScore = WrapAdd(WrongScore, 1);
      ShowNumber(ui.EditWrongScore, WrongScore);
    }
    if (TrialNumber < NumberOfTrials) {
      TrialNumber = WrapAdd(TrialNumber, 1);
    } else {
      TrialNumber = 1;
      LongSoundStart = random(WrapSub(SoundFileDuration, L));
    }
  }
}

// The player stays open but silent once its output is gone or its file can no longer be read:
// end the run and say so once, rather than go on without sound counting misses. The trial cut
// short is not counted.
void TForm1::EndRunIfCannotPlay() {
  const int error = MediaPlayer1->Error();
  if (error != kMediaErrorDeviceLost && error != kMediaErrorFileFailed) return;
  ShowReady(*this);
  throw EMCIDeviceError(MediaPlayer1->ErrorMessage());
}

// The player found by itself that its output has gone or its file failed, which the next tick
// may be a second from seeing: end the run now, as the tick would, with the same one message.
void TForm1::MediaPlayer1Notify(QObject *) {
  if (!Timer1->isActive() || !MediaPlayer1->IsOpen()) return;
  MediaPlayer1->Stop();  // records what was found
  EndRunIfCannotPlay();
}

void TForm1::ButtonFoundClick(QObject *) {
  const int32_t S = ShortSoundDuration;
  FoundPressed = true;
  // The second of the file the long excerpt had reached at the last tick.
  const int32_t P = WrapSub(WrapAdd(WrapSub(TickCount, S), LongSoundStart), 2);
  if (P < ShortSoundStart || P > WrapAdd(ShortSoundStart, S)) {
    WrongScore = WrapAdd(WrongScore, 1);
    ShowNumber(ui.EditWrongScore, WrongScore);
  } else {
    RightScore = WrapAdd(RightScore, 1);
    ShowNumber(ui.EditRightScore, RightScore);
  }
}
