#pragma once
// Reads a recording of tone-coded excerpts (see Fixtures.h): where each excerpt lies in the
// recording, which whole second of the file it starts at and how exactly, and what went wrong
// inside it: holes (drop-outs: silence in the middle of the sound) and jumps (a stretch of the
// file repeated or skipped).
//
// Each excerpt is compared, sample by sample, with the file decoded straight from its start
// at the recording's rate (`reference`): the pitch names the second, the 20 ms marker places
// the start to the sample, and from there every 5 ms of sound must be the next 5 ms of the file.
// Holes are left out of that comparison, as the sound after a drop-out goes on where it
// stopped.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace heard {

// Quieter than this (full scale 1) is silence; the tone code never is, but at a zero crossing.
inline constexpr float kSilence = 1e-4f;

struct Hole {
  size_t at = 0;      // recording frame where it starts
  size_t frames = 0;  // its length
};

struct Jump {
  size_t at = 0;       // recording frame where the file position jumped
  int64_t frames = 0;  // by how much: < 0 a stretch heard again, > 0 one left out
};

struct Excerpt {
  size_t from = 0, to = 0;  // recording frames: the first sounding one and one past the last
  int second = -1;          // the whole second of the file it starts at; -1: no match
  double start_error_ms = 0;  // its first frame's position in the file less that second
  double end_ms = 0;          // the file position after its last frame
  std::vector<Hole> holes;
  std::vector<Jump> jumps;
  size_t unmatched_frames = 0;  // sound found nowhere near its place in the file

  bool Whole() const { return holes.empty() && jumps.empty() && unmatched_frames == 0; }
  // "second 12 (+0.00 ms) to 14.000 s, 96000 frames, holes: none, jumps: none"
  std::string Describe(int rate) const;
};

struct Options {
  double gap_ms = 50;     // silence this long ends an excerpt
  double hole_ms = 0.25;  // silence this long inside one is a hole
};

// Channels are interleaved in both; channel 0 is read. `reference` is the whole file at the
// recording's rate and channel count.
std::vector<Excerpt> FindExcerpts(const std::vector<float> &recording,
                                  const std::vector<float> &reference, int rate, int channels,
                                  Options options = {});

// The whole of the sound file at path, decoded from its start by the program's own decoder
// at `rate` and `channels`: the reference for FindExcerpts.
std::vector<float> DecodeFile(const std::string &path, int rate, int channels);

}  // namespace heard
