#pragma once
// A fixed ring of interleaved float frames between one writer and one reader on different
// threads, without locks: the audio callback may read while the feeder writes. Clear() needs
// both sides idle.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <vector>

class FrameRing {
 public:
  FrameRing(size_t frames, int channels)
      : capacity_(frames), channels_(static_cast<size_t>(channels)), data_(frames * channels_) {}

  size_t Capacity() const { return capacity_; }
  size_t Available() const {
    return write_.load(std::memory_order_acquire) - read_.load(std::memory_order_acquire);
  }
  size_t Free() const { return capacity_ - Available(); }

  // Writer side: copies up to `frames` frames, returns how many fitted.
  size_t Write(const float *src, size_t frames) {
    const size_t w = write_.load(std::memory_order_relaxed);
    const size_t n = std::min(frames, capacity_ - (w - read_.load(std::memory_order_acquire)));
    Pieces(n, w, [&](size_t ring, size_t out, size_t count) {
      std::copy_n(src + out, count, data_.data() + ring);
    });
    write_.store(w + n, std::memory_order_release);
    return n;
  }

  // Reader side: moves up to `frames` frames into dst, returns how many.
  size_t Read(float *dst, size_t frames) {
    const size_t r = read_.load(std::memory_order_relaxed);
    const size_t n = std::min(frames, write_.load(std::memory_order_acquire) - r);
    Pieces(n, r, [&](size_t ring, size_t out, size_t count) {
      std::copy_n(data_.data() + ring, count, dst + out);
    });
    read_.store(r + n, std::memory_order_release);
    return n;
  }

  void Clear() {
    read_.store(0, std::memory_order_relaxed);
    write_.store(0, std::memory_order_relaxed);
  }

 private:
  // Calls piece(ring_offset, outside_offset, count) in floats for n frames starting at frame
  // count `at`: at most two pieces where the ring wraps.
  template <typename F>
  void Pieces(size_t n, size_t at, F piece) {
    for (size_t done = 0; done < n;) {
      const size_t pos = (at + done) % capacity_;
      const size_t count = std::min(n - done, capacity_ - pos);
      piece(pos * channels_, done * channels_, count * channels_);
      done += count;
    }
  }

  const size_t capacity_;
  const size_t channels_;
  std::vector<float> data_;
  std::atomic<size_t> write_{0};  // frames ever written
  std::atomic<size_t> read_{0};   // frames ever read
};
