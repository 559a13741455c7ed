// The output's life on PulseAudio and PipeWire (private servers with a null sink, as the tests
// start them): what the process costs while stopped, how soon a killed server is noticed, and
// what taking the device again costs the first excerpt after a pause.
//
//   lifecycle_bench [--runs N] [--idle-seconds S]
//
// Per server:
// - stopped: CPU (utime + stime of the whole process, /proc/self/stat) and context switches of
//   every thread but the measuring one (/proc/self/task/*/status): over the 2 s right after
//   Stop, while the output still keeps its device paused, and over S seconds once it has let
//   the device go;
// - loss noticed: from SIGKILL of the server's processes while sound plays to the player's
//   lost handler, N times;
// - reopening: from Play to the first frame heard on the sink's monitor, N times each with the
//   device kept (Play 1 s after Stop, as inside a trial) and with it let go (Play 5 s after).
#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/Usage.h"
#include "media/player/AvPlayer.h"
#include "tests/support/Fixtures.h"
#include "tests/support/MonitorRecording.h"
#include "tests/support/SoundServer.h"

namespace {

using Clock = std::chrono::steady_clock;
using Kind = SoundServer::Kind;
using namespace std::chrono_literals;

double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

long OtherThreadsSwitches() {
  const long self = syscall(SYS_gettid);
  long total = 0;
  DIR *tasks = opendir("/proc/self/task");
  if (!tasks) return 0;
  while (dirent *task = readdir(tasks)) {
    if (task->d_name[0] == '.' || std::stol(task->d_name) == self) continue;
    std::ifstream status(std::string("/proc/self/task/") + task->d_name + "/status");
    std::string line;
    while (std::getline(status, line))
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
          line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        total += std::stol(line.substr(line.find(':') + 1));
  }
  closedir(tasks);
  return total;
}

// utime + stime of the process, in clock ticks.
long CpuTicks() {
  std::ifstream stat("/proc/self/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), {});
  std::istringstream rest(all.substr(all.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) {
      stime = std::stol(field);
      break;
    }
  }
  return utime + stime;
}

struct Idle {
  double cpu_percent, switches_per_s;
};

Idle MeasureIdle(std::chrono::milliseconds window) {
  const long switches = OtherThreadsSwitches();
  const long ticks = CpuTicks();
  const auto from = Clock::now();
  std::this_thread::sleep_for(window);
  const double seconds = Ms(Clock::now() - from) / 1000;
  const double cpu = (CpuTicks() - ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
  return {100 * cpu / seconds, (OtherThreadsSwitches() - switches) / seconds};
}

double Median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string List(const std::vector<double> &v) {
  std::string out;
  char buffer[32];
  for (double x : v) {
    std::snprintf(buffer, sizeof buffer, "%s%.0f", out.empty() ? "" : " ", x);
    out += buffer;
  }
  return out;
}

// The first frame louder than silence at or after `from`; -1 if none.
long FirstSound(const std::vector<float> &samples, int channels, size_t from) {
  for (size_t i = from * channels; i < samples.size(); i += channels)
    if (std::abs(samples[i]) > 1e-3f) return static_cast<long>(i / channels);
  return -1;
}

void Bench(Kind kind, int runs, int idle_seconds, const std::string &file) {
  std::printf("== %s\n", SoundServer::Name(kind));
  std::fflush(stdout);

  // Stopped.
  {
    SoundServer server(kind);
    server.UseForSdl();
    AvPlayer player;
    player.SetFileName(file);
    player.Open();
    player.Seek(1000);
    player.Play();
    std::this_thread::sleep_for(1s);
    player.Stop();
    const Idle kept = MeasureIdle(2s);
    std::this_thread::sleep_for(2s);  // the output lets the device go 3 s after Stop
    const Idle stopped = MeasureIdle(std::chrono::seconds(idle_seconds));
    std::printf("paused, device kept (2 s after Stop): CPU %.2f %% of a core, %.0f wake-ups/s\n",
                kept.cpu_percent, kept.switches_per_s);
    std::printf("stopped, device let go (%d s): CPU %.3f %% of a core, %.2f wake-ups/s\n",
                idle_seconds, stopped.cpu_percent, stopped.switches_per_s);
    std::fflush(stdout);
  }

  // Loss noticed.
  {
    std::vector<double> noticed;
    SoundServer server(kind);
    server.UseForSdl();
    for (int run = 0; run < runs; ++run) {
      std::atomic<int64_t> lost_at{0};
      AvPlayer player;
      player.SetOnDeviceLost([&] { lost_at.store(Clock::now().time_since_epoch().count()); });
      player.SetFileName(file);
      player.Open();
      player.Seek(1000);
      player.Play();
      std::this_thread::sleep_for(3s);  // a settled stream, as mid-excerpt
      const auto killed = Clock::now();
      server.Kill();
      const auto cap = killed + 10s;
      while (lost_at.load() == 0 && Clock::now() < cap) std::this_thread::sleep_for(1ms);
      if (lost_at.load() != 0)
        noticed.push_back(Ms(Clock::time_point(Clock::duration(lost_at.load())) - killed));
      player.Close();
      server.Restart();
    }
    std::printf("loss noticed after (ms): median %.0f; runs: %s\n", Median(noticed),
                List(noticed).c_str());
    std::fflush(stdout);
  }

  // Reopening.
  for (const auto pause : {1s, 5s}) {
    std::vector<double> delays;
    SoundServer server(kind);
    server.UseForSdl();
    MonitorRecording heard(server);
    AvPlayer player;
    player.SetFileName(file);
    player.Open();
    std::this_thread::sleep_for(4s);  // as a learner: the file opened a while before Start
    // With 1 s pauses the first run takes the device again; it is not counted.
    const int first = pause == 1s ? 1 : 0;
    for (int run = 0; run < runs + first; ++run) {
      player.Seek(1000);
      const size_t silent_from = heard.Frames();
      const auto played = Clock::now();
      player.Play();
      std::this_thread::sleep_for(3s);  // the longest delay seen is about 2 s
      player.Stop();
      heard.WaitUntilRecorded(Clock::now() + 200ms, 5s);
      const long frame = FirstSound(heard.Samples(), heard.Channels(), silent_from);
      if (frame >= 0 && run >= first) delays.push_back(Ms(heard.TimeOfFrame(frame) - played));
      std::this_thread::sleep_for(pause);
    }
    std::printf("Play to first frame heard (ms), %s: median %.0f; runs: %s\n",
                pause == 1s ? "device kept (1 s pauses)" : "device taken again (5 s pauses)",
                Median(delays), List(delays).c_str());
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char **argv) {
  bench::AnswerHelp(
      argc, argv,
      "usage: lifecycle_bench [--runs N] [--idle-seconds S]\n"
      "The output's life on private PulseAudio and PipeWire servers: the cost while stopped, how\n"
      "soon a killed server is noticed, and what taking the device again costs after a pause.\n"
      "  --runs N          times each loss and reopening is measured (5)\n"
      "  --idle-seconds S  how long the stopped cost is measured once the device is let go (10)\n");
  int runs = 5, idle_seconds = 10;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--idle-seconds") == 0) idle_seconds = std::atoi(argv[i + 1]);
  }
  const std::string file = fixtures::MakeToneWav("bench-tone.wav", 60'000);
  for (const Kind kind : {Kind::PulseAudio, Kind::PipeWire}) Bench(kind, runs, idle_seconds, file);
  return 0;
}
