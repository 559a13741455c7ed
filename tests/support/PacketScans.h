#pragma once
// What the tests of our own framings (flac, mp3) share: their files written and opened as the
// decoder opens them, and a framing's scan held against libavformat's packets (ScanPackets),
// once whole and once as it hands over while it runs.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "media/tools/PacketIndex.h"

struct AVFormatContext;

namespace scans {

using Bytes = std::string;

// Index spacing in samples, as the decoder's at 44.1 kHz.
inline constexpr int64_t kSpacing = 11025;

struct FormatCloser {
  void operator()(AVFormatContext *f) const;
};
using Format = std::unique_ptr<AVFormatContext, FormatCloser>;

// Opened as the decoder (and its index thread) opens a file; null where libavformat refuses it.
Format Open(const std::string &path);

Bytes ReadAll(const std::string &path);
// `name` in this test process's fixtures::TempDir().
std::string TempPath(const std::string &name);
// Writes `bytes` to TempPath(name) and returns that path.
std::string WriteFile(const std::string &name, const Bytes &bytes);
// `n` bytes of noise, the same for the same `seed`.
Bytes RandomBytes(size_t n, uint32_t seed);

// Expects the framing's scan `ours` to count what ScanPackets' `theirs` counts: the end
// reached, the samples and trimming, and every index entry.
void ExpectSameScan(const PacketScan &ours, const PacketScan &theirs);

// A framing run on `format` at stream 0 and kSpacing, driven by `hooks`.
using Framing = std::function<PacketScan(AVFormatContext *format, const ScanHooks &hooks)>;

// Expects `framing` to hand over on `path` what ScanPackets hands over, at the same moments;
// where it is not `framed` (it hands the file over to ScanPackets part way), only that it ends
// where ScanPackets ends and never hands over less than before.
void ExpectHandsOverAsScanPacketsDoes(const std::string &path, const Framing &framing, bool framed);

}  // namespace scans
