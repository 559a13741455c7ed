/*
 * Clicks a real window's Start and Stop buttons over a recording player, then compares three views
 * of the result: the control states, the run's fields read through the probe, and the requests the
 * player received. A run goes from a window built with a file length in seconds, through Start
 * with typed settings and hand-made ticks, to Stop. Recorded requests are consumed as they are
 * read, so a later check sees just what came after the last read.
 */
#include <gtest/gtest.h>

#include <QStringList>
#include <QTimer>
#include <chrono>
#include <thread>

#include "tests/support/Controls.h"
#include "tests/support/ErrorBoxes.h"
#include "tests/support/RecordedWindow.h"

namespace {

TEST(StartStop, ControlsFollowTheRunState) {
  TForm1 fresh(std::make_unique<RecordingPlayer>());
  EXPECT_EQ(ControlsOf(fresh), kNoFile);

  RecordedWindow w(600);
  EXPECT_EQ(ControlsOf(w.form), kReady);
  w.Start("15", "3", "3");
  EXPECT_EQ(ControlsOf(w.form), kRunning);
  EXPECT_EQ(w.form.Timer1->interval(), 1000);
  EXPECT_EQ(w.form.Timer1->timerType(), Qt::PreciseTimer);
  EXPECT_EQ(w.player.Take(), std::vector<std::string>{});  // the first tick starts the sound
  w.Tick();
  EXPECT_EQ(ControlsOf(w.form), (Controls{false, true, true, false, true, true}));
  w.form.ui.ButtonStop->click();
  EXPECT_EQ(ControlsOf(w.form), kReady);
  // Tick has already taken the requests it caused, so the play of the first tick is not in this
  // list and the stop stands alone.
  EXPECT_EQ(w.player.Take(), std::vector<std::string>{"stop"});
}

struct StartCase {
  const char *name;
  int32_t file_seconds;
  QString typed_long, typed_short, typed_trials;
  QString shown_long, shown_short, shown_trials;
  // The bound is the file length less the long sound as clamped, less 1: 600 - 15 - 1 = 584. When
  // the long sound fills the file, as in 10 - 10, 0 is the one start left.
  int32_t long_start_max;  // LongSoundStart drawn in 0..long_start_max
};

// The long sound is limited to the file first and the short one to that result, so in a 0 s file
// 15 and 3 both become 0. Leading blanks are accepted but the trailing one in "3 " is not.
// 2147483648 is one past the 32-bit range and gives the default, while -2147483648 still fits and
// is kept.
const StartCase kStarts[] = {
    {"defaults", 600, "15", "3", "3", "15", "3", "3", 584},
    {"blanks before digits, sign, hex", 600, "  20", "+7", "$1F", "20", "7", "31", 579},
    {"not numbers give the defaults", 600, "abc", "3 ", "", "15", "3", "3", 584},
    {"out of range gives the default", 600, "2147483648", "-2147483648", "0x100000000", "15",
     "-2147483648", "3", 584},
    {"long above the file: the file", 10, "15", "3", "3", "10", "3", "3", 0},
    {"long equal to the file", 15, "15", "3", "3", "15", "3", "3", 0},
    {"short above long: long", 600, "4", "9", "3", "4", "4", "3", 595},
    {"file under a second", 0, "15", "3", "3", "0", "0", "3", 0},
    {"long 0 forces short 0", 600, "0", "5", "1", "0", "0", "1", 599},
    {"trials 0 and below as read", 600, "15", "3", "-5", "15", "3", "-5", 584},
    {"negative long kept, short clamped to it", 600, "-4", "3", "0", "-4", "-4", "0", 603},
};

TEST(StartStop, StartReadsClampsAndShowsTheSettings) {
  for (const StartCase &c : kStarts) {
    SCOPED_TRACE(c.name);
    RecordedWindow w(c.file_seconds);
    // A value Start must overwrite; without it the check for trial 1 could pass on a number that
    // was there already.
    w.probe.TrialNumber() = 9;
    w.Start(c.typed_long, c.typed_short, c.typed_trials);
    EXPECT_EQ(w.form.ui.EditLongSoundDuration->text(), c.shown_long);
    EXPECT_EQ(w.form.ui.EditShortSoundDuration->text(), c.shown_short);
    EXPECT_EQ(w.form.ui.EditNumberOfTrials->text(), c.shown_trials);
    EXPECT_EQ(QString::number(w.probe.LongSoundDuration()), c.shown_long);
    EXPECT_EQ(QString::number(w.probe.ShortSoundDuration()), c.shown_short);
    EXPECT_EQ(QString::number(w.probe.NumberOfTrials()), c.shown_trials);
    EXPECT_EQ(w.probe.TrialNumber(), 1);
    EXPECT_GE(w.probe.LongSoundStart(), 0);
    EXPECT_LE(w.probe.LongSoundStart(), c.long_start_max);
  }
}

TEST(StartStop, StopKeepsTheStateAndStartCarriesTheScoresOn) {
  RecordedWindow w(600);
  w.Start("15", "3", "3");
  // A trial lasts 15 + 3 + 3 = 21 ticks, so 26 ticks leave the second trial at tick 5.
  for (int i = 0; i < 26; ++i) w.Tick();  // one whole trial (a miss) and 5 ticks more
  w.form.ui.ButtonFound->click();
  // Whether this press is right depends on the random draw, so the sum is checked: one miss plus
  // one answer.
  const int32_t right = w.probe.RightScore(), wrong = w.probe.WrongScore();
  EXPECT_EQ(right + wrong, 2);
  const int32_t short_start = w.probe.ShortSoundStart();
  w.form.ui.ButtonStop->click();
  EXPECT_EQ(w.probe.TickCount(), 5);  // the interrupted trial is not counted
  EXPECT_EQ(w.probe.TrialNumber(), 2);
  EXPECT_EQ(w.probe.FoundPressed(), true);
  EXPECT_EQ(w.probe.WrongScore(), wrong);

  w.form.ui.EditLongSoundDuration->setText("30");
  w.form.ui.ButtonStart->click();
  EXPECT_EQ(w.probe.LongSoundDuration(), 30);
  EXPECT_EQ(w.probe.TickCount(), 0);
  EXPECT_EQ(w.probe.TrialNumber(), 1);
  // The short start is drawn in a trial's tick 0, not by Start, so the old value stands until the
  // next tick.
  EXPECT_EQ(w.probe.ShortSoundStart(), short_start);
  EXPECT_EQ(w.probe.RightScore(), right);
  EXPECT_EQ(w.probe.WrongScore(), wrong);
  EXPECT_EQ(w.form.ui.EditWrongScore->text(), QString::number(wrong));
}

// Start again while running (a file was opened meanwhile): the timer keeps its rhythm.
TEST(StartStop, StartWhileRunningRestartsTheTrialNotTheTimer) {
  RecordedWindow w(600);
  w.Start("15", "3", "3");
  for (int i = 0; i < 7; ++i) w.Tick();
  // Let the real timer run a little, without events, so it cannot tick meanwhile: a timer
  // re-armed by Start would then have more time left than before (Qt reuses timer ids, so
  // comparing them shows nothing).
  const auto cap = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Waits until at least 10 ms of the interval are used up; the cap keeps a stopped timer from
  // hanging the test.
  while (w.form.Timer1->remainingTime() > 990 && std::chrono::steady_clock::now() < cap)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const int remaining = w.form.Timer1->remainingTime();
  ASSERT_LE(remaining, 990);
  w.probe.SoundFileDuration() = 10;  // what opening a 10 s file leaves
  // Start is disabled during a run, and click() does nothing on a disabled button.
  w.form.ui.ButtonStart->setEnabled(true);
  w.form.ui.ButtonStart->click();
  EXPECT_LE(w.form.Timer1->remainingTime(), remaining);
  EXPECT_EQ(w.form.Timer1->interval(), 1000);
  EXPECT_EQ(ControlsOf(w.form), kRunning);
  EXPECT_EQ(w.form.ui.EditLongSoundDuration->text(), "10");  // read though disabled
  EXPECT_EQ(w.probe.TickCount(), 0);
  EXPECT_EQ(w.probe.TrialNumber(), 1);
  EXPECT_EQ(w.probe.LongSoundStart(), 0);
}

TEST(StartStop, StopWithoutDeviceStillEndsTheRun) {
  ErrorBoxes boxes;
  RecordedWindow w(600);
  w.Start("15", "3", "3");
  w.Tick();
  w.player.SetOpen(false);
  // Empties the record, so that a request made by Stop itself would show.
  w.player.Take();
  w.form.ui.ButtonStop->click();
  EXPECT_EQ(boxes.texts, QStringList{});
  EXPECT_EQ(w.player.Take(), std::vector<std::string>{});
  EXPECT_EQ(ControlsOf(w.form), kReady);
}

}  // namespace
