#pragma once
// The real window on a RecordingPlayer, with a file of a given whole-second length taken as
// open, so the exercise can be stepped tick by tick.

#include <QString>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/Probe.h"
#include "tests/support/RecordingPlayer.h"

class RecordedWindow {
 public:
  explicit RecordedWindow(int32_t seconds)
      : RecordedWindow(std::make_unique<RecordingPlayer>(), seconds) {}

  RecordingPlayer &player;
  TForm1 form;
  TForm1Probe probe{form};

  // Types the three settings and presses Start.
  void Start(const QString &long_len, const QString &short_len, const QString &trials) {
    form.ui.EditLongSoundDuration->setText(long_len);
    form.ui.EditShortSoundDuration->setText(short_len);
    form.ui.EditNumberOfTrials->setText(trials);
    form.ui.ButtonStart->click();
  }

  // One timer event; returns the requests it made.
  std::vector<std::string> Tick() {
    probe.TrialTick();
    return player.Take();
  }

  bool PictureShown() const { return !form.ui.ImageBrelund->isHidden(); }

 private:
  RecordedWindow(std::unique_ptr<RecordingPlayer> owned, int32_t seconds)
      : player(*owned), form(std::move(owned)) {
    player.SetOpen(true);
    probe.SoundFileDuration() = seconds;
    form.ui.ButtonStart->setEnabled(true);
  }
};
