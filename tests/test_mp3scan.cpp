// The mp3 framing against libavformat's own packets (ScanPackets) and a straight decode, on
// encoded tone files and on damaged copies of them.
#include <gtest/gtest.h>

#include <cstring>
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>

#include "media/formats/mp3/Mp3Scan.h"
#include "media/tools/PacketIndex.h"
#include "tests/support/Fixtures.h"
#include "tests/support/PacketScans.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace {

using scans::Bytes;
using scans::Format;
using scans::kSpacing;
using scans::Open;
using scans::RandomBytes;
using scans::WriteFile;

// The damage table indexes frame starts up to 170 with no bounds check, so a shorter tone, or one
// encoded in fewer frames, would read past the end of that list.
constexpr int64_t kToneMs = 5000;

// Samples of a straight decode with the decoder's own trimming.
int64_t DecodedSamples(const std::string &path) {
  Format format = Open(path);
  // No decode yields a negative count, so a file that fails to open cannot match a scan's length
  // by accident.
  if (!format) return -1;
  const AVCodecParameters *par = format->streams[0]->codecpar;
  const AVCodec *codec = avcodec_find_decoder(par->codec_id);
  AVCodecContext *dec = avcodec_alloc_context3(codec);
  avcodec_parameters_to_context(dec, par);
  // The decoder needs the stream's time base to correct a frame's timestamps when it skips samples
  // at its start.
  dec->pkt_timebase = format->streams[0]->time_base;
  avcodec_open2(dec, codec, nullptr);
  AVPacket *pkt = av_packet_alloc();
  AVFrame *frame = av_frame_alloc();
  int64_t samples = 0;
  auto drain = [&] {
    while (avcodec_receive_frame(dec, frame) == 0) samples += frame->nb_samples;
  };
  while (av_read_frame(format.get(), pkt) >= 0) {
    // The result is not looked at: a packet the decoder rejects simply adds no samples, which is
    // how junk drops out of this count.
    if (pkt->stream_index == 0) avcodec_send_packet(dec, pkt);
    av_packet_unref(pkt);
    // Emptying the decoder after each packet keeps it from refusing the next one because its
    // output is full.
    drain();
  }
  // A null packet puts the decoder into flushing, and the drain after it collects the frames it
  // still held back.
  avcodec_send_packet(dec, nullptr);
  drain();
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&dec);
  return samples;
}

// An encoded tone file, made once per set of ffmpeg arguments.
const Bytes &Encoded(const std::vector<std::string> &args) {
  // A std::map leaves references to its entries valid when others are added. Some damage cases
  // rely on that: they call Encoded for a second file while still holding the first one's bytes.
  static std::map<std::vector<std::string>, Bytes> made;
  auto [it, fresh] = made.try_emplace(args);
  if (fresh) {
    static const std::string wav = fixtures::MakeToneWav("scan-tone.wav", kToneMs);
    // The new entry is already in the map here, so the numbers start at 1 and no two argument sets
    // share a file. The name ends in .mp3 for layer II as well; there the -f argument picks the
    // format.
    const std::string out = scans::TempPath("encoded-" + std::to_string(made.size()) + ".mp3");
    fixtures::Encode(wav, out, args);
    it->second = scans::ReadAll(out);
  }
  return it->second;
}

// With neither a Xing frame nor an ID3v2 tag written, the first audio frame opens the file, and
// whatever else a case contains was put there by its damage.
const std::vector<std::string> kVbr = {"-c:a", "libmp3lame", "-q:a", "4", "-write_xing", "0",
                                       "-id3v2_version", "0"};
const std::vector<std::string> kXing = {"-c:a", "libmp3lame", "-q:a", "4"};
const std::vector<std::string> kCbr = {"-c:a", "libmp3lame", "-b:a", "128k"};
// At 22050 Hz the frames are MPEG-2 layer III, with 576 samples each instead of 1152.
const std::vector<std::string> kMono22k = {"-c:a", "libmp3lame", "-ar", "22050", "-ac", "1",
                                           "-b:a", "32k", "-write_xing", "0"};
const std::vector<std::string> kMp2 = {"-c:a", "mp2", "-b:a", "128k", "-f", "mp2"};
// Three MPEG-2 layer II frames: too few for the parser to take their header in.
const std::vector<std::string> kThreeMp2Frames22k = {"-c:a", "mp2", "-ar", "22050", "-ac", "1",
                                                     "-b:a", "64k", "-t", "0.15", "-f", "mp2"};
