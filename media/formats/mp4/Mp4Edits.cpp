#include "media/formats/mp4/Mp4Edits.h"

#include <algorithm>
#include <cstring>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

namespace {

// Entries of a sample-to-chunk table read; beyond, the file is left to FFmpeg's full way (a
// real file has one entry a part it was joined from).
constexpr uint32_t kMaxChunkRuns = 100000;

// Boxes looked at before the file is taken as no mp4 worth reading: a real file's moov has
// tens, its sample tables being skipped whole.
constexpr int kMaxBoxes = 10000;

struct Box {
  uint32_t type = 0;
  int64_t body = 0;  // first byte after the header
  int64_t end = 0;   // first byte after the box
};

constexpr uint32_t Tag(const char (&s)[5]) {
  return uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16 |
         uint32_t(uint8_t(s[2])) << 8 | uint32_t(uint8_t(s[3]));
}

uint64_t Be(const uint8_t *p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = v << 8 | p[i];
  return v;
}

class Reader {
 public:
  Reader(const Mp4ReadAt &read, int64_t size) : read_(read), size_(size) {}

  bool Bytes(int64_t pos, uint8_t *dst, size_t n) { return read_(pos, dst, n) == int64_t(n); }

  // The box at `pos` inside [pos, limit); false when none fits there.
  bool At(int64_t pos, int64_t limit, Box &box) {
    if (++boxes_ > kMaxBoxes || limit - pos < 8) return false;
    uint8_t h[16];
    if (!Bytes(pos, h, 8)) return false;
    uint64_t size = Be(h, 4);
    box.type = uint32_t(Be(h + 4, 4));
    box.body = pos + 8;
    if (size == 1) {
      if (limit - pos < 16 || !Bytes(pos + 8, h + 8, 8)) return false;
      size = Be(h + 8, 8);
      box.body = pos + 16;
    } else if (size == 0) {
      size = uint64_t(limit - pos);
    }
    if (size < uint64_t(box.body - pos) || size > uint64_t(limit - pos)) return false;
    box.end = pos + int64_t(size);
    return true;
  }

  int64_t Size() const { return size_; }

