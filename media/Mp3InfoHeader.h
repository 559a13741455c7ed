#pragma once
// The exact length an mp3 states in its first frame: the frame count of a Xing or Info frame
// with the encoder delay and padding of its LAME tag. Taken only where the file bears it out:
// the header's byte count must equal the audio actually in the file (tags excluded), which a
// file cut, grown or edited after encoding fails.

#include <cstdint>
#include <optional>

struct Mp3InfoHeader {
  int rate = 0;            // of the frame that carries the header
  int64_t samples = 0;     // frames x samples per frame: what all packets decode to
  int64_t skip_start = 0;  // leading samples a straight decode drops
  int64_t skip_end = 0;    // trailing samples it drops
  int64_t audio_pos = 0;   // byte position of the first audio frame, after the header's frame

  // Samples a straight decode yields.
  int64_t Length() const { return samples - skip_start - skip_end; }
};

// Reads the header of the mp3 open as `fd` (a few kilobytes at its start and its end; the
// count is added to `bytes_read`). Nothing when there is none or the file does not bear it out.
std::optional<Mp3InfoHeader> ReadMp3InfoHeader(int fd, int64_t *bytes_read);
