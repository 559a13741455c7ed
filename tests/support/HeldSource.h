#pragma once
// Sources whose slow parts the test holds and lets go: an open that takes until the test
// releases it (FFmpeg reading a long index, slow storage), and a length still being found in
// the background (a file joined from parts) until the test releases it. Both wrap a real
// source, so what plays is the file's own sound.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "media/player/AvPlayer.h"

// A gate that threads wait at until the test opens it; it stays open. A thread that waits in
// vain (a window that never got to open it) goes on after kGateGiveUp, so a test fails rather
// than hangs.
inline constexpr std::chrono::seconds kGateGiveUp{30};

class Gate {
 public:
  void Release();
  bool Released();
  // Whether a thread has come to the gate (and may be waiting there).
  bool Reached();
  void Pass();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool released_ = false;
  bool reached_ = false;
};

struct HeldOpen {
  std::shared_ptr<Gate> length;  // the length is final once this is released; nullptr: at once
  int64_t provisional_ms = 0;    // the length reported until then
  // Every seek of the sources opened, "<file name> <ms>", in order; GUI thread only.
  std::shared_ptr<std::vector<std::string>> seeks = std::make_shared<std::vector<std::string>>();
};

// Opens with `open` (the real decoder unless told), the length held as `held` says.
AudioSourceOpener HeldOpener(HeldOpen held, AudioSourceOpener open = OpenAudioFile);
