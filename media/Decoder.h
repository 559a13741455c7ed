#pragma once
// The FFmpeg reader behind OpenAudioFile (media/AudioSource.h), with figures for benchmarks.

#include <cstddef>
#include <cstdint>

#include "media/AudioSource.h"

// What an opened file cost and what FFmpeg alone would have said of it.
struct DecoderStats {
  bool scanned = false;         // the open found the length by a pass over all packets
  bool from_header = false;     // it took it from the mp3's header; the index is built after
  size_t index_bytes = 0;       // memory held by the seek index
  int64_t estimated_ms = -1;    // the container's own duration, -1 when it gives none
  int64_t open_bytes_read = 0;  // bytes the open read from the file
  int64_t length_samples = 0;   // the exact length the open gave, in the sound's own samples
  bool index_complete = false;  // the seek index covers the whole file
  int64_t indexed_samples = 0;  // packet samples indexed so far
  int64_t index_awaited = -1;   // the sample a seek waits for the index to pass; -1: none
  int64_t scanned_length = -1;  // the length the packet scan gives, once it is complete
  int64_t scanned_skip_start = 0;
  // Samples the last seek decoded before its target, warm-up and any landing too early
  // included: the cost of a seek, which its position and sound do not show.
  int64_t seek_decoded_samples = 0;
};

// Figures of a source made by OpenAudioFile; all defaults for any other source. With
// wait_for_index, first waits until a seek index being built has been finished.
DecoderStats StatsOf(const AudioSource &source, bool wait_for_index = false);
