// Opening long mp3 files: the time to the exact length against ffprobe counting the packets,
// FFmpeg's own length estimate, how exact seeks are, and memory against file length.
//
//   open_bench [--runs N] [--positions N] [--first-seeks N] [file ...]
//   open_bench --long 10,50,100 [--formats opus,vorbis,...] [--remove] [--runs N] ...
//
// Without files it makes (once, kept in $QV_BENCH_DIR or /tmp/qv-bench) 1-minute, 1-hour and
// 10-hour mp3 files of tone-coded sound, at 128 kbit/s CBR with the encoder's Info header, as
// VBR with its Xing header and as VBR without one. Each file is measured in a child process of
// its own, so that its peak RSS is its own.
//
// Seek check: after SeekMs(k), 4096 frames are compared with the same frames of a straight
// decode from the start (a second source read through, positions taken in rising order).
// First seeks: a fresh open, then at once a seek to a random position, which for a header file
// usually lies past what its index thread has reached; its 4096 frames are compared with those
// of a source whose index is complete.
//
// --long: files of the given lengths in hours in every format of bench::LongFormats() (or
// those named), made by joining an hour's encode, measured one format at a time; --remove
// deletes each long file once measured (100 hours take 3 to 6 GB). The seek check then also
// takes the start, the middle and the last minute; beside each file, ffprobe's length and the
// peak RSS of ffprobe counting its packets and of mpv playing its last minute. Each file is
// also opened through the real window (offscreen, SDL's dummy driver), FileOpen1Accept until
// the duration box shows the length, alternating with a 2-minute mp3. --brief leaves out
// everything but the opens, the background pass, the window and the first seeks (a straight
// decode of 100 hours takes many minutes).

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <QApplication>
#include <QFileDialog>
#include <QLineEdit>

#include "bench/BenchFiles.h"
#include "bench/Usage.h"
#include "media/decoder/Decoder.h"
#include "media/player/MediaPlayer.h"
#include "shell/ErrorReporting.h"
#include "shell/Unit1.h"
#include "media/formats/mp3/Mp3Scan.h"
#include "media/tools/PacketIndex.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kWindow = 4096;   // frames compared after each seek
constexpr int64_t kMaxLag = 2304;  // frames searched either side when a window differs

struct Options {
  int runs = 5;
  int positions = 100;
  int first_seeks = 20;
  std::vector<int> long_hours;
  std::vector<std::string> long_formats;  // all when empty
  bool remove = false;
  bool brief = false;
  std::string short_mp3;  // opened through the window beside each long file
};

// One row of every table, sent from the child that measured it.
struct Result {
  char name[64] = {};
  double length_s = 0;
  double size_mb = 0;
  double open_ms = 0, open_first_ms = 0;
  double probe_ms = 0, probe_first_ms = 0;
  double plain_probe_ms = 0;  // ffprobe's length alone (no packet count), median
  double open_probe_ratio = 0;  // open / plain_probe_ms, pair by pair, median
  long probe_packets = 0;
  int64_t length_ms = 0, estimated_ms = -1;
  bool scanned = false;
  size_t index_bytes = 0;
  long open_rss_kb = 0;  // peak RSS after the opens, one source at a time
  long peak_rss_kb = 0;  // and after the seek check, with two sources open
  int positions = 0, exact = 0;
  int64_t max_offset = 0;
  double max_diff = 0;  // largest sample difference at the best offset of any inexact window
  // mp3 only: the scan on its own, from a freshly opened format, our framing against
  // libavformat's packets (ScanPackets), medians.
  bool mp3 = false;
  double framing_ms = 0, packets_ms = 0;
  bool framed = false, framing_agrees = false;
  int64_t framing_bytes = 0;
  // How the open found the length and what it read.
  const char *length_from = "";
  int64_t open_bytes = 0;
  double index_ready_ms = 0;  // from the open's start until the index was complete
  bool final_at_open = true;  // the open gave the final length, no pass after it
  double final_ms = -1;       // median, from the open's start until the pass made it final
  // Through the window: FileOpen1Accept until the duration box shows the length, medians.
  double window_ms = -1, window_mp3_ms = -1;
  bool window_ok = false;  // the box showed the library's final whole seconds
  // First seeks right after a fresh open.
  int first_seeks = 0, first_raced = 0, first_exact = 0;
  double first_seek_median = 0, first_seek_p99 = 0;
  // Beside it: ffprobe's length (format duration), and peak RSS of other programs on the file.
  int64_t probe_length_ms = -1;
  int64_t straight_samples = -1, length_samples = -1;  // ffmpeg's straight decode's length, ours
  long probe_rss_kb = 0, mpv_rss_kb = 0;
  bool ok = false;
};

