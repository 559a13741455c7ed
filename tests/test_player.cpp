// The player's request rules, its timing promises (seek waits, play returns at once, stop
// waits, auto-rewind) and what is really heard through SDL2's disk driver.

#include <SDL.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "media/player/AvPlayer.h"
#include "tests/support/Fixtures.h"
#include "tests/support/HeldSource.h"
#include "tests/support/SdlSettings.h"

namespace {

using namespace std::chrono_literals;

// SDL picks its driver once per process, at its first start: every SDL test here writes what
// would be heard to a file.
[[maybe_unused]] const bool kDiskDriver = [] {
  return setenv("SDL_AUDIODRIVER", "disk", 1) == 0;
}();

// Sound held in memory, in the format the output is expected to take as it is.
class BufferSource final : public AudioSource {
 public:
  BufferSource(std::vector<float> samples, AudioFormat format,
               std::chrono::milliseconds read_delay = 0ms)
      : samples_(std::move(samples)), format_(format), read_delay_(read_delay) {
    ++live;
  }
  ~BufferSource() override { --live; }

  AudioFormat NativeFormat() const override { return format_; }
  void SetOutputFormat(AudioFormat format) override { output_ = format; }
  AudioFormat OutputFormat() const override { return output_; }
  int64_t LengthMs() const override { return Frames() * 1000 / format_.rate; }
  bool SeekMs(int64_t ms) override {
    if (ms < 0 || ms > LengthMs()) return false;
    pos_ = ms * format_.rate / 1000;
    return true;
  }
  size_t Read(float *dst, size_t frames) override {
    std::this_thread::sleep_for(read_delay_);
    const size_t n = std::min<size_t>(frames, static_cast<size_t>(Frames() - pos_));
    const size_t ch = static_cast<size_t>(format_.channels);
    std::copy_n(samples_.data() + static_cast<size_t>(pos_) * ch, n * ch, dst);
    pos_ += static_cast<int64_t>(n);
    return n;
  }

  static inline std::atomic<int> live{0};

 private:
  int64_t Frames() const { return static_cast<int64_t>(samples_.size()) / format_.channels; }

  std::vector<float> samples_;
  AudioFormat format_;
  AudioFormat output_;
  std::chrono::milliseconds read_delay_;
  int64_t pos_ = 0;
};

// Mono sound whose every sample names its own frame: frame i holds (i + 1) / 2^20, exact in
// float, and 0 is silence.
constexpr int kIndexRate = 8000;
constexpr double kIndexScale = 1 << 20;

std::unique_ptr<AudioSource> IndexSource(int64_t ms, std::chrono::milliseconds read_delay = 0ms) {
  std::vector<float> samples(static_cast<size_t>(ms * kIndexRate / 1000));
  for (size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<float>(static_cast<double>(i + 1) / kIndexScale);
  return std::make_unique<BufferSource>(std::move(samples), AudioFormat{kIndexRate, 1}, read_delay);
}

int64_t IndexFrame(int64_t ms) {
  return ms * kIndexRate / 1000;
}

// Tone-coded stereo at 44.1 kHz, as a decoder would deliver it.
std::unique_ptr<AudioSource> ToneSource(int64_t ms) {
  const std::vector<int16_t> pcm = fixtures::ToneCoded(ms, 44100, 2);
  std::vector<float> samples(pcm.size());
  for (size_t i = 0; i < pcm.size(); ++i) samples[i] = static_cast<float>(pcm[i]) / 32768.0f;
  return std::make_unique<BufferSource>(std::move(samples), AudioFormat{44100, 2});
}

// Keeps everything an output pulls, for the test to read.
class Capture {
 public:
  AudioOutputFactory Wrap(AudioOutputFactory base) {
    return [this, base](AudioFormat preferred, AudioOutput::Pull pull) {
      auto output = base(preferred, [this, pull](float *dst, size_t frames) {
        pull(dst, frames);
        std::lock_guard lock(mutex_);
        samples_.insert(samples_.end(), dst, dst + frames * static_cast<size_t>(channels_));
      });
      std::lock_guard lock(mutex_);
      channels_ = output->Format().channels;
      return output;
    };
  }

  // The frames of an IndexSource heard so far, in order, silence left out.
  std::vector<int64_t> Sounded() const {
    std::lock_guard lock(mutex_);
    std::vector<int64_t> frames;
    for (float s : samples_)
      if (s != 0.0f) frames.push_back(std::lround(s * kIndexScale) - 1);
    return frames;
  }

 private:
  mutable std::mutex mutex_;
  int channels_ = 1;
  std::vector<float> samples_;
};

// First and last frame of each stretch heard without a jump.
using Runs = std::vector<std::pair<int64_t, int64_t>>;
Runs RunsOf(const std::vector<int64_t> &frames) {
  Runs runs;
  for (int64_t f : frames) {
    if (!runs.empty() && runs.back().second + 1 == f)
      runs.back().second = f;
    else
      runs.push_back({f, f});
  }
  return runs;
}

bool WaitUntil(const std::function<bool()> &done) {
  for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(2ms))
    if (done()) return true;
  return false;
}

// A player on IndexSource(ms) and the null output, with what it pulls captured.
struct NullPlayer {
  explicit NullPlayer(int64_t ms, std::chrono::milliseconds read_delay = 0ms)
      : player([ms, read_delay](const std::string &) { return IndexSource(ms, read_delay); },
               capture.Wrap(OpenNullAudioOutput)) {
    player.Open();
  }
  size_t Heard() const { return capture.Sounded().size(); }

