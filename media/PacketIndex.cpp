/*
 * ScanPackets adds up packet lengths into a running sample count, which stamps the index entries
 * that At later searches. The growing result goes to the progress hook during the loop and is
 * returned at the end.
 */
#include "media/PacketIndex.h"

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
  // The search finds the first entry past `sample`, so the one before it is wanted: with entries
  // at 0 and 2304, 3000 gives 2304. The index must not be empty.
  auto it = std::upper_bound(index.begin(), index.end(), sample,
                             [](int64_t s, const IndexEntry &e) { return s < e.sample; });
  return it == index.begin() ? index.front() : *(it - 1);
}

int64_t PacketSamples(const AVStream *st, const AVPacket *pkt) {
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
        // Entries fall on packet starts, so gaps are `spacing` or more: 1152-sample packets with a
        // spacing of 2000 give 0, 2304, 4608.
        if (scan.index.empty() || scan.samples - scan.index.back().sample >= spacing)
          scan.index.push_back({scan.samples, pkt->pos});
        scan.samples += n;
      }
      size_t size = 0;
      const uint8_t *skip = av_packet_get_side_data(pkt, AV_PKT_DATA_SKIP_SAMPLES, &size);
      if (skip && size >= 8) {
        scan.skip_start += AV_RL32(skip);
        scan.skip_end += AV_RL32(skip + 4);
      }
      // The first hand-over waits for an entry, so At has something to return.
      if (hooks.progress && !scan.index.empty() &&
          (published < 0 || scan.samples - published >= hooks.publish_samples))
        publish();
    }
    av_packet_unref(pkt);
  }
  av_packet_free(&pkt);
  scan.complete = !cancelled;
  scan.index.shrink_to_fit();
  // Unconditional, so the hook also gets the final totals and `complete`, even after a cancel.
  publish();
  return scan;
}
