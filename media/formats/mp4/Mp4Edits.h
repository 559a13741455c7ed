#pragma once
// The edit lists of an mp4 (m4a, m4b) file, read from its boxes before FFmpeg opens it.
//
// FFmpeg's mp4 reader applies edit lists by building its packet index a second time, beside
// the first: for 100 hours of AAC 400 MB on top of 400 MB. An edit list of a single edit that
// starts inside the media (the encoder delay of AAC) it can also apply the simple way, without
// that copy (its option advanced_editlist=0): the timestamps start at minus the edit's start,
// and for AAC the first packet tells the decoder to drop what lies before it, as the full way
// does (other codecs are left to the full way where the edit starts after zero).
// That gives the same sound only where the edit also reaches the last packet (the full way
// ends the track at the first packet past the edit's end), which the caller checks against
// the packet index once it is built, and where FFmpeg builds that index without complaint.

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

struct Mp4Track {
  bool edited = false;         // it has an edit list
  bool single = true;          // no edit list, or one edit that starts inside the media
  int64_t edit_end = INT64_MAX;  // where that edit ends, in the track's time scale, from its start
  int64_t media_scale = 0;       // the track's time scale, where it has that edit
  int64_t samples = -1;          // packets its sample tables agree on, -1 where they do not
  int64_t edit_start = 0;        // where that edit starts in the media, in the track's scale
};

struct Mp4Edits {
  bool fragmented = false;      // has movie fragments (mvex): its index is read as it plays
  std::vector<Mp4Track> tracks;  // in file order, as FFmpeg numbers its streams
};

// Reads up to `size` bytes at `pos` into `dst`: the count read, 0 at the end, negative on error.
using Mp4ReadAt = std::function<int64_t(int64_t pos, uint8_t *dst, size_t size)>;

// The edits of the mp4 of `file_size` bytes that `read` reads: the box headers down to each
// track's edit list and time scales, skipping the sample tables. Nothing when the file is no
// mp4 or its boxes do not add up.
std::optional<Mp4Edits> ReadMp4Edits(const Mp4ReadAt &read, int64_t file_size);

struct AVFormatContext;

// Whether FFmpeg may open the file the simple way: not fragmented, some track edited (else
// there is no copy to save), every edit list a single edit.
bool SimpleEditsMayDo(const Mp4Edits &edits);

// Whether `format`, opened the simple way, plays its first audio stream as the full way would:
// it is FFmpeg's mp4 reader, its streams are the tracks read, that stream's index holds every
// packet its tables count, its edit reaches the last one, and one starting after zero is AAC's
// in a track timed in its own samples.
bool SimpleEditsHold(const Mp4Edits &edits, const AVFormatContext *format);
