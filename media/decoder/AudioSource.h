#pragma once
// media/decoder/: the generic FFmpeg decoder (the open in FfmpegFile.h, the decoding and the
// seeks in Decoder.cpp, the conversion in Converter.h), run by whichever thread owns the
// source. It reaches the containers only through their contract (media/formats/Container.h)
// and uses the tools below it (media/tools/).
//
// A decoded sound that the player pulls frames from. One thread at a time seeks and reads it
// (the player's feeder); the calls marked "any thread" may come from others meanwhile.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "media/AudioFormat.h"

class AudioSource {
 public:
  virtual ~AudioSource() = default;

  // The sound's own rate and channel count.
  virtual AudioFormat NativeFormat() const = 0;
  // The format Read delivers from now on (libswresample converts). Call before Seek/Read.
  virtual void SetOutputFormat(AudioFormat format) = 0;
  virtual AudioFormat OutputFormat() const = 0;

  // Exact length of the decoded sound in milliseconds (truncated). Any thread.
  virtual int64_t LengthMs() const = 0;
  // False while work in the background (a pass over a file joined from parts) may still
  // change LengthMs(), once; true from then on. Any thread.
  virtual bool LengthFinal() const { return true; }
  // Called once, on the background thread, when LengthMs() has become final, if it was not
  // final when the handler was set. It must only hand the news on. Set from the owning thread.
  virtual void SetOnLengthFinal(std::function<void()> on_final) { (void)on_final; }

  // Positions the source so that the next Read starts with the frame at ms, exact to the
  // sample. Returns false and changes nothing when ms < 0 or ms > LengthMs(). Right after the
  // open of a file whose seek index is still being built, waits until it covers ms.
  virtual bool SeekMs(int64_t ms) = 0;

  // Reads up to `frames` frames in the output format into dst (frames * channels floats).
  // Returns the number read; 0 means the end of the media. A damaged stretch ends the media
  // early rather than throwing.
  virtual size_t Read(float *dst, size_t frames) = 0;

  // Why the file can no longer be played as it was opened: the system's reason for a read that
  // failed, or that it is shorter than at the open. Empty while it can. Once set, Read and
  // SeekMs give nothing more, so that no other part of the file is heard in place of the one
  // asked for.
  virtual std::string Fault() const { return {}; }
  // While a seek waits for work in the background to check the sound past its target (an index
  // still being built), how far that work has come, which grows as long as it reads on; -1
  // while no seek waits for it. Any thread.
  virtual int64_t AwaitedPassProgress() const { return -1; }
  // While the length is not final, how far the background pass has come, which grows as long
  // as it reads on; -1 once it is final. Any thread.
  virtual int64_t PassProgress() const { return -1; }
};

// Opens path with FFmpeg: probes the content, takes the first audio stream and the length its
// headers or timestamps give; where the exact length needs a pass over the file (an index of
// counted packets, the joins of parts), that runs on a thread of its own (LengthFinal()).
// Throws EMCIDeviceError with a text a learner understands (missing, unreadable, not sound,
// no sound in it) plus FFmpeg's own.
std::unique_ptr<AudioSource> OpenAudioFile(const std::string &path);
