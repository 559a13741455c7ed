#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/Fixtures.h"

TEST(Fixtures, ToneCodedHasTheAskedLength) {
  EXPECT_EQ(fixtures::ToneCoded(1500, 8000, 2).size(), 1500u * 8 * 2);
}

TEST(Fixtures, EncodesWithFfmpeg) {
  const std::string wav = fixtures::MakeToneWav("t.wav", 1000, 8000, 1);
  const std::string mp3 = fixtures::TempDir() + "/t.mp3";
  fixtures::Encode(wav, mp3, {"-c:a", "libmp3lame", "-b:a", "64k"});
  EXPECT_GT(std::filesystem::file_size(mp3), 1000u);
}
