// The sound card through SDL2's default output device (SDL 2 itself, or sdl2-compat over SDL 3).
//
// Threads, besides the controlling thread's calls (see AudioOutput.h):
// - SDL's audio thread (PipeWire: its stream thread) runs Callback, which only copies through
//   `pull` and counts itself; it takes no lock of ours but `called_mutex` for a moment. On SDL 2
//   the same thread runs OnSdlEvent when the device fails, which takes the output's lock for a
//   moment.
// - One watch thread per output, started by the constructor and ended by the destructor. While
//   sound plays it looks every kWatchPeriod for a server that has gone (SDL 2's removal event,
//   no output device left at all, or no callback for kStallLimit) and then calls the lost
//   handler; while paused it lets the device go after kReleaseAfter; with no device it sleeps
//   until Start. It alone closes devices, so a close that waits on a server (PulseAudio drains,
//   a dead server may never answer) never holds up the controlling thread beyond kCloseWait.
// - No lock of ours is held across a call into SDL, but DeviceMutex across SDL's opens and
//   closes: SDL's own threads never take it, the controlling thread waits for it at most
//   kCloseWait. SDL may block any call that touches a device while its callback runs (sdl2-compat
//   does so for a mere status query), so the controlling thread touches no device: pulls stop
//   through `muted` and the callback's own count, and the device is never paused in SDL.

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

#include "media/output/AudioOutput.h"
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

// SDL's opens, closes and starts, one at a time across all outputs; with the number of devices
// open.
std::timed_mutex &DeviceMutex() {
  static std::timed_mutex mutex;
  return mutex;
}
int open_devices = 0;  // under DeviceMutex

bool StartSdlAudio() {
  // SDL would take SIGINT and SIGTERM for an event queue nobody reads: the program's own
  // handlers stay.
  SDL_SetHintWithPriority(SDL_HINT_NO_SIGNAL_HANDLERS, "1", SDL_HINT_OVERRIDE);
  return SDL_InitSubSystem(SDL_INIT_AUDIO) == 0;
}

// SDL's audio subsystem is started once and stays up; a failed start is tried again by the
// next open.
void InitSdlAudio() {
  std::unique_lock lock(DeviceMutex(), std::defer_lock);
  if (!lock.try_lock_for(kCloseWait))
    throw EMCIDeviceError("No audio output device is available: the sound system does not answer");
  if (!SDL_WasInit(SDL_INIT_AUDIO) && !StartSdlAudio()) throw EMCIDeviceError(NoDevice());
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
  bool told = false;      // the lost handler has been called
  Clock::time_point opened_at, started_at, paused_at;
  std::function<void()> on_lost;

  std::atomic<bool> lost{false};
  std::atomic<bool> retired{false};  // the output is gone: no more pulls
  std::atomic<int64_t> last_call{0};
  std::atomic<bool> listed{false};  // SDL listed an output device as this one opened
  // No pull while muted; a pull since the last Pause.
  std::atomic<bool> muted{true};
  std::atomic<bool> sounding{false};
  // Set from the callback's start until it has counted itself: with `muted`, Pause knows that
  // every callback after it saw the mute.
  std::atomic<bool> in_callback{false};
  // Callbacks run, so that Pause can wait for the next one; also woken by a loss.
  std::mutex called_mutex;
  std::condition_variable called;
  uint64_t callbacks = 0;
};

void MarkLost(Shared &s) {
  s.lost.store(true);
  s.wake.notify_all();
  { std::lock_guard lock(s.called_mutex); }
  s.called.notify_all();
}

