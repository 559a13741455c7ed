#include "media/player/AvPlayer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "media/player/FrameRing.h"

namespace {

// ~170 ms at 48 kHz: rides out a busy machine's scheduling, yet little is decoded for nothing
// when a seek or a new file drops it.
constexpr size_t kRingFrames = 8192;
// Decoded by a seek before it lands, ~128 ms at 48 kHz: play starts at once, and the feeder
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
constexpr const char *kNoAnswerText =
    "The sound file does not answer: nothing has come from it for 5 seconds";
// A read of the file that has not returned for this long (a share that stopped answering, a
// hard-mounted server gone) is given up: the run ends, and a seek is waited for no longer.
constexpr auto kPatience = std::chrono::seconds(5);
// How often the watch over a seek looks whether the pass it waits for still reads on.
constexpr auto kPassLook = std::chrono::milliseconds(250);
// How long closing waits for the file's threads to end before leaving them behind.
constexpr auto kCloseWait = std::chrono::milliseconds(500);
// A seek to here fills the ring where the source stands (the open's first fill).
constexpr int64_t kFillOnly = -1;

int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Whether a background pass has stood still for kPatience: its reads hang.
struct PassStillness {
  int64_t progress = -1;
  std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();

  // Takes the pass's progress (-1: none to look at); true once nothing has moved for kPatience.
  bool Still(int64_t p, std::chrono::steady_clock::time_point now) {
    if (p >= 0 && p != progress) {
      progress = p;
      since = now;
      return false;
    }
    return now - since >= kPatience;
  }
};

// Whether the source's length has become final, for a seek that waits on it. Shared with the
// source's handler, which may run on its background thread as long as the source lives.
struct LengthFinalFlag {
  std::mutex mutex;
  std::condition_variable changed;
  bool final = false;

  // True for the first call only: the news is told once.
  bool Set() {
    {
      std::lock_guard lock(mutex);
      if (final) return false;
      final = true;
    }
    changed.notify_all();
    return true;
  }
  void Wait() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return final; });
  }
};

// Hands the session's news to the window's handlers until the session is closed; shared with
// the threads that may still run after that (the feeder, the source's pass), which then tell
// nobody.
struct NewsRelay {
  std::mutex mutex;
  bool closed = false;

  void Tell(const std::function<void()> &handler) {
    std::lock_guard lock(mutex);
    if (!closed && handler) handler();
  }
  void Close() {
    std::lock_guard lock(mutex);
    closed = true;
  }
};

}  // namespace

