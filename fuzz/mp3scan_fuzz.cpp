// Arbitrary bytes opened as an mp3 (the demuxer forced, so that every input reaches the
// framing): our own framing must count exactly what libavformat's packets count (samples,
// trimming and every index entry), or hand the file over to them. Any difference is a finding.
// Against a straight decode of the same file (untrimmed: trimming that overlaps on a short file
// is the decoder's to clip) the count must be equal wherever each packet counted yields just
// its count: a frame whose side information is damaged (as junk that looks like a header often
// is) is dropped by the decoder, and one of another layer yields another size. There the count
// may only be larger, never smaller.
#include <unistd.h>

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

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "fuzz/ScratchFile.h"
#include "media/Mp3Scan.h"
#include "media/PacketIndex.h"

namespace {

constexpr int64_t kSpacing = 11025;  // index spacing in samples, as the decoder's at 44.1 kHz

struct FormatCloser {
  void operator()(AVFormatContext *f) const { avformat_close_input(&f); }
};
using Format = std::unique_ptr<AVFormatContext, FormatCloser>;

Format OpenAsMp3(const std::string &path) {
  AVFormatContext *raw = nullptr;
  if (avformat_open_input(&raw, path.c_str(), av_find_input_format("mp3"), nullptr) < 0)
    return nullptr;
  Format format(raw);
  if (avformat_find_stream_info(raw, nullptr) < 0 || raw->nb_streams != 1 ||
      raw->streams[0]->codecpar->sample_rate <= 0)
    return nullptr;
  return format;
}

struct Decoded {
  int64_t samples = -1;
  bool packetwise = true;  // every packet led by a frame header yielded just its duration
};

// A straight decode before any trimming, from a fresh open.
Decoded DecodedSamples(const std::string &path) {
  Decoded out;
  Format format = OpenAsMp3(path);
  if (!format) return out;
  const AVCodecParameters *par = format->streams[0]->codecpar;
  const AVCodec *codec = avcodec_find_decoder(par->codec_id);
  AVCodecContext *dec = codec ? avcodec_alloc_context3(codec) : nullptr;
  if (!dec) return out;
  int64_t samples = -1;
  AVPacket *pkt = av_packet_alloc();
  AVFrame *frame = av_frame_alloc();
  dec->flags2 |= AV_CODEC_FLAG2_SKIP_MANUAL;
  if (pkt && frame && avcodec_parameters_to_context(dec, par) >= 0 &&
      avcodec_open2(dec, codec, nullptr) >= 0) {
    samples = 0;
    auto drain = [&] {
      while (avcodec_receive_frame(dec, frame) == 0) samples += frame->nb_samples;
    };
    while (av_read_frame(format.get(), pkt) >= 0) {
      // Only packets the decoder takes up are let off; the rest must yield nothing.
      const bool led = MpegAudioDecodes(pkt->data, size_t(pkt->size));
      const AVStream *st = format->streams[0];
      const int64_t before = samples,
                    duration = av_rescale_q(pkt->duration, st->time_base, {1, par->sample_rate});
      avcodec_send_packet(dec, pkt);
      av_packet_unref(pkt);
      drain();
      if (led && samples - before != duration) out.packetwise = false;
    }
    avcodec_send_packet(dec, nullptr);
    drain();
    out.samples = samples;
  }
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&dec);
  return out;
}

[[noreturn]] void Differ(const char *what, int64_t ours, int64_t theirs, const Mp3ScanStats &s) {
  fprintf(stderr, "mp3 framing differs from libavformat's packets: %s %lld, theirs %lld (%s)\n",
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
  static const std::string path = ScratchPath("mp3scan");
  if (!WriteFile(path, data, size)) return 0;
  Format theirs_format = OpenAsMp3(path);
  if (!theirs_format) return 0;
  Format ours_format = OpenAsMp3(path);
  if (!ours_format) __builtin_trap();  // the same file opened a moment ago

  const PacketScan theirs = ScanPackets(theirs_format.get(), 0, kSpacing);
  Mp3ScanStats stats;
  const PacketScan ours = ScanMp3Packets(ours_format.get(), 0, kSpacing, {}, &stats);
  if (ours.samples != theirs.samples) Differ("samples", ours.samples, theirs.samples, stats);
  if (ours.skip_start != theirs.skip_start)
    Differ("skip_start", ours.skip_start, theirs.skip_start, stats);
  if (ours.skip_end != theirs.skip_end) Differ("skip_end", ours.skip_end, theirs.skip_end, stats);
  if (ours.index.size() != theirs.index.size())
    Differ("index entries", int64_t(ours.index.size()), int64_t(theirs.index.size()), stats);
  for (size_t i = 0; i < ours.index.size(); ++i) {
    if (ours.index[i].sample != theirs.index[i].sample)
      Differ("entry sample", ours.index[i].sample, theirs.index[i].sample, stats);
    if (ours.index[i].pos != theirs.index[i].pos)
      Differ("entry pos", ours.index[i].pos, theirs.index[i].pos, stats);
  }
  if (stats.framed && stats.bytes_read > int64_t(size) + (int64_t{1} << 20)) __builtin_trap();
  if (stats.framed) {
    const Decoded decoded = DecodedSamples(path);
    if (decoded.samples > ours.samples)
      Differ("samples below the decode's", ours.samples, decoded.samples, stats);
    if (decoded.packetwise && decoded.samples != ours.samples)
      Differ("samples other than the decode's", ours.samples, decoded.samples, stats);
  }
  return 0;
}