  Capture capture;
  AvPlayer player;
};

void ExpectNoDeviceOpen(AvPlayer &player) {
  const std::vector<std::pair<const char *, std::function<void()>>> requests = {
      {"Length", [&] { player.Length(); }},
      {"Seek", [&] { player.Seek(0); }},
      {"Play", [&] { player.Play(); }},
      {"Stop", [&] { player.Stop(); }},
  };
  EXPECT_EQ(player.IsOpen(), false);
  EXPECT_EQ(player.DeviceLost(), false);
  for (const auto &[name, request] : requests) {
    try {
      request();
      ADD_FAILURE() << name << " did not throw";
    } catch (const EMCIDeviceError &e) {
      EXPECT_EQ(e.Message(), kNoDeviceOpen) << name;
    }
  }
  player.Close();
}

TEST(PlayerRequests, NeedAnOpenDevice) {
  bool fail = false;
  AvPlayer player(
      [&](const std::string &) -> std::unique_ptr<AudioSource> {
        if (fail) throw EMCIDeviceError("The sound file does not exist");
        return IndexSource(500);
      },
      OpenNullAudioOutput);
  ExpectNoDeviceOpen(player);  // never opened

  player.Open();
  EXPECT_EQ(player.Length(), 500);
  player.Close();
  ExpectNoDeviceOpen(player);  // closed

  player.Open();
  fail = true;
  EXPECT_THROW(player.Open(), EMCIDeviceError);
  ExpectNoDeviceOpen(player);  // a failed open after a good one
}

TEST(PlayerOpen, FailureLeavesNothingOpen) {
  struct Case {
    const char *what;
    AudioSourceOpener source;
    AudioOutputFactory output;
    std::string message;
  };
  const auto good_source = [](const std::string &) { return IndexSource(500); };
  const std::vector<Case> cases = {
      {"source refuses",
       [](const std::string &) -> std::unique_ptr<AudioSource> {
         throw EMCIDeviceError("The file is not a sound file that can be played");
       },
       OpenNullAudioOutput, "The file is not a sound file that can be played"},
      {"source fails otherwise",
       [](const std::string &) -> std::unique_ptr<AudioSource> {
         throw std::runtime_error("out of memory");
       },
       OpenNullAudioOutput, "The sound file cannot be opened: out of memory"},
      {"missing file, real decoder",
       [](const std::string &) { return OpenAudioFile(fixtures::TempDir() + "/nothing.mp3"); },
       OpenNullAudioOutput, "The file does not exist: No such file or directory"},
      {"no output", good_source,
       [](AudioFormat, AudioOutput::Pull) -> std::unique_ptr<AudioOutput> {
         throw EMCIDeviceError("No audio output device is available: none here");
       },
       "No audio output device is available: none here"},
  };
  for (const Case &c : cases) {
    bool broken = false;
    Capture before;
    AvPlayer player(
        [&](const std::string &path) { return broken ? c.source(path) : good_source(path); },
        [&](AudioFormat format, AudioOutput::Pull pull) {
          return broken ? c.output(format, pull) : before.Wrap(OpenNullAudioOutput)(format, pull);
        });
    player.Open();
    player.Play();
    ASSERT_TRUE(WaitUntil([&] { return !before.Sounded().empty(); })) << c.what;

    broken = true;
    try {
      player.Open();
      ADD_FAILURE() << c.what << ": open did not throw";
    } catch (const EMCIDeviceError &e) {
      EXPECT_EQ(e.Message(), c.message) << c.what;
    }
    EXPECT_EQ(player.IsOpen(), false) << c.what;
    EXPECT_EQ(BufferSource::live.load(), 0) << c.what;
    const size_t heard = before.Sounded().size();
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(before.Sounded().size(), heard) << c.what << ": the old sound went on";
  }
}

TEST(PlayerSeek, NextSampleIsTheOneAtThePosition) {
  NullPlayer p(1000);
  for (int32_t ms : {0, 1, 377, 999}) {
    p.player.Seek(ms);
    EXPECT_EQ(p.player.Error(), 0);
    const size_t before = p.Heard();
    p.player.Play();
    ASSERT_TRUE(WaitUntil([&] { return p.Heard() > before; }));
    p.player.Stop();
    EXPECT_EQ(p.capture.Sounded()[before], IndexFrame(ms)) << ms;
  }
}

TEST(PlayerSeek, OutsideIsRefusedSilentlyAndKeepsThePosition) {
  NullPlayer p(1000);
  p.player.Seek(600);
  for (int32_t ms :
       {-1, 1001, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()}) {
    EXPECT_NO_THROW(p.player.Seek(ms));
    EXPECT_EQ(p.player.Error(), AvPlayer::kErrorOutOfRange) << ms;
    EXPECT_EQ(p.player.ErrorMessage(), "The position is outside the sound file") << ms;
  }
  p.player.Play();
  EXPECT_EQ(p.player.Error(), 0);
  ASSERT_TRUE(WaitUntil([&] { return p.Heard() > 0; }));
  p.player.Stop();
  EXPECT_EQ(p.capture.Sounded().front(), IndexFrame(600));
}

// A length still being found (a file joined from parts): the player reports what is known and
// says it is not final; a seek past it waits, through the wait it was handed, for the final
// length instead of being refused against one that is later replaced. The news comes once.
TEST(PlayerSeek, PastALengthStillBeingFoundWaitsForTheFinalOne) {
  HeldOpen held;
  held.length = std::make_shared<Gate>();
  held.provisional_ms = 400;
  Capture capture;
  AvPlayer player(HeldOpener(held, [](const std::string &) { return IndexSource(1000); }),
                  capture.Wrap(OpenNullAudioOutput));
  std::atomic<int> told{0};
  player.SetOnLengthFinal([&] { ++told; });
  int waits = 0;  // the open's, then the seek's
  player.SetWaitAside([&](const std::function<void()> &work) {
    if (++waits == 2) held.length->Release();
    work();
  });
  player.Open();
  EXPECT_EQ(player.Length(), 400);
  EXPECT_EQ(player.LengthFinal(), false);
  player.Seek(300);
  EXPECT_EQ(waits, 1);
  player.Seek(700);
  EXPECT_EQ(player.Error(), 0) << "a seek inside the final length was refused";
  EXPECT_EQ(waits, 2);
  EXPECT_EQ(player.Length(), 1000);
  EXPECT_EQ(player.LengthFinal(), true);
  EXPECT_EQ(WaitUntil([&] { return told == 1; }), true);
  player.Play();
  ASSERT_TRUE(WaitUntil([&] { return !capture.Sounded().empty(); }));
  player.Stop();
  EXPECT_EQ(capture.Sounded().front(), IndexFrame(700));
  EXPECT_EQ(told, 1);
}

TEST(PlayerPlay, RewindsAtTheVeryEnd) {
  NullPlayer p(300);
  const int64_t last = IndexFrame(300) - 1;
  p.player.Seek(200);
  p.player.Play();
  ASSERT_TRUE(WaitUntil(
      [&] { return !p.capture.Sounded().empty() && p.capture.Sounded().back() == last; }));
  p.player.Play();  // at the end: starts again from the beginning
  ASSERT_TRUE(WaitUntil([&] { return RunsOf(p.capture.Sounded()).size() == 2; }));
  p.player.Stop();
  p.player.Seek(300);  // the end itself, reached by a seek
  p.player.Play();
  ASSERT_TRUE(WaitUntil([&] { return RunsOf(p.capture.Sounded()).size() == 3; }));
  p.player.Stop();

  const Runs runs = RunsOf(p.capture.Sounded());
  EXPECT_EQ(runs[0], std::make_pair(IndexFrame(200), last));
  EXPECT_EQ(runs[1].first, 0);
  EXPECT_EQ(runs[2].first, 0);
}

TEST(PlayerPlay, MediaOfNoLengthPlaysNothing) {
  NullPlayer p(0);
  EXPECT_EQ(p.player.Length(), 0);
  p.player.Play();
  p.player.Play();
  std::this_thread::sleep_for(30ms);
  p.player.Stop();
  EXPECT_EQ(p.player.Error(), 0);
  EXPECT_EQ(p.Heard(), 0u);
}

TEST(PlayerStop, NothingGoesOutAfterItReturnsAndPlayGoesOn) {
  NullPlayer p(2000);
  p.player.Seek(100);
  p.player.Play();
  ASSERT_TRUE(WaitUntil([&] { return p.Heard() > 400; }));
  p.player.Stop();
  const size_t heard = p.Heard();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(p.Heard(), heard);

  p.player.Play();  // goes on from where it stopped
  ASSERT_TRUE(WaitUntil([&] { return p.Heard() > heard; }));
  p.player.Stop();
  const Runs runs = RunsOf(p.capture.Sounded());
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].first, IndexFrame(100));
}