long PeakRssKb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

double Since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Drops the file's pages from the page cache, so that the next read comes from the disk (or
// from whatever cache the machine's host keeps).
void Evict(const std::string &path) {
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return;
  posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  close(fd);
}

// Runs `argv`, returns its standard output (or only counts its bytes into `bytes`); `rss_kb`
// gets its peak RSS.
std::string Run(const std::vector<std::string> &argv, long *rss_kb, int64_t *bytes = nullptr) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    close(fds[0]);
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(fds[1]);
  std::string out;
  char buffer[256];
  std::vector<char> big(bytes ? 1 << 20 : 0);
  for (ssize_t n; (n = bytes ? read(fds[0], big.data(), big.size())
                             : read(fds[0], buffer, sizeof buffer)) > 0;) {
    if (bytes)
      *bytes += n;
    else
      out.append(buffer, size_t(n));
  }
  close(fds[0]);
  int status = 0;
  rusage usage{};
  if (pid < 0 || wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0)
    throw std::runtime_error(argv[0] + " failed");
  if (rss_kb) *rss_kb = std::max(*rss_kb, usage.ru_maxrss);
  return out;
}

// Wall time of ffprobe counting the file's packets; `packets` gets its count.
double Probe(const std::string &path, long *packets, long *rss_kb) {
  const auto start = Clock::now();
  const std::string out = Run({"ffprobe", "-v", "error", "-count_packets", "-show_entries",
                               "stream=nb_read_packets", "-of", "csv=p=0", path},
                              rss_kb);
  const double ms = Since(start);
  *packets = std::atol(out.c_str());
  return ms;
}

// ffprobe's length of the file, and mpv's peak RSS playing its last minute for a few seconds.
void CompareWithOthers(const std::string &path, Result &r) {
  const std::string duration = Run(
      {"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", path},
      nullptr);
  r.probe_length_ms = std::llround(std::atof(duration.c_str()) * 1000);
  // FFmpeg's own straight decode, one byte a frame.
  r.straight_samples = 0;
  Run({"ffmpeg", "-nostdin", "-v", "error", "-i", path, "-map", "0:a:0", "-ac", "1", "-c:a",
       "pcm_u8", "-f", "u8", "-"},
      nullptr, &r.straight_samples);
  try {
    Run({"mpv", "--no-config", "--really-quiet", "--vo=null", "--ao=null", "--start=-60",
         "--length=3", path},
        &r.mpv_rss_kb);
  } catch (const std::exception &) {
    r.mpv_rss_kb = -1;  // no mpv here
  }
}

// Frames of a source read forward from a known position, buffered so that windows can be
// taken at rising positions.
class Reader {
 public:
  Reader(AudioSource &source, int64_t at) : source_(source), start_(at) {
    channels_ = static_cast<size_t>(source.OutputFormat().channels);
  }

  // Frames [from, from + count) or fewer at the end; `from` never falls back.
  const std::vector<float> &Window(int64_t from, size_t count) {
    const size_t drop = std::min(static_cast<size_t>(std::max<int64_t>(0, from - start_)),
                                 buffer_.size() / channels_);
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<ptrdiff_t>(drop * channels_));
    start_ += static_cast<int64_t>(drop);
    std::vector<float> chunk(8192 * channels_);
    while (start_ < from) {
      const size_t want = std::min<size_t>(8192, static_cast<size_t>(from - start_));
      const size_t got = source_.Read(chunk.data(), want);
      if (got == 0) break;
      start_ += static_cast<int64_t>(got);
    }
    while (buffer_.size() < count * channels_) {
      const size_t got = source_.Read(chunk.data(), 8192);
      if (got == 0) break;
      buffer_.insert(buffer_.end(), chunk.begin(),
                     chunk.begin() + static_cast<ptrdiff_t>(got * channels_));
    }
    window_.assign(buffer_.begin(), buffer_.begin() + static_cast<ptrdiff_t>(std::min(
                                                          buffer_.size(), count * channels_)));
    return window_;
  }


 private:
  AudioSource &source_;
  size_t channels_ = 1;
  int64_t start_;  // position of buffer_'s first frame
  std::vector<float> buffer_, window_;
};

