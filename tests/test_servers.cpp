// The program on the sound servers Linux desktops run, PulseAudio and PipeWire (through SDL's
// pipewire driver, and through pipewire-pulse as SDL 2 picks by itself), each private to the
// test with a null sink whose monitor is recorded: the real window and the real media layer
// play a few trials of a tone-coded mp3, and the recording is checked against what the ticks
// asked for. Each excerpt must start on its whole second and on its tick, play without a hole
// or a repeat (also with every core busy), and be silent soon after its Stop.
#include <gtest/gtest.h>

#include <QEvent>
#include <QEventLoop>
#include <QTest>
#include <QTimer>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "media/player/AvPlayer.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Fixtures.h"
#include "tests/support/HeardExcerpts.h"
#include "tests/support/LiveWindow.h"
#include "tests/support/MonitorRecording.h"
#include "tests/support/SoundServer.h"

namespace {

using Clock = std::chrono::steady_clock;
using Kind = SoundServer::Kind;

// Bounds the checks hold the output to, in ms. A tick's excerpt is heard within this of the
// tick (the device buffer and the server's own: 25 to 80 ms measured, p99, every core busy).
constexpr double kMaxStartLatencyMs = 150;
// A stop is heard within this: the buffers already handed to the server play out.
constexpr double kMaxStopLatencyMs = 150;
// The recording's clock is read from parec's arrival times, and a sink renders up to its own
// latency (about 10 ms) ahead of playing: sound can seem this early.
constexpr double kClockSlackMs = 15;
constexpr double kMaxStartErrorMs = 1;

double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// What the ticks did, timed as the timer event arrives, before the tick's handler runs.
class TickLog : public QObject {
 public:
  struct Request {
    Clock::time_point at;
    bool play;   // a play, else a stop
    int second;  // the second a play asked for
  };

  explicit TickLog(LiveWindow &w) : w_(w) {
    w.form.Timer1->installEventFilter(this);
    // Connected after the window's own handler, so it sees the tick's outcome.
    connect(w.form.Timer1, &QTimer::timeout, this, [this] { AfterTick(); });
  }

  std::vector<Request> requests;
  int ticks = 0;

  void StopClicked() { requests.push_back({Clock::now(), false, -1}); }

 protected:
  bool eventFilter(QObject *, QEvent *e) override {
    if (e->type() == QEvent::Timer) {
      at_ = Clock::now();
      t_ = w_.probe.TickCount();
    }
    return false;
  }

 private:
  void AfterTick() {
    ++ticks;
    const int32_t S = w_.probe.ShortSoundDuration(), L = w_.probe.LongSoundDuration();
    if (t_ == 0) requests.push_back({at_, true, w_.probe.ShortSoundStart()});
    if (t_ == S + 1) requests.push_back({at_, true, w_.probe.LongSoundStart()});
    if (t_ == S || t_ == S + L + 1) requests.push_back({at_, false, -1});
  }

