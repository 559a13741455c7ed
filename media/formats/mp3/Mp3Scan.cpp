#include "media/formats/mp3/Mp3Scan.h"

#include <algorithm>
#include <climits>
#include <cstring>

extern "C" {
#include <libavformat/avformat.h>
}

namespace {

// Bytes read from the file at once: large enough that the reads cost little next to the
// framing, small enough to stay in the cache.
constexpr size_t kBlockBytes = size_t{1} << 20;
// libavformat's mp3 demuxer reads the stream in pieces of this many bytes and feeds each to
// the parser; where a piece starts matters to the parser's resync.
constexpr int64_t kChunkBytes = 1024;
// How far the demuxer looks for two matching headers before taking the stream as it is.
constexpr int64_t kSyncSearchBytes = 64 * 1024;
// Its parser: bits two headers must share to count as the same stream (sync, version, layer,
// sample rate), and the mask the demuxer's start search compares.
constexpr uint32_t kSameHeaderMask = 0xffe00000u | (3u << 17) | (3u << 10) | (3u << 19);
constexpr uint32_t kStartMatchMask = 0xfffe0ccfu;
// Samples libavformat adds to the LAME tag's encoder delay (the decoder's own delay).
constexpr int64_t kDecoderDelay = 528 + 1;
constexpr int64_t kId3v2HeaderBytes = 10;
constexpr int64_t kId3v1Bytes = 128;
constexpr int64_t kApeFooterBytes = 32;

constexpr uint32_t Tag(const char (&s)[5]) {
  return uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16 |
         uint32_t(uint8_t(s[2])) << 8 | uint32_t(uint8_t(s[3]));
}

constexpr uint16_t kKbps[2][3][15] = {
    {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
     {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
     {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}},
    {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}}};
constexpr int kRates[3] = {44100, 48000, 32000};

}  // namespace

// An MPEG audio frame header as libavcodec reads it.
struct Mp3Scan::Header {
  bool valid = false;     // passes the sync, version, layer, bitrate and rate checks
  bool free = false;      // free format: no size in the header
  int layer = 0;
  int lsf = 0;            // MPEG-2 or 2.5
  int rate = 0;
  int channels = 0;
  int frame_bytes = 0;
  int samples = 0;

  explicit Header(uint32_t h) {
    if ((h & 0xffe00000u) != 0xffe00000u || (h & (3u << 19)) == 1u << 19 ||
        (h & (3u << 17)) == 0 || (h & (0xfu << 12)) == 0xfu << 12 ||
        (h & (3u << 10)) == 3u << 10)
      return;
    valid = true;
    const int mpeg25 = h & (1u << 20) ? 0 : 1;
    lsf = mpeg25 ? 1 : (h & (1u << 19) ? 0 : 1);
    layer = 4 - int((h >> 17) & 3);
    rate = kRates[(h >> 10) & 3] >> (lsf + mpeg25);
    channels = ((h >> 6) & 3) == 3 ? 1 : 2;
    samples = layer == 1 ? 384 : layer == 2 ? 1152 : lsf ? 576 : 1152;
    const int bitrate_index = int((h >> 12) & 0xf);
    if (bitrate_index == 0) {
      free = true;
      return;
    }
    const int kbps = kKbps[lsf][layer - 1][bitrate_index];
    const int padding = int((h >> 9) & 1);
    if (layer == 1)
      frame_bytes = (kbps * 12000 / rate + padding) * 4;
    else if (layer == 2)
      frame_bytes = kbps * 144000 / rate + padding;
    else
      frame_bytes = kbps * 144000 / (rate << lsf) + padding;
  }
  // What the parser and the decoder take as a frame.
  bool Sized() const { return valid && !free; }
};

Mp3Scan::Mp3Scan(Mp3ReadAt read, int64_t file_size)
    : read_(std::move(read)), size_(std::max<int64_t>(0, file_size)) {}

int64_t Mp3Scan::ReadSome(int64_t pos, uint8_t *dst, size_t size) {
  size_t done = 0;
  while (done < size) {
    const int64_t got = read_(pos + int64_t(done), dst + done, size - done);
    if (got < 0) return -1;
    if (got == 0) break;
    done += size_t(got);
  }
  bytes_read_ += int64_t(done);
  return int64_t(done);
}

// Loads the block at `pos`; false when nothing could be read there.
bool Mp3Scan::Fill(int64_t pos) {
  if (pos < 0 || pos >= size_) return false;
  block_.resize(kBlockBytes);
  const size_t want = size_t(std::min<int64_t>(int64_t(kBlockBytes), size_ - pos));
  const int64_t got = ReadSome(pos, block_.data(), want);
  block_pos_ = pos;
  block_len_ = std::max<int64_t>(0, got);
  return block_len_ > 0;
}

