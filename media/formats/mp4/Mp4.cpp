// mp4 (m4a, m4b, mp4 video): the sample tables give exact timestamps, and FFmpeg builds its
// packet index from them as it opens the file, so the length and the seeks come from the
// timestamps. Two things are the container's own:
// - Edit lists. FFmpeg applies them by building its index a second time
//   (media/formats/mp4/Mp4Edits.h); where a file's edits allow it, it is opened the simple way, and
//   opened again the full way where the index it built does not bear the simple way out.
// - Joins. Parts joined into one file trim each part's last packet in the container, not in the
//   sound; for AAC-LC, whose every packet decodes to 1024 samples, FFmpeg's index (an entry a
//   packet) shows each join without reading the file.
// The allowance for FFmpeg's single allocations grows with the file
// (media/tools/FfmpegAllowance.h) for this reader's index above all; the decoder holds it for
// every open.
//
// Threads: none of its own; everything runs at the open, on the opening thread.

#include <cstring>

#include "media/tools/FfmpegNames.h"
#include "media/formats/mp4/Mp4Edits.h"
#include "media/formats/Container.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace {

// Samples every AAC-LC packet decodes to.
constexpr int kAacFrame = 1024;

class Mp4File : public ContainerFile {
 public:
  explicit Mp4File(const OpenedFile &file)
      : stream_(file.stream), warm_up_(CodecWarmUp(file.stream->codecpar)) {}

  int64_t WarmUp() const override { return warm_up_; }

  void Timed(int64_t start, int64_t timed_length) override {
    const AVCodecParameters *par = stream_->codecpar;
    if (par->codec_id == AV_CODEC_ID_AAC && par->profile == kProfileAacLow &&
        par->frame_size == kAacFrame)
      jumps_ = IndexTimestampJumps(stream_, kAacFrame, start);
    SetLength(timed_length + jumps_.Total(), true);
  }
  TimestampJumps Jumps(int64_t) override { return jumps_; }

 private:
  const AVStream *stream_;
  const int64_t warm_up_;
  TimestampJumps jumps_;
};

std::optional<OpenWay> Prepare(const FileToOpen &file) {
  if (!file.regular) return std::nullopt;
  std::optional<Mp4Edits> edits;
  file.Read([&](const ReadAt &read, int64_t size) { edits = ReadMp4Edits(read, size); });
  if (!edits || !SimpleEditsMayDo(*edits)) return std::nullopt;
  return OpenWay{{{"advanced_editlist", "0"}},
                 [edits = *edits](const AVFormatContext *format) {
                   return SimpleEditsHold(edits, format);
                 }};
}

}  // namespace

ContainerKind Mp4Container() {
  return {Prepare,
          [](const AVFormatContext *format) { return std::strstr(format->iformat->name, "mp4") != nullptr; },
          [](const OpenedFile &file) -> std::unique_ptr<ContainerFile> {
            return std::make_unique<Mp4File>(file);
          }};
}
