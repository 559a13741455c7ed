#include <gtest/gtest.h>

#include <QStringList>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <sstream>

#include "exercise/Random.h"
#include "tests/support/Controls.h"
#include "tests/support/ErrorBoxes.h"
#include "tests/support/RecordedWindow.h"

namespace {

std::string SeekTo(int32_t seconds) {
  // Positions wrap to 32 bits like the window's own arithmetic.
  return "seek " + std::to_string(static_cast<int32_t>(int64_t{seconds} * 1000));
}

// "seekS play" -> the requests, seekS/seekL naming the short/long excerpt's start.
std::vector<std::string> Expand(const std::string &spec, int32_t short_start, int32_t long_start) {
  std::vector<std::string> out;
  std::istringstream words(spec);
  for (std::string w; words >> w;) {
    if (w == "seekS")
      out.push_back(SeekTo(short_start));
    else if (w == "seekL")
      out.push_back(SeekTo(long_start));
    else
      out.push_back(w);
  }
  return out;
}

struct Event {
  int32_t tick;          // TickCount when the tick begins
  const char *requests;  // what that tick asks of the player
  bool picture;          // picture shown after it
};

struct TimelineCase {
  const char *name;
  int32_t file_seconds;
  QString long_len, short_len;
  int32_t trial_ticks;        // 0: the first trial never ends
  std::vector<Event> events;  // other ticks ask nothing and leave the picture
};

const TimelineCase kCases[] = {
    {"usual, default settings",
     600,
     "15",
     "3",
     21,
     {{0, "seekS play", true}, {3, "stop", false}, {4, "seekL play", false}, {19, "stop", false}}},
    {"S = 0",
     600,
     "5",
     "0",
     8,
     {{0, "seekS play stop", false}, {1, "seekL play", false}, {6, "stop", false}}},
    // The short excerpt is the long one's opening: tick 0 seeks to the long start.
    {"S = L",
     600,
     "5",
     "5",
     13,
     {{0, "seekL play", true}, {5, "stop", false}, {6, "seekL play", false}, {11, "stop", false}}},
    {"S = L = 0 (file under a second)",
     0,
     "15",
     "3",
     3,
     {{0, "seekS play stop", false}, {1, "seekL play stop", false}}},
    {"S = -1", 600, "4", "-1", 6, {{0, "seekS play seekL play", true}, {4, "stop", true}}},
    {"S = L = -1: every tick a trial", 600, "-1", "-1", 1, {{0, "seekS play seekL play", true}}},
    {"S = -2, long never played", 600, "5", "-2", 6, {{0, "seekS play", true}, {4, "stop", true}}},
    {"S = -3, short plays on", 600, "1", "-3", 1, {{0, "seekS play", true}}},
    {"S + L = -3, never ends", 600, "-1", "-2", 0, {{0, "seekS play", true}}},
    // S + L + 1 and S + L + 3 wrap round to 1 and 3.
    {"wrap-around",
     600,
     "-2147483648",
     "-2147483648",
     3,
     {{0, "seekS play", true}, {1, "stop", true}}},
};

TEST(Timeline, FollowsTheScheduleTickByTick) {
  for (const TimelineCase &c : kCases) {
    SCOPED_TRACE(c.name);
    RecordedWindow w(c.file_seconds);
    w.Start(c.long_len, c.short_len, "3");
    w.player.Take();
    bool picture = false;
    int32_t trials_done = 0;
    const int ticks = c.trial_ticks > 0 ? 2 * c.trial_ticks + 1 : 30;
    for (int i = 0; i < ticks; ++i) {
      const int32_t t = w.probe.TickCount();
      const int32_t long_start = w.probe.LongSoundStart();
      const std::vector<std::string> got = w.Tick();
      std::string spec;
      for (const Event &e : c.events) {
        if (e.tick == t) {
          spec = e.requests;
          picture = e.picture;
        }
      }
      SCOPED_TRACE("tick " + std::to_string(t));
      EXPECT_EQ(got, Expand(spec, w.probe.ShortSoundStart(), long_start));
      EXPECT_EQ(w.PictureShown(), picture);
      const bool ends = c.trial_ticks > 0 && t + 1 == c.trial_ticks;
      trials_done += ends;
      EXPECT_EQ(w.probe.TickCount(), ends ? 0 : t + 1);
      EXPECT_EQ(w.probe.WrongScore(), trials_done);  // no presses: every trial a miss
    }
  }
}

struct Draw {
  int32_t trial, long_start, short_start;
  bool operator==(const Draw &) const = default;
};

std::ostream &operator<<(std::ostream &os, const Draw &d) {
  return os << "trial " << d.trial << " long " << d.long_start << " short " << d.short_start;
}

// The excerpts of every trial of one run: Start, 7 trials, Stop, Start, 5 trials.
std::vector<Draw> RunDraws(int32_t file_seconds, int32_t long_len, int32_t short_len) {
  RandSeed(1);
  RecordedWindow w(file_seconds);
  std::vector<Draw> draws;
  const int32_t trial_ticks = long_len + short_len + 3;
  for (const int trials : {7, 5}) {
    w.Start(QString::number(long_len), QString::number(short_len), "3");
    for (int i = 0; i < trials * trial_ticks; ++i) {
      if (w.probe.TickCount() == 0) w.form.ui.ButtonFound->click();  // presses draw nothing
      w.Tick();
      if (w.probe.TickCount() == 1)
        draws.push_back(
            {w.probe.TrialNumber(), w.probe.LongSoundStart(), w.probe.ShortSoundStart()});
    }
    w.form.ui.ButtonStop->click();
  }
  return draws;
}

TEST(Timeline, DrawsRepeatAndStayInside) {
  struct Shape {
    int32_t file_seconds, long_len, short_len;
  };
  for (const Shape s : {Shape{600, 15, 3}, Shape{20, 15, 3}, Shape{16, 15, 14}}) {
    SCOPED_TRACE(std::to_string(s.file_seconds) + "/" + std::to_string(s.long_len) + "/" +
                 std::to_string(s.short_len));
    const std::vector<Draw> draws = RunDraws(s.file_seconds, s.long_len, s.short_len);
    EXPECT_EQ(RunDraws(s.file_seconds, s.long_len, s.short_len), draws);
    ASSERT_EQ(draws.size(), 12u);
    for (size_t i = 0; i < draws.size(); ++i) {
      const Draw &d = draws[i];
      EXPECT_EQ(d.trial, static_cast<int32_t>(i < 7 ? i % 3 : (i - 7) % 3) + 1);
      EXPECT_GE(d.long_start, 0);
      EXPECT_LE(d.long_start, s.file_seconds - s.long_len - 1);
      EXPECT_GE(d.short_start, d.long_start);
      EXPECT_LE(d.short_start, d.long_start + s.long_len - s.short_len - 1);
      if (d.trial > 1) {
        EXPECT_EQ(d.long_start, draws[i - 1].long_start);
      }
    }
  }
}

// One sequence: Start's draw, each trial's tick-0 draw, and a new long excerpt after every
// NumberOfTrials trials, after every trial when that is 1 or less. Presses draw nothing.
TEST(Timeline, DrawsFollowOneSequenceInOrder) {
  constexpr int32_t kFile = 600, kLong = 15, kShort = 3, kTrials = 7;
  for (const int32_t per_long : {3, 1, 0, -2}) {
    SCOPED_TRACE("NumberOfTrials " + std::to_string(per_long));
    RandSeed(1);
    std::vector<Draw> expected;
    int32_t long_start = random(kFile - kLong);
    for (int32_t i = 0; i < kTrials; ++i) {
      const int32_t trial = i % std::max(per_long, 1) + 1;
      expected.push_back({trial, long_start, long_start + random(kLong - kShort)});
      if (trial >= per_long) long_start = random(kFile - kLong);
    }

    RandSeed(1);
    RecordedWindow w(kFile);
    w.Start(QString::number(kLong), QString::number(kShort), QString::number(per_long));
    std::vector<Draw> got;
    for (int32_t i = 0; i < kTrials * (kLong + kShort + 3); ++i) {
      w.form.ui.ButtonFound->click();
      w.Tick();
      if (w.probe.TickCount() == 1)
        got.push_back({w.probe.TrialNumber(), w.probe.LongSoundStart(), w.probe.ShortSoundStart()});
    }
    EXPECT_EQ(got, expected);
  }
}

// A device lost mid-run ends the run at the failing request, with one error box.
TEST(Timeline, TickWithoutDeviceStopsTheRunOnce) {
  ErrorBoxes boxes;
  RecordedWindow w(600);
  w.Start("15", "3", "3");
  w.Tick();
  w.Tick();
  w.Tick();  // t = 3 asks for a stop next
  w.player.SetOpen(false);
  w.player.Take();
  w.form.Timer1->setInterval(5);  // let the real timer fire quickly
  // The failing tick ends the run; once the timer is off no further tick can come.
  EXPECT_TRUE(QTest::qWaitFor([&] { return !w.form.Timer1->isActive(); }, 5000));

  EXPECT_EQ(boxes.texts, QStringList{"No MCI device open."});
  EXPECT_EQ(w.player.Take(), std::vector<std::string>{"stop"});
  EXPECT_EQ(ControlsOf(w.form), kReady);
  EXPECT_EQ(w.probe.TickCount(), 3);  // the failed tick did not advance
}

}  // namespace
