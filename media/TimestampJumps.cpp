#include "media/TimestampJumps.h"

#include <algorithm>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace {

// The offset of the last jump at or before `value`, as ordered by `before`.
template <typename Value, typename Before>
int64_t OffsetAt(const std::vector<TimestampJump> &jumps, const Value &value, Before before) {
  auto it = std::upper_bound(jumps.begin(), jumps.end(), value, before);
  return it == jumps.begin() ? 0 : (it - 1)->offset;
}

}  // namespace

int64_t TimestampJumps::At(int64_t pos, int64_t ts) const {
  return OffsetAt(jumps, std::make_pair(pos, ts),
                  [](const std::pair<int64_t, int64_t> &v, const TimestampJump &j) {
                    return v < std::make_pair(j.pos, j.ts);
                  });
}

int64_t TimestampJumps::AtSample(int64_t sample) const {
  return OffsetAt(jumps, sample, [](int64_t v, const TimestampJump &j) { return v < j.sample; });
}

TimestampJumps ScanTimestampJumps(AVFormatContext *format, int stream, int64_t start) {
  TimestampJumps found;
  const AVStream *st = format->streams[stream];
  const AVRational per_sample{1, st->codecpar->sample_rate};
  AVPacket *pkt = av_packet_alloc();
  if (!pkt) return found;
  int64_t expected = AV_NOPTS_VALUE;  // where the packets so far end, in samples
  int64_t offset = 0;
  while (av_read_frame(format, pkt) >= 0) {
    if (pkt->stream_index == stream && pkt->pts != AV_NOPTS_VALUE) {
      const int64_t at = av_rescale_q(pkt->pts, st->time_base, per_sample);
      if (expected != AV_NOPTS_VALUE && at != expected) {
        offset += expected - at;
        found.jumps.push_back({pkt->pos, at, at - start + offset, offset});
      }
      expected = at + av_rescale_q(pkt->duration, st->time_base, per_sample);
    }
    av_packet_unref(pkt);
  }
  av_packet_free(&pkt);
  return found;
}
