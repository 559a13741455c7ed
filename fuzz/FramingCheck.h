#pragma once
// What the fuzz targets of our own framings (flac, mp3) share: the input opened with the
// framing's demuxer forced, and a finding wherever the framing's scan is not ScanPackets'.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

extern "C" {
#include <libavformat/avformat.h>
}

#include "media/tools/PacketIndex.h"

struct FormatCloser {
  void operator()(AVFormatContext *f) const { avformat_close_input(&f); }
};
using Format = std::unique_ptr<AVFormatContext, FormatCloser>;

// `path` opened by the demuxer named `demuxer` whatever it holds, so that every input reaches
// the framing; null unless its first stream is audio of a sample rate.
inline Format OpenForced(const std::string &path, const char *demuxer) {
  AVFormatContext *raw = nullptr;
  if (avformat_open_input(&raw, path.c_str(), av_find_input_format(demuxer), nullptr) < 0)
    return nullptr;
  Format format(raw);
  if (avformat_find_stream_info(raw, nullptr) < 0 || raw->nb_streams < 1 ||
      raw->streams[0]->codecpar->codec_type != AVMEDIA_TYPE_AUDIO ||
      raw->streams[0]->codecpar->sample_rate <= 0)
    return nullptr;
  return format;
}

// A finding: the `framing` (its stats' framed and unsure_why tell how it counted) counted
// `ours` where `theirs` was due.
template <typename Stats>
[[noreturn]] void Differ(const char *framing, const char *what, int64_t ours, int64_t theirs,
                         const Stats &s) {
  fprintf(stderr, "%s framing differs from libavformat's packets: %s %lld, theirs %lld (%s)\n",
          framing, what, static_cast<long long>(ours), static_cast<long long>(theirs),
          s.framed ? "framed" : s.unsure_why);
  abort();
}

// A finding unless the framing's scan `ours` counts what ScanPackets' `theirs` counts: the
// samples, the trimming and every index entry.
template <typename Stats>
void CheckSameScan(const char *framing, const PacketScan &ours, const PacketScan &theirs,
                   const Stats &stats) {
  auto check = [&](const char *what, int64_t a, int64_t b) {
    if (a != b) Differ(framing, what, a, b, stats);
  };
  check("samples", ours.samples, theirs.samples);
  check("skip_start", ours.skip_start, theirs.skip_start);
  check("skip_end", ours.skip_end, theirs.skip_end);
  check("index entries", int64_t(ours.index.size()), int64_t(theirs.index.size()));
  for (size_t i = 0; i < ours.index.size(); ++i) {
    check("entry sample", ours.index[i].sample, theirs.index[i].sample);
    check("entry pos", ours.index[i].pos, theirs.index[i].pos);
  }
}
