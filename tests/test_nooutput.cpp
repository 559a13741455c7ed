// No sound output: none at all when a file is opened, or the device going away mid-exercise.
// Either way the learner is told once, clearly, and the program goes on.
#include <SDL.h>
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "media/output/AudioOutput.h"
#include "media/player/AvPlayer.h"
#include "tests/support/Fixtures.h"
#include "tests/support/LiveWindow.h"

namespace {

// SDL reads its driver when its audio part starts; restart it with another one.
void UseSdlDriver(const char *driver) {
  SDL_QuitSubSystem(SDL_INIT_AUDIO);
  setenv("SDL_AUDIODRIVER", driver, 1);
}

TEST(NoOutput, OpeningWithoutAnyDeviceSaysSoOnceAndTheProgramGoesOn) {
  const std::string tone = fixtures::MakeToneWav("tone.wav", 3'000);
  UseSdlDriver("no-such-driver");
  LiveWindow w;
  w.Open(tone);
  const QStringList errors = w.TakeErrors();
  ASSERT_EQ(errors.size(), 1);
  EXPECT_EQ(errors[0].startsWith("No audio output device is available"), true)
      << errors[0].toStdString();
  EXPECT_EQ(w.form.MediaPlayer1->IsOpen(), false);
  EXPECT_EQ(w.form.ui.ButtonStart->isEnabled(), false);
  EXPECT_EQ(w.Status(), QString::fromStdString(tone));

  // Sound comes back (a server started, a card plugged in): the same file opens.
  UseSdlDriver("dummy");
  w.Open(tone);
  EXPECT_EQ(w.TakeErrors(), QStringList{});
  EXPECT_EQ(w.form.MediaPlayer1->IsOpen(), true);
  EXPECT_EQ(w.form.ui.ButtonStart->isEnabled(), true);
}

// SDL's audio part up but every open failing until it starts again, as SDL 2.28 and later are
// once the PulseAudio server they hold a connection to has restarted: the open starts it
// again, and the file opens without a message. Here the disk driver's opens fail (its file
// cannot be made), and the part started again finds another driver.
TEST(NoOutput, OpensWhereSdlsAudioMustStartAgain) {
  const std::string tone = fixtures::MakeToneWav("tone.wav", 3'000);
  UseSdlDriver("disk");
  setenv("SDL_DISKAUDIOFILE", (fixtures::TempDir() + "/no-such-folder/heard.raw").c_str(), 1);
  ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_AUDIO), 0) << SDL_GetError();
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  LiveWindow w;
  w.Open(tone);
  EXPECT_EQ(w.TakeErrors(), QStringList{}) << "a learner whose sound server restarted";
  EXPECT_EQ(w.form.MediaPlayer1->IsOpen(), true);
  EXPECT_EQ(w.form.ui.ButtonStart->isEnabled(), true);
  unsetenv("SDL_DISKAUDIOFILE");
}

// The real SDL output, which the test can close under the player as an unplugged card would.
class VanishingOutput final : public AudioOutput {
 public:
  explicit VanishingOutput(std::unique_ptr<AudioOutput> device)
      : device_(std::move(device)), format_(device_->Format()) {}

  void Vanish() { device_.reset(); }

  AudioFormat Format() const override { return format_; }
  void Start() override {
    if (device_) device_->Start();
  }
  void Pause() override {
    if (device_) device_->Pause();
  }
  bool Lost() const override { return !device_; }