// Largest difference between `got` and the reference shifted by `lag` frames; the reference
// starts kMaxLag frames before `got`.
double MaxDiff(const std::vector<float> &got, const std::vector<float> &ref, int64_t lag,
               size_t channels) {
  const size_t at = static_cast<size_t>(kMaxLag + lag) * channels;
  if (at + got.size() > ref.size()) return INFINITY;
  double worst = 0;
  for (size_t i = 0; i < got.size(); ++i)
    worst = std::max(worst, static_cast<double>(std::fabs(got[i] - ref[at + i])));
  return worst;
}

// Opens `path` as the decoder does, up to where it scans.
AVFormatContext *OpenFormat(const std::string &path) {
  AVFormatContext *format = nullptr;
  if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) return nullptr;
  if (avformat_find_stream_info(format, nullptr) < 0) avformat_close_input(&format);
  return format;
}

// The scan alone: our framing and libavformat's packet loop, each on a fresh format.
void MeasureScans(const std::string &path, int runs, Result &r) {
  av_log_set_level(AV_LOG_FATAL);
  AVFormatContext *probe = OpenFormat(path);
  if (!probe) return;
  r.mp3 = std::strcmp(probe->iformat->name, "mp3") == 0;
  const int64_t spacing = probe->streams[0]->codecpar->sample_rate / 4;
  avformat_close_input(&probe);
  if (!r.mp3) return;
  std::vector<double> framing, packets;
  PacketScan ours, theirs;
  for (int i = 0; i < runs; ++i) {
    AVFormatContext *a = OpenFormat(path);
    Mp3ScanStats stats;
    auto start = Clock::now();
    ours = ScanMp3Packets(a, 0, spacing, {}, &stats);
    framing.push_back(Since(start));
    avformat_close_input(&a);
    r.framed = stats.framed;
    r.framing_bytes = stats.bytes_read;
    AVFormatContext *b = OpenFormat(path);
    start = Clock::now();
    theirs = ScanPackets(b, 0, spacing);
    packets.push_back(Since(start));
    avformat_close_input(&b);
  }
  r.framing_ms = Median(framing);
  r.packets_ms = Median(packets);
  r.framing_agrees = ours.samples == theirs.samples && ours.skip_start == theirs.skip_start &&
                     ours.skip_end == theirs.skip_end && ours.index.size() == theirs.index.size();
  for (size_t i = 0; r.framing_agrees && i < ours.index.size(); ++i)
    r.framing_agrees = ours.index[i].sample == theirs.index[i].sample &&
                       ours.index[i].pos == theirs.index[i].pos;
}

void CheckFirstSeeks(const std::string &path, int count, Result &r) {
  auto reference = OpenAudioFile(path);
  StatsOf(*reference, true);
  const int64_t rate = reference->NativeFormat().rate;
  const size_t channels = static_cast<size_t>(reference->OutputFormat().channels);
  std::mt19937 random(54321);
  std::uniform_int_distribution<int64_t> position(0, std::max<int64_t>(0, reference->LengthMs() - 1000));
  std::vector<float> got(kWindow * channels), want(kWindow * channels);
  std::vector<double> times;
  for (int i = 0; i < count; ++i) {
    const int64_t k = position(random);
    auto fresh = OpenAudioFile(path);
    if (StatsOf(*fresh).indexed_samples <= k * rate / 1000) ++r.first_raced;
    const auto start = Clock::now();
    if (!fresh->SeekMs(k)) continue;
    times.push_back(Since(start));
    got.resize(fresh->Read(got.data(), kWindow) * channels);
    reference->SeekMs(k);
    want.resize(reference->Read(want.data(), kWindow) * channels);
    ++r.first_seeks;
    if (got == want) ++r.first_exact;
  }
  std::sort(times.begin(), times.end());
  r.first_seek_median = Median(times);
  r.first_seek_p99 =
      times.empty() ? 0 : times[std::min(times.size() - 1, times.size() * 99 / 100)];
}

