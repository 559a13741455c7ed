#include "media/formats/flac/FlacFrames.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace {

// Bytes read from the file at once: few reads, and the block stays in the cache.
constexpr size_t kBlockBytes = size_t{1} << 20;
// Longest frame header (sync to CRC-8), and what the parser reads of a candidate: the header
// and the first subframe's type byte.
constexpr int64_t kMaxHeaderBytes = 16;
constexpr int64_t kVerifyBytes = kMaxHeaderBytes + 1;
// False syncs passed over inside one frame: the parser links a header to the next three only,
// so a frame with more may be cut otherwise.
constexpr int kMaxFalseSyncs = 1;
constexpr int kStreamInfoBytes = 34;
constexpr int kStreamInfo = 0;
constexpr int kInvalidBlock = 127;

constexpr std::array<uint8_t, 256> Crc8Table() {
  std::array<uint8_t, 256> t{};
  for (int i = 0; i < 256; ++i) {
    uint8_t c = uint8_t(i);
    for (int b = 0; b < 8; ++b) c = uint8_t(c & 0x80 ? (c << 1) ^ 0x07 : c << 1);
    t[size_t(i)] = c;
  }
  return t;
}
constexpr std::array<uint16_t, 256> Crc16Table() {
  std::array<uint16_t, 256> t{};
  for (int i = 0; i < 256; ++i) {
    uint16_t c = uint16_t(i << 8);
    for (int b = 0; b < 8; ++b) c = uint16_t(c & 0x8000 ? (c << 1) ^ 0x8005 : c << 1);
    t[size_t(i)] = c;
  }
  return t;
}
constexpr auto kCrc8 = Crc8Table();
constexpr auto kCrc16 = Crc16Table();

uint16_t Crc16(uint16_t crc, const uint8_t *p, size_t n) {
  for (size_t i = 0; i < n; ++i) crc = uint16_t(crc << 8 ^ kCrc16[(crc >> 8) ^ p[i]]);
  return crc;
}

// A frame header's fields as libavcodec reads them (a code for "as STREAMINFO" reads as 0).
struct Header {
  int64_t pos = 0;
  int len = 0;  // bytes, the CRC-8 with them
  bool var = false;
  int64_t number = 0;  // frame number, or the first sample's where `var`
  int blocksize = 0;
  int rate = 0;
  int channels = 0;
  int bps = 0;
  int bps_code = 0;
  bool subframe_ok = false;  // the first subframe's type is one that exists

  // The fields the parser takes for the stream's: a change is a penalty.
  bool SameStream(const Header &o) const {
    return rate == o.rate && bps == o.bps && var == o.var && channels == o.channels;
  }
  // Whether `next` continues this frame's numbering, by either of the parser's rules.
  bool ContinuedBy(const Header &next) const {
    return next.number == number + 1 || next.number - number == blocksize;
  }
};

