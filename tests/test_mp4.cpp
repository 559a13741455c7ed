// The mp4 piece (media/formats/mp4/) on books far longer than the decoder's table files, and
// the allowance for FFmpeg's allocations that the mp4 reader's index of them needs
// (media/tools/FfmpegAllowance.h).

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "media/Exceptions.h"
#include "media/decoder/AudioSource.h"
#include "media/decoder/Decoder.h"
#include "media/tools/FfmpegAllowance.h"
#include "tests/support/DecoderFiles.h"
#include "tests/support/Fixtures.h"

extern "C" {
#include <libavutil/mem.h>
}

namespace {

using namespace decoder_files;

// Audiobooks in mp4 run to 100 hours and more, and FFmpeg's mp4 reader keeps its index of
// them in one block that grows with the packets, beyond any fixed cap on one allocation: 24
// bytes a packet the way the decoder opens AAC with its encoder delay as the edit, 40 to 46
// where FFmpeg applies the edits itself (5.1, 7.1 and 9.0 alike). The long files are made in
// seconds by joining a short encode many times; the last two copies of the part decode as a
// file of two copies does (a frame's sound depends on it and the frame before), which is the
// reference for the sound at the end.
struct LongMp4 {
  const char *name;
  int rate;
  std::vector<std::string> encode;  // ffmpeg arguments making the part from the tone
  int copies;
  bool adts;  // the part is ADTS, joined byte for byte and put into mp4; else the concat demuxer
};

std::string JoinCopies(const LongMp4 &c, const std::string &part, int copies) {
  const std::string dir = fixtures::TempDir();
  const std::string out = dir + "/" + c.name + "_x" + std::to_string(copies) + ".m4a";
  if (c.adts) {
    std::ifstream in(part, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    const std::string joined = dir + "/joined.aac";
    {
      std::ofstream o(joined, std::ios::binary);
      for (int i = 0; i < copies; ++i) o << bytes;
    }
    fixtures::Encode(joined, out, {"-c", "copy"});
    std::filesystem::remove(joined);
  } else {
    const std::string list = dir + "/parts.txt";
    {
      std::ofstream o(list);
      for (int i = 0; i < copies; ++i) o << "file '" << part << "'\n";
    }
    fixtures::Encode(list, out, {"-c", "copy"}, {"-f", "concat", "-safe", "0"});
    std::filesystem::remove(list);
  }
  return out;
}

TEST(LongMp4, LengthAndTheLastSecondsAreTheStraightDecode) {
  const std::vector<LongMp4> cases = {
      // 18 hours of AAC at 96 kHz in 6.2 million packets of 33 bytes. Its index, 142 MiB, is
      // under the base cap (the full way's would not be, at 270 MiB): this shows the length
      // and the end of so many packets, not the cap, which the sparse book below needs.
      {"aac", 96000, {"-c:a", "aac", "-b:a", "8k", "-aac_pns", "0", "-f", "adts"}, 1100, true},
      // 100 hours of ALAC, 2.9 billion samples, past a signed 32-bit count; a part of whole
      // 4096-sample frames, mostly silence, its 2-second tone at the end.
      {"alac",
       8000,
       {"-af", "adelay=4899200S,atrim=end_sample=4915200", "-c:a", "alac", "-f", "mp4"},
       586,
       false},
  };
  for (const LongMp4 &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tone =
        fixtures::MakeToneWav(std::string(c.name) + ".wav", c.adts ? 60000 : 2000, c.rate, 1);
    const std::string part = fixtures::TempDir() + "/" + c.name + ".part";
    fixtures::Encode(tone, part, c.encode);
    const std::string two = JoinCopies(c, part, 2);
    const Sound want = StraightDecode(two);
    ASSERT_GT(want.Frames(), 0);
    const int64_t part_frames = want.Frames() / 2;

    const std::string path = JoinCopies(c, part, c.copies);
    std::unique_ptr<AudioSource> src = OpenAudioFile(path);
    EXPECT_EQ(StatsOf(*src).length_samples, part_frames * c.copies)
        << "samples a learner could reach, against the file's";
    const int64_t ms = src->LengthMs() - 1500;
    ASSERT_TRUE(src->SeekMs(ms));
    const int64_t at = ms * c.rate / 1000 - part_frames * (c.copies - 2);
    const auto got = ReadFrames(*src, want.Frames());
    EXPECT_EQ(int64_t(got.size()), want.Frames() - at) << "frames from the seek to the end";
    EXPECT_EQ(BestLag(got, want, at, 64), 0);
    EXPECT_LE(MaxDiff(got, want, at), c.adts ? kLossy : 0.f);
    src.reset();
    std::filesystem::remove(path);
  }
}

// A book of 89 hours at 48 kHz in 15 million AAC packets of 4 bytes, as FFmpeg's encoder
// writes digital silence: FFmpeg's index of it takes 360 MB in one block, more than the base
// cap of 256 MiB, and more than that plus one byte per byte of the file (60 MB). Its tables
// are honest; the sound box holds real silent frames at each end, where the decoder reads,
// and a hole in between, so that the file takes 200 kB on disk.
constexpr int kBookRate = 48000;
constexpr int64_t kBookPackets = 15'000'001;  // one priming packet, then a whole number of ms
constexpr int64_t kBookPacketsPerChunk = 1000;
constexpr size_t kBookIndexBlock = 24 * size_t{kBookPackets};  // FFmpeg's 24 bytes a packet
constexpr int64_t kBookLength = (kBookPackets - 1) * 1024;     // in samples

// `v` in `bytes` bytes, most significant first; zeros beyond its 8.
std::string Be(uint64_t v, int bytes) {
  std::string out;
  for (int i = bytes - 1; i >= 0; --i) out += char(i < 8 ? v >> (8 * i) : 0);
  return out;
}
std::string Mp4Box(const char *type, const std::string &body) {
  return Be(8 + body.size(), 4) + type + body;
}
std::string Mp4FullBox(const char *type, int version, const std::string &body) {
  return Mp4Box(type, Be(uint32_t(version) << 24, 4) + body);
}

const std::string &SparseBook() {
  static const std::string path = [] {
    const int64_t ms = kBookLength * 1000 / kBookRate;
    const std::string matrix =
        Be(0x10000, 4) + Be(0, 12) + Be(0x10000, 4) + Be(0, 12) + Be(0x40000000, 4);
    const std::string mvhd =
        Mp4FullBox("mvhd", 0,
                   Be(0, 8) + Be(1000, 4) + Be(ms, 4) + Be(0x10000, 4) + Be(0x100, 2) + Be(0, 10) +
                       matrix + Be(0, 24) + Be(2, 4));
    const std::string tkhd =
        Mp4Box("tkhd", Be(3, 4) + Be(0, 8) + Be(1, 4) + Be(0, 4) + Be(ms, 4) + Be(0, 8) + Be(0, 4) +
                           Be(0x100, 2) + Be(0, 2) + matrix + Be(0, 8));
    // The encoder delay of one packet as the edit, to the end of the last packet.
    const std::string edts =
        Mp4Box("edts", Mp4FullBox("elst", 0, Be(1, 4) + Be(ms, 4) + Be(1024, 4) + Be(0x10000, 4)));
    const std::string mdhd = Mp4FullBox(
        "mdhd", 1,
        Be(0, 16) + Be(kBookRate, 4) + Be(kBookPackets * 1024, 8) + Be(0x55c4, 2) + Be(0, 2));
    const std::string hdlr = Mp4FullBox("hdlr", 0, Be(0, 4) + "soun" + Be(0, 12) + '\0');
    // AAC LC, 48 kHz, mono.
    const std::string config = "\x05\x02\x11\x88";
    const std::string decoder = "\x04\x11\x40\x15" + Be(0, 3) + Be(0, 4) + Be(0, 4) + config;
    const std::string esds =
        Mp4FullBox("esds", 0, "\x03\x19" + Be(0, 3) + decoder + "\x06\x01\x02");
    const std::string mp4a = Mp4Box("mp4a", Be(0, 6) + Be(1, 2) + Be(0, 8) + Be(1, 2) + Be(16, 2) +
                                                Be(0, 4) + Be(uint64_t{kBookRate} << 16, 4) + esds);
    const int64_t chunks = (kBookPackets + kBookPacketsPerChunk - 1) / kBookPacketsPerChunk;
    const std::string stsc =
        Mp4FullBox("stsc", 0,
                   Be(2, 4) + Be(1, 4) + Be(kBookPacketsPerChunk, 4) + Be(1, 4) + Be(chunks, 4) +
                       Be(kBookPackets - (chunks - 1) * kBookPacketsPerChunk, 4) + Be(1, 4));
    const std::string ftyp = Mp4Box("ftyp", "M4A " + Be(0x200, 4) + "M4A isom");
    auto moov = [&](const std::string &offsets) {
      const std::string stbl =
          Mp4Box("stbl", Mp4FullBox("stsd", 0, Be(1, 4) + mp4a) +
                             Mp4FullBox("stts", 0, Be(1, 4) + Be(kBookPackets, 4) + Be(1024, 4)) +
                             stsc + Mp4FullBox("stsz", 0, Be(4, 4) + Be(kBookPackets, 4)) +
                             Mp4FullBox("stco", 0, Be(uint64_t(chunks), 4) + offsets));
      const std::string dinf =
          Mp4Box("dinf", Mp4FullBox("dref", 0, Be(1, 4) + Mp4Box("url ", Be(1, 4))));
      const std::string minf = Mp4Box("minf", Mp4FullBox("smhd", 0, Be(0, 4)) + dinf + stbl);
      return Mp4Box("moov",
                    mvhd + Mp4Box("trak", tkhd + edts + Mp4Box("mdia", mdhd + hdlr + minf)));
    };
    // The chunks follow the header, whose size their offsets do not change.
    const int64_t data = int64_t(ftyp.size() + moov(std::string(4 * chunks, '\0')).size()) + 8;
    std::string offsets;
    for (int64_t c = 0; c < chunks; ++c)
      offsets += Be(uint64_t(data + c * kBookPacketsPerChunk * 4), 4);
    const std::string header = ftyp + moov(offsets) + Be(8 + kBookPackets * 4, 4) + "mdat";

    // A single channel element of no bands, then the end: FFmpeg's silent frame.
    const std::string silent = {'\x01', '\x18', '\x20', '\x07'};
    std::string ends;
    for (int i = 0; i < (64 << 10) / 4; ++i) ends += silent;
    const std::string out = fixtures::TempDir() + "/book.m4a";
    std::ofstream o(out, std::ios::binary);
    o << header << ends;
    o.seekp(int64_t(header.size()) + kBookPackets * 4 - int64_t(ends.size()));
    o << ends;
    return out;
  }();
  return path;
}

// A long book opens while a short file's open, on another thread, holds its smaller allowance;
// and its last seconds play.
TEST(LongMp4, ABookOfSmallPacketsOpensWhileAShortFileOpens) {
  const FfmpegAllowance short_file(Tone());
  std::unique_ptr<AudioSource> src;
  try {
    src = OpenAudioFile(SparseBook());
  } catch (const EMCIDeviceError &e) {
    FAIL() << "the learner would read: " << e.Message();
  }
  EXPECT_EQ(StatsOf(*src).length_samples, kBookLength) << "samples a learner could reach";
  ASSERT_TRUE(src->SeekMs(src->LengthMs() - 2000));
  const auto got = ReadFrames(*src, 3 * kBookRate);
  EXPECT_EQ(int64_t(got.size()), 2 * kBookRate) << "frames from the seek to the end";
  EXPECT_EQ(*std::max_element(got.begin(), got.end()), 0.f);
}

// The cap in force is the largest allowance held: a short file's open that starts and ends
// while a long one's headers are read leaves the long one's cap alone.
TEST(FfmpegAllowance, TheLargestHeldAllowanceIsTheCap) {
  const auto allowed = [](size_t bytes) {
    void *p = av_malloc(bytes);
    av_free(p);
    return p != nullptr;
  };
  {
    const FfmpegAllowance book(SparseBook());
    EXPECT_TRUE(allowed(kBookIndexBlock)) << "the book's index, while its headers are read";
    {
      const FfmpegAllowance short_file(Tone());
      EXPECT_TRUE(allowed(kBookIndexBlock)) << "the book's index, while a short file opens";
    }
    EXPECT_TRUE(allowed(kBookIndexBlock)) << "the book's index, once the short file is open";
  }
  EXPECT_FALSE(allowed(kBookIndexBlock)) << "so large a block, with no open in progress";
}

}  // namespace
