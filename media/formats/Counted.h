#pragma once
// Counted positions, for the pieces whose files' timestamps after a seek, or whose lengths, are
// guesses (mp3; a flac joined from parts; a length from the bitrate): every packet is counted,
// and seeks go by byte to the index the count builds. Where the open knows a length to go on
// with (a header's, final at once; a joined flac's first part, not final), the count runs on
// a thread of its own (media/tools/IndexBuilder.h) after the open has returned; where it knows
// only FFmpeg's guess from the bitrate, the open counts.
//
// Threads: as ContainerFile's (media/formats/Container.h). Where the length is not final at
// the open, the index thread makes it so as its count ends: the count's, where it reached the
// end of the file, else the one the open took. At() waits for the count to pass the sample,
// as IndexBuilder::At does.

#include <memory>
#include <optional>

#include "media/tools/IndexBuilder.h"
#include "media/formats/Container.h"

class CountedFile : public ContainerFile {
 public:
  // `expected` is what the open knows of the count (samples and trimming) from a header, or
  // its estimate; `from_header` whether a header stated it; nothing: count at the open.
  // `scan` counts the packets.
  CountedFile(const OpenedFile &file, const std::optional<PacketScan> &expected,
              bool from_header, int64_t warm_up, IndexBuilder::Scanner scan);

  int64_t WarmUp() const override { return warm_up_; }
  bool Counted() const override { return true; }
  int64_t SkipStart() const override { return skip_start_; }
  IndexEntry At(int64_t sample) override { return index_ ? index_->At(sample) : scan_.At(sample); }
  void Reach(int64_t sample) override;
  void AddStats(DecoderStats &stats, bool wait) const override;

 private:
  const int64_t warm_up_;
  const int rate_;
  const bool from_header_;
  int64_t skip_start_ = 0;
  PacketScan scan_;  // counted at the open
  std::unique_ptr<IndexBuilder> index_;
};

// The first packet that decodes to sound, read through the decoder's reader: the count's first
// entry, and the start skip its side data states. Throws EMCIDeviceError when none comes.
PacketScan FirstPacket(const OpenedFile &file);

// What the container states of the stream's length, in samples before any trimming; 0 where
// it states none.
int64_t StatedSamples(const OpenedFile &file);
