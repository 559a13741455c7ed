// The ogg piece (media/formats/ogg/): seeks in a vorbis file where FFmpeg times single packets
// off, and an opus file's joins read from its own pages as FFmpeg's ogg reader finds them. The
// chains and joins of every kind of ogg file are rows of the decoder's table (test_decoder.cpp).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "media/decoder/AudioSource.h"
#include "media/tools/TimestampJumps.h"
#include "media/formats/ogg/OggPages.h"
#include "tests/support/DecoderFiles.h"
#include "tests/support/Fixtures.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace {

using namespace decoder_files;
using fixtures::JoinCopies;

// FFmpeg times a single vorbis packet off where the block size changes, among them the first
// after the page a seek lands on where a packet goes on across the pages: seeks all through a
// file of noise bursts on long pages land on the sample all the same. (Between the bursts the
// sound is silent: any shift matches there, so the sound itself is compared.)
TEST(OggVorbis, SeeksAllThroughTheFileLandOnTheSample) {
  const Format f{"ogg_vorbis_bursts_across_pages",
                 "bursts.ogg",
                 {"-f", "lavfi", "-i",
                  "anoisesrc=d=6:a=0.4:c=pink:seed=7,apulsator=hz=3:mode=square", "-map", "1:a",
                  "-ac", "2", "-c:a", "libvorbis", "-q:a", "4", "-page_duration", "10000000"},
                 kLossy};
  const Sound &want = StraightDecodeOf(f);
  ASSERT_GT(want.Frames(), 0);
  auto src = OpenAudioFile(Make(f));
  std::vector<int64_t> off;
  for (int64_t ms = 0; ms < want.Frames() * 1000 / want.rate - 100; ms += 25) {
    ASSERT_TRUE(src->SeekMs(ms));
    if (MaxDiff(ReadFrames(*src, 1024), want, ms * want.rate / 1000) > kLossy) off.push_back(ms);
  }
  EXPECT_THAT(off, ::testing::IsEmpty()) << "seeks (ms) that start the excerpt at another place";
}

// The opus pages read on their own time every packet as FFmpeg's ogg reader does, so the joins
// found from them are those FFmpeg's pass finds; where a file is not one they read so, FFmpeg's
// pass runs instead.
TEST(OpusPages, FindTheJoinsFfmpegsReaderFinds) {
  struct Case {
    const char *name;
    std::vector<std::string> codec;
    int copies;
    std::vector<std::string> join;  // the joined file's muxer options
    bool read;                      // the pages are read on their own
    void (*spoil)(std::string &bytes) = nullptr;
    std::vector<int64_t> cat_ms = {};  // else encodes this long joined with cat: a chain
    // The bytes a thread reads, from the file's: small, so that the split falls where it must.
    std::function<int64_t(const std::string &bytes)> stretch = nullptr;
  };
  auto bytes_of = [](int64_t n) { return [n](const std::string &) { return n; }; };
  auto at_page = [](int n, int64_t plus = 0) {
    return [=](const std::string &b) { return NthPage(b, n) + plus; };
  };
  auto at_part = [](int n, int64_t plus = 0) {
    return [=](const std::string &b) { return NthPage(b, n, true) + plus; };
  };
  const std::vector<std::string> opus = {"-c:a", "libopus", "-b:a", "64k"};
  // Ten-second pages hold more than 255 lacing values of 256 kbit/s packets: packets go on
  // into the next page.
  const std::vector<std::string> long_pages = {"-page_duration", "10000000"};
  const Case cases[] = {
      {"one encode", opus, 1, {}, true},
      {"three parts", opus, 3, {}, true},
      {"three parts, packets across pages", {"-c:a", "libopus", "-b:a", "256k"}, 3, long_pages,
       true},
      {"three parts, a page a packet", opus, 3, {"-page_duration", "20000"}, true},
      {"three parts of 60 ms packets", opus + std::vector<std::string>{"-frame_duration", "60"}, 3,
       {}, true},
      {"a book of 600 parts, read in stretches at once", opus, 600, {}, true},
      {"a byte flipped", opus, 3, {}, false, FlipAByte},
      {"bytes after the last page", opus, 3, {}, false, AppendApeTag},
      // Stretches of a few kB: the splits fall inside pages, and pages span whole stretches.
      {"one encode, split every 3000 bytes", opus, 1, {}, true, nullptr, {}, bytes_of(3000)},
      {"three parts, split every 5000 bytes", opus, 3, {}, true, nullptr, {}, bytes_of(5000)},
      {"three parts, split at a page", opus, 3, {}, true, nullptr, {}, at_page(7)},
      // A chain: the parts after the first hold no page of its serial.
      {"a chain of two, split at the join", opus, 1, {}, false, nullptr, {4500, 2500}, at_part(1)},
      {"a chain of two, split inside the first's last page", opus, 1, {}, false, nullptr,
       {4500, 2500}, at_part(1, -100)},
      {"a chain of three equal parts, split at a page", opus, 1, {}, false, nullptr,
       {2500, 2500, 2500}, at_page(5)},
      {"a chain of three, split every 4000 bytes", opus, 1, {}, false, nullptr,
       {2500, 1500, 3000}, bytes_of(4000)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = fixtures::TempDir() + "/pages.opus";
    if (c.cat_ms.empty())
      fixtures::Encode(Tone(), path, c.codec);
    else
      CatEncodes(path, c.codec, c.cat_ms);
    if (c.copies > 1) JoinCopies(path, c.copies, c.join);
    if (c.spoil) {
      std::string bytes;
      {
        std::ifstream in(path, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
      }
      c.spoil(bytes);
      std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    }
    AVFormatContext *format = nullptr;
    ASSERT_EQ(avformat_open_input(&format, path.c_str(), nullptr, nullptr), 0);
    ASSERT_GE(avformat_find_stream_info(format, nullptr), 0);
    const TimestampJumps ffmpeg = ScanTimestampJumps(format, 0, 0);
    avformat_close_input(&format);
    SetOpusPageStretchForTests(c.stretch ? c.stretch(ReadAll(path)) : 0);
    const std::optional<TimestampJumps> pages = ScanOpusPages(path, 0);
    SetOpusPageStretchForTests(0);
    ASSERT_EQ(pages.has_value(), c.read) << (c.read ? "FFmpeg's slow pass would run instead"
                                                    : "a file FFmpeg reads otherwise was read");
    if (!pages) continue;
    auto rows = [](const TimestampJumps &j) {
      std::vector<std::array<int64_t, 3>> out;
      for (const TimestampJump &jump : j.jumps) out.push_back({jump.pos, jump.sample, jump.offset});
      return out;
    };
    EXPECT_EQ(rows(*pages), rows(ffmpeg)) << "seeks past a join would land off";
    EXPECT_EQ(int(ffmpeg.jumps.size()), c.copies - 1);
  }
}

}  // namespace
