#pragma once
// Files as other encoders and muxers wrote them, made from what this machine's FFmpeg writes
// by rewriting its bytes: learners' books and courses were encoded years ago by other
// programs, which laid out the same sound differently.

#include <cstdint>
#include <string>
#include <vector>

namespace fixtures {

// One page of an ogg file: its packets' pieces, the last of which may go on on the next page.
struct OggPage {
  uint8_t flags = 0;  // 1: the first piece goes on from the page before; 2: first; 4: last
  int64_t granule = 0;
  uint32_t serial = 0;
  uint32_t sequence = 0;
  std::vector<std::string> pieces;
  bool open_end = false;  // the last piece goes on on the next page
};

// The pages of an ogg file; throws std::runtime_error where the bytes are not pages.
std::vector<OggPage> ReadOggPages(const std::string &bytes);
// The pages as bytes, with their lacing and checksums made anew.
std::string WriteOggPages(const std::vector<OggPage> &pages);

// Moves the first sound packet of a single-stream ogg onto the page that ends its `headers`
// header packets (3 for vorbis), leaving that page's granule at 0, as libVorbis releases of
// 2004 to 2009 and aoTuV wrote them. With `granule_shift`, every later page's granule moves by that much,
// as encoders that counted the first blocks otherwise did.
void FirstSoundOnHeaderPage(std::string &bytes, int headers, int64_t granule_shift = 0);

// Marks the middle page of a single-stream ogg as the stream's end and moves its granule and
// every later one back by `trim`: a straight decode trims that page's last packet by as much
// and plays on. So were files cut and glued again by an editor (wesnoth's northerners.ogg).
void EndOfStreamMidway(std::string &bytes, int64_t trim);

// Moves every granule past the headers' (those above 0) by `by`: a stream cut out of a longer
// one starts at a granule past its packets' own count.
void ShiftGranules(std::string &bytes, int64_t by);

// Sets the pre-skip in an ogg opus file's header: encoders other than libopus (and libopus of
// other years) wrote other values than today's 312.
void SetOpusPreSkip(std::string &bytes, uint16_t samples);

// Rewrites the encoder delay and padding in the LAME tag of an mp3's Xing or Info frame (its
// checksum made anew): LAME of other years and other encoders wrote other values, or none.
void SetLameDelays(std::string &bytes, int delay, int padding);

// Lays out a flac's metadata as the reference encoder (flac) writes it: the stream info, a
// seek table of a point every `seek_every_s` seconds, the comments, a cue sheet of one track,
// and padding last.
void LikeTheReferenceFlacEncoder(std::string &bytes, int seek_every_s);

// Replaces an mp3's Xing or Info frame by a VBRI frame of the same frame and byte counts, as
// the Fraunhofer encoder wrote it (with no table of contents).
void XingToVbri(std::string &bytes);

}  // namespace fixtures
