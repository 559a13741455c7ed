#pragma once
// The seek index of one open file, built on a thread of its own after the open has returned,
// for files whose positions are counted from their packets (media/formats/Counted.h).
//
// Threads:
// - The constructor starts the index thread. It opens the file again with a reader of its own
//   (through /proc/self/fd, so the very file the decoder has open, even renamed or deleted),
//   scans its packets with the scanner it was given (ScanMp3Packets, ScanFlacFrames,
//   ScanPackets) and hands the index over as it grows. It never touches the decoder. It ends
//   at the end of the file, on a read error, or when told to stop; then, on that thread, it
//   calls the end handler.
// - Every other call comes from the thread that owns the decoder: the GUI thread while it
//   opens or seeks (the player's feeder reads on, and never asks for the index).
// - At() blocks until the scan has passed the sample asked for, or has ended: at most as long
//   as the scan takes to get there from where it stands (a fraction of a second for a 10-hour
//   mp3 from a warm page cache), never for a sample already indexed.
// - The destructor stops the scan and joins the thread. The scan checks the stop before each
//   packet and FFmpeg checks it while opening and reading, so it returns within one read.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "media/tools/PacketIndex.h"

struct AVFormatContext;

class IndexBuilder {
 public:
  // Where the scan stands.
  struct Progress {
    int64_t samples = 0;  // everything before this sample is indexed for good
    bool ended = false;   // the scan is over: complete, failed or stopped
    PacketScan counts;    // once ended and complete: the scan's counts (its index left out)
    size_t bytes = 0;     // memory held by the index
    int64_t awaited = -1;  // the sample a seek in At() waits for the scan to pass; -1: none
  };

  // Scans `url`'s first audio stream, keeping an entry about every `spacing` samples. `first`
  // is the entry of the first packet, known from the decoder's own reader; seeks before the
  // second entry need not wait. `expected_samples` (the header's count) sizes the index once.
  // `scan` counts the packets as ScanPackets does; `on_end` gets the final Progress on the
  // index thread (or in the constructor when no thread could be started).
  using Scanner = std::function<PacketScan(AVFormatContext *format, int stream, int64_t spacing,
                                           const ScanHooks &hooks)>;
  IndexBuilder(std::string url, int64_t spacing, IndexEntry first, int64_t expected_samples,
               Scanner scan, std::function<void(const Progress &)> on_end);
  ~IndexBuilder();
  IndexBuilder(const IndexBuilder &) = delete;
  IndexBuilder &operator=(const IndexBuilder &) = delete;

  // The last entry at or before `sample` (the first entry when none is), waiting until the scan
  // has passed `sample` or ended.
  IndexEntry At(int64_t sample);

  Progress Now() const;
  // Waits until the scan has ended.
  Progress WaitForEnd() const;

  // For tests: runs on the index thread of every builder made afterwards, after each hand-over
  // of new entries, so a test can hold a scan back while it seeks. `stopping` is set once the
  // builder is being destroyed.
  using PublishHook = std::function<void(const std::atomic<bool> &stopping)>;
  static void SetPublishHookForTests(PublishHook hook);
  // The hook set, for any other pass run in the background, which calls it the same way.
  static PublishHook PublishHookForTests();

 private:
  void Run();
  void Publish(const PacketScan &so_far);
  Progress ProgressLocked() const;

  const std::string url_;
  const int64_t spacing_;
  const Scanner scan_;
  const std::function<void(const Progress &)> on_end_;
  PublishHook publish_hook_;

  mutable std::mutex mutex_;
  mutable std::condition_variable grown_;
  std::vector<IndexEntry> index_;
  size_t taken_ = 0;  // entries of the scan copied so far
  int64_t samples_ = 0;
  bool ended_ = false;
  PacketScan counts_;
  int64_t awaited_ = -1;

  std::atomic<bool> stop_{false};
  std::thread thread_;
};
