#include "media/tools/IndexBuilder.h"

#include <algorithm>

extern "C" {
#include <libavformat/avformat.h>
}

namespace {

// The index is handed to waiting seeks after about this much more sound has been scanned:
// a seek just past the indexed part waits a fraction of a millisecond for it.
constexpr int64_t kPublishMs = 5000;
// Entries FFmpeg's own seek index may hold; ours is the one used.
constexpr unsigned kFfmpegIndexEntries = 64;
// Most entries set aside from a header's count before the scan: 100 hours at 250 ms.
constexpr int64_t kMaxReservedEntries = 1'440'000;

std::mutex hook_mutex;
IndexBuilder::PublishHook &TestHook() {
  static IndexBuilder::PublishHook hook;
  return hook;
}

int Interrupted(void *stop) {
  return static_cast<std::atomic<bool> *>(stop)->load(std::memory_order_relaxed) ? 1 : 0;
}

}  // namespace

void IndexBuilder::SetPublishHookForTests(PublishHook hook) {
  std::lock_guard lock(hook_mutex);
  TestHook() = std::move(hook);
}

IndexBuilder::PublishHook IndexBuilder::PublishHookForTests() {
  std::lock_guard lock(hook_mutex);
  return TestHook();
}

IndexBuilder::IndexBuilder(std::string url, int64_t spacing, IndexEntry first,
                           int64_t expected_samples, Scanner scan,
                           std::function<void(const Progress &)> on_end)
    : url_(std::move(url)),
      spacing_(spacing),
      scan_(std::move(scan)),
      on_end_(std::move(on_end)),
      index_{first} {
  // Grown by doubling, the index would hold up to twice what it needs, and copy itself on the
  // way; a header's count is only a hint, so the index is trimmed at the end all the same.
  if (spacing > 0 && expected_samples > 0)
    index_.reserve(static_cast<size_t>(std::min<int64_t>(expected_samples / spacing + 2,
                                                         kMaxReservedEntries)));
  {
    std::lock_guard lock(hook_mutex);
    publish_hook_ = TestHook();
  }
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (...) {
    ended_ = true;  // no thread: seeks decode on from the first entry, exact but slower
    if (on_end_) on_end_(ProgressLocked());
  }
}

IndexBuilder::~IndexBuilder() {
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
}

void IndexBuilder::Run() {
  AVFormatContext *format = avformat_alloc_context();
  if (format) {
    format->interrupt_callback = {Interrupted, &stop_};
    if (avformat_open_input(&format, url_.c_str(), nullptr, nullptr) < 0) format = nullptr;
  }
  if (format && avformat_find_stream_info(format, nullptr) >= 0) {
    int stream = -1;
    for (unsigned i = 0; i < format->nb_streams; ++i) {
      if (stream < 0 && format->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO)
        stream = int(i);
      else
        format->streams[i]->discard = AVDISCARD_ALL;
    }
    if (stream >= 0 && format->streams[stream]->codecpar->sample_rate > 0) {
      format->max_index_size = kFfmpegIndexEntries * sizeof(AVIndexEntry);
      ScanHooks hooks;
      hooks.cancel = &stop_;
      hooks.progress = [this](const PacketScan &so_far) { Publish(so_far); };
      hooks.publish_samples = kPublishMs * format->streams[stream]->codecpar->sample_rate / 1000;
      const PacketScan scan = scan_(format, stream, spacing_, hooks);
      std::lock_guard lock(mutex_);
      if (scan.complete) {
        counts_.samples = scan.samples;
        counts_.skip_start = scan.skip_start;
        counts_.skip_end = scan.skip_end;
        counts_.complete = true;
      }
    }
  }
  avformat_close_input(&format);
  {
    std::lock_guard lock(mutex_);
    index_.shrink_to_fit();
    ended_ = true;
  }
  grown_.notify_all();
  if (on_end_ && !stop_.load()) on_end_(Now());
}

void IndexBuilder::Publish(const PacketScan &so_far) {
  {
    std::lock_guard lock(mutex_);
    // The scan's first entry is the one the decoder gave; it takes its place.
    for (; taken_ < so_far.index.size(); ++taken_) {
      if (taken_ == 0)
        index_.front() = so_far.index.front();
      else
        index_.push_back(so_far.index[taken_]);
    }
    samples_ = std::max(samples_, so_far.samples);
  }
  grown_.notify_all();
  if (publish_hook_) publish_hook_(stop_);
}

IndexEntry IndexBuilder::At(int64_t sample) {
  std::unique_lock lock(mutex_);
  auto passed = [&] { return ended_ || sample < samples_ || sample <= index_.front().sample; };
  if (!passed()) {
    awaited_ = sample;
    grown_.wait(lock, passed);
    awaited_ = -1;
  }
  auto it = std::upper_bound(index_.begin(), index_.end(), sample,
                             [](int64_t s, const IndexEntry &e) { return s < e.sample; });
  return it == index_.begin() ? index_.front() : *(it - 1);
}

IndexBuilder::Progress IndexBuilder::ProgressLocked() const {
  return {samples_, ended_, counts_, index_.capacity() * sizeof(IndexEntry), awaited_};
}

IndexBuilder::Progress IndexBuilder::Now() const {
  std::lock_guard lock(mutex_);
  return ProgressLocked();
}

IndexBuilder::Progress IndexBuilder::WaitForEnd() const {
  std::unique_lock lock(mutex_);
  grown_.wait(lock, [&] { return ended_; });
  return ProgressLocked();
}
