#include "media/formats/Counted.h"

#include <chrono>

#include "media/Exceptions.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/intreadwrite.h>
}

namespace {

// Entries FFmpeg's own seek index may hold where ours is used: seeks go by byte through ours,
// so FFmpeg's (up to 1 MB per stream, built as packets are read) is only held down.
constexpr unsigned kFfmpegIndexEntries = 64;
// A seek waits for the count this far past its target, beyond any padding the end may trim.
constexpr int64_t kReachMs = 1000;
// Packets read at the open for the first one that decodes to sound.
constexpr int kFirstPackets = 64;

}  // namespace

PacketScan FirstPacket(const OpenedFile &file) {
  PacketScan first;
  AVPacket *packet = av_packet_alloc();
  if (!packet) throw EMCIDeviceError("The file is not a sound file that can be played");
  for (int packets = 0; first.index.empty() && packets < kFirstPackets &&
                        av_read_frame(file.format, packet) >= 0;
       ++packets) {
    if (packet->stream_index == file.index) {
      size_t size = 0;
      const uint8_t *skip = av_packet_get_side_data(packet, AV_PKT_DATA_SKIP_SAMPLES, &size);
      if (skip && size >= 8) first.skip_start += AV_RL32(skip);
      if (PacketSamples(file.stream, packet) > 0) first.index.push_back({0, packet->pos});
    }
    av_packet_unref(packet);
  }
  av_packet_free(&packet);
  if (first.index.empty()) throw EMCIDeviceError("The file has no sound in it");
  return first;
}

int64_t StatedSamples(const OpenedFile &file) {
  if (file.stream->duration != AV_NOPTS_VALUE && file.stream->duration > 0)
    return av_rescale_q(file.stream->duration, file.stream->time_base, AVRational{1, file.rate});
  if (file.format->duration != AV_NOPTS_VALUE && file.format->duration > 0)
    return av_rescale(file.format->duration, file.rate, AV_TIME_BASE);
  return 0;
}

CountedFile::CountedFile(const OpenedFile &file, const std::optional<PacketScan> &expected,
                         bool from_header, int64_t warm_up, IndexBuilder::Scanner scan)
    : warm_up_(warm_up), rate_(file.rate), from_header_(from_header) {
  file.format->max_index_size = kFfmpegIndexEntries * sizeof(AVIndexEntry);
  if (!expected) {
    scan_ = scan(file.format, file.index, file.IndexSpacing(), {});
    if (scan_.index.empty()) throw EMCIDeviceError("The file has no sound in it");
    skip_start_ = scan_.skip_start;
    SetLength(scan_.Length(), true);
    return;
  }
  const PacketScan first = FirstPacket(file);
  skip_start_ = from_header ? expected->skip_start : first.skip_start;
  // A header's length is final from the open on. (A frame lost to damage inside the file
  // leaves its byte count true: the length stays the header's, and the sound ends a frame
  // early, as a straight decode's does.)
  SetLength(std::max<int64_t>(0, expected->samples - skip_start_ - expected->skip_end),
            from_header);
  index_ = std::make_unique<IndexBuilder>(
      file.file.url, file.IndexSpacing(), first.index.front(), expected->samples,
      std::move(scan), [this, fallback = Length()](const IndexBuilder::Progress &p) {
        MakeFinal(p.counts.complete ? p.counts.Length() : fallback);
      });
}

void CountedFile::Reach(int64_t sample) {
  if (index_) index_->At(sample + skip_start_ + kReachMs * rate_ / 1000);
}

void CountedFile::AddStats(DecoderStats &stats, bool wait) const {
  if (!index_) {
    ContainerFile::AddStats(stats, wait);
    stats.scanned = true;
    stats.index_bytes = scan_.Bytes();
    stats.index_complete = true;
    stats.indexed_samples = scan_.samples;
    stats.scanned_length = scan_.Length();
    stats.scanned_skip_start = scan_.skip_start;
    return;
  }
  const IndexBuilder::Progress p = wait ? index_->WaitForEnd() : index_->Now();
  if (wait) WaitFinal();
  ContainerFile::AddStats(stats, wait);
  stats.scanned = !from_header_;
  stats.from_header = from_header_;
  stats.index_bytes = p.bytes;
  stats.indexed_samples = p.samples;
  stats.index_awaited = p.awaited;
  stats.index_complete = p.ended && p.counts.complete;
  stats.passing = !p.ended;
  if (stats.index_complete) {
    stats.scanned_length = p.counts.Length();
    stats.scanned_skip_start = p.counts.skip_start;
  }
}
