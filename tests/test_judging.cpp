#include <gtest/gtest.h>

#include "tests/support/RecordedWindow.h"

namespace {

struct Scores {
  int32_t right, wrong;
  bool operator==(const Scores &) const = default;
};

std::ostream &operator<<(std::ostream &os, const Scores &s) {
  return os << "right " << s.right << ", wrong " << s.wrong;
}

Scores ScoresOf(RecordedWindow &w) {
  return {w.probe.RightScore(), w.probe.WrongScore()};
}

void Press(RecordedWindow &w, int times = 1) {
  for (int i = 0; i < times; ++i) w.form.ui.ButtonFound->click();
}

struct WindowCase {
  const char *name;
  int32_t long_len, short_len, offset;  // offset of the short excerpt in the long one
  int32_t first_right, last_right;      // TickCount values at which a press is right
};

const WindowCase kWindows[] = {
    {"defaults, o = 5", 15, 3, 5, 10, 13},
    {"S = 0: one tick", 5, 0, 2, 4, 4},
    {"S = L: from the long start through the tick after its stop", 5, 5, 0, 7, 12},
    {"S = L = 0", 0, 0, 0, 2, 2},
    {"S < 0: never right", 5, -2, 3, 1, 0},
};

TEST(Judging, RightInsideTheWindowOfSPlusOneTicks) {
  for (const WindowCase &c : kWindows) {
    SCOPED_TRACE(c.name);
    RecordedWindow w(600);
    w.Start(QString::number(c.long_len), QString::number(c.short_len), "3");
    w.probe.LongSoundStart() = 100;
    w.probe.ShortSoundStart() = 100 + c.offset;
    const int32_t last_tick = std::max(c.long_len + c.short_len + 2, 0);
    for (int32_t t = 0; t <= last_tick; ++t) {
      w.probe.TickCount() = t;
      w.probe.FoundPressed() = false;
      const Scores before = ScoresOf(w);
      Press(w);
      const bool right = c.first_right <= t && t <= c.last_right;
      EXPECT_EQ(ScoresOf(w), (Scores{before.right + right, before.wrong + !right}))
          << "TickCount " << t;
      EXPECT_EQ(w.probe.FoundPressed(), true);
    }
  }
}

// Before the run's first tick the press meets ShortSoundStart 0 of no trial yet.
TEST(Judging, PressBeforeTheFirstTickUsesTheOldShortStart) {
  const std::pair<int32_t, bool> cases[] = {
      {6, true}, {5, true}, {8, true}, {9, false}, {4, false}};
  for (const auto &[long_start, right] : cases) {
    RecordedWindow w(600);
    w.Start("15", "3", "3");
    w.probe.LongSoundStart() = long_start;  // P = 0 - 3 + long_start - 2
    Press(w);
    EXPECT_EQ(ScoresOf(w), (Scores{right, !right})) << "LongSoundStart " << long_start;
  }
}

TEST(Judging, PressesAndTheMissRule) {
  RecordedWindow w(600);
  w.Start("15", "3", "3");
  auto tick_to = [&w](int32_t tick_count) {
    while (w.probe.TickCount() != tick_count) w.Tick();
  };

  // Ten presses inside the window: ten right answers and no miss.
  w.Tick();
  const int32_t offset = w.probe.ShortSoundStart() - w.probe.LongSoundStart();
  tick_to(3 + 2 + offset);
  Press(w, 10);
  tick_to(0);
  EXPECT_EQ(ScoresOf(w), (Scores{10, 0}));
  EXPECT_EQ(w.probe.FoundPressed(), false);  // cleared at the trial's last tick

  // Three wrong presses: three wrong answers, still no miss.
  tick_to(1);
  Press(w, 3);
  tick_to(0);
  EXPECT_EQ(ScoresOf(w), (Scores{10, 3}));

  // A press in the gap before tick 0 is scored, but spares neither trial the miss rule.
  Press(w);
  const Scores after_gap_press = ScoresOf(w);
  EXPECT_EQ(after_gap_press.right + after_gap_press.wrong, 14);
  w.Tick();
  EXPECT_EQ(w.probe.FoundPressed(), false);
  tick_to(0);
  EXPECT_EQ(ScoresOf(w), (Scores{after_gap_press.right, after_gap_press.wrong + 1}));
}

}  // namespace