// Parses a candidate at `b` (kVerifyBytes readable, zeros past the end of the file).
bool Parse(const uint8_t *b, Header &h) {
  if ((b[0] << 8 | b[1]) >> 1 != 0x7ffc) return false;
  h.var = b[1] & 1;
  const int bs_code = b[2] >> 4, sr_code = b[2] & 15;
  const int ch_mode = b[3] >> 4;
  if (ch_mode < 8)
    h.channels = ch_mode + 1;
  else if (ch_mode < 11)
    h.channels = 2;
  else
    return false;
  static constexpr int kBps[8] = {0, 8, 12, 0, 16, 20, 24, 32};
  h.bps_code = (b[3] >> 1) & 7;
  if (h.bps_code == 3 || b[3] & 1) return false;
  h.bps = kBps[h.bps_code];
  // The frame or sample number, UTF-8 coded as libavcodec reads it (at most 6 bytes).
  int at = 4;
  int64_t v = b[at++];
  uint32_t top = (v & 128) >> 1;
  if ((v & 0xc0) == 0x80 || v >= 0xfe) return false;
  while (v & top) {
    const unsigned tmp = unsigned(b[at++]) - 128;
    if (tmp >> 6) return false;
    v = (v << 6) + tmp;
    top <<= 5;
  }
  h.number = v & ((int64_t(top) << 1) - 1);
  if (bs_code == 0) return false;
  if (bs_code == 1)
    h.blocksize = 192;
  else if (bs_code <= 5)
    h.blocksize = 576 << (bs_code - 2);
  else if (bs_code == 6)
    h.blocksize = b[at++] + 1;
  else if (bs_code == 7)
    h.blocksize = (b[at] << 8 | b[at + 1]) + 1, at += 2;
  else
    h.blocksize = 256 << (bs_code - 8);
  static constexpr int kRates[12] = {0,     88200, 176400, 192000, 8000,  16000,
                                     22050, 24000, 32000,  44100,  48000, 96000};
  if (sr_code < 12)
    h.rate = kRates[sr_code];
  else if (sr_code == 12)
    h.rate = b[at++] * 1000;
  else if (sr_code == 13)
    h.rate = b[at] << 8 | b[at + 1], at += 2;
  else if (sr_code == 14)
    h.rate = (b[at] << 8 | b[at + 1]) * 10, at += 2;
  else
    return false;
  uint8_t crc = 0;
  for (int i = 0; i < at; ++i) crc = kCrc8[crc ^ b[i]];
  if (crc != b[at]) return false;
  h.len = at + 1;
  const int sub = b[h.len];
  const int type = (sub >> 1) & 0x3f;
  h.subframe_ok = !(sub & 0x80) && (type <= 1 || (type >= 8 && type <= 12) || type >= 32);
  return true;
}

class Framer {
 public:
  Framer(AVIOContext *pb, int64_t size) : pb_(pb), size_(size) {}

  int64_t BytesRead() const { return bytes_read_; }
  const char *UnsureWhy() const { return why_; }
  int64_t Joins() const { return joins_; }
  int64_t FalseSyncs() const { return false_syncs_; }

  // libavformat's stream: its sample rate, and whether its time base is one sample.
  FramerStep Start(int rate, bool time_base_is_sample) {
    if (!pb_) return Unsure("no regular file of the size libavformat sees");
    int64_t pos = 0;
    uint8_t b[kStreamInfoBytes];
    if (!ReadAt(0, b, 4) || std::memcmp(b, "fLaC", 4) != 0)
      return Unsure("bytes in front of the flac marker (an ID3v2 tag?)");
    pos = 4;
    bool last = false, info = false;
    int channels = 0;
    while (!last) {
      if (!ReadAt(pos, b, 4)) return Unsure("metadata that runs past the end of the file");
      last = b[0] & 0x80;
      const int type = b[0] & 0x7f;
      const int64_t len = int64_t(b[1]) << 16 | b[2] << 8 | b[3];
      if (type == kInvalidBlock || (pos == 4) != (type == kStreamInfo))
        return Unsure("metadata that does not start with one STREAMINFO");
      if (type == kStreamInfo) {
        if (len != kStreamInfoBytes || !ReadAt(pos + 4, b, kStreamInfoBytes))
          return Unsure("a STREAMINFO block that cannot be read");
        info = true;
        rate_ = int(b[10]) << 12 | b[11] << 4 | b[12] >> 4;
        channels = ((b[12] >> 1) & 7) + 1;
      }
      pos += 4 + len;
      if (pos >= size_) return Unsure("metadata that runs past the end of the file");
    }
    if (!info || rate_ != rate || !time_base_is_sample)
      return Unsure("a sample rate other than STREAMINFO's");
    Header first;
    const FramerStep step = HeaderAt(pos, first);
    if (step != FramerStep::kPacket) return step;
    if (first.rate != rate_ || first.channels != channels)
      return Unsure("a first frame whose rate or channels are not STREAMINFO's");
    cur_ = first;
    return FramerStep::kPacket;
  }

  // The frame that starts where the scan stands, found once the next one is.
  FramerStep Next(FramedPacket &packet) {
    if (why_) return FramerStep::kUnsure;
    if (done_) return FramerStep::kEnd;
    Header next;
    const FramerStep step = FindNext(next);
    if (step == FramerStep::kUnsure) return step;
    packet = {cur_.pos, cur_.blocksize, 0, 0};
    if (step == FramerStep::kEnd)
      done_ = true;
    else
      cur_ = next;
    return FramerStep::kPacket;
  }

