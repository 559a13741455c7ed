/*
 * Rewrites encoded sound files, held in memory as byte strings, into forms that other encoders
 * produce. The Ogg edits share one path: ReadOggPages splits the bytes into pages, the edit
 * changes pieces, flags or granules, and WriteOggPages lays the pages out again with new lacing
 * and checksums. The mp3 and flac edits work on byte offsets instead, patching a tag or rebuilding
 * the metadata. Compressed sound is moved or copied, not encoded again. The explicit checks throw
 * std::runtime_error before the caller's string is changed.
 */
#include "tests/support/OtherEncoders.h"

#include <stdexcept>

namespace fixtures {

namespace {

uint64_t Le(const std::string &b, size_t at, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = v << 8 | uint8_t(b[at + size_t(i)]);
  return v;
}
// Overwrites in place, so b must already reach at + n. Bytes of v above the n lowest are dropped;
// a granule of -1 becomes eight 0xff bytes.
void PutLe(std::string &b, size_t at, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b[at + size_t(i)] = char(v >> (8 * i));
}

// Ogg's checksum, bit by bit: slow, and unlike the program's own.
uint32_t OggCrc(const std::string &page) {
  // Starts at 0 and has no final inversion, and each byte enters at the top because the highest
  // bit goes first.
  uint32_t crc = 0;
  for (const char c : page) {
    crc ^= uint32_t(uint8_t(c)) << 24;
    for (int b = 0; b < 8; ++b) crc = crc & 0x80000000u ? (crc << 1) ^ 0x04c11db7u : crc << 1;
  }
  return crc;
}

}  // namespace

std::vector<OggPage> ReadOggPages(const std::string &bytes) {
  std::vector<OggPage> pages;
  for (size_t at = 0; at < bytes.size();) {
    if (bytes.compare(at, 4, "OggS") != 0 || at + 27 > bytes.size())
      throw std::runtime_error("no ogg page at byte " + std::to_string(at));
    OggPage page;
    page.flags = uint8_t(bytes[at + 5]);
    page.granule = int64_t(Le(bytes, at + 6, 8));
    page.serial = uint32_t(Le(bytes, at + 14, 4));
    page.sequence = uint32_t(Le(bytes, at + 18, 4));
    const size_t segments = uint8_t(bytes[at + 26]);
    size_t body = at + 27 + segments, piece = 0;
    for (size_t s = 0; s < segments; ++s) {
      const size_t lacing = uint8_t(bytes[at + 27 + s]);
      piece += lacing;
      // A lacing value below 255 ends a packet: 600 bytes are laced 255, 255, 90. The page's last
      // segment closes the piece even at 255; that packet then goes on in the next page, which
      // open_end records.
      if (lacing < 255 || s + 1 == segments) {
        page.pieces.push_back(bytes.substr(body, piece));
        page.open_end = lacing == 255;
        body += piece;
        piece = 0;
      }
    }
    if (body > bytes.size()) throw std::runtime_error("an ogg page cut short");
    pages.push_back(std::move(page));
    at = body;
  }
  return pages;
}

std::string WriteOggPages(const std::vector<OggPage> &pages) {
  std::string out;
  for (const OggPage &page : pages) {
    std::string lacing, body;
    for (size_t i = 0; i < page.pieces.size(); ++i) {
      const std::string &piece = page.pieces[i];
      const bool goes_on = page.open_end && i + 1 == page.pieces.size();
      // A piece that goes on gets no closing value below 255, so its length can only be told in
      // whole segments of 255.
      if (goes_on && piece.size() % 255 != 0)
        throw std::runtime_error("a piece going on to the next page fills no whole segments");
      lacing.append(piece.size() / 255, char(255));
      // A packet of 510 bytes needs a closing 0 after its two 255s, or it would read as
      // unfinished.
      if (!goes_on) lacing += char(piece.size() % 255);
      body += piece;
    }
    if (lacing.size() > 255) throw std::runtime_error("too many segments for one ogg page");
    std::string head = "OggS" + std::string(23, '\0');
    head[5] = char(page.flags);
    PutLe(head, 6, uint64_t(page.granule), 8);
    PutLe(head, 14, page.serial, 4);
    PutLe(head, 18, page.sequence, 4);
    head[26] = char(lacing.size());
    std::string bytes = head + lacing + body;
    // The checksum covers the whole page with its own four bytes still zero, so it is filled in
    // last.
    PutLe(bytes, 22, OggCrc(bytes), 4);
    out += bytes;
  }
  return out;
}

void FirstSoundOnHeaderPage(std::string &bytes, int headers, int64_t granule_shift) {
  std::vector<OggPage> pages = ReadOggPages(bytes);
  size_t last_header = 0;
  // Counts the packets that end on each page; an open last piece ends later and is left out. With
  // three headers on pages of one and two pieces, the count goes 1, 3 and last_header is 1.
  for (int completed = 0; last_header < pages.size(); ++last_header) {
    const OggPage &page = pages[last_header];
    completed += int(page.pieces.size()) - (page.open_end ? 1 : 0);
    if (completed >= headers) break;
  }
  // Flag 1 marks a page that begins with the rest of a packet, which can't be moved alone. Two
  // pieces are required so that the page still holds one afterwards.
  if (last_header + 1 >= pages.size() || pages[last_header].open_end ||
      (pages[last_header + 1].flags & 1) || pages[last_header + 1].pieces.size() < 2)
    throw std::runtime_error("the headers do not end a page before whole sound packets");
  OggPage &ends = pages[last_header], &next = pages[last_header + 1];
  ends.pieces.push_back(next.pieces.front());
  next.pieces.erase(next.pieces.begin());
  // A granule of -1 says that no packet ends on the page, so it must stay as it is. The header
  // page keeps its granule too.
  for (size_t i = last_header + 1; i < pages.size(); ++i)
    if (pages[i].granule != -1) pages[i].granule += granule_shift;
  bytes = WriteOggPages(pages);
}

void EndOfStreamMidway(std::string &bytes, int64_t trim) {
  std::vector<OggPage> pages = ReadOggPages(bytes);
  const size_t middle = pages.size() / 2;
  if (pages.size() < 5 || pages[middle].open_end || pages[middle].granule < trim)
    throw std::runtime_error("no page in the middle ends its packets");
  // Flag 4 is end of stream. The pages after it stay, lowered by the same trim, so their distances
  // to this one hold.
  pages[middle].flags |= 4;
  for (size_t i = middle; i < pages.size(); ++i)
    if (pages[i].granule != -1) pages[i].granule -= trim;
  bytes = WriteOggPages(pages);
}

void ShiftGranules(std::string &bytes, int64_t by) {
  std::vector<OggPage> pages = ReadOggPages(bytes);
  // Header pages at 0 and pages marked -1 keep their values.
  for (OggPage &page : pages)
    if (page.granule > 0) page.granule += by;
  bytes = WriteOggPages(pages);
}

void SetOpusPreSkip(std::string &bytes, uint16_t samples) {
  std::vector<OggPage> pages = ReadOggPages(bytes);
  if (pages.empty() || pages[0].pieces.empty() || pages[0].pieces[0].compare(0, 8, "OpusHead") != 0)
    throw std::runtime_error("no opus header on the first page");
  // The pre-skip follows the 8-byte name, the version and the channel count.
  PutLe(pages[0].pieces[0], 10, samples, 2);
  bytes = WriteOggPages(pages);
}

void SetLameDelays(std::string &bytes, int delay, int padding) {
  size_t info = bytes.find("Info");
  if (info == std::string::npos) info = bytes.find("Xing");
  if (info == std::string::npos) throw std::runtime_error("no Xing or Info frame");
  // Back to the frame's sync: the tag's checksum covers the frame from its first byte.
  size_t frame = info;
  // A frame's sync is eleven set bits: 0xff and the top three of the next byte.
  while (frame > 0 && !(uint8_t(bytes[frame]) == 0xff && (uint8_t(bytes[frame + 1]) & 0xe0) == 0xe0))
    --frame;
  const uint32_t flags = uint32_t(uint8_t(bytes[info + 7])) | uint32_t(uint8_t(bytes[info + 6])) << 8;
  // The flags tell which optional fields precede the LAME tag; with all four, it starts 120 bytes
  // after the Xing or Info name.
  size_t at = info + 8 + ((flags & 1) ? 4 : 0) + ((flags & 2) ? 4 : 0) + ((flags & 4) ? 100 : 0) +
              ((flags & 8) ? 4 : 0);
  if (bytes.compare(at, 4, "LAME") != 0) throw std::runtime_error("no LAME tag");
  const size_t delays = at + 21, crc_at = at + 34;
  // Two 12-bit values share three bytes, so both must lie in 0..4095: delay 1105 (0x451) and
  // padding 1000 (0x3e8) give 45 13 e8.
  bytes[delays] = char(delay >> 4);
  bytes[delays + 1] = char((delay & 15) << 4 | (padding >> 8 & 15));
  bytes[delays + 2] = char(padding);
  // CRC-16 of polynomial 0x8005, least significant bit first, over the frame up to it.
  uint16_t crc = 0;
  // Must run after the delays are written, as they are among the bytes covered.
  for (size_t i = frame; i < crc_at; ++i) {
    crc ^= uint8_t(bytes[i]);
    for (int b = 0; b < 8; ++b) crc = crc & 1 ? (crc >> 1) ^ 0xa001 : crc >> 1;
  }
  bytes[crc_at] = char(crc >> 8);
  bytes[crc_at + 1] = char(crc);
}

namespace {

std::string Be(uint64_t v, int n) {
  std::string out(size_t(n), '\0');
  for (int i = 0; i < n; ++i) out[size_t(i)] = char(v >> (8 * (n - 1 - i)));
  return out;
}

// The frames of a fixed-blocksize flac from `at` on: each one's frame number and byte
// position, found by its sync code and header checksum.
std::vector<std::pair<int64_t, size_t>> FlacFrames(const std::string &b, size_t at) {
  std::vector<std::pair<int64_t, size_t>> frames;
  // The longest header accepted below takes 15 bytes, so this margin keeps its reads inside b.
  for (size_t i = at; i + 16 < b.size(); ++i) {
    if (uint8_t(b[i]) != 0xff || uint8_t(b[i + 1]) != 0xf8) continue;
    const uint8_t first = uint8_t(b[i + 4]);
    int more = 0;
    while (more < 7 && (first & (0x80 >> more))) ++more;
    if (more == 1 || more > 6) continue;
    // The number is coded like UTF-8, the leading ones giving its byte count: c4 80 has two, so 4
    // << 6 | 0 = 256.
    int64_t number = more ? first & (0x7f >> more) : first;
    size_t end = i + 5;
    for (int k = 1; k < more; ++k, ++end) number = number << 6 | (uint8_t(b[end]) & 0x3f);
    const int size_code = uint8_t(b[i + 2]) >> 4, rate_code = uint8_t(b[i + 2]) & 15;
    // These codes put the block size or rate in extra bytes before the checksum.
    end += size_code == 6 ? 1 : size_code == 7 ? 2 : 0;
    end += rate_code == 12 ? 1 : rate_code == 13 || rate_code == 14 ? 2 : 0;
    uint8_t crc = 0;
    for (size_t k = i; k < end; ++k) {
      crc ^= uint8_t(b[k]);
      for (int bit = 0; bit < 8; ++bit) crc = uint8_t(crc & 0x80 ? (crc << 1) ^ 0x07 : crc << 1);
    }
    // Sound data can look like a header by chance, so the number must also be the next one due.
    // Frames thus run from 0 without gaps, and index equals frame number.
    if (crc != uint8_t(b[end]) || number != int64_t(frames.size())) continue;
    frames.push_back({number, i});
  }
  return frames;
}

}  // namespace

void XingToVbri(std::string &bytes) {
  size_t info = bytes.find("Info");
  if (info == std::string::npos) info = bytes.find("Xing");
  if (info == std::string::npos || uint8_t(bytes[info + 7]) % 4 != 3)
    throw std::runtime_error("no Xing or Info frame with frame and byte counts");
  size_t frame = info;
  while (frame > 0 && !(uint8_t(bytes[frame]) == 0xff && (uint8_t(bytes[frame + 1]) & 0xe0) == 0xe0))
    --frame;
  // 4 header bytes and 32 of side information come first. A VBRI tag sits at this same offset, so
  // it can take the old tag's place.
  if (info != frame + 36) throw std::runtime_error("not an MPEG-1 stereo frame");
  const std::string frames = bytes.substr(info + 8, 4), size = bytes.substr(info + 12, 4);
  // Version 1, a delay of 576 and quality 75; no table of contents.
  const std::string vbri = std::string("VBRI") + Be(1, 2) + Be(576, 2) + Be(75, 2) + size +
                           frames + Be(0, 2) + Be(1, 2) + Be(2, 2) + Be(0, 2);
  // Clearing comes first, since the new tag starts at the same byte. The file's length doesn't
  // change.
  std::fill(bytes.begin() + ptrdiff_t(info), bytes.begin() + ptrdiff_t(info + 140), '\0');
  bytes.replace(frame + 36, vbri.size(), vbri);
}

// Keeps the stream info and comments, drops other metadata blocks, and adds a seek table, cue
// sheet and padding before the untouched frames. seek_every_s must be positive, or the seek loop
// wouldn't advance.
void LikeTheReferenceFlacEncoder(std::string &bytes, int seek_every_s) {
  if (bytes.compare(0, 4, "fLaC") != 0) throw std::runtime_error("no flac");
  std::string info, comments;
  size_t at = 4;
  for (bool last = false; !last;) {
    const uint8_t head = uint8_t(bytes[at]);
    // The size is big-endian, so its three bytes are handed to Le reversed.
    const size_t size = size_t(Le(std::string{bytes[at + 3], bytes[at + 2], bytes[at + 1]}, 0, 3));
    last = head & 0x80;
    if ((head & 0x7f) == 0) info = bytes.substr(at + 4, size);
    if ((head & 0x7f) == 4) comments = bytes.substr(at + 4, size);
    at += 4 + size;
  }
  if (info.size() != 34) throw std::runtime_error("no stream info");
  const int block = int(uint8_t(info[0])) << 8 | uint8_t(info[1]);
  if (block != (int(uint8_t(info[2])) << 8 | uint8_t(info[3])))
    throw std::runtime_error("not a fixed block size");
  // The rate has 20 bits: 0a c4 4x gives 40960 + 3136 + 4 = 44100.
  const int rate = int(uint8_t(info[10])) << 12 | int(uint8_t(info[11])) << 4 | uint8_t(info[12]) >> 4;
  int64_t total = int64_t(uint8_t(info[13]) & 15);
  for (int i = 14; i < 18; ++i) total = total << 8 | uint8_t(info[size_t(i)]);
  const auto frames = FlacFrames(bytes, at);
  if (frames.empty()) throw std::runtime_error("no flac frames");

  std::string points;
  for (int64_t s = 0; s < total; s += int64_t(seek_every_s) * rate) {
    // Picks the frame holding sample s: at 44100 Hz and blocks of 4096, second 10 is sample
    // 441000, in frame 107, which starts at 438272. Offsets count from the first frame, so the new
    // metadata's size doesn't alter them.
    const auto &frame = frames[size_t(std::min<int64_t>(s / block, int64_t(frames.size()) - 1))];
    points += Be(uint64_t(frame.first * block), 8) + Be(frame.second - at, 8) + Be(uint64_t(block), 2);
  }
  // Two tracks follow: track 1 from sample 0 with one index point, and the lead-out, 255, at the
  // total length with none.
  std::string cue = std::string(128, '\0') + Be(0, 8) + std::string(259, '\0') + Be(2, 1);
  cue += Be(0, 8) + Be(1, 1) + std::string(12, '\0') + std::string(14, '\0') + Be(1, 1) +
         Be(0, 8) + Be(1, 1) + std::string(3, '\0');
  cue += Be(uint64_t(total), 8) + Be(255, 1) + std::string(12, '\0') + std::string(14, '\0') +
         Be(0, 1);
  auto blockOf = [](int type, const std::string &body, bool last) {
    return Be(uint64_t(type | (last ? 0x80 : 0)), 1) + Be(body.size(), 3) + body;
  };
  std::string head = "fLaC" + blockOf(0, info, false) + blockOf(3, points, false);
  if (!comments.empty()) head += blockOf(4, comments, false);
  // Padding goes last and alone carries the last-block bit, which ends a reader's walk through the
  // metadata.
  head += blockOf(5, cue, false) + blockOf(1, std::string(8192, '\0'), true);
  bytes = head + bytes.substr(at);
}

}  // namespace fixtures
