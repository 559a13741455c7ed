// The program on the sound servers Linux desktops run, PulseAudio and PipeWire, each private
// to the test with a null sink whose monitor is recorded.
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
#include <vector>

#include "tests/support/ChildProcess.h"
#include "tests/support/Fixtures.h"
#include "tests/support/HeardExcerpts.h"
#include "tests/support/LiveWindow.h"
#include "tests/support/MonitorRecording.h"
#include "tests/support/SoundServer.h"

namespace {

using Clock = std::chrono::steady_clock;
using Kind = SoundServer::Kind;

class Servers : public ::testing::TestWithParam<Kind> {};

TEST_P(Servers, StartsAndStopsTheSinkItsTestsRecord) {
  SoundServer server(GetParam());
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
  SoundServer server(GetParam(), {.suspend_after_s = 1});
  {
    MonitorRecording recording(server);
    EXPECT_NE(std::string("SUSPENDED"), server.SinkState());
  }
  EXPECT_TRUE(server.WaitSinkState("SUSPENDED", std::chrono::seconds(10))) << server.SinkState();
}

// The player as the window drives it, heard on the sink: the seek's second, from its start.
TEST_P(Servers, PlayerIsHeardOnTheSinkFromTheSecondItSeeksTo) {
  SoundServer server(GetParam());
  server.UseForSdl();
  const std::string file = fixtures::MakeToneWav("tone.wav", 6'000);
  const auto reference = heard::DecodeFile(file, SoundServer::kRate, SoundServer::kChannels);
  MonitorRecording recording(server);
  {
    LiveWindow w;
    w.Open(file);
    ASSERT_EQ(QStringList(), w.TakeErrors()) << server.Logs();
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

INSTANTIATE_TEST_SUITE_P(Real, Servers, ::testing::Values(Kind::PulseAudio, Kind::PipeWire),
                         [](const auto &info) { return SoundServer::Name(info.param); });

}  // namespace