TEST(PlayerClose, WhilePlayingFromASlowSource) {
  for (bool sounding : {false, true}) {
    NullPlayer p(5000, 3ms);
    p.player.Play();
    if (sounding) {
      ASSERT_TRUE(WaitUntil([&] { return p.Heard() > 0; }));
    }
    p.player.Close();
    EXPECT_EQ(p.player.IsOpen(), false);
    EXPECT_EQ(BufferSource::live.load(), 0);
    const size_t heard = p.Heard();
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(p.Heard(), heard);
  }
  {
    NullPlayer p(5000, 3ms);
    p.player.Play();
    ASSERT_TRUE(WaitUntil([&] { return p.Heard() > 0; }));
  }  // destroyed while playing
  EXPECT_EQ(BufferSource::live.load(), 0);
}

// Through SDL2 to a file.

// What SDL wrote: interleaved float32 at the device's format.
struct Track {
  std::vector<float> x;
  size_t channels;
  double rate;

  size_t Frames() const { return x.size() / channels; }
  size_t Ms(double ms) const { return static_cast<size_t>(ms * rate / 1000); }
  bool Silent(size_t frame) const {
    return std::all_of(&x[frame * channels], &x[(frame + 1) * channels],
                       [](float s) { return s == 0.0f; });
  }
  // First sounding frame from `from` on; Frames() when there is none.
  size_t Onset(size_t from = 0) const {
    while (from < Frames() && Silent(from)) ++from;
    return from;
  }
  // Start of the first millisecond of silence from `from` on (a lone zero is a zero crossing).
  size_t SilenceAfter(size_t from) const {
    for (size_t run = 0; from < Frames(); ++from) {
      run = Silent(from) ? run + 1 : 0;
      if (run == Ms(1)) return from + 1 - run;
    }
    return Frames();
  }
  // Power of `hz` in the left channel over [from, from + frames).
  double Power(size_t from, size_t frames, double hz) const {
    return fixtures::Goertzel(x, channels, from, frames, hz, rate);
  }
  // Whole milliseconds from `from` in which second k's marker outweighs its pitch.
  int MarkerMs(size_t from, int k) const {
    int ms = 0;
    for (size_t at = from; at + Ms(1) <= Frames(); at = from + Ms(++ms))
      if (Power(at, Ms(1), fixtures::MarkerHz(k)) <= Power(at, Ms(1), fixtures::PitchHz(k))) break;
    return ms;
  }
};

