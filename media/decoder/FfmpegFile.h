#pragma once
// The open: the file as FFmpeg's demuxer reads it for the decoder (standing at the first
// packet), the stream played, the decoder a straight decode takes for it, and the rules its
// container's piece made for it (media/formats/Container.h). Also what may become of the file
// later: a read that fails or a file cut short in place (Failed), a reader of it opened afresh
// (ReopenFile). The decoding and the seeks are the source's (Decoder.cpp), which builds on this.
//
// Threads: the decoder's owner's, one at a time; the piece's background pass reads through a
// reader of its own.

#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "media/AudioFormat.h"
#include "media/formats/Container.h"

extern "C" {
#include <libavutil/rational.h>
}

struct AVCodec;
struct AVCodecParameters;

// Texts of a failed open; FFmpeg's own text follows after a colon.
inline constexpr const char *kNotSound = "The file is not a sound file that can be played";
inline constexpr const char *kNoSound = "The file has no sound in it";

// FFmpeg's text for `err`.
std::string AvText(int err);
// Throw EMCIDeviceError: `what`, then FFmpeg's text for `err`.
[[noreturn]] void Fail(const char *what, int err);
[[noreturn]] void Fail(const char *what);

class FfmpegFile {
 public:
  // Throws EMCIDeviceError with a text a learner understands (missing, unreadable, not sound,
  // no sound in it) plus FFmpeg's own.
  explicit FfmpegFile(const std::string &path);
  FfmpegFile(const FfmpegFile &) = delete;
  FfmpegFile &operator=(const FfmpegFile &) = delete;

 protected:
  ~FfmpegFile();

  // A read of the file failed (the medium went away) or the file is shorter than at the open
  // (cut short in place): the positions found at the open no longer hold, so nothing more is
  // played. Latched.
  bool Failed();
  // A new reader of the same file in place of the demuxer, the stream played as before.
  bool ReopenFile();
  // The file as readers of the pieces open it: the one open here, whatever became of its name.
  std::string OwnUrl() const;

  struct FormatCloser {
    void operator()(AVFormatContext *f) const;
  };
  struct ParametersFreer {
    void operator()(AVCodecParameters *p) const;
  };
  struct FileDescriptor {
    int fd = -1;
    ~FileDescriptor() {
      if (fd >= 0) close(fd);
    }
  };

  std::unique_ptr<AVFormatContext, FormatCloser> format_;
  std::unique_ptr<AVCodecParameters, ParametersFreer> par_;  // the codec's, as at the open
  const AVCodec *codec_choice_ = nullptr;  // the decoder a straight decode takes
  AVRational time_base_{0, 1};             // the stream's, as at the open
  int stream_ = -1;
  AVStream *st_ = nullptr;
  AudioFormat native_;
  int64_t estimated_ms_ = -1;

  const std::string path_;
  int64_t opened_size_ = -1;  // of a regular file, as it was at the open
  std::string fault_;         // see Failed
  int64_t open_bytes_read_ = 0;
  int64_t opened_at_ = 0;  // steady clock, ns
  FileDescriptor file_;  // the file itself, for the pieces' readers and background passes
  FileToOpen to_open_;
  // Last, so that its background pass is gone before the file it reads is closed.
  std::unique_ptr<ContainerFile> rules_;

 private:
  static int OpenInput(const std::string &path,
                       const std::vector<std::pair<std::string, std::string>> *options,
                       AVFormatContext **raw);
};