 private:
  std::unique_ptr<AudioOutput> device_;
  AudioFormat format_;
};

TEST(NoOutput, DeviceVanishingStopsTheExerciseWithOneMessage) {
  const std::string tone = fixtures::MakeToneWav("long.wav", 30'000);
  VanishingOutput *output = nullptr;
  auto player = std::make_unique<AvPlayer>(
      OpenAudioFile, [&output](AudioFormat preferred, AudioOutput::Pull pull) {
        auto made = std::make_unique<VanishingOutput>(OpenSdlAudioOutput(preferred, pull));
        output = made.get();
        return made;
      });
  LiveWindow w(std::move(player));
  w.Open(tone);
  w.Start("5", "2", "3");
  w.Ticks(4);  // the long excerpt is playing
  ASSERT_EQ(w.TakeErrors(), QStringList{});
  ASSERT_NE(output, nullptr);

  output->Vanish();
  for (int i = 0; i < 30 && w.Running(); ++i) w.Tick();

  const QStringList errors = w.TakeErrors();
  ASSERT_EQ(errors.size(), 1);
  EXPECT_EQ(errors[0].startsWith("The audio output device has gone away"), true)
      << errors[0].toStdString();
  EXPECT_EQ(w.Running(), false);
  EXPECT_EQ(w.form.ui.ButtonStart->isEnabled(), true);
  EXPECT_EQ(w.form.ui.ButtonStop->isEnabled(), false);
  EXPECT_EQ(w.form.ui.ImageBrelund->isVisible(), false);

  // Opening the file again finds a device, and the exercise runs as before.
  w.Open(tone);
  w.Start("5", "2", "3");
  w.Ticks(12);
  EXPECT_EQ(w.TakeErrors(), QStringList{});
  EXPECT_EQ(w.Running(), true);
  EXPECT_EQ(w.form.MediaPlayer1->Error(), 0);
}

// A server that stops asking for sound (PipeWire killed: SDL's driver neither calls back nor
// says so) is noticed by the output itself, and the window ends the run with the one message
// without waiting for a tick. Here SDL's callback is held in the pull, as if the server had
// stopped, and no tick comes while the test waits: Timer1's period is an hour.
TEST(NoOutput, OutputThatStopsAskingEndsTheRunWithoutATick) {
  const std::string tone = fixtures::MakeToneWav("long.wav", 30'000);
  std::mutex mutex;
  std::condition_variable released_cv;
  bool stalled = false;
  bool released = false;
  std::atomic<int> stalls{0};
  auto player =
      std::make_unique<AvPlayer>(OpenAudioFile, [&](AudioFormat preferred, AudioOutput::Pull pull) {
        return OpenSdlAudioOutput(preferred, [&, pull](float *dst, size_t frames) {
          std::unique_lock lock(mutex);
          if (stalled) {
            ++stalls;
            released_cv.wait(lock, [&] { return released; });
            // The player behind may be gone by now: silence, and no pull.
            std::memset(dst, 0, frames * 2 * sizeof(float));
            return;
          }
          lock.unlock();
          pull(dst, frames);
        });
      });
  LiveWindow w(std::move(player));
  w.Open(tone);
  w.Start("5", "2", "3");
  w.form.Timer1->start(std::chrono::hours(1));
  w.Ticks(4);  // the long excerpt is playing
  ASSERT_EQ(w.TakeErrors(), QStringList{});
  {
    std::lock_guard lock(mutex);
    stalled = true;
  }

  const auto cap = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (w.boxes.texts.isEmpty() && std::chrono::steady_clock::now() < cap)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  const QStringList errors = w.TakeErrors();
  EXPECT_EQ(stalls.load() > 0, true);
  ASSERT_EQ(errors.size(), 1);
  EXPECT_EQ(errors[0].startsWith("The audio output device has gone away"), true)
      << errors[0].toStdString();
  EXPECT_EQ(w.Running(), false);
  EXPECT_EQ(w.form.ui.ButtonStart->isEnabled(), true);
  EXPECT_EQ(w.form.ui.ImageBrelund->isVisible(), false);

  {
    std::lock_guard lock(mutex);
    released = true;
  }
  released_cv.notify_all();
  // The same file opens and plays again, on a device that answers.
  {
    std::lock_guard lock(mutex);
    stalled = false;
  }
  w.Open(tone);
  w.Start("5", "2", "3");
  w.Ticks(12);
  EXPECT_EQ(w.TakeErrors(), QStringList{});
  EXPECT_EQ(w.Running(), true);
  EXPECT_EQ(w.form.MediaPlayer1->Error(), 0);
}

}  // namespace
