// Arbitrary bytes as an mp4: our reading of its edit lists must be bounded and, wherever it
// lets FFmpeg apply them the simple way and the packet index bears that out, the first audio
// stream must decode to the very samples the full way gives. Any difference is a finding.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

#include "fuzz/ScratchFile.h"
#include "media/formats/mp4/Mp4Edits.h"

namespace {

struct FormatCloser {
  void operator()(AVFormatContext *f) const { avformat_close_input(&f); }
};
using Format = std::unique_ptr<AVFormatContext, FormatCloser>;

Format Open(const std::string &path, bool simple) {
  AVDictionary *options = nullptr;
  if (simple) av_dict_set(&options, "advanced_editlist", "0", 0);
  AVFormatContext *raw = nullptr;
  const int err = avformat_open_input(&raw, path.c_str(), av_find_input_format("mp4"), &options);
  av_dict_free(&options);
  return err < 0 ? nullptr : Format(raw);
}

// The first channel's bytes of every decoded frame of the first audio stream; empty where
// anything fails.
std::string Decode(AVFormatContext *format) {
  std::string out;
  int si = -1;
  for (unsigned i = 0; i < format->nb_streams && si < 0; ++i)
    if (format->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) si = int(i);
  if (si < 0) return out;
  const AVStream *st = format->streams[si];
  const AVCodec *codec = avcodec_find_decoder(st->codecpar->codec_id);
  if (!codec || st->codecpar->sample_rate <= 0) return out;
  AVCodecContext *dec = avcodec_alloc_context3(codec);
  AVPacket *pkt = av_packet_alloc();
  AVFrame *frame = av_frame_alloc();
  if (dec && pkt && frame && avcodec_parameters_to_context(dec, st->codecpar) >= 0 &&
      (dec->pkt_timebase = st->time_base, avcodec_open2(dec, codec, nullptr) >= 0)) {
    auto drain = [&] {
      while (avcodec_receive_frame(dec, frame) == 0) {
        const auto fmt = AVSampleFormat(frame->format);
        const int64_t bytes = int64_t(av_get_bytes_per_sample(fmt)) *
                              (av_sample_fmt_is_planar(fmt) ? 1 : frame->ch_layout.nb_channels);
        out.append(reinterpret_cast<const char *>(frame->extended_data[0]),
                   size_t(frame->nb_samples * bytes));
      }
    };
    while (av_read_frame(format, pkt) >= 0) {
      if (pkt->stream_index == si) avcodec_send_packet(dec, pkt);
      av_packet_unref(pkt);
      drain();
    }
    avcodec_send_packet(dec, nullptr);
    drain();
  }
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&dec);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  av_log_set_level(AV_LOG_QUIET);
  av_max_alloc(size_t{64} << 20);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const std::string path = ScratchPath("mp4edits");
  if (!WriteFile(path, data, size)) return 0;
  const std::optional<Mp4Edits> edits = ReadMp4Edits(
      [&](int64_t pos, uint8_t *dst, size_t n) -> int64_t {
        if (pos < 0 || uint64_t(pos) > size) return -1;
        const size_t got = std::min(n, size - size_t(pos));
        std::memcpy(dst, data + pos, got);
        return int64_t(got);
      },
      int64_t(size));
  if (!edits || !SimpleEditsMayDo(*edits)) return 0;
  Format simple = Open(path, true);
  if (!simple || !SimpleEditsHold(*edits, simple.get())) return 0;
  Format full = Open(path, false);
  if (!full) __builtin_trap();  // the full way refuses what the simple way reads
  if (Decode(simple.get()) != Decode(full.get())) __builtin_trap();
  return 0;
}