void CheckSeeks(const std::string &path, int positions, Result &r) {
  auto reference = OpenAudioFile(path);
  StatsOf(*reference, true);  // its length final: the positions span the whole file
  auto tested = OpenAudioFile(path);
  const int64_t rate = tested->OutputFormat().rate;
  const size_t channels = static_cast<size_t>(tested->OutputFormat().channels);
  const int64_t length = reference->LengthMs();
  std::mt19937 random(12345);
  std::uniform_int_distribution<int64_t> position(100, std::max<int64_t>(100, length - 1000));
  std::vector<int64_t> ms(static_cast<size_t>(positions));
  for (int64_t &k : ms) k = position(random);
  // The start, the middle and the last minute: where a joined or long file goes wrong.
  for (const int64_t k : {int64_t{1000}, length / 2, length - 60000, length - 30000, length - 5000})
    if (k >= 0) ms.push_back(k);
  std::sort(ms.begin(), ms.end());

  Reader straight(*reference, 0);
  std::vector<float> got(kWindow * channels);
  for (const int64_t k : ms) {
    const int64_t target = k * rate / 1000;
    const std::vector<float> &ref = straight.Window(target - kMaxLag, kWindow + 2 * kMaxLag);
    if (!tested->SeekMs(k)) continue;
    got.resize(tested->Read(got.data(), kWindow) * channels);
    ++r.positions;
    if (MaxDiff(got, ref, 0, channels) == 0) {
      ++r.exact;
      continue;
    }
    int64_t best = 0;
    double best_diff = INFINITY;
    for (int64_t lag = -kMaxLag; lag <= kMaxLag; ++lag) {
      const double d = MaxDiff(got, ref, lag, channels);
      if (d < best_diff) {
        best_diff = d;
        best = lag;
      }
    }
    r.max_offset = std::max(r.max_offset, std::abs(best));
    r.max_diff = std::max(r.max_diff, best_diff);
  }
  r.length_samples = StatsOf(*tested, true).length_samples;
}

// Opens `path` through the window's open handler and waits until the duration box shows
// `seconds`; the time taken. `right` is false where the box shows other seconds once the
// player's length is final, or nothing within a few minutes.
double OpenThroughWindow(QApplication &app, TForm1 &form, const std::string &path,
                         int64_t seconds, bool &right) {
  constexpr auto kGiveUp = std::chrono::minutes(3);
  const QString want = QString::number(seconds);
  const auto start = Clock::now();
  form.FileOpen1Dialog->selectFile(QString::fromStdString(path));
  Dispatch([&] { form.FileOpen1Accept(form.ui.FileOpen1); });
  right = true;
  for (;;) {
    const QString shown = form.ui.EditSoundFileDuration->text();
    if (shown == want) break;
    // The window shows "----" until the final length's news has reached it.
    const bool settled = form.MediaPlayer1->IsOpen() && form.MediaPlayer1->LengthFinal();
    if ((settled && !shown.isEmpty() && shown != "----") || Clock::now() - start > kGiveUp) {
      right = false;
      break;
    }
    app.processEvents(QEventLoop::AllEvents, 1);
  }
  return Since(start);
}

// The window's open of the file against the short mp3's, alternating, medians.
void MeasureWindow(const std::string &path, const Options &options, Result &r) {
  auto seconds = [](const std::string &file) {
    auto source = OpenAudioFile(file);
    StatsOf(*source, true);
    return source->LengthMs() / 1000;
  };
  const int64_t long_s = seconds(path), mp3_s = seconds(options.short_mp3);
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  setenv("SDL_AUDIODRIVER", "dummy", 0);
  int qt_argc = 1;
  char name[] = "open_bench";
  char *qt_argv[] = {name, nullptr};
  QApplication app(qt_argc, qt_argv);
  TForm1 form;
  form.show();
  std::vector<double> opens, mp3s;
  r.window_ok = true;
  for (int i = 0; i < options.runs; ++i) {
    bool mp3_right = false, right = false;
    const double mp3 = OpenThroughWindow(app, form, options.short_mp3, mp3_s, mp3_right);
    const double ours = OpenThroughWindow(app, form, path, long_s, right);
    r.window_ok = r.window_ok && mp3_right && right;
    mp3s.push_back(mp3);
    opens.push_back(ours);
  }
  r.window_ms = Median(opens);
  r.window_mp3_ms = Median(mp3s);
}