// The LAME encoder's own files: its Info or Xing frame has the same header as its audio frames.
const std::vector<std::string> kLameCbr = {fixtures::kLame, "-b", "128"};
const std::vector<std::string> kLameVbr = {fixtures::kLame, "-V", "4"};
const std::vector<std::string> kLameId3v2AndV1 = {fixtures::kLame, "-b", "128", "--tt",
                                                  "Greeting", "--add-id3v2"};
const std::vector<std::string> kLameVbrId3v1 = {fixtures::kLame, "-V", "4", "--tt", "Greeting",
                                                "--id3v1-only"};

// Where the frames of a clean file start, from the first.
std::vector<int64_t> FrameStarts(const Bytes &bytes) {
  // The scan reads from memory through this callback. A position past the end is clamped, so such
  // a read returns 0 bytes instead of running off the buffer.
  Mp3Scan scan(
      [&](int64_t pos, uint8_t *dst, size_t n) -> int64_t {
        const size_t at = size_t(std::min<int64_t>(pos, int64_t(bytes.size())));
        const size_t got = std::min(n, bytes.size() - at);
        std::memcpy(dst, bytes.data() + at, got);
        return int64_t(got);
      },
      int64_t(bytes.size()));
  std::vector<int64_t> starts;
  // The loop ends at the first step that is not a packet, whatever the cause, so on anything but a
  // clean file the list may stop early.
  Mp3Packet packet;
  while (scan.Next(packet) == Mp3Scan::Step::kPacket) starts.push_back(packet.pos);
  return starts;
}

// The size field leaves out the tag's own ten header bytes and carries seven bits per byte, so
// that no size byte has its top bit set: a body of 300000 is written as 0, 18, 39, 96 (18 * 16384
// + 39 * 128 + 96).
Bytes Id3v2(size_t body, int version = 3) {
  Bytes tag = "ID3";
  tag += {char(version), 0, 0};
  for (int shift : {21, 14, 7, 0}) tag += char((body >> shift) & 0x7f);
  tag += Bytes(body, '\0');
  return tag;
}

// The title holds bytes that look like a frame header, bait for a scan that searches the tag for
// sync instead of passing over it whole. The tag is always 128 bytes, padded with spaces.
Bytes Id3v1() {
  Bytes tag = "TAG" + Bytes("Title with \xff\xfb\x90\x64 in it");
  tag.resize(128, ' ');
  return tag;
}

Bytes ApeTag(bool with_header) {
  auto block = [](bool header) {
    Bytes b = "APETAGEX";
    // The explicit lengths here and below keep the zero bytes, at which a string built from the
    // bare literal would end.
    b += Bytes("\xd0\x07\0\0", 4);  // version 2000
    b += Bytes("\x30\0\0\0", 4);    // size: items and footer
    b += Bytes("\x01\0\0\0", 4);    // one item
    b += Bytes(header ? "\0\0\0\xa0" : "\0\0\0\x80", 4);
    b += Bytes(8, '\0');
    return b;
  };
  Bytes item = Bytes("\x05\0\0\0\0\0\0\0", 8) + "Title" + Bytes(1, '\0') + "Tone!";
  item.resize(16, '\0');
  return (with_header ? block(true) : Bytes()) + item + block(false);
}

Bytes Lyrics3() {
  const Bytes body = "LYRICSBEGININD0000210" + Bytes("LYR00011[00:00]Hello");
  // The size counts the body alone, not itself or the closing marker: the 41 bytes above give
  // 000041. A body of a million bytes or more would not fit the field.
  const Bytes size = std::to_string(body.size());  // six digits, zero-padded
  return body + Bytes(6 - size.size(), '0') + size + "LYRICS200";
}

// Damage done to a clean file at its frame starts (or anywhere, for `anywhere`).
struct Damage {
  const char *name;
  const std::vector<std::string> *args;
  // Gets the clean file and its frame starts, and returns the bytes to test. The starts are
  // offsets in the clean file and no longer hold behind an insertion.
  std::function<Bytes(const Bytes &, const std::vector<int64_t> &)> make;
  bool framed = true;  // counted by the framing itself, not handed over
};

// A position past the end appends; std::string::insert alone would throw there.
Bytes Insert(Bytes b, size_t at, const Bytes &what) {
  return b.insert(std::min(at, b.size()), what);
}

