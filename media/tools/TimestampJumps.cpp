#include "media/tools/TimestampJumps.h"

#include <algorithm>
#include <optional>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/intreadwrite.h>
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

JumpFinder::JumpFinder(int64_t start) : start_(start) {}

static_assert(AV_NOPTS_VALUE == INT64_MIN);

void JumpFinder::Moved(int64_t pos, int64_t at, int64_t samples) {
  if (counted_ == kNone) counted_ = at;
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

int64_t JumpFinder::Checked() const {
  if (counted_ == kNone) return 0;
  return seen_ ? seen_->sample : counted_ - start_;
}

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
  auto *stream = const_cast<AVStream *>(st);
  const int entries = avformat_index_get_entries_count(st);
  auto time = [&](const AVIndexEntry &e) {
    return in_samples ? e.timestamp : av_rescale_q(e.timestamp, st->time_base, per_sample);
  };
  // FFmpeg keeps its index as one array: read it as that where the ends bear it out, not
  // through a library call an entry (half the walk's time at 100 hours).
  const AVIndexEntry *first = entries > 0 ? avformat_index_get_entry(stream, 0) : nullptr;
  if (first && avformat_index_get_entry(stream, entries - 1) == first + (entries - 1)) {
    for (const AVIndexEntry *e = first; e != first + entries; ++e)
      finder.Packet(e->pos, time(*e), packet_samples);
    return finder.Found();
  }
  for (int i = 0; i < entries; ++i) {
    const AVIndexEntry *e = avformat_index_get_entry(stream, i);
    finder.Packet(e->pos, time(*e), packet_samples);
  }
  return finder.Found();
}

TimestampJumps ScanTimestampJumps(AVFormatContext *format, int stream, int64_t start,
                                  const JumpHooks &hooks, JumpScanHelp *help) {
  const AVStream *st = format->streams[stream];
  const AVRational per_sample{1, st->codecpar->sample_rate};
  AVPacket *pkt = av_packet_alloc();
  if (!pkt) return {};
  JumpFinder finder(start);
  int64_t published = -1;
  while (!(hooks.cancel && hooks.cancel->load(std::memory_order_relaxed)) &&
         av_read_frame(format, pkt) >= 0) {
    if (hooks.progress && finder.Checked() - published >= hooks.publish_samples) {
      published = finder.Checked();
      hooks.progress(finder.Found(), published);
    }
    if (pkt->stream_index == stream && help && help->Saw(*pkt)) {
      av_packet_unref(pkt);
      continue;
    }
    if (pkt->stream_index == stream && pkt->pts != AV_NOPTS_VALUE) {
      const int64_t parsed = help ? help->Samples(*pkt) : -1;
      int64_t n = parsed >= 0 ? parsed : av_rescale_q(pkt->duration, st->time_base, per_sample);
      // A page marked as the end before the end (a file cut and glued again) has its last
      // packet trimmed in a straight decode too, and the timestamps go on from there.
      size_t size = 0;
      const uint8_t *skip = av_packet_get_side_data(pkt, AV_PKT_DATA_SKIP_SAMPLES, &size);
      if (skip && size >= 8) n = std::max<int64_t>(0, n - int64_t(AV_RL32(skip + 4)));
      finder.Packet(pkt->pos, av_rescale_q(pkt->pts, st->time_base, per_sample), n);
    }
    av_packet_unref(pkt);
  }
  av_packet_free(&pkt);
  if (help) help->End(*format);
  const TimestampJumps found = finder.Found();
  if (hooks.progress && !(hooks.cancel && hooks.cancel->load())) hooks.progress(found, INT64_MAX);
  return found;
}
