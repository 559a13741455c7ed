// The sound file's storage failing under a run, as a learner meets it: a USB stick pulled or a
// share's server gone (every read fails with EIO), and a file cut short in place (a download
// restarted, a sync client rewriting it). Through the real window, the real decoder and SDL's
// disk driver writing what would be heard: one error box that says what happened, the run
// ended as when the output device goes, the trial cut short not counted, nothing heard but the
// excerpts asked for, and the file opens again once it can be read.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTest>
#include <QTimer>

#include "exercise/Exercise.h"
#include "media/decoder/AudioSource.h"
#include "media/player/AvPlayer.h"
#include "tests/support/FaultyReads.h"
#include "tests/support/Fixtures.h"
#include "tests/support/HeardExcerpts.h"
#include "tests/support/LiveWindow.h"
#include "tests/support/SdlSettings.h"

namespace fs = std::filesystem;

namespace {

const std::string kHeard = fixtures::TempDir() + "/heard.raw";
// SDL chooses its driver once per process, at its first start.
[[maybe_unused]] const bool kDiskDriver = [] {
  return setenv("SDL_AUDIODRIVER", "disk", 1) == 0 &&
         setenv("SDL_DISKAUDIOFILE", kHeard.c_str(), 1) == 0;
}();

constexpr int64_t kFileMs = 40'000;

struct Format {
  const char *name, *file;
  std::vector<std::string> args;
};

const Format kFormats[] = {
    {"mp3", "a.mp3", {"-c:a", "libmp3lame", "-b:a", "64k"}},
    {"m4a", "a.m4a", {"-c:a", "aac", "-b:a", "96k"}},
    {"ogg", "a.ogg", {"-c:a", "libvorbis", "-q:a", "3"}},
    {"opus", "a.opus", {"-c:a", "libopus", "-b:a", "64k"}},
    {"flac", "a.flac", {"-c:a", "flac"}},
    {"wav", "a.wav", {"-c:a", "pcm_s16le"}},
};

enum class Fault { kEio, kCutShort, kHang };

struct Row {
  Fault fault;
  const Format *format;
};

std::vector<Row> Rows() {
  std::vector<Row> rows;
  for (const Fault fault : {Fault::kEio, Fault::kCutShort, Fault::kHang})
    for (const Format &format : kFormats) rows.push_back({fault, &format});
  return rows;
}

const char *FaultName(Fault fault) {
  switch (fault) {
    case Fault::kEio:
      return "Eio";
    case Fault::kCutShort:
      return "CutShort";
    case Fault::kHang:
      return "Hang";
  }
  return "";
}

std::string RowName(const testing::TestParamInfo<Row> &info) {
  return std::string(FaultName(info.param.fault)) + "_" + info.param.format->name;
}

void PrintTo(const Row &row, std::ostream *os) {
  *os << FaultName(row.fault) << ", " << row.format->name;
}

// The format's tone-coded file.
std::string MakeFile(const Row &row) {
  const std::string made = fixtures::TempDir() + "/" + row.format->file;
  if (!fs::exists(made))
    fixtures::Encode(fixtures::MakeToneWav("tone.wav", kFileMs), made, row.format->args);
  return made;
}

// The format SDL's disk driver writes: the device's own where SDL names one (SDL 3 under
// sdl2-compat does), as the output then plays in it, else the sound's. After SDL has started.
AudioFormat HeardFormat(AudioFormat native) {
  SDL_AudioSpec own{};
  char *name = nullptr;
  const bool known = SDL_GetDefaultAudioInfo(&name, &own, 0) == 0;
  SDL_free(name);
  if (known && own.freq > 0 && own.channels > 0) return {own.freq, own.channels};
  return native;
}

// Frames SDL's disk driver has taken so far (it writes through stdio, flushed first).
size_t FramesHeard(int channels) {
  fflush(nullptr);
  std::error_code error;
  const auto bytes = fs::file_size(kHeard, error);
  return error ? 0 : static_cast<size_t>(bytes) / sizeof(float) / size_t(channels);
}

class FailingStorage : public testing::TestWithParam<Row> {
 protected:
  void TearDown() override { faulty::Heal(); }
};

TEST_P(FailingStorage, OneBoxEndsTheRunAndNothingButTheExcerptsAskedForIsHeard) {
  const Row &row = GetParam();
  const std::string good = MakeFile(row);
  const std::string path = fixtures::TempDir() + "/on-the-stick-" + row.format->file;
  fs::copy_file(good, path, fs::copy_options::overwrite_existing);

  LiveWindow w;
  w.Open(path);
  ASSERT_EQ(w.TakeErrors(), QStringList{});
  const AudioFormat format = HeardFormat(OpenAudioFile(path)->NativeFormat());
  const std::vector<float> reference = heard::DecodeFile(path, format.rate, format.channels);
  w.Start("3", "1", "9");
  ASSERT_EQ(w.Running(), true);
  w.form.Timer1->start(std::chrono::hours(1));  // the ticks are the test's, below

  // Each tick as the timer would give it, once the device has taken a quarter second more
  // (SDL's disk driver plays at its own pace). Noted: the seconds each seek asked for, in
  // order, and the trials that ran to their end and so were judged.
  std::vector<int> asked;
  int judged = 0;
  const auto tick = [&] {
    const int32_t count = w.probe.TickCount();
    w.Tick();
    if (count == 0) asked.push_back(w.probe.ShortSoundStart());
    if (count == 2) asked.push_back(w.probe.LongSoundStart());
    if (count == 6 && w.Running()) ++judged;
    const size_t until = FramesHeard(format.channels) + size_t(format.rate) / 4;
    QElapsedTimer waited;
    waited.start();
    while (w.Running() && FramesHeard(format.channels) < until && waited.elapsed() < 20'000)
      QTest::qWait(10);
  };
  for (int i = 0; i < 7; ++i) tick();  // trial 1: left unanswered, a miss
  tick();
  tick();
  tick();  // trial 2's long excerpt is playing
  ASSERT_EQ(w.TakeErrors(), QStringList{});
  ASSERT_EQ(w.probe.WrongScore(), 1);

  std::string told;
  switch (row.fault) {
    case Fault::kEio:
      faulty::FailReads(path, EIO);
      told = "The sound file can no longer be read: Input/output error.";
      break;
    case Fault::kCutShort:
      fs::resize_file(path, fs::file_size(path) / 10);  // about four seconds are left
      told = "The sound file can no longer be read: it is shorter than when it was opened.";
      break;
    case Fault::kHang:
      faulty::BlockReads(path);
      told = "The sound file does not answer: nothing has come from it for 5 seconds.";
      break;
  }
  const auto restart = [&] {
    w.Start("3", "1", "9");
    w.form.Timer1->start(std::chrono::hours(1));
    w.probe.LongSoundStart() = 30;  // the next trials' excerpts lie past the cut
  };
  if (row.fault == Fault::kHang) {
    // While the reads hang, Stop ends the run at once, and Start begins another.
    w.form.ui.ButtonStop->click();
    EXPECT_EQ(w.Running(), false) << "Stop did not end the run while the file hung";
    restart();
    // The next trial's seek meets a read that hangs; the window acts on the learner's Stop
    // while that read is still blocked, before the file is given up.
    tick();
    QElapsedTimer waited;
    waited.start();
    while (faulty::BlockedReads() == 0 && waited.elapsed() < 20'000) QTest::qWait(10);
    ASSERT_GT(faulty::BlockedReads(), 0) << "no read of the file came to hang";
    QTest::mouseClick(w.form.ui.ButtonStop, Qt::LeftButton);
    EXPECT_EQ(w.TakeErrors(), QStringList{})
        << "the window waited for the hanging file instead of acting on Stop";
    EXPECT_EQ(w.Running(), false) << "Stop did not end the run while a read hung";
    EXPECT_GT(faulty::BlockedReads(), 0);
  }
  restart();
  const int judged_before = judged;
  if (row.fault == Fault::kHang) {
    // The program's own ticks, a seek every few of them: none hands the file a new 5 s, and
    // the player gives up on it by itself and ends the run.
    w.form.Timer1->start(kTickMs);
    QElapsedTimer waited;
    waited.start();
    while (w.Running() && waited.elapsed() < 60'000) QTest::qWait(10);
  } else {
    for (int i = 0; i < 2 * 7 && w.Running(); ++i) tick();
  }
  QCoreApplication::processEvents();  // the player's own news, if it came between ticks

  EXPECT_EQ(w.TakeErrors(), QStringList{QString::fromStdString(told)});
  EXPECT_EQ(w.Running(), false) << "the run went on after the file failed";
  EXPECT_EQ(w.form.ui.ButtonStart->isEnabled(), true);
  EXPECT_EQ(w.form.ui.ButtonStop->isEnabled(), false);
  EXPECT_EQ(w.form.ui.ImageBrelund->isVisible(), false);
  // Trial 2 may still be heard whole from what was read before; the next seek meets the fault.
  EXPECT_LE(judged - judged_before, 1) << "the run went on a whole trial after the fault";
  EXPECT_EQ(w.probe.WrongScore(), judged) << "the trial the fault cut short was counted";
  EXPECT_EQ(w.probe.RightScore(), 0);

  // Heard: trial 1's two excerpts and then only ever an excerpt that was asked for, from its
  // start, however short the fault left it. Excerpts lie a quarter second apart at least; a
  // drop-out on a busy machine is shorter and splits none.
  const std::vector<float> recording = fixtures::ReadFloats(kHeard);
  const std::vector<heard::Excerpt> excerpts = heard::FindExcerpts(
      recording, reference, format.rate, format.channels, {.gap_ms = 150});
  ASSERT_GE(excerpts.size(), 2u) << "trial 1 was not heard";
  ASSERT_LE(excerpts.size(), asked.size()) << "more excerpts heard than were asked for";
  for (size_t i = 0; i < excerpts.size(); ++i) {
    const heard::Excerpt &e = excerpts[i];
    EXPECT_EQ(e.second, asked[i]) << "excerpt " << i << ": " << e.Describe(format.rate);
    EXPECT_EQ(e.jumps.size(), 0u) << "excerpt " << i << ": " << e.Describe(format.rate);
    EXPECT_EQ(e.unmatched_frames, 0u) << "excerpt " << i << ": " << e.Describe(format.rate);
  }

  // The stick back: the file opens again and the exercise runs. Cut short, the file as it was
  // from elsewhere; hanging, another file while its reads still hang.
  if (row.fault == Fault::kEio) faulty::Heal();
  w.Open(row.fault == Fault::kEio ? path : good);
  EXPECT_EQ(w.TakeErrors(), QStringList{});
  w.Start("3", "1", "3");
  for (int i = 0; i < 7; ++i) w.Tick();
  EXPECT_EQ(w.TakeErrors(), QStringList{});
  EXPECT_EQ(w.Running(), true);
  EXPECT_EQ(w.form.MediaPlayer1->Error(), 0);
}

INSTANTIATE_TEST_SUITE_P(FaultsTimesFormats, FailingStorage, testing::ValuesIn(Rows()), RowName);

// Slow storage is no storage that stopped answering. Right after the open of an mp3 on a slow
// stick, a seek near its end waits for the seek index to get there, longer than a read that
// does not return is waited for; it lands.
TEST(SlowStorage, ASeekThatWaitsForTheIndexLands) {
  const std::string path = fixtures::TempDir() + "/slow-stick.mp3";
  // 10 minutes at 128 kbit/s: the index reads 9.6 MB in reads of 1 MB, each 800 ms late, so
  // it reaches the end no sooner than 8 s after the open.
  fixtures::Encode(fixtures::MakeToneWav("ten-minutes.wav", 600'000, 22050, 1), path,
                   {"-c:a", "libmp3lame", "-b:a", "128k"});
  faulty::SlowReads(path, 800);
  AvPlayer player;
  player.SetFileName(path);
  player.Open();
  player.Seek(player.Length() - 2000);
  QElapsedTimer waited;
  waited.start();
  while (player.Landing() && waited.elapsed() < 60'000) QTest::qWait(50);
  faulty::Heal();
  EXPECT_EQ(player.Landing(), false) << "the seek did not land within a minute";
  player.Stop();  // records what the player found
  EXPECT_EQ(player.Error(), 0) << player.ErrorMessage()
                               << ": the learner would have been told the file does not answer";
}

}  // namespace

namespace {

// A long ogg joined from parts on a share that stops answering once the open is done, while
// the joins are still being found in the background (so the length is not final): Start waits
// for that length only as long as a read is waited for, then the run starts on the length the
// open found and the first tick tells that the file does not answer. The reads stop right after
// the open (the first fill hangs too), or once the first fill has landed (only the pass hangs).
TEST(HangingStorage, StartDoesNotWaitForAPassThatHangs) {
  // Named .mp3 though it is an ogg (the content decides): Qt's file dialog reads an .ogg on
  // the GUI thread to tell sound from video, which would hang the test, not the player.
  const std::string path = fixtures::TempDir() + "/hanging-share.mp3";
  fixtures::Encode(fixtures::MakeToneWav("five-minutes.wav", 300'000, 22050, 1), path,
                   {"-c:a", "libvorbis", "-q:a", "3", "-f", "ogg"});
  fixtures::JoinCopies(path, 2, {"-f", "ogg"});
  for (const bool after_fill : {false, true}) {
    SCOPED_TRACE(after_fill ? "reads stop after the first fill" : "reads stop after the open");
    // Slow reads keep the pass from its end before the reads stop.
    faulty::SlowReads(path, 200);
    AudioSourceOpener open = [after_fill, path](const std::string &p) {
      auto source = OpenAudioFile(p);
      if (!after_fill) faulty::BlockReads(path);
      return source;
    };
    LiveWindow w(std::make_unique<AvPlayer>(open, OpenSdlAudioOutput));
    w.Open(path);
    ASSERT_EQ(w.TakeErrors(), QStringList{});
    if (after_fill) {
      const auto *player = dynamic_cast<AvPlayer *>(w.form.MediaPlayer1);
      ASSERT_EQ(QTest::qWaitFor([&] { return !player->Landing(); }, 30'000), true);
      faulty::BlockReads(path);
    }
    // Where this FFmpeg times the joined parts itself, the piece has no pass to make the
    // length final, and so nothing here to hang (testing's FFmpeg, so far).
    if (w.form.MediaPlayer1->LengthFinal()) {
      faulty::Heal();
      GTEST_SKIP() << "the length was already final once the file had opened: no background pass to hang";
    }
    ASSERT_EQ(w.form.ui.EditSoundFileDuration->text(), QString("----"));

    // A safety net only: a Start that waits for good is let go, and says so below.
    bool healed_by_test = false;
    QTimer net;
    net.setSingleShot(true);
    QObject::connect(&net, &QTimer::timeout, [&] {
      healed_by_test = true;
      faulty::Heal();
    });
    net.start(60'000);
    w.Start("3", "1", "3");
    net.stop();
    EXPECT_EQ(healed_by_test, false) << "Start waited for the hung pass until the share came back";
    EXPECT_NE(w.form.ui.EditSoundFileDuration->text(), QString("----"));
    w.Tick();
    EXPECT_EQ(w.TakeErrors(),
              QStringList{"The sound file does not answer: nothing has come from it for 5 seconds."});
    EXPECT_EQ(w.Running(), false);
    faulty::Heal();
  }
}

}  // namespace
