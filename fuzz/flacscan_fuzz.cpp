// Arbitrary bytes opened as a flac (the demuxer forced, so that every input reaches the
// framing): our own framing must count exactly what libavformat's packets count (samples,
// trimming and every index entry), or hand the file over to them. Any difference is a finding.
#include <cstddef>
#include <cstdint>
#include <string>

extern "C" {
#include <libavutil/log.h>
}

#include "fuzz/FramingCheck.h"
#include "fuzz/ScratchFile.h"
#include "media/tools/PacketIndex.h"
#include "media/formats/flac/FlacFrames.h"

namespace {

constexpr int64_t kSpacing = 4000;  // index spacing in samples: many entries on a short file

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  av_log_set_level(AV_LOG_QUIET);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const std::string path = ScratchPath("flacscan");
  if (!WriteFile(path, data, size)) return 0;
  Format theirs_format = OpenForced(path, "flac");
  if (!theirs_format) return 0;
  Format ours_format = OpenForced(path, "flac");
  if (!ours_format) __builtin_trap();  // the same file opened a moment ago

  const PacketScan theirs = ScanPackets(theirs_format.get(), 0, kSpacing);
  FlacScanStats stats;
  const PacketScan ours = ScanFlacFrames(ours_format.get(), 0, kSpacing, {}, &stats);
  CheckSameScan("flac", ours, theirs, stats);
  if (stats.framed && stats.bytes_read > 2 * int64_t(size) + (int64_t{1} << 20)) __builtin_trap();
  return 0;
}
