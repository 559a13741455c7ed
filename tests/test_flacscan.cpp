// The flac framing against libavformat's own packets (ScanPackets), on encoded files: single,
// joined from parts, of variable block size, with false syncs in the frame data, and damaged
// copies of them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>

#include "media/tools/PacketIndex.h"
#include "media/formats/flac/FlacFrames.h"
#include "tests/support/Fixtures.h"
#include "tests/support/PacketScans.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace {

using scans::Bytes;
using scans::Format;
using scans::kSpacing;
using scans::Open;
using scans::TempPath;

constexpr int64_t kToneMs = 5000;

// The parts (ffmpeg arguments each, after the input) joined by FFmpeg's concat, -c copy.
Bytes Joined(const std::string &input, const std::vector<std::vector<std::string>> &parts) {
  static int made = 0;
  const std::string list = TempPath("parts-" + std::to_string(++made) + ".txt");
  {
    std::ofstream out(list);
    for (size_t i = 0; i < parts.size(); ++i) {
      const std::string part =
          TempPath("part-" + std::to_string(made) + "-" + std::to_string(i) + ".flac");
      fixtures::Encode(input, part, parts[i]);
      out << "file '" << part << "'\n";
    }
  }
  const std::string out = TempPath("joined-" + std::to_string(made) + ".flac");
  if (parts.size() == 1)
    std::filesystem::copy_file(TempPath("part-" + std::to_string(made) + "-0.flac"), out);
  else
    fixtures::Encode(list, out, {"-c", "copy"}, {"-f", "concat", "-safe", "0"});
  return scans::ReadAll(out);
}

const std::string &Tone44kStereo() {
  static const std::string wav = fixtures::MakeToneWav("flacscan-tone.wav", kToneMs);
  return wav;
}
const std::string &Tone8kMono() {
  static const std::string wav = fixtures::MakeToneWav("flacscan-8k.wav", kToneMs, 8000, 1);
  return wav;
}

// A frame header of a 44.1 kHz 16-bit stream of `channels`, numbered `number` (< 128), with
// its CRC-8 and a verbatim subframe's type byte after it.
Bytes FakeHeader(int channels, int number) {
  Bytes h = {char(0xff), char(0xf8), char(0xc9), char((channels - 1) << 4 | 0x08), char(number)};
  uint8_t crc = 0;
  for (char c : h) {
    crc ^= uint8_t(c);
    for (int b = 0; b < 8; ++b) crc = uint8_t(crc & 0x80 ? (crc << 1) ^ 0x07 : crc << 1);
  }
  return h + char(crc) + char(0x02) + char(0x00);
}

// Mono noise at 44.1 kHz, which the encoder keeps verbatim, with the bytes of the `fake` frame
// header at each sample position given: sync patterns inside the frame data that pass every
// check of a header.
Bytes NoiseWithFalseSyncs(const std::string &name, const std::vector<int64_t> &at,
                          const Bytes &fake) {
  std::mt19937 random(7);
  std::vector<int16_t> samples(44100 * 3);
  for (int16_t &s : samples) s = int16_t(random());
  for (int64_t p : at)
    for (size_t i = 0; i < fake.size(); i += 2)
      samples[size_t(p) + i / 2] = int16_t(uint8_t(fake[i]) << 8 | uint8_t(fake[i + 1]));
  const std::string wav = TempPath(name + ".wav");
  fixtures::WriteWav(wav, samples, 44100, 1);
  const Bytes flac = Joined(wav, {{"-c:a", "flac"}});
  size_t found = 0;
  for (size_t p = flac.find(fake); p != Bytes::npos; p = flac.find(fake, p + 1)) ++found;
  if (found != at.size()) throw std::runtime_error(name + ": the encoder did not keep the noise");
  return flac;
}

uint8_t Crc8(const Bytes &b) {
  uint8_t crc = 0;
  for (char c : b) {
    crc ^= uint8_t(c);
    for (int i = 0; i < 8; ++i) crc = uint8_t(crc & 0x80 ? (crc << 1) ^ 0x07 : crc << 1);
  }
  return crc;
}

