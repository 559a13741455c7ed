// A long run on the real media layer: 100,000 ticks, stepped without waiting for the timer,
// with FOUND! pressed at random, Stop and Start in between and a second file opened midway.
// The scores must equal a count of the presses' verdicts made here from the seeks the window
// asked for, and resident memory must stay flat (in the sanitizer build LeakSanitizer checks
// for leaks at exit instead).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "media/player/AvPlayer.h"
#include "tests/support/Fixtures.h"
#include "tests/support/LiveWindow.h"

namespace {

constexpr int kTicks = 100'000;
constexpr int kSampleEvery = 5'000;
constexpr int kWarmUpTicks = 10'000;
// Allowed growth of resident memory after the warm-up: far below what one leaked decoder,
// ring or device per trial (thousands of them) would add.
constexpr long kRssBoundKiB = 8 * 1024;
// The settings typed; both files are long enough to keep them.
constexpr int32_t kLong = 8, kShort = 2;

long ResidentKiB() {
  long pages = 0, resident = 0;
  if (FILE *f = fopen("/proc/self/statm", "r")) {
    if (fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    fclose(f);
  }
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// The real player, noting the positions the window seeks to.
class SeekLog final : public MediaPlayer {
 public:
  std::vector<int32_t> seeks;

  void SetFileName(const std::string &path) override { real_.SetFileName(path); }
  std::string FileName() const override { return real_.FileName(); }
  void SetDeviceType(DeviceType type) override { real_.SetDeviceType(type); }
  void Open() override { real_.Open(); }
  void Close() override { real_.Close(); }
  bool IsOpen() const override { return real_.IsOpen(); }
  int32_t Length() override { return real_.Length(); }
  void Seek(int32_t ms) override {
    seeks.push_back(ms);
    real_.Seek(ms);
  }
  void Play() override { real_.Play(); }
  void Stop() override { real_.Stop(); }
  int Error() const override { return real_.Error(); }
  std::string ErrorMessage() const override { return real_.ErrorMessage(); }

 private:
  AvPlayer real_;
};

// Keeps its own count of ticks and judges each press by the rule: the second the long excerpt
// had reached at the last tick, (ticks - S) + long start - 2, must lie within the short
// excerpt [short start, short start + S]. A trial left unanswered is a miss.
struct Referee {
  int32_t right = 0, wrong = 0;
  int32_t tick = 0;  // ticks done in the current trial
  int32_t short_start = 0, long_start = 0;
  bool answered = false;
  // Presses before a trial's first tick meet the last trial's short start and a long start
  // already drawn for the coming trial, seen at its long excerpt's seek.
  std::vector<int32_t> pending;

  void Start() { tick = 0; }

  void Judge(int32_t ticks, int32_t short_at, int32_t long_at) {
    const int32_t at = ticks - kShort + long_at - 2;
    if (at >= short_at && at <= short_at + kShort)
      ++right;
    else
      ++wrong;
  }

  void Press() {
    answered = true;
    if (tick == 0) {
      pending.push_back(short_start);
      return;
    }
    // Until the long excerpt's seek the position lies before the long start, which is never
    // after the short start: a miss whatever the long start is.
    if (tick < kShort + 2)
      ++wrong;
    else
      Judge(tick, short_start, long_start);
  }

  // Takes in the seeks the tick asked for, then ends the trial after its last tick.
  void Tick(std::vector<int32_t> seeks) {
    std::vector<int32_t> expected;
    if (tick == 0) {
      answered = false;
      ASSERT_EQ(seeks.size(), 1u);
      short_start = seeks[0] / 1000;
    } else if (tick == kShort + 1) {
      ASSERT_EQ(seeks.size(), 1u);
      long_start = seeks[0] / 1000;
      for (int32_t short_at : std::exchange(pending, {})) Judge(0, short_at, long_start);
    } else {
      ASSERT_EQ(seeks, expected) << "at trial tick " << tick;
    }
    if (++tick == kShort + kLong + 3) {
      if (!answered) ++wrong;
      answered = false;
      tick = 0;
    }
  }
};

TEST(Soak, HundredThousandTicksKeepScoresRightAndMemoryFlat) {
  const std::string first = fixtures::MakeToneMp3("first.mp3", 40'000);
  const std::string second = fixtures::MakeToneMp3("second.mp3", 25'000);
  auto owned = std::make_unique<SeekLog>();
  SeekLog &player = *owned;
  LiveWindow w(std::move(owned));
  Referee referee;
  std::mt19937 random(2024);
  std::vector<long> rss;

  w.Open(first);
  w.Start(QString::number(kLong), QString::number(kShort), "3");
  referee.Start();
  int stopped_for = 0;
  bool second_open = false;
  // Stop and the second file wait for pending presses: a Start draws a new long start, and
  // the open clears the scores they count in.
  for (int tick = 0; tick < kTicks; ++tick) {
    if (!second_open && tick >= kTicks / 2 && referee.pending.empty()) {
      w.Open(second);  // the run goes on; the scores start again from 0
      referee.right = referee.wrong = 0;
      second_open = true;
    }
    if (w.Running()) {
      if (random() % 4 == 0) {
        referee.Press();
        w.form.ui.ButtonFound->click();
      }
      if (random() % 400 == 0 && referee.pending.empty()) {
        w.form.ui.ButtonStop->click();
        stopped_for = 1 + static_cast<int>(random() % 5);
      } else {
        w.Tick();
        referee.Tick(std::exchange(player.seeks, {}));
      }
    } else if (--stopped_for <= 0) {
      w.form.ui.ButtonStart->click();
      referee.Start();
    }
    if (tick % kSampleEvery == 0) rss.push_back(ResidentKiB());
    ASSERT_EQ(w.boxes.texts, QStringList{}) << "at tick " << tick;
    if (HasFatalFailure()) return;
  }
  rss.push_back(ResidentKiB());

  EXPECT_EQ(second_open, true);
  EXPECT_EQ(w.form.ui.EditLongSoundDuration->text(), QString::number(kLong));
  EXPECT_EQ(w.form.ui.EditShortSoundDuration->text(), QString::number(kShort));
  EXPECT_EQ(w.probe.RightScore(), referee.right);
  EXPECT_EQ(w.probe.WrongScore(), referee.wrong);
  EXPECT_EQ(w.form.ui.EditRightScore->text(), QString::number(referee.right));
  EXPECT_EQ(w.form.ui.EditWrongScore->text(), QString::number(referee.wrong));
  EXPECT_GT(referee.right, 100);

  const long warm = rss[kWarmUpTicks / kSampleEvery];
  const long high = *std::max_element(rss.begin() + kWarmUpTicks / kSampleEvery, rss.end());
  std::string figures;
  for (long kib : rss) figures += std::to_string(kib) + " ";
  RecordProperty("rss_kib", figures);
  printf("resident KiB every %d ticks and at the end: %s\n", kSampleEvery, figures.c_str());
  printf("since the second file: %d right, %d wrong\n", referee.right, referee.wrong);
  printf("after warm-up %ld KiB, highest %ld KiB, growth %ld KiB, bound %ld KiB\n", warm, high,
         high - warm, kRssBoundKiB);
#if !defined(__SANITIZE_ADDRESS__)  // its quarantine holds freed memory on purpose
  EXPECT_LE(high - warm, kRssBoundKiB);
#endif
}

}  // namespace
