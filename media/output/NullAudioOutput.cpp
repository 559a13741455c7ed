// An output without a card: pulls at the pace a card would and drops what it gets.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "media/output/AudioOutput.h"

namespace {

// 10 ms a pull, about what a card's buffer asks for.
constexpr int kPullMs = 10;

class NullAudioOutput final : public AudioOutput {
 public:
  NullAudioOutput(AudioFormat preferred, Pull pull)
      : pull_(std::move(pull)),
        format_(preferred.rate > 0 && preferred.channels > 0 ? preferred : kFallbackFormat),
        thread_([this] { Run(); }) {}

  ~NullAudioOutput() override {
    {
      std::lock_guard lock(mutex_);
      quit_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

  AudioFormat Format() const override { return format_; }
  void Start() override {
    {
      std::lock_guard lock(mutex_);
      running_ = true;
    }
    wake_.notify_all();
  }
  // The pull runs under mutex_, so taking it here waits for a pull in progress.
  void Pause() override {
    std::lock_guard lock(mutex_);
    running_ = false;
  }
  bool Lost() const override { return false; }

 private:
  void Run() {
    const size_t frames = static_cast<size_t>(format_.rate) * kPullMs / 1000;
    std::vector<float> buffer(frames * static_cast<size_t>(format_.channels));
    auto next = std::chrono::steady_clock::now();
    std::unique_lock lock(mutex_);
    for (;;) {
      if (!running_) {
        wake_.wait(lock, [&] { return quit_ || running_; });
        next = std::chrono::steady_clock::now();
      }
      if (quit_) return;
      pull_(buffer.data(), frames);
      next += std::chrono::milliseconds(kPullMs);
      wake_.wait_until(lock, next, [&] { return quit_; });
    }
  }

  Pull pull_;
  const AudioFormat format_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool running_ = false;
  bool quit_ = false;
  std::thread thread_;  // last: starts once everything it uses is built
};

}  // namespace

std::unique_ptr<AudioOutput> OpenNullAudioOutput(AudioFormat preferred, AudioOutput::Pull pull) {
  return std::make_unique<NullAudioOutput>(preferred, std::move(pull));
}