Bytes Crc16(const Bytes &b) {
  uint16_t crc = 0;
  for (char c : b) {
    crc ^= uint16_t(uint8_t(c) << 8);
    for (int i = 0; i < 8; ++i) crc = uint16_t(crc & 0x8000 ? (crc << 1) ^ 0x8005 : crc << 1);
  }
  return {char(crc >> 8), char(crc)};
}

// `v` in the UTF-8-like coding of frame and sample numbers.
Bytes Utf8(int64_t v) {
  if (v < 0x80) return {char(v)};
  int n = 2;
  while (v >= int64_t{1} << (5 * n + 1)) ++n;
  Bytes out(size_t(n), '\0');
  for (int i = n - 1; i > 0; --i, v >>= 6) out[size_t(i)] = char(0x80 | (v & 0x3f));
  out[0] = char((0xff00 >> n) | v);
  return out;
}

// The file with variable block size headers: each frame numbered by its first sample, counted
// from 0 again where its frame number restarts (a join), the CRCs made anew.
Bytes VariableBlockSize(const Bytes &fixed) {
  Format format = Open(scans::WriteFile("fixed-" + std::to_string(fixed.size()) + ".flac", fixed));
  const PacketScan every = ScanPackets(format.get(), 0, 1);  // an entry for each frame
  Bytes out = fixed.substr(0, size_t(every.index.front().pos));
  int64_t sample = 0;
  for (size_t i = 0; i < every.index.size(); ++i) {
    const size_t at = size_t(every.index[i].pos);
    const size_t end = i + 1 < every.index.size() ? size_t(every.index[i + 1].pos) : fixed.size();
    const Bytes frame = fixed.substr(at, end - at);
    const uint8_t lead = uint8_t(frame[4]);
    size_t len = 1;  // of the frame number: as many bytes as the lead byte has leading ones
    while (lead & 0x80 && lead & (0x80 >> len)) ++len;
    const bool first_of_part = lead == 0;
    const size_t n = 4 + len;
    const int bs = uint8_t(frame[2]) >> 4, sr = uint8_t(frame[2]) & 15;
    const size_t extra = (bs == 6 ? 1 : bs == 7 ? 2 : 0) + (sr == 12 ? 1 : sr == 13 || sr == 14 ? 2 : 0);
    if (first_of_part) sample = 0;
    Bytes header = frame.substr(0, 4) + Utf8(sample) + frame.substr(n, extra);
    header[1] = char(header[1] | 1);
    header += char(Crc8(header));
    const Bytes body = header + frame.substr(n + extra + 1, frame.size() - (n + extra + 1) - 2);
    out += body + Crc16(body);
    sample += (i + 1 < every.index.size() ? every.index[i + 1].sample : every.samples) -
              every.index[i].sample;
  }
  return out;
}

struct FlacFile {
  const char *name;
  std::function<Bytes()> make;
  bool framed = true;  // the framing counts it all; else it hands over to ScanPackets
  int64_t joins = 0;
  int64_t false_syncs = 0;
};

const std::vector<std::string> kFlac = {"-c:a", "flac"};
const std::vector<std::string> kFlac8kMono = {"-c:a", "flac", "-ar", "8000", "-ac", "1"};

const Bytes &Single() {
  static const Bytes b = Joined(Tone44kStereo(), {kFlac});
  return b;
}

