#include "media/tools/PacketIndex.h"

#include <algorithm>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/intreadwrite.h>
}

int64_t PacketScan::Length() const {
  return std::max<int64_t>(0, samples - skip_start - skip_end);
}

const IndexEntry &PacketScan::At(int64_t sample) const {
  auto it = std::upper_bound(index.begin(), index.end(), sample,
                             [](int64_t s, const IndexEntry &e) { return s < e.sample; });
  return it == index.begin() ? index.front() : *(it - 1);
}

int64_t MpegAudioFrameSamples(const uint8_t *data, size_t size) {
  size_t at = 0;
  while (at < size && data[at] == 0) ++at;
  if (size - at < 4) return 0;
  const uint32_t h = AV_RB32(data + at);
  if ((h & 0xffe00000u) != 0xffe00000u || (h & (3u << 19)) == 1u << 19 ||
      (h & (3u << 17)) == 0 || (h & (0xfu << 12)) == 0xfu << 12 || (h & (0xfu << 12)) == 0 ||
      (h & (3u << 10)) == 3u << 10)
    return 0;
  const int layer = 4 - int((h >> 17) & 3);
  const bool lsf = (h & (1u << 19)) == 0;  // MPEG-2 or 2.5
  return layer == 1 ? 384 : layer == 2 || !lsf ? 1152 : 576;
}

bool MpegAudioDecodes(const uint8_t *data, size_t size) {
  return MpegAudioFrameSamples(data, size) > 0;
}

int64_t PacketSamples(const AVStream *st, const AVPacket *pkt) {
  // The mpegaudio parser keeps junk in front of the next frame; the decoder drops such a
  // packet ("Header missing"), so it plays none of the packet's duration. Otherwise it
  // decodes what the frame's own header says, where the parser's duration may be the last
  // header's it took in (a first frame of another layer).
  const AVCodecID id = st->codecpar->codec_id;
  if (id == AV_CODEC_ID_MP1 || id == AV_CODEC_ID_MP2 || id == AV_CODEC_ID_MP3)
    return MpegAudioFrameSamples(pkt->data, pkt->data ? size_t(std::max(pkt->size, 0)) : 0);
  const AVRational per_sample{1, st->codecpar->sample_rate};
  return pkt->duration > 0 ? av_rescale_q(pkt->duration, st->time_base, per_sample)
                           : av_get_audio_frame_duration2(st->codecpar, pkt->size);
}

PacketScan ScanPackets(AVFormatContext *format, int stream, int64_t spacing,
                       const ScanHooks &hooks) {
  PacketScan scan;
  const AVStream *st = format->streams[stream];
  AVPacket *pkt = av_packet_alloc();
  if (!pkt) return scan;
  int64_t published = -1;  // samples at the last hand-over; none yet
  auto publish = [&] {
    if (hooks.progress) hooks.progress(scan);
    published = scan.samples;
  };
  bool cancelled = false;
  for (;;) {
    if (hooks.cancel && hooks.cancel->load(std::memory_order_relaxed)) {
      cancelled = true;
      break;
    }
    if (av_read_frame(format, pkt) < 0) break;
    if (pkt->stream_index == stream) {
      const int64_t n = PacketSamples(st, pkt);
      if (n > 0) {
        if (scan.index.empty() || scan.samples - scan.index.back().sample >= spacing)
          scan.index.push_back({scan.samples, pkt->pos});
        scan.samples += n;
      }
      size_t size = 0;
      const uint8_t *skip = av_packet_get_side_data(pkt, AV_PKT_DATA_SKIP_SAMPLES, &size);
      if (skip && size >= 8) {
        // The decoder carries the start skip on to the next frame, but trims padding only
        // from a frame the packet itself yields.
        scan.skip_start += AV_RL32(skip);
        if (n > 0) scan.skip_end += AV_RL32(skip + 4);
      }
      if (hooks.progress && !scan.index.empty() &&
          (published < 0 || scan.samples - published >= hooks.publish_samples))
        publish();
    }
    av_packet_unref(pkt);
  }
  av_packet_free(&pkt);
  scan.complete = !cancelled;
  scan.index.shrink_to_fit();
  publish();
  return scan;
}

PacketScan ScanFramed(AVFormatContext *format, int stream, int64_t spacing, const ScanHooks &hooks,
                      const std::function<FramerStep(FramedPacket &packet)> &next,
                      bool *framed) {
  bool ignored = false;
  if (!framed) framed = &ignored;
  *framed = false;
  AVIOContext *pb = format->pb;
  const int64_t resume = pb ? avio_tell(pb) : -1;
  // Hands over as ScanPackets does: after the first entry, every publish_samples, at the end.
  PacketScan scan;
  int64_t published = -1;
  auto publish = [&] {
    if (hooks.progress) hooks.progress(scan);
    published = scan.samples;
  };
  FramedPacket packet;
  FramerStep step = FramerStep::kEnd;
  bool cancelled = false;
  for (;;) {
    if (hooks.cancel && hooks.cancel->load(std::memory_order_relaxed)) {
      cancelled = true;
      break;
    }
    if ((step = next(packet)) != FramerStep::kPacket) break;
    if (packet.samples > 0) {
      if (scan.index.empty() || scan.samples - scan.index.back().sample >= spacing)
        scan.index.push_back({scan.samples, packet.pos});
      scan.samples += packet.samples;
    }
    scan.skip_start += packet.skip_start;
    scan.skip_end += packet.skip_end;
    if (hooks.progress && !scan.index.empty() &&
        (published < 0 || scan.samples - published >= hooks.publish_samples))
      publish();
  }
  if (cancelled || step == FramerStep::kEnd) {
    *framed = !cancelled;
    scan.complete = !cancelled;
    scan.index.shrink_to_fit();
    publish();
    return scan;
  }

  // Unsure: libavformat counts from where its reader was. Up to where the framing got, its
  // packets are the framing's, so what was handed over already is not handed over again.
  if (resume < 0 || avio_seek(pb, resume, SEEK_SET) < 0) {
    publish();
    return scan;
  }
  ScanHooks rest = hooks;
  const PacketScan so_far = scan;
  if (hooks.progress)
    rest.progress = [&](const PacketScan &theirs) {
      if (published < 0 || theirs.samples >= published) hooks.progress(theirs);
    };
  PacketScan theirs = ScanPackets(format, stream, spacing, rest);
  if (published >= 0 && theirs.samples < published) {
    // Stopped before it caught up: what was handed over stands.
    scan = so_far;
    publish();
    return scan;
  }
  return theirs;
}
