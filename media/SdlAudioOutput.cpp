// The sound card through SDL2's default output device.
//
// Threads, besides the controlling thread's calls (see AudioOutput.h):
// - SDL's audio thread (PipeWire: its stream thread) runs Callback, which only copies through
//   `pull` and counts itself; it takes no lock of ours but `called_mutex` for a moment.
// - One watch thread per output, started by the constructor and ended by the destructor. While
//   sound plays it looks every kWatchPeriod for a server that has gone (SDL's status, or no
//   callback for kStallLimit) and then calls the lost handler; while paused it lets the device
//   go after kReleaseAfter; with no device it sleeps until Start. It alone closes devices, so a
//   close that waits on a server (PulseAudio drains, a dead server may never answer) never
//   holds up the controlling thread beyond kCloseWait.

#include <SDL.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "media/AudioOutput.h"
#include "media/Exceptions.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A callback comes within a buffer period; a device that stalls longer is not waited for.
constexpr auto kDrainTimeout = 100ms;
// Paused this long, the device is closed so that neither the process nor the server wakes
// for it and the server can suspend the card. Longer than the two ticks an exercise pauses
// between excerpts: reopening on PulseAudio leaves a new stream unasked for up to 2 s.
constexpr auto kReleaseAfter = 3s;
// Sound playing and no callback for this long: the server has gone (PipeWire's SDL driver
// never says so). Callbacks come every buffer, a few to a few tens of milliseconds.
constexpr auto kStallLimit = 400ms;
// A stream this young is not judged by its callbacks: PulseAudio may not ask a new one for
// data for up to 2 s. SDL's own status still reports a loss meanwhile.
constexpr auto kSettle = 2500ms;
// How often the watch thread looks while a device is open.
constexpr auto kWatchPeriod = 100ms;
// The longest the controlling thread waits for a device to open or close.
constexpr auto kCloseWait = 1s;
// The real-time priority (1 to 99) of a callback thread SDL does not raise itself: above
// every normal thread, below the servers' and libpipewire's data threads (88 as root, 20
// through RealtimeKit), which must run first in each cycle.
constexpr int kCallbackRtPriority = 10;

std::string NoDevice() {
  return std::string("No audio output device is available: ") + SDL_GetError();
}

// SDL's audio subsystem is started once per process and stays up; a failed start is tried
// again by the next open.
void InitSdlAudio() {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  if (SDL_WasInit(SDL_INIT_AUDIO)) return;
  // SDL would take SIGINT and SIGTERM for an event queue nobody reads: the program's own
  // handlers stay.
  SDL_SetHintWithPriority(SDL_HINT_NO_SIGNAL_HANDLERS, "1", SDL_HINT_OVERRIDE);
  if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) throw EMCIDeviceError(NoDevice());
}

// SDL's opens and closes, one at a time across all outputs.
std::timed_mutex &DeviceMutex() {
  static std::timed_mutex mutex;
  return mutex;
}

int64_t Now() {
  return Clock::now().time_since_epoch().count();
}

// What the output, its watch thread and SDL's callback share. Kept alive by the watch thread,
// so a close still stuck on a dead server after the output is gone touches nothing freed.
struct Shared {
  AudioOutput::Pull pull;
  AudioFormat format;

  // Guards the fields below it, up to the atomics.
  std::mutex mutex;
  std::condition_variable wake;  // the watch thread's
  SDL_AudioDeviceID device = 0;
  bool started = false;
  bool quit = false;
  bool finished = false;  // the watch thread has closed everything
  Clock::time_point opened_at, started_at, paused_at;
  std::function<void()> on_lost;

  std::atomic<bool> lost{false};
  std::atomic<bool> retired{false};  // the output is gone: no more pulls
  std::atomic<int64_t> last_call{0};
  // Under SDL's device lock: no pull while muted; a pull since the last Pause.
  bool muted = true;
  bool sounding = false;
  // Callbacks run, so that Pause can wait for the next one.
  std::mutex called_mutex;
  std::condition_variable called;
  uint64_t callbacks = 0;
};

