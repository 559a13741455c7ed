// mp3: FFmpeg's timestamps after a seek are guesses from the bitrate, and so is any length it
// takes from the bitrate. Positions are counted from the packets, which our own framing
// (media/formats/mp3/Mp3Scan.h) reads on the index thread far faster than libavformat does. The
// length the open gives is the encoder's header (media/formats/mp3/Mp3InfoHeader.h) where the file
// bears it out, final at once: the count on the index thread serves the seeks. (A frame lost to
// damage inside the file leaves the header's byte count true, and the sound ends a frame before
// the header's length.) Without a header the open counts (media/formats/Counted.h).
//
// Threads: as CountedFile's (media/formats/Counted.h); the header is read at the open, on the
// opening thread, through a reader of its own.

#include <cstring>
#include <optional>

#include "media/formats/mp3/Mp3InfoHeader.h"
#include "media/formats/mp3/Mp3Scan.h"
#include "media/formats/Counted.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace {

// The mp3's own header, where the file and FFmpeg's reader agree with it: FFmpeg took its
// duration from the same header (so it trims what the header says), and the byte count
// matches the file.
std::optional<Mp3InfoHeader> TrustedHeader(const OpenedFile &file) {
  std::optional<Mp3InfoHeader> header;
  if (file.stream->codecpar->codec_id != AV_CODEC_ID_MP3 || !file.file.opened) return header;
  file.file.Read([&](const ReadAt &read, int64_t size) { header = ReadMp3InfoHeader(read, size); });
  if (!header || header->rate != file.rate || file.stream->duration == AV_NOPTS_VALUE ||
      file.format->duration_estimation_method != AVFMT_DURATION_FROM_STREAM ||
      !header->IsReadersDuration(StatedSamples(file)))
    return std::nullopt;
  return header;
}

std::unique_ptr<ContainerFile> Open(const OpenedFile &file) {
  std::optional<PacketScan> expected;
  if (const std::optional<Mp3InfoHeader> header = TrustedHeader(file)) {
    expected.emplace();
    expected->samples = header->samples;
    expected->skip_start = header->skip_start;
    expected->skip_end = header->skip_end;
  }
  return std::make_unique<CountedFile>(
      file, expected, expected.has_value(), CodecWarmUp(file.stream->codecpar),
      [](AVFormatContext *format, int stream, int64_t spacing, const ScanHooks &hooks) {
        return ScanMp3Packets(format, stream, spacing, hooks);
      });
}

}  // namespace

ContainerKind Mp3Container() {
  return {nullptr,
          [](const AVFormatContext *format) { return std::strcmp(format->iformat->name, "mp3") == 0; },
          Open};
}