// SDL 2 reports an open device that failed (a dead server, a failed write) on its audio thread.
// sdl2-compat posts such events only when someone pumps them; the watch thread's own looks
// find those losses there.
int SDLCALL OnSdlEvent(void *userdata, SDL_Event *event) {
  if (event->type != SDL_AUDIODEVICEREMOVED || event->adevice.iscapture) return 1;
  auto *s = static_cast<Shared *>(userdata);
  std::lock_guard lock(s->mutex);
  if (s->device != 0 && event->adevice.which == s->device) MarkLost(*s);
  return 1;
}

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
  s->in_callback.store(true);
  if (s->muted.load() || s->retired.load() || s->lost.load()) {
    std::memset(stream, 0, static_cast<size_t>(bytes));
  } else {
    s->pull(reinterpret_cast<float *>(stream), frames);
    s->sounding.store(true);
  }
  s->last_call.store(Now());
  {
    std::lock_guard lock(s->called_mutex);
    ++s->callbacks;
    s->in_callback.store(false);
  }
  s->called.notify_all();
}

// Opens SDL's default device, calling back muted; 0 when it cannot (SDL_GetError says why).
// `exact` keeps the format: SDL converts if the device now wants another.
SDL_AudioDeviceID OpenDevice(Shared &s, AudioFormat format, bool exact, AudioFormat *obtained) {
  std::unique_lock lock(DeviceMutex(), std::defer_lock);
  if (!lock.try_lock_for(kCloseWait)) {
    SDL_SetError("the sound system does not answer");
    return 0;
  }
  SDL_AudioSpec got{};
  auto open = [&] {
    SDL_AudioSpec desired{};
    desired.freq = format.rate;
    desired.format = AUDIO_F32SYS;
    desired.channels = static_cast<Uint8>(format.channels);
    const char *driver = SDL_GetCurrentAudioDriver();
    desired.samples =
        static_cast<Uint16>(driver && std::strcmp(driver, "pulseaudio") == 0 ? kSdlPulseBufferFrames
                                                                             : kSdlBufferFrames);
    desired.callback = &Callback;
    desired.userdata = &s;
    // Samples may change too: a buffer size SDL had to convert to would keep up to one old
    // buffer in its stream across a pause.
    const int changes = exact ? SDL_AUDIO_ALLOW_SAMPLES_CHANGE
                              : SDL_AUDIO_ALLOW_FREQUENCY_CHANGE | SDL_AUDIO_ALLOW_CHANNELS_CHANGE |
                                    SDL_AUDIO_ALLOW_SAMPLES_CHANGE;
    return SDL_OpenAudioDevice(nullptr, 0, &desired, &got, changes);
  };
  SDL_AudioDeviceID device = SDL_WasInit(SDL_INIT_AUDIO) ? open() : 0;
  // SDL 2.28 and later keep one connection to PulseAudio for all devices: once that server has
  // gone, every open fails until SDL's audio part starts again. SDL 3 instead opens its failed
  // default device, which calls back on its own and is no longer listed. SDL may start again
  // while no device is open.
  if (open_devices == 0 && (device == 0 || SDL_GetNumAudioDevices(0) == 0)) {
    if (device != 0) SDL_CloseAudioDevice(device);
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    device = StartSdlAudio() ? open() : 0;
  }
  if (device == 0) return 0;
  ++open_devices;
  s.listed.store(SDL_GetNumAudioDevices(0) > 0);
  SDL_DelEventWatch(&OnSdlEvent, &s);
  SDL_AddEventWatch(&OnSdlEvent, &s);
  SDL_PauseAudioDevice(device, 0);
  if (obtained) *obtained = {got.freq, got.channels};
  return device;
}

void CloseDevice(Shared &s, SDL_AudioDeviceID device) {
  std::lock_guard lock(DeviceMutex());
  SDL_DelEventWatch(&OnSdlEvent, &s);
  SDL_CloseAudioDevice(device);
  --open_devices;
}

