#include "media/formats/ogg/OggPages.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

extern "C" {
#include <libavformat/avio.h>
}

namespace {

// Threads that read stretches at once: a book in the page cache is read at memory speed, and
// more threads than this gain little on it.
constexpr int kMaxThreads = 8;
// Bytes a thread is given at least: below it, starting a thread costs more than it saves.
constexpr int64_t kMinStretch = int64_t{8} << 20;
// Set by tests; 0 in the program.
std::atomic<int64_t> stretch_for_tests{0};
// Bytes one read takes.
constexpr size_t kChunk = size_t{1} << 20;
// A page's fixed header, and the most a page can be.
constexpr int kHeader = 27;
constexpr int kMaxPage = kHeader + 255 + 255 * 255;
// Ogg's page flags.
constexpr uint8_t kContinued = 1, kFirst = 2, kLast = 4;
constexpr int64_t kHugeGranule = int64_t{1} << 62;
// The most sound an opus packet holds (120 ms at 48 kHz).
constexpr int kMaxPacket = 5760;

// Ogg's checksum: CRC-32 of polynomial 0x04c11db7, most significant bit first, starting at 0
// and not inverted. Eight tables, so that eight bytes take one step.
struct CrcTables {
  uint32_t t[8][256];
  CrcTables() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i << 24;
      for (int b = 0; b < 8; ++b) c = (c & 0x80000000u) ? (c << 1) ^ 0x04c11db7u : c << 1;
      t[0][i] = c;
    }
    for (int k = 1; k < 8; ++k)
      for (int i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] << 8) ^ t[0][t[k - 1][i] >> 24];
  }
};

const CrcTables &Tables() {
  static const CrcTables tables;
  return tables;
}

uint32_t TableCrc(uint32_t crc, const uint8_t *p, size_t n) {
  const CrcTables &c = Tables();
  for (; n >= 8; n -= 8, p += 8) {
    const uint32_t a = crc ^ (uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 |
                              uint32_t(p[3]));
    crc = c.t[7][a >> 24] ^ c.t[6][(a >> 16) & 255] ^ c.t[5][(a >> 8) & 255] ^ c.t[4][a & 255] ^
          c.t[3][p[4]] ^ c.t[2][p[5]] ^ c.t[1][p[6]] ^ c.t[0][p[7]];
  }
  for (; n > 0; --n, ++p) crc = (crc << 8) ^ c.t[0][(crc >> 24) ^ *p];
  return crc;
}

#if defined(__x86_64__)
// x^n mod the polynomial, n >= 32.
uint64_t PowerMod(int n) {
  uint64_t r = 1;
  for (int i = 0; i < n; ++i) {
    r <<= 1;
    if (r & (uint64_t{1} << 32)) r ^= 0x104c11db7u;
  }
  return r;
}

// Sixteen bytes as a polynomial: the first byte's first bit is the highest term.
__attribute__((target("ssse3"))) inline __m128i Load(const uint8_t *at, __m128i reverse) {
  return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(at)), reverse);
}

// `a` times x^128 or x^512 (`by`: the high half's factor and the low half's), onto `next`.
__attribute__((target("pclmul"))) inline __m128i Fold(__m128i a, __m128i by, __m128i next) {
  return _mm_xor_si128(
      _mm_xor_si128(_mm_clmulepi64_si128(a, by, 0x11), _mm_clmulepi64_si128(a, by, 0x00)), next);
}

