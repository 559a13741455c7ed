#pragma once
// The sound files the decoder's tests make from a tone, and FFmpeg's straight decode of them
// that the decoder's sound is held against: shared by the generic decoder's tests and each
// container's.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "media/decoder/AudioSource.h"

namespace decoder_files {

// The length of the tone the files are encoded from.
constexpr int64_t kToneMs = 6000;

struct Sound {
  int rate = 0;
  int channels = 0;
  std::vector<float> samples;  // interleaved
  int64_t Frames() const { return int64_t(samples.size()) / channels; }
};

// The reference: FFmpeg's plain decode from the start, converted to interleaved float.
Sound StraightDecode(const std::string &path);

// Up to `frames` frames read from `src`; fewer at its end.
std::vector<float> ReadFrames(AudioSource &src, int64_t frames);

// The shift of `got` against `want` from `at` on (in frames, of the first channel) that
// matches best, searched within +-max_lag: the cross-correlation's peak, found as the
// smallest squared difference, which tones separate far better than the product sum.
int BestLag(const std::vector<float> &got, const Sound &want, int64_t at, int max_lag);

// The largest difference of `got` from `want`'s sound at frame `at` on.
float MaxDiff(const std::vector<float> &got, const Sound &want, int64_t at);

// A file of the tone, as the decoder's table and the containers' tests make it (Make).
struct Format {
  const char *name;
  const char *file;
  std::vector<std::string> args;  // ffmpeg arguments after the tone input
  float tolerance;                // largest sample difference after a seek (lossless: 0)
  int64_t cut_at_percent = 0;     // cut the encoded file there, mid-frame
  int id3_mb = 0;                 // prepend an ID3v2 tag of this size
  bool header = false;            // the open takes the length from the mp3's own header
  std::function<void(std::string &bytes)> damage = nullptr;  // changes the encoded file
  int joined = 0;  // the encode this many times over, joined by FFmpeg's concat (-c copy)
  // Encodes of the tone this many ms long, joined with cat instead of the encode: a chained
  // ogg whose parts each keep their own headers and serial.
  std::vector<int64_t> cat_ms = {};
  // The bytes each thread of the opus page reader reads, from the file: small, so that the
  // split falls where the row needs it.
  std::function<int64_t(const std::string &bytes)> stretch = nullptr;
};

void PrintTo(const Format &f, std::ostream *os);

// The tone as a wav, made on first use.
const std::string &Tone();

// The bytes of the file at `path`.
std::string ReadAll(const std::string &path);

// `a`, then `b`: ffmpeg arguments put together.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string> &b);

// Encodes of the tone, one `ms` long each, joined with cat into `path`: in ogg a chain, each
// part with headers and a serial of its own.
void CatEncodes(const std::string &path, const std::vector<std::string> &args,
                const std::vector<int64_t> &ms);

// Where the `n`th ogg page starts (from 0), and where the `n`th part of a chain does (its first
// page is marked as a stream's beginning).
int64_t NthPage(const std::string &bytes, int n, bool part_start = false);

// An ID3v2 tag of `size` bytes after its header: a title, then padding.
std::string Id3Tag(uint32_t size);

// LAME, and at a constant bitrate.
inline const std::vector<std::string> kMp3{"-c:a", "libmp3lame"};
inline const std::vector<std::string> kCbr = kMp3 + std::vector<std::string>{"-b:a", "128k"};

// The file of `f`, made on first use.
const std::string &Make(const Format &f);

// Lossy decoders carry state from frame to frame; after a seek's warm-up it is close to, not
// always bit-equal with, the state of a straight decode. Tones peak at 0.37.
constexpr float kLossy = 2e-3f;

// The straight decode of `f`'s file, made on first use.
const Sound &StraightDecodeOf(const Format &f);

// Damage done to an encoded file after the encoder wrote its header: an APE tag appended.
void AppendApeTag(std::string &bytes);

// A flipped byte inside a frame's sound data, in the middle of the file.
void FlipAByte(std::string &bytes);

// `n` bytes of noise, the same each time.
std::string RandomBytes(size_t n);

}  // namespace decoder_files
