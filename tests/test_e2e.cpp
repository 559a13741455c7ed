// The whole program as a learner uses it: the real window, the real player and SDL2 writing
// what would be heard to a file. Open a tone-coded file, start with short settings, answer
// one trial right, one wrong, leave one unanswered; then listen to what was played.
#include <gtest/gtest.h>

#include <QApplication>
#include <QEvent>
#include <QEventLoop>
#include <QFileDialog>
#include <QTest>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "media/output/AudioOutput.h"
#include "shell/ErrorReporting.h"
#include "shell/Unit1.h"
#include "tests/support/ErrorBoxes.h"
#include "tests/support/Fixtures.h"
#include "tests/support/Probe.h"
#include "tests/support/QtPrinters.h"

namespace {

// SDL chooses its driver once per process, at its first start.
const std::string kHeard = fixtures::TempDir() + "/heard.raw";
[[maybe_unused]] const bool kDiskDriver = [] {
  return setenv("SDL_AUDIODRIVER", "disk", 1) == 0 &&
         setenv("SDL_DISKAUDIOFILE", kHeard.c_str(), 1) == 0;
}();

constexpr double kRate = 44100;
constexpr size_t kFramesPerMs = 44;

// The capture's clock: the frames the device has taken so far. SDL's disk driver writes each
// buffer through stdio, so every stream is flushed first (stdio locks each one, so SDL's audio
// thread may write meanwhile).
size_t FramesHeard() {
  fflush(nullptr);
  std::error_code error;
  const auto bytes = std::filesystem::file_size(kHeard, error);
  return error ? 0 : static_cast<size_t>(bytes) / sizeof(float) / 2;
}

// One tick of Timer1 on the capture's clock: as it began, and once the window had handled it.
struct TickSpan {
  size_t began = 0, done = 0;
};

// Notes the capture's clock as each of the timer's events arrives, before the window's slot.
class TickWatch : public QObject {
 public:
  TickWatch(QTimer *timer, std::vector<TickSpan> &spans) : timer_(timer), spans_(spans) {
    timer->installEventFilter(this);
  }
  bool eventFilter(QObject *watched, QEvent *event) override {
    if (watched == timer_ && event->type() == QEvent::Timer) spans_.push_back({FramesHeard(), 0});
    return false;
  }

 private:
  QTimer *timer_;
  std::vector<TickSpan> &spans_;
};

// Whether this process still holds path open.
bool OpenedBySelf(const std::string &path) {
  for (const auto &fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    if (std::filesystem::read_symlink(fd.path(), error) == path) return true;
  }
  return false;
}

struct Trial {
  int32_t long_start = 0, short_start = 0;
};

// Stretches of sound between silences of at least 50 ms, in frames of the left channel.
struct SoundRun {
  size_t from, frames;
};
std::vector<SoundRun> SoundRuns(const std::vector<float> &x) {
  std::vector<SoundRun> runs;
  const size_t frames = x.size() / 2, gap = 50 * kFramesPerMs;
  size_t i = 0;
  while (i < frames) {
    while (i < frames && x[i * 2] == 0.0f) ++i;
    if (i == frames) break;
    const size_t from = i;
    size_t last = i, zeros = 0;
    for (; i < frames && zeros < gap; ++i) {
      if (x[i * 2] == 0.0f) {
        ++zeros;
      } else {
        zeros = 0;
        last = i;
      }
    }
    runs.push_back({from, last + 1 - from});
  }
  return runs;
}

// Which second of the tone-coded file sounds 25..125 ms into the stretch starting at `from`.
int SecondHeard(const std::vector<float> &x, size_t from) {
  int best = -1;
  double best_power = 0;
  for (int k = 0; k < 60; ++k) {
    const double power = fixtures::Goertzel(x, 2, from + 25 * kFramesPerMs, 100 * kFramesPerMs,
                                            fixtures::PitchHz(k), kRate);
    if (power > best_power) {
      best_power = power;
      best = k;
    }
  }
  return best;
}

TEST(EndToEnd, ThreeTrialsAsALearnerHearsAndAnswersThem) {
  const std::string file = fixtures::MakeToneWav("speech.wav", 40'000);
  ErrorBoxes boxes;
  auto form = std::make_unique<TForm1>();
  TForm1Probe probe{*form};
  form->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));

  // The learner picks the file in the dialog.
  form->FileOpen1Dialog->selectFile(QString::fromStdString(file));
  Dispatch([&] { form->FileOpen1Accept(form->ui.FileOpen1); });
  ASSERT_EQ(QStringList(), boxes.texts);
  EXPECT_EQ(QString("40"), form->ui.EditSoundFileDuration->text());
  EXPECT_EQ(QString::fromStdString(file), form->ui.StatusBar1->currentMessage());
  ASSERT_TRUE(form->ui.ButtonStart->isEnabled());

  form->ui.EditLongSoundDuration->setText("3");
  form->ui.EditShortSoundDuration->setText("1");
  form->ui.EditNumberOfTrials->setText("2");
  QTest::mouseClick(form->ui.ButtonStart, Qt::LeftButton);
  ASSERT_TRUE(form->Timer1->isActive());
  EXPECT_EQ(form->ui.ButtonFound, QApplication::focusWidget());