// The same by carry-less multiplication, sixteen bytes a step: the bytes so far, as a
// polynomial of 128 terms, are folded onto the next sixteen by x^128 and x^192 modulo the
// polynomial. Several times the tables' speed, where the processor has it.
__attribute__((target("pclmul,ssse3,sse4.1"))) uint32_t FoldCrc(uint32_t crc, const uint8_t *p,
                                                                   size_t n) {
  if (n < 32) return TableCrc(crc, p, n);
  static const uint64_t k128 = PowerMod(128), k192 = PowerMod(192), k96 = PowerMod(96),
                        k512 = PowerMod(512), k576 = PowerMod(576);
  const __m128i reverse = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const __m128i by16 = _mm_set_epi64x(int64_t(k192), int64_t(k128));
  const __m128i by64 = _mm_set_epi64x(int64_t(k576), int64_t(k512));
  // The state stands for the bytes before: it is added to the first four.
  __m128i a = _mm_xor_si128(Load(p, reverse), _mm_set_epi32(int(crc), 0, 0, 0));
  if (n >= 128) {
    // Four sixteens at a time, each folded onto the one 64 bytes on, so the multiplications
    // overlap; then folded onto each other.
    __m128i b = Load(p + 16, reverse), c = Load(p + 32, reverse), d = Load(p + 48, reverse);
    for (p += 64, n -= 64; n >= 64; n -= 64, p += 64) {
      a = Fold(a, by64, Load(p, reverse));
      b = Fold(b, by64, Load(p + 16, reverse));
      c = Fold(c, by64, Load(p + 32, reverse));
      d = Fold(d, by64, Load(p + 48, reverse));
    }
    a = Fold(Fold(Fold(a, by16, b), by16, c), by16, d);
  } else {
    p += 16;
    n -= 16;
  }
  for (; n >= 16; n -= 16, p += 16) a = Fold(a, by16, Load(p, reverse));
  // The 128 terms times x^32, modulo the polynomial: the high half by x^96, then the 96 terms
  // left through the tables.
  const __m128i hi = _mm_clmulepi64_si128(a, _mm_set_epi64x(0, int64_t(k96)), 0x01);
  const uint64_t low = uint64_t(_mm_cvtsi128_si64(a));
  const uint64_t r_lo = uint64_t(_mm_cvtsi128_si64(hi)) ^ (low << 32);
  const uint64_t r_hi = uint64_t(_mm_extract_epi64(hi, 1)) ^ (low >> 32);
  // r_hi holds the terms from x^64 up (32 of them), r_lo those below.
  uint8_t top[8];
  for (int i = 0; i < 4; ++i) top[i] = uint8_t(r_hi >> (24 - 8 * i));
  for (int i = 0; i < 4; ++i) top[4 + i] = uint8_t(r_lo >> (56 - 8 * i));
  const uint32_t rest = TableCrc(0, top, 8) ^ uint32_t(r_lo);
  return TableCrc(rest, p, n);
}

bool CanFold() {
  static const bool can = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("ssse3") &&
                          __builtin_cpu_supports("sse4.1");
  return can;
}
#endif

uint32_t Crc(uint32_t crc, const uint8_t *p, size_t n) {
#if defined(__x86_64__)
  if (CanFold()) return FoldCrc(crc, p, n);
#endif
  return TableCrc(crc, p, n);
}

