// Arbitrary bytes opened as an mp3 (the demuxer forced, so that every input reaches the
// framing): our own framing must count exactly what libavformat's packets count (samples,
// trimming and every index entry), or hand the file over to them. Any difference is a finding.
// Against a straight decode of the same file (untrimmed: trimming that overlaps on a short file
// is the decoder's to clip) the count must be equal wherever each packet counted yields just
// its count: a frame whose side information is damaged (as junk that looks like a header often
// is) is dropped by the decoder, and one of another layer yields another size. There the count
// may only be larger, never smaller.
#include <cstddef>
#include <cstdint>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

#include "fuzz/FramingCheck.h"
#include "fuzz/ScratchFile.h"
#include "media/formats/mp3/Mp3Scan.h"
#include "media/tools/PacketIndex.h"

namespace {

constexpr int64_t kSpacing = 11025;  // index spacing in samples, as the decoder's at 44.1 kHz

// One stream only: the decode below reads every packet as the audio's.
Format OpenAsMp3(const std::string &path) {
  Format format = OpenForced(path, "mp3");
  if (format && format->nb_streams != 1) return nullptr;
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
  CheckSameScan("mp3", ours, theirs, stats);
  if (stats.framed && stats.bytes_read > int64_t(size) + (int64_t{1} << 20)) __builtin_trap();
  if (stats.framed) {
    const Decoded decoded = DecodedSamples(path);
    if (decoded.samples > ours.samples)
      Differ("mp3", "samples below the decode's", ours.samples, decoded.samples, stats);
    if (decoded.packetwise && decoded.samples != ours.samples)
      Differ("mp3", "samples other than the decode's", ours.samples, decoded.samples, stats);
  }
  return 0;
}