// SDL raises the audio threads it starts itself, but PipeWire's driver calls back on a
// thread of its own at normal priority, which a busy machine keeps waiting past the server's
// deadline: a hole. That driver keeps one buffer queued, so the thread has one cycle to
// answer. A nice value does not promise that: it weighs only against threads of the same
// session or cgroup, and two busy loops of another session kept the thread waiting up to 5 ms
// at a time at nice -20. So it runs real-time where it may, as libpipewire's data thread
// beside it does; else as high as SDL gets it (nice -20, itself or through RealtimeKit).
// Each thread that calls back is raised once, at its first call.
void RaiseCallbackThread() {
  static thread_local bool raised = false;
  if (raised) return;
  raised = true;
  sched_param param{};
  param.sched_priority = kCallbackRtPriority;
  if (pthread_setschedparam(pthread_self(), SCHED_RR | SCHED_RESET_ON_FORK, &param) == 0) return;
  SDL_SetThreadPriority(SDL_THREAD_PRIORITY_TIME_CRITICAL);
}

void SDLCALL Callback(void *userdata, Uint8 *stream, int bytes) {
  auto *s = static_cast<Shared *>(userdata);
  const size_t frames =
      static_cast<size_t>(bytes) / sizeof(float) / static_cast<size_t>(s->format.channels);
  RaiseCallbackThread();
  if (s->muted || s->retired.load() || s->lost.load()) {
    std::memset(stream, 0, static_cast<size_t>(bytes));
  } else {
    s->pull(reinterpret_cast<float *>(stream), frames);
    s->sounding = true;
  }
  s->last_call.store(Now());
  {
    std::lock_guard lock(s->called_mutex);
    ++s->callbacks;
  }
  s->called.notify_all();
}

// Opens SDL's default device paused; 0 when it cannot (SDL_GetError says why). `exact` keeps
// the format: SDL converts if the device now wants another.
SDL_AudioDeviceID OpenDevice(Shared &s, AudioFormat format, bool exact, AudioFormat *obtained) {
  SDL_AudioSpec desired{};
  desired.freq = format.rate;
  desired.format = AUDIO_F32SYS;
  desired.channels = static_cast<Uint8>(format.channels);
  const char *driver = SDL_GetCurrentAudioDriver();
  desired.samples = static_cast<Uint16>(driver && std::strcmp(driver, "pulseaudio") == 0
                                            ? kSdlPulseBufferFrames
                                            : kSdlBufferFrames);
  desired.callback = &Callback;
  desired.userdata = &s;
  SDL_AudioSpec got{};
  // Samples may change too: a buffer size SDL had to convert to would keep up to one old
  // buffer in its stream across a pause.
  const int changes = exact ? SDL_AUDIO_ALLOW_SAMPLES_CHANGE
                            : SDL_AUDIO_ALLOW_FREQUENCY_CHANGE | SDL_AUDIO_ALLOW_CHANNELS_CHANGE |
                                  SDL_AUDIO_ALLOW_SAMPLES_CHANGE;
  std::unique_lock lock(DeviceMutex(), std::defer_lock);
  if (!lock.try_lock_for(kCloseWait)) {
    SDL_SetError("the sound system does not answer");
    return 0;
  }
  const SDL_AudioDeviceID device = SDL_OpenAudioDevice(nullptr, 0, &desired, &got, changes);
  if (device != 0 && obtained) *obtained = {got.freq, got.channels};
  return device;
}

void CloseDevice(SDL_AudioDeviceID device) {
  std::lock_guard lock(DeviceMutex());
  SDL_CloseAudioDevice(device);
}

// The watch thread.
void Watch(std::shared_ptr<Shared> s) {
  std::unique_lock lock(s->mutex);
  // Closes the device without holding the lock: a close may wait on the server.
  auto release = [&] {
    const SDL_AudioDeviceID device = std::exchange(s->device, 0);
    lock.unlock();
    CloseDevice(device);
    lock.lock();
  };
  while (!s->quit) {
    if (s->device == 0) {
      s->wake.wait(lock);
      continue;
    }
    if (s->lost.load()) {
      release();
      continue;
    }
    if (!s->started && Clock::now() >= s->paused_at + kReleaseAfter) {
      release();
      continue;
    }
    const auto next = s->started
                          ? Clock::now() + kWatchPeriod
                          : std::min(Clock::now() + kWatchPeriod, s->paused_at + kReleaseAfter);
    s->wake.wait_until(lock, next);
    if (s->quit || s->device == 0 || s->lost.load()) continue;

    const auto now = Clock::now();
    bool gone = SDL_GetAudioDeviceStatus(s->device) == SDL_AUDIO_STOPPED;
    if (s->started && now - s->opened_at >= kSettle) {
      const auto last =
          std::max(s->started_at, Clock::time_point(Clock::duration(s->last_call.load())));
      gone = gone || now - last >= kStallLimit;
    }
    if (!gone) continue;
    s->lost.store(true);
    const std::function<void()> on_lost = s->on_lost;
    lock.unlock();
    if (on_lost) on_lost();
    lock.lock();
  }
  if (s->device != 0) release();
  s->finished = true;
  s->wake.notify_all();
}

