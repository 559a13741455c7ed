#pragma once
// media/formats/: the containers' contract (this file) and their pieces, one folder each.
//
// What the generic FFmpeg decoder (media/decoder/Decoder.cpp) asks of a container's own piece: how
// a position in the decoded sound maps to the file, and where the exact length comes from. One
// piece per container, each in a folder of its own with all that container alone needs (mp3/,
// ogg/, flac/, mp4/; General here for every other), listed in ContainerKinds() (Container.cpp);
// the decoder names none of them. Adding a container is adding a piece and its line there. The
// pieces include this contract and the shared tools (media/tools/), never the decoder.
//
// Two ways of finding a position, both run by the decoder:
// - Timestamps (Counted() false): the decoder seeks the demuxer by timestamp and reads the
//   position off the frames, shifted by Jumps() where parts joined into one file are timed
//   from where the part before them ends. It finds the first and last frame's times itself
//   and hands them to Timed().
// - Counted (Counted() true): every decoded sample counts (no trimming by FFmpeg), and a seek
//   goes by byte to the At() entry of a packet index (media/tools/PacketIndex.h).
//
// Threads:
// - The decoder's owner calls everything, one thread at a time (the GUI thread while it opens
//   or seeks, the player's feeder while it reads), except Length(), LengthFinal() and
//   AddStats(…, false), which any thread may call.
// - A piece may run one pass of its own in the background (an index, the joins), on a thread
//   it starts no earlier than its constructor or Timed() and joins in its destructor, which
//   stops the pass within one read. That thread reads the file through a reader of its own
//   (FileToOpen::url) and never touches the decoder's.
// - Reach(), At() and Jumps() wait until the background pass has passed the sample asked for,
//   or has ended; never for a sample already passed. WaitFinal() waits for the whole pass.
//   The decoder also waits for it before a seek or a read past a length not yet final.
// - The length changes at most once, on the background thread, as the pass ends: Length()
//   and LengthFinal() are atomic, and the handler set by SetOnFinal() is called then, on
//   that thread, after both are. Where no pass runs, the length is final from the open on.
// - Everything a piece does at the open (ContainerKind's prepare, claims and open, Timed())
//   runs on the opening thread, through the decoder's reader or one of its own.
// - The reading hooks (Reposition() to BeforeSend()) are called by the decoder's owner, from
//   within its own reading, and may use the Reading it lends only until they return.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "media/tools/DecoderStats.h"
#include "media/tools/PacketIndex.h"
#include "media/tools/TimestampJumps.h"

struct AVCodecContext;
struct AVDictionary;
struct AVFormatContext;
struct AVPacket;
struct AVStream;

// Reads up to `size` bytes at `pos` into `dst`: the count read, 0 at the end, negative on error.
using ReadAt = std::function<int64_t(int64_t pos, uint8_t *dst, size_t size)>;

// The file being opened, before FFmpeg has read it.
struct FileToOpen {
  std::string url;    // the very file (through /proc/self/fd), for readers of one's own
  bool opened = false;   // `url` names the file the decoder opened
  bool regular = false;  // and it is a regular file, not a pipe or device
  int64_t *bytes_read;   // what pieces read of it is added here

  // Hands `use` a reader of its own of the file and the file's size; false when the file
  // cannot be opened so.
  bool Read(const std::function<void(const ReadAt &read, int64_t size)> &use) const;
};

// How FFmpeg is to open a file, where a piece wants it opened otherwise than by default.
struct OpenWay {
  std::vector<std::pair<std::string, std::string>> options;  // for avformat_open_input
  // Whether the file so opened plays as the default open would; else it is opened again.
  std::function<bool(const AVFormatContext *format)> holds;
};

// The file as FFmpeg has opened it: the decoder's own reader stands at the first packet.
struct OpenedFile {
  const FileToOpen &file;
  AVFormatContext *format;
  AVStream *stream;
  int index;  // of `stream`
  int rate;   // its sample rate
  // Seek index spacing: a seek decodes at most this much before its own warm-up.
  int64_t IndexSpacing() const;
};

// The decoder's reading, lent to a piece that reads its files otherwise than FFmpeg's demuxer
// alone does (ContainerFile's reading hooks): the demuxer and the decoder as they stand.
class Reading {
 public:
  virtual AVFormatContext *Format() = 0;
  virtual AVCodecContext *Codec() = 0;
  // The index of the stream played.
  virtual int Stream() const = 0;
  // Replaces the demuxer with a fresh one of the same file, the stream played as before; false
  // where the file does not open so again.
  virtual bool Reopen() = 0;

 protected:
  ~Reading() = default;
};

// The rules of one open file, made by its container's piece.
class ContainerFile {
 public:
  virtual ~ContainerFile();

  // Samples decoded before a seek target, so that what the decoder carries from frame to
  // frame is as in a straight decode when the target comes out.
  virtual int64_t WarmUp() const = 0;

  // Waits until a background pass has checked the sound past `sample` of a straight decode
  // (by enough that a length it makes final cannot end before it), or has ended.
  virtual void Reach(int64_t sample) { (void)sample; }