// The byte at `pos`, -1 past the end or where it cannot be read.
int Mp3Scan::Byte(int64_t pos) {
  if (pos < block_pos_ || pos >= block_pos_ + block_len_) {
    if (!Fill(pos)) return -1;
  }
  return block_[size_t(pos - block_pos_)];
}

// Big-endian value of `bytes` bytes at `pos`, missing bytes read as 0 (as avio_rb32 does at
// the end of the file).
uint32_t Mp3Scan::Be(int64_t pos, int bytes) {
  uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v = v << 8 | uint32_t(std::max(0, Byte(pos + i)));
  return v;
}

// Where the ID3v2 tags at the start of the file end, as avformat_open_input skips them.
int64_t Mp3Scan::SkipId3v2(bool &sure) {
  int64_t pos = 0;
  for (;;) {
    if (pos + kId3v2HeaderBytes > size_) return pos;
    uint8_t h[kId3v2HeaderBytes];
    for (int i = 0; i < kId3v2HeaderBytes; ++i) {
      const int b = Byte(pos + i);
      if (b < 0) {
        sure = false;
        return pos;
      }
      h[i] = uint8_t(b);
    }
    if (h[0] != 'I' || h[1] != 'D' || h[2] != '3' || h[3] == 0xff || h[4] == 0xff ||
        (h[6] | h[7] | h[8] | h[9]) & 0x80)
      return pos;
    int64_t len = int64_t(h[6]) << 21 | int64_t(h[7]) << 14 | int64_t(h[8]) << 7 | h[9];
    const int version = h[3];
    const int flags = h[5];
    int64_t end = pos + kId3v2HeaderBytes + len;
    // A v2.4 footer counts only when the extended header, if any, reads well.
    if (version == 4 && flags & 0x10) {
      bool clean = true;
      if (flags & 0x40) {
        int64_t ext = 0;
        for (int i = 0; i < 4; ++i)
          ext = (ext << 7) + (std::max(0, Byte(pos + kId3v2HeaderBytes + i)) & 0x7f);
        ext -= 4;
        clean = ext >= 0 && len - ext - 4 >= 0;
      }
      if (clean) end += kId3v2HeaderBytes;
    }
    // A seek past the end can fail and leave the reader inside the tag, where its frames left
    // it: not followed here.
    if (end > size_) {
      sure = false;
      return pos;
    }
    pos = end;
  }
}

// The Info/Xing (or VBRI) frame at `base`, as the demuxer reads it: the LAME tag's delay and
// padding, and where the stream goes on (after that frame when it counts as one). False where
// the demuxer's reads would go past the end of the file.
bool Mp3Scan::ParseInfoFrame(int64_t base, int64_t &resume) {
  resume = base;
  const Header c(Be(base, 4));
  if (!c.valid || c.layer != 3) return true;
  const int64_t vbr_frame_bytes = c.free ? 0 : c.frame_bytes;
  const int64_t spf = c.lsf ? 576 : 1152;
  uint32_t frames = 0, stream_bytes = 0;

  static constexpr int kXingOffset[2][2] = {{32, 17}, {17, 9}};
  const int64_t after_header = base + 4;
  const uint64_t rest = size_ >= after_header ? uint64_t(size_ - after_header) : 0;
  int64_t p = after_header + kXingOffset[c.lsf][c.channels == 1];
  const uint32_t tag = Be(p, 4);
  p += 4;
  if (tag == Tag("Xing") || tag == Tag("Info")) {
    const uint32_t flags = Be(p, 4);
    p += 4;
    if (flags & 1) frames = Be(p, 4), p += 4;
    if (flags & 2) stream_bytes = Be(p, 4), p += 4;
    if (rest && stream_bytes) {
      const uint64_t low = std::min<uint64_t>(rest, stream_bytes);
      const uint64_t delta = std::max<uint64_t>(rest, stream_bytes) - low;
      // The demuxer takes a file much longer than its header says for a concatenation.
      if (rest > stream_bytes && delta > low >> 4) frames = 0;
    }
    if (flags & 4) p += 100;
    if (flags & 8) p += 4;
    const uint32_t encoder = Be(p, 4);
    p += 9 + 1 + 1 + 4 + 2 + 2 + 1 + 1;
    const uint32_t delays = Be(p, 3);
    if (encoder == Tag("LAME") || encoder == Tag("Lavf") || encoder == Tag("Lavc")) {
      start_skip_ = int64_t(delays >> 12) + kDecoderDelay;
      if (frames) {
        first_discard_ = -int64_t(delays & 4095) + kDecoderDelay + int64_t(frames) * spf;
        last_discard_ = int64_t(frames) * spf;
      }
    }
  }
  // The demuxer seeks to the VBRI tag and past the frame; seeks past the end are not followed.
  if (base + 36 > size_) return false;
  if (Be(base + 36, 4) == Tag("VBRI") && Be(base + 40, 2) == 1) {
    stream_bytes = Be(base + 46, 4);
    frames = Be(base + 50, 4);
  }
  if (frames || stream_bytes) resume = base + vbr_frame_bytes;
  return resume <= size_;
}

