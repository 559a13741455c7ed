#pragma once
// The frames of a flac file counted without libavformat's flac parser, as ScanPackets counts
// that parser's packets: the same positions, samples and index, at a fraction of the cost. A
// frame has no length: it ends where the next frame's header starts. The parser scores chains
// of candidate headers (sync, fields, CRC-8); here a candidate is the next frame where its
// fields are the frame before's and its number continues the sequence, or restarts at 0 with
// the CRC-16 of the frame before it right (a join of parts). A candidate that does neither and
// fails that CRC is a false sync inside the frame's data, which the parser passes over too.
//
// Where the two could differ (no regular file of the size libavformat sees, an ID3v2 tag or
// anything but flac metadata in front, a sample rate the frames do not state as STREAMINFO
// does, numbers that jump, more than one false sync in a frame or one after the last frame,
// a header cut off by the end of the file), the framing stops as unsure and ScanPackets counts
// from the start instead (ScanFramed), so the counts are never the framing's guess.
//
// Threads: none of its own; it runs on the thread that calls it (the index thread), reading
// the file through a reader of FFmpeg's of its own in large sequential reads.

#include <cstdint>

#include "media/tools/PacketIndex.h"

struct AVFormatContext;

// What ScanFlacFrames did.
struct FlacScanStats {
  bool framed = false;          // the framing counted it all; else ScanPackets did
  int64_t bytes_read = 0;       // by the framing
  int64_t joins = 0;            // frame numbers that restarted at 0
  int64_t false_syncs = 0;      // candidate headers passed over inside frame data
  const char *unsure_why = "";  // why it handed over to ScanPackets
};

// The stream of a flac `format` (opened by libavformat's flac demuxer, its reader at the first
// packet) counted as ScanPackets counts it and driven by `hooks` the same way.
PacketScan ScanFlacFrames(AVFormatContext *format, int stream, int64_t spacing,
                          const ScanHooks &hooks = {}, FlacScanStats *stats = nullptr);
