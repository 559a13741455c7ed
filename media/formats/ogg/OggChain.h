#pragma once
// What an ogg of vorbis or opus needs beside the shared scan for joins (ScanTimestampJumps,
// media/tools/TimestampJumps.h): the samples its packets decode to, counted from the packets
// alone, and the parts of a chained ogg, found as that scan passes them.
//
// Threads: each object serves one scan or one repositioning, on the thread that runs it.

#include <cstdint>
#include <vector>

#include "media/tools/TimestampJumps.h"

struct AVFormatContext;
struct AVPacket;
struct AVStream;

// A chained ogg holds parts that each keep their own headers, one after the other, as FFmpeg
// 9's concat with -c copy writes them (and cat does). FFmpeg 9 times the packets on across the
// parts but can seek neither by timestamp nor by byte into any part's middle: a seek reads
// from the start of a part and counts the packets' samples.
struct ChainLink {
  int64_t pos;     // byte position of the part's first packet
  int64_t from;    // where a read finds it: the part's first page (FFmpeg 9 reads a part's
                   // packets after a byte seek only where it has seen the part's headers)
  int64_t sample;  // where the sound of its second packet starts in a straight decode
  // A straight decode starts the decoder afresh here: FFmpeg 5.1 hands it the part's headers
  // as packets (FFmpeg 9 hands them over as side data, and the decoder carries on).
  bool restarts = false;
};

// Samples a straight decode yields for each packet of a stream in turn, from the packets
// alone: vorbis by its parser (the decoder carries its block size from packet to packet, and
// on into the next part of a chain), others by their durations, less what the packet tells the
// decoder to skip. The first packet after the start or a seek yields none of vorbis; a later
// part's headers, where they come as packets (InBandHeader), none either, and the part's first
// packet overlaps a short block, as the decoder they start afresh has it.
class PacketCounter {
 public:
  explicit PacketCounter(const AVStream *stream);
  ~PacketCounter();
  PacketCounter(const PacketCounter &) = delete;
  PacketCounter &operator=(const PacketCounter &) = delete;
  int64_t Next(const AVPacket *packet);

 private:
  const AVStream *stream_;
  struct AVVorbisParseContext *vorbis_ = nullptr;
  bool first_ = true;
};

// Whether `packet` is a chained vorbis part's header, which FFmpeg 5.1 hands over as a packet
// of the stream, timed as nothing. The decoder starts afresh from the first one.
bool InBandHeader(const AVStream *stream, const AVPacket *packet);

// The ogg's help to ScanTimestampJumps: vorbis packets counted by the parser, a later part's
// headers passed over, and the parts of a chain noted as the scan goes.
class OggChainScan : public JumpScanHelp {
 public:
  explicit OggChainScan(const AVStream *stream);
  ~OggChainScan() override;
  OggChainScan(const OggChainScan &) = delete;
  OggChainScan &operator=(const OggChainScan &) = delete;

  bool Saw(const AVPacket &packet) override;
  int64_t Samples(const AVPacket &packet) override;
  void End(AVFormatContext &format) override;

  // Once the scan has ended: a chained ogg's parts, in file order; else none.
  const std::vector<ChainLink> &Links() const { return found_; }
  // With Links(): the samples a straight decode yields.
  int64_t Length() const { return straight; }

 private:
  const AVStream *st;
  // The ogg reader's vorbis durations are short where the block size changes (it reads only a
  // packet's first byte); the parser given the whole packet has what the decoder yields.
  struct AVVorbisParseContext *vorbis = nullptr;
  // Each part of a chain starts with a packet that hands the decoder the part's headers.
  const bool chainable;
  PacketCounter count;
  std::vector<ChainLink> links, found_;
  int64_t straight = 0, link_pos = -1, link_from = -1, last_pos = 0;
  bool first = true, after_headers = false, link_restarts = false;
};
