/*
 * Opens a sound file through FFmpeg and readies what decoding needs. The constructor lets the
 * container pieces propose how to open it, falls back to the default open where a proposal does
 * not hold, picks the first audio stream, keeps a copy of its parameters and asks the first piece
 * that claims the file for its rules. Failures there leave as EMCIDeviceError. Later, ReopenFile
 * replaces the demuxer and Failed watches for read errors and a shrunken file.
 */
#include "media/decoder/FfmpegFile.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <optional>

#include "media/Exceptions.h"
#include "media/decoder/Converter.h"
#include "media/tools/FfmpegAllowance.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace {

constexpr const char *kMissing = "The file does not exist";
constexpr const char *kUnreadable = "The file cannot be read";

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

[[noreturn]] void FailOpen(const std::string &path, int err) {
  if (err == AVERROR(ENOENT) || err == AVERROR(ENOTDIR)) Fail(kMissing, err);
  if (err == AVERROR(EACCES) || err == AVERROR(EPERM) || err == AVERROR(EISDIR) ||
      err == AVERROR(EIO))
    Fail(kUnreadable, err);
  // Reached only once the error codes above are ruled out; an empty regular file gets a text of
  // its own instead of FFmpeg's.
  struct stat st {};
  if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0)
    throw EMCIDeviceError(std::string(kNotSound) + ": the file is empty");
  Fail(kNotSound, err);
}

}  // namespace

std::string AvText(int err) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(err, text, sizeof text);
  return text;
}

[[noreturn]] void Fail(const char *what, int err) {
  throw EMCIDeviceError(std::string(what) + ": " + AvText(err));
}
[[noreturn]] void Fail(const char *what) {
  throw EMCIDeviceError(what);
}

void FfmpegFile::FormatCloser::operator()(AVFormatContext *f) const {
  avformat_close_input(&f);
}
void FfmpegFile::ParametersFreer::operator()(AVCodecParameters *p) const {
  avcodec_parameters_free(&p);
}

FfmpegFile::FfmpegFile(const std::string &path) : path_(path) {
  opened_at_ = NowNs();
  AVFormatContext *raw = nullptr;
  int err;
  {
    // The headers' tables grow with the file; what a header claims beyond that is refused.
    const FfmpegAllowance allowance(path);
    // A failure is not reported here: the descriptor stays -1, `opened` and `regular` stay false,
    // and the open by FFmpeg below decides.
    file_.fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    to_open_.url = OwnUrl();
    to_open_.opened = file_.fd >= 0;
    to_open_.regular = file_.fd >= 0 && fstat(file_.fd, &st) == 0 && S_ISREG(st.st_mode);
    if (to_open_.regular) opened_size_ = st.st_size;
    // Points into this object, so the count stays valid for as long as the pieces can use
    // to_open_; copying is deleted.
    to_open_.bytes_read = &open_bytes_read_;
    std::optional<OpenWay> way;
    // The first piece to return a way wins and later ones are not asked; with none, the file opens
    // by default.
    for (const ContainerKind &kind : ContainerKinds())
      if (kind.prepare && (way = kind.prepare(to_open_))) break;
    err = OpenInput(path, way ? &way->options : nullptr, &raw);
    // The check needs an opened demuxer, so it comes after the open; a refused one is closed
    // first, which also nulls `raw` for the second try. An error from the first open is not
    // retried.
    if (err >= 0 && way && !way->holds(raw)) {
      avformat_close_input(&raw);
      err = OpenInput(path, nullptr, &raw);
    }
    if (err < 0) FailOpen(path, err);
    format_.reset(raw);
    if ((err = avformat_find_stream_info(raw, nullptr)) < 0) Fail(kNotSound, err);
  }

  // The first audio stream wins; stream_ stays -1 where there is none.
  for (unsigned i = 0; i < raw->nb_streams && stream_ < 0; ++i)
    if (raw->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) stream_ = int(i);
  if (stream_ < 0) Fail(kNoSound);
  // Keeps the demuxer from handing over packets of the streams not played, such as cover art.
  for (unsigned i = 0; i < raw->nb_streams; ++i)
    if (int(i) != stream_) raw->streams[i]->discard = AVDISCARD_ALL;
  st_ = raw->streams[stream_];
  const AVCodecParameters *par = st_->codecpar;
  native_ = {par->sample_rate, par->ch_layout.nb_channels};
  if (native_.rate <= 0 || native_.channels <= 0) Fail(kNotSound, AVERROR_INVALIDDATA);
  if (!PlayableRate(native_.rate))
    throw EMCIDeviceError(std::string(kNotSound) + ": its sample rate of " +
                          std::to_string(native_.rate) + " Hz is outside what sound cards play");
  // FFmpeg counts the duration in microseconds, so 2,500,000 gives 2500 ms; without a duration the
  // estimate stays -1.
  if (raw->duration != AV_NOPTS_VALUE) estimated_ms_ = raw->duration / (AV_TIME_BASE / 1000);

  // The decoder a straight decode takes: chosen before the piece reads on, as the mpegaudio
  // parser renames the stream's codec after the last layer it met (layer II's first choice
  // is another decoder than layer III's, with other output).
  codec_choice_ = avcodec_find_decoder(par->codec_id);
  if (!codec_choice_) Fail(kNotSound, AVERROR_DECODER_NOT_FOUND);
  // A copy, because the stream's own parameters can change as reading goes on and are freed with
  // the demuxer in ReopenFile.
  par_.reset(avcodec_parameters_alloc());
  if (!par_ || avcodec_parameters_copy(par_.get(), par) < 0) Fail(kNotSound, AVERROR(ENOMEM));
  time_base_ = st_->time_base;

  // Only this struct is local; the FileToOpen it refers to is a member and outlives the
  // constructor.
  const OpenedFile opened{to_open_, raw, st_, stream_, native_.rate};
  for (const ContainerKind &kind : ContainerKinds())
    if (kind.claims(raw)) {
      rules_ = kind.open(opened);
      break;
    }
}

