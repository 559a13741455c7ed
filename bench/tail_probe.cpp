// One long file as the program sees it: its length, the time to open it, and the sound from a
// seek near its end, for comparing with a straight decode by another tool.
//
//   tail_probe FILE [SECONDS OUT]
//
// Prints the length in samples and ms and the open time; where the open left a pass over the
// file to the background, also the length that pass made final and when. With SECONDS and OUT, seeks to
// SECONDS before the end (rounded down to a whole ms) and writes every frame from there to
// the end, in the file's own rate and channels as float32, into OUT; prints the seek's sample.
// Compare with `ffmpeg -i FILE -f f32le - | tail -c BYTES`. Peak RSS: run under
// /usr/bin/time -v.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <vector>

#include "bench/Usage.h"
#include "media/decoder/AudioSource.h"
#include "media/decoder/Decoder.h"

int main(int argc, char **argv) {
  bench::AnswerHelp(
      argc, argv,
      "usage: tail_probe FILE [SECONDS OUT]\n"
      "FILE's length in samples and ms as the program opens it, and the open's time. With\n"
      "SECONDS and OUT, seeks to SECONDS before the end and writes every frame from there to\n"
      "the end into OUT as float32 in the file's rate and channels.\n");
  if (argc != 2 && argc != 4) {
    std::fprintf(stderr, "usage: tail_probe FILE [SECONDS OUT]\n");
    return 2;
  }
  try {
    const auto t0 = std::chrono::steady_clock::now();
    std::unique_ptr<AudioSource> source = OpenAudioFile(argv[1]);
    const double open_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    const AudioFormat native = source->NativeFormat();
    const DecoderStats stats = StatsOf(*source);
    std::printf("length %lld samples, %lld ms, %d Hz, %d ch; open %.1f ms\n",
                static_cast<long long>(stats.length_samples),
                static_cast<long long>(source->LengthMs()), native.rate, native.channels,
                open_ms);
    if (!stats.length_final) {
      const DecoderStats after = StatsOf(*source, true);
      std::printf("final length %lld samples, %lld ms, %.1f ms after the open began\n",
                  static_cast<long long>(after.length_samples),
                  static_cast<long long>(source->LengthMs()), after.final_after_ms);
    }
    if (argc == 2) return 0;
    const int64_t ms = source->LengthMs() - static_cast<int64_t>(std::atof(argv[2]) * 1000);
    if (!source->SeekMs(ms)) {
      std::fprintf(stderr, "tail_probe: seek to %lld ms refused\n", static_cast<long long>(ms));
      return 1;
    }
    std::FILE *out = std::fopen(argv[3], "wb");
    if (!out) return 1;
    std::vector<float> buf(4096 * size_t(native.channels));
    size_t total = 0;
    while (size_t n = source->Read(buf.data(), 4096)) {
      std::fwrite(buf.data(), sizeof(float) * size_t(native.channels), n, out);
      total += n;
    }
    std::fclose(out);
    std::printf("seek to %lld ms = sample %lld; %zu frames to the end\n",
                static_cast<long long>(ms), static_cast<long long>(ms * native.rate / 1000), total);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "tail_probe: %s\n", e.what());
    return 1;
  }
  return 0;
}