uint32_t Le32(const uint8_t *p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

int64_t Le64(const uint8_t *p) {
  return int64_t(uint64_t(Le32(p)) | uint64_t(Le32(p + 4)) << 32);
}

// The samples an opus packet decodes to, from its table of contents (RFC 6716, 3.1); 0 where
// its first bytes do not tell.
int OpusDuration(const uint8_t *p, size_t size) {
  if (size < 1) return 0;
  const unsigned config = p[0] >> 3, code = p[0] & 3;
  const int frame = config < 12   ? std::max(480u, 960 * (config & 3))
                    : config < 16 ? 480 << (config & 1)
                                  : 120 << (config & 3);
  int frames = 1;
  if (code == 3) {
    if (size < 2) return 0;
    frames = p[1] & 0x3f;
  } else if (code != 0) {
    frames = 2;
  }
  const int samples = frame * frames;
  return samples <= kMaxPacket ? samples : 0;
}

// A page as far as the timing goes. FFmpeg times all but the first packet completed on a page
// at one distance from the count, so the first three packets and the sum of all tell it whole.
struct Page {
  int64_t pos;
  int64_t granule;
  uint32_t sequence;
  uint8_t flags;
  bool ends_open;      // its last packet goes on into the next page
  bool untold;         // a packet starting on it has no duration its first bytes tell
  int starts;          // packets that start on it
  int first[3];        // the durations of the first three of them
  int last;            // and of the last
  int64_t sum;         // and of all
};

// The pages that start within one stretch of the file, read by one thread.
struct Walk {
  std::vector<Page> pages;
  int64_t end = -1;  // where the page after the last starts
  bool ok = false;
};

// The file through a reader of FFmpeg's of its own (one a thread), a chunk at a time: reads
// this large go straight from the file into the chunk.
class Reader {
 public:
  explicit Reader(const std::string &path) : buf_(kChunk + kMaxPage) {
    if (avio_open2(&pb_, path.c_str(), AVIO_FLAG_READ, nullptr, nullptr) < 0) pb_ = nullptr;
    size_ = pb_ ? avio_size(pb_) : -1;
  }
  ~Reader() { avio_closep(&pb_); }
  Reader(const Reader &) = delete;
  Reader &operator=(const Reader &) = delete;
  // The file's size; negative where it cannot be read or sized.
  int64_t Size() const { return size_; }
  // `n` bytes at `pos`, or null where the file ends before them or a read fails.
  const uint8_t *At(int64_t pos, size_t n) {
    if (pos < from_ || pos + int64_t(n) > from_ + int64_t(held_)) {
      if (!pb_ || pos + int64_t(n) > size_) return nullptr;
      held_ = 0;
      from_ = pos;
      const size_t want = size_t(std::min<int64_t>(int64_t(buf_.size()), size_ - pos));
      if (avio_seek(pb_, pos, SEEK_SET) != pos) return nullptr;
      while (held_ < want) {
        const int got = avio_read(pb_, buf_.data() + held_, int(want - held_));
        if (got <= 0) return nullptr;
        held_ += size_t(got);
      }
    }
    return buf_.data() + (pos - from_);
  }

 private:
  AVIOContext *pb_ = nullptr;
  int64_t size_ = -1;
  std::vector<uint8_t> buf_;
  int64_t from_ = 0;
  size_t held_ = 0;
};

// The page at `pos` if it is a whole page of `serial` with a right checksum: its length.
int PageAt(Reader &reader, int64_t pos, uint32_t serial) {
  const uint8_t *h = reader.At(pos, kHeader);
  if (!h || std::memcmp(h, "OggS", 4) != 0 || h[4] != 0 || Le32(h + 14) != serial) return 0;
  const int segments = h[26];
  h = reader.At(pos, size_t(kHeader + segments));
  if (!h) return 0;
  int length = kHeader + segments;
  for (int i = 0; i < segments; ++i) length += h[kHeader + i];
  const uint8_t *p = reader.At(pos, size_t(length));
  if (!p) return 0;
  return OggPageChecksum(p, size_t(length)) == Le32(p + 22) ? length : 0;
}

// Reads the pages that start in [from, to): from `from` itself where `known`, else from the
// first page of `serial` found there.
Walk WalkPages(const std::string &path, int64_t size, int64_t from, int64_t to, bool known,
               uint32_t serial, const std::atomic<bool> *cancel) {
  Walk walk;
  Reader reader(path);
  if (reader.Size() != size) return walk;
  int64_t pos = from;
  if (!known) {
    for (;; ++pos) {
      // No page starts in the stretch (one page spans it, or it holds none of the stream's):
      // the walks either side tell which.
      if (pos >= to || pos + 4 > size) {
        walk.ok = true;
        return walk;
      }
      if (cancel && (pos & 0xfffff) == 0 && cancel->load(std::memory_order_relaxed)) return walk;
      const uint8_t *b = reader.At(pos, 4);
      if (!b) return walk;
      if (std::memcmp(b, "OggS", 4) == 0 && PageAt(reader, pos, serial) > 0) break;
    }
  }
  int64_t read_since_poll = 0;
  while (pos < to && pos < size) {
    if (read_since_poll > int64_t(kChunk)) {
      read_since_poll = 0;
      if (cancel && cancel->load(std::memory_order_relaxed)) return walk;
    }
    const int length = PageAt(reader, pos, serial);
    if (length == 0) return walk;
    const uint8_t *p = reader.At(pos, size_t(length));
    const int segments = p[26];
    const uint8_t *lacing = p + kHeader;
    const uint8_t *body = lacing + segments;
    const size_t body_size = size_t(length - kHeader - segments);
    Page page{pos, Le64(p + 6), Le32(p + 18), p[5], false, false, 0, {}, 0, 0};
    // Each run of lacing values ends with one below 255; a run that starts the page goes on
    // with the packet before it where the page says so.
    size_t offset = 0;
    bool in_packet = page.flags & kContinued;
    for (int i = 0; i < segments; ++i) {
      if (!in_packet) {
        if (lacing[i] == 0) return walk;  // an empty packet
        const int duration = OpusDuration(body + offset, body_size - offset);
        if (page.starts < 3) page.first[page.starts] = duration;
        page.last = duration;
        page.sum += duration;
        page.untold |= duration == 0;
        ++page.starts;
        in_packet = true;
      }
      offset += lacing[i];
      if (lacing[i] < 255) in_packet = false;
    }
    page.ends_open = in_packet;
    walk.pages.push_back(page);
    pos += length;
    read_since_poll += length;
  }
  walk.end = pos;
  walk.ok = true;
  return walk;
}

// Times the packets of the walks in file order as FFmpeg's ogg reader does (see the top) and
// hands them to `finder`; false where the walks do not join up or a packet cannot be timed.
bool TimePackets(const std::vector<Walk> &walks, int64_t pre_skip, JumpFinder &finder) {
  bool have_last = false;  // the granule of the page the last packet completed on
  int64_t last_granule = 0;
  uint32_t sequence = 0;
  bool first_page = true, ended = false;
  int64_t packets = 0;  // packets started so far: the first two are the headers
  // A packet that goes on into the next page: its number, start page and duration.
  bool open = false;
  int64_t open_number = 0, open_pos = 0;
  int open_duration = 0;
  for (const Walk &walk : walks) {
    for (const Page &page : walk.pages) {
      if (ended) return false;  // a page after the stream's end
      if (!first_page && page.sequence != sequence + 1) return false;
      if ((page.flags & kFirst) != (first_page ? kFirst : 0)) return false;
      if (bool(page.flags & kContinued) != open) return false;
      sequence = page.sequence;
      first_page = false;
      ended = page.flags & kLast;
      // The packets completed on the page: the one from the page before, unless the whole
      // page is its middle, then those that start on it but the one going on.
      const bool carried = open && !(page.starts == 0 && page.ends_open);
      const int own = page.starts - (page.ends_open ? 1 : 0);
      const int64_t first_number = carried ? open_number : packets;
      const int64_t done = (carried ? 1 : 0) + std::max(own, 0);
      const int64_t first_pos = carried ? open_pos : page.pos;
      int durations[3] = {};
      int told = 0;
      if (carried) durations[told++] = open_duration;
      for (int i = 0; i < own && told < 3; ++i) durations[told++] = page.first[i];
      const int64_t total = (carried ? open_duration : 0) + page.sum -
                            (page.ends_open && page.starts > 0 ? page.last : 0);
      if (carried) open = false;
      if (page.ends_open && page.starts > 0) {
        open = true;
        open_number = packets + page.starts - 1;
        open_pos = page.pos;
        open_duration = page.last;
      }
      packets += page.starts;
      // FFmpeg's reader stops at a packet completed on a page of a granule above 2^62 (5.1;
      // later ones a little higher).
      if (done > 0 && (page.granule < 0 || page.granule > kHugeGranule)) return false;
      // The headers' pages hold no sound: FFmpeg times the first sound on a page of its own.
      if (first_number < 2) {
        if (first_number + done > 2 || (open && open_number >= 2)) return false;
        continue;
      }
      if (page.untold) return false;
      if (done == 0) continue;
      if (durations[0] == 0) return false;
      // FFmpeg's times, in the stream's samples; every packet after the third is at the
      // distance of the second and third, so only its samples count.
      int64_t at;
      if (have_last)
        at = last_granule - pre_skip;
      else if (ended)
        return false;  // the first sound on the last page: FFmpeg times it otherwise
      else
        at = page.granule - pre_skip - total;
      int64_t fed = 0;
      for (int k = 0; k < told; ++k) {
        if (k > 0) at = ended ? at + durations[k - 1] : page.granule - pre_skip - (total - fed);
        finder.Packet(k == 0 ? first_pos : page.pos, at, durations[k]);
        fed += durations[k];
      }
      finder.Follow(total - fed);
      have_last = true;
      last_granule = page.granule;
    }
  }
  return !open && !first_page;
}

}  // namespace

