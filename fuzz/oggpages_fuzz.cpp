// Arbitrary bytes that FFmpeg opens as an ogg opus file, read page by page by our own reader
// with its threads' stretches a fifth of the input, so that every input is split (inside
// pages, at pages, on a chain's joins): where it gives joins they must be those FFmpeg's ogg
// reader gives, or it must give nothing and hand the file over to FFmpeg's pass. A mutated page
// almost never bears its checksum, which both readers check first: each whole page's is put
// right before the input is read, so that mutations reach what lies behind it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "fuzz/FramingCheck.h"
#include "fuzz/ScratchFile.h"
#include "media/tools/TimestampJumps.h"
#include "media/formats/ogg/OggPages.h"

namespace {

// Each page that lies whole in `bytes` gets the checksum its bytes call for.
void FixChecksums(std::vector<uint8_t> &bytes) {
  const size_t n = bytes.size();
  for (size_t at = 0; at + 27 <= n; ++at) {
    if (std::memcmp(&bytes[at], "OggS", 4) != 0) continue;
    const size_t segments = bytes[at + 26];
    if (at + 27 + segments > n) continue;
    size_t length = 27 + segments;
    for (size_t i = 0; i < segments; ++i) length += bytes[at + 27 + i];
    if (at + length > n) continue;
    const uint32_t crc = OggPageChecksum(&bytes[at], length);
    for (int i = 0; i < 4; ++i) bytes[at + 22 + size_t(i)] = uint8_t(crc >> (8 * i));
  }
}

// A finding: the page reader's `what` is `ours` where FFmpeg's reader has `theirs`.
[[noreturn]] void Differ(const std::string &what, int64_t ours, int64_t theirs) {
  fprintf(stderr, "ogg page reader differs from FFmpeg's reader: %s %lld, theirs %lld\n",
          what.c_str(), static_cast<long long>(ours), static_cast<long long>(theirs));
  abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  av_log_set_level(AV_LOG_QUIET);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const std::string path = ScratchPath("oggpages");
  std::vector<uint8_t> bytes(data, data + size);
  FixChecksums(bytes);
  if (!WriteFile(path, bytes.data(), bytes.size())) return 0;
  // The program reads the pages of a file FFmpeg has opened as opus, and of no other.
  Format format = OpenForced(path, "ogg");
  if (!format || format->streams[0]->codecpar->codec_id != AV_CODEC_ID_OPUS) return 0;
  SetOpusPageStretchForTests(int64_t(size / 5) + 1);
  const std::optional<TimestampJumps> ours = ScanOpusPages(path, 0);
  if (!ours) return 0;  // FFmpeg's pass reads it
  const TimestampJumps theirs = ScanTimestampJumps(format.get(), 0, 0);
  if (ours->jumps.size() != theirs.jumps.size())
    Differ("joins", int64_t(ours->jumps.size()), int64_t(theirs.jumps.size()));
  for (size_t i = 0; i < theirs.jumps.size(); ++i) {
    const std::string join = "join " + std::to_string(i) + "'s ";
    if (ours->jumps[i].pos != theirs.jumps[i].pos)
      Differ(join + "byte", ours->jumps[i].pos, theirs.jumps[i].pos);
    if (ours->jumps[i].sample != theirs.jumps[i].sample)
      Differ(join + "sample", ours->jumps[i].sample, theirs.jumps[i].sample);
    if (ours->jumps[i].offset != theirs.jumps[i].offset)
      Differ(join + "offset", ours->jumps[i].offset, theirs.jumps[i].offset);
  }
  return 0;
}