const FlacFile kFiles[] = {
    {"single_44k_stereo", [] { return Single(); }},
    {"single_8k_mono", [] { return Joined(Tone8kMono(), {kFlac8kMono}); }},
    {"joined_three_parts", [] { return Joined(Tone44kStereo(), {kFlac, kFlac, kFlac}); }, true, 2},
    // Parts of other block sizes and compression levels, as chapters encoded apart.
    {"joined_parts_of_other_block_sizes",
     [] {
       return Joined(Tone8kMono(), {{"-c:a", "flac", "-compression_level", "0"},
                                    {"-c:a", "flac", "-compression_level", "12", "-frame_size", "4096"},
                                    {"-c:a", "flac", "-frame_size", "192"}});
     },
     true, 2},
    {"variable_block_size_joined",
     [] {
       return VariableBlockSize(
           Joined(Tone8kMono(), {kFlac8kMono, {"-c:a", "flac", "-frame_size", "1000"}}));
     },
     true, 1},
    {"false_syncs_in_frame_data",
     [] {
       return NoiseWithFalseSyncs("false-same", {3000, 13000, 23000}, FakeHeader(1, 100));
     },
     true, 0, 3},
    {"false_syncs_of_another_stream",
     [] { return NoiseWithFalseSyncs("false-other", {3000, 13000}, FakeHeader(2, 0)); }, true, 0,
     2},
    {"two_false_syncs_in_a_frame",
     [] { return NoiseWithFalseSyncs("false-two", {3000, 3500}, FakeHeader(1, 100)); }, false},
    {"false_sync_in_the_last_frame",
     [] { return NoiseWithFalseSyncs("false-last", {44100 * 3 - 100}, FakeHeader(1, 100)); },
     false},
    {"cut_mid_frame", [] { return Single().substr(0, Single().size() * 7 / 10 + 7); }},
    {"cut_in_a_header",
     [] {
       const Bytes &b = Single();
       return b.substr(0, b.rfind(Bytes{char(0xff), char(0xf8)}) + 5);
     }},
    {"garbage_at_end", [] { return Single() + scans::RandomBytes(20000, 3); }},
    {"zeros_at_end", [] { return Single() + Bytes(20000, '\0'); }},
    {"id3v2_in_front", [] { return Bytes("ID3\3\0\0\0\0\0\x10", 10).append(16, '\0') + Single(); },
     false},
    {"two_files_joined_with_cat", [] { return Single() + Single(); }, false},
};

void PrintTo(const FlacFile &f, std::ostream *os) {
  *os << f.name;
}

const std::string &Written(const FlacFile &f) {
  static std::map<std::string, std::string> made;
  auto [it, fresh] = made.try_emplace(f.name);
  if (fresh) it->second = scans::WriteFile(std::string(f.name) + ".flac", f.make());
  return it->second;
}

class FlacScanAgrees : public ::testing::TestWithParam<FlacFile> {};

TEST_P(FlacScanAgrees, WithLibavformatsPackets) {
  const FlacFile &f = GetParam();
  const std::string &path = Written(f);
  Format theirs_format = Open(path), ours_format = Open(path);
  ASSERT_TRUE(theirs_format && ours_format);
  ASSERT_STREQ(ours_format->iformat->name, "flac");
  const PacketScan theirs = ScanPackets(theirs_format.get(), 0, kSpacing);
  FlacScanStats stats;
  const PacketScan ours = ScanFlacFrames(ours_format.get(), 0, kSpacing, {}, &stats);

  EXPECT_EQ(stats.framed, f.framed) << stats.unsure_why;
  EXPECT_EQ(stats.joins, f.joins);
  if (f.framed) {
    EXPECT_EQ(stats.false_syncs, f.false_syncs);
  }
  scans::ExpectSameScan(ours, theirs);
  if (stats.framed) {
    // Each byte about once.
    EXPECT_LE(stats.bytes_read, int64_t(std::filesystem::file_size(path)) * 11 / 10);
  }
}

TEST_P(FlacScanAgrees, HandsOverAsScanPacketsDoes) {
  const FlacFile &f = GetParam();
  scans::ExpectHandsOverAsScanPacketsDoes(
      Written(f),
      [](AVFormatContext *format, const ScanHooks &h) {
        return ScanFlacFrames(format, 0, kSpacing, h);
      },
      f.framed);
}

INSTANTIATE_TEST_SUITE_P(Files, FlacScanAgrees, ::testing::ValuesIn(kFiles),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
