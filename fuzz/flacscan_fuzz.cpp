// Arbitrary bytes opened as a flac (the demuxer forced, so that every input reaches the
// framing): our own framing must count exactly what libavformat's packets count (samples and
// every index entry), or hand the file over to them. Any difference is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

#include "fuzz/ScratchFile.h"
#include "media/PacketIndex.h"
#include "media/formats/FlacFrames.h"

namespace {

constexpr int64_t kSpacing = 4000;  // index spacing in samples: many entries on a short file

struct FormatCloser {
  void operator()(AVFormatContext *f) const { avformat_close_input(&f); }
};
using Format = std::unique_ptr<AVFormatContext, FormatCloser>;

Format OpenAsFlac(const std::string &path) {
  AVFormatContext *raw = nullptr;
  if (avformat_open_input(&raw, path.c_str(), av_find_input_format("flac"), nullptr) < 0)
    return nullptr;
  Format format(raw);
  if (avformat_find_stream_info(raw, nullptr) < 0 || raw->nb_streams < 1 ||
      raw->streams[0]->codecpar->codec_type != AVMEDIA_TYPE_AUDIO ||
      raw->streams[0]->codecpar->sample_rate <= 0)
    return nullptr;
  return format;
}

[[noreturn]] void Differ(const char *what, int64_t ours, int64_t theirs, const FlacScanStats &s) {
  fprintf(stderr, "flac framing differs from libavformat's packets: %s %lld, theirs %lld (%s)\n",
          what, static_cast<long long>(ours), static_cast<long long>(theirs),
          s.framed ? "framed" : s.unsure_why);
  abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  av_log_set_level(AV_LOG_QUIET);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const std::string path = ScratchPath("flacscan");
  if (!WriteFile(path, data, size)) return 0;
  Format theirs_format = OpenAsFlac(path);
  if (!theirs_format) return 0;
  Format ours_format = OpenAsFlac(path);
  if (!ours_format) __builtin_trap();  // the same file opened a moment ago

  const PacketScan theirs = ScanPackets(theirs_format.get(), 0, kSpacing);
  FlacScanStats stats;
  const PacketScan ours = ScanFlacFrames(ours_format.get(), 0, kSpacing, {}, &stats);
  if (ours.samples != theirs.samples) Differ("samples", ours.samples, theirs.samples, stats);
  if (ours.index.size() != theirs.index.size())
    Differ("index entries", int64_t(ours.index.size()), int64_t(theirs.index.size()), stats);
  for (size_t i = 0; i < ours.index.size(); ++i) {
    if (ours.index[i].sample != theirs.index[i].sample)
      Differ("entry sample", ours.index[i].sample, theirs.index[i].sample, stats);
    if (ours.index[i].pos != theirs.index[i].pos)
      Differ("entry pos", ours.index[i].pos, theirs.index[i].pos, stats);
  }
  if (stats.framed && stats.bytes_read > 2 * int64_t(size) + (int64_t{1} << 20)) __builtin_trap();
  return 0;
}
