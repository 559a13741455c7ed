#include "media/AvPlayer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "media/FrameRing.h"

namespace {

// ~170 ms at 48 kHz: rides out a busy machine's scheduling, yet little is decoded for nothing
// when a seek or a new file drops it.
constexpr size_t kRingFrames = 8192;
// Decoded by a seek before it returns, ~128 ms at 48 kHz: play starts at once, and the feeder
// has several device buffers' time to be scheduled. With two buffers, a feeder kept waiting
// 40 ms on a busy machine left a buffer's hole just after the start of an excerpt.
constexpr size_t kPrefillFrames = 6144;
// The feeder decodes this much at a time.
constexpr size_t kChunkFrames = 1024;
// The audio thread wakes the feeder without a lock; a wake-up lost that way costs at most this,
// far less than the ring holds.
constexpr auto kFeederPoll = std::chrono::milliseconds(20);

constexpr const char *kOutOfRangeText = "The position is outside the sound file";
constexpr const char *kDeviceLostText =
    "The audio output device has gone away; open the sound file again to hear it";
constexpr const char *kFileFailedText = "The sound file can no longer be read: ";

// Whether the source's length has become final, for a seek that waits on it. Shared with the
// source's handler, which may run on its background thread as long as the source lives.
struct LengthFinalFlag {
  std::mutex mutex;
  std::condition_variable changed;
  bool final = false;

  void Set() {
    {
      std::lock_guard lock(mutex);
      final = true;
    }
    changed.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return final; });
  }
};

}  // namespace

// One open file: the source, the output and the feeder between them.
class AvPlayer::Session {
 public:
  Session(std::unique_ptr<AudioSource> source, const AudioOutputFactory &open_output,
          const std::function<void()> &on_lost, const std::function<void()> &on_length_final,
          std::atomic<int64_t> &starved_frames)
      : starved_frames_(starved_frames), on_fault_(on_lost), source_(std::move(source)) {
    if (!source_->LengthFinal()) {
      source_->SetOnLengthFinal([flag = length_final_, on_length_final] {
        flag->Set();
        if (on_length_final) on_length_final();
      });
      // Final before the handler was set: the source does not call it.
      if (source_->LengthFinal()) length_final_->Set();
    } else {
      length_final_->Set();
    }
    output_ = open_output(source_->NativeFormat(),
                          [this](float *dst, size_t frames) { Pull(dst, frames); });
    if (!output_) throw EMCIDeviceError("No audio output device is available");
    output_->SetOnLost(on_lost);
    const AudioFormat format = output_->Format();
    channels_ = static_cast<size_t>(format.channels);
    source_->SetOutputFormat(format);
    ring_ = std::make_unique<FrameRing>(kRingFrames, format.channels);
    prefill_.resize(kPrefillFrames * channels_);
    Prefill();
    feeder_ = std::thread([this] { Feed(); });
  }

  ~Session() {
    output_->Pause();
    {
      std::lock_guard lock(mutex_);
      quit_ = true;
    }
    feeder_wake_.notify_all();
    if (feeder_.joinable()) feeder_.join();
    output_.reset();  // no pull after this, so the ring and the source may go
  }

  // Stops the sound and stands at ms. The caller waits for the chunk the feeder is decoding,
  // the source's own seek (index and warm-up) and the pre-fill. False when the source refused
  // ms.
  bool SeekMs(int64_t ms) {
    output_->Pause();
    SetPlaying(false);
    Park();
    ring_->Clear();
    bool done = false;
    if (Fault().empty()) {
      source_done_.store(false);
      done = source_->SeekMs(ms);
      if (done)
        Prefill();
      else
        NoteFault();
    }
    // Refused: nothing is played until a seek lands, rather than another part of the file.
    if (!done) source_done_.store(true);
    unlanded_ = !done;
    Unpark();
    return done;
  }

  void Play() {
    if (unlanded_ || !Fault().empty()) return;
    if (AtEnd()) SeekMs(0);
    SetPlaying(true);
    output_->Start();
  }

  void Stop() {
    output_->Pause();
    SetPlaying(false);
  }