// The demuxer's start: the first header within 64 kB followed by a matching one, else `from`
// itself. `opened` is false where the demuxer would have refused the file.
int64_t Mp3Scan::FindSync(int64_t from, bool &opened) {
  opened = true;
  for (int64_t i = 0; i < kSyncSearchBytes; ++i) {
    const int64_t p = from + i;
    if (p + 4 > size_) {
      opened = false;
      return from;
    }
    const uint32_t h = Be(p, 4);
    const Header first(h);
    if (!first.Sized()) continue;
    const int64_t q = p + first.frame_bytes;
    if (q + 4 > size_) {
      opened = false;
      return from;
    }
    const uint32_t h2 = Be(q, 4);
    if (Header(h2).Sized() && (h & kStartMatchMask) == (h2 & kStartMatchMask)) return p;
  }
  return from;
}

// Where the stream starts; null, or else why not known.
const char *Mp3Scan::Start() {
  bool sure = true;
  const int64_t base = SkipId3v2(sure);
  if (!sure) return "an ID3v2 tag at the start that cannot be read to its end";
  int64_t resume = base;
  if (!ParseInfoFrame(base, resume)) return "a first frame past the end of the file";
  bool opened = true;
  const int64_t start = FindSync(resume, opened);
  if (!opened) return "no two matching frame headers where libavformat looks for them";
  chunk_end_ = call_start_ = at_ = last_end_ = start;
  return nullptr;
}

Mp3Scan::Step Mp3Scan::Unsure(const char *why) {
  unsure_ = true;
  unsure_why_ = why;
  return Step::kUnsure;
}

void Mp3Scan::TakeHeader(uint32_t header, int frame_bytes, const Header &h) {
  taken_ = false;
  // The parser's header count: two differing headers start it over, and it takes in a
  // header (its duration, its codec) only once it has counted past the threshold.
  const int threshold = h.layer == 3 ? 0 : 1;
  if ((header & kSameHeaderMask) != (header_ & kSameHeaderMask) && header_) header_count_ = -3;
  header_ = header;
  ++header_count_;
  frame_left_ = frame_bytes - 4;
  if (header_count_ > threshold) {
    taken_ = true;
    duration_ = h.samples;
    layer3_codec_ = h.layer == 3;
  }
}

Mp3Scan::Step Mp3Scan::Emit(int64_t end, bool decodes, Mp3Packet &packet) {
  if (duration_ <= 0) return Unsure("a packet before any frame header was taken in");
  // The decoder makes what the frame's own header says; the parser's duration is that of the
  // last header it took in, which a frame of another layer does not change at once.
  if (decodes && frame_samples_ != duration_)
    return Unsure("a frame of another sample count than the header taken in");
  packet.pos = last_end_;
  // Junk before the frame stays in its packet, and the decoder drops a packet whose first
  // non-zero byte is not a header; libavformat's timestamps still count it.
  packet.samples = decodes ? duration_ : 0;
  packet.skip_start = packets_ == 0 ? start_skip_ : 0;
  packet.skip_end = 0;
  if (first_discard_ && decodes) {
    const int64_t from = pts_, to = pts_ + duration_;
    if (to >= first_discard_ && from < last_discard_)
      packet.skip_end = std::min(to - first_discard_, duration_);
  }
  pts_ += duration_;
  last_end_ = end;
  first_nonzero_ = -1;
  ++packets_;
  return Step::kPacket;
}

