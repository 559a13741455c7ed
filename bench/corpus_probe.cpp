// A collection of sound files as the program sees them, against FFmpeg's straight decode of
// each: the length, and the sound after a few seeks. Files from other encoders and muxers than
// this machine's (music, books and courses encoded years ago) differ from the fixtures the
// tests make; this finds where the program meets them otherwise than a straight decode does.
//
//   corpus_probe [--seeks N] [--all] [--verbose] FOLDER|FILE ...
//
// Folders are walked through; a file is taken by its name's ending (see kEndings), or every
// file with --all. Each is opened as the program opens it and decoded straight through by
// FFmpeg alone (from the start, every frame, converted as the program converts); the program's
// final length must be the straight decode's to the sample, and after each of N seeks (5 by
// default: the start, then spread over the file, and 30 ms before the end) the 4096 frames it
// reads must be the straight decode's at that place: none shifted, and within kLossy of it
// where the codec is lossy (0 where lossless). Prints each file that differs and how, with
// its container and codec; with --verbose, every file. Ends with the counts. Files FFmpeg
// itself finds no sound in are counted apart. Exit status 1 where any file differs.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "media/decoder/AudioSource.h"
#include "media/decoder/Decoder.h"
#include "media/Exceptions.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/log.h>
#include <libswresample/swresample.h>
}

namespace {

constexpr int64_t kWindow = 4096;  // frames compared after each seek
constexpr int64_t kMaxLag = 2304;  // frames searched either side where a window differs
// Lossy decoders carry state from frame to frame; after a seek's warm-up it is close to, not
// always bit-equal with, that of a straight decode.
constexpr float kLossy = 2e-3f;

const char *const kEndings[] = {".mp3", ".ogg", ".oga", ".opus", ".flac", ".m4a", ".m4b",
                                ".mp4", ".aac", ".wav", ".w64", ".wma", ".mka", ".webm",
                                ".aif", ".aiff", ".spx", ".mp2", ".ac3", ".amr"};

struct Options {
  int seeks = 5;
  bool all = false;
  bool verbose = false;
  std::vector<std::string> paths;
};

void Usage(std::FILE *to) {
  std::fprintf(to,
               "usage: corpus_probe [--seeks N] [--all] [--verbose] FOLDER|FILE ...\n"
               "Compares the program's length and the sound after N seeks (5) of each sound\n"
               "file found with FFmpeg's straight decode; prints the files that differ and how.\n"
               "  --all      every file in the folders, not only sound files by name\n"
               "  --verbose  every file, also those that agree\n");
}

// The straight decode's figures: its length, and the frames around each place asked for.
struct Straight {
  bool sound = false;
  std::string error;   // why FFmpeg found no sound
  std::string kind;    // container/codec
  bool lossless = false;
  int rate = 0, channels = 0;
  int64_t frames = 0;
  std::vector<int64_t> from;               // where each window starts
  std::vector<std::vector<float>> window;  // interleaved, from `from` on
};

std::string AvText(int err) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(err, text, sizeof text);
  return text;
}

