/*
 * Records a sink's monitor and maps recorded frames to times on the steady clock. The constructor
 * starts parec and a reader thread, which appends whole frames to memory and notes when each piece
 * arrived. Origin turns those arrivals into an estimate of when frame 0 was played, and
 * TimeOfFrame, FrameAt and WaitUntilRecorded all build on it. A mutex guards the samples and
 * fragments shared with the reader.
 */
#include "tests/support/MonitorRecording.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace {

// parec's fragments; the smaller, the closer a fragment's arrival to when it was played.
constexpr int kLatencyMs = 10;
// Fragments this far around a frame speak for its time: long enough to hold one that came
// without delay on a loaded machine, short against any drift between the sink and our clock.
constexpr auto kOriginWindow = std::chrono::seconds(3);
constexpr auto kFirstDataCap = std::chrono::seconds(10);
constexpr auto kPoll = std::chrono::milliseconds(5);

}  // namespace

MonitorRecording::MonitorRecording(const SoundServer &server) {
  ChildProcess::Options o;
  o.argv = {"parec", "-d", std::string(SoundServer::kSink) + ".monitor", "--raw",
            "--format=float32le", "--rate=" + std::to_string(SoundServer::kRate),
            "--channels=" + std::to_string(SoundServer::kChannels),
            "--latency-msec=" + std::to_string(kLatencyMs)};
  o.env = server.ClientEnv();
  o.pipe_stdout = true;
  o.log = server.Dir() + "/parec.log";
  parec_ = ChildProcess(o);
  reader_ = std::thread([this] { Read(); });
  const auto end = Clock::now() + kFirstDataCap;
  while (Frames() == 0) {
    if (Clock::now() > end) {
      // A constructor that throws gets no destructor call, and destroying a thread that is still
      // joinable ends the program, so the reader is stopped here first.
      Stop();
      throw std::runtime_error("parec recorded nothing from " + std::string(server.Name()) +
                               ":\n" + server.Logs());
    }
    std::this_thread::sleep_for(kPoll);
  }
}

MonitorRecording::~MonitorRecording() {
  Stop();
}

void MonitorRecording::Stop() {
  // The reader leaves at the pipe's end, which killing parec brings.
  if (parec_.Pid() > 0) ::kill(-parec_.Pid(), SIGKILL);
  if (reader_.joinable()) reader_.join();
  // Comes after the join, so the reader is done with parec's descriptor by now.
  parec_.Kill();
}

void MonitorRecording::Read() {
  const int fd = parec_.StdoutFd();
  const size_t frame_bytes = sizeof(float) * SoundServer::kChannels;
  char buf[16384];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return;
    // Taken before the lock, so waiting for a caller that holds it does not make the fragment look
    // late.
    const auto now = Clock::now();
    std::lock_guard lock(mutex_);
    partial_.append(buf, static_cast<size_t>(n));
    // A read may end inside a frame. With two channels a frame is 8 bytes: of 20 bytes held, 16
    // become samples and 4 stay in partial_ for the next read.
    const size_t whole = partial_.size() / frame_bytes * frame_bytes;
    const size_t at = samples_.size();
    samples_.resize(at + whole / sizeof(float));
    std::memcpy(samples_.data() + at, partial_.data(), whole);
    partial_.erase(0, whole);
    fragments_.push_back({samples_.size() / SoundServer::kChannels, now});
  }
}

size_t MonitorRecording::Frames() const {
  std::lock_guard lock(mutex_);
  return samples_.size() / SoundServer::kChannels;
}

std::vector<float> MonitorRecording::Samples() const {
  std::lock_guard lock(mutex_);
  return samples_;
}

// Each fragment gives one guess at frame 0's time: its arrival less end_frame / rate. At 48000 Hz,
// a fragment ending at frame 96000 that arrived at 2.03 s says 0.03 s. Delay can only make a guess
// later, so the smallest wins. The window is 3 * 48000 = 144000 frames to either side; with no
// fragment inside it, the smallest guess of the whole recording serves.
MonitorRecording::Clock::time_point MonitorRecording::Origin(size_t frame) const {
  std::lock_guard lock(mutex_);
  const auto window = static_cast<double>(kOriginWindow.count()) * SoundServer::kRate;
  auto best = Clock::time_point::max();
  auto any = Clock::time_point::max();
  for (const Fragment &f : fragments_) {
    const auto origin =
        f.arrived - std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                        static_cast<double>(f.end_frame) / SoundServer::kRate));
    any = std::min(any, origin);
    if (std::abs(static_cast<double>(f.end_frame) - static_cast<double>(frame)) <= window)
      best = std::min(best, origin);
  }
  return best != Clock::time_point::max() ? best : any;
}

MonitorRecording::Clock::time_point MonitorRecording::TimeOfFrame(size_t frame) const {
  return Origin(frame) +
         std::chrono::duration_cast<Clock::duration>(
             std::chrono::duration<double>(static_cast<double>(frame) / SoundServer::kRate));
}

double MonitorRecording::FrameAt(Clock::time_point t) const {
  // The origin hardly moves: one step from the latest one's view is enough.
  const auto rough = std::chrono::duration<double>(t - Origin(Frames())).count() * Rate();
  // A time before the recording gives a negative frame, which is clamped to 0 because Origin takes
  // an unsigned one. The result below is not clamped.
  const auto origin = Origin(static_cast<size_t>(std::max(0.0, rough)));
  return std::chrono::duration<double>(t - origin).count() * Rate();
}

bool MonitorRecording::WaitUntilRecorded(Clock::time_point t,
                                         std::chrono::milliseconds cap) const {
  const auto end = Clock::now() + cap;
  // Without any fragment Origin returns the latest possible time, which would pass for already
  // reached; hence the check for frames first.
  while (Frames() == 0 || TimeOfFrame(Frames()) < t) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(kPoll);
  }
  return true;
}
