#pragma once
// What a SoundServer's sink plays, recorded from its monitor by parec (float32, 48 kHz,
// stereo, 10 ms fragments), with the wall time each frame was played at.
//
// The sink runs on the monotonic clock, so a frame's time is the arrival time of the fragment
// holding it, less what came after it in that fragment; the earliest such estimate around a
// frame is the least delayed, and is taken (TimeOfFrame).
//
// Threads: a reader thread of its own drains parec's pipe into memory and blocks only on that
// pipe; every call comes from the thread that made the recording.

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/ChildProcess.h"
#include "tests/support/SoundServer.h"

class MonitorRecording {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts parec and waits for its first sound data; throws std::runtime_error when none
  // comes.
  explicit MonitorRecording(const SoundServer &server);
  ~MonitorRecording();
  MonitorRecording(const MonitorRecording &) = delete;
  MonitorRecording &operator=(const MonitorRecording &) = delete;

  int Rate() const { return SoundServer::kRate; }
  int Channels() const { return SoundServer::kChannels; }

  // Ends the recording (parec is killed); what came so far stays.
  void Stop();
  // Frames recorded so far.
  size_t Frames() const;
  // Interleaved samples recorded so far.
  std::vector<float> Samples() const;
  // When frame `frame` was played by the sink.
  Clock::time_point TimeOfFrame(size_t frame) const;
  // The frame the sink played at time t (may lie before 0 or beyond Frames()).
  double FrameAt(Clock::time_point t) const;
  // Waits until the recording reaches time t, or `cap` passed.
  bool WaitUntilRecorded(Clock::time_point t, std::chrono::milliseconds cap) const;

 private:
  struct Fragment {
    size_t end_frame;
    Clock::time_point arrived;
  };

  void Read();
  // Seconds from the zero point to frame 0, as seen around `frame`.
  Clock::time_point Origin(size_t frame) const;

  ChildProcess parec_;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::vector<float> samples_;
  std::vector<Fragment> fragments_;
  std::string partial_;  // bytes of a frame not yet whole
};
