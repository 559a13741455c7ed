// Timer1's ticks in the real window's event loop: how far each tick's period strays from
// 1000 ms, and whether the ticks drift against the wall clock.
//
//   tick_bench [--minutes N] [--raw FILE] [sound-file]
//
// Makes the real main window (offscreen and SDL2's dummy driver unless QT_QPA_PLATFORM and
// SDL_AUDIODRIVER say otherwise), opens the sound file
// through the open handler (default: a 10-minute tone-coded wav made into the bench folder)
// and presses Start, so each tick does its real work: seeking, playing and stopping the
// excerpts, showing and hiding the picture. Each tick's time is taken with the monotonic clock
// as its timer event reaches Timer1, before the handler runs; the handler's own time is
// reported apart. Run it once on an idle machine and once beside
// `stress-ng --cpu N --timeout ...` to see the tick under load.

#include <QApplication>
#include <QEvent>
#include <QFileDialog>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "bench/BenchFiles.h"
#include "bench/Usage.h"
#include "exercise/Exercise.h"
#include "exercise/Random.h"
#include "shell/ErrorReporting.h"
#include "shell/Unit1.h"

namespace {

using Clock = std::chrono::steady_clock;

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t at = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  return v[at];
}

// Takes the time of each timer event on its way to the timer, before QTimer emits timeout.
class TickClock : public QObject {
 public:
  explicit TickClock(std::vector<Clock::time_point> &ticks) : ticks_(ticks) {}

 protected:
  bool eventFilter(QObject *watched, QEvent *event) override {
    if (event->type() == QEvent::Timer) ticks_.push_back(Clock::now());
    return QObject::eventFilter(watched, event);
  }

 private:
  std::vector<Clock::time_point> &ticks_;
};

double LoadAverage() {
  double load[1] = {};
  getloadavg(load, 1);
  return load[0];
}

}  // namespace

int main(int argc, char **argv) {
  bench::AnswerHelp(
      argc, argv,
      "usage: tick_bench [--minutes N] [--raw FILE] [SOUND-FILE]\n"
      "Timer1's ticks in the real window running the exercise on SOUND-FILE (default: a 10-minute\n"
      "tone-coded wav): how far each tick's period strays from 1000 ms and whether the ticks\n"
      "drift.\n"
      "  --minutes N  how long to run (10)\n"
      "  --raw FILE   each tick's time off the grid and its handler's time into FILE\n");
  double minutes = 10;
  std::string file, raw;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--minutes" && i + 1 < argc)
      minutes = std::max(0.1, std::atof(argv[++i]));
    else if (arg == "--raw" && i + 1 < argc)
      raw = argv[++i];
    else
      file = arg;
  }
  if (file.empty()) file = bench::ToneWav(10);

  // No window on screen and no sound from the card unless asked for.
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  setenv("SDL_AUDIODRIVER", "dummy", 0);
  RandSeed(1);
  int qt_argc = 1;
  char *qt_argv[] = {argv[0], nullptr};
  QApplication app(qt_argc, qt_argv);
  TForm1 form;
  form.show();

  std::vector<Clock::time_point> ticks, handled;
  const auto wanted = static_cast<size_t>(minutes * 60) + 1;
  ticks.reserve(wanted);
  handled.reserve(wanted);
  const double load_start = LoadAverage();
  TickClock clock(ticks);
  form.Timer1->installEventFilter(&clock);
  // Connected after the window's own handler, so this runs once Timer1Timer has returned.
  QObject::connect(form.Timer1, &QTimer::timeout, &app, [&] {
    handled.push_back(Clock::now());
    if (handled.size() >= wanted) app.quit();
  });

  form.FileOpen1Dialog->selectFile(QString::fromStdString(file));
  Dispatch([&] { form.FileOpen1Accept(form.ui.FileOpen1); });
  if (!form.MediaPlayer1->IsOpen()) {
    std::fprintf(stderr, "tick_bench: cannot open %s\n", file.c_str());
    return 1;
  }
  Dispatch([&] { form.ButtonStartClick(form.ui.ButtonStart); });
  const auto started = Clock::now();
  app.exec();

  // Period error of each tick against 1000 ms; drift: the last tick against the first one's
  // time plus whole periods.
  ticks.resize(std::min(ticks.size(), handled.size()));
  std::vector<double> errors, handler_ms;
  for (size_t i = 0; i < ticks.size(); ++i)
    handler_ms.push_back(std::chrono::duration<double, std::milli>(handled[i] - ticks[i]).count());
  for (size_t i = 1; i < ticks.size(); ++i)
    errors.push_back(std::fabs(
        std::chrono::duration<double, std::milli>(ticks[i] - ticks[i - 1]).count() - kTickMs));
  const double span_ms = std::chrono::duration<double, std::milli>(ticks.back() - ticks.front()).count();
  const double periods = static_cast<double>(ticks.size() - 1);
  const double drift_ms = span_ms - periods * kTickMs;
  const double first_ms = std::chrono::duration<double, std::milli>(ticks.front() - started).count();

  std::printf("file: %s\n", file.c_str());
  std::printf("machine: %ld CPUs online, load average %.2f at start, %.2f at end\n",
              sysconf(_SC_NPROCESSORS_ONLN), load_start, LoadAverage());
  std::printf("ticks: %zu over %.1f s; first tick %.2f ms after Start\n", ticks.size(),
              span_ms / 1000, first_ms);
  std::printf("| ticks | period error median | p99 | largest | drift over the run | drift per hour |\n");
  std::printf("|---|---|---|---|---|---|\n");
  std::printf("| %zu | %.3f ms | %.3f ms | %.3f ms | %+.3f ms | %+.3f ms |\n", ticks.size(),
              Percentile(errors, 0.5), Percentile(errors, 0.99),
              Percentile(errors, 1.0), drift_ms, drift_ms / (span_ms / 3.6e6));
  // Lateness: each tick against the first one's time plus whole periods.
  std::vector<double> late;
  for (size_t i = 0; i < ticks.size(); ++i)
    late.push_back(std::chrono::duration<double, std::milli>(ticks[i] - ticks[0]).count() -
                   static_cast<double>(i) * kTickMs);
  std::vector<double> late_abs;
  for (const double l : late) late_abs.push_back(std::fabs(l));
  std::printf("off the 1000 ms grid (either way): median %.3f ms, p99 %.3f ms, largest %.3f ms\n",
              Percentile(late_abs, 0.5), Percentile(late_abs, 0.99), Percentile(late_abs, 1.0));
  if (!raw.empty()) {
    if (FILE *out = std::fopen(raw.c_str(), "w")) {
      std::fprintf(out, "tick off_grid_ms handler_ms\n");
      for (size_t i = 0; i < ticks.size(); ++i)
        std::fprintf(out, "%zu %.3f %.3f\n", i, late[i], handler_ms[i]);
      std::fclose(out);
    }
  }
  std::printf("Timer1Timer itself: median %.3f ms, p99 %.3f ms, largest %.3f ms\n",
              Percentile(handler_ms, 0.5), Percentile(handler_ms, 0.99),
              Percentile(handler_ms, 1.0));
  return 0;
}
