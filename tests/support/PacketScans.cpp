/*
 * Compares a framing's packet scan with the one ScanPackets makes of the same file. ExpectSameScan
 * checks two finished results field by field, while ExpectHandsOverAsScanPacketsDoes runs both
 * scans with a progress hook and compares what they had at each hand-over. The rest prepares
 * input: files of given or repeatable random bytes in the temporary directory, opened through
 * libavformat into an owning pointer.
 */
#include "tests/support/PacketScans.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <random>
#include <utility>
#include <vector>

#include "tests/support/Fixtures.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace scans {

namespace {

// How often a scan hands over in ExpectHandsOverAsScanPacketsDoes, in samples: several times
// on the tests' files of a few seconds.
constexpr int64_t kPublishSamples = 40000;

// What a scan hands over while it runs: the samples and the entries at each hand-over.
std::vector<std::pair<int64_t, size_t>> HandOvers(
    const std::function<PacketScan(const ScanHooks &)> &scan) {
  std::vector<std::pair<int64_t, size_t>> seen;
  ScanHooks hooks;
  hooks.publish_samples = kPublishSamples;
  // The hook keeps only the two counts, as the scan goes on growing the object it passes. It
  // refers to seen, so it must not be called after this function returns.
  hooks.progress = [&](const PacketScan &so_far) {
    seen.emplace_back(so_far.samples, so_far.index.size());
  };
  const PacketScan done = scan(hooks);
  EXPECT_TRUE(done.complete);
  return seen;
}

}  // namespace

// avformat_close_input wants the address of a pointer, which it sets to null; here that is only
// the local copy.
void FormatCloser::operator()(AVFormatContext *f) const {
  avformat_close_input(&f);
}

Format Open(const std::string &path) {
  av_log_set_level(AV_LOG_QUIET);
  AVFormatContext *raw = nullptr;
  if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0) return nullptr;
  // Owned from here on, so the early return below closes the file. When avformat_open_input itself
  // fails, it has already freed the context.
  Format format(raw);
  if (avformat_find_stream_info(raw, nullptr) < 0) return nullptr;
  return format;
}

Bytes ReadAll(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), {});
}

std::string TempPath(const std::string &name) {
  return fixtures::TempDir() + "/" + name;
}

std::string WriteFile(const std::string &name, const Bytes &bytes) {
  const std::string path = TempPath(name);
  // The unnamed stream is closed at the end of this statement, so the bytes are in the file before
  // its path is returned.
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

Bytes RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 random(seed);
  Bytes out(n, '\0');
  // Keeps the low byte of each draw. The standard fixes mt19937's sequence, so a seed gives the
  // same bytes with any library.
  for (char &c : out) c = char(random());
  return out;
}

void ExpectSameScan(const PacketScan &ours, const PacketScan &theirs) {
  EXPECT_EQ(ours.complete, theirs.complete);
  EXPECT_EQ(ours.samples, theirs.samples) << "the window would show another length";
  EXPECT_EQ(ours.skip_start, theirs.skip_start);
  EXPECT_EQ(ours.skip_end, theirs.skip_end);
  // Has to be an ASSERT: it leaves the function on a mismatch, before the loop can index past the
  // shorter list.
  ASSERT_EQ(ours.index.size(), theirs.index.size()) << "seeks would land elsewhere";
  for (size_t i = 0; i < ours.index.size(); ++i) {
    SCOPED_TRACE("index entry " + std::to_string(i));
    EXPECT_EQ(ours.index[i].sample, theirs.index[i].sample) << "seeks would land elsewhere";
    EXPECT_EQ(ours.index[i].pos, theirs.index[i].pos) << "seeks would land elsewhere";
  }
}

void ExpectHandsOverAsScanPacketsDoes(const std::string &path, const Framing &framing,
                                      bool framed) {
  // Each scan gets its own context, since reading packets moves the position in the file.
  Format theirs_format = Open(path), ours_format = Open(path);
  ASSERT_TRUE(theirs_format && ours_format);
  const auto theirs = HandOvers(
      [&](const ScanHooks &h) { return ScanPackets(theirs_format.get(), 0, kSpacing, h); });
  const auto ours = HandOvers([&](const ScanHooks &h) { return framing(ours_format.get(), h); });
  if (framed) {
    EXPECT_EQ(ours, theirs);
  } else {
    // Handed over to ScanPackets part way: what it hands over again is left out.
    ASSERT_FALSE(ours.empty());
    EXPECT_EQ(ours.back(), theirs.back());
    // Pairs compare by samples first, then by entries: (40000, 3) before (80000, 7) is in order,
    // and so is a repeated pair.
    EXPECT_TRUE(std::is_sorted(ours.begin(), ours.end()));
  }
}

}  // namespace scans
