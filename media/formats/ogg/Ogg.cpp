// ogg (vorbis, opus): each page is timed by its granule, so the timestamps give exact seeks
// and the length (first and last frame) at the open. But parts joined into one file are timed
// from where the part before them ends trimmed, while a straight decode plays every part's
// padding and delay in full (media/tools/TimestampJumps.h): only a pass over all packets finds
// those joins. It runs on a thread of its own from the open on; until it ends the length is the
// timestamps' and not final, and a seek waits until the pass has checked past its target. An
// opus file's pass reads the pages itself (media/formats/ogg/OggPages.h), many times faster than
// FFmpeg's reader; where they are not read as FFmpeg reads them, FFmpeg's reader passes.
// After a seek ogg times the first page's packets from a guessed block size, so the decoder
// takes the position from the next page on, and the pass reads from the start.
// A chained ogg (parts each with headers and a serial of their own, as FFmpeg 9's concat and
// cat write them) FFmpeg 9 times on across the parts, FFmpeg 5.1 from each part's start, but
// neither seeks into any of them, and they give only a length guessed from the bitrate, or a
// part's: where the length is such a guess, the pass runs at the open; elsewhere a seek in a
// vorbis or opus ogg waits for the whole pass, and where it finds a chain (the parts, and the
// packets counted as the decoder yields them: media/formats/ogg/OggChain.h), this piece steers the
// decoder's reading part by part from then on (the reading hooks: it lands the seeks at a part's
// first page, reads on into the next part where FFmpeg stops at the end of one, takes each part
// FFmpeg reads as a stream of its own for the one played, and hands the decoder a part's
// headers where a straight decode starts afresh there). The opus pages read on their own take
// no chain.
//
// Threads: as ContainerFile's (media/formats/Container.h). The join thread, unless the pass ran
// at the open, is started by Timed() and joined by the destructor; it opens the file with a
// reader of its own, stops at the next packet once told, and hands the joins over under
// `mutex_` as it finds them (about every kPublishMs of sound), calling the tests' publish hook
// (IndexBuilder.h) after each. A chain's parts it hands over once, as it ends (`done_`). The
// reading hooks run on the decoder owner's thread, and only they touch the chain's reading.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "media/tools/IndexBuilder.h"
#include "media/tools/TimestampJumps.h"
#include "media/formats/Container.h"
#include "media/formats/ogg/OggChain.h"
#include "media/formats/ogg/OggPages.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace {

// The joins are handed to waiting seeks after about this much more sound has been checked.
constexpr int64_t kPublishMs = 5000;
// Packets read from a part's first page before its first packet, at most.
constexpr int kPartStartPackets = 64;
// A seek needs the joins checked this far past its target: the packets it reads to find its
// position lie within a page or two of it.
constexpr int64_t kSeekReachMs = 2000;

struct PacketFreer {
  void operator()(AVPacket *p) const { av_packet_free(&p); }
};

int Interrupted(void *stop) {
  return static_cast<std::atomic<bool> *>(stop)->load(std::memory_order_relaxed) ? 1 : 0;
}

class OggFile : public ContainerFile {
 public:
  explicit OggFile(const OpenedFile &file)
      : url_(file.file.url),
        index_(file.index),
        rate_(file.rate),
        warm_up_(CodecWarmUp(file.stream->codecpar)),
        may_chain_(file.stream->codecpar->codec_id == AV_CODEC_ID_VORBIS ||
                   file.stream->codecpar->codec_id == AV_CODEC_ID_OPUS),
        opus_(file.stream->codecpar->codec_id == AV_CODEC_ID_OPUS),
        vorbis_(file.stream->codecpar->codec_id == AV_CODEC_ID_VORBIS),
        regular_(file.file.opened && file.file.regular) {
    if (file.format->duration_estimation_method != AVFMT_DURATION_FROM_BITRATE) return;
    at_open_ = true;
    Run(0);
    chain_ = found_chain_;
    done_.store(true);
    if (!chain_.empty()) SetLength(chained_length_, true);
  }
  ~OggFile() override {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }

  int64_t WarmUp() const override { return warm_up_; }
  bool GuessesAfterSeek() const override { return true; }
  // A seek to where the data start reads the block sizes afresh, as a straight decode does; a
  // seek to the first timestamp keeps those of the packets last read, which are wrong where the
  // first page is also the last, and trims that page's end by them. But older libVorbis put the
  // first packet on the page that ends the headers, before the data start.
  bool StartsByData(Reading &reading, int64_t first_pos) override {
    if (av_seek_frame(reading.Format(), reading.Stream(), INT64_MIN, AVSEEK_FLAG_BACKWARD) < 0)
      return false;
    std::unique_ptr<AVPacket, PacketFreer> packet(av_packet_alloc());
    return packet && ReadOwnPacket(reading, packet.get()) && packet->pos == first_pos;
  }
  // Even after the page a seek lands on, where the block size changes.
  bool TimesSinglePacketsOff() const override { return vorbis_; }
  // A vorbis packet with its first bit set is a header. Older libVorbis put the first sound
  // packet on the page that ends the headers, where a seek to the start lands.
  bool IsHeader(const AVPacket &packet) const override {
    return vorbis_ && packet.size > 0 && (packet.data[0] & 1);
  }
  // A chain is known once the pass has ended; until then the file is read as one stream.
  bool Repositions() const override { return !Chain().empty(); }

  // In a chain of parts: reads from the first page of the part that holds the warm-up before
  // `target` and counts the packets up to it. The decoder is handed the packet before the first
  // that sounds there, which yields nothing.
  bool Reposition(Reading &reading, int64_t target, int64_t &next) override {
    const int64_t from = std::max<int64_t>(0, target - warm_up_);
    const auto &links = Chain();
    auto link = std::upper_bound(links.begin(), links.end(), from,
                                 [](int64_t v, const ChainLink &l) { return v < l.sample; });
    if (link != links.begin()) --link;
    if (!Reopen(reading) ||
        av_seek_frame(reading.Format(), reading.Stream(), link->from, AVSEEK_FLAG_BYTE) < 0)
      return false;
    AVCodecContext *codec = reading.Codec();
    avcodec_flush_buffers(codec);
    std::unique_ptr<AVPacket, PacketFreer> held(av_packet_alloc());
    std::unique_ptr<AVPacket, PacketFreer> packet(av_packet_alloc());
    if (!held || !packet) return false;
    for (int packets = 0; held->pos != link->pos; ++packets) {
      av_packet_unref(held.get());
      if (packets > kPartStartPackets || !ReadOwnPacket(reading, held.get()) ||
          held->pos > link->pos)
        return false;
    }
    const AVStream *stream = reading.Format()->streams[reading.Stream()];
    PacketCounter count(stream);
    count.Next(held.get());
    int64_t at = link->sample;  // where the sound of the packet after `held` starts
    // What `held` yields from a flushed decoder: none of vorbis, all of opus.
    int64_t held_yields = PacketCounter(stream).Next(held.get());
    while (ReadOwnPacket(reading, packet.get())) {
      const int64_t n = count.Next(packet.get());
      if (at + n > from) break;
      av_packet_unref(held.get());
      av_packet_move_ref(held.get(), packet.get());
      held_yields = PacketCounter(stream).Next(held.get());
      at += n;
    }
    // A decoder that has had no packet yet skips its codec's delay (opus's pre-skip) itself,
    // unless the packet says what to skip.
    if (!fed_ && !av_packet_get_side_data(held.get(), AV_PKT_DATA_SKIP_SAMPLES, nullptr))
      held_yields -= std::min<int64_t>(held_yields, codec->delay);
    fed_ = true;
    sent_stream_ = held->stream_index;  // the flush is the part's fresh start
    const bool sent = avcodec_send_packet(codec, held.get()) >= 0 &&
                      (!packet->data || avcodec_send_packet(codec, packet.get()) >= 0);
    next = at - held_yields;
    return sent;
  }

  // av_read_frame, except that in a chain of parts it reads on into the next part where FFmpeg
  // (after a byte seek) stops at the end of one.
  int ReadPacket(Reading &reading, AVPacket *packet) override {
    int err = av_read_frame(reading.Format(), packet);
    if (err < 0 && !Chain().empty()) {
      const auto &links = Chain();
      const auto next = std::upper_bound(links.begin(), links.end(), chain_pos_,
                                         [](int64_t v, const ChainLink &l) { return v < l.pos; });
      if (next != links.end() && Reopen(reading) &&
          av_seek_frame(reading.Format(), reading.Stream(), next->from, AVSEEK_FLAG_BYTE) >= 0)
        err = av_read_frame(reading.Format(), packet);
    }
    if (err >= 0 && Ours(*reading.Format(), reading.Stream(), *packet)) chain_pos_ = packet->pos;
    return err;
  }

