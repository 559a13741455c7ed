// Sound on the desktop's real sound servers: what the learner hears of the exercise's requests
// on PulseAudio and on PipeWire (each private, with a null sink whose monitor is recorded),
// idle and with every core busy (stress-ng). Per run: drop-outs per minute of sound, the
// start of each excerpt in the file, tick-to-heard latency, Stop-to-silence, and the CPU this
// process and the server use while sound plays.
//
//   server_bench [--server pulseaudio|pipewire|pipewire-pulse|all] [--load idle|busy|both]
//                [--minutes M] [--short S] [--long L] [--runs N] [--record-ms MS]
//
// pipewire is SDL's pipewire driver (SDL_AUDIODRIVER=pipewire), pipewire-pulse SDL's
// pulseaudio driver to pipewire-pulse: what SDL 2 picks by itself on a PipeWire desktop.
// --record-ms is the recorder's latency (parec --latency-msec), which sets the server's cycle.
//
// The ticks are the exercise's: Seek to the short excerpt and Play, Stop S seconds later, Seek
// to the long one a second after that and Play, Stop after L seconds, a silent second, again.
// They come from a steady 1-second clock on this thread, as the window's timer gives them.

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/Usage.h"
#include "media/player/AvPlayer.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Fixtures.h"
#include "tests/support/HeardExcerpts.h"
#include "tests/support/MonitorRecording.h"
#include "tests/support/SoundServer.h"

namespace {

using Clock = std::chrono::steady_clock;
using Kind = SoundServer::Kind;

// The file the excerpts come from: long enough for random starts, as the tests make it.
constexpr int kFileSeconds = 60;
// A jump this soon after a hole is the same drop-out.
constexpr double kJumpAfterHoleMs = 20;
// stress-ng outlives the run by this much at most; it is killed when the run ends.
constexpr int kLoadMarginS = 60;

using Output = SoundOutput;

struct Config {
  std::vector<Output> servers{
      {Kind::PulseAudio, true}, {Kind::PipeWire, false}, {Kind::PipeWire, true}};
  int record_ms = MonitorRecording::kDefaultLatencyMs;
  std::vector<bool> loads{false, true};
  double minutes = 1;
  int short_s = 2, long_s = 5;
  int runs = 1;
};

struct Request {
  Clock::time_point at;
  bool play;
  int second;
};

double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  return v[i];
}

// CPU seconds of this process (all threads).
double OwnCpuS() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// CPU seconds of the processes `pids`, from /proc.
double ProcessesCpuS(const std::vector<pid_t> &pids) {
  double total = 0;
  for (pid_t pid : pids) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // Fields after the name: state is field 3; utime and stime are fields 14 and 15.
    std::vector<std::string> fields;
    size_t at = close + 2;
    while (at < stat.size()) {
      const size_t end = stat.find(' ', at);
      fields.push_back(stat.substr(at, end - at));
      if (end == std::string::npos) break;
      at = end + 1;
    }
    if (fields.size() > 12)
      total += (std::stod(fields[11]) + std::stod(fields[12])) /
               static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  return total;
}

// Places where the sound broke: a hole, a jump (a hole that lost sound shows as both, and is
// one), sound that matched nothing.
size_t Dropouts(const heard::Excerpt &e, int rate) {
  size_t n = e.holes.size() + (e.unmatched_frames > 0 ? 1 : 0);
  const auto near = static_cast<size_t>(kJumpAfterHoleMs * rate / 1000);
  for (const heard::Jump &j : e.jumps) {
    const bool after_hole = std::any_of(e.holes.begin(), e.holes.end(), [&](const heard::Hole &h) {
      return j.at >= h.at && j.at <= h.at + h.frames + near;
    });
    if (!after_hole) ++n;
  }
  return n;
}