 private:
  FramerStep Unsure(const char *why) {
    why_ = why;
    return FramerStep::kUnsure;
  }

  int64_t BlockEnd() const { return block_pos_ + int64_t(block_len_); }

  // Up to `n` bytes at `pos` into `dst`: the count read (reads this large go straight from the
  // file into `dst`).
  size_t Read(int64_t pos, uint8_t *dst, size_t n) {
    if (avio_seek(pb_, pos, SEEK_SET) != pos) return 0;
    size_t held = 0;
    while (held < n) {
      const int got = avio_read(pb_, dst + held, int(n - held));
      if (got <= 0) break;
      held += size_t(got);
    }
    return held;
  }

  // Loads the block at `pos`, zeros after the end of the file.
  bool Fill(int64_t pos) {
    block_.resize(kBlockBytes + kVerifyBytes);
    const size_t want = size_t(std::min<int64_t>(int64_t(kBlockBytes), size_ - pos));
    block_pos_ = pos;
    block_len_ = 0;
    block_len_ = Read(pos, block_.data(), want);
    if (block_len_ < want) return false;
    std::fill_n(block_.begin() + ptrdiff_t(block_len_), kVerifyBytes, uint8_t{0});
    bytes_read_ += int64_t(block_len_);
    return true;
  }

  bool ReadAt(int64_t pos, uint8_t *dst, size_t n) {
    if (pos < 0 || pos + int64_t(n) > size_) return false;
    if (pos < block_pos_ || pos + int64_t(n) > BlockEnd()) {
      if (!Fill(pos)) return false;
    }
    std::memcpy(dst, block_.data() + (pos - block_pos_), n);
    return true;
  }

  // A real frame's header at `pos`.
  FramerStep HeaderAt(int64_t pos, Header &h) {
    if (pos + kVerifyBytes > size_) return Unsure("a frame header cut off by the end of the file");
    if (pos < block_pos_ || pos + kVerifyBytes > BlockEnd()) {
      if (!Fill(pos)) return Unsure("the file could not be read to its end");
    }
    if (!Parse(block_.data() + (pos - block_pos_), h))
      return Unsure("no frame header where the frames start");
    h.pos = pos;
    return Taken(h);
  }

  // Checks a header taken for a frame: what libavcodec versions read alike.
  FramerStep Taken(const Header &h) {
    if (h.pos + h.len + 1 > size_) return Unsure("a frame header cut off by the end of the file");
    if (!h.subframe_ok || h.bps_code == 7) return Unsure("a frame that not every libavcodec reads");
    return FramerStep::kPacket;
  }

  // The next candidate header at or after `from` into `h`: kEnd where none is.
  FramerStep Candidate(int64_t from, Header &h) {
    for (int64_t p = from;;) {
      if (p > size_ - 2) return FramerStep::kEnd;
      const bool at_end = BlockEnd() == size_;
      if (p < block_pos_ || p >= (at_end ? size_ - 1 : BlockEnd() - kVerifyBytes)) {
        if (!Fill(p)) return Unsure("the file could not be read to its end");
      }
      const int64_t limit = BlockEnd() == size_ ? size_ - 1 : BlockEnd() - kVerifyBytes;
      const uint8_t *s = block_.data() + (p - block_pos_);
      const uint8_t *e = block_.data() + (limit - block_pos_);
      while (s < e) {
        s = static_cast<const uint8_t *>(std::memchr(s, 0xff, size_t(e - s)));
        if (!s) break;
        if ((s[1] & 0xfe) == 0xf8 && Parse(s, h)) {
          h.pos = block_pos_ + (s - block_.data());
          return FramerStep::kPacket;
        }
        ++s;
      }
      p = limit;
    }
  }

