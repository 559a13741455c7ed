#pragma once
// Long tone-coded sound files shared by the benchmarks: made once with ffmpeg and kept in
// $QV_BENCH_DIR or /tmp/qv-bench, so that each bench finds the files another one made.

#include <string>
#include <vector>

namespace bench {

// The directory the files are kept in, made when missing.
std::string BenchDir();

// Makes `name` in BenchDir() with `ffmpeg <input_args> -i input <args>` unless it is there
// already; a partial file never takes its place.
std::string Make(const std::string &name, const std::string &input,
                 const std::vector<std::string> &args,
                 const std::vector<std::string> &input_args = {});

// A minute of tone-coded sound looped to `minutes`, as a 16-bit wav.
std::string ToneWav(int minutes);

// Tone-coded mp3 files of 1 minute, 1 hour and 10 hours, each at 128 kbit/s CBR (with the
// encoder's Info header), as VBR (-q:a 4) with its Xing header, and as VBR without one. The 10-hour files are the hour's packets ten times over
// (-stream_loop 9 -c copy), so each hour keeps its own encoder delay and padding.
std::vector<std::string> ToneMp3Files();

// A format of the long files: an hour of tone-coded sound encoded with `codec`, and how the
// hours are joined into one file.
struct LongFormat {
  std::string name;                // also the file name's stem
  std::string extension;           // with the dot
  std::vector<std::string> codec;  // ffmpeg arguments for the hour's encode
  std::vector<std::string> join;   // ffmpeg arguments for the muxer, when encoding and joining
  bool looped = false;  // made by looping the sound before encoding instead: a join of this
                        // format is no single stream (flac restarts its frame numbers)
};

// mp3 with and without a Xing/Info header, ogg vorbis, opus, flac, w64, m4a AAC and ALAC, at
// 64 kbit/s where lossy and as 8 kHz mono where lossless (100 hours of it fit in 3 to 6 GB).
const std::vector<LongFormat> &LongFormats();

// `hours` of `format`: the hour's encode joined `hours` times with FFmpeg's concat demuxer
// (-c copy), the way chapter files are made into one book, so each hour keeps its encoder
// delay and padding; made when missing.
std::string LongFile(const LongFormat &format, int hours);

}  // namespace bench
