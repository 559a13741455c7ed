#include "media/formats/mp3/Mp3InfoHeader.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace {

// Back-to-back ID3v2 tags skipped before the first frame; FFmpeg reads them all.
constexpr int kMaxId3v2Tags = 16;
// Read at the first frame: the largest layer III frame (1441 bytes) and the next frame's header.
constexpr size_t kFrameRead = 4096;
// The decoder's own delay, which FFmpeg adds to the encoder's (529 samples).
constexpr int64_t kDecoderDelay = 528 + 1;
constexpr size_t kId3v1Size = 128;
constexpr size_t kApeFooterSize = 32;

uint32_t Be32(const uint8_t *p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
uint32_t Le32(const uint8_t *p) {
  return uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
}

struct FrameHeader {
  bool lsf = false;  // MPEG-2 or 2.5: half the samples per frame
  bool mono = false;
  int rate = 0;
  int size = 0;     // bytes, padding included
  int padding = 0;  // 0 or 1
  uint32_t kind = 0;  // the bits every frame of one stream shares
  int SamplesPerFrame() const { return lsf ? 576 : 1152; }
  // Bytes of a frame of this stream at its lowest and highest bit rate.
  int64_t Bytes(int kbps, int padding) const {
    return int64_t(kbps) * 144000 / (rate << (lsf ? 1 : 0)) + padding;
  }
  int64_t SmallestFrame() const { return Bytes(lsf ? 8 : 32, 0); }
  int64_t LargestFrame() const { return Bytes(lsf ? 160 : 320, 1); }
};

// A layer III frame header with a bit rate (not free format), as FFmpeg's reader accepts it.
std::optional<FrameHeader> ParseFrameHeader(uint32_t h) {
  static const int kBitrates[2][16] = {
      {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0},
      {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0}};
  static const int kRates[3] = {44100, 48000, 32000};
  if ((h & 0xffe00000) != 0xffe00000) return std::nullopt;
  const int version = (h >> 19) & 3;  // 0: 2.5, 1: reserved, 2: 2, 3: 1
  const int layer = (h >> 17) & 3;    // 1: layer III
  const int bitrate_index = (h >> 12) & 15;
  const int rate_index = (h >> 10) & 3;
  if (version == 1 || layer != 1 || bitrate_index == 0 || bitrate_index == 15 || rate_index == 3)
    return std::nullopt;
  FrameHeader f;
  f.lsf = version != 3;
  f.mono = ((h >> 6) & 3) == 3;
  f.rate = kRates[rate_index] >> (version == 3 ? 0 : version == 2 ? 1 : 2);
  const int bitrate = kBitrates[f.lsf][bitrate_index] * 1000;
  f.padding = int((h >> 9) & 1);
  f.size = bitrate * 144 / (f.rate << (f.lsf ? 1 : 0)) + f.padding;
  f.kind = h & 0xfffe0c00;  // sync, version, layer, rate
  return f;
}

bool ReadAt(const Mp3InfoReadAt &read, int64_t pos, uint8_t *dst, size_t n) {
  return read(pos, dst, n) == static_cast<int64_t>(n);
}

// Where the audio starts: after the ID3v2 tags at the start of the file.
int64_t SkipId3v2(const Mp3InfoReadAt &read) {
  int64_t pos = 0;
  for (int i = 0; i < kMaxId3v2Tags; ++i) {
    uint8_t h[10];
    if (!ReadAt(read, pos, h, sizeof h)) break;
    if (std::memcmp(h, "ID3", 3) != 0 || h[3] == 0xff || h[4] == 0xff ||
        ((h[6] | h[7] | h[8] | h[9]) & 0x80))
      break;
    const int64_t size = int64_t(h[6]) << 21 | int64_t(h[7]) << 14 | int64_t(h[8]) << 7 | h[9];
    pos += 10 + size + (h[3] == 4 && (h[5] & 0x10) ? 10 : 0);  // a v2.4 footer
  }
  return pos;
}

// Bytes of ID3v1 and APEv2 tags at the end of a file of `size` bytes.
int64_t TrailingTags(const Mp3InfoReadAt &read, int64_t size) {
  int64_t tags = 0;
  uint8_t tail[kId3v1Size];
  if (size >= int64_t(kId3v1Size) && ReadAt(read, size - int64_t(kId3v1Size), tail, kId3v1Size) &&
      std::memcmp(tail, "TAG", 3) == 0)
    tags += int64_t(kId3v1Size);
  uint8_t ape[kApeFooterSize];
  const int64_t footer = size - tags - int64_t(kApeFooterSize);
  if (footer >= 0 && ReadAt(read, footer, ape, sizeof ape) &&
      std::memcmp(ape, "APETAGEX", 8) == 0) {
    const int64_t body = Le32(ape + 12);  // items and footer
    const bool has_header = Le32(ape + 20) & 0x80000000u;
    tags += body + (has_header ? int64_t(kApeFooterSize) : 0);
  }
  return tags;
}

}  // namespace