Mp3Scan::Step Mp3Scan::Next(Mp3Packet &packet) {
  if (unsure_) return Step::kUnsure;
  if (done_) return Step::kEnd;
  if (!started_) {
    started_ = true;
    if (const char *why = Start()) return Unsure(why);
  }
  for (;;) {
    if (at_ >= chunk_end_) {
      if (chunk_end_ >= size_) {
        // End of the file: the parser hands out what is left unless it is a tag.
        done_ = true;
        const int64_t left = size_ - last_end_;
        if (left <= 0) return Step::kEnd;
        const uint32_t head = Be(last_end_, 4);
        const bool id3v1 = left >= kId3v1Bytes && head >> 8 == (Tag("TAG ") >> 8);
        const bool ape = left >= kApeFooterBytes && head == Tag("APET") &&
                         Be(last_end_ + 4, 4) == Tag("AGEX");
        if (id3v1 || ape) return Step::kEnd;
        const Step step = Emit(size_, frame_left_ > 0 && first_nonzero_ == frame_at_, packet);
        if (step == Step::kUnsure) done_ = false;
        return step;
      }
      call_start_ = at_ = chunk_end_;
      chunk_end_ = std::min(chunk_end_ + kChunkBytes, size_);
    }
    if (frame_left_ > 0) {
      const int64_t step = std::min(chunk_end_ - at_, frame_left_);
      at_ += step;
      frame_left_ -= step;
      state_ = 0;
      if (frame_left_ == 0) {
        call_start_ = at_;
        return Emit(at_, first_nonzero_ == frame_at_, packet);
      }
      continue;
    }
    // Looks for the next header, a byte at a time, as the parser does.
    while (at_ < chunk_end_ && frame_left_ == 0) {
      if (at_ < block_pos_ || at_ >= block_pos_ + block_len_) {
        if (!Fill(at_)) return Unsure("the file could not be read to its end");
      }
      const uint8_t *data = block_.data() + (at_ - block_pos_);
      const int64_t n = std::min(chunk_end_, block_pos_ + block_len_) - at_;
      int64_t k = 0;
      uint32_t state = state_;
      while (k < n) {
        state = state << 8 | data[k++];
        if ((state & 0xffe00000u) == 0xffe00000u) {
          const Header h(state);
          if (h.Sized()) {
            // A header of another rate changes libavformat's sample rate where the parser
            // takes it in, or where it leads its packet and the decoder meets it (while
            // avformat_find_stream_info decodes): packet durations then depend on timing.
            frame_at_ = at_ + k - 4;
            frame_samples_ = h.samples;
            const bool leads = first_nonzero_ == frame_at_;
            TakeHeader(state, h.frame_bytes, h);
            state_ = state;
            if (rate_ && h.rate != rate_ && (leads || taken_)) {
              at_ += k;
              return Unsure("the sample rate changes");
            }
            if (taken_ && !layer3_codec_) {
              at_ += k;
              return Unsure("a frame of layer I or II");
            }
            if (taken_ && !rate_) rate_ = h.rate;
            break;
          }
        }
        if (first_nonzero_ < 0 && data[k - 1]) first_nonzero_ = at_ + k - 1;
        if (at_ + k - call_start_ > 4) header_count_ = -2;
      }
      state_ = state;
      at_ += k;
    }
  }
}

PacketScan ScanMp3Packets(AVFormatContext *format, int stream, int64_t spacing,
                          const ScanHooks &hooks, Mp3ScanStats *stats) {
  Mp3ScanStats ignored;
  if (!stats) stats = &ignored;
  *stats = {};
  AVIOContext *pb = format->pb;
  const int64_t resume = pb ? avio_tell(pb) : -1;
  const int64_t size = pb ? avio_size(pb) : -1;
  if (resume < 0 || size <= 0) return ScanPackets(format, stream, spacing, hooks);

  // A reader of our own on the same file where it can be had: the demuxer's may sum a
  // checksum over all it reads (left on after a first frame that is no Info frame), which
  // costs more than the framing, and is read through its buffer instead of straight.
  AVIOContext *own = nullptr;
  if (format->url &&
      avio_open2(&own, format->url, AVIO_FLAG_READ, &format->interrupt_callback, nullptr) < 0)
    own = nullptr;
  AVIOContext *in = own ? own : pb;
  Mp3Scan framer(
      [in](int64_t pos, uint8_t *dst, size_t n) -> int64_t {
        if (avio_seek(in, pos, SEEK_SET) < 0) return -1;
        const int got = avio_read(in, dst, int(std::min<size_t>(n, INT_MAX)));
        return got == AVERROR_EOF ? 0 : got;
      },
      size);
  struct Closer {
    AVIOContext **io;
    ~Closer() { avio_closep(io); }
  } closer{&own};
  bool framed = false;
  PacketScan scan = ScanFramed(
      format, stream, spacing, hooks,
      [&](FramedPacket &out) {
        Mp3Packet packet;
        switch (framer.Next(packet)) {
          case Mp3Scan::Step::kPacket:
            out = {packet.pos, packet.samples, packet.skip_start, packet.skip_end};
            return FramerStep::kPacket;
          case Mp3Scan::Step::kEnd:
            return FramerStep::kEnd;
          case Mp3Scan::Step::kUnsure:
            break;
        }
        return FramerStep::kUnsure;
      },
      &framed);
  stats->framed = framed;
  stats->bytes_read = framer.BytesRead();
  stats->unsure_why = framer.UnsureWhy();
  return scan;
}