// Each case runs through both parameterised tests, and its name also becomes a file name and a
// test name, so it must be unique and made of letters, digits and underscores.
const Damage kDamage[] = {
    {"vbr_no_header", &kVbr, [](const Bytes &b, auto &) { return b; }},
    {"vbr_xing", &kXing, [](const Bytes &b, auto &) { return b; }},
    {"cbr_info", &kCbr, [](const Bytes &b, auto &) { return b; }},
    {"mono_22k", &kMono22k, [](const Bytes &b, auto &) { return b; }},
    {"lame_cbr_info", &kLameCbr, [](const Bytes &b, auto &) { return b; }},
    {"lame_vbr_xing", &kLameVbr, [](const Bytes &b, auto &) { return b; }},
    {"lame_id3v2_and_id3v1", &kLameId3v2AndV1, [](const Bytes &b, auto &) { return b; }},
    {"lame_vbr_id3v1_only", &kLameVbrId3v1, [](const Bytes &b, auto &) { return b; }},
    {"cut_mid_frame", &kCbr, [](const Bytes &b, auto &f) { return b.substr(0, f[120] + 100); }},
    {"cut_after_info_frame", &kXing,
     [](const Bytes &b, auto &f) { return b.substr(0, f[150] + 7); }},
    {"id3v2_in_front", &kVbr, [](const Bytes &b, auto &) { return Id3v2(300000) + b; }},
    {"two_id3v2_in_front", &kVbr,
     [](const Bytes &b, auto &) { return Id3v2(1000) + Id3v2(2000, 4) + b; }},
    {"id3v2_then_junk", &kVbr,
     [](const Bytes &b, auto &) { return Id3v2(100) + RandomBytes(3000, 1) + b; }},
    {"id3v2_in_the_middle", &kVbr,
     [](const Bytes &b, auto &f) { return Insert(b, f[60], Id3v2(5000)); }},
    {"zeros_between_frames", &kVbr,
     [](const Bytes &b, auto &f) { return Insert(Insert(b, f[90], Bytes(700, '\0')), f[40],
                                                 Bytes(3, '\0')); }},
    {"junk_between_frames", &kVbr,
     [](const Bytes &b, auto &f) {
       Bytes out = b;
       // Back to front, so that the earlier offsets still point at frame starts: inserting at
       // frame 50 first would move frames 100 and 150 by 1850 bytes.
       for (int i : {150, 100, 50}) out = Insert(out, f[i], RandomBytes(37 * i, i));
       return out;
     }},
    {"one_byte_between_frames", &kVbr,
     [](const Bytes &b, auto &f) { return Insert(b, f[70], "\x55"); }},
    {"random_bytes_inserted_mid_frame", &kVbr,
     [](const Bytes &b, auto &f) {
       Bytes out = b;
       // 77 bytes past a frame's start, so the frame's header stays in place while the rest of its
       // data is pushed 500 bytes away.
       for (int i : {170, 120, 30}) out = Insert(out, f[i] + 77, RandomBytes(500, i));
       return out;
     }},
    {"frames_dropped", &kVbr,
     [](const Bytes &b, auto &f) {
       // Leaves out frames 40 to 44 and 100 to 102. Both cuts fall on frame starts, so the
       // remaining headers still follow one another without a gap.
       return b.substr(0, f[40]) + b.substr(f[45], f[100] - f[45]) + b.substr(f[103]);
     }},
    {"bytes_dropped_mid_frame", &kVbr,
     [](const Bytes &b, auto &f) {
       // The first joint sets the opening 50 bytes of frame 40 against frame 45 without its first
       // 9 bytes; the second goes from the end of frame 99 to 200 bytes past the start of frame
       // 103.
       return b.substr(0, f[40] + 50) + b.substr(f[45] + 9, f[100] - f[45] - 9) +
              b.substr(f[103] + 200);
     }},
    {"id3v1_at_end", &kVbr, [](const Bytes &b, auto &) { return b + Id3v1(); }},
    {"ape_tag_at_end", &kVbr, [](const Bytes &b, auto &) { return b + ApeTag(true) + Id3v1(); }},
    {"ape_footer_only_at_end", &kVbr, [](const Bytes &b, auto &) { return b + ApeTag(false); }},
    {"lyrics3_and_id3v1_at_end", &kVbr,
     [](const Bytes &b, auto &) { return b + Lyrics3() + Id3v1(); }},
    {"junk_at_end", &kVbr, [](const Bytes &b, auto &) { return b + RandomBytes(3000, 9); }},
    {"two_files_joined", &kXing, [](const Bytes &b, auto &) { return b + b; }},
    {"long_file_junk_across_blocks", &kVbr,
     [](const Bytes &b, auto &) {
       Bytes out;
       while (out.size() < 2500000) out += b.substr(0, b.size() - 1000);  // cut, then joined
       // The five bytes lie across the 1 MiB mark and the nine zeros below across the 2 MiB mark.
       // These go in front to back on purpose: the second position counts the five bytes already
       // added, and the other order would push the zeros past their mark.
       out = Insert(out, (1 << 20) - 2, RandomBytes(5, 3));
       return Insert(out, (2 << 20) - 1, Bytes(9, '\0')) + RandomBytes(1500000, 4);
     }},
    {"sample_rate_changes", &kVbr,
     [](const Bytes &b, auto &) { return b + Encoded(kMono22k); }, false},
    {"layer_ii", &kMp2, [](const Bytes &b, auto &) { return b; }, false},
    // Layer II frames decode to 1152 samples, the parser's duration is still layer III's 576.
    {"layer_ii_frames_after_mpeg2_layer_iii", &kMono22k,
     [](const Bytes &b, auto &) { return b + Encoded(kThreeMp2Frames22k); }, false},
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in its messages
// instead of the struct's raw bytes.
void PrintTo(const Damage &d, std::ostream *os) {
  *os << d.name;
}

class Mp3ScanAgrees : public ::testing::TestWithParam<Damage> {};

TEST_P(Mp3ScanAgrees, WithLibavformatsPacketsAndTheDecode) {
  const Damage &d = GetParam();
  const Bytes &clean = Encoded(*d.args);
  const std::string path = WriteFile(std::string(d.name) + ".mp3", d.make(clean, FrameStarts(clean)));

  // Two separate contexts, because a scan moves its context's read position and would leave
  // nothing for the other.
  Format theirs_format = Open(path), ours_format = Open(path);
  ASSERT_TRUE(theirs_format && ours_format);
  ASSERT_STREQ(ours_format->iformat->name, "mp3");
  const PacketScan theirs = ScanPackets(theirs_format.get(), 0, kSpacing);
  Mp3ScanStats stats;
  const PacketScan ours = ScanMp3Packets(ours_format.get(), 0, kSpacing, {}, &stats);

  // Checked both ways: a case marked as not framed fails too if the framing counts it by itself
  // after all.
  EXPECT_EQ(stats.framed, d.framed) << stats.unsure_why;
  scans::ExpectSameScan(ours, theirs);
  // What the decoder drops (junk kept in front of a frame) is not counted.
  EXPECT_EQ(theirs.Length(), DecodedSamples(path));
  if (stats.framed) {
    // Each byte once at most: none read twice.
    EXPECT_LE(stats.bytes_read, int64_t(std::filesystem::file_size(path)));
    // The lower bound shows that the scan went through the file itself instead of taking its
    // length from a header.
    EXPECT_GT(stats.bytes_read, int64_t(std::filesystem::file_size(path)) * 9 / 10);
  }
}

TEST_P(Mp3ScanAgrees, HandsOverAsScanPacketsDoes) {
  const Damage &d = GetParam();
  const Bytes &clean = Encoded(*d.args);
  scans::ExpectHandsOverAsScanPacketsDoes(
      WriteFile(std::string(d.name) + "-hooks.mp3", d.make(clean, FrameStarts(clean))),
      [](AVFormatContext *format, const ScanHooks &h) {
        return ScanMp3Packets(format, 0, kSpacing, h);
      },
      d.framed);
}

TEST(Mp3Scan, StopsWhenCancelled) {
  const std::string path = WriteFile("cancelled.mp3", Encoded(kVbr));
  Format format = Open(path);
  ASSERT_TRUE(format);
  std::atomic<bool> cancel{false};
  ScanHooks hooks;
  hooks.cancel = &cancel;
  hooks.publish_samples = 20000;
  int calls = 0;
  // Assigns the result of the comparison: the second call sets the flag and any other clears it,
  // including the closing call, which comes once the scan has already stopped.
  hooks.progress = [&](const PacketScan &) { cancel = ++calls == 2; };
  const PacketScan scan = ScanMp3Packets(format.get(), 0, kSpacing, hooks);
  EXPECT_FALSE(scan.complete);
  EXPECT_EQ(calls, 3);  // the first entry, 20000 samples on, and the end
  // With 1152 samples a frame, one frame may carry the count past 20000 and one more may be
  // counted before the flag is seen, so the total stays below 22304.
  EXPECT_LT(scan.samples, 20000 + 2 * 1152);
}

INSTANTIATE_TEST_SUITE_P(Files, Mp3ScanAgrees, ::testing::ValuesIn(kDamage),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