uint32_t OggPageChecksum(const uint8_t *page, size_t length) {
  static const uint8_t zero[4] = {};
  uint32_t crc = Crc(0, page, 22);
  crc = Crc(crc, zero, 4);
  return Crc(crc, page + 26, length - 26);
}

void SetOpusPageStretchForTests(int64_t bytes) { stretch_for_tests.store(bytes); }

std::optional<TimestampJumps> ScanOpusPages(const std::string &path, int64_t start,
                                            const JumpHooks &hooks) {
  // The first page holds the identification header alone: the serial and the pre-skip.
  Reader reader(path);
  const int64_t size = reader.Size();
  const uint8_t *h = reader.At(0, kHeader + 1 + 19);
  if (!h || std::memcmp(h, "OggS", 4) != 0 || h[26] != 1 || !(h[5] & kFirst)) return std::nullopt;
  const uint32_t serial = Le32(h + 14);
  if (PageAt(reader, 0, serial) == 0) return std::nullopt;
  h = reader.At(0, kHeader + 1 + 19);
  const uint8_t *head = h + kHeader + 1;
  if (h[kHeader] < 19 || std::memcmp(head, "OpusHead", 8) != 0) return std::nullopt;
  const int64_t pre_skip = int64_t(head[10]) | int64_t(head[11]) << 8;

  const int64_t test_stretch = stretch_for_tests.load();
  const int threads =
      test_stretch > 0
          ? int(std::max<int64_t>(1, (size + test_stretch - 1) / test_stretch))
          : int(std::clamp<int64_t>(std::min<int64_t>(size / kMinStretch,
                                                      int64_t(std::thread::hardware_concurrency())),
                                    1, kMaxThreads));
  const int64_t stretch = test_stretch > 0 ? test_stretch : (size + threads - 1) / threads;
  // Nothing checked yet, handed over as the pass starts, as FFmpeg's pass hands over its
  // first stretch: where a test holds passes at their first hand-over, this one waits too.
  if (hooks.progress) hooks.progress(TimestampJumps{}, 0);
  std::vector<Walk> walks(static_cast<size_t>(threads));
  {
    std::vector<std::thread> running;
    const std::atomic<bool> *cancel = hooks.cancel;
    auto walk_stretch = [&](int i) {
      const int64_t from = stretch * i, to = std::min(size, stretch * (i + 1));
      try {
        walks[size_t(i)] = WalkPages(path, size, from, to, i == 0, serial, cancel);
      } catch (const std::bad_alloc &) {
        walks[size_t(i)].ok = false;  // a page a packet over many hours: FFmpeg's pass
      }
    };
    try {
      for (int i = 1; i < threads; ++i) running.emplace_back(walk_stretch, i);
    } catch (...) {
      for (std::thread &t : running) t.join();
      return std::nullopt;
    }
    walk_stretch(0);
    for (std::thread &t : running) t.join();
  }
  if (hooks.cancel && hooks.cancel->load()) return std::nullopt;
  // Each walk ends where the next one that found pages starts; one that found none lies
  // inside a page, or in no page of the stream at all (a chain's later part).
  std::vector<const Walk *> paged;
  for (const Walk &walk : walks) {
    if (!walk.ok) return std::nullopt;
    if (!walk.pages.empty()) paged.push_back(&walk);
  }
  if (paged.empty()) return std::nullopt;
  for (size_t i = 0; i < paged.size(); ++i) {
    const int64_t next = i + 1 < paged.size() ? paged[i + 1]->pages.front().pos : size;
    if (paged[i]->end != next) return std::nullopt;
  }
  JumpFinder finder(start);
  if (!TimePackets(walks, pre_skip, finder)) return std::nullopt;
  TimestampJumps found = finder.Found();
  if (hooks.progress) hooks.progress(found, INT64_MAX);
  return found;
}