Result Measure(const std::string &path, const Options &options) {
  Result r;
  std::snprintf(r.name, sizeof r.name, "%s", std::filesystem::path(path).filename().c_str());
  r.size_mb = static_cast<double>(std::filesystem::file_size(path)) / 1e6;

  auto open = [&] {
    const auto start = Clock::now();
    auto source = OpenAudioFile(path);
    r.length_ms = source->LengthMs();
    const double ms = Since(start);
    const DecoderStats stats = StatsOf(*source);
    r.scanned = stats.scanned || stats.from_header;
    r.length_from = stats.from_header ? "header" : stats.scanned ? "scan" : "timestamps";
    r.open_bytes = stats.open_bytes_read;
    r.estimated_ms = stats.estimated_ms;
    r.final_at_open = stats.length_final && stats.final_after_ms <= ms;
    return ms;
  };
  Evict(path);
  r.open_first_ms = open();
  Evict(path);
  r.probe_first_ms = Probe(path, &r.probe_packets, &r.probe_rss_kb);
  // Each open paired with ffprobe's length right after it, and the ratio taken pair by pair:
  // a long packet count between them slows the next few hundred milliseconds of either by
  // up to half, so the counts run apart.
  std::vector<double> opens, probes, plain_probes, ratios;
  for (int i = 0; i < options.runs; ++i) {
    opens.push_back(open());
    const auto start = Clock::now();
    Run({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", path},
        nullptr);
    plain_probes.push_back(Since(start));
    ratios.push_back(opens.back() / plain_probes.back());
  }
  for (int i = 0; i < options.runs; ++i)
    probes.push_back(Probe(path, &r.probe_packets, &r.probe_rss_kb));
  r.open_ms = Median(opens);
  r.probe_ms = Median(probes);
  r.plain_probe_ms = Median(plain_probes);
  r.open_probe_ratio = Median(ratios);
  r.length_s = static_cast<double>(r.length_ms) / 1000;
  std::vector<double> finals;
  for (int i = 0; i < options.runs; ++i) {
    const auto start = Clock::now();
    auto source = OpenAudioFile(path);
    const DecoderStats stats = StatsOf(*source, true);
    r.index_bytes = stats.index_bytes;
    r.index_ready_ms = Since(start);
    finals.push_back(stats.final_after_ms);
  }
  r.final_ms = Median(finals);
  r.open_rss_kb = PeakRssKb();
  if (!options.brief) MeasureScans(path, options.runs, r);
  CheckFirstSeeks(path, options.first_seeks, r);
  if (!options.short_mp3.empty()) MeasureWindow(path, options, r);

  if (!options.brief) {
    CheckSeeks(path, options.positions, r);
    r.peak_rss_kb = PeakRssKb();
    CompareWithOthers(path, r);
  }
  r.ok = true;
  return r;
}

// Measures in a child process and hands the row back through a pipe.
Result MeasureApart(const std::string &path, const Options &options) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    Result r;
    try {
      r = Measure(path, options);
    } catch (const std::exception &e) {
      std::fprintf(stderr, "open_bench: %s: %s\n", path.c_str(), e.what());
    }
    const ssize_t written = write(fds[1], &r, sizeof r);
    _exit(written == sizeof r ? 0 : 1);
  }
  close(fds[1]);
  Result r;
  const ssize_t got = pid > 0 ? read(fds[0], &r, sizeof r) : -1;
  close(fds[0]);
  if (pid > 0) waitpid(pid, nullptr, 0);
  if (got != sizeof r) r = Result{};
  return r;
}

