// flac: each frame bears its number, so the timestamps give exact seeks and the length. But a
// flac joined from parts keeps the first part's STREAMINFO, and each part numbers its frames
// from 0 again: there neither the length nor the seeks can come from the timestamps, and the
// positions are counted from the packets instead (media/formats/Counted.h), on the index
// thread. The open finds a join by reading the frame numbers at a few byte positions; until
// the count has ended, the length of a joined file is estimated from the last of them.
//
// Threads: as CountedFile's for a joined file, else none of its own; the probes run at the
// open, through the decoder's reader, which they leave at the first packet.

#include <cstring>

#include "media/formats/Counted.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace {

// Byte positions at which the frame numbers are read to find joined parts: a join lies
// unseen only where every probe after it finds a frame number above the one before.
constexpr int kJoinProbes = 32;
// Packets read at each probe for one of the stream's.
constexpr int kProbePackets = 64;

// Where the timestamps of packets at evenly spread byte positions fall back: the samples a
// whole file of parts like those before it would hold (0 when they never fall back). Leaves
// the reader at the first packet.
int64_t JoinedEstimate(const OpenedFile &file) {
  AVFormatContext *f = file.format;
  AVPacket *packet = av_packet_alloc();
  if (!packet) return 0;
  const int64_t size = avio_size(f->pb);
  int64_t first_pos = -1, last = AV_NOPTS_VALUE, last_pos = -1, estimate = 0;
  for (int probe = 0; probe <= kJoinProbes && estimate == 0; ++probe) {
    if (probe > 0 &&
        av_seek_frame(f, file.index, size * probe / (kJoinProbes + 1), AVSEEK_FLAG_BYTE) < 0)
      break;
    for (int packets = 0; packets < kProbePackets; ++packets) {
      if (av_read_frame(f, packet) < 0) break;
      const bool ours = packet->stream_index == file.index && packet->pts != AV_NOPTS_VALUE;
      if (ours) {
        if (first_pos < 0) first_pos = packet->pos;
        if (last != AV_NOPTS_VALUE && packet->pts < last) {
          // The parts so far hold `last` samples in `last_pos` bytes; the rest alike.
          const int64_t samples =
              av_rescale_q(last, file.stream->time_base, AVRational{1, file.rate});
          estimate = std::max<int64_t>(1, last_pos > first_pos
                                               ? av_rescale(samples, size - first_pos,
                                                            last_pos - first_pos)
                                               : samples);
        }
        last = packet->pts;
        last_pos = packet->pos;
      }
      av_packet_unref(packet);
      if (ours) break;
    }
  }
  av_packet_free(&packet);
  if (first_pos >= 0) av_seek_frame(f, file.index, first_pos, AVSEEK_FLAG_BYTE);
  return estimate;
}

std::unique_ptr<ContainerFile> Open(const OpenedFile &file) {
  const int64_t joined = JoinedEstimate(file);
  if (joined == 0) return std::make_unique<TimedFile>(file);
  PacketScan expected;
  expected.samples = joined;
  return std::make_unique<CountedFile>(
      file, expected, false, CodecWarmUp(file.stream->codecpar),
      ScanPackets);
}

}  // namespace

ContainerKind FlacContainer() {
  return {nullptr,
          [](const AVFormatContext *format) { return std::strcmp(format->iformat->name, "flac") == 0; },
          Open};
}
