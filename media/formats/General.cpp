// Every other container (wav, w64, aiff, mkv/webm, raw aac, ...): its timestamps give the
// length and the seeks, except where FFmpeg takes the length from the bitrate and the file
// can be read by byte: there the open counts the packets (media/formats/Counted.h). Also the warm-up each codec needs, for every piece.
//
// Threads: none of its own.

#include <algorithm>

#include "media/formats/Counted.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace {

// Warm-up decoded before a seek target, so that what the decoder carries from frame to frame
// (mp3 bit reservoir and filterbank, AAC and Vorbis overlap, Opus prediction) is the same as
// in a straight decode when the target comes out. An mp3 frame's data may start up to 511
// bytes back, several frames at low bitrates.
constexpr int kMp3PrerollFrames = 10;
constexpr int kDefaultPrerollSamples = 8192;
// Samples of an mp3 frame where the stream does not say.
constexpr int kMp3FrameSamples = 1152;

std::unique_ptr<ContainerFile> Open(const OpenedFile &file) {
  const AVFormatContext *format = file.format;
  if (format->duration_estimation_method != AVFMT_DURATION_FROM_BITRATE ||
      (format->iformat->flags & AVFMT_NO_BYTE_SEEK))
    return std::make_unique<TimedFile>(file);
  return std::make_unique<CountedFile>(
      file, std::nullopt, false, CodecWarmUp(file.stream->codecpar),
      ScanPackets);
}

}  // namespace

int64_t CodecWarmUp(const AVCodecParameters *par) {
  const int64_t frame = par->frame_size > 0 ? par->frame_size : kMp3FrameSamples;
  if (par->codec_id == AV_CODEC_ID_MP3) return kMp3PrerollFrames * frame;
  if (par->codec_id == AV_CODEC_ID_FLAC ||
      (par->codec_id >= AV_CODEC_ID_FIRST_AUDIO && par->codec_id < AV_CODEC_ID_ADPCM_IMA_QT))
    return 0;
  return std::max<int64_t>(par->seek_preroll, kDefaultPrerollSamples);
}

ContainerKind GeneralContainer() {
  return {nullptr, [](const AVFormatContext *) { return true; }, Open};
}