void PrintTables(const std::vector<Result> &rows) {
  std::printf(
      "\n| file | length | open, median | ffprobe's length, median | open / ffprobe, median of "
      "pairs | ffprobe -count_packets, median | length final after, median | window open, median | 2-minute "
      "mp3 in the window | difference |\n"
      "|---|---|---|---|---|---|---|---|---|---|\n");
  for (const Result &r : rows) {
    char final_text[32] = "at the open";
    if (!r.final_at_open) std::snprintf(final_text, sizeof final_text, "%.1f ms", r.final_ms);
    char window_text[64] = "-", mp3_text[32] = "-", diff_text[32] = "-";
    if (r.window_ms >= 0) {
      std::snprintf(window_text, sizeof window_text, "%.0f ms%s", r.window_ms,
                    r.window_ok ? "" : " (box showed other seconds)");
      std::snprintf(mp3_text, sizeof mp3_text, "%.0f ms", r.window_mp3_ms);
      std::snprintf(diff_text, sizeof diff_text, "%+.0f ms", r.window_ms - r.window_mp3_ms);
    }
    std::printf("| %s | %.0f s | %.2f ms | %.1f ms | %.3f | %.1f ms | %s | %s | %s | %s |\n",
                r.name, r.length_s, r.open_ms, r.plain_probe_ms, r.open_probe_ratio,
                r.probe_ms, final_text, window_text, mp3_text, diff_text);
  }
  if (std::all_of(rows.begin(), rows.end(), [](const Result &r) { return r.positions == 0; }))
    return;  // brief: the rest was not measured
  std::printf(
      "\n| file | length | size | length from | open + exact length, median | first, evicted "
      "| read by the open | index complete after | ffprobe -count_packets, median | first, "
      "evicted | open / ffprobe |\n"
      "|---|---|---|---|---|---|---|---|---|---|---|\n");
  for (const Result &r : rows)
    std::printf(
        "| %s | %.0f s | %.1f MB | %s | %.2f ms | %.2f ms | %.0f kB | %.1f ms | %.1f ms | %.1f ms "
        "| %.3f |\n",
        r.name, r.length_s, r.size_mb, r.length_from, r.open_ms, r.open_first_ms,
        static_cast<double>(r.open_bytes) / 1e3, r.index_ready_ms, r.probe_ms, r.probe_first_ms,
        r.open_ms / r.probe_ms);

  std::printf(
      "\n| file | first seeks after a fresh open | past the indexed part | identical to the "
      "complete index's | seek call median | p99 |\n"
      "|---|---|---|---|---|---|\n");
  for (const Result &r : rows)
    std::printf("| %s | %d | %d | %d | %.2f ms | %.2f ms |\n", r.name, r.first_seeks,
                r.first_raced, r.first_exact, r.first_seek_median, r.first_seek_p99);

  std::printf(
      "\n| file | exact length | FFmpeg's estimate | estimate - exact | packets | index "
      "| index per hour | peak RSS, open | with seek check |\n"
      "|---|---|---|---|---|---|---|---|---|\n");
  for (const Result &r : rows) {
    const double hours = r.length_s / 3600;
    std::printf(
        "| %s | %lld ms | %lld ms | %+lld ms | %ld | %zu B%s | %.0f kB | %.1f MiB | %.1f MiB |\n",
        r.name, static_cast<long long>(r.length_ms), static_cast<long long>(r.estimated_ms),
        static_cast<long long>(r.estimated_ms - r.length_ms), r.probe_packets, r.index_bytes,
        r.scanned ? "" : " (not scanned)",
        hours > 0 ? static_cast<double>(r.index_bytes) / hours / 1000 : 0,
        static_cast<double>(r.open_rss_kb) / 1024, static_cast<double>(r.peak_rss_kb) / 1024);
  }

  std::printf(
      "\n| file | mp3 framing alone, median | libavformat packets alone, median | framing / "
      "packets | framed | bytes read by the framing | agrees with the packets |\n"
      "|---|---|---|---|---|---|---|\n");
  for (const Result &r : rows)
    if (r.mp3)
      std::printf("| %s | %.1f ms | %.1f ms | %.2f | %s | %.1f MB | %s |\n", r.name, r.framing_ms,
                  r.packets_ms, r.framing_ms / r.packets_ms, r.framed ? "yes" : "no",
                  static_cast<double>(r.framing_bytes) / 1e6, r.framing_agrees ? "yes" : "NO");

  std::printf(
      "\n| file | length | ffprobe's length | samples - straight decode's | seeks sample-exact "
      "| open, median | peak RSS at open | with seek check | ffprobe -count_packets | mpv, last "
      "minute |\n"
      "|---|---|---|---|---|---|---|---|---|---|\n");
  for (const Result &r : rows)
    std::printf("| %s | %lld ms | %lld ms | %+lld | %d/%d | %.1f ms | %.1f MiB | %.1f MiB | %.1f MiB "
                "| %.1f MiB |\n",
                r.name, static_cast<long long>(r.length_ms),
                static_cast<long long>(r.probe_length_ms),
                static_cast<long long>(r.length_samples - r.straight_samples), r.exact,
                r.positions, r.open_ms,
                static_cast<double>(r.open_rss_kb) / 1024, static_cast<double>(r.peak_rss_kb) / 1024,
                static_cast<double>(r.probe_rss_kb) / 1024, static_cast<double>(r.mpv_rss_kb) / 1024);

  std::printf(
      "\n| file | seeks | sample-exact | largest offset | largest difference |\n"
      "|---|---|---|---|---|\n");
  for (const Result &r : rows)
    std::printf("| %s | %d | %d | %lld samples | %.6f |\n", r.name, r.positions, r.exact,
                static_cast<long long>(r.max_offset), r.max_diff);
}

