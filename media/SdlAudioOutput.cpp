// The sound card through SDL2's default output device.

#include <SDL.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>

#include "media/AudioOutput.h"
#include "media/Exceptions.h"

namespace {

// A callback comes within a buffer period; a device that stalls longer is not waited for.
constexpr auto kDrainTimeout = std::chrono::milliseconds(100);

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

// SDL raises the audio threads it starts itself, but PipeWire's driver calls back on a
// thread of its own at normal priority, which a busy machine keeps waiting past the server's
// deadline: a hole. Each thread that calls back is raised once, at its first call.
void RaiseCallbackThread() {
  static thread_local bool raised = false;
  if (raised) return;
  raised = true;
  SDL_SetThreadPriority(SDL_THREAD_PRIORITY_TIME_CRITICAL);
}

class SdlAudioOutput final : public AudioOutput {
 public:
  SdlAudioOutput(AudioFormat preferred, Pull pull) : pull_(std::move(pull)) {
    InitSdlAudio();
    AudioFormat wanted = preferred;
    SDL_AudioSpec own{};
    char *name = nullptr;
    if (SDL_GetDefaultAudioInfo(&name, &own, 0) == 0 && own.freq > 0 && own.channels > 0)
      wanted = {own.freq, own.channels};
    SDL_free(name);
    if (wanted.rate <= 0 || wanted.channels <= 0) wanted = kFallbackFormat;

    SDL_AudioSpec desired{};
    desired.freq = wanted.rate;
    desired.format = AUDIO_F32SYS;
    desired.channels = static_cast<Uint8>(wanted.channels);
    const char *driver = SDL_GetCurrentAudioDriver();
    desired.samples = static_cast<Uint16>(driver && std::strcmp(driver, "pulseaudio") == 0
                                              ? kSdlPulseBufferFrames
                                              : kSdlBufferFrames);
    desired.callback = &SdlAudioOutput::Callback;
    desired.userdata = this;
    SDL_AudioSpec obtained{};
    // Samples may change too: a buffer size SDL had to convert to would keep up to one old
    // buffer in its stream across a pause.
    device_ =
        SDL_OpenAudioDevice(nullptr, 0, &desired, &obtained,
                            SDL_AUDIO_ALLOW_FREQUENCY_CHANGE | SDL_AUDIO_ALLOW_CHANNELS_CHANGE |
                                SDL_AUDIO_ALLOW_SAMPLES_CHANGE);
    if (device_ == 0) throw EMCIDeviceError(NoDevice());
    format_ = {obtained.freq, obtained.channels};
  }

  ~SdlAudioOutput() override { SDL_CloseAudioDevice(device_); }

  AudioFormat Format() const override { return format_; }
  void Start() override {
    SDL_LockAudioDevice(device_);
    muted_ = false;
    SDL_UnlockAudioDevice(device_);
    SDL_PauseAudioDevice(device_, 0);
  }
  void Pause() override {
    // Under the device lock the callback has returned and sees the mute before its next run.
    SDL_LockAudioDevice(device_);
    muted_ = true;
    const bool sounding = sounding_;
    sounding_ = false;
    const uint64_t seen = callbacks_;
    SDL_UnlockAudioDevice(device_);
    // SDL hands the buffer the last callback filled to the device before it calls back again:
    // the stop is heard only once a muted callback has run.
    if (sounding && !Lost()) {
      std::unique_lock lock(mutex_);
      called_.wait_for(lock, kDrainTimeout, [&] { return callbacks_ != seen; });
    }
    SDL_PauseAudioDevice(device_, 1);
  }
  bool Lost() const override { return SDL_GetAudioDeviceStatus(device_) == SDL_AUDIO_STOPPED; }

 private:
  static void SDLCALL Callback(void *self, Uint8 *stream, int bytes) {
    auto *out = static_cast<SdlAudioOutput *>(self);
    const size_t frames =
        static_cast<size_t>(bytes) / sizeof(float) / static_cast<size_t>(out->format_.channels);
    RaiseCallbackThread();
    if (out->muted_) {
      std::memset(stream, 0, static_cast<size_t>(bytes));
    } else {
      out->pull_(reinterpret_cast<float *>(stream), frames);
      out->sounding_ = true;
    }
    {
      std::lock_guard lock(out->mutex_);
      ++out->callbacks_;
    }
    out->called_.notify_all();
  }

  Pull pull_;
  SDL_AudioDeviceID device_ = 0;
  AudioFormat format_;
  // Under the device lock: no pull while muted; a pull since the last Pause.
  bool muted_ = true;
  bool sounding_ = false;
  // Callbacks run, so that Pause can wait for the next one.
  std::mutex mutex_;
  std::condition_variable called_;
  uint64_t callbacks_ = 0;
};

}  // namespace

std::unique_ptr<AudioOutput> OpenSdlAudioOutput(AudioFormat preferred, AudioOutput::Pull pull) {
  return std::make_unique<SdlAudioOutput>(preferred, std::move(pull));
}
