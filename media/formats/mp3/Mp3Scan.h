#pragma once
// An mp3 file cut into the packets libavformat's mp3 demuxer and mpegaudio parser hand out,
// without going through them: the same start (ID3v2 tags skipped, the Info/Xing frame and its
// LAME delay and padding, the search for two matching frame headers), the same 1024-byte reads
// fed to the same resync rules, the same tag checks at the end. Each packet comes with the
// position, duration and trimming av_read_frame would give it, at the cost of reading the
// bytes once.
//
// Where the packet durations would depend on libavformat's inner state beyond what is framed
// here (sample rates that change, layers other than III, a frame before any header was taken
// in, an ID3v2.4 footer, a read error), or a frame decodes to another count than the parser's
// duration, the scan stops as unsure: the caller then counts with av_read_frame instead, each
// packet as its frame header says (PacketSamples).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "media/tools/PacketIndex.h"

struct AVFormatContext;

// Reads up to `size` bytes at `pos` into `dst`: the count read, 0 at the end, negative on error.
using Mp3ReadAt = std::function<int64_t(int64_t pos, uint8_t *dst, size_t size)>;

struct Mp3Packet {
  int64_t pos = 0;         // where its bytes start in the file: the end of the one before
  int64_t samples = 0;     // what it decodes to before trimming (0: the decoder drops it)
  int64_t skip_start = 0;  // leading samples a straight decode drops (first packet only)
  int64_t skip_end = 0;    // trailing samples it drops (encoder padding)
};

class Mp3Scan {
 public:
  enum class Step { kPacket, kEnd, kUnsure };

  // `file_size` is the size libavformat sees (avio_size).
  Mp3Scan(Mp3ReadAt read, int64_t file_size);

  // The next packet into `packet`; kEnd after the last, kUnsure (and from then on) where this
  // framing cannot promise to agree with libavformat's.
  Step Next(Mp3Packet &packet);

  int64_t BytesRead() const { return bytes_read_; }
  // Why the scan gave up; empty unless Next returned kUnsure.
  const char *UnsureWhy() const { return unsure_why_; }

 private:
  struct Header;

  const char *Start();
  int64_t SkipId3v2(bool &sure);
  bool ParseInfoFrame(int64_t base, int64_t &resume);
  int64_t FindSync(int64_t from, bool &opened);
  bool Fill(int64_t pos);
  int Byte(int64_t pos);
  uint32_t Be(int64_t pos, int bytes);
  int64_t ReadSome(int64_t pos, uint8_t *dst, size_t size);
  Step Emit(int64_t end, bool decodes, Mp3Packet &packet);
  Step Unsure(const char *why);
  void TakeHeader(uint32_t header, int frame_bytes, const Header &h);

  Mp3ReadAt read_;
  int64_t size_;
  int64_t bytes_read_ = 0;
  const char *unsure_why_ = "";
  bool started_ = false;
  bool done_ = false;
  bool unsure_ = false;

  // The block of the file in memory.
  std::vector<uint8_t> block_;
  int64_t block_pos_ = 0;
  int64_t block_len_ = 0;

  // Trimming from the LAME tag (libavformat's start_skip_samples, first/last_discard_sample).
  int64_t start_skip_ = 0;
  int64_t first_discard_ = 0;
  int64_t last_discard_ = 0;

  // The demuxer's reads: 1024-byte chunks from the first frame on.
  int64_t chunk_end_ = 0;
  int64_t call_start_ = 0;  // where the parser's current call began (its index 0)
  int64_t at_ = 0;          // next byte the parser looks at
  int64_t last_end_ = 0;    // end of the last packet handed out

  // The parser's state.
  uint32_t state_ = 0;
  int64_t frame_left_ = 0;
  uint32_t header_ = 0;
  int header_count_ = 0;
  bool layer3_codec_ = true;  // the codec the parser last took in is mp3 (layer III)
  int64_t duration_ = 0;      // samples of the last header taken in
  int rate_ = 0;              // sample rate of the first header taken in
  bool taken_ = false;        // the last header found was taken in
  int64_t first_nonzero_ = -1;  // first non-zero byte the parser looked at for this packet
  int64_t frame_at_ = -1;       // header of the frame the parser is in
  int64_t frame_samples_ = 0;   // what that header says the frame decodes to

  int64_t packets_ = 0;
  int64_t pts_ = 0;  // samples before the next packet
};

// What ScanMp3Packets did.
struct Mp3ScanStats {
  bool framed = false;         // the framing counted it all; else ScanPackets did
  int64_t bytes_read = 0;      // by the framing
  const char *unsure_why = "";  // why it handed over to ScanPackets
};

// The whole stream of an mp3 `format` (opened by libavformat's mp3 demuxer) counted as
// ScanPackets counts it, through the format's own reader and driven by `hooks` the same way;
// where the framing is unsure, the reader is put back and ScanPackets does the count.
PacketScan ScanMp3Packets(AVFormatContext *format, int stream, int64_t spacing,
                          const ScanHooks &hooks = {}, Mp3ScanStats *stats = nullptr);