void PrintMachine() {
  std::ifstream cpu("/proc/cpuinfo");
  std::string line, model = "?";
  while (std::getline(cpu, line))
    if (line.rfind("model name", 0) == 0) {
      model = line.substr(line.find(':') + 2);
      break;
    }
  double load[3] = {};
  getloadavg(load, 3);
  std::printf("machine: %ld CPUs online, %s, load average %.2f at start\n",
              sysconf(_SC_NPROCESSORS_ONLN), model.c_str(), load[0]);
}

std::vector<std::string> Split(const std::string &list) {
  std::vector<std::string> parts;
  size_t from = 0;
  for (size_t comma; (comma = list.find(',', from)) != std::string::npos; from = comma + 1)
    parts.push_back(list.substr(from, comma - from));
  parts.push_back(list.substr(from));
  return parts;
}

}  // namespace

int main(int argc, char **argv) {
  bench::AnswerHelp(
      argc, argv,
      "usage: open_bench [--runs N] [--positions N] [--first-seeks N] [--brief] [FILE...]\n"
      "       open_bench --long HOURS,... [--formats NAME,...] [--remove] [--runs N] ...\n"
      "Opening long files: the time to the exact length, how exact seeks are, and memory. Without\n"
      "files it makes 1-minute, 1-hour and 10-hour tone-coded mp3 files (kept in $QV_BENCH_DIR or\n"
      "/tmp/qv-bench).\n"
      "  --runs N         opens of each file (5)\n"
      "  --positions N    seeks checked on each file (100)\n"
      "  --first-seeks N  fresh opens each followed at once by a seek (20)\n"
      "  --long HOURS,..  files of these lengths in hours in every long format (or those\n"
      "                   --formats names), opened through the real window too\n"
      "  --remove         delete each long file once measured\n"
      "  --brief          only the opens, the background pass, the window and the first seeks\n");
  Options options;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--runs" && i + 1 < argc)
      options.runs = std::max(1, std::atoi(argv[++i]));
    else if (arg == "--first-seeks" && i + 1 < argc)
      options.first_seeks = std::max(1, std::atoi(argv[++i]));
    else if (arg == "--positions" && i + 1 < argc)
      options.positions = std::max(0, std::atoi(argv[++i]));
    else if (arg == "--long" && i + 1 < argc)
      for (const std::string &h : Split(argv[++i])) options.long_hours.push_back(std::stoi(h));
    else if (arg == "--formats" && i + 1 < argc)
      options.long_formats = Split(argv[++i]);
    else if (arg == "--remove")
      options.remove = true;
    else if (arg == "--brief")
      options.brief = true;
    else
      files.push_back(arg);
  }
  try {
    PrintMachine();
    std::vector<Result> rows;
    auto measure = [&](const std::string &file) {
      std::printf("measuring %s ...\n", file.c_str());
      rows.push_back(MeasureApart(file, options));
      return rows.back().ok;
    };
    if (!options.long_hours.empty()) {
      options.short_mp3 =
          bench::Make("tone-2min-cbr.mp3", bench::ToneWav(2), {"-c:a", "libmp3lame", "-b:a", "128k"});
      for (const bench::LongFormat &format : bench::LongFormats()) {
        const auto &only = options.long_formats;
        if (!only.empty() && std::find(only.begin(), only.end(), format.name) == only.end())
          continue;
        for (const int hours : options.long_hours) {
          const std::string file = bench::LongFile(format, hours);
          const bool ok = measure(file);
          if (options.remove && hours > 1) std::filesystem::remove(file);
          if (!ok) return 1;
        }
      }
    } else {
      if (files.empty()) files = bench::ToneMp3Files();
      for (const std::string &file : files)
        if (!measure(file)) return 1;
    }
    PrintTables(rows);
    std::printf("\n%d runs each after a first run with the file evicted from the page cache\n",
                options.runs);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "open_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