  bool Lost() const { return output_->Lost(); }
  // Why the file can no longer be read (AudioSource::Fault) once the player met it; any thread.
  std::string Fault() const {
    std::lock_guard lock(fault_mutex_);
    return fault_;
  }

  int32_t LengthMs() const {
    return static_cast<int32_t>(
        std::clamp<int64_t>(source_->LengthMs(), 0, std::numeric_limits<int32_t>::max()));
  }
  bool LengthFinal() const { return source_->LengthFinal(); }
  // Blocks until the length is final; any thread.
  std::function<void()> LengthFinalWait() const {
    return [flag = length_final_] { flag->Wait(); };
  }

 private:
  // The position stands at the end once the source is exhausted and the ring played out.
  bool AtEnd() const { return source_done_.load() && ring_->Available() == 0; }

  // Reads into the ring; a source that throws has reached its end as far as we can play. An end
  // that is the file's failure is told once.
  size_t ReadSource(float *dst, size_t frames) {
    size_t n = 0;
    try {
      n = source_->Read(dst, frames);
    } catch (...) {
    }
    if (n == 0) NoteFault();
    return n;
  }

  // On the thread that used the source last.
  void NoteFault() {
    std::string why = source_->Fault();
    if (why.empty()) return;
    {
      std::lock_guard lock(fault_mutex_);
      if (!fault_.empty()) return;
      fault_ = std::move(why);
    }
    if (on_fault_) on_fault_();
  }

  // GUI thread, feeder parked and output paused.
  void Prefill() {
    size_t filled = 0;
    while (filled < kPrefillFrames) {
      const size_t n = ReadSource(prefill_.data() + filled * channels_, kPrefillFrames - filled);
      if (n == 0) {
        source_done_.store(true);
        break;
      }
      filled += n;
    }
    ring_->Write(prefill_.data(), filled);
  }

  void SetPlaying(bool playing) {
    {
      std::lock_guard lock(mutex_);
      playing_ = playing;
    }
    feeder_wake_.notify_all();
  }

  void Park() {
    std::unique_lock lock(mutex_);
    park_ = true;
    feeder_wake_.notify_all();
    parked_cv_.wait(lock, [&] { return parked_; });
  }

  void Unpark() {
    {
      std::lock_guard lock(mutex_);
      park_ = false;
    }
    feeder_wake_.notify_all();
  }

  // Feeder thread: keeps the ring full until the source ends; reads the source only while
  // not parked.
  void Feed() {
    std::vector<float> chunk(kChunkFrames * channels_);
    std::unique_lock lock(mutex_);
    while (!quit_) {
      if (park_) {
        parked_ = true;
        parked_cv_.notify_all();
        feeder_wake_.wait(lock, [&] { return quit_ || !park_; });
        parked_ = false;
        continue;
      }
      if (source_done_.load()) {
        feeder_wake_.wait(lock, [&] { return quit_ || park_; });
        continue;
      }
      if (ring_->Free() < kChunkFrames) {
        // Nothing drains the ring while stopped: sleep until Play rather than poll.
        if (playing_)
          feeder_wake_.wait_for(lock, kFeederPoll,
                                [&] { return quit_ || park_ || ring_->Free() >= kChunkFrames; });
        else
          feeder_wake_.wait(lock, [&] { return quit_ || park_ || playing_; });
        continue;
      }
      lock.unlock();
      const size_t n = ReadSource(chunk.data(), kChunkFrames);
      if (n == 0)
        source_done_.store(true);
      else
        ring_->Write(chunk.data(), n);
      lock.lock();
    }
  }

  // Output thread: only copies from the ring, silence where it is empty.
  void Pull(float *dst, size_t frames) {
    const size_t got = ring_->Read(dst, frames);
    std::fill(dst + got * channels_, dst + frames * channels_, 0.0f);
    if (got < frames && !source_done_.load())
      starved_frames_.fetch_add(static_cast<int64_t>(frames - got), std::memory_order_relaxed);
    feeder_wake_.notify_one();
  }

