/*
 * Holds the default behaviour of a container's rules, the hand-over of the final length between
 * threads, and the ordered list of pieces. A piece overrides the defaults it needs; the rest make
 * a file with plain timestamps, no joins and FFmpeg's own packet reading. The length is set once
 * at the open and, where a pass runs on, settled by MakeFinal, which wakes WaitFinal and calls the
 * handler.
 */
#include "media/formats/Container.h"

#include <chrono>

extern "C" {
#include <libavformat/avformat.h>
}

namespace {

// Seek index spacing: a seek decodes at most this much before its own warm-up.
constexpr int kIndexSpacingMs = 250;

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

bool FileToOpen::Read(const std::function<void(const ReadAt &read, int64_t size)> &use) const {
  AVIOContext *pb = nullptr;
  if (avio_open2(&pb, url.c_str(), AVIO_FLAG_READ, nullptr, nullptr) < 0) return false;
  auto read = [pb](int64_t pos, uint8_t *dst, size_t size) -> int64_t {
    if (avio_seek(pb, pos, SEEK_SET) < 0) return -1;
    return avio_read(pb, dst, static_cast<int>(size));
  };
  // The reader is closed after this call, so `use` must not keep `read` for later.
  use(read, avio_size(pb));
  if (bytes_read) *bytes_read += pb->bytes_read;
  avio_closep(&pb);
  return true;
}

int64_t OpenedFile::IndexSpacing() const {
  // At 44100 Hz this is 250 * 44100 / 1000 = 11025 samples.
  return int64_t{kIndexSpacingMs} * rate / 1000;
}

ContainerFile::~ContainerFile() = default;

IndexEntry ContainerFile::At(int64_t) {
  return {0, 0};
}

void ContainerFile::Timed(int64_t, int64_t timed_length) {
  // Final at once, as no pass runs here.
  SetLength(timed_length, true);
}

TimestampJumps ContainerFile::Jumps(int64_t) {
  return {};
}

bool ContainerFile::StartsByData(Reading &, int64_t) {
  return false;
}

bool ContainerFile::Reposition(Reading &, int64_t, int64_t &) {
  return false;
}

int ContainerFile::ReadPacket(Reading &reading, AVPacket *packet) {
  return av_read_frame(reading.Format(), packet);
}

bool ContainerFile::AlsoOurs(const AVFormatContext &, int, const AVPacket &) const {
  return false;
}

void ContainerFile::BeforeSend(Reading &, const AVPacket &) {}

void ContainerFile::WaitFinal() const {
  std::unique_lock lock(final_mutex_);
  final_cv_.wait(lock, [&] { return final_.load(); });
}

void ContainerFile::SetOnFinal(std::function<void()> on_final) {
  std::lock_guard lock(final_mutex_);
  // Once the length is final the handler is dropped, not called, so the caller has to check
  // LengthFinal() itself.
  if (!final_.load()) on_final_ = std::move(on_final);
}

void ContainerFile::AddStats(DecoderStats &stats, bool) const {
  stats.length_final = LengthFinal();
}

// Takes no lock and wakes nobody, hence its use before any pass starts.
void ContainerFile::SetLength(int64_t samples, bool final) {
  length_.store(samples);
  final_.store(final);
  final_at_.store(final ? Now() : 0);
}

void ContainerFile::MakeFinal(int64_t samples) {
  std::function<void()> on_final;
  {
    std::lock_guard lock(final_mutex_);
    // A second call changes nothing, so the first length stands and the handler runs at most once.
    if (final_.load()) return;
    length_.store(samples);
    final_at_.store(Now());
    // Stored after the length, so whoever sees it true reads the exact length; set under the
    // mutex, so WaitFinal cannot miss the wake-up.
    final_.store(true);
    on_final = std::move(on_final_);
  }
  final_cv_.notify_all();
  // Called with the mutex released, so the handler may call WaitFinal or SetOnFinal without a
  // deadlock.
  if (on_final) on_final();
}

TimedFile::TimedFile(const OpenedFile &file) : warm_up_(CodecWarmUp(file.stream->codecpar)) {}

const std::vector<ContainerKind> &ContainerKinds() {
  // The order matters: the opener takes the first piece that claims a file, so a new one belongs
  // before the general piece.
  static const std::vector<ContainerKind> kinds = {Mp3Container(), OggContainer(),
                                                   FlacContainer(), Mp4Container(),
                                                   GeneralContainer()};
  return kinds;
}