void Run(const Output &out, bool loaded, const Config &cfg, const std::string &file,
         const std::vector<float> &reference) {
  SoundServer server(out.kind);
  out.Use(server);
  const int trial_ticks = cfg.short_s + cfg.long_s + 3;
  const int trials = std::max(
      1, static_cast<int>(cfg.minutes * 60 / (cfg.short_s + cfg.long_s) + 0.999));
  std::optional<ChildProcess> load;
  if (loaded) load = StartCpuLoad(trials * trial_ticks + kLoadMarginS);

  MonitorRecording recording(server, cfg.record_ms);
  AvPlayer player;
  player.SetFileName(file);
  player.Open();

  std::mt19937 random(12345);
  std::vector<Request> requests;
  double own_cpu = 0, server_cpu = 0, playing_s = 0;
  double own_at = 0, server_at = 0;
  Clock::time_point play_at;
  auto start_play = [&](int second) {
    requests.push_back({Clock::now(), true, second});
    player.Seek(second * 1000);
    player.Play();
    play_at = requests.back().at;
    own_at = OwnCpuS();
    server_at = ProcessesCpuS(server.ServerPids());
  };
  auto stop = [&] {
    requests.push_back({Clock::now(), false, -1});
    player.Stop();
    own_cpu += OwnCpuS() - own_at;
    server_cpu += ProcessesCpuS(server.ServerPids()) - server_at;
    playing_s += Ms(Clock::now() - play_at) / 1000;
  };

  auto tick = Clock::now() + std::chrono::seconds(1);
  for (int trial = 0; trial < trials; ++trial) {
    const int long_start = static_cast<int>(random() % (kFileSeconds - cfg.long_s));
    const int short_start =
        long_start + static_cast<int>(random() % (cfg.long_s - cfg.short_s + 1));
    for (int t = 0; t < trial_ticks; ++t, tick += std::chrono::seconds(1)) {
      std::this_thread::sleep_until(tick);
      if (t == 0) start_play(short_start);
      if (t == cfg.short_s) stop();
      if (t == cfg.short_s + 1) start_play(long_start);
      if (t == cfg.short_s + cfg.long_s + 1) stop();
    }
  }
  recording.WaitUntilRecorded(Clock::now() + std::chrono::milliseconds(500),
                              std::chrono::seconds(5));
  recording.Stop();
  player.Close();
  load.reset();

  const auto excerpts =
      heard::FindExcerpts(recording.Samples(), reference, recording.Rate(), recording.Channels());
  std::vector<Request> plays, stops;
  for (const auto &r : requests) (r.play ? plays : stops).push_back(r);

  size_t dropouts = 0, wrong_second = 0;
  double hole_ms = 0, heard_s = 0, worst_start = 0;
  std::vector<double> start_latency, stop_latency;
  for (size_t i = 0; i < excerpts.size(); ++i) {
    const heard::Excerpt &e = excerpts[i];
    dropouts += Dropouts(e, recording.Rate());
    for (const auto &h : e.holes) hole_ms += static_cast<double>(h.frames) * 1000 / recording.Rate();
    heard_s += static_cast<double>(e.to - e.from) / recording.Rate();
    worst_start = std::max(worst_start, std::abs(e.start_error_ms));
    if (i < plays.size()) {
      if (e.second != plays[i].second) ++wrong_second;
      start_latency.push_back(Ms(recording.TimeOfFrame(e.from) - plays[i].at));
      stop_latency.push_back(Ms(recording.TimeOfFrame(e.to) - stops[i].at));
    }
  }
  const bool paired = excerpts.size() == plays.size();
  std::printf(
      "| %s | %s | %.2f | %zu%s | %zu | %.2f | %.1f | %.2f | %zu | %.1f | %.1f | %.1f | %.1f | "
      "%.2f %% | %.2f %% |\n",
      out.Name().c_str(), loaded ? "every core busy" : "idle", heard_s / 60, excerpts.size(),
      paired ? "" : "!",
      dropouts, dropouts / (heard_s / 60), hole_ms, worst_start, wrong_second,
      Percentile(start_latency, 0.5), Percentile(start_latency, 0.99),
      Percentile(stop_latency, 0.5), Percentile(stop_latency, 0.99),
      100 * own_cpu / playing_s, 100 * server_cpu / playing_s);
  if (!paired)
    std::printf("  %zu excerpts heard for %zu plays: the pairing above is not to be trusted\n",
                excerpts.size(), plays.size());
  if (std::getenv("QV_BENCH_VERBOSE"))
    for (const auto &e : excerpts) std::printf("  %s\n", e.Describe(recording.Rate()).c_str());
  std::fflush(stdout);
}

Config Parse(int argc, char **argv) {
  Config cfg;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--server") {
      if (value == "pulseaudio") cfg.servers = {{Kind::PulseAudio, true}};
      if (value == "pipewire") cfg.servers = {{Kind::PipeWire, false}};
      if (value == "pipewire-pulse") cfg.servers = {{Kind::PipeWire, true}};
    } else if (flag == "--record-ms") {
      cfg.record_ms = std::atoi(value.c_str());
    } else if (flag == "--load") {
      if (value == "idle") cfg.loads = {false};
      if (value == "busy") cfg.loads = {true};
    } else if (flag == "--minutes") {
      cfg.minutes = std::atof(value.c_str());
    } else if (flag == "--short") {
      cfg.short_s = std::atoi(value.c_str());
    } else if (flag == "--long") {
      cfg.long_s = std::atoi(value.c_str());
    } else if (flag == "--runs") {
      cfg.runs = std::atoi(value.c_str());
    } else {
      std::fprintf(stderr, "unknown option %s\n", flag.c_str());
      std::exit(2);
    }
  }
  cfg.short_s = std::max(1, cfg.short_s);
  cfg.long_s = std::max(cfg.short_s, cfg.long_s);
  return cfg;
}

}  // namespace

int main(int argc, char **argv) {
  bench::AnswerHelp(
      argc, argv,
      "usage: server_bench [--server pulseaudio|pipewire|pipewire-pulse|all]\n"
      "                    [--load idle|busy|both] [--minutes M] [--short S] [--long L]\n"
      "                    [--runs N] [--record-ms MS]\n"
      "Sound on private PulseAudio and PipeWire servers, idle and with every core busy:\n"
      "drop-outs, where each excerpt starts, tick-to-heard latency, Stop-to-silence and CPU.\n"
      "  --record-ms MS  the recorder's latency (parec --latency-msec), which sets the\n"
      "                  server's cycle\n");
  const Config cfg = Parse(argc, argv);
  const std::string file = fixtures::MakeToneMp3("speech.mp3", kFileSeconds * 1000);
  const std::vector<float> reference =
      heard::DecodeFile(file, SoundServer::kRate, SoundServer::kChannels);
  std::printf(
      "tone-coded mp3 of %d s, short %d s, long %d s, %.1f min of sound a run; recorder %d ms; "
      "%u cores\n\n",
      kFileSeconds, cfg.short_s, cfg.long_s, cfg.minutes, cfg.record_ms,
      std::thread::hardware_concurrency());
  std::printf(
      "| server | load | sound (min) | excerpts | drop-outs | per minute | holes (ms) | worst start "
      "(ms) | wrong second | tick to heard median (ms) | p99 | stop to silence median (ms) | "
      "p99 | CPU, this process | CPU, server |\n|---|---|---|---|---|---|---|---|---|---|---|---|"
      "---|---|---|\n");
  for (int run = 0; run < cfg.runs; ++run)
    for (const Output &out : cfg.servers)
      for (bool loaded : cfg.loads) Run(out, loaded, cfg, file, reference);
  return 0;
}