class SdlAudioOutput final : public AudioOutput {
 public:
  SdlAudioOutput(AudioFormat preferred, Pull pull) : s_(std::make_shared<Shared>()) {
    s_->pull = std::move(pull);
    InitSdlAudio();
    AudioFormat wanted = preferred;
    SDL_AudioSpec own{};
    char *name = nullptr;
    if (SDL_GetDefaultAudioInfo(&name, &own, 0) == 0 && own.freq > 0 && own.channels > 0)
      wanted = {own.freq, own.channels};
    SDL_free(name);
    if (wanted.rate <= 0 || wanted.channels <= 0) wanted = kFallbackFormat;

    // The device is opened here to learn its format and that there is one, and kept paused
    // for a Start soon after; the watch thread lets it go if none comes.
    s_->format = wanted;
    const SDL_AudioDeviceID device = OpenDevice(*s_, wanted, false, &s_->format);
    if (device == 0) throw EMCIDeviceError(NoDevice());
    s_->device = device;
    s_->opened_at = s_->paused_at = Clock::now();
    watch_ = std::thread(Watch, s_);
  }

  ~SdlAudioOutput() override {
    std::unique_lock lock(s_->mutex);
    s_->retired.store(true);
    s_->quit = true;
    s_->wake.notify_all();
    // A close that hangs on a dead server is left to finish on its own.
    if (s_->wake.wait_for(lock, kCloseWait, [&] { return s_->finished; })) {
      lock.unlock();
      watch_.join();
    } else {
      lock.unlock();
      watch_.detach();
    }
  }

  AudioFormat Format() const override { return s_->format; }

  void Start() override {
    std::lock_guard lock(s_->mutex);
    if (s_->lost.load()) return;
    if (s_->device == 0) {
      const SDL_AudioDeviceID device = OpenDevice(*s_, s_->format, true, nullptr);
      if (device == 0) {
        // The server went away while we were idle: as lost as a device that failed playing.
        s_->lost.store(true);
        return;
      }
      s_->device = device;
      s_->opened_at = Clock::now();
    }
    SDL_LockAudioDevice(s_->device);
    s_->muted = false;
    SDL_UnlockAudioDevice(s_->device);
    SDL_PauseAudioDevice(s_->device, 0);
    s_->started = true;
    s_->started_at = Clock::now();
    s_->wake.notify_all();
  }

  void Pause() override {
    std::lock_guard lock(s_->mutex);
    s_->started = false;
    s_->paused_at = Clock::now();
    s_->wake.notify_all();
    // A lost device's callback may be stuck or gone: nothing of it is waited for.
    if (s_->device == 0 || s_->lost.load()) return;
    // Under the device lock the callback has returned and sees the mute before its next run.
    SDL_LockAudioDevice(s_->device);
    s_->muted = true;
    const bool sounding = std::exchange(s_->sounding, false);
    uint64_t seen = 0;
    {
      std::lock_guard called(s_->called_mutex);
      seen = s_->callbacks;
    }
    SDL_UnlockAudioDevice(s_->device);
    // SDL hands the buffer the last callback filled to the device before it calls back again:
    // the stop is heard only once a muted callback has run.
    if (sounding && SDL_GetAudioDeviceStatus(s_->device) != SDL_AUDIO_STOPPED) {
      std::unique_lock called(s_->called_mutex);
      s_->called.wait_for(called, kDrainTimeout, [&] { return s_->callbacks != seen; });
    }
    SDL_PauseAudioDevice(s_->device, 1);
  }

  bool Lost() const override {
    std::lock_guard lock(s_->mutex);
    if (s_->lost.load()) return true;
    return s_->device != 0 && SDL_GetAudioDeviceStatus(s_->device) == SDL_AUDIO_STOPPED;
  }

  void SetOnLost(std::function<void()> on_lost) override {
    std::lock_guard lock(s_->mutex);
    s_->on_lost = std::move(on_lost);
  }

 private:
  std::shared_ptr<Shared> s_;
  std::thread watch_;
};

}  // namespace

std::unique_ptr<AudioOutput> OpenSdlAudioOutput(AudioFormat preferred, AudioOutput::Pull pull) {
  return std::make_unique<SdlAudioOutput>(preferred, std::move(pull));
}