 private:
  const Mp4ReadAt &read_;
  const int64_t size_;
  int boxes_ = 0;
};

// Calls `each` with every box inside `parent`; false when they do not fill it exactly.
template <class Each>
bool Children(Reader &r, const Box &parent, Each each) {
  Box box;
  for (int64_t at = parent.body; at < parent.end; at = box.end) {
    if (!r.At(at, parent.end, box)) return false;
    each(box);
  }
  return true;
}

// The time scale of an mvhd or mdhd box: after version, flags and two dates.
int64_t TimeScale(Reader &r, const Box &box) {
  uint8_t b[24];
  if (box.end - box.body < 24 || !r.Bytes(box.body, b, 24)) return 0;
  // FFmpeg reads it signed and takes 1 for one not above zero: left to its full way here.
  return std::max<int64_t>(int32_t(uint32_t(Be(b[0] == 1 ? b + 20 : b + 12, 4))), 0);
}

struct Edit {
  bool present = false;
  bool single = true;
  int64_t duration = 0;  // in the movie's time scale
  int64_t start = 0;     // in the track's
};

Edit ReadElst(Reader &r, const Box &box) {
  Edit e;
  e.present = true;
  uint8_t b[28];
  if (box.end - box.body < 8 || !r.Bytes(box.body, b, 8)) return {true, false, 0};
  const bool wide = b[0] == 1;
  const uint64_t count = Be(b + 4, 4);
  if (count == 0) return {};
  const int entry = wide ? 20 : 12;
  if (count != 1 || box.end - box.body < 8 + entry || !r.Bytes(box.body + 8, b, size_t(entry)))
    return {true, false, 0};
  const uint64_t duration = Be(b, wide ? 8 : 4);
  const uint64_t time = Be(b + (wide ? 8 : 4), wide ? 8 : 4);
  const int64_t media_time = wide ? int64_t(time) : int64_t(int32_t(uint32_t(time)));
  const uint64_t rate = Be(b + (wide ? 16 : 8), 4);
  e.single = media_time >= 0 && rate == 0x10000 && duration > 0 && duration < (uint64_t(1) << 62);
  e.duration = int64_t(duration);
  e.start = media_time;
  return e;
}

// The counts of a track's sample tables, where FFmpeg builds its index from them without
// complaint: the chunks the sample-to-chunk table spreads over the chunk offsets hold exactly
// the samples the sizes table and the time table count, in plainly valid runs of the one
// sample description. Else FFmpeg stops building its index early or mends the table, and its
// full way may then skip the edit the simple way applies.
struct Tables {
  int64_t sizes = -1, times = -1, chunks = -1;  // counts of stsz, stts, stco (co64)
  int64_t run_samples = -1;  // what stsc spreads over `chunks`, once both are read
  Box stsc;
};

bool ReadStsc(Reader &r, const Box &box, int64_t chunks, int64_t &samples) {
  uint8_t h[8];
  if (box.end - box.body < 8 || !r.Bytes(box.body, h, 8)) return false;
  const uint64_t n = Be(h + 4, 4);
  if (n == 0 || n > kMaxChunkRuns || box.end - box.body < int64_t(8 + 12 * n)) return false;
  std::vector<uint8_t> t(size_t(12 * n));
  if (!r.Bytes(box.body + 8, t.data(), t.size())) return false;
  samples = 0;
  for (uint64_t i = 0; i < n; ++i) {
    const uint64_t first = Be(&t[12 * i], 4), count = Be(&t[12 * i + 4], 4);
    const uint64_t id = Be(&t[12 * i + 8], 4);
    const uint64_t next = i + 1 < n ? Be(&t[12 * (i + 1)], 4) : uint64_t(chunks) + 1;
    if ((i == 0 ? first != 1 : first < 2) || next <= first || count < 1 || id != 1 ||
        next > uint64_t(chunks) + 1)
      return false;
    samples += int64_t((next - first) * count);
    if (samples > INT32_MAX) return false;
  }
  return true;
}

int64_t Count(Reader &r, const Box &box, int64_t at) {
  uint8_t b[4];
  if (box.end - box.body < at + 4 || !r.Bytes(box.body + at, b, 4)) return -1;
  return int64_t(Be(b, 4));
}

// The number of samples the time table counts.
int64_t ReadStts(Reader &r, const Box &box) {
  const int64_t n = Count(r, box, 4);
  if (n < 0 || n > kMaxChunkRuns || box.end - box.body < 8 + 8 * n) return -1;
  std::vector<uint8_t> t(size_t(8 * n));
  if (n > 0 && !r.Bytes(box.body + 8, t.data(), t.size())) return -1;
  int64_t samples = 0;
  for (int64_t i = 0; i < n; ++i) samples += int64_t(Be(&t[size_t(8 * i)], 4));
  return samples;
}

// The sample count, or -1 where the tables disagree.
int64_t AgreedSamples(Reader &r, const Box &stbl) {
  Tables t;
  bool has_stsc = false;
  if (!Children(r, stbl, [&](const Box &box) {
        if (box.type == Tag("stsz")) t.sizes = Count(r, box, 8);
        if (box.type == Tag("stts")) t.times = ReadStts(r, box);
        if (box.type == Tag("stco") || box.type == Tag("co64")) t.chunks = Count(r, box, 4);
        if (box.type == Tag("stsc")) t.stsc = box, has_stsc = true;
      }))
    return -1;
  const bool agree = has_stsc && t.sizes > 0 && t.chunks > 0 &&
                     ReadStsc(r, t.stsc, t.chunks, t.run_samples) && t.run_samples == t.sizes &&
                     t.times == t.sizes;
  return agree ? t.sizes : -1;
}

std::optional<Mp4Track> ReadTrak(Reader &r, const Box &trak) {
  Edit edit;
  int64_t media_scale = 0;
  int64_t samples = -1;
  bool whole = true;
  const bool read = Children(r, trak, [&](const Box &box) {
    if (box.type == Tag("edts")) {
      whole = whole && Children(r, box, [&](const Box &child) {
        if (child.type == Tag("elst")) edit = ReadElst(r, child);
      });
    } else if (box.type == Tag("mdia")) {
      whole = whole && Children(r, box, [&](const Box &child) {
        if (child.type == Tag("mdhd")) media_scale = TimeScale(r, child);
        if (child.type != Tag("minf")) return;
        whole = whole && Children(r, child, [&](const Box &grandchild) {
          if (grandchild.type == Tag("stbl")) samples = AgreedSamples(r, grandchild);
        });
      });
    }
  });
  if (!read || !whole) return std::nullopt;
  Mp4Track track;
  track.edited = edit.present;
  track.single = edit.single && (samples > 0 || !edit.present);
  track.samples = samples;
  track.edit_start = edit.start;
  if (edit.present && track.single) {
    track.edit_end = edit.duration;  // in the movie's scale until Finish
    track.media_scale = media_scale;
  }
  return track;
}

// The edit's end in the track's own scale, as FFmpeg rescales it (rounding to nearest).
void Finish(Mp4Track &track, int64_t movie_scale) {
  if (!track.edited || !track.single) return;
  if (movie_scale <= 0 || track.media_scale <= 0) {
    track.single = false;
    track.edit_end = INT64_MAX;
    return;
  }
  const __int128 end =
      (__int128(track.edit_end) * track.media_scale + movie_scale / 2) / movie_scale;
  track.single = end < INT64_MAX;
  track.edit_end = track.single ? int64_t(end) : INT64_MAX;
}

}  // namespace

