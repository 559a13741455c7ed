// How the window meets a sound file whose storage fails under a run, through the real window
// and player (offscreen, SDL's dummy driver) on real one-second ticks (settings 3, 1, 99): from
// the fault, 2.5 s into the run, to the error box, and the longest the GUI thread goes without
// handling a timer that asks every kBeatMs (as repaints, ticks and the learner's input would
// wait), from the fault until the box or kSpanMs. Faults: every read failing with EIO, the file
// cut to a tenth in place, every read blocking; "healthy" is the same run without one. The
// reads fail through the interposer the tests use (tests/support/FaultyReads.h).
//
//   build/bench/fault_bench [FORMAT]   (mp3, m4a, ogg, opus, flac or wav; all by default)
#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileDialog>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/BenchFiles.h"
#include "bench/Usage.h"
#include "shell/ErrorReporting.h"
#include "shell/Unit1.h"
#include "tests/support/FaultyReads.h"

namespace {

constexpr int kBeatMs = 5;
constexpr int kFaultAtMs = 2500;
constexpr int kSpanMs = 15000;

enum class Fault { kNone, kEio, kCut, kHang };
const char *Name(Fault f) {
  switch (f) {
    case Fault::kNone:
      return "healthy";
    case Fault::kEio:
      return "EIO";
    case Fault::kCut:
      return "cut short";
    case Fault::kHang:
      return "reads hang";
  }
  return "";
}

struct Figures {
  qint64 to_box_ms = -1, longest_ms = 0;
  std::string box;
};

Figures Run(const std::string &made, Fault fault) {
  const std::string path = bench::BenchDir() + "/fault-run" + made.substr(made.rfind('.'));
  std::filesystem::copy_file(made, path, std::filesystem::copy_options::overwrite_existing);
  Figures figures;
  QElapsedTimer clock;
  qint64 faulted = -1, last = 0;
  QEventLoop loop;
  SetErrorBoxHook([&](const QString &text, const QString &) {
    if (figures.to_box_ms < 0 && faulted >= 0) {
      figures.to_box_ms = clock.elapsed() - faulted;
      figures.box = text.toStdString();
      QTimer::singleShot(0, &loop, &QEventLoop::quit);
    }
  });
  auto form = std::make_unique<TForm1>();
  form->FileOpen1Dialog->selectFile(QString::fromStdString(path));
  Dispatch([&] { form->FileOpen1Accept(nullptr); });
  form->ui.EditLongSoundDuration->setText("3");
  form->ui.EditShortSoundDuration->setText("1");
  form->ui.EditNumberOfTrials->setText("99");
  form->ui.ButtonStart->click();

  QTimer beat;
  beat.setInterval(kBeatMs);
  QObject::connect(&beat, &QTimer::timeout, [&] {
    if (faulted >= 0) figures.longest_ms = std::max(figures.longest_ms, clock.elapsed() - last);
    last = clock.elapsed();
  });
  clock.start();
  beat.start();
  QTimer::singleShot(kFaultAtMs, [&] {
    switch (fault) {
      case Fault::kNone:
        break;
      case Fault::kEio:
        faulty::FailReads(path, EIO);
        break;
      case Fault::kCut:
        std::filesystem::resize_file(path, std::filesystem::file_size(path) / 10);
        break;
      case Fault::kHang:
        faulty::BlockReads(path);
        break;
    }
    faulted = last = clock.elapsed();
  });
  QTimer::singleShot(kFaultAtMs + kSpanMs, &loop, &QEventLoop::quit);
  loop.exec();
  figures.longest_ms = std::max(figures.longest_ms, clock.elapsed() - last);
  form.reset();  // with reads still hanging: must not wait for them
  faulty::Heal();
  SetErrorBoxHook(nullptr);
  return figures;
}

}  // namespace

int main(int argc, char **argv) {
  bench::AnswerHelp(argc, argv,
                    "usage: fault_bench [FORMAT]\n"
                    "  From a storage fault (reads failing with EIO, the file cut short, reads\n"
                    "  hanging) 2.5 s into a run to the error box, and the longest the window goes\n"
                    "  unanswered, beside a healthy file. FORMAT: mp3, m4a, ogg, opus, flac or wav\n"
                    "  (all by default).\n");
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  setenv("SDL_AUDIODRIVER", "dummy", 0);
  QApplication app(argc, argv);
  const std::string wav = bench::ToneWav(1);
  const std::vector<std::pair<std::string, std::vector<std::string>>> formats = {
      {"fault.mp3", {"-c:a", "libmp3lame", "-b:a", "128k"}},
      {"fault.m4a", {"-c:a", "aac", "-b:a", "128k"}},
      {"fault.ogg", {"-c:a", "libvorbis", "-q:a", "4"}},
      {"fault.opus", {"-c:a", "libopus", "-b:a", "64k"}},
      {"fault.flac", {"-c:a", "flac"}},
      {"fault.wav", {"-c:a", "pcm_s16le"}},
  };
  std::printf("a minute of tone; fault %d ms into a run; milliseconds\n", kFaultAtMs);
  std::printf("%-6s %-11s %12s %19s  %s\n", "format", "fault", "fault to box",
              "longest unanswered", "box");
  for (const auto &[name, args] : formats) {
    if (argc > 1 && name.find(argv[1]) == std::string::npos) continue;
    const std::string made = bench::Make(name, wav, args);
    for (const Fault fault : {Fault::kNone, Fault::kEio, Fault::kCut, Fault::kHang}) {
      const Figures f = Run(made, fault);
      std::printf("%-6s %-11s %12lld %19lld  %s\n", name.substr(name.rfind('.') + 1).c_str(),
                  Name(fault), static_cast<long long>(f.to_box_ms),
                  static_cast<long long>(f.longest_ms), f.box.c_str());
      std::fflush(stdout);
    }
  }
  return 0;
}
