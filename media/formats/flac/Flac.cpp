// flac: each frame bears its number, so the timestamps give exact seeks and the length. But a
// flac joined from parts keeps the first part's STREAMINFO, and each part numbers its frames
// from 0 again: there neither the length nor the seeks can come from the timestamps, and the
// positions are counted from the frames instead (media/formats/Counted.h), on the index
// thread, by a framing of our own (media/formats/flac/FlacFrames.h). The open finds a join by
// reading the frame numbers at a few byte positions; until the count has ended, the length of
// a joined file is its first part's.
//
// Threads: as CountedFile's for a joined file, else none of its own; the probes run at the
// open, through the decoder's reader, which they leave at the first packet.

#include <cmath>
#include <cstring>

#include "media/formats/Counted.h"
#include "media/formats/flac/FlacFrames.h"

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
// How far a probe strays into its stretch of the file (a fraction of it), and the sequence
// that spreads the strays.
constexpr double kProbeStray = 0.8;
constexpr double kGolden = 0.6180339887498949;

// Whether the timestamps of packets at spread byte positions ever fall back; leaves the reader
// at the first packet. The positions stray within their stretch of the file by a golden-ratio
// sequence: on an even grid, parts of a length the grid divides (100 parts and 33 probes) put
// every probe a little further into its part than the one before.
bool FrameNumbersRestart(const OpenedFile &file) {
  AVFormatContext *f = file.format;
  AVPacket *packet = av_packet_alloc();
  if (!packet) return false;
  const int64_t size = avio_size(f->pb);
  int64_t first_pos = -1, last = AV_NOPTS_VALUE;
  bool restarts = false;
  for (int probe = 0; probe <= kJoinProbes && !restarts; ++probe) {
    const double stray = kProbeStray * std::fmod(probe * kGolden, 1.0);
    const auto at = static_cast<int64_t>(double(size) * (probe + stray) / (kJoinProbes + 1));
    if (probe > 0 && av_seek_frame(f, file.index, at, AVSEEK_FLAG_BYTE) < 0) break;
    for (int packets = 0; packets < kProbePackets; ++packets) {
      if (av_read_frame(f, packet) < 0) break;
      const bool ours = packet->stream_index == file.index && packet->pts != AV_NOPTS_VALUE;
      if (ours) {
        if (first_pos < 0) first_pos = packet->pos;
        restarts = last != AV_NOPTS_VALUE && packet->pts < last;
        last = packet->pts;
      }
      av_packet_unref(packet);
      if (ours) break;
    }
  }
  av_packet_free(&packet);
  if (first_pos >= 0) av_seek_frame(f, file.index, first_pos, AVSEEK_FLAG_BYTE);
  return restarts;
}

std::unique_ptr<ContainerFile> Open(const OpenedFile &file) {
  if (!FrameNumbersRestart(file)) return std::make_unique<TimedFile>(file);
  // Until the count ends, the first part's STREAMINFO is all the length there is.
  PacketScan expected;
  expected.samples = StatedSamples(file);
  return std::make_unique<CountedFile>(
      file, expected, false, CodecWarmUp(file.stream->codecpar),
      [](AVFormatContext *format, int stream, int64_t spacing, const ScanHooks &hooks) {
        return ScanFlacFrames(format, stream, spacing, hooks);
      });
}

}  // namespace

ContainerKind FlacContainer() {
  return {nullptr,
          [](const AVFormatContext *format) { return std::strcmp(format->iformat->name, "flac") == 0; },
          Open};
}