std::optional<Mp3InfoHeader> ReadMp3InfoHeader(const Mp3InfoReadAt &read, int64_t size) {
  if (size <= 0) return std::nullopt;
  const int64_t start = SkipId3v2(read);

  uint8_t buf[kFrameRead] = {};
  const int64_t got = read(start, buf, sizeof buf);
  if (got < 4) return std::nullopt;
  const auto frame = ParseFrameHeader(Be32(buf));
  if (!frame) return std::nullopt;

  // The fields follow one another as far as the flags say; the LAME tag comes after them.
  size_t at = 4 + (frame->lsf ? (frame->mono ? 9 : 17) : (frame->mono ? 17 : 32));
  auto need = [&](size_t n) { return at + n <= size_t(got) && at + n <= size_t(frame->size); };
  if (!need(8)) return std::nullopt;
  const bool cbr = std::memcmp(buf + at, "Info", 4) == 0;
  if (std::memcmp(buf + at, "Xing", 4) != 0 && !cbr) return std::nullopt;
  const uint32_t flags = Be32(buf + at + 4);
  at += 8;
  constexpr uint32_t kFrames = 1, kBytes = 2, kToc = 4, kQuality = 8;
  if ((flags & (kFrames | kBytes)) != (kFrames | kBytes) || !need(8)) return std::nullopt;
  const int64_t frames = Be32(buf + at);
  const int64_t bytes = Be32(buf + at + 4);
  at += 8;
  if (flags & kToc) at += 100;
  if (flags & kQuality) at += 4;

  Mp3InfoHeader header;
  header.rate = frame->rate;
  header.samples = frames * frame->SamplesPerFrame();
  header.audio_pos = start + frame->size;
  // Version string, then 12 bytes of settings, then the delays: 12 bits each.
  if (need(9 + 12 + 3)) {
    const std::string encoder(reinterpret_cast<const char *>(buf + at), 4);
    if (encoder == "LAME" || encoder == "Lavf" || encoder == "Lavc") {
      const uint8_t *d = buf + at + 9 + 12;
      const int64_t delay = int64_t(d[0]) << 4 | d[1] >> 4;
      const int64_t padding = int64_t(d[1] & 15) << 8 | d[2];
      header.tag_delay = delay;
      header.tag_padding = padding;
      header.skip_start = delay + kDecoderDelay;
      header.skip_end = std::max<int64_t>(0, padding - kDecoderDelay);
    }
  }

  // The header's byte count covers its own frame and every audio frame after it. Some
  // encoders count an ID3v1 tag written after the audio as well.
  const int64_t audio = size - start - TrailingTags(read, size);
  const int64_t untagged = size - start;
  if (frames <= 0 || (bytes != audio && bytes != untagged) || header.Length() <= 0)
    return std::nullopt;
  // The first audio frame must follow the header's frame directly, in the same stream.
  if (header.audio_pos + 4 > start + got) return std::nullopt;
  const auto next = ParseFrameHeader(Be32(buf + (header.audio_pos - start)));
  if (!next || next->kind != frame->kind) return std::nullopt;
  // The frames counted must fit the bytes counted: a count written wrong is not taken. In a CBR
  // stream (Info) every frame has the first one's bit rate and differs only by the padding byte.
  const int64_t frame_bytes = bytes - frame->size;
  const int64_t unpadded = next->size - next->padding;
  const bool fits = cbr ? frames * unpadded <= frame_bytes && frame_bytes <= frames * (unpadded + 1)
                        : frames * next->SmallestFrame() <= frame_bytes &&
                              frame_bytes <= frames * next->LargestFrame();
  if (!fits) return std::nullopt;
  return header;
}
