#pragma once
// The FFmpeg reader behind OpenAudioFile (media/AudioSource.h), with figures for benchmarks.

#include <cstddef>
#include <cstdint>

#include "media/AudioSource.h"

// What an opened file cost and what FFmpeg alone would have said of it.
struct DecoderStats {
  bool scanned = false;       // the length came from a pass over all packets
  size_t index_bytes = 0;     // memory held by the seek index
  int64_t estimated_ms = -1;  // the container's own duration, -1 when it gives none
};

// Figures of a source made by OpenAudioFile; all defaults for any other source.
DecoderStats StatsOf(const AudioSource &source);
