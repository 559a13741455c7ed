#include "media/decoder/TimestampJumps.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/vorbis_parser.h>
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

// The first page marked as a stream's beginning between `from` and `to`, where a chained ogg's
// part starts with its headers; `from` where there is none.
int64_t BeginningPage(AVIOContext *pb, int64_t from, int64_t to) {
  if (to <= from || avio_seek(pb, from, SEEK_SET) < 0) return from;
  std::vector<uint8_t> bytes(size_t(to - from));
  const int got = avio_read(pb, bytes.data(), int(bytes.size()));
  for (int i = 0; i + 6 <= got; ++i)
    if (std::memcmp(&bytes[size_t(i)], "OggS", 4) == 0 && bytes[size_t(i) + 4] == 0 &&
        (bytes[size_t(i) + 5] & 2))
      return from + i;
  return from;
}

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

PacketCounter::PacketCounter(const AVStream *st) : stream_(st) {
  if (st->codecpar->codec_id == AV_CODEC_ID_VORBIS && st->codecpar->extradata)
    vorbis_ = av_vorbis_parse_init(st->codecpar->extradata, st->codecpar->extradata_size);
}

PacketCounter::~PacketCounter() {
  av_vorbis_parse_free(&vorbis_);
}

bool InBandHeader(const AVStream *st, const AVPacket *pkt) {
  return st->codecpar->codec_id == AV_CODEC_ID_VORBIS && pkt->data && pkt->size > 0 &&
         (pkt->data[0] & 1);
}

int64_t PacketCounter::Next(const AVPacket *pkt) {
  if (vorbis_ && InBandHeader(stream_, pkt)) {
    av_vorbis_parse_reset(vorbis_);
    return 0;
  }
  const AVRational per_sample{1, stream_->codecpar->sample_rate};
  const int parsed = vorbis_ && pkt->data ? av_vorbis_parse_frame(vorbis_, pkt->data, pkt->size) : -1;
  int64_t n = parsed >= 0 ? parsed : av_rescale_q(pkt->duration, stream_->time_base, per_sample);
  // The parser times the first vorbis packet by the short block it overlaps; the decoder has
  // nothing to overlap it with.
  if (vorbis_ && std::exchange(first_, false)) n = 0;
  size_t size = 0;
  const uint8_t *skip = av_packet_get_side_data(pkt, AV_PKT_DATA_SKIP_SAMPLES, &size);
  // The ogg reader's durations (opus) already leave out the padding at a part's end.
  if (skip && size >= 8) n -= int64_t(AV_RL32(skip)) + (parsed >= 0 ? int64_t(AV_RL32(skip + 4)) : 0);
  return std::max<int64_t>(0, n);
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
  // Each part of a chain starts with a packet that hands the decoder the part's headers.
  const bool chainable = vorbis || st->codecpar->codec_id == AV_CODEC_ID_OPUS;
  PacketCounter count(st);
  std::vector<ChainLink> links;
  int64_t straight = 0, link_pos = -1, link_from = -1, last_pos = 0;
  bool first = true, after_headers = false, link_restarts = false;
  while (!(hooks.cancel && hooks.cancel->load(std::memory_order_relaxed)) &&
         av_read_frame(format, pkt) >= 0) {
    if (hooks.progress && finder.Checked() - published >= hooks.publish_samples) {
      published = finder.Checked();
      hooks.progress(finder.Found(), published);
    }
    // FFmpeg 5.1 hands a later part's headers over as packets, timed as nothing.
    if (pkt->stream_index == stream && InBandHeader(st, pkt)) {
      count.Next(pkt);
      after_headers = true;
      av_packet_unref(pkt);
      continue;
    }
    if (pkt->stream_index == stream && chainable) {
      size_t size = 0;
      const bool restarts = std::exchange(after_headers, false);
      // FFmpeg 5.1 gives a later opus part nothing but its pre-skip, which only a part's
      // first packet bears.
      const uint8_t *skip = av_packet_get_side_data(pkt, AV_PKT_DATA_SKIP_SAMPLES, &size);
      const bool skips_start = skip && size >= 4 && AV_RL32(skip) > 0;
      const bool part_starts = first || restarts || skips_start ||
                               av_packet_get_side_data(pkt, AV_PKT_DATA_NEW_EXTRADATA, &size);
      if (link_pos >= 0) links.push_back({link_pos, link_from, straight, link_restarts});
      link_pos = part_starts ? pkt->pos : -1;
      link_restarts = restarts;
      link_from = first ? 0 : last_pos;
      first = false;
      last_pos = pkt->pos;
      straight += count.Next(pkt);
    }
    if (pkt->stream_index == stream && pkt->pts != AV_NOPTS_VALUE) {
      const int parsed =
          vorbis && pkt->data ? av_vorbis_parse_frame(vorbis, pkt->data, pkt->size) : -1;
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
  av_vorbis_parse_free(&vorbis);
  TimestampJumps found = finder.Found();
  if (links.size() > 1 && format->pb) {
    for (ChainLink &link : links) link.from = BeginningPage(format->pb, link.from, link.pos);
    found.links = std::move(links);
    found.chained_length = straight;
  }
  if (hooks.progress && !(hooks.cancel && hooks.cancel->load())) hooks.progress(found, INT64_MAX);
  return found;
}
