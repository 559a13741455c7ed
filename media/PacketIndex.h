#pragma once
// Where a stream's samples lie in the file, from one pass over its packets without decoding.
// Used where the container's timestamps are only estimates (mp3): the packets' durations are
// summed, and a sparse index maps sample positions to byte positions for seeking.

#include <cstddef>
#include <cstdint>
#include <vector>

struct AVFormatContext;

struct IndexEntry {
  int64_t sample;  // first sample of the packet, counted over all packets from the first
  int64_t pos;     // byte position of the packet in the file
};

struct PacketScan {
  int64_t samples = 0;            // what all packets decode to, before trimming
  int64_t skip_start = 0;         // leading samples a straight decode drops (encoder delay)
  int64_t skip_end = 0;           // trailing samples it drops (encoder padding)
  std::vector<IndexEntry> index;  // sorted by sample; the first packet is always in it

  // Samples a straight decode yields.
  int64_t Length() const;
  // The last entry at or before `sample` (the first entry when none is).
  const IndexEntry &At(int64_t sample) const;
  size_t Bytes() const { return index.capacity() * sizeof(IndexEntry); }
};

// Reads the packets of `stream` from the current read position to the end. An entry is kept
// about every `spacing` samples. A read error ends the scan like the end of the file.
PacketScan ScanPackets(AVFormatContext *format, int stream, int64_t spacing);
