#pragma once
// What the learner sees of the exercise's state: which controls are on, the timer, the picture.

#include <gtest/gtest.h>

#include <QTimer>
#include <ostream>

#include "shell/Unit1.h"

struct Controls {
  bool start, stop, found, settings, timer, picture;
  bool operator==(const Controls &) const = default;
};

inline std::ostream &operator<<(std::ostream &os, const Controls &c) {
  return os << "start " << c.start << " stop " << c.stop << " found " << c.found << " settings "
            << c.settings << " timer " << c.timer << " picture " << c.picture;
}

// The three setting boxes are expected to agree.
inline Controls ControlsOf(const TForm1 &f) {
  const bool settings = f.ui.EditLongSoundDuration->isEnabled();
  EXPECT_EQ(f.ui.EditShortSoundDuration->isEnabled(), settings);
  EXPECT_EQ(f.ui.EditNumberOfTrials->isEnabled(), settings);
  return {f.ui.ButtonStart->isEnabled(), f.ui.ButtonStop->isEnabled(),
          f.ui.ButtonFound->isEnabled(), settings,
          f.Timer1->isActive(),          !f.ui.ImageBrelund->isHidden()};
}

inline constexpr Controls kNoFile{false, false, false, true, false, false};
inline constexpr Controls kReady{true, false, false, true, false, false};
inline constexpr Controls kRunning{false, true, true, false, true, false};
