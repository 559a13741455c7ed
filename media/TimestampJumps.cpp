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

// Takes each packet's timestamp and byte position in file order, with the samples it decodes
// to, and notes where the timestamps start to lag behind the count for good. FFmpeg's vorbis
// timestamps are off for a single packet where the block size changes, and right again after
// it: a new distance counts once a second packet bears it out.
class JumpFinder {
 public:
  explicit JumpFinder(int64_t start) : start_(start) {}
  void Packet(int64_t pos, int64_t at, int64_t samples) {
    if (counted_ == AV_NOPTS_VALUE) counted_ = at;
    const int64_t ahead = counted_ - at;
    if (ahead == offset_) {
      seen_.reset();
    } else if (seen_ && seen_->offset == ahead) {
      offset_ = ahead;
      found_.jumps.push_back(*seen_);
      seen_.reset();
    } else {
      seen_ = TimestampJump{pos, at - start_ + ahead, ahead};
    }
    counted_ += samples;
  }
  TimestampJumps Found() const { return found_; }
  // Before this sample of a straight decode, what Found() holds is final.
  int64_t Checked() const {
    if (counted_ == AV_NOPTS_VALUE) return 0;
    return seen_ ? seen_->sample : counted_ - start_;
  }

 private:
  const int64_t start_;
  int64_t counted_ = AV_NOPTS_VALUE;  // where the packet starts by the count before it
  int64_t offset_ = 0;
  std::optional<TimestampJump> seen_;  // the first packet at a distance not yet borne out
  TimestampJumps found_;
};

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

TimestampJumps IndexTimestampJumps(const AVStream *st, int64_t packet_samples, int64_t start) {
  const AVRational per_sample{1, st->codecpar->sample_rate};
  // An audio track is mostly timed in its own samples: then no rescaling (10 ns an entry,
  // of 17 million at 100 hours).
  const bool in_samples = av_cmp_q(st->time_base, per_sample) == 0;
  JumpFinder finder(start);
  const int entries = avformat_index_get_entries_count(st);
  for (int i = 0; i < entries; ++i) {
    const AVIndexEntry *e = avformat_index_get_entry(const_cast<AVStream *>(st), i);
    finder.Packet(e->pos, in_samples ? e->timestamp : av_rescale_q(e->timestamp, st->time_base, per_sample),
                  packet_samples);
  }
  return finder.Found();
}

TimestampJumps ScanTimestampJumps(AVFormatContext *format, int stream, int64_t start,
                                  const JumpHooks &hooks) {
  const AVStream *st = format->streams[stream];
  const AVRational per_sample{1, st->codecpar->sample_rate};
  AVPacket *pkt = av_packet_alloc();
  if (!pkt) return {};
  // The ogg reader's vorbis durations are short where the block size changes (it reads only a
  // packet's first byte); the parser given the whole packet has what the decoder yields.
  AVVorbisParseContext *vorbis = nullptr;
  if (st->codecpar->codec_id == AV_CODEC_ID_VORBIS && st->codecpar->extradata)
    vorbis = av_vorbis_parse_init(st->codecpar->extradata, st->codecpar->extradata_size);
  JumpFinder finder(start);
  int64_t published = -1;
  while (!(hooks.cancel && hooks.cancel->load(std::memory_order_relaxed)) &&
         av_read_frame(format, pkt) >= 0) {
    if (hooks.progress && finder.Checked() - published >= hooks.publish_samples) {
      published = finder.Checked();
      hooks.progress(finder.Found(), published);
    }
    if (pkt->stream_index == stream && pkt->pts != AV_NOPTS_VALUE) {
      const int parsed =
          vorbis && pkt->data ? av_vorbis_parse_frame(vorbis, pkt->data, pkt->size) : -1;
      finder.Packet(pkt->pos, av_rescale_q(pkt->pts, st->time_base, per_sample),
                    parsed >= 0 ? parsed : av_rescale_q(pkt->duration, st->time_base, per_sample));
    }
    av_packet_unref(pkt);
  }
  av_packet_free(&pkt);
  av_vorbis_parse_free(&vorbis);
  if (hooks.progress && !(hooks.cancel && hooks.cancel->load()))
    hooks.progress(finder.Found(), INT64_MAX);
  return finder.Found();
}
