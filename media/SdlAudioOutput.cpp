// The sound card through SDL2's default output device.

#include <SDL.h>

#include <mutex>
#include <string>

#include "media/AudioOutput.h"
#include "media/Exceptions.h"

namespace {

// Small buffers (kSdlBufferFrames) keep up on a busy machine: the callback only copies from a
// ring and SDL runs it at time-critical priority.
// Used when the device tells nothing of its own format and the sound gives none either.
constexpr AudioFormat kFallbackFormat{48000, 2};

std::string NoDevice() {
  return std::string("No audio output device is available: ") + SDL_GetError();
}

// SDL's audio subsystem is started once per process and stays up; a failed start is tried
// again by the next open.
void InitSdlAudio() {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  if (SDL_WasInit(SDL_INIT_AUDIO)) return;
  if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) throw EMCIDeviceError(NoDevice());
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
    desired.samples = static_cast<Uint16>(kSdlBufferFrames);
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
  void Start() override { SDL_PauseAudioDevice(device_, 0); }
  void Pause() override {
    // Under the device lock: the callback has returned and sees the pause before its next run.
    SDL_LockAudioDevice(device_);
    SDL_PauseAudioDevice(device_, 1);
    SDL_UnlockAudioDevice(device_);
  }
  bool Lost() const override { return SDL_GetAudioDeviceStatus(device_) == SDL_AUDIO_STOPPED; }

 private:
  static void SDLCALL Callback(void *self, Uint8 *stream, int bytes) {
    auto *out = static_cast<SdlAudioOutput *>(self);
    const size_t frames =
        static_cast<size_t>(bytes) / sizeof(float) / static_cast<size_t>(out->format_.channels);
    out->pull_(reinterpret_cast<float *>(stream), frames);
  }

  Pull pull_;
  SDL_AudioDeviceID device_ = 0;
  AudioFormat format_;
};

}  // namespace

std::unique_ptr<AudioOutput> OpenSdlAudioOutput(AudioFormat preferred, AudioOutput::Pull pull) {
  return std::make_unique<SdlAudioOutput>(preferred, std::move(pull));
}