std::optional<Mp4Edits> ReadMp4Edits(const Mp4ReadAt &read, int64_t file_size) {
  Reader r(read, file_size);
  Box box;
  for (int64_t at = 0; at < file_size; at = box.end) {
    if (!r.At(at, file_size, box)) return std::nullopt;
    if (box.type != Tag("moov")) continue;
    Mp4Edits edits;
    int64_t movie_scale = 0;
    bool whole = true;
    const bool read = Children(r, box, [&](const Box &child) {
      if (child.type == Tag("mvhd")) {
        movie_scale = TimeScale(r, child);
      } else if (child.type == Tag("mvex")) {
        edits.fragmented = true;
      } else if (child.type == Tag("trak")) {
        std::optional<Mp4Track> track = ReadTrak(r, child);
        whole = whole && track;
        if (track) edits.tracks.push_back(*track);
      }
    });
    if (!read || !whole) return std::nullopt;
    for (Mp4Track &track : edits.tracks) Finish(track, movie_scale);
    return edits;
  }
  return std::nullopt;
}

bool SimpleEditsMayDo(const Mp4Edits &edits) {
  bool edited = false;
  for (const Mp4Track &track : edits.tracks) {
    if (!track.single) return false;
    edited = edited || track.edited;
  }
  return edited && !edits.fragmented;
}

bool SimpleEditsHold(const Mp4Edits &edits, const AVFormatContext *format) {
  if (std::strncmp(format->iformat->name, "mov,", 4) != 0 ||
      format->nb_streams != edits.tracks.size())
    return false;
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    AVStream *st = format->streams[i];
    if (st->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) continue;
    if (!edits.tracks[i].edited) return true;
    // Only for AAC does the simple way tell the decoder to drop what lies before the edit.
    if (edits.tracks[i].edit_start > 0 && st->codecpar->codec_id != AV_CODEC_ID_AAC) return false;
    // The full way drops the edit's start counted in the track's time scale. The simple way
    // does the same up to FFmpeg 7.1, but FFmpeg 9 rescales it to the sound's sample rate:
    // the two agree only where these are one.
    if (edits.tracks[i].edit_start > 0 && edits.tracks[i].media_scale != st->codecpar->sample_rate)
      return false;
    // An index of fewer packets than the tables count is one FFmpeg stopped building early
    // (a sample size it refuses), before the full way would have applied the edit.
    const int n = avformat_index_get_entries_count(st);
    if (n <= 0 || n != edits.tracks[i].samples) return false;
    // Timestamps start at minus the edit's start. Where more than one packet lies before it,
    // the full way drops those wholly before it and the simple way skips that many decoded
    // samples: the same only where packets last what they decode to, left to the full way.
    if (n > 1 && avformat_index_get_entry(st, 1)->timestamp < 0) return false;
    // And the last packet starts inside the edit.
    return avformat_index_get_entry(st, n - 1)->timestamp < edits.tracks[i].edit_end;
  }
  return true;
}
