#include "media/formats/ogg/OggChain.h"

#include <algorithm>
#include <cstring>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/vorbis_parser.h>
#include <libavformat/avformat.h>
#include <libavutil/intreadwrite.h>
}

namespace {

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

AVVorbisParseContext *VorbisParser(const AVStream *st) {
  if (st->codecpar->codec_id == AV_CODEC_ID_VORBIS && st->codecpar->extradata)
    return av_vorbis_parse_init(st->codecpar->extradata, st->codecpar->extradata_size);
  return nullptr;
}

}  // namespace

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

OggChainScan::OggChainScan(const AVStream *stream)
    : st(stream),
      vorbis(VorbisParser(stream)),
      chainable(vorbis || st->codecpar->codec_id == AV_CODEC_ID_OPUS),
      count(stream) {}

OggChainScan::~OggChainScan() {
  av_vorbis_parse_free(&vorbis);
}

bool OggChainScan::Saw(const AVPacket &packet) {
  const AVPacket *pkt = &packet;
  // FFmpeg 5.1 hands a later part's headers over as packets, timed as nothing.
  if (InBandHeader(st, pkt)) {
    count.Next(pkt);
    after_headers = true;
    return true;
  }
  if (chainable) {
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
  return false;
}

int64_t OggChainScan::Samples(const AVPacket &packet) {
  const AVPacket *pkt = &packet;
  return vorbis && pkt->data ? av_vorbis_parse_frame(vorbis, pkt->data, pkt->size) : -1;
}

void OggChainScan::End(AVFormatContext &format) {
  if (links.size() > 1 && format.pb) {
    for (ChainLink &link : links) link.from = BeginningPage(format.pb, link.from, link.pos);
    found_ = std::move(links);
  }
}
