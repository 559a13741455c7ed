#pragma once
// Where a file's timestamps fall behind what a straight decode yields. Parts joined without
// re-encoding (FFmpeg's concat demuxer with -c copy, the way chapter files are made into one
// book) are each timed from where the previous part's trimmed sound ends, yet a straight
// decode plays every part's encoder padding and delay in full: from each join on, a position
// taken from a timestamp is that much short. A single encode has no jumps.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

struct AVFormatContext;
struct AVPacket;
struct AVStream;

struct TimestampJump {
  int64_t pos;     // byte position of the first packet timed anew (its page's, if paged)
  int64_t sample;  // where its sound starts in a straight decode, less the stream's start
  int64_t offset;  // samples a straight decode is ahead of the timestamps from here on
};

struct TimestampJumps {
  std::vector<TimestampJump> jumps;  // in file order

  // Samples to add to the timestamp of a packet read at byte `pos`, unless IsJoin(pos).
  int64_t AtPos(int64_t pos) const;
  // Whether packets read at `pos` may be either side of a join: a page can hold the end of
  // one part and the start of the next, and a paged container's demuxer may time its packets one
  // way when read straight through and another after a seek.
  bool IsJoin(int64_t pos) const;
  // The same for a position `sample` of a straight decode.
  int64_t AtSample(int64_t sample) const;
  int64_t Total() const { return jumps.empty() ? 0 : jumps.back().offset; }
};

// Takes each packet's timestamp and byte position in file order, with the samples it decodes
// to, and notes where the timestamps start to lag behind the count for good. A demuxer may time
// a single packet off where the codec's block size changes, and right again after it: a new
// distance counts once a second packet bears it out.
class JumpFinder {
 public:
  // `start`: the stream sample of the first decoded sample, as positions count from it.
  explicit JumpFinder(int64_t start);
  void Packet(int64_t pos, int64_t at, int64_t samples) {
    // Most packets are where the count puts them (17 million at 100 hours of an m4a).
    if (counted_ != kNone && !seen_ && counted_ - at == offset_)
      counted_ += samples;
    else
      Moved(pos, at, samples);
  }
  // Packets that follow at the distance of the last two, of `samples` in all: they change
  // nothing but the count.
  void Follow(int64_t samples) { counted_ += samples; }
  const TimestampJumps &Found() const { return found_; }
  // Before this sample of a straight decode, what Found() holds is final.
  int64_t Checked() const;

 private:
  void Moved(int64_t pos, int64_t at, int64_t samples);
  static constexpr int64_t kNone = INT64_MIN;  // FFmpeg's "no timestamp"
  const int64_t start_;
  int64_t counted_ = kNone;  // where the packet starts by the count before it
  int64_t offset_ = 0;
  std::optional<TimestampJump> seen_;  // the first packet at a distance not yet borne out
  TimestampJumps found_;
};

// The same from FFmpeg's index of `stream` (where the container keeps an entry per packet) without reading
// the file, for a codec whose every packet decodes to `packet_samples`: the index's durations
// are the container's, which a join trims to the part's sound.
TimestampJumps IndexTimestampJumps(const AVStream *stream, int64_t packet_samples, int64_t start);

// How a scan for jumps is driven by the thread that runs it, as ScanHooks
// (media/tools/PacketIndex.h) drives a packet scan.
struct JumpHooks {
  // Polled before each packet; once set, the scan returns what it has found.
  const std::atomic<bool> *cancel = nullptr;
  // Called with the jumps so far and the straight decode's sample before which they are
  // final (no jump found later lies before it): about every `publish_samples`, and once at
  // the end with the stream's whole length.
  std::function<void(const TimestampJumps &so_far, int64_t checked)> progress;
  int64_t publish_samples = 0;
};

// What a container's piece adds to a scan for jumps where the demuxer's packets alone fall
// short: it sees each packet of the stream first, and may count a timed packet's samples itself.
class JumpScanHelp {
 public:
  virtual ~JumpScanHelp() = default;
  // Each packet of the stream played, in file order; true where it is no sound (a header
  // handed over as a packet), which the scan then passes over.
  virtual bool Saw(const AVPacket &packet) = 0;
  // The samples a timed `packet` decodes to, before its end is trimmed; -1 where its duration
  // tells.
  virtual int64_t Samples(const AVPacket &packet) = 0;
  // After the last packet read (or the scan cancelled), before the scan hands its end over.
  virtual void End(AVFormatContext &format) = 0;
};

// Reads the packets of `stream` from the current read position to the end and notes each one
// whose timestamp is not where the packets before it end. `start` is the stream sample of the
// first decoded sample, as positions are counted from it. `help`, where given, is the
// container's (see JumpScanHelp).
TimestampJumps ScanTimestampJumps(AVFormatContext *format, int stream, int64_t start,
                                  const JumpHooks &hooks = {}, JumpScanHelp *help = nullptr);