// What is heard from `onset` on is second k: its whole marker first, then its pitch (not its
// neighbours'), and a second later second k+1's marker, so nothing was lost or repeated.
void ExpectSecond(const Track &t, size_t onset, int k) {
  ASSERT_LT(onset + t.Ms(1030), t.Frames()) << "too little was heard";
  EXPECT_NEAR(t.MarkerMs(onset, k), fixtures::kMarkerMs, 1) << "second " << k;
  const size_t from = onset + t.Ms(30), span = t.Ms(200);
  const double pitch = t.Power(from, span, fixtures::PitchHz(k));
  EXPECT_GT(pitch, 10 * t.Power(from, span, fixtures::PitchHz(k + 1))) << "second " << k;
  EXPECT_GT(pitch, 10 * t.Power(from, span, fixtures::PitchHz(k + 59))) << "second " << k;
  EXPECT_NEAR(t.MarkerMs(onset + t.Ms(1000), k + 1), fixtures::kMarkerMs, 1) << "second " << k + 1;
}

// SDL writes to SDL_DISKAUDIOFILE in real time what a card would play, silence included while
// the device is paused. Each device opened here gets a file of its own, numbered from 0.
class SdlCapture {
 public:
  AudioOutputFactory Factory() {
    return [this](AudioFormat preferred, AudioOutput::Pull pull) {
      const std::string path =
          fixtures::TempDir() + "/heard-" + std::to_string(paths_.size()) + ".raw";
      UseSdlDiskFile(path);
      auto output = OpenSdlAudioOutput(preferred, std::move(pull));
      paths_.push_back(path);
      format_ = output->Format();
      return output;
    };
  }
  size_t Devices() const { return paths_.size(); }
  // Frames the last device has taken so far. The disk driver writes each buffer through stdio,
  // so every stream is flushed first (stdio locks each one; SDL's thread may write meanwhile).
  size_t FramesSoFar() const {
    fflush(nullptr);
    return static_cast<size_t>(std::filesystem::file_size(paths_.back())) / sizeof(float) /
           static_cast<size_t>(format_.channels);
  }
  // Waits until the last device has taken `ms` more of sound or silence; false if it does not.
  bool WaitTaken(std::chrono::milliseconds ms) const {
    const size_t until = FramesSoFar() + static_cast<size_t>(ms.count() * format_.rate / 1000);
    return WaitUntil([&] { return FramesSoFar() >= until; });
  }
  const std::string &Path(size_t device) const { return paths_.at(device); }
  Track Heard(size_t device) const {
    return {fixtures::ReadFloats(Path(device)), static_cast<size_t>(format_.channels),
            double(format_.rate)};
  }