// One open file: the source, the output and the feeder between them.
class AvPlayer::Session {
 public:
  Session(std::unique_ptr<AudioSource> source, const AudioOutputFactory &open_output,
          const std::function<void()> &on_lost, const std::function<void()> &on_length_final,
          std::atomic<int64_t> &starved_frames)
      : starved_frames_(starved_frames),
        on_fault_(on_lost),
        on_length_final_(on_length_final),
        source_(std::move(source)) {
    if (!source_->LengthFinal()) {
      source_->SetOnLengthFinal([flag = length_final_, on_length_final, relay = relay_] {
        if (flag->Set()) relay->Tell(on_length_final);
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
    // Set by the feeder: the source repositions (reads the file) to convert from the start.
    output_format_ = format;
    ring_ = std::make_unique<FrameRing>(kRingFrames, format.channels);
    prefill_.resize(kPrefillFrames * channels_);
    // The first fill is the feeder's, as a seek to where the source stands: nothing on this
    // thread reads the file.
    seek_ms_ = kFillOnly;
    seeks_asked_ = 1;
    asked_.store(1);
    feeder_ = std::thread([this] { Feed(); });
    watch_ = std::thread([this] { Watch(); });
    // Only a pass that tells how far it has come can be seen to stand still.
    if (!source_->LengthFinal() && source_->PassProgress() >= 0)
      pass_watch_ = std::thread([this] { WatchPass(); });
  }

  // May wait for the feeder and the source's own threads as long as they take: see CloseOutput.
  ~Session() {
    CloseOutput();
    {
      std::lock_guard lock(mutex_);
      quit_ = true;
    }
    feeder_wake_.notify_all();
    seek_done_cv_.notify_all();
    if (watch_.joinable()) watch_.join();
    if (pass_watch_.joinable()) pass_watch_.join();
    if (feeder_.joinable()) feeder_.join();
  }

  // The sound stops and the device goes; the rest of the session (the feeder, the source) may
  // then be ended on another thread, as a read of the file may not return.
  void CloseOutput() {
    relay_->Close();
    if (!output_) return;
    output_->Pause();
    output_.reset();  // no pull after this
  }

  // Stops the sound and hands the seek to ms to the feeder (the source's seek, index and
  // warm-up, and the pre-fill), returning at once: a read that blocks never holds the caller.
  // The watch gives the seek up once it has not landed for kPatience. False when the file
  // has already failed or does not answer.
  bool SeekMs(int64_t ms) {
    output_->Pause();
    SetPlaying(false);
    if (!Fault().empty() || NotAnswering()) return false;
    {
      std::lock_guard lock(mutex_);
      seek_ms_ = ms;
      rewind_at_end_ = false;
      asked_.store(++seeks_asked_);
    }
    feeder_wake_.notify_all();
    seek_done_cv_.notify_all();  // the watch starts its clock
    return true;
  }

  // Asked before the seek has landed, the sound starts once it has: the output pulls silence
  // until then, and nothing at all after a seek the source refused.
  void Play() {
    if (!Fault().empty() || NotAnswering()) return;
    bool landing = false;
    {
      std::lock_guard lock(mutex_);
      landing = seeks_asked_ != seeks_done_;
      rewind_at_end_ = landing;  // the feeder rewinds should the seek land at the very end
    }
    if (!landing) {
      if (refused_.load()) return;
      if (AtEnd()) SeekMs(0);
    }
    SetPlaying(true);
    output_->Start();
  }

  // Whether a seek asked for (or the fill at the open) has not landed yet. Any thread.
  bool Landing() const { return asked_.load() != landed_.load(); }

  void Stop() {
    output_->Pause();
    {
      std::lock_guard lock(mutex_);
      rewind_at_end_ = false;
    }
    SetPlaying(false);
  }

  bool Lost() const { return output_->Lost(); }
  // What the learner is told of the file once it can no longer be read or does not answer;
  // empty while it plays. Any thread.
  std::string Fault() const {
    std::lock_guard lock(fault_mutex_);
    return fault_;
  }

  // Whether a read of the file has not returned for kPatience; then the session gives up on it.
  // A seek not landed is the watch's to judge, as it may wait on a pass that reads on.
  bool NotAnswering() {
    const int64_t since = reading_since_.load();
    if (since == 0 || Landing() ||
        SteadyNs() - since < std::chrono::nanoseconds(kPatience).count())
      return !Fault().empty() && gave_up_.load();
    GiveUp();
    return true;
  }

  int32_t LengthMs() const {
    return static_cast<int32_t>(
        std::clamp<int64_t>(source_->LengthMs(), 0, std::numeric_limits<int32_t>::max()));
  }
  bool LengthFinal() const { return source_->LengthFinal() || gave_up_.load(); }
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
      n = Timed([&] { return source_->Read(dst, frames); });
    } catch (...) {
      reading_since_.store(0);
    }
    if (n == 0) NoteFault();
    return n;
  }

  // On the thread that used the source last.
  void NoteFault() {
    const std::string why = source_->Fault();
    if (!why.empty()) SetFault(kFileFailedText + why);
  }

  // A length still being found is found no more: the one known stands, so nothing waits for
  // it (Start, a seek past it).
  void GiveUp() {
    gave_up_.store(true);
    SetFault(kNoAnswerText);
    if (length_final_->Set()) relay_->Tell(on_length_final_);
  }

  // The first fault is the one told, once.
  void SetFault(std::string text) {
    {
      std::lock_guard lock(fault_mutex_);
      if (!fault_.empty()) return;
      fault_ = std::move(text);
    }
    relay_->Tell(on_fault_);
  }

  // The source's work on the feeder thread, timed for NotAnswering.
  template <typename Work>
  auto Timed(Work work) -> decltype(work()) {
    reading_since_.store(SteadyNs());
    auto result = work();
    reading_since_.store(0);
    return result;
  }

  // Feeder thread, nothing pulling from the ring: the seek asked for, or with kFillOnly the
  // fill where the source stands.
  bool DoSeek(int64_t ms) {
    ring_->Clear();
    if (!Fault().empty()) return false;
    source_done_.store(false);
    bool landed = ms == kFillOnly;
    try {
      if (!landed) landed = Timed([&] { return source_->SeekMs(ms); });
    } catch (...) {
      reading_since_.store(0);  // a source that throws has refused the position
    }
    if (landed)
      Prefill();
    else
      NoteFault();
    // Refused: nothing is played until a seek lands, rather than another part of the file.
    if (!landed) source_done_.store(true);
    return landed;
  }

  // Feeder thread, nothing pulling from the ring.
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

  // Feeder thread: does the seeks asked for and keeps the ring full until the source ends.
  // The only thread that uses the source once the session runs.
  void Feed() {
    std::vector<float> chunk(kChunkFrames * channels_);
    try {
      // Counted as part of the open's fill (seek 1), which the watch gives up if it hangs.
      Timed([&] {
        source_->SetOutputFormat(output_format_);
        return 0;
      });
    } catch (...) {
      reading_since_.store(0);
    }
    std::unique_lock lock(mutex_);
    const auto seek_asked = [&] { return seeks_asked_ != seeks_done_; };
    while (!quit_) {
      if (seek_asked()) {
        const int64_t ms = seek_ms_;
        const uint64_t asked = seeks_asked_;
        lock.unlock();
        bool landed = DoSeek(ms);
        lock.lock();
        if (landed && rewind_at_end_ && seeks_asked_ == asked && AtEnd()) {
          // Played from the very end, as Play does once landed: from the start.
          lock.unlock();
          landed = DoSeek(0);
          lock.lock();
        }
        refused_.store(!landed);
        seeks_done_ = asked;
        landed_.store(asked);  // after the ring's fill: the output may pull from it now
        seek_done_cv_.notify_all();
        continue;
      }
      if (source_done_.load()) {
        feeder_wake_.wait(lock, [&] { return quit_ || seek_asked(); });
        continue;
      }
      if (ring_->Free() < kChunkFrames) {
        // Nothing drains the ring while stopped: sleep until Play rather than poll.
        if (playing_)
          feeder_wake_.wait_for(
              lock, kFeederPoll, [&] { return quit_ || seek_asked() || ring_->Free() >= kChunkFrames; });
        else
          feeder_wake_.wait(lock, [&] { return quit_ || seek_asked() || playing_; });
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

  // Watch thread: gives up a seek (or the open's fill) that has not landed for kPatience,
  // unless it waits on the background pass (an index still being built on slow storage) and
  // that pass still moves. Never touches the source's reads, so it ends when asked.
  void Watch() {
    std::unique_lock lock(mutex_);
    while (!quit_) {
      seek_done_cv_.wait(lock, [&] { return quit_ || seeks_asked_ != seeks_done_; });
      PassStillness still;
      uint64_t done = seeks_done_;
      while (!quit_ && seeks_asked_ != seeks_done_) {
        seek_done_cv_.wait_for(lock, kPassLook);
        const auto now = std::chrono::steady_clock::now();
        // Seeks asked one after another while none lands (a tick's each second) do not start
        // the clock again; one landed does.
        if (seeks_done_ != done) {
          done = seeks_done_;
          still.since = now;
        }
        if (quit_ || seeks_asked_ == seeks_done_) break;
        if (still.Still(source_->AwaitedPassProgress(), now)) {
          lock.unlock();
          GiveUp();
          return;
        }
      }
    }
  }

  // Pass watch thread: gives the file up once the background pass that makes the length final
  // has not moved for kPatience (its reads hang), so the length is waited for no longer.
  void WatchPass() {
    std::unique_lock lock(mutex_);
    PassStillness still;
    still.Still(source_->PassProgress(), still.since);
    while (!quit_ && !gave_up_.load() && !source_->LengthFinal()) {
      seek_done_cv_.wait_for(lock, kPassLook);
      if (still.Still(source_->PassProgress(), std::chrono::steady_clock::now())) {
        lock.unlock();
        GiveUp();
        return;
      }
    }
  }

  // Output thread: only copies from the ring, silence where it is empty or a seek has not
  // landed.
  void Pull(float *dst, size_t frames) {
    if (Landing()) {
      std::fill(dst, dst + frames * channels_, 0.0f);
      return;
    }
    const size_t got = ring_->Read(dst, frames);
    std::fill(dst + got * channels_, dst + frames * channels_, 0.0f);
    if (got < frames && !source_done_.load()) {
      starved_frames_.fetch_add(static_cast<int64_t>(frames - got), std::memory_order_relaxed);
      // Sound is asked for and the file gives none: no tick may come for a while to notice.
      if (const int64_t since = reading_since_.load();
          since != 0 && SteadyNs() - since >= std::chrono::nanoseconds(kPatience).count() &&
          !told_no_answer_.exchange(true))
        GiveUp();
    }
    feeder_wake_.notify_one();
  }

  std::atomic<int64_t> &starved_frames_;
  const std::shared_ptr<NewsRelay> relay_ = std::make_shared<NewsRelay>();
  const std::function<void()> on_fault_;
  const std::function<void()> on_length_final_;
  mutable std::mutex fault_mutex_;
  std::string fault_;
  std::atomic<int64_t> reading_since_{0};  // steady ns the feeder entered the source; 0: not in it
  std::atomic<bool> gave_up_{false};
  std::atomic<bool> told_no_answer_{false};
  std::shared_ptr<LengthFinalFlag> length_final_ = std::make_shared<LengthFinalFlag>();
  std::unique_ptr<AudioSource> source_;
  std::unique_ptr<FrameRing> ring_;
  size_t channels_ = 0;
  AudioFormat output_format_{};
  std::vector<float> prefill_;
  std::atomic<bool> source_done_{false};
  std::atomic<bool> refused_{false};  // the last seek landed was refused by the source
  // Seeks asked and landed, for the output thread's look without the lock.
  std::atomic<uint64_t> asked_{0}, landed_{0};

  std::mutex mutex_;
  std::condition_variable feeder_wake_;
  std::condition_variable seek_done_cv_;
  int64_t seek_ms_ = 0;
  uint64_t seeks_asked_ = 0, seeks_done_ = 0;
  bool quit_ = false;
  bool playing_ = false;  // between Play and Stop
  bool rewind_at_end_ = false;  // Play came before the seek landed

  std::unique_ptr<AudioOutput> output_;
  std::thread feeder_;
  std::thread watch_;
  std::thread pass_watch_;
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
  if (const std::string fault = session_->Fault(); !fault.empty() || session_->NotAnswering())
    Record(kErrorFileFailed, session_->Fault());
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
  // player as it was. That thread owns what it touches: a wait given up (the program quits)
  // leaves it to end with the process, and the player as before the open.
  struct Opened {
    std::unique_ptr<AudioSource> source;
    std::exception_ptr failure;
  };
  auto opened = std::make_shared<Opened>();
  RunAside([opened, open = open_source_, path = file_name_] {
    try {
      opened->source = open(path);
    } catch (...) {
      opened->failure = std::current_exception();
    }
  });
  std::unique_ptr<AudioSource> source = std::move(opened->source);
  Close();
  try {
    if (opened->failure) std::rethrow_exception(opened->failure);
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
  if (!session_) return;
  // The device goes now; the feeder and the source end on a thread of their own, which is waited
  // for only a little: a read of a file that stopped answering may never return, and nothing
  // must wait for it (it ends with the process).
  session_->CloseOutput();
  struct Ending {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
  };
  auto ending = std::make_shared<Ending>();
  std::thread([session = std::move(session_), ending]() mutable {
    session.reset();
    std::lock_guard lock(ending->mutex);
    ending->done = true;
    ending->cv.notify_all();
  }).detach();
  std::unique_lock lock(ending->mutex);
  ending->cv.wait_for(lock, kCloseWait, [&] { return ending->done; });
}

bool AvPlayer::IsOpen() const {
  return session_ != nullptr;
}

bool AvPlayer::DeviceLost() const {
  return session_ && session_->Lost();
}

bool AvPlayer::Landing() const {
  return session_ && session_->Landing();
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
  // The wait may have ended with the file given up.
  if (session_->NotAnswering()) {
    RecordDeviceState();
    return;
  }
  if (ms < 0 || ms > session_->LengthMs()) {
    Record(kErrorOutOfRange, kOutOfRangeText);
    return;
  }
  session_->SeekMs(ms);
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