  std::atomic<int64_t> &starved_frames_;
  const std::function<void()> on_fault_;
  mutable std::mutex fault_mutex_;
  std::string fault_;
  std::shared_ptr<LengthFinalFlag> length_final_ = std::make_shared<LengthFinalFlag>();
  std::unique_ptr<AudioSource> source_;
  std::unique_ptr<FrameRing> ring_;
  size_t channels_ = 0;
  std::vector<float> prefill_;
  std::atomic<bool> source_done_{false};
  bool unlanded_ = false;  // the last seek was refused by the source; GUI thread

  std::mutex mutex_;
  std::condition_variable feeder_wake_;
  std::condition_variable parked_cv_;
  bool park_ = false;
  bool parked_ = false;
  bool quit_ = false;
  bool playing_ = false;  // between Play and Stop

  std::unique_ptr<AudioOutput> output_;
  std::thread feeder_;
};

AvPlayer::AvPlayer() : AvPlayer(OpenAudioFile, OpenSdlAudioOutput) {}

AvPlayer::AvPlayer(AudioSourceOpener open_source, AudioOutputFactory open_output)
    : open_source_(std::move(open_source)), open_output_(std::move(open_output)) {}

AvPlayer::~AvPlayer() {
  Close();
}

void AvPlayer::RequireOpen() const {
  if (!session_) throw EMCIDeviceError(kNoDeviceOpen);
}

void AvPlayer::Record(int code, const std::string &message) {
  error_ = code;
  error_message_ = message;
}

void AvPlayer::RecordDeviceState() {
  if (const std::string fault = session_->Fault(); !fault.empty())
    Record(kErrorFileFailed, kFileFailedText + fault);
  else if (session_->Lost())
    Record(kErrorDeviceLost, kDeviceLostText);
  else
    Record(0, "");
}

void AvPlayer::RunAside(const std::function<void()> &work) {
  if (wait_aside_)
    wait_aside_(work);
  else
    work();
}

void AvPlayer::Open() {
  // The source opens aside (FFmpeg may read a long index); requests made meanwhile find the
  // player as it was. Only the path is shared with that thread, by value.
  std::unique_ptr<AudioSource> source;
  std::exception_ptr failure;
  RunAside([&source, &failure, open = open_source_, path = file_name_] {
    try {
      source = open(path);
    } catch (...) {
      failure = std::current_exception();
    }
  });
  Close();
  try {
    if (failure) std::rethrow_exception(failure);
    if (!source) throw EMCIDeviceError("The sound file cannot be opened");
    session_ =
        std::make_unique<Session>(std::move(source), open_output_, on_lost_, on_length_final_,
                                  starved_frames_);
  } catch (const EMCIDeviceError &) {
    throw;
  } catch (const std::exception &e) {
    throw EMCIDeviceError(std::string("The sound file cannot be opened: ") + e.what());
  }
  Record(0, "");
}

void AvPlayer::Close() {
  session_.reset();
}

bool AvPlayer::IsOpen() const {
  return session_ != nullptr;
}

bool AvPlayer::DeviceLost() const {
  return session_ && session_->Lost();
}

int32_t AvPlayer::Length() {
  RequireOpen();
  return session_->LengthMs();
}

bool AvPlayer::LengthFinal() {
  RequireOpen();
  return session_->LengthFinal();
}

void AvPlayer::Seek(int32_t ms) {
  RequireOpen();
  // Whether a position lies inside is answered by the final length only.
  if (ms > session_->LengthMs() && !session_->LengthFinal()) RunAside(session_->LengthFinalWait());
  if (ms < 0 || ms > session_->LengthMs() || !session_->SeekMs(ms)) {
    if (session_->Fault().empty())
      Record(kErrorOutOfRange, kOutOfRangeText);
    else
      RecordDeviceState();
    return;
  }
  RecordDeviceState();
}

void AvPlayer::Play() {
  RequireOpen();
  session_->Play();
  RecordDeviceState();
}

void AvPlayer::Stop() {
  RequireOpen();
  session_->Stop();
  RecordDeviceState();
}
