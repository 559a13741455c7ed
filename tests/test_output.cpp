// The outputs' contract (media/output/AudioOutput.h), held by each backend: Pause waits for a pull
// in progress, and the SDL output's Pause returns only once what was pulled has gone to the device.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "media/output/AudioOutput.h"
#include "tests/support/Fixtures.h"
#include "tests/support/SdlSettings.h"

namespace {

using namespace std::chrono_literals;

// SDL picks its driver once per process, at its first start: the SDL output writes what would
// be heard to a file.
[[maybe_unused]] const bool kDiskDriver = [] {
  return setenv("SDL_AUDIODRIVER", "disk", 1) == 0;
}();

constexpr AudioFormat kFormat{48000, 2};

bool WaitUntil(const std::function<bool()> &done, std::chrono::milliseconds cap = 5s) {
  for (auto end = std::chrono::steady_clock::now() + cap;; std::this_thread::sleep_for(1ms)) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
  }
}

struct Backend {
  const char *name;
  std::function<std::unique_ptr<AudioOutput>(AudioOutput::Pull)> open;
};

void PrintTo(const Backend &b, std::ostream *os) {
  *os << b.name;
}

// Each SDL device writes to a file of its own.
std::string NextDiskFile() {
  static int devices = 0;
  const std::string path = fixtures::TempDir() + "/output-" + std::to_string(devices++) + ".raw";
  UseSdlDiskFile(path);
  return path;
}

const Backend kBackends[] = {
    {"null", [](AudioOutput::Pull pull) { return OpenNullAudioOutput(kFormat, std::move(pull)); }},
    {"sdl",
     [](AudioOutput::Pull pull) {
       NextDiskFile();
       return OpenSdlAudioOutput(kFormat, std::move(pull));
     }},
};

class Output : public ::testing::TestWithParam<Backend> {};

// A pull held up inside the output (a slow machine, a page fault): Pause must not return
// before it has, or the player would refill and seek under it.
TEST_P(Output, PauseWaitsForAPullInProgress) {
  std::mutex mutex;
  std::condition_variable changed;
  bool held = false, release = false, done = false;
  auto output = GetParam().open([&](float *dst, size_t frames) {
    std::fill_n(dst, frames * 2, 0.0f);
    std::unique_lock lock(mutex);
    if (held) return;  // only the first pull is held
    held = true;
    changed.notify_all();
    changed.wait_for(lock, 10s, [&] { return release; });
    done = true;
  });
  ASSERT_EQ(output->Format().channels, 2);
  output->Start();
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 5s, [&] { return held; })) << "no pull came";
  }

  std::atomic<bool> paused{false};
  bool done_when_paused = false;
  std::thread pausing([&] {
    output->Pause();
    std::lock_guard lock(mutex);
    done_when_paused = done;
    paused = true;
  });
  // A Pause that does not wait returns at once; give it the time to.
  EXPECT_FALSE(WaitUntil([&] { return paused.load(); }, 300ms)) << "returned during the pull";
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  pausing.join();
  EXPECT_EQ(done_when_paused, true);
}

INSTANTIATE_TEST_SUITE_P(Backends, Output, ::testing::ValuesIn(kBackends),
                         [](const auto &info) { return std::string(info.param.name); });

// Frames that name themselves: the n-th frame pulled holds n + 1 in both channels, so 0 is
// silence and the file shows what was pulled and in what order.
class CountingPull {
 public:
  AudioOutput::Pull Pull() {
    return [this](float *dst, size_t frames) {
      for (size_t i = 0; i < frames; ++i) dst[2 * i] = dst[2 * i + 1] = static_cast<float>(++n_);
    };
  }
  size_t Pulled() const { return n_.load(); }

 private:
  std::atomic<size_t> n_{0};
};

// Frames the device has taken so far: SDL's disk driver writes each buffer through stdio, so
// flush every stream first (stdio locks each one; SDL's audio thread may write meanwhile).
size_t FramesHandedOver(const std::string &path) {
  fflush(nullptr);
  return static_cast<size_t>(std::filesystem::file_size(path)) / sizeof(float) / 2;
}

// SDL hands the buffer the last callback filled to the device only as it calls back again.
// Pause waits for that muted callback: so everything pulled before Pause returned is in the
// file right then, and a Start at once still finds a buffer of silence gone out in between.
TEST(SdlOutput, PauseReturnsOnceWhatWasPulledHasGoneToTheDevice) {
  const std::string path = NextDiskFile();
  CountingPull counting;
  auto output = OpenSdlAudioOutput(kFormat, counting.Pull());
  ASSERT_EQ(output->Format().channels, 2);
  constexpr int kPauses = 6;
  std::vector<size_t> pulled, handed_over;
  for (int i = 0; i < kPauses; ++i) {
    const size_t before = counting.Pulled();
    output->Start();
    ASSERT_TRUE(WaitUntil([&] { return counting.Pulled() > before; })) << "no pull came";
    output->Pause();
    pulled.push_back(counting.Pulled());
    handed_over.push_back(FramesHandedOver(path));
  }
  output.reset();  // closes the file

  const std::vector<float> x = fixtures::ReadFloats(path);
  std::vector<size_t> at;  // where each pulled frame landed in the file
  for (size_t f = 0; f < x.size() / 2; ++f) {
    if (x[2 * f] == 0.0f) continue;
    ASSERT_EQ(x[2 * f], static_cast<float>(at.size() + 1)) << "frame " << f << " out of order";
    at.push_back(f);
  }
  ASSERT_EQ(at.size(), pulled.back());
  for (int i = 0; i < kPauses; ++i) {
    const size_t last = at[pulled[i] - 1];
    EXPECT_LT(last, handed_over[i]) << "pause " << i << ": sound went out after it returned";
    if (i + 1 < kPauses) {
      EXPECT_GT(at[pulled[i]], last + 1) << "pause " << i << ": no silence before the next Start";
    }
  }
}

}  // namespace
