#include "media/TimestampJumps.h"

#include <algorithm>
#include <optional>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/vorbis_parser.h>
#include <libavformat/avformat.h>
}

namespace {

// The offset of the last jump at or before `value`, as ordered by `before`.
template <typename Value, typename Before>
int64_t OffsetAt(const std::vector<TimestampJump> &jumps, const Value &value, Before before) {
  auto it = std::upper_bound(jumps.begin(), jumps.end(), value, before);
  return it == jumps.begin() ? 0 : (it - 1)->offset;
}

int64_t Pos(int64_t pos) { return pos; }
int64_t Pos(const TimestampJump &j) { return j.pos; }

}  // namespace

int64_t TimestampJumps::AtPos(int64_t pos) const {
  return OffsetAt(jumps, pos, [](int64_t v, const TimestampJump &j) { return v < j.pos; });
}

bool TimestampJumps::IsJoin(int64_t pos) const {
  return std::binary_search(jumps.begin(), jumps.end(), pos,
                            [](const auto &a, const auto &b) { return Pos(a) < Pos(b); });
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
  // The ogg reader's vorbis durations are short where the block size changes (it reads only a
  // packet's first byte); the parser given the whole packet has what the decoder yields.
  AVVorbisParseContext *vorbis = nullptr;
  if (st->codecpar->codec_id == AV_CODEC_ID_VORBIS && st->codecpar->extradata)
    vorbis = av_vorbis_parse_init(st->codecpar->extradata, st->codecpar->extradata_size);
  // Each packet's place by the durations of those before it; the timestamps should be as far
  // from it as they were before. FFmpeg's vorbis timestamps are off for a single packet where
  // the block size changes, and right again after it: a new distance counts once a second
  // packet bears it out.
  int64_t counted = AV_NOPTS_VALUE;
  int64_t offset = 0;
  std::optional<TimestampJump> seen;  // the first packet at a distance not yet borne out
  while (av_read_frame(format, pkt) >= 0) {
    if (pkt->stream_index == stream && pkt->pts != AV_NOPTS_VALUE) {
      const int64_t at = av_rescale_q(pkt->pts, st->time_base, per_sample);
      if (counted == AV_NOPTS_VALUE) counted = at;
      const int64_t ahead = counted - at;
      if (ahead == offset) {
        seen.reset();
      } else if (seen && seen->offset == ahead) {
        offset = ahead;
        found.jumps.push_back(*seen);
        seen.reset();
      } else {
        seen = TimestampJump{pkt->pos, at - start + ahead, ahead};
      }
      const int parsed = vorbis && pkt->data ? av_vorbis_parse_frame(vorbis, pkt->data, pkt->size) : -1;
      counted += parsed >= 0 ? parsed : av_rescale_q(pkt->duration, st->time_base, per_sample);
    }
    av_packet_unref(pkt);
  }
  av_packet_free(&pkt);
  av_vorbis_parse_free(&vorbis);
  return found;
}