  // After a byte seek into a chain of parts, FFmpeg may take each part it meets for a stream of
  // its own.
  bool AlsoOurs(const AVFormatContext &format, int stream, const AVPacket &packet) const override {
    return !Chain().empty() && unsigned(packet.stream_index) < format.nb_streams &&
           format.streams[packet.stream_index]->codecpar->codec_id ==
               format.streams[stream]->codecpar->codec_id;
  }

  void BeforeSend(Reading &reading, const AVPacket &packet) override {
    if (packet.stream_index != reading.Stream() && packet.stream_index != sent_stream_)
      RestartForPart(reading, packet.stream_index);
    sent_stream_ = packet.stream_index;
    fed_ = true;
  }

  void Timed(int64_t start, int64_t timed_length) override {
    if (at_open_) {
      // The pass counted from the first packet; positions count from the first sample.
      for (TimestampJump &jump : jumps_.jumps) jump.sample -= start;
      SetLength(timed_length + jumps_.Total(), true);
      return;
    }
    SetLength(timed_length, false);
    timed_length_ = timed_length;
    hook_ = IndexBuilder::PublishHookForTests();
    try {
      thread_ = std::thread([this, start] { Run(start); });
    } catch (...) {
      Ended({}, false);  // no thread: the timestamps' length, with no joins
    }
  }

  void Reach(int64_t sample) override { Jumps(sample); }

  TimestampJumps Jumps(int64_t sample) override {
    // Only the whole pass tells a chain of vorbis parts from one stream, and no seek into a
    // chain can go by its timestamps.
    const int64_t need = may_chain_ ? INT64_MAX - 1 : sample + kSeekReachMs * rate_ / 1000;
    std::unique_lock lock(mutex_);
    if (!ended_ && checked_ <= need) {
      awaited_ = need;
      grown_.wait(lock, [&] { return ended_ || checked_ > need; });
      awaited_ = -1;
    }
    return jumps_;
  }

  void AddStats(DecoderStats &stats, bool wait) const override {
    if (wait) WaitFinal();
    ContainerFile::AddStats(stats, wait);
    std::lock_guard lock(mutex_);
    stats.indexed_samples = checked_;
    stats.index_awaited = awaited_;
    stats.joins = int64_t(jumps_.jumps.size());
    stats.passing = !ended_;
  }

 private:
  void Run(int64_t start) {
    bool complete = false;
    JumpHooks hooks;
    hooks.cancel = &stop_;
    hooks.publish_samples = kPublishMs * rate_ / 1000;
    hooks.progress = [&](const TimestampJumps &so_far, int64_t checked) {
      {
        std::lock_guard lock(mutex_);
        jumps_ = so_far;
        checked_ = checked;
      }
      grown_.notify_all();
      if (checked == INT64_MAX)
        complete = true;
      else if (hook_)
        hook_(stop_);
    };
    // An opus file's own pages are read many times faster than FFmpeg's reader gets through
    // its packets; where they are not read as FFmpeg reads them, FFmpeg's pass runs.
    if (!(opus_ && regular_ && ScanOpusPages(url_, start, hooks)) && !stop_.load()) {
      AVFormatContext *format = avformat_alloc_context();
      if (format) {
        format->interrupt_callback = {Interrupted, &stop_};
        if (avformat_open_input(&format, url_.c_str(), nullptr, nullptr) < 0) format = nullptr;
      }
      if (format && avformat_find_stream_info(format, nullptr) >= 0 &&
          unsigned(index_) < format->nb_streams) {
        for (unsigned i = 0; i < format->nb_streams; ++i)
          if (int(i) != index_) format->streams[i]->discard = AVDISCARD_ALL;
        OggChainScan chain(format->streams[index_]);
        ScanTimestampJumps(format, index_, start, hooks, &chain);
        if (complete) {
          found_chain_ = chain.Links();
          chained_length_ = chain.Length();
        }
      }
      avformat_close_input(&format);
    }
    if (!stop_.load() && !at_open_) Ended(jumps_, complete);
    if (at_open_) ended_ = true;
  }

  // Known once the pass has ended; until then the file is read as one stream.
  const std::vector<ChainLink> &Chain() const {
    static const std::vector<ChainLink> none;
    return done_.load(std::memory_order_acquire) ? chain_ : none;
  }

