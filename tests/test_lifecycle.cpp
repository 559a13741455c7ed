// The output's life on the desktop's real sound servers, through the real window and media
// layer: a server killed mid-excerpt ends the run with the one message at once, and the same
// file plays again once the server is back; a stopped exercise (and one not yet started) wakes
// neither the process nor the server, which suspends its sink.
//
// Ticks are given by hand and Timer1's period is set to an hour, so whatever happens between
// them is the media layer's own doing.
#include <dirent.h>
#include <pthread.h>
#include <sched.h>
#include <SDL.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/Fixtures.h"
#include "tests/support/HeardExcerpts.h"
#include "tests/support/LiveWindow.h"
#include "tests/support/MonitorRecording.h"
#include "tests/support/SoundServer.h"

namespace {

using Clock = std::chrono::steady_clock;
using Kind = SoundServer::Kind;
using namespace std::chrono_literals;

// Caps on waits for conditions.
constexpr auto kNoticeCap = 10s;
// The promise: one message within a second of the loss. PulseAudio reports it at once;
// PipeWire only stops calling back, 0.4 to 0.5 s before the output gives up; the rest is
// margin for a busy machine.
constexpr auto kNoticeBound = 1500ms;
// The output lets its device go 3 s after the sound stops; the sink suspends 1 s after that.
constexpr auto kSuspendCap = 20s;
// The window over which wake-ups are counted.
constexpr auto kIdleWindow = 2s;
// Context switches of the whole process (but the counting thread) allowed in that window: a
// paused SDL device alone makes 90 to 340 (its thread writes silence every buffer); what is
// left when idle is the odd event of the sound server's connection.
constexpr long kIdleSwitches = 10;

// Context switches so far of every thread of this process but the calling one.
long OtherThreadsSwitches() {
  const long self = syscall(SYS_gettid);
  long total = 0;
  DIR *tasks = opendir("/proc/self/task");
  if (!tasks) return -1;
  while (dirent *task = readdir(tasks)) {
    if (task->d_name[0] == '.' || std::stol(task->d_name) == self) continue;
    std::ifstream status(std::string("/proc/self/task/") + task->d_name + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
          line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        total += std::stol(line.substr(line.find(':') + 1));
    }
  }
  closedir(tasks);
  return total;
}

// SDL's pipewire driver calls back on its own loop thread, "SDLAudioP<n>" (PulseAudio's
// driver names its thread the same and raises it itself). "name: nice N, policy P" for each
// such thread, and whether all of them run real-time (`real_time`; reset on fork, so that
// nothing they start inherits it) or at least raised, as the kernel reports it.
bool CallbackThreadsRaised(bool real_time, std::string *seen) {
  bool any = false, all = true;
  for (const ThreadPriority &t : ThreadsOf(getpid())) {
    if (t.name.rfind("SDLAudioP", 0) != 0) continue;
    *seen += t.name + ": nice " + std::to_string(t.nice) + ", policy " + std::to_string(t.policy) +
             (t.reset_on_fork ? " reset on fork" : "") + "; ";
    any = true;
    all = all && (real_time ? (t.policy == SCHED_RR || t.policy == SCHED_FIFO) && t.reset_on_fork
                            : t.Raised());
  }
  return any && all;
}

// Whether a thread of this process may run real-time here (as root or with RLIMIT_RTPRIO),
// tried on a thread of its own.
bool MayRunRealTime() {
  bool ok = false;
  std::thread([&] {
    sched_param param{};
    param.sched_priority = 1;
    ok = pthread_setschedparam(pthread_self(), SCHED_RR, &param) == 0;
  }).join();
  return ok;
}

// Whether SDL may raise a thread of this process here (as root, with RLIMIT_NICE, or through
// RealtimeKit), tried on a thread of its own.
bool MayRaiseThreads() {
  bool ok = false;
  std::thread([&] { ok = SDL_SetThreadPriority(SDL_THREAD_PRIORITY_TIME_CRITICAL) == 0; }).join();
  return ok;
}

// Wake-ups of the process while the calling thread sleeps through kIdleWindow. Threads that end
// meanwhile drop out, which only lowers the count; none should be ending in an idle program.
long IdleSwitches() {
  const long before = OtherThreadsSwitches();
  std::this_thread::sleep_for(kIdleWindow);
  return OtherThreadsSwitches() - before;
}

// Lets Qt deliver what the media layer queued, until `done` or `cap`.
template <typename Done>
bool ProcessEventsUntil(Done done, std::chrono::milliseconds cap) {
  const auto end = Clock::now() + cap;
  while (!done()) {
    if (Clock::now() > end) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

void StartByHand(LiveWindow &w) {
  w.Start("5", "2", "3");
  w.form.Timer1->start(std::chrono::hours(1));
}

class Lifecycle : public ::testing::TestWithParam<Kind> {};

TEST_P(Lifecycle, ServerKilledMidExcerptGivesOneMessageAndTheFilePlaysAgainAfterARestart) {
  SoundServer server(GetParam());
  server.UseForSdl();
  const std::string tone = fixtures::MakeToneWav("long.wav", 30'000);
  LiveWindow w;
  {
    MonitorRecording heard(server);
    w.Open(tone);
    ASSERT_EQ(w.TakeErrors(), QStringList{}) << server.Logs();
    StartByHand(w);
    w.Ticks(4);  // the long excerpt is playing
    // Well into it, as the sink has played it.
    ASSERT_EQ(heard.WaitUntilRecorded(Clock::now() + 3s, 10s), true);
    ASSERT_EQ(w.TakeErrors(), QStringList{});
    // Where it may, the thread runs real-time: a nice value weighs only against threads of the
    // same session or cgroup, and two busy loops beside it kept it waiting at nice -20.
    const bool real_time = MayRunRealTime();
    if (GetParam() == Kind::PipeWire && !real_time && !MayRaiseThreads()) {
      std::cout << "[ not checked ] the callback thread's priority: this user may not raise "
                   "a thread here\n";
    } else if (GetParam() == Kind::PipeWire) {
      std::string seen;
      EXPECT_EQ(CallbackThreadsRaised(real_time, &seen), true)
          << (real_time ? "the sound's thread below real-time drops out on a busy desktop, and "
                          "one real-time without reset on fork passes that to what it starts: "
                        : "the sound's thread at normal priority drops out on a busy desktop: ")
          << seen;
    }
  }

  const auto killed = Clock::now();
  server.Kill();
  const bool noticed = ProcessEventsUntil([&] { return !w.boxes.texts.isEmpty(); }, kNoticeCap);
  const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - killed);
  ASSERT_EQ(noticed, true) << "no message " << kNoticeCap.count() << " s after the kill";
  std::cout << "[ figure ] " << server.Name() << ": loss noticed after " << after.count()
            << " ms\n";
  RecordProperty("noticed_ms", static_cast<int>(after.count()));
  EXPECT_LE(after.count(), kNoticeBound.count())
      << "the learner kept pressing at a silent exercise for " << after.count() << " ms";
  // Nothing more comes of it while the program goes on.
  ProcessEventsUntil([] { return false; }, 500ms);
  const QStringList errors = w.TakeErrors();
  ASSERT_EQ(errors.size(), 1) << errors.join(" | ").toStdString();
  EXPECT_EQ(errors[0].startsWith("The audio output device has gone away"), true)
      << errors[0].toStdString();
  EXPECT_EQ(w.Running(), false);
  EXPECT_EQ(w.form.ui.ButtonStart->isEnabled(), true);

  // The server back, the same file opens and its excerpt is heard from its second.
  server.Restart();
  MonitorRecording heard(server);
  w.Open(tone);
  ASSERT_EQ(w.TakeErrors(), QStringList{}) << server.Logs();
  StartByHand(w);
  w.Tick();  // the short excerpt plays
  ASSERT_EQ(heard.WaitUntilRecorded(Clock::now() + 3500ms, 10s), true);
  w.form.ui.ButtonStop->click();
  EXPECT_EQ(w.TakeErrors(), QStringList{});
  heard.Stop();
  const auto reference = heard::DecodeFile(tone, heard.Rate(), heard.Channels());
  const auto excerpts =
      heard::FindExcerpts(heard.Samples(), reference, heard.Rate(), heard.Channels());
  ASSERT_EQ(excerpts.empty(), false) << "nothing heard after the restart";
  // The 2 s short excerpt, heard: its sample-exact start and whole sound are the playback
  // tests' business (drop-outs on a busy machine would hide the second here).
  const double heard_s = static_cast<double>(excerpts[0].to - excerpts[0].from) / heard.Rate();
  EXPECT_GE(heard_s, 1.5) << excerpts[0].Describe(heard.Rate());
}

TEST_P(Lifecycle, SilentMeansIdleBeforeTheFirstStartAndAfterStop) {
  SoundServer server(GetParam(), {.suspend_after_s = 1});
  server.UseForSdl();
  const std::string tone = fixtures::MakeToneWav("long.wav", 30'000);
  LiveWindow w;
  w.Open(tone);
  ASSERT_EQ(w.TakeErrors(), QStringList{}) << server.Logs();

  // Opened, not started.
  EXPECT_EQ(server.WaitSinkState("SUSPENDED", kSuspendCap), true) << server.SinkState();
  const long opened = IdleSwitches();
  EXPECT_LE(opened, kIdleSwitches) << "wake-ups in " << kIdleWindow.count() << " s, opened";

  StartByHand(w);
  w.Tick();  // the short excerpt plays
  EXPECT_EQ(server.WaitSinkState("RUNNING", 10s), true) << server.SinkState();
  w.form.ui.ButtonStop->click();
  EXPECT_EQ(w.TakeErrors(), QStringList{});

  // Stopped.
  EXPECT_EQ(server.WaitSinkState("SUSPENDED", kSuspendCap), true) << server.SinkState();
  const long stopped = IdleSwitches();
  EXPECT_LE(stopped, kIdleSwitches) << "wake-ups in " << kIdleWindow.count() << " s, stopped";
  std::cout << "[ figure ] " << server.Name() << ": context switches in " << kIdleWindow.count()
            << " s: " << opened << " opened, " << stopped << " stopped\n";

  // And the next Start plays again.
  StartByHand(w);
  w.Tick();
  EXPECT_EQ(server.WaitSinkState("RUNNING", 10s), true) << server.SinkState();
  EXPECT_EQ(w.TakeErrors(), QStringList{});
  EXPECT_EQ(w.form.MediaPlayer1->Error(), 0);
}

INSTANTIATE_TEST_SUITE_P(Real, Lifecycle, ::testing::Values(Kind::PulseAudio, Kind::PipeWire),
                         [](const auto &info) { return SoundServer::Name(info.param); });

}  // namespace
