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

}  // namespace bench