  bool Ours(const AVFormatContext &format, int stream, const AVPacket &packet) const {
    return packet.stream_index == stream || AlsoOurs(format, stream, packet);
  }

  // The next packet of the stream played into `packet`; false at the end or on an error.
  bool ReadOwnPacket(Reading &reading, AVPacket *packet) {
    while (ReadPacket(reading, packet) >= 0) {
      if (Ours(*reading.Format(), reading.Stream(), *packet)) return true;
      av_packet_unref(packet);
    }
    return false;
  }

  // A new reader for a chain of parts: once FFmpeg's has read on into a later part, it may find
  // the packets of an earlier one no more.
  bool Reopen(Reading &reading) {
    if (!reading.Reopen()) return false;
    chain_pos_ = -1;
    sent_stream_ = -1;
    return true;
  }

  // After a byte seek FFmpeg takes each later part of a chain it meets for a stream of its own
  // and keeps its headers to itself. Where a straight decode has the decoder start afresh
  // there (ChainLink::restarts), it is handed the part's headers, as it was then.
  void RestartForPart(Reading &reading, int index) {
    const auto &links = Chain();
    const AVFormatContext *format = reading.Format();
    if (links.size() < 2 || !links[1].restarts || unsigned(index) >= format->nb_streams) return;
    const AVCodecParameters *par = format->streams[index]->codecpar;
    // Laced as xiph laces them: their count less one, the sizes of all but the last, then the
    // headers themselves.
    const uint8_t *x = par->extradata;
    const int64_t size = par->extradata_size;
    if (!x || size < 3 || x[0] != 2) return;
    int64_t at = 1, sizes[3] = {};
    for (int i = 0; i < 2; ++i) {
      while (at < size && x[at] == 255) sizes[i] += x[at++];
      if (at >= size) return;
      sizes[i] += x[at++];
    }
    sizes[2] = size - at - sizes[0] - sizes[1];
    if (sizes[2] <= 0) return;
    for (const int64_t n : sizes) {
      std::unique_ptr<AVPacket, PacketFreer> header(av_packet_alloc());
      if (!header || av_new_packet(header.get(), int(n)) < 0) return;
      std::memcpy(header->data, x + at, size_t(n));
      at += n;
      avcodec_send_packet(reading.Codec(), header.get());
    }
  }

  void Ended(const TimestampJumps &jumps, bool complete) {
    {
      std::lock_guard lock(mutex_);
      if (complete) chain_ = found_chain_;
      done_.store(true, std::memory_order_release);
      ended_ = true;
    }
    grown_.notify_all();
    if (!chain_.empty())
      MakeFinal(chained_length_);
    else
      MakeFinal(timed_length_ + (complete ? jumps.Total() : 0));
  }

  const std::string url_;
  const int index_;
  const int rate_;
  const int64_t warm_up_;
  const bool may_chain_;  // the stream may be a chain of parts (vorbis, opus)
  const bool opus_;
  const bool vorbis_;
  const bool regular_;  // `url_` names a regular file
  bool at_open_ = false;  // the pass ran at the open, on the opening thread
  std::vector<ChainLink> chain_;  // once done_: a chain's parts, else none
  // The parts the pass found, and the samples a straight decode of them yields; on the pass's
  // thread until done_.
  std::vector<ChainLink> found_chain_;
  int64_t chained_length_ = 0;
  std::atomic<bool> done_{false};
  int64_t timed_length_ = 0;
  IndexBuilder::PublishHook hook_;

  mutable std::mutex mutex_;
  std::condition_variable grown_;
  TimestampJumps jumps_;
  int64_t checked_ = 0;  // before this sample of a straight decode the joins are known
  bool ended_ = false;
  int64_t awaited_ = -1;

  std::atomic<bool> stop_{false};
  std::thread thread_;

  // The reading of a chain, on the decoder owner's thread.
  int64_t chain_pos_ = -1;  // where the packet last read of the stream played lies
  int sent_stream_ = -1;    // the stream of the packet last sent to the decoder
  bool fed_ = false;        // the decoder has had a packet since the open
};

}  // namespace

ContainerKind OggContainer() {
  return {nullptr,
          [](const AVFormatContext *format) { return std::strcmp(format->iformat->name, "ogg") == 0; },
          [](const OpenedFile &file) -> std::unique_ptr<ContainerFile> {
            return std::make_unique<OggFile>(file);
          }};
}
