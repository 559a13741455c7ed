/*
 * Checks the tone fixtures by their size, then runs heard::FindExcerpts on recordings whose
 * defects are known beforehand. Each table row lists stretches that Play copies out of a 12-second
 * tone-coded file, together with the findings expected. The single parameterised test builds the
 * recording, analyses it against the intact file and compares the first excerpt found with the
 * row.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/Fixtures.h"
#include "tests/support/HeardExcerpts.h"

TEST(Fixtures, ToneCodedHasTheAskedLength) {
  EXPECT_EQ(fixtures::ToneCoded(1500, 8000, 2).size(), 1500u * 8 * 2);
}

TEST(Fixtures, EncodesWithFfmpeg) {
  const std::string wav = fixtures::MakeToneWav("t.wav", 1000, 8000, 1);
  const std::string mp3 = fixtures::TempDir() + "/t.mp3";
  fixtures::Encode(wav, mp3, {"-c:a", "libmp3lame", "-b:a", "64k"});
  // At 64 kbit/s one second takes about 8000 bytes, so this loose bound rules out an empty or
  // nearly empty output.
  EXPECT_GT(std::filesystem::file_size(mp3), 1000u);
}

// The recording analyser, on recordings made up from the tone code itself: each case cuts
// stretches of the file together the way a faulty output would play them.
namespace {

constexpr int kRate = 48000;

struct Stretch {
  double from_ms, ms;  // a stretch of the file, or silence where from_ms < 0
};

struct AnalyserCase {
  const char *name;
  std::vector<Stretch> played;
  int excerpts, second;
  // Positive when the sound begins past the start of its second, negative when before it.
  double start_error_ms;
  size_t holes;
  std::vector<double> jumps_ms;
};

std::vector<float> Play(const std::vector<float> &file, const std::vector<Stretch> &played) {
  std::vector<float> out(kRate / 10 * 2, 0.0f);  // 100 ms of silence first
  for (const Stretch &s : played) {
    // Truncating to whole frames before doubling keeps left and right aligned: 1.3 ms gives 62
    // frames, 124 samples.
    const auto n = static_cast<size_t>(s.ms * kRate / 1000) * 2;
    if (s.from_ms < 0) {
      out.insert(out.end(), n, 0.0f);
      continue;
    }
    // The stretch must end inside the file, as the copy below has no bounds check.
    const auto at = static_cast<size_t>(s.from_ms * kRate / 1000) * 2;
    out.insert(out.end(), file.begin() + static_cast<std::ptrdiff_t>(at),
               file.begin() + static_cast<std::ptrdiff_t>(at + n));
  }
  out.insert(out.end(), kRate / 10 * 2, 0.0f);
  return out;
}

class Analyser : public ::testing::TestWithParam<AnalyserCase> {};

TEST_P(Analyser, FindsWhereEachExcerptStartsAndWhatWentWrongInIt) {
  const AnalyserCase &c = GetParam();
  const std::vector<int16_t> pcm = fixtures::ToneCoded(12'000, kRate, 2);
  std::vector<float> file(pcm.size());
  for (size_t i = 0; i < pcm.size(); ++i) file[i] = pcm[i] / 32768.0f;

  const auto found = heard::FindExcerpts(Play(file, c.played), file, kRate, 2);
  // Fatal on a mismatch, so front() is not reached with an empty result.
  ASSERT_EQ(static_cast<size_t>(c.excerpts), found.size());
  const heard::Excerpt &e = found.front();
  SCOPED_TRACE(e.Describe(kRate));
  EXPECT_EQ(c.second, e.second);
  // 0.03 ms is about 1.4 frames at 48 kHz, room for the truncation in Play.
  EXPECT_NEAR(c.start_error_ms, e.start_error_ms, 0.03);
  EXPECT_EQ(c.holes, e.holes.size());
  ASSERT_EQ(c.jumps_ms.size(), e.jumps.size());
  for (size_t i = 0; i < e.jumps.size(); ++i)
    EXPECT_NEAR(c.jumps_ms[i], static_cast<double>(e.jumps[i].frames) * 1000 / kRate, 0.03);
  EXPECT_EQ(0u, e.unmatched_frames);
}

// A jump is where sound resumes minus where it broke off: Repeat goes from 3300 back to 3290,
// giving -10.
INSTANTIATE_TEST_SUITE_P(
    Recordings, Analyser,
    ::testing::Values(
        AnalyserCase{"Whole", {{3000, 700}}, 1, 3, 0, 0, {}},
        AnalyserCase{"StartsLate", {{5002, 700}}, 1, 5, 2, 0, {}},
        AnalyserCase{"StartsEarly", {{4999.5, 700}}, 1, 5, -0.5, 0, {}},
        AnalyserCase{"Hole", {{3000, 200}, {-1, 2}, {3200, 300}}, 1, 3, 0, 1, {}},
        AnalyserCase{"HoleThatLosesSound", {{3000, 200}, {-1, 1.3}, {3201, 300}}, 1, 3, 0, 1,
                     {1}},
        AnalyserCase{"Repeat", {{3000, 300}, {3290, 300}}, 1, 3, 0, 0, {-10}},
        AnalyserCase{"Skip", {{3000, 300}, {3310, 300}}, 1, 3, 0, 0, {10}},
        AnalyserCase{"HoleInTheMarker", {{7000, 5}, {-1, 1.3}, {7005, 500}}, 1, 7, 0, 1, {}},
        AnalyserCase{"TwoExcerpts", {{3000, 500}, {-1, 100}, {9000, 500}}, 2, 3, 0, 0, {}}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
