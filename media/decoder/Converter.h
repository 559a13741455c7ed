#pragma once
// The decoded frames converted to the format the device takes (libswresample): interleaved
// float32 at the output's rate and channel count, held until they are read. Used by the
// decoder's owner only, one thread at a time.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "media/AudioFormat.h"

struct AVFrame;
struct SwrContext;

// Sample rates a sound card could play. Converting from a header's nonsense rate takes
// seconds to set up from hundreds of MHz, and from 1 Hz turns each decoded frame into
// gigabytes at the card's rate; neither plays anything sensible.
constexpr int kMinRate = 1000;
constexpr int kMaxRate = 768000;

inline bool PlayableRate(int rate) {
  return rate >= kMinRate && rate <= kMaxRate;
}

class Converter {
 public:
  // From now on converts to `format`.
  void SetOutput(AudioFormat format);
  AudioFormat Output() const { return output_; }

  // Drops what is pending; the next frame sets the conversion up afresh (after a seek).
  void Restart();
  // Drops what is pending.
  void Drop();
  // Converts the frames [from, to) of `frame` and holds them; none where the frame's format
  // cannot be converted.
  void Convert(const AVFrame *frame, int64_t from, int64_t to);
  // Adds what the conversion still holds back, at the end of the sound.
  void Flush();

  bool Empty() const { return pending_.empty(); }
  // Moves up to `frames` frames that are pending into dst and gives their count; once none
  // are left, 0, and the store is emptied.
  size_t Take(float *dst, size_t frames);

 private:
  struct SwrFreer {
    void operator()(SwrContext *s) const;
  };
  struct SwrInput {
    int format = -1, rate = 0, channels = 0;
    bool operator==(const SwrInput &) const = default;
  };

  bool ConfigureSwr(const AVFrame *frame);
  // Runs swr on `count` input frames (none: flush) and appends to pending_.
  void Emit(const uint8_t **in, int count);

  AudioFormat output_;
  std::unique_ptr<SwrContext, SwrFreer> swr_;
  SwrInput swr_in_;
  std::vector<float> pending_;
  size_t pending_at_ = 0;
};
