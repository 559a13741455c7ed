// How the window answers while a file opens: the open's time through the window, and the
// longest the GUI thread went meanwhile without handling a timer that asks every kBeatMs (as
// repaints, ticks and the learner's input would wait). --in-place opens on the GUI thread, as
// the window did before the open went aside.
//
//   QT_QPA_PLATFORM=offscreen SDL_AUDIODRIVER=dummy build/bench/answer_bench [--in-place] FILE...
#include <QApplication>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/Usage.h"
#include "shell/ErrorReporting.h"
#include "shell/Unit1.h"

namespace {

// The timer's period, in milliseconds: finer than a repaint a learner would notice.
constexpr int kBeatMs = 5;
// Opens per file; the median is shown, after one open that warms the cache.
constexpr int kRuns = 5;

struct Figures {
  qint64 open_ms = 0, longest_ms = 0;
};

Figures OpenOnce(const QString &path, bool in_place) {
  TForm1 form;
  if (in_place) form.MediaPlayer1->SetWaitAside(nullptr);
  QElapsedTimer clock;
  qint64 last = 0, longest = 0;
  QTimer beat;
  beat.setInterval(kBeatMs);
  QObject::connect(&beat, &QTimer::timeout, [&] {
    longest = std::max(longest, clock.elapsed() - last);
    last = clock.elapsed();
  });
  form.FileOpen1Dialog->selectFile(path);
  clock.start();
  beat.start();
  Dispatch([&] { form.FileOpen1Accept(nullptr); });
  const qint64 open_ms = clock.elapsed();
  return {open_ms, std::max(longest, open_ms - last)};
}

}  // namespace

int main(int argc, char **argv) {
  bench::AnswerHelp(
      argc, argv,
      "usage: answer_bench [--in-place] FILE...\n"
      "How the window answers while each FILE opens: the open's time and the longest the GUI\n"
      "thread went without handling a timer, in milliseconds (offscreen, SDL's dummy driver\n"
      "unless QT_QPA_PLATFORM and SDL_AUDIODRIVER say otherwise).\n"
      "  --in-place  open on the GUI thread, as the window did before the open went aside\n");
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  setenv("SDL_AUDIODRIVER", "dummy", 0);
  QApplication app(argc, argv);
  SetErrorBoxHook([](const QString &text, const QString &) {
    std::fprintf(stderr, "error box: %s\n", qPrintable(text));
  });
  bool in_place = false;
  std::vector<QString> files;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--in-place")
      in_place = true;
    else
      files.push_back(QString::fromLocal8Bit(argv[i]));
  }
  std::printf("open %s; median of %d opens after a warm-up, milliseconds\n",
              in_place ? "on the GUI thread" : "aside", kRuns);
  std::printf("%-50s %10s %16s\n", "file", "open", "longest unanswered");
  for (const QString &file : files) {
    OpenOnce(file, in_place);
    std::vector<qint64> open, longest;
    for (int run = 0; run < kRuns; ++run) {
      const Figures f = OpenOnce(file, in_place);
      open.push_back(f.open_ms);
      longest.push_back(f.longest_ms);
    }
    std::sort(open.begin(), open.end());
    std::sort(longest.begin(), longest.end());
    std::printf("%-50s %10lld %16lld\n", qPrintable(file.section('/', -1)),
                static_cast<long long>(open[kRuns / 2]),
                static_cast<long long>(longest[kRuns / 2]));
  }
  return 0;
}