// FFmpeg's plain decode from the start, converted to interleaved float at the stream's own
// rate and channels, keeping the frames in [places[i] - kMaxLag, places[i] + kWindow + kMaxLag).
Straight StraightDecode(const std::string &path, const std::vector<int64_t> &places) {
  Straight out;
  AVFormatContext *fmt = nullptr;
  int err = avformat_open_input(&fmt, path.c_str(), nullptr, nullptr);
  if (err < 0) {
    out.error = AvText(err);
    return out;
  }
  std::unique_ptr<AVFormatContext, void (*)(AVFormatContext *)> format(
      fmt, [](AVFormatContext *f) { avformat_close_input(&f); });
  avformat_find_stream_info(fmt, nullptr);
  const int si = av_find_best_stream(fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (si < 0) {
    out.error = "no sound stream";
    return out;
  }
  const AVCodecParameters *par = fmt->streams[si]->codecpar;
  const AVCodec *codec = avcodec_find_decoder(par->codec_id);
  const AVCodecDescriptor *desc = avcodec_descriptor_get(par->codec_id);
  out.kind = std::string(fmt->iformat->name) + "/" + (desc ? desc->name : "?");
  out.lossless = desc && (desc->props & AV_CODEC_PROP_LOSSLESS);
  if (!codec) {
    out.error = "no decoder";
    return out;
  }
  std::unique_ptr<AVCodecContext, void (*)(AVCodecContext *)> dec(
      avcodec_alloc_context3(codec), [](AVCodecContext *c) { avcodec_free_context(&c); });
  avcodec_parameters_to_context(dec.get(), par);
  dec->pkt_timebase = fmt->streams[si]->time_base;
  if ((err = avcodec_open2(dec.get(), codec, nullptr)) < 0) {
    out.error = AvText(err);
    return out;
  }
  out.rate = par->sample_rate;
  out.channels = par->ch_layout.nb_channels;
  if (out.rate <= 0 || out.channels <= 0) {
    out.error = "no rate or channels";
    return out;
  }
  for (int64_t p : places) {
    out.from.push_back(p - kMaxLag);
    out.window.emplace_back();
  }
  AVPacket *pkt = av_packet_alloc();
  AVFrame *frame = av_frame_alloc();
  SwrContext *swr = nullptr;
  std::vector<float> buf;
  auto keep = [&](const float *samples, int64_t n) {
    for (size_t w = 0; w < out.from.size(); ++w) {
      const int64_t lo = std::max(out.from[w], out.frames);
      const int64_t hi = std::min(out.from[w] + kWindow + 2 * kMaxLag, out.frames + n);
      if (hi <= lo) continue;
      std::vector<float> &win = out.window[w];
      // Frames before the file's start stand as silence.
      win.resize(size_t((lo - out.from[w]) * out.channels), 0.f);
      win.insert(win.end(), samples + (lo - out.frames) * out.channels,
                 samples + (hi - out.frames) * out.channels);
    }
    out.frames += n;
  };
  auto drain = [&] {
    while (avcodec_receive_frame(dec.get(), frame) == 0) {
      if (!swr) {
        AVChannelLayout layout{};
        av_channel_layout_default(&layout, out.channels);
        swr_alloc_set_opts2(&swr, &layout, AV_SAMPLE_FMT_FLT, out.rate, &frame->ch_layout,
                            AVSampleFormat(frame->format), frame->sample_rate, 0, nullptr);
        swr_init(swr);
      }
      const int room = swr_get_out_samples(swr, frame->nb_samples);
      buf.resize(size_t(std::max(room, 0) * out.channels));
      auto *dst = reinterpret_cast<uint8_t *>(buf.data());
      const int got =
          swr_convert(swr, &dst, room, const_cast<const uint8_t **>(frame->extended_data),
                      frame->nb_samples);
      if (got > 0) keep(buf.data(), got);
    }
  };
  for (unsigned i = 0; i < fmt->nb_streams; ++i)
    if (int(i) != si) fmt->streams[i]->discard = AVDISCARD_ALL;
  while (av_read_frame(fmt, pkt) >= 0) {
    if (pkt->stream_index == si) avcodec_send_packet(dec.get(), pkt);
    av_packet_unref(pkt);
    drain();
  }
  avcodec_send_packet(dec.get(), nullptr);
  drain();
  swr_free(&swr);
  av_frame_free(&frame);
  av_packet_free(&pkt);
  out.sound = out.frames > 0;
  if (!out.sound) out.error = "no frames decoded";
  return out;
}

std::vector<float> ReadFrames(AudioSource &src, int64_t frames) {
  const int ch = src.OutputFormat().channels;
  std::vector<float> out(size_t(frames * ch));
  size_t got = 0;
  while (got < size_t(frames)) {
    const size_t n = src.Read(out.data() + got * ch, size_t(frames) - got);
    if (n == 0) break;
    got += n;
  }
  out.resize(got * ch);
  return out;
}

// The shift of `got` against the window `want` (starting kMaxLag before where `got` should
// be) with the smallest squared difference over the first channel, and the largest sample
// difference at no shift.
struct Match {
  int64_t lag = 0;
  float max_diff = 0;
};
Match Compare(const std::vector<float> &got, const std::vector<float> &want, int channels) {
  const int64_t n = std::min<int64_t>(int64_t(got.size()) / channels, 2048);
  auto at = [&](int64_t frame, int c) {
    const size_t i = size_t(frame * channels + c);
    return frame >= 0 && i < want.size() ? want[i] : 0.f;
  };
  Match m;
  for (size_t i = 0; i < got.size(); ++i)
    m.max_diff = std::max(m.max_diff, std::abs(got[i] - at(kMaxLag + int64_t(i) / channels,
                                                          int(i % size_t(channels)))));
  // No shift unless another matches strictly better (silence matches at any).
  auto error = [&](int64_t lag, double bound) {
    double err = 0;
    for (int64_t i = 0; i < n && err < bound; ++i) {
      const float d = got[size_t(i * channels)] - at(kMaxLag + i + lag, 0);
      err += double(d) * d;
    }
    return err;
  };
  double best = error(0, 1e300);
  for (int64_t lag = -kMaxLag; lag <= kMaxLag && best > 0; ++lag)
    if (const double err = error(lag, best); err < best) best = err, m.lag = lag;
  return m;
}

struct Counts {
  int right = 0, differ = 0, no_sound = 0;
};

void Probe(const std::string &path, const Options &options, Counts &counts) {
  std::unique_ptr<AudioSource> src;
  std::string refused;
  try {
    src = OpenAudioFile(path);
  } catch (const EMCIDeviceError &e) {
    refused = e.Message();
  }
  std::vector<int64_t> seeks_ms, places;  // places: where each seek lands, in samples
  int64_t length = 0, length_ms = 0;
  if (src) {
    length = StatsOf(*src, true).length_samples;
    length_ms = src->LengthMs();
    seeks_ms.push_back(0);
    for (int i = 1; i + 1 < options.seeks; ++i)
      seeks_ms.push_back(length_ms * (2 * i - 1) / (2 * (options.seeks - 2)));
    if (options.seeks > 1) seeks_ms.push_back(std::max<int64_t>(0, length_ms - 30));
    for (int64_t ms : seeks_ms) places.push_back(ms * src->NativeFormat().rate / 1000);
  }
  const Straight want = StraightDecode(path, places);
  if (!want.sound) {
    ++counts.no_sound;
    if (options.verbose || src)
      std::printf("%s: no sound to FFmpeg either (%s)%s\n", path.c_str(), want.error.c_str(),
                  src ? ", but the program opens it" : "");
    return;
  }
  std::vector<std::string> faults;
  auto fault = [&](std::string text) { faults.push_back(std::move(text)); };
  if (!src) {
    fault("refused: " + refused);
  } else {
    const AudioFormat native = src->NativeFormat();
    if (native.rate != want.rate || native.channels != want.channels)
      fault("format " + std::to_string(native.rate) + " Hz " + std::to_string(native.channels) +
            " ch, straight decode " + std::to_string(want.rate) + " Hz " +
            std::to_string(want.channels) + " ch");
    const int64_t want_ms = want.frames * 1000 / want.rate;
    if (length != want.frames)
      fault("length " + std::to_string(length_ms) + " ms, straight decode " +
            std::to_string(want_ms) + " ms (" + std::to_string(length - want.frames) +
            " samples)");
    const float tolerance = want.lossless ? 0.f : kLossy;
    for (size_t i = 0; i < places.size(); ++i) {
      const int64_t ms = seeks_ms[i], at = places[i];
      if (!src->SeekMs(ms)) {
        fault("seek to " + std::to_string(ms) + " ms refused");
        continue;
      }
      const auto got = ReadFrames(*src, kWindow);
      const int64_t n = int64_t(got.size()) / native.channels;
      const int64_t expected = std::clamp<int64_t>(want.frames - at, 0, kWindow);
      std::string what;
      if (n != expected)
        what += " " + std::to_string(n) + " frames read, " + std::to_string(expected) +
                " expected;";
      if (n > 256 && native.channels == want.channels) {
        const Match m = Compare(got, want.window[i], want.channels);
        if (m.lag != 0)
          what += " lands " + std::to_string(std::abs(m.lag)) + " samples " +
                  (m.lag < 0 ? "before" : "after") + " the place;";
        else if (m.max_diff > tolerance)
          what += " sound differs by up to " + std::to_string(m.max_diff) + ";";
      }
      if (!what.empty()) {
        what.pop_back();
        fault("seek to " + std::to_string(ms) + " ms:" + what);
      }
    }
  }
  if (faults.empty()) {
    ++counts.right;
    if (options.verbose)
      std::printf("%s: right (%s, %lld ms)\n", path.c_str(), want.kind.c_str(),
                  static_cast<long long>(length_ms));
    return;
  }
  ++counts.differ;
  std::printf("%s (%s, straight decode %lld samples at %d Hz):\n", path.c_str(),
              want.kind.c_str(), static_cast<long long>(want.frames), want.rate);
  for (const std::string &f : faults) std::printf("  %s\n", f.c_str());
}

bool Taken(const std::filesystem::path &file, const Options &options) {
  if (options.all) return true;
  std::string ending = file.extension().string();
  std::transform(ending.begin(), ending.end(), ending.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  return std::find(std::begin(kEndings), std::end(kEndings), ending) != std::end(kEndings);
}

}  // namespace

int main(int argc, char **argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      Usage(stdout);
      return 0;
    } else if (a == "--seeks" && i + 1 < argc) {
      options.seeks = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--all") {
      options.all = true;
    } else if (a == "--verbose") {
      options.verbose = true;
    } else if (a.rfind("--", 0) == 0) {
      Usage(stderr);
      return 2;
    } else {
      options.paths.push_back(a);
    }
  }
  if (options.paths.empty()) {
    Usage(stderr);
    return 2;
  }
  av_log_set_level(AV_LOG_QUIET);
  std::vector<std::string> files;
  for (const std::string &p : options.paths) {
    std::error_code ec;
    if (std::filesystem::is_directory(p, ec)) {
      for (const auto &entry : std::filesystem::recursive_directory_iterator(
               p, std::filesystem::directory_options::skip_permission_denied, ec))
        if (entry.is_regular_file(ec) && Taken(entry.path(), options))
          files.push_back(entry.path().string());
    } else {
      files.push_back(p);
    }
  }
  std::sort(files.begin(), files.end());
  Counts counts;
  for (const std::string &f : files) {
    Probe(f, options, counts);
    std::fflush(stdout);
  }
  std::printf("%zu files: %d right, %d differ, %d with no sound to FFmpeg either\n", files.size(),
              counts.right, counts.differ, counts.no_sound);
  return counts.differ > 0 ? 1 : 0;
}
