// No sound output: none at all when a file is opened, or the device going away mid-exercise.
// Either way the learner is told once, clearly, and the program goes on.
#include <SDL.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "media/AudioOutput.h"
#include "media/AvPlayer.h"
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

}  // namespace