 private:
  std::vector<std::string> paths_;
  AudioFormat format_;
};

constexpr int kToneMs = 5000;

// A sound to play: tone-coded, held in memory (no extension) or in a generated file.
struct Played {
  const char *name;
  const char *extension;
  std::vector<std::string> encode;  // ffmpeg's arguments from the generated wav
  int second;                       // the one sought
};

void PrintTo(const Played &p, std::ostream *os) {
  *os << p.name << " second " << p.second;
}

const Played kMp3Cbr{"mp3_cbr", "mp3", {"-c:a", "libmp3lame", "-b:a", "128k"}, 0};

std::string ToneFile(const Played &p) {
  static const std::string wav = fixtures::MakeToneWav("tone.wav", kToneMs);
  static std::map<std::string, std::string> made;
  auto [it, fresh] = made.try_emplace(p.name);
  if (fresh) {
    it->second = fixtures::TempDir() + "/tone-" + p.name + "." + p.extension;
    fixtures::Encode(wav, it->second, p.encode);
  }
  return it->second;
}

class PlayerSdl : public ::testing::TestWithParam<Played> {};

TEST_P(PlayerSdl, PlaysTheSecondSoughtAndNothingAfterStop) {
  const Played &p = GetParam();
  SdlCapture sdl;
  AudioSourceOpener open_source = OpenAudioFile;
  if (!p.extension) open_source = [](const std::string &) { return ToneSource(kToneMs); };
  AvPlayer player(open_source, sdl.Factory());
  player.SetFileName(p.extension ? ToneFile(p) : "");
  player.Open();
  EXPECT_EQ(player.Length(), kToneMs);

  player.Seek(p.second * 1000);
  ASSERT_EQ(player.Error(), 0);
  player.Play();
  ASSERT_TRUE(sdl.WaitTaken(1200ms));
  player.Stop();
  const size_t stopped_at = sdl.FramesSoFar();
  ASSERT_TRUE(sdl.WaitTaken(200ms));  // the paused device goes on writing silence
  player.Close();

  const Track t = sdl.Heard(0);
  ExpectSecond(t, t.Onset(), p.second);
  ASSERT_LT(stopped_at + t.Ms(100), t.Frames()) << "nothing was written after stop";
  EXPECT_EQ(t.Onset(stopped_at), t.Frames()) << "sound after stop";
}

INSTANTIATE_TEST_SUITE_P(Sources, PlayerSdl,
                         ::testing::Values(Played{"memory", nullptr, {}, 2},
                                           Played{"wav", "wav", {"-c:a", "pcm_s16le"}, 3}, kMp3Cbr,
                                           Played{kMp3Cbr.name, kMp3Cbr.extension, kMp3Cbr.encode,
                                                  2},
                                           Played{"ogg_vorbis", "ogg", {"-c:a", "libvorbis"}, 1}),
                         [](const auto &info) {
                           return std::string(info.param.name) + "_" +
                                  std::to_string(info.param.second);
                         });