// The watch thread.
void Watch(std::shared_ptr<Shared> s) {
  std::unique_lock lock(s->mutex);
  // Closes the device without holding the lock: a close may wait on the server.
  auto release = [&] {
    const SDL_AudioDeviceID device = std::exchange(s->device, 0);
    lock.unlock();
    CloseDevice(*s, device);
    lock.lock();
  };
  while (!s->quit) {
    if (s->device == 0) {
      s->wake.wait(lock);
      continue;
    }
    if (s->lost.load()) {
      if (!std::exchange(s->told, true)) {
        const std::function<void()> on_lost = s->on_lost;
        lock.unlock();
        if (on_lost) on_lost();
        lock.lock();
        continue;
      }
      release();
      continue;
    }
    // A callback that has not returned is judged first: closing would wait for it.
    if (!s->started && !s->in_callback.load() && Clock::now() >= s->paused_at + kReleaseAfter) {
      release();
      continue;
    }
    auto next = Clock::now() + kWatchPeriod;
    if (!s->started && s->paused_at + kReleaseAfter > Clock::now())
      next = std::min(next, s->paused_at + kReleaseAfter);
    s->wake.wait_until(lock, next);
    if (s->quit || s->device == 0 || s->lost.load()) continue;

    // SDL 3 keeps a failed device calling back, on its own, and no longer lists it (a driver
    // that lists no device at all is not judged so).
    lock.unlock();
    bool gone = s->listed.load() && SDL_GetNumAudioDevices(0) == 0;
    lock.lock();
    if (s->quit || s->device == 0 || s->lost.load()) continue;
    const auto now = Clock::now();
    // Judged while sound plays, and while Pause waits for a callback.
    if ((s->started || s->in_callback.load()) && now - s->opened_at >= kSettle) {
      const auto last =
          std::max(s->started_at, Clock::time_point(Clock::duration(s->last_call.load())));
      gone = gone || now - last >= kStallLimit;
    }
    if (gone) MarkLost(*s);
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

    // The device is opened here to learn its format and that there is one, and kept muted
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
    std::unique_lock lock(s_->mutex);
    if (s_->lost.load()) return;
    if (s_->device == 0) {
      // Only this thread opens; the watch thread leaves a missing device alone.
      lock.unlock();
      const SDL_AudioDeviceID device = OpenDevice(*s_, s_->format, true, nullptr);
      lock.lock();
      if (device == 0) {
        // The server went away while we were idle: as lost as a device that failed playing.
        s_->lost.store(true);
        return;
      }
      s_->device = device;
      s_->opened_at = Clock::now();
    }
    s_->muted.store(false);
    s_->started = true;
    s_->started_at = Clock::now();
    s_->wake.notify_all();
  }

  void Pause() override {
    s_->muted.store(true);
    {
      std::lock_guard lock(s_->mutex);
      s_->started = false;
      s_->paused_at = Clock::now();
      s_->wake.notify_all();
      if (s_->device == 0) return;
    }
    // A callback in progress may still pull: it is waited for, unless the device is found
    // lost meanwhile (the watch thread judges a callback that does not return).
    std::unique_lock called(s_->called_mutex);
    s_->called.wait(called, [&] { return !s_->in_callback.load() || s_->lost.load(); });
    // SDL hands the buffer the last callback filled to the device before it calls back again:
    // the stop is heard only once a muted callback has run.
    const uint64_t seen = s_->callbacks;
    if (s_->sounding.exchange(false))
      s_->called.wait_for(called, kDrainTimeout,
                          [&] { return s_->callbacks != seen || s_->lost.load(); });
  }

  bool Lost() const override { return s_->lost.load(); }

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

void PrepareSdlAudio() {
  // SDL's first start (any subsystem, or none) looks for the session bus, once a process. Where
  // no bus is known on X11, libdbus forks to run dbus-launch and reads a pipe until the child
  // has gone; a child forked while other threads run can stop for good on a lock one of them
  // held at the fork (the sanitizer's allocator, in opendir before the exec), and the thread
  // that forked, the window's, with it. Before any thread, the fork is safe.
  SDL_Init(0);
}
