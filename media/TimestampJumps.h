#pragma once
// Where a file's timestamps fall behind what a straight decode yields. Parts joined without
// re-encoding (FFmpeg's concat demuxer with -c copy, the way chapter files are made into one
// book) are each timed from where the previous part's trimmed sound ends, yet a straight
// decode plays every part's encoder padding and delay in full: from each join on, a position
// taken from a timestamp is that much short. A single encode has no jumps.

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

struct AVFormatContext;
struct AVStream;

struct TimestampJump {
  int64_t pos;     // byte position of the first packet timed anew (its page's, in ogg)
  int64_t sample;  // where its sound starts in a straight decode, less the stream's start
  int64_t offset;  // samples a straight decode is ahead of the timestamps from here on
};

struct TimestampJumps {
  std::vector<TimestampJump> jumps;  // in file order

  // Samples to add to the timestamp of a packet read at byte `pos`, unless IsJoin(pos).
  int64_t AtPos(int64_t pos) const;
  // Whether packets read at `pos` may be either side of a join: a page can hold the end of
  // one part and the start of the next, and ogg times its packets one way when read straight
  // through and another after a seek.
  bool IsJoin(int64_t pos) const;
  // The same for a position `sample` of a straight decode.
  int64_t AtSample(int64_t sample) const;
  int64_t Total() const { return jumps.empty() ? 0 : jumps.back().offset; }
};

// The same from FFmpeg's index of `stream` (mp4 keeps an entry per packet) without reading
// the file, for a codec whose every packet decodes to `packet_samples`: the index's durations
// are the container's, which a join trims to the part's sound.
TimestampJumps IndexTimestampJumps(const AVStream *stream, int64_t packet_samples, int64_t start);

// How a scan for jumps is driven by the thread that runs it, as ScanHooks (media/PacketIndex.h)
// drives a packet scan.
struct JumpHooks {
  // Polled before each packet; once set, the scan returns what it has found.
  const std::atomic<bool> *cancel = nullptr;
  // Called with the jumps so far and the straight decode's sample before which they are
  // final (no jump found later lies before it): about every `publish_samples`, and once at
  // the end with the stream's whole length.
  std::function<void(const TimestampJumps &so_far, int64_t checked)> progress;
  int64_t publish_samples = 0;
};

// Reads the packets of `stream` from the current read position to the end and notes each one
// whose timestamp is not where the packets before it end. `start` is the stream sample of the
// first decoded sample, as positions are counted from it.
TimestampJumps ScanTimestampJumps(AVFormatContext *format, int stream, int64_t start,
                                  const JumpHooks &hooks = {});