TEST(PlayerSdlEnd, PlaysToTheVeryEndThenPlayRewinds) {
  SdlCapture sdl;
  AvPlayer player(OpenAudioFile, sdl.Factory());
  player.SetFileName(ToneFile(kMp3Cbr));
  player.Open();
  player.Seek(kToneMs - 500);
  player.Play();
  ASSERT_TRUE(sdl.WaitTaken(800ms));  // past the end
  player.Play();
  ASSERT_TRUE(sdl.WaitTaken(1200ms));
  player.Stop();
  player.Close();

  const Track t = sdl.Heard(0);
  const size_t first = t.Onset(), end = t.SilenceAfter(first);
  EXPECT_NEAR(double(end - first), double(t.Ms(500)), double(t.Ms(1)));
  ExpectSecond(t, t.Onset(end), 0);
}

TEST(PlayerSdlOpen, ASecondFileStopsTheFirstSound) {
  SdlCapture sdl;
  AvPlayer player(OpenAudioFile, sdl.Factory());
  player.SetFileName(ToneFile(kMp3Cbr));
  player.Open();
  player.Seek(1000);
  player.Play();
  ASSERT_TRUE(sdl.WaitTaken(300ms));
  player.SetFileName(fixtures::MakeToneWav("short.wav", 3000));
  player.Open();
  const size_t first_heard = sdl.Heard(0).Frames();
  EXPECT_EQ(player.Length(), 3000);
  player.Seek(1000);
  player.Play();
  ASSERT_TRUE(sdl.WaitTaken(1200ms));
  player.Stop();
  player.Close();

  ASSERT_EQ(sdl.Devices(), 2u);
  const Track first = sdl.Heard(0);
  EXPECT_EQ(first.Frames(), first_heard) << "the first device went on";
  const size_t onset = first.Onset();
  EXPECT_NEAR(first.MarkerMs(onset, 1), fixtures::kMarkerMs, 1);
  const Track second = sdl.Heard(1);
  ExpectSecond(second, second.Onset(), 1);
}

TEST(PlayerSdlDevice, LostDeviceIsRecordedNotFatal) {
  // The disk driver writes into a pipe whose reader goes away: every write fails, and every
  // SDL takes that for a device that has gone. SDL opens the pipe only while it has a reader.
  const std::string pipe = fixtures::TempDir() + "/lost.pipe";
  unlink(pipe.c_str());
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  const int reader = open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  struct sigaction ignore {};
  struct sigaction before {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &before);  // a failed write, not the end of the process
  UseSdlDiskFile(pipe);
  AvPlayer player([](const std::string &) { return ToneSource(2000); }, OpenSdlAudioOutput);
  player.Open();
  close(reader);
  player.Play();
  ASSERT_TRUE(WaitUntil([&] { return player.DeviceLost(); }))
      << "the failing device went unnoticed";
  player.Seek(1000);
  EXPECT_EQ(player.Error(), AvPlayer::kErrorDeviceLost);
  player.Play();
  EXPECT_EQ(player.Error(), AvPlayer::kErrorDeviceLost);
  EXPECT_NE(player.ErrorMessage(), "");
  player.Stop();
  player.Close();
  EXPECT_EQ(player.DeviceLost(), false);
  sigaction(SIGPIPE, &before, nullptr);
}

TEST(PlayerSdlDevice, NoDriverGivesAClearError) {
  // SDL reads its driver as its audio part starts: restart it with one that does not exist,
  // so this runs the same alone and after other tests in one process.
  SDL_QuitSubSystem(SDL_INIT_AUDIO);
  setenv("SDL_AUDIODRIVER", "no-such-driver", 1);
  AvPlayer player([](const std::string &) { return ToneSource(100); }, OpenSdlAudioOutput);
  try {
    player.Open();
    ADD_FAILURE() << "open did not throw";
  } catch (const EMCIDeviceError &e) {
    const std::string text = "No audio output device is available: ";
    EXPECT_EQ(e.Message().substr(0, text.size()), text);
    EXPECT_GT(e.Message().size(), text.size()) << "SDL's own text is missing";
  }
  EXPECT_EQ(player.IsOpen(), false);
  setenv("SDL_AUDIODRIVER", "disk", 1);
}

}  // namespace