  // Watch the real ticks: note each trial's excerpts and press FOUND! a little after the tick
  // that begins the chosen second. Trial 1 when its short excerpt sounds again inside the
  // long one, trial 2 while the short excerpt itself plays, trial 3 never. Each tick is noted
  // on the capture's clock as it begins and once the window has handled it.
  std::vector<Trial> trials;
  std::vector<TickSpan> spans;
  TickWatch watch(form->Timer1, spans);
  int ticks = 0;
  QEventLoop loop;
  QObject::connect(form->Timer1, &QTimer::timeout, form.get(), [&] {
    spans.back().done = FramesHeard();
    ++ticks;
    const int32_t count = probe.TickCount();  // the tick just done was count - 1
    if (count == 1) {
      trials.push_back({probe.LongSoundStart(), probe.ShortSoundStart()});
      EXPECT_TRUE(form->ui.ImageBrelund->isVisible()) << "trial " << trials.size();
    }
    const Trial &now = trials.back();
    const int32_t again = now.short_start - now.long_start + 3;  // its second in the long one
    const bool press = (trials.size() == 1 && count == again) || (trials.size() == 2 && count == 1);
    if (press)
      QTimer::singleShot(200, form.get(),
                         [&] { QTest::mouseClick(form->ui.ButtonFound, Qt::LeftButton); });
    if (ticks == 3 * 7) QTimer::singleShot(200, &loop, &QEventLoop::quit);
  });
  QTimer::singleShot(60'000, &loop, &QEventLoop::quit);  // a stuck run fails, not hangs
  loop.exec();

  ASSERT_EQ(21, ticks);
  ASSERT_EQ(3u, trials.size());
  EXPECT_EQ(QString("1"), form->ui.EditRightScore->text());
  EXPECT_EQ(QString("2"), form->ui.EditWrongScore->text());
  EXPECT_EQ(trials[0].long_start, trials[1].long_start);  // two trials on one long excerpt
  for (const Trial &t : trials) {
    EXPECT_LE(t.long_start, t.short_start);
    EXPECT_LE(t.short_start + 1, t.long_start + 3);
  }

  QTest::mouseClick(form->ui.ButtonStop, Qt::LeftButton);
  EXPECT_FALSE(form->Timer1->isActive());
  EXPECT_EQ(form->ui.ButtonStart, QApplication::focusWidget());
  form->ui.FileExit1->trigger();
  EXPECT_FALSE(form->isVisible());
  EXPECT_FALSE(form->Timer1->isActive());
  form.reset();  // the window goes, the device closes
  EXPECT_EQ(QStringList(), boxes.texts);
  EXPECT_EQ(OpenedBySelf(kHeard), false) << "the device still writes";

  // What was heard: per trial the short excerpt, a silent second, the long excerpt holding it.
  // Each stretch starts with the tick that played it and ends with the tick that stopped it,
  // on the capture's clock: not before the tick began, and at most one device buffer (already
  // filled with silence) after it was handled; the stop is complete once its tick is handled.
  // The disk driver's clock runs some 13% fast of the wall clock and the ticks come when the
  // machine lets them, so only these notes tell where a stretch should begin and end.
  ASSERT_EQ(21u, spans.size());
  const std::vector<float> heard = fixtures::ReadFloats(kHeard);
  const std::vector<SoundRun> runs = SoundRuns(heard);
  ASSERT_EQ(6u, runs.size());
  const size_t zero_crossing = kFramesPerMs;  // a stretch may end on a few samples of 0
  for (size_t i = 0; i < trials.size(); ++i) {
    SCOPED_TRACE("trial " + std::to_string(i + 1));
    // Ticks of the trial: 0 plays the short excerpt, 1 stops it, 2 plays the long one, 5 stops.
    const TickSpan *tick = &spans[7 * i];
    const SoundRun &short_run = runs[2 * i], &long_run = runs[2 * i + 1];
    const struct {
      const char *which;
      const SoundRun &run;
      int play, stop;
    } stretches[] = {{"short excerpt", short_run, 0, 1}, {"long excerpt", long_run, 2, 5}};
    for (const auto &[which, run, play, stop] : stretches) {
      EXPECT_GE(run.from, tick[play].began) << which << " started before its tick";
      EXPECT_LE(run.from, tick[play].done + kSdlBufferFrames) << which << " started late";
      EXPECT_GE(run.from + run.frames + zero_crossing, tick[stop].began) << which << " ended early";
      EXPECT_LE(run.from + run.frames, tick[stop].done) << which << " went on after its stop";
    }

    EXPECT_EQ(trials[i].short_start, SecondHeard(heard, short_run.from));
    for (int s = 0; s < 3; ++s)
      EXPECT_EQ(trials[i].long_start + s,
                SecondHeard(heard, long_run.from + s * 1000 * kFramesPerMs))
          << "second " << s << " of the long excerpt";
  }
}

}  // namespace
