#pragma once
// media/tools/: what the decoder and the containers' pieces share, below both and including
// nothing above them: packet counts and the sparse seek index (here), the thread that builds
// an index (IndexBuilder.h), the joins of parts (TimestampJumps.h), the cap on FFmpeg's
// allocations (FfmpegAllowance.h), FFmpeg's names across releases (FfmpegNames.h) and the
// decoder's figures for benchmarks (DecoderStats.h). Each says which thread runs it.
//
// Where a stream's samples lie in the file, from one pass over its packets without decoding.
// Used where the container's timestamps are only estimates (mp3): the packets' durations are
// summed, and a sparse index maps sample positions to byte positions for seeking.
//
// A scan may run on a thread of its own while seeks use what it has found so far: ScanHooks
// lets the caller stop it and hands over the index as it grows. Any scanner (libavformat's
// packets here, a framer of our own elsewhere) fills a PacketScan and honours ScanHooks the
// same way.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

struct AVFormatContext;
struct AVPacket;
struct AVStream;

struct IndexEntry {
  int64_t sample;  // first sample of the packet, counted over all packets from the first
  int64_t pos;     // byte position of the packet in the file
  bool operator==(const IndexEntry &) const = default;
};

struct PacketScan {
  int64_t samples = 0;            // what all packets decode to, before trimming
  int64_t skip_start = 0;         // leading samples a straight decode drops (encoder delay)
  int64_t skip_end = 0;           // trailing samples it drops (encoder padding)
  std::vector<IndexEntry> index;  // sorted by sample; the first packet is always in it
  bool complete = false;          // the scan reached the end of the stream (or a read error)

  // Samples a straight decode yields.
  int64_t Length() const;
  // The last entry at or before `sample` (the first entry when none is).
  const IndexEntry &At(int64_t sample) const;
  size_t Bytes() const { return index.capacity() * sizeof(IndexEntry); }
};

// How a scan is driven by the thread that runs it.
struct ScanHooks {
  // Polled before each packet; once set, the scan returns what it has with `complete` false.
  const std::atomic<bool> *cancel = nullptr;
  // Called on the scanning thread with the scan so far: after its first entry, then each time
  // about `publish_samples` more samples have been counted, and once when it ends (complete
  // or cancelled). Entries already handed over never change and `samples` only grows, so the
  // callee copies just what is new (index from the size it saw last). Everything up to
  // `samples` is final: no later entry lies before it.
  std::function<void(const PacketScan &so_far)> progress;
  int64_t publish_samples = 0;
};

// What the mpegaudio decoder yields for a packet: the samples of the frame header its first
// bytes after any zeros are, where that header has a size (not free format); else 0.
int64_t MpegAudioFrameSamples(const uint8_t *data, size_t size);
bool MpegAudioDecodes(const uint8_t *data, size_t size);

// Samples a packet of `stream` decodes to, from its duration or else its size (mpegaudio: its
// frame header); 0 when neither tells, or for an mpegaudio packet the decoder drops. The scan
// counts by this rule, and so must any reader that finds a first entry.
int64_t PacketSamples(const AVStream *stream, const AVPacket *packet);

// Reads the packets of `stream` from the current read position to the end. An entry is kept
// about every `spacing` samples. A read error ends the scan like the end of the file.
PacketScan ScanPackets(AVFormatContext *format, int stream, int64_t spacing,
                       const ScanHooks &hooks = {});

// A packet as a framer of our own cuts it, with what av_read_frame would give it.
struct FramedPacket {
  int64_t pos = 0;         // where its bytes start in the file
  int64_t samples = 0;     // what it decodes to before trimming (0: the decoder drops it)
  int64_t skip_start = 0;  // leading samples a straight decode drops
  int64_t skip_end = 0;    // trailing samples it drops
};
// The framer's answer: a packet, the end, or unsure (from then on) where its framing cannot
// promise to agree with libavformat's.
enum class FramerStep { kPacket, kEnd, kUnsure };

// Counts the packets `next` hands out as ScanPackets would count `format`'s from its reader's
// current position, and hands over the same way. Where `next` turns unsure, the reader is put
// back there and ScanPackets counts instead, handing over nothing that was handed over
// already. `framed` (if given): whether the framer counted it all.
PacketScan ScanFramed(AVFormatContext *format, int stream, int64_t spacing, const ScanHooks &hooks,
                      const std::function<FramerStep(FramedPacket &packet)> &next,
                      bool *framed = nullptr);
