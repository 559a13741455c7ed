// Arbitrary bytes as a sound file: open, length, one seek and a short read must neither crash,
// hang nor leak. A refused file must be refused with EMCIDeviceError; anything else escaping is
// a finding.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "fuzz/ScratchFile.h"
#include "media/decoder/AudioSource.h"
#include "media/Exceptions.h"

// FFmpeg's complaints about broken input would drown the fuzzer's own output.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  av_log_set_level(AV_LOG_QUIET);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const std::string path = ScratchPath("media");
  if (!WriteFile(path, data, size)) return 0;

  std::unique_ptr<AudioSource> source;
  try {
    source = OpenAudioFile(path);
  } catch (const EMCIDeviceError &) {
    return 0;
  }
  if (!source) __builtin_trap();  // success must give a source

  // The output format and the seek target come from the input's last bytes, so the fuzzer
  // steers them as well.
  const uint8_t a = size > 0 ? data[size - 1] : 0;
  const uint8_t b = size > 1 ? data[size - 2] : 0;
  const AudioFormat native = source->NativeFormat();
  if (native.rate <= 0 || native.channels <= 0) __builtin_trap();
  static const int kRates[] = {8000, 22050, 44100, 48000};
  source->SetOutputFormat({kRates[a % 4], 1 + (a >> 2) % 2});

  const int64_t length = source->LengthMs();
  if (length < 0) __builtin_trap();
  const int64_t target = length * b / 255;
  // Inside, a damaged stretch may refuse the seek; outside must always be refused.
  source->SeekMs(target);
  if (source->SeekMs(-1)) __builtin_trap();
  // A length not yet final may grow once, as a pass over the file ends (a seek past it waits
  // for that): outside is past the final length.
  const bool past = source->SeekMs(length + 1);
  if (past && (source->LengthMs() == length || !source->LengthFinal())) __builtin_trap();
  if (source->SeekMs(source->LengthMs() + 1)) __builtin_trap();

  std::vector<float> buffer(4096 * 2);
  for (int i = 0; i < 4; ++i) {
    const size_t got = source->Read(buffer.data(), 4096);
    if (got > 4096) __builtin_trap();
    if (got == 0) break;
  }
  return 0;
}
