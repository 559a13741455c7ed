// The mp3 piece (media/formats/mp3/): the encoder's header gives the length only where the
// file bears it out. Its framing has tests of its own (test_mp3scan.cpp).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "media/decoder/AudioSource.h"
#include "media/decoder/Decoder.h"
#include "tests/support/DecoderFiles.h"
#include "tests/support/Fixtures.h"

namespace {

using namespace decoder_files;

// Damage done to an encoded file after the encoder wrote its header.
void AppendZeros(std::string &bytes) {
  bytes += std::string(20000, '\0');
}
// A frame header in the middle of the file no longer syncs: that frame is lost.
void BreakAFrameHeader(std::string &bytes) {
  for (size_t i = bytes.size() / 2; i + 1 < bytes.size(); ++i)
    if (uint8_t(bytes[i]) == 0xff && (uint8_t(bytes[i + 1]) & 0xe0) == 0xe0) {
      bytes[i] = 0;
      return;
    }
}

// Damage after encoding: the header is taken only where its byte count still agrees with the
// file, and then gives the packet scan's length to the sample. A frame whose own header no
// longer syncs keeps the byte count true: the open cannot see it, so the length is the
// header's, final, and the sound ends where the packets end, a frame before it.
TEST(Mp3Header, TakenOnlyWhereTheFileBearsItOut) {
  struct Case {
    const char *name;
    std::function<void(std::string &)> damage;
    bool header;
    bool frames_lost;
  };
  auto cut = [](std::string &bytes) { bytes.resize(bytes.size() * 7 / 10 + 7); };
  auto garbage = [](std::string &bytes) { bytes += RandomBytes(3000); };
  auto no_frames = [](std::string &bytes) {  // clears the header's frame count flag
    const size_t at = bytes.find("Info");
    ASSERT_NE(at, std::string::npos);
    bytes[at + 7] &= ~1;
  };
  // The header's frame count scaled, its byte count left as it was: a count the bytes cannot
  // hold, or one that leaves part of the sound out.
  auto frames_times = [](uint32_t num, uint32_t den) {
    return [=](std::string &bytes) {
      const size_t at = bytes.find("Info") + 8;
      uint32_t frames = 0;
      for (int i = 0; i < 4; ++i) frames = frames << 8 | uint8_t(bytes[at + i]);
      frames = frames * num / den;
      for (int i = 0; i < 4; ++i) bytes[at + i] = char(frames >> (24 - 8 * i));
    };
  };
  const Case cases[] = {
      {"intact", nullptr, true, false},
      {"ape tag", AppendApeTag, true, false},
      {"one byte flipped in the sound", FlipAByte, true, false},
      {"cut", cut, false, false},
      {"zeros appended", AppendZeros, false, false},
      {"garbage appended", garbage, false, false},
      {"no frame count", no_frames, false, false},
      {"frame count doubled", frames_times(2, 1), false, false},
      {"frame count halved", frames_times(1, 2), false, false},
      {"a frame header broken", BreakAFrameHeader, true, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = fixtures::TempDir() + "/damaged-" + std::to_string(&c - cases) + ".mp3";
    std::filesystem::copy_file(Make({"mp3_cbr", "cbr.mp3", kCbr, kLossy}), path,
                               std::filesystem::copy_options::overwrite_existing);
    if (c.damage) {
      std::ifstream in(path, std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(in)), {});
      in.close();
      c.damage(bytes);
      std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    }
    auto src = OpenAudioFile(path);
    const int64_t opened = StatsOf(*src).length_samples;
    EXPECT_EQ(src->LengthFinal(), true);
    const DecoderStats stats = StatsOf(*src, true);
    EXPECT_EQ(stats.from_header, c.header);
    EXPECT_EQ(stats.index_complete, true);
    const int64_t scanned_ms = stats.scanned_length * 1000 / src->NativeFormat().rate;
    EXPECT_EQ(stats.length_samples, opened) << "a final length changed";
    if (c.frames_lost) {
      EXPECT_GT(opened, stats.scanned_length);
      // One second before the count's end: the sound runs to there, not to the header's.
      const int64_t ms = scanned_ms - 1000;
      ASSERT_EQ(src->SeekMs(ms), true);
      const int64_t rate = src->NativeFormat().rate;
      EXPECT_EQ(int64_t(ReadFrames(*src, 2 * rate).size()) / src->OutputFormat().channels,
                stats.scanned_length - ms * rate / 1000);
    } else {
      EXPECT_EQ(opened, stats.scanned_length) << "the header's length is not the count's";
      EXPECT_EQ(src->LengthMs(), scanned_ms);
    }
  }
}

}  // namespace
