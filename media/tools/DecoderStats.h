#pragma once
// The figures of an opened file (StatsOf, media/decoder/Decoder.h), for benchmarks and tests.
// Apart from the decoder, as the containers' pieces fill in their part of them too.

#include <cstddef>
#include <cstdint>

// What an opened file cost and what FFmpeg alone would have said of it.
struct DecoderStats {
  bool scanned = false;         // the length is found by a pass over all packets
  bool from_header = false;     // the open took it from the mp3's header, which that pass checks
  size_t index_bytes = 0;       // memory held by the seek index
  int64_t estimated_ms = -1;    // the container's own duration, -1 when it gives none
  int64_t open_bytes_read = 0;  // bytes the open read from the file
  int64_t length_samples = 0;   // the length now, in the sound's own samples
  bool length_final = true;     // it no longer changes (see AudioSource::LengthFinal)
  double final_after_ms = -1;   // from the open's start until it was final; -1 while not
  bool passing = false;         // a pass over the file (an index, the joins) runs in the background
  bool index_complete = false;  // the seek index covers the whole file
  int64_t indexed_samples = 0;  // samples the background pass has checked (indexed) so far
  int64_t index_awaited = -1;   // the sample a seek waits for that pass to reach; -1: none
  int64_t joins = 0;            // timestamp jumps found so far (parts joined into one file)
  int64_t scanned_length = -1;  // the length the packet scan gives, once it is complete
  int64_t scanned_skip_start = 0;
  // Samples the last seek decoded before its target, warm-up and any landing too early
  // included: the cost of a seek, which its position and sound do not show.
  int64_t seek_decoded_samples = 0;
};
