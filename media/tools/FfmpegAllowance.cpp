#include "media/tools/FfmpegAllowance.h"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <set>

extern "C" {
#include <libavutil/mem.h>
}

namespace {

// Largest block any open may allocate: far above what a short file's tables need.
constexpr size_t kBaseBlock = size_t{256} << 20;
// Allowance per byte of the file on top of the base. The mp4 reader's index takes up to 51
// bytes a packet in one block (24-byte entries, the array doubled, FFmpeg's 1/16 on top);
// real AAC packets average well over 13 bytes (5 kbit/s at 48 kHz).
constexpr size_t kBlockPerFileByte = 4;

std::mutex mutex;
std::multiset<size_t> held;  // the caps of the opens in progress

void ApplyLocked() {
  av_max_alloc(held.empty() ? kBaseBlock : std::max(kBaseBlock, *held.rbegin()));
}

int64_t FileBytes(const std::string &path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? st.st_size : 0;
}

}  // namespace

size_t FfmpegAllowance::CapFor(int64_t file_bytes) {
  const auto bytes = static_cast<size_t>(std::max<int64_t>(file_bytes, 0));
  const size_t room = (SIZE_MAX - kBaseBlock) / kBlockPerFileByte;
  return kBaseBlock + std::min(bytes, room) * kBlockPerFileByte;
}

void FfmpegAllowance::SetBase() {
  std::lock_guard lock(mutex);
  ApplyLocked();
}

FfmpegAllowance::FfmpegAllowance(const std::string &path) : cap_(CapFor(FileBytes(path))) {
  std::lock_guard lock(mutex);
  held.insert(cap_);
  ApplyLocked();
}

FfmpegAllowance::~FfmpegAllowance() {
  std::lock_guard lock(mutex);
  held.erase(held.find(cap_));
  ApplyLocked();
}