  // Whether the CRC-16 of the bytes from `from` to `to` (a frame with its footer) is right.
  bool FrameCrcRight(int64_t from, int64_t to) {
    uint16_t crc = 0;
    std::vector<uint8_t> part;
    for (int64_t p = from; p < to;) {
      if (p >= block_pos_ && p < BlockEnd()) {
        const int64_t n = std::min(to, BlockEnd()) - p;
        crc = Crc16(crc, block_.data() + (p - block_pos_), size_t(n));
        p += n;
        continue;
      }
      part.resize(size_t(std::min<int64_t>(int64_t(kBlockBytes), to - p)));
      const size_t got = Read(p, part.data(), part.size());
      if (got == 0) return false;
      bytes_read_ += int64_t(got);
      crc = Crc16(crc, part.data(), got);
      p += int64_t(got);
    }
    return crc == 0;
  }

  // The frame after cur_, or kEnd where cur_ is the last.
  FramerStep FindNext(Header &next) {
    int skipped = 0;
    for (int64_t from = cur_.pos + 2;;) {
      const FramerStep step = Candidate(from, next);
      if (step == FramerStep::kUnsure) return step;
      if (step == FramerStep::kEnd) {
        // The parser hands out a false header in the last frame after that frame.
        return skipped ? Unsure("a false sync in the last frame") : FramerStep::kEnd;
      }
      if (cur_.SameStream(next) && cur_.ContinuedBy(next)) return Taken(next);
      const bool crc_right = FrameCrcRight(cur_.pos, next.pos);
      if (crc_right && cur_.SameStream(next) && next.number == 0 && skipped == 0) {
        ++joins_;
        return Taken(next);
      }
      if (crc_right) return Unsure("frame numbers or fields that change between frames");
      // A false sync inside the frame's data; one that repeats the frame's number may instead
      // be the real frame after a false one taken.
      if (cur_.SameStream(next) && next.number == cur_.number)
        return Unsure("a frame number that repeats");
      if (++skipped > kMaxFalseSyncs) return Unsure("more false syncs in a frame than one");
      ++false_syncs_;
      from = next.pos + 1;
    }
  }

  AVIOContext *const pb_;
  const int64_t size_;
  int64_t bytes_read_ = 0;
  const char *why_ = nullptr;
  bool done_ = false;
  int rate_ = 0;
  Header cur_;
  int64_t joins_ = 0;
  int64_t false_syncs_ = 0;

  std::vector<uint8_t> block_;
  int64_t block_pos_ = 0;
  size_t block_len_ = 0;
};

// A reader of its own of the file `format` reads, where it is a file of the size it sees.
AVIOContext *OpenOwn(const AVFormatContext *format) {
  AVIOContext *pb = nullptr;
  if (!format->url || !format->pb ||
      avio_open2(&pb, format->url, AVIO_FLAG_READ, nullptr, nullptr) < 0)
    return nullptr;
  const int64_t size = avio_size(pb);
  if (size <= 0 || size != avio_size(format->pb) || !(pb->seekable & AVIO_SEEKABLE_NORMAL))
    avio_closep(&pb);
  return pb;
}

}  // namespace

PacketScan ScanFlacFrames(AVFormatContext *format, int stream, int64_t spacing,
                          const ScanHooks &hooks, FlacScanStats *stats) {
  FlacScanStats ignored;
  if (!stats) stats = &ignored;
  *stats = {};
  const AVStream *st = format->streams[stream];
  const bool flac = std::strcmp(format->iformat->name, "flac") == 0 &&
                    st->codecpar->codec_id == AV_CODEC_ID_FLAC;
  AVIOContext *pb = flac ? OpenOwn(format) : nullptr;
  Framer framer(pb, pb ? avio_size(pb) : 0);
  bool started = false;
  bool framed = false;
  PacketScan scan = ScanFramed(
      format, stream, spacing, hooks,
      [&](FramedPacket &packet) {
        if (!started) {
          started = true;
          const int rate = st->codecpar->sample_rate;
          const FramerStep step =
              framer.Start(rate, st->time_base.num == 1 && st->time_base.den == rate);
          if (step != FramerStep::kPacket) return step;
        }
        return framer.Next(packet);
      },
      &framed);
  avio_closep(&pb);
  stats->framed = framed;
  stats->bytes_read = framer.BytesRead();
  stats->joins = framer.Joins();
  stats->false_syncs = framer.FalseSyncs();
  stats->unsure_why = framer.UnsureWhy() ? framer.UnsureWhy() : "";
  return scan;
}
