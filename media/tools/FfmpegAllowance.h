#pragma once
// The cap on a single FFmpeg allocation (av_max_alloc). Some of FFmpeg's readers set aside
// what a header claims before reading it (a wav INFO entry claiming 1.6 GB in a file of 138
// bytes, an mp4 sample table claiming billions of entries), and the cap refuses that. But a
// real file's own tables grow with it: the mp4 reader keeps its whole seek index in one block
// (24 bytes a packet, grown by doubling), 300 MB for 50 hours of AAC. So the cap for an open
// grows with the size of the file being opened.
//
// Threads: av_max_alloc is one setting for the whole process. Each open holds an allowance
// while FFmpeg reads the headers (avformat_open_input, avformat_find_stream_info); the cap is
// the largest allowance held, the base when none is, set under a lock. So an allocation made
// meanwhile on another thread (the player reading on, an index thread) is bounded by the
// largest file being opened, not the base: a bound a real file set, never a claim's. Reading
// and seeking after the open need nothing near the base.

#include <cstddef>
#include <cstdint>
#include <string>

class FfmpegAllowance {
 public:
  // For the file at `path` (its size read here; none, or not a regular file, gives the base).
  explicit FfmpegAllowance(const std::string &path);
  ~FfmpegAllowance();
  FfmpegAllowance(const FfmpegAllowance &) = delete;
  FfmpegAllowance &operator=(const FfmpegAllowance &) = delete;

  // The largest single block an open of a file of `file_bytes` may allocate.
  static size_t CapFor(int64_t file_bytes);
  // Sets the cap no open holds; called once before FFmpeg is first used.
  static void SetBase();

 private:
  const size_t cap_;
};
