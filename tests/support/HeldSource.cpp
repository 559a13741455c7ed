/*
 * Holds back the moment a source's length counts as final until a Gate opens, while sound and
 * formats pass straight through to the wrapped source. HeldOpener wraps what the given opener
 * returns in a HeldSource, whose thread blocks in Gate::Pass, then marks the length final and
 * calls the stored handler. One mutex ties that handler to the final flag.
 */
#include "tests/support/HeldSource.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

void Gate::Release() {
  {
    std::lock_guard lock(mutex_);
    released_ = true;
  }
  changed_.notify_all();
}

bool Gate::Released() {
  std::lock_guard lock(mutex_);
  return released_;
}

bool Gate::Reached() {
  std::lock_guard lock(mutex_);
  return reached_;
}

// Notes the arrival before waiting, so Reached can answer true while the thread is still held. The
// predicate lets a thread through at once when the gate is already open, and ignores spurious
// wake-ups.
void Gate::Pass() {
  std::unique_lock lock(mutex_);
  reached_ = true;
  changed_.wait_for(lock, kGateGiveUp, [&] { return released_; });
}

namespace {

// Forwards to the real source; its length is final only once the gate opens, when a thread of
// its own reports it, as a background pass would.
class HeldSource final : public AudioSource {
 public:
  HeldSource(std::unique_ptr<AudioSource> inner, std::string name, const HeldOpen &held)
      : inner_(std::move(inner)), name_(std::move(name)), held_(held) {
    if (!held_.length) {
      final_ = true;
      return;
    }
    finisher_ = std::thread([this] {
      held_.length->Pass();
      std::function<void()> report;
      {
        // The flag is set and the handler taken under one lock, so a handler set earlier is called
        // and one set later is not even stored. The call itself runs unlocked, so the handler may
        // use SetOnLengthFinal.
        std::lock_guard lock(mutex_);
        final_ = true;
        report = on_final_;
      }
      if (report) report();
    });
  }
  ~HeldSource() override {
    // The gate must open before the join, which would otherwise wait for Pass to give up. Other
    // sources sharing this gate are let go too.
    if (finisher_.joinable()) {
      held_.length->Release();
      finisher_.join();
    }
  }

  AudioFormat NativeFormat() const override { return inner_->NativeFormat(); }
  void SetOutputFormat(AudioFormat format) override { inner_->SetOutputFormat(format); }
  AudioFormat OutputFormat() const override { return inner_->OutputFormat(); }
  int64_t LengthMs() const override { return final_ ? inner_->LengthMs() : held_.provisional_ms; }
  bool LengthFinal() const override { return final_; }
  void SetOnLengthFinal(std::function<void()> on_final) override {
    std::lock_guard lock(mutex_);
    if (!final_) on_final_ = std::move(on_final);
  }
  bool SeekMs(int64_t ms) override {
    held_.seeks->push_back(name_ + " " + std::to_string(ms));
    return inner_->SeekMs(ms);
  }
  size_t Read(float *dst, size_t frames) override { return inner_->Read(dst, frames); }

 private:
  std::unique_ptr<AudioSource> inner_;
  const std::string name_;
  const HeldOpen held_;
  std::mutex mutex_;
  std::function<void()> on_final_;
  std::atomic<bool> final_{false};
  std::thread finisher_;
};

}  // namespace

AudioSourceOpener HeldOpener(HeldOpen held, AudioSourceOpener open) {
  return [held, open](const std::string &path) -> std::unique_ptr<AudioSource> {
    return std::make_unique<HeldSource>(open(path), std::filesystem::path(path).filename(), held);
  };
}
