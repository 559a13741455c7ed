#pragma once
// media/output/: the outputs, each pulling on a thread of its own. They include nothing of the
// decoder or the player.
//
// Where decoded frames go to be heard. One backend per file: SdlAudioOutput.cpp (the sound
// card through SDL2) and NullAudioOutput.cpp (discards, paced like a card, for tests and
// machines without sound).
//
// Contract, for every backend:
// - The output pulls: it calls `pull` on a thread of its own whenever it needs `frames` more
//   interleaved float32 frames in Format(). `pull` must fill all of dst (silence where it has
//   nothing), must not block for long and must not throw.
// - `pull` is never called before the first Start(), nor between Pause() returning and the
//   next Start(), nor once the output is lost.
// - Every other call comes from one controlling thread (the player's, the GUI thread).
// - Open (the factory) leaves the output paused; it throws EMCIDeviceError with a text a learner
//   understands when no output can be opened.
// - Silent means idle: paused for a while, an output lets its device go, so that neither the
//   process nor the sound server wakes for it; Start takes it again (SDL: kReleaseAfter).
// - The output watches itself while it has a device: once it finds the device gone it calls
//   the lost handler (SetOnLost) on a thread of its own, once; the handler must return at once.
// - The destructor closes the device; once it returns, `pull` is not running and never runs
//   again. It waits for a device stuck on a dead server only for a bounded time.

#include <cstddef>
#include <functional>
#include <memory>

#include "media/AudioFormat.h"

class AudioOutput {
 public:
  using Pull = std::function<void(float *dst, size_t frames)>;

  virtual ~AudioOutput() = default;

  // The rate and channel count the device really takes; fixed while it is open.
  virtual AudioFormat Format() const = 0;
  // Lets the output pull. Takes the device again if it was let go, which waits on the sound
  // server (a few milliseconds; bounded); an output that cannot is lost from then on.
  virtual void Start() = 0;
  // Stops further calls and waits until what `pull` handed over has gone to the device: after
  // it returns nothing more of the sound leaves the program. Returns at once on a lost output.
  virtual void Pause() = 0;
  // True once the device has gone away (unplugged, server ended or stuck, failed). A lost output
  // no longer pulls; Start and Pause still return at once.
  virtual bool Lost() const = 0;
  // Who to tell when the output finds itself lost; see the contract above. None by default.
  virtual void SetOnLost(std::function<void()> on_lost) { (void)on_lost; }
};

// The format an output takes when neither the device nor `preferred` gives one.
inline constexpr AudioFormat kFallbackFormat{48000, 2};

// Makes an output that plays through `pull`, preferring `preferred` where the device has no
// format of its own.
using AudioOutputFactory =
    std::function<std::unique_ptr<AudioOutput>(AudioFormat preferred, AudioOutput::Pull pull)>;

// SDL2's default output device at its own rate and channel count, float32, asking for
// buffers of this many frames (21 ms at 48 kHz). At 256 (5.3 ms) one late wake-up of the
// audio thread was a hole; at 1024 the pipewire driver played whole while idle and missed a
// rare cycle with every core busy, tick to heard about 45 ms (PipeWire's cycle follows the
// buffer, so a larger one would cost latency).
inline constexpr size_t kSdlBufferFrames = 1024;
// The same for SDL's pulseaudio driver (PulseAudio, and pipewire-pulse on a PipeWire
// desktop), which keeps only about one buffer queued at the server: at 1024 a busy machine
// still made holes of 5 to 10 ms, at 2048 none, tick to heard about 55 ms
// (docs/performance.md, bench/server_bench).
inline constexpr size_t kSdlPulseBufferFrames = 2048;
std::unique_ptr<AudioOutput> OpenSdlAudioOutput(AudioFormat preferred, AudioOutput::Pull pull);
// SDL's part of start-up that may fork a process; once, at the start of main, before any
// thread starts (see SdlAudioOutput.cpp).
void PrepareSdlAudio();
// Takes `preferred` as it is and discards what it pulls, at the pace a card would.
std::unique_ptr<AudioOutput> OpenNullAudioOutput(AudioFormat preferred, AudioOutput::Pull pull);
