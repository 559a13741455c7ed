// Seek + play latency: from the Seek call to the first sample of the new position handed to
// SDL2, at random positions of long generated files.
//
//   play_bench [--positions N] [--first N] [file ...]
//
// Without files it plays the files of bench/BenchFiles.h (made once, shared with open_bench): a
// 10-minute wav, and mp3 of 1 minute, 1 hour and 10 hours, CBR with an Info header and VBR with
// and without a Xing header. SDL_AUDIODRIVER chooses the output (dummy when unset: it asks for
// buffers at a card's pace).
//
// First: N fresh opens, each followed at once by a seek to a random position and play, while
// a header file's seek index is still being built. Then, once the index is complete, the
// positions one after another on one open file.

#include <SDL.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchFiles.h"
#include "bench/Usage.h"
#include "media/player/AvPlayer.h"
#include "media/decoder/Decoder.h"

namespace {

using Clock = std::chrono::steady_clock;

// Notes when the output is first handed sound after being armed.
struct FirstSound {
  std::atomic<bool> armed{false};
  std::atomic<int> channels{2};
  std::atomic<Clock::rep> at{0};

  AudioOutputFactory Wrap() {
    return [this](AudioFormat preferred, AudioOutput::Pull pull) {
      auto output = OpenSdlAudioOutput(preferred, [this, pull](float *dst, size_t frames) {
        pull(dst, frames);
        if (!armed.load()) return;
        float *end = dst + frames * static_cast<size_t>(channels.load());
        if (std::any_of(dst, end, [](float s) { return s != 0.0f; })) {
          at.store(Clock::now().time_since_epoch().count());
          armed.store(false);
        }
      });
      channels.store(output->Format().channels);
      return output;
    };
  }
};

// Resident memory of this process in MB.
double ResidentMb() {
  long pages = 0, resident = 0;
  if (FILE *f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1e6;
}

double MsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  return v[i];
}

// Seek + play at once after each of `count` fresh opens: the latency to the first sound.
std::vector<double> FirstSeeks(const std::string &path, int count) {
  std::mt19937 random(777);
  std::vector<double> latency;
  for (int i = 0; i < count; ++i) {
    FirstSound first;
    AvPlayer player(OpenAudioFile, first.Wrap());
    player.SetFileName(path);
    player.Open();
    std::uniform_int_distribution<int32_t> position(0, std::max(0, player.Length() - 1000));
    first.armed.store(true);
    const auto start = Clock::now();
    player.Seek(position(random));
    player.Play();
    while (first.armed.load()) std::this_thread::sleep_for(std::chrono::microseconds(50));
    latency.push_back(MsBetween(start, Clock::time_point(Clock::duration(first.at.load()))));
    player.Stop();
  }
  return latency;
}

void Measure(const std::string &path, int positions, int firsts) {
  const std::vector<double> first_latency = FirstSeeks(path, firsts);
  FirstSound first;
  AudioSource *source = nullptr;
  AvPlayer player(
      [&source](const std::string &file) {
        auto opened = OpenAudioFile(file);
        source = opened.get();
        return opened;
      },
      first.Wrap());
  player.SetFileName(path);
  const auto opened = Clock::now();
  player.Open();
  const double open_ms = MsBetween(opened, Clock::now());
  const int32_t length = player.Length();
  StatsOf(*source, true);  // the positions below are "later": the index is complete
  const double rss_open = ResidentMb();

  std::mt19937 random(12345);
  std::uniform_int_distribution<int32_t> position(0, std::max(0, length - 1000));
  // The timeline's ticks keep no step with the audio clock: start each seek at a random point
  // of the device's buffer period, not right after the callback that ended the last one.
  std::uniform_int_distribution<int> pause_us(0, 20000);
  std::vector<double> latency, seek_call, stop_call;
  for (int i = 0; i < positions; ++i) {
    const int32_t ms = position(random);
    std::this_thread::sleep_for(std::chrono::microseconds(pause_us(random)));
    first.armed.store(true);
    const auto start = Clock::now();
    player.Seek(ms);
    const auto sought = Clock::now();
    player.Play();
    while (first.armed.load()) std::this_thread::sleep_for(std::chrono::microseconds(50));
    const auto stopping = Clock::now();
    player.Stop();
    stop_call.push_back(MsBetween(stopping, Clock::now()));
    latency.push_back(MsBetween(start, Clock::time_point(Clock::duration(first.at.load()))));
    seek_call.push_back(MsBetween(start, sought));
  }
  // What seeking and playing added to resident memory: the player's own buffers are fixed, so
  // it stays near zero whatever the file's length. (What the open file holds is the decoder's,
  // measured by open_bench one process per file.)
  const double rss_played = ResidentMb() - rss_open;
  std::printf(
      "%-26s %8.1f s  first seek+play after open median %5.2f  p99 %5.2f  max %5.2f ms\n",
      std::filesystem::path(path).filename().c_str(), length / 1000.0,
      Percentile(first_latency, 0.5), Percentile(first_latency, 0.99),
      Percentile(first_latency, 1.0));
  std::printf(
      "%-26s %8.1f s  open %6.1f ms  seek+play median %5.2f  p99 %5.2f  max %5.2f ms"
      "  (seek call median %5.2f  p99 %5.2f ms)  stop median %5.2f  p99 %5.2f ms"
      "  memory while playing %+.1f MB\n",
      std::filesystem::path(path).filename().c_str(), length / 1000.0, open_ms,
      Percentile(latency, 0.5), Percentile(latency, 0.99), Percentile(latency, 1.0),
      Percentile(seek_call, 0.5), Percentile(seek_call, 0.99), Percentile(stop_call, 0.5),
      Percentile(stop_call, 0.99), rss_played);
}

}  // namespace

int main(int argc, char **argv) {
  bench::AnswerHelp(
      argc, argv,
      "usage: play_bench [--positions N] [--first N] [FILE...]\n"
      "Seek + play latency: from the Seek call to the first sample of the new position handed to\n"
      "SDL2, at random positions. Without files it plays the bench's generated wav and mp3 files.\n"
      "SDL_AUDIODRIVER chooses the output (dummy when unset).\n"
      "  --positions N  positions played on one open file (100)\n"
      "  --first N      fresh opens each followed at once by a seek and play (20)\n");
  setenv("SDL_AUDIODRIVER", "dummy", 0);
  int positions = 100;
  int firsts = 20;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--positions" && i + 1 < argc)
      positions = std::max(1, std::atoi(argv[++i]));
    else if (arg == "--first" && i + 1 < argc)
      firsts = std::max(1, std::atoi(argv[++i]));
    else
      files.push_back(arg);
  }
  try {
    if (files.empty()) {
      files = bench::ToneMp3Files();
      files.insert(files.begin(), bench::ToneWav(10));
    }
    for (const std::string &file : files) Measure(file, positions, firsts);
    std::printf("output: SDL2 %s driver, %d positions each\n",
                SDL_GetCurrentAudioDriver() ? SDL_GetCurrentAudioDriver() : "no", positions);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "play_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