  // Counted positions (see the top).
  virtual bool Counted() const { return false; }
  // Counted: leading samples a straight decode drops, which the decoder drops itself.
  virtual int64_t SkipStart() const { return 0; }
  // Counted: the last entry at or before the raw decoder sample `sample`; waits (see the top).
  virtual IndexEntry At(int64_t sample);

  // Timestamps: the stream sample of the first decoded sample, and the length the first and
  // last frames' times give. Sets the length (a pass for the joins may run on from here).
  virtual void Timed(int64_t start, int64_t timed_length);
  // Timestamps: the joins before `sample` and just past it; waits (see the top).
  virtual TimestampJumps Jumps(int64_t sample);
  // Timestamps: the demuxer times the first packets after a seek by a guess (ogg's first page).
  virtual bool GuessesAfterSeek() const { return false; }
  // Timestamps, where GuessesAfterSeek(): whether a seek to the start is to go to where the data
  // start (then the demuxer times the packets as a straight decode does), not to the first
  // timestamp; `first_pos` is the first packet's byte position. Called once at the open; it may
  // move the reading it is lent, and use it only until it returns.
  virtual bool StartsByData(Reading &reading, int64_t first_pos);
  // Timestamps: the demuxer times a single packet off now and then (ogg vorbis where the block
  // size changes), and right again after it.
  virtual bool TimesSinglePacketsOff() const { return false; }
  // Whether `packet` of the stream is one of its headers, not sound: ogg hands them on again
  // where a seek lands on a page that holds both, and the decoder refuses them.
  virtual bool IsHeader(const AVPacket &packet) const {
    (void)packet;
    return false;
  }

  // Reading hooks, for a file that FFmpeg's demuxer neither times on nor seeks into alone (an
  // ogg chain's parts). Repositions(): the piece lands the seeks itself, it has set the final
  // length, and the decoder takes no timestamps of the file. Then Reposition() moves the
  // reading and the decoder so that they decode from before `target` by the warm-up, and sets
  // `next` to where the first sample the decoder yields from there lies; false where it
  // cannot. It may become true once, as a background pass ends.
  virtual bool Repositions() const { return false; }
  virtual bool Reposition(Reading &reading, int64_t target, int64_t &next);
  // Reads the file's next packet as av_read_frame does, which is what it does by default.
  virtual int ReadPacket(Reading &reading, AVPacket *packet);
  // Whether `packet`, of another stream than `stream`, the one played, is its sound all the same.
  virtual bool AlsoOurs(const AVFormatContext &format, int stream, const AVPacket &packet) const;
  // Just before the decoder is handed `packet` of the stream played.
  virtual void BeforeSend(Reading &reading, const AVPacket &packet);

  // The exact length in samples where LengthFinal(), else the best one known so far.
  int64_t Length() const { return length_.load(); }
  bool LengthFinal() const { return final_.load(); }
  // Waits until the length is final.
  void WaitFinal() const;
  void SetOnFinal(std::function<void()> on_final);
  // When the length became final (steady clock, ns since its epoch); 0 while it is not.
  int64_t FinalAt() const { return final_at_.load(); }

  // Adds what this piece knows to the decoder's figures; with `wait`, after the pass ended.
  virtual void AddStats(DecoderStats &stats, bool wait) const;

 protected:
  // Before any background pass starts: the length the headers give, final or not.
  void SetLength(int64_t samples, bool final);
  // On the background thread as its pass ends (or on the opening thread): the exact length.
  void MakeFinal(int64_t samples);

 private:
  std::atomic<int64_t> length_{0};
  std::atomic<bool> final_{true};
  std::atomic<int64_t> final_at_{0};
  mutable std::mutex final_mutex_;
  mutable std::condition_variable final_cv_;
  std::function<void()> on_final_;
};

// Timestamps with nothing of a container's own: what most files are.
class TimedFile : public ContainerFile {
 public:
  explicit TimedFile(const OpenedFile &file);
  int64_t WarmUp() const override { return warm_up_; }

 private:
  const int64_t warm_up_;
};

// One container's piece: how it recognises its files and makes their rules.
struct ContainerKind {
  // Before FFmpeg opens a file: how it is to open it, nothing for the default. May be empty.
  std::function<std::optional<OpenWay>(const FileToOpen &file)> prepare;
  // Whether the file FFmpeg opened is this piece's.
  std::function<bool(const AVFormatContext *format)> claims;
  // The rules of an open file it claims. Throws EMCIDeviceError where it finds no sound.
  std::function<std::unique_ptr<ContainerFile>(const OpenedFile &file)> open;
};

// The warm-up a codec needs before a seek target (see ContainerFile::WarmUp).
int64_t CodecWarmUp(const struct AVCodecParameters *codec);

// Every piece, the general one last (it claims every file).
const std::vector<ContainerKind> &ContainerKinds();

// The pieces' own kinds, each in its file.
ContainerKind Mp3Container();
ContainerKind OggContainer();
ContainerKind FlacContainer();
ContainerKind Mp4Container();
ContainerKind GeneralContainer();