  LiveWindow &w_;
  Clock::time_point at_;
  int32_t t_ = -1;
};

using Output = SoundOutput;

const Output kPulseAudio{Kind::PulseAudio, true}, kPipeWire{Kind::PipeWire, false},
    kPipeWireThroughPulse{Kind::PipeWire, true};

std::string Label(const Output &out, bool loaded) {
  return out.Name() + (loaded ? ", every core busy" : ", idle");
}

// Plays two whole trials and the third up to 1.5 s into its long excerpt, where the learner
// presses Stop; then checks the recording against the requests.
void PlayTrialsAndCheck(const Output &out, bool loaded) {
  SCOPED_TRACE(Label(out, loaded));
  SoundServer server(out.kind);
  // A desktop raises its sound server above the programs that load it; at normal priority a
  // server misses its cycles under load whatever the program does.
  if (loaded && !server.RunsRaised())
    GTEST_SKIP() << "The servers may not be raised here (not root, no RealtimeKit, no rtprio or "
                    "nice limit), so they starve with every core busy";
  out.Use(server);
  const std::string file = fixtures::MakeToneMp3("speech.mp3", 30'000);
  const std::vector<float> reference =
      heard::DecodeFile(file, SoundServer::kRate, SoundServer::kChannels);
  // Long enough for the whole run, ended by its destructor at the latest.
  std::optional<ChildProcess> load;
  if (loaded) load = StartCpuLoad(40);

  MonitorRecording recording(server);
  auto player = std::make_unique<AvPlayer>();
  const AvPlayer &played = *player;
  auto w = std::make_unique<LiveWindow>(std::move(player));
  w->Open(file);
  ASSERT_EQ(QStringList(), w->TakeErrors()) << server.Logs();
  TickLog log(*w);
  w->Start("3", "1", "2");

  // Trials of 7 ticks: the third's long excerpt starts on the 17th tick.
  constexpr int kStopAfterTicks = 18;
  QEventLoop loop;
  QObject::connect(w->form.Timer1, &QTimer::timeout, &loop, [&] {
    if (log.ticks == kStopAfterTicks)
      QTimer::singleShot(500, &loop, [&] {
        log.StopClicked();
        QTest::mouseClick(w->form.ui.ButtonStop, Qt::LeftButton);
        loop.quit();
      });
  });
  QTimer::singleShot(40'000, &loop, &QEventLoop::quit);  // a stuck run fails, not hangs
  loop.exec();
  ASSERT_FALSE(w->Running());
  ASSERT_EQ(kStopAfterTicks, log.ticks);
  // Some silence after the last stop belongs to the recording.
  ASSERT_TRUE(recording.WaitUntilRecorded(log.requests.back().at + std::chrono::milliseconds(500),
                                          std::chrono::seconds(5)));
  recording.Stop();
  // A hole the program made itself: its decoder fell behind the output.
  EXPECT_EQ(0, played.StarvedFrames()) << "frames the program had not decoded in time";
  w.reset();
  load.reset();

  const std::vector<float> samples = recording.Samples();
  // QV_HEARD_DIR keeps the recording and the reference (raw float32 stereo, 48 kHz) to listen to.
  if (const char *keep = std::getenv("QV_HEARD_DIR")) {
    const std::string stem = std::string(keep) + "/" + out.Name() +
                             (loaded ? "-loaded" : "-idle");
    std::ofstream(stem + ".raw", std::ios::binary)
        .write(reinterpret_cast<const char *>(samples.data()),
               static_cast<std::streamsize>(samples.size() * sizeof(float)));
    std::ofstream(stem + "-reference.raw", std::ios::binary)
        .write(reinterpret_cast<const char *>(reference.data()),
               static_cast<std::streamsize>(reference.size() * sizeof(float)));
  }
  const auto excerpts =
      heard::FindExcerpts(samples, reference, recording.Rate(), recording.Channels());
  std::vector<TickLog::Request> plays, stops;
  for (const auto &r : log.requests) (r.play ? plays : stops).push_back(r);
  ASSERT_EQ(6u, plays.size());
  ASSERT_EQ(6u, stops.size());
  ASSERT_EQ(plays.size(), excerpts.size()) << [&] {
    std::string all;
    for (const auto &e : excerpts) all += e.Describe(recording.Rate()) + "\n";
    return all;
  }();

  for (size_t i = 0; i < excerpts.size(); ++i) {
    const heard::Excerpt &e = excerpts[i];
    SCOPED_TRACE("excerpt " + std::to_string(i + 1) + ": " + e.Describe(recording.Rate()));
    EXPECT_EQ(plays[i].second, e.second);
    EXPECT_NEAR(0.0, e.start_error_ms, kMaxStartErrorMs);
    EXPECT_EQ(0u, e.holes.size()) << server.Logs();
    EXPECT_EQ(0u, e.jumps.size());
    EXPECT_EQ(0u, e.unmatched_frames);
    // On its tick: heard after the tick that asked for it, well before the next one.
    const double start_latency = Ms(recording.TimeOfFrame(e.from) - plays[i].at);
    EXPECT_LE(-kClockSlackMs, start_latency);
    EXPECT_GE(kMaxStartLatencyMs, start_latency);
    // Silent soon after its stop, and until the next play (there is one excerpt per play).
    const double stop_latency = Ms(recording.TimeOfFrame(e.to) - stops[i].at);
    EXPECT_LE(-kClockSlackMs, stop_latency);
    EXPECT_GE(kMaxStopLatencyMs, stop_latency);
    std::printf("[ figures  ] %s, excerpt %zu: start %+.2f ms in the file, tick to heard %.1f ms, "
                "stop to silence %.1f ms\n",
                Label(out, loaded).c_str(), i + 1, e.start_error_ms, start_latency, stop_latency);
  }
}

class Servers : public ::testing::TestWithParam<Output> {};

TEST_P(Servers, StartsAndStopsTheSinkItsTestsRecord) {
  SoundServer server(GetParam().kind);
  EXPECT_NE("", server.SinkState());
  {
    MonitorRecording recording(server);
    EXPECT_TRUE(recording.WaitUntilRecorded(Clock::now() + std::chrono::milliseconds(200),
                                            std::chrono::seconds(5)));
    // A recorded monitor keeps the sink awake.
    EXPECT_EQ(std::string("IDLE"), server.SinkState());
  }
  server.Kill();
  EXPECT_EQ("", server.SinkState());
  server.Restart();
  EXPECT_NE("", server.SinkState()) << server.Logs();
}

TEST_P(Servers, SuspendsAnIdleSinkWhenAskedTo) {
  SoundServer server(GetParam().kind, {.suspend_after_s = 1});
  {
    MonitorRecording recording(server);
    EXPECT_NE(std::string("SUSPENDED"), server.SinkState());
  }
  EXPECT_TRUE(server.WaitSinkState("SUSPENDED", std::chrono::seconds(10))) << server.SinkState();
}

// The player as the window drives it, heard on the sink: the seek's second, from its start.
TEST_P(Servers, PlayerIsHeardOnTheSinkFromTheSecondItSeeksTo) {
  SoundServer server(GetParam().kind);
  GetParam().Use(server);
  const std::string file = fixtures::MakeToneWav("tone.wav", 6'000);
  const auto reference = heard::DecodeFile(file, SoundServer::kRate, SoundServer::kChannels);
  MonitorRecording recording(server);
  {
    LiveWindow w;
    w.Open(file);
    ASSERT_EQ(QStringList(), w.TakeErrors()) << server.Logs();
    // Played once the opened stream runs on its silence, as a learner's first Start comes: on
    // PulseAudio a new stream whose first data is sound starts by a rewind of the sink, which
    // a card plays whole but the monitor records from a few milliseconds in.
    ASSERT_EQ(server.WaitSinkState("RUNNING", std::chrono::seconds(5)), true)
        << server.SinkState();
    w.form.MediaPlayer1->Seek(2000);
    w.form.MediaPlayer1->Play();
    QTest::qWait(600);
    w.form.MediaPlayer1->Stop();
    const auto stopped = Clock::now();
    ASSERT_TRUE(recording.WaitUntilRecorded(stopped + std::chrono::milliseconds(300),
                                            std::chrono::seconds(5)));
  }
  recording.Stop();
  const auto excerpts = heard::FindExcerpts(recording.Samples(), reference, recording.Rate(),
                                            recording.Channels());
  ASSERT_EQ(1u, excerpts.size());
  SCOPED_TRACE(excerpts[0].Describe(recording.Rate()));
  EXPECT_EQ(2, excerpts[0].second);
  EXPECT_NEAR(0.0, excerpts[0].start_error_ms, 1.0);
}

TEST_P(Servers, ExcerptsPlayWholeOnTheirSecondAndTick) {
  PlayTrialsAndCheck(GetParam(), false);
}

INSTANTIATE_TEST_SUITE_P(Real, Servers,
                         ::testing::Values(kPulseAudio, kPipeWire, kPipeWireThroughPulse),
                         [](const auto &info) { return info.param.Name(); });

// With every core busy, on the outputs SDL takes by itself. SDL 2.26's pipewire driver calls
// back on a thread that one server cycle must wake in time; on a shared, overloaded machine it
// still missed a cycle in about a minute of sound (docs/performance.md), so it is measured by
// bench/server_bench and not held to none here.
class ServersUnderLoad : public ::testing::TestWithParam<Output> {};

TEST_P(ServersUnderLoad, ExcerptsPlayWholeWithEveryCoreBusy) {
  PlayTrialsAndCheck(GetParam(), true);
}

INSTANTIATE_TEST_SUITE_P(Real, ServersUnderLoad,
                         ::testing::Values(kPulseAudio, kPipeWireThroughPulse),
                         [](const auto &info) { return info.param.Name(); });

// The tests' own WirePlumber, configured the way its version reads (0.4's Lua, 0.5's SPA-JSON),
// must take none of the machine's sound cards, MIDI ports, cameras or Bluetooth, and not ask
// systemd-logind: no device monitor and no logind module is loaded into it. That needs no real
// card here: WirePlumber loads a monitor's plugin whether or not there is a device to find.
TEST(PrivateWirePlumber, TakesNoRealDeviceAndNeedsNoLogind) {
  SoundServer server(Kind::PipeWire);
  const bool spa_json = SoundServer::WirePlumberReadsSpaJson();
  SCOPED_TRACE("WirePlumber " + SoundServer::WirePlumberVersion() + ", configured by " +
               (spa_json ? "wireplumber.conf.d/ (SPA-JSON)" : "*.lua.d/ (Lua)"));
  // 0.5 names the services it runs on its client once every component is loaded. 0.4 loads
  // its monitors before the policy that made qv the default sink, which the server waited for.
  if (spa_json) {
    const auto end = Clock::now() + std::chrono::seconds(20);
    while (RunCapture({"pw-dump"}, server.ClientEnv()).find("\"session.services\"") ==
           std::string::npos) {
      ASSERT_LT(Clock::now(), end) << "WirePlumber never said it had loaded its components:\n"
                                   << server.Logs();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  // The plugins and the module that reach real devices and logind, as they appear in a
  // process's memory map.
  const pid_t wireplumber = server.ServerPids().at(1);
  std::ifstream maps("/proc/" + std::to_string(wireplumber) + "/maps");
  ASSERT_TRUE(maps) << "WirePlumber is not running:\n" << server.Logs();
  std::string loaded;
  for (std::string line; std::getline(maps, line);)
    for (const char *lib : {"/libspa-alsa.so", "/libspa-bluez5.so", "/libspa-v4l2.so",
                            "/libspa-libcamera.so", "/libwireplumber-module-logind.so"})
      if (line.find(lib) != std::string::npos && loaded.find(lib + 1) == std::string::npos)
        loaded += std::string(lib + 1) + " ";
  EXPECT_EQ("", loaded) << "the tests' WirePlumber would take a learner's own devices";
}

}  // namespace
