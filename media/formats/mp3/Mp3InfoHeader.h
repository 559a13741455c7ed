#pragma once
// The exact length an mp3 states in its first frame: the frame count of a Xing or Info frame
// with the encoder delay and padding of its LAME tag. Taken only where the file bears it out:
// the header's byte count must equal the audio actually in the file (tags excluded), which a
// file cut, grown or edited after encoding fails.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

struct Mp3InfoHeader {
  int rate = 0;            // of the frame that carries the header
  int64_t samples = 0;     // frames x samples per frame: what all packets decode to
  int64_t skip_start = 0;  // leading samples a straight decode drops
  int64_t skip_end = 0;    // trailing samples it drops
  int64_t audio_pos = 0;   // byte position of the first audio frame, after the header's frame
  int64_t tag_delay = 0;    // the LAME tag's encoder delay and padding, as written
  int64_t tag_padding = 0;

  // Samples a straight decode yields.
  int64_t Length() const { return samples - skip_start - skip_end; }
  // Whether `duration` (FFmpeg's stream duration in samples) is what FFmpeg's reader takes
  // from this header: all frames' samples up to FFmpeg 7.1, less the tag's delay and padding
  // in FFmpeg 9.
  bool IsReadersDuration(int64_t duration) const {
    return duration == samples || duration == samples - tag_delay - tag_padding;
  }
};

// Reads up to `size` bytes at `pos` into `dst`: the count read, 0 at the end, negative on error.
using Mp3InfoReadAt = std::function<int64_t(int64_t pos, uint8_t *dst, size_t size)>;

// Reads the header of the mp3 of `file_size` bytes that `read` reads: a few kilobytes at its
// start and its end. Nothing when there is none or the file does not bear it out.
std::optional<Mp3InfoHeader> ReadMp3InfoHeader(const Mp3InfoReadAt &read, int64_t file_size);