FfmpegFile::~FfmpegFile() = default;

int FfmpegFile::OpenInput(const std::string &path,
                          const std::vector<std::pair<std::string, std::string>> *options,
                          AVFormatContext **raw) {
  AVDictionary *dict = nullptr;
  if (options)
    for (const auto &[key, value] : *options) av_dict_set(&dict, key.c_str(), value.c_str(), 0);
  const int err = avformat_open_input(raw, path.c_str(), nullptr, &dict);
  av_dict_free(&dict);
  return err;
}

std::string FfmpegFile::OwnUrl() const {
  const std::string own = "/proc/self/fd/" + std::to_string(file_.fd);
  // With descriptor 7 this gives /proc/self/fd/7, which still reaches the file after a rename;
  // where that is not readable, the path serves.
  return file_.fd >= 0 && access(own.c_str(), R_OK) == 0 ? own : path_;
}

bool FfmpegFile::ReopenFile() {
  AVFormatContext *raw = nullptr;
  {
    const FfmpegAllowance allowance(path_);
    if (avformat_open_input(&raw, OwnUrl().c_str(), nullptr, nullptr) < 0) return false;
    // Frees the old demuxer along with its streams, so st_ has to be taken anew below. Where the
    // open above fails, the old one stays in place.
    format_.reset(raw);
    if (avformat_find_stream_info(raw, nullptr) < 0) return false;
  }
  if (unsigned(stream_) >= raw->nb_streams) return false;
  for (unsigned i = 0; i < raw->nb_streams; ++i)
    if (int(i) != stream_) raw->streams[i]->discard = AVDISCARD_ALL;
  st_ = raw->streams[stream_];
  return true;
}

bool FfmpegFile::Failed() {
  if (!fault_.empty()) return true;
  struct stat st {};
  // Reaching the end of the file is no fault.
  if (format_ && format_->pb && format_->pb->error < 0 && format_->pb->error != AVERROR_EOF)
    fault_ = AvText(format_->pb->error);
  else if (opened_size_ >= 0 && fstat(file_.fd, &st) == 0 && st.st_size < opened_size_)
    fault_ = "it is shorter than when it was opened";
  return !fault_.empty();
}
