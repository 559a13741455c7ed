#include "media/decoder/Decoder.h"

#include <algorithm>
#include <cstdarg>
#include <mutex>
#include <string>

#include "media/decoder/Converter.h"
#include "media/tools/FfmpegAllowance.h"
#include "media/decoder/FfmpegFile.h"
#include "media/tools/PacketIndex.h"
#include "media/formats/Container.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
}

namespace {

// At open the first sound must come within this many packets, else the file is taken as noise.
constexpr int kFirstFramePackets = 64;
// Where the length is read from the timestamps, decoding starts this far before the end.
constexpr int kTailMs = 1000;

struct CodecFreer {
  void operator()(AVCodecContext *c) const { avcodec_free_context(&c); }
};
struct PacketFreer {
  void operator()(AVPacket *p) const { av_packet_free(&p); }
};
struct FrameFreer {
  void operator()(AVFrame *f) const { av_frame_free(&f); }
};

// The decoding: packets of the stream played, read through the piece's reading hooks, decoded
// into frames one at a time by the decoder a straight decode takes. It notes what the landing
// on a sample needs of them: where the first packet lies, where each packet sent lies, whether
// a byte seek landed where the index said, how much was decoded before a seek's target.
class FrameDecoder : protected FfmpegFile, protected Reading {
 protected:
  explicit FrameDecoder(const std::string &path) : FfmpegFile(path) {
    int err;
    codec_.reset(avcodec_alloc_context3(codec_choice_));
    packet_.reset(av_packet_alloc());
    frame_.reset(av_frame_alloc());
    if (!codec_ || !packet_ || !frame_) Fail(kNotSound, AVERROR(ENOMEM));
    if ((err = avcodec_parameters_to_context(codec_.get(), par_.get())) < 0) Fail(kNotSound, err);
    codec_->pkt_timebase = time_base_;
    counted_ = rules_->Counted();

    // Counted positions need every decoded sample; the trimming is done here.
    if (counted_) codec_->flags2 |= AV_CODEC_FLAG2_SKIP_MANUAL;
    if ((err = avcodec_open2(codec_.get(), codec_choice_, nullptr)) < 0) Fail(kNotSound, err);
  }

  // Reading, lent to the piece's reading hooks.
  AVFormatContext *Format() override { return format_.get(); }

  AVCodecContext *Codec() override { return codec_.get(); }

  int Stream() const override { return stream_; }

  // A new reader of the same file, for a piece that finds FFmpeg's has read on past packets it
  // needs again.
  bool Reopen() override { return ReopenFile(); }

  // A decoder as the open made it, as a straight decode starts with. FFmpeg's flush leaves
  // state behind: the mpegaudio decoder some of layer III's (which a file changing layers then
  // decodes with), the AAC decoder the last frame's window shape (the first frame after a
  // seek to the start of a file without an edit overlapped with it).
  bool FreshCodec() {
    const AVCodec *codec = codec_->codec;
    std::unique_ptr<AVCodecContext, CodecFreer> fresh(avcodec_alloc_context3(codec));
    if (!fresh || avcodec_parameters_to_context(fresh.get(), par_.get()) < 0) return false;
    fresh->pkt_timebase = codec_->pkt_timebase;
    fresh->flags2 = codec_->flags2;
    if (avcodec_open2(fresh.get(), codec, nullptr) < 0) return false;
    codec_ = std::move(fresh);
    return true;
  }

  // Decodes the next frame of the stream into frame_. With a packet limit, gives up when that
  // many packets brought none. False at the end or on an error.
  bool NextFrame(int packet_limit) {
    int packets = 0;
    if (!fault_.empty()) return false;
    for (;;) {
      int err = avcodec_receive_frame(codec_.get(), frame_.get());
      if (err == 0) {
        if (!seek_reached_) seek_decoded_ += frame_->nb_samples;
        return true;
      }
      if (err != AVERROR(EAGAIN) || draining_) return false;
      if (packet_limit > 0 && packets++ >= packet_limit) return false;
      err = ReadPacket(packet_.get());
      if (err < 0) {
        if (Failed()) return false;
        draining_ = true;
        avcodec_send_packet(codec_.get(), nullptr);
        continue;
      }
      // The stream's own headers again, where the piece tells them (IsHeader): a seek to the
      // start may land before the first sound packet, among them, and the decoder would refuse
      // them. A later part's headers go on to it, which starts that part afresh from them.
      if (Ours(packet_.get()) && rules_->IsHeader(*packet_) && packet_->pos <= first_pos_) {
        av_packet_unref(packet_.get());
        continue;
      }
      bool uncounted = false;
      if (Ours(packet_.get()) && landing_ >= 0) {
        // A byte seek past a file cut short lands on its last byte instead, inside data
        // still buffered from before: no sound from there is where the index says.
        const bool landed = packet_->pos == landing_;
        landing_ = -1;
        if (!landed) {
          av_packet_unref(packet_.get());
          return false;
        }
      }
      if (Ours(packet_.get())) {
        if (first_ts_ == AV_NOPTS_VALUE) first_ts_ = packet_->pts, first_pos_ = packet_->pos;
        packet_pos_ = packet_->pos;
        uncounted = counted_ && PacketSamples(st_, packet_.get()) == 0;
        rules_->BeforeSend(*this, *packet_);
        err = avcodec_send_packet(codec_.get(), packet_.get());
      }
      av_packet_unref(packet_.get());
      // The count took this packet as nothing (junk in front of a frame, which the
      // decoder refuses): the sound goes on with the next one, as in a straight decode.
      if (err == AVERROR_INVALIDDATA && uncounted) continue;
      if (err < 0 && err != AVERROR(EAGAIN)) return false;
    }
  }

  // Whether `packet` is of the stream played, which the piece may find in others too.
  bool Ours(const AVPacket *packet) const {
    return packet->stream_index == stream_ || rules_->AlsoOurs(*format_, stream_, *packet);
  }

  int ReadPacket(AVPacket *packet) { return rules_->ReadPacket(*this, packet); }

  // The next packet of our stream into `packet`; false at the end or on an error.
  bool ReadOwnPacket(AVPacket *packet) {
    while (ReadPacket(packet) >= 0) {
      if (Ours(packet)) return true;
      av_packet_unref(packet);
    }
    return false;
  }

  std::unique_ptr<AVCodecContext, CodecFreer> codec_;
  std::unique_ptr<AVPacket, PacketFreer> packet_;
  std::unique_ptr<AVFrame, FrameFreer> frame_;
  bool counted_ = false;               // positions counted from packets (the piece's choice)
  int64_t first_ts_ = AV_NOPTS_VALUE;  // timed: timestamp of the first packet
  int64_t first_pos_ = -1;             // and its position
  int64_t seek_decoded_ = 0;   // samples decoded since the last seek, before its target
  bool seek_reached_ = false;  // the last seek's target has come out of the decoder
  bool draining_ = false;
  int64_t packet_pos_ = -1;  // file position of the packet last sent to the decoder
  int64_t landing_ = -1;     // counted: where the first packet after a byte seek must start
};

// The generic FFmpeg source: open, decode, resample, seek to a sample, warm up. What a
// container needs for exact lengths and seeks is its piece's (media/formats/Container.h); this
// file names no container or codec. The open and the file are FfmpegFile's (FfmpegFile.h), the
// conversion to the device's format the Converter's (Converter.h), the decoding FrameDecoder's;
// here the landing on a sample, and handing out the sound from there.
//
// Threads: one at a time (media/decoder/AudioSource.h), plus whatever background pass the file's
// piece runs, which reaches the decoder only through the piece's own calls.
class FfmpegSource : public AudioSource, private FrameDecoder {
 public:
  explicit FfmpegSource(const std::string &path) : FrameDecoder(path) { Open(); }

  AudioFormat NativeFormat() const override { return native_; }
  void SetOutputFormat(AudioFormat format) override {
    if (format.rate <= 0 || format.channels <= 0) format = native_;
    converter_.SetOutput(format);
    SeekToSample(target_);
  }
  AudioFormat OutputFormat() const override { return converter_.Output(); }
  std::string Fault() const override { return fault_; }
  int64_t AwaitedPassProgress() const override {
    DecoderStats stats;
    rules_->AddStats(stats, false);
    return stats.index_awaited >= 0 ? stats.indexed_samples : -1;
  }
  int64_t PassProgress() const override {
    DecoderStats stats;
    rules_->AddStats(stats, false);
    return stats.length_final ? -1 : stats.indexed_samples;
  }
  int64_t LengthMs() const override { return rules_->Length() * 1000 / native_.rate; }
  bool LengthFinal() const override { return rules_->LengthFinal(); }
  void SetOnLengthFinal(std::function<void()> on_final) override {
    rules_->SetOnFinal(std::move(on_final));
  }

  bool SeekMs(int64_t ms) override {
    if (ms < 0) return false;
    // A length not yet final may be longer or shorter: the pass checks past the target first
    // (past a length it may make longer, to its end).
    if (!rules_->LengthFinal()) rules_->Reach(ms * native_.rate / 1000);
    if (ms > LengthMs() && !rules_->LengthFinal()) rules_->WaitFinal();
    if (ms > LengthMs()) return false;
    return SeekToSample(ms * native_.rate / 1000);
  }

  size_t Read(float *dst, size_t frames) override {
    size_t done = 0;
    const size_t ch = static_cast<size_t>(converter_.Output().channels);
    while (done < frames) {
      if (const size_t n = converter_.Take(dst + done * ch, frames - done)) {
        done += n;
        continue;
      }
      if (!DecodeMore()) break;
    }
    return done;
  }

  DecoderStats Stats(bool wait_for_index) const {
    DecoderStats stats;
    stats.estimated_ms = estimated_ms_;
    stats.open_bytes_read = open_bytes_read_;
    rules_->AddStats(stats, wait_for_index);
    stats.length_samples = rules_->Length();
    if (const int64_t at = rules_->FinalAt(); at > 0)
      stats.final_after_ms = double(at - opened_at_) / 1e6;
    stats.seek_decoded_samples = seek_decoded_;
    return stats;
  }

 private:
  // The source at the first sample.
  void Open() {
    converter_.SetOutput(native_);
    preroll_ = rules_->WarmUp();

    // A piece that lands the seeks itself has found the length without the timestamps.
    if (!counted_ && !rules_->Repositions()) OpenTimed();
    if (rules_->LengthFinal() && rules_->Length() <= 0) Fail(kNoSound);
    if (!SeekToSample(0)) Fail(kNotSound, AVERROR_INVALIDDATA);
    if (format_->pb) open_bytes_read_ += format_->pb->bytes_read;
  }

  // Exact timestamps: the first frame's start and the last frame's end give the length, which
  // the piece completes (joins).
  void OpenTimed() {
    first_ts_ = AV_NOPTS_VALUE;
    if (!NextFrame(kFirstFramePackets)) Fail(kNotSound, AVERROR_INVALIDDATA);
    start_ = frame_->pts == AV_NOPTS_VALUE ? 0 : TsToSamples(frame_->pts);
    if (rules_->GuessesAfterSeek()) start_by_data_ = rules_->StartsByData(*this, first_pos_);
    int64_t hint = 0;
    if (st_->duration != AV_NOPTS_VALUE)
      hint = av_rescale_q(st_->duration, st_->time_base, AVRational{1, native_.rate});
    else if (format_->duration != AV_NOPTS_VALUE)
      hint = av_rescale(format_->duration, native_.rate, AV_TIME_BASE);
    for (int64_t back = int64_t{kTailMs} * native_.rate / 1000;; back *= 4) {
      const int64_t from = std::max<int64_t>(0, hint - back);
      if (from > 0 ? SeekDemuxer(start_ + from) : SeekDemuxer(AV_NOPTS_VALUE)) {
        int64_t last_end = -1;
        while (NextFrame(0))
          last_end = (frame_->pts == AV_NOPTS_VALUE ? last_end : TsToSamples(frame_->pts)) +
                     frame_->nb_samples;
        if (last_end > start_ || from == 0) {
          rules_->Timed(start_, last_end - start_);
          return;
        }
      }
      if (from == 0) Fail(kNotSound, AVERROR_INVALIDDATA);
    }
  }

  int64_t TsToSamples(int64_t ts) const {
    return av_rescale_q_rnd(ts, st_->time_base, AVRational{1, native_.rate},
                            static_cast<AVRounding>(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX));
  }

  // Seeks the demuxer so that reading starts at or before the stream sample (in stream
  // timestamps' scale) `sample`, or at the very start for AV_NOPTS_VALUE; with a fresh decoder.
  bool SeekDemuxer(int64_t sample) {
    int err;
    if (sample == AV_NOPTS_VALUE) {
      err = start_by_data_
                ? av_seek_frame(format_.get(), stream_, INT64_MIN, AVSEEK_FLAG_BACKWARD)
            : first_ts_ != AV_NOPTS_VALUE
                ? avformat_seek_file(format_.get(), stream_, INT64_MIN, first_ts_, first_ts_, 0)
                : av_seek_frame(format_.get(), stream_, INT64_MIN, AVSEEK_FLAG_BACKWARD);
      if (err < 0) err = avformat_seek_file(format_.get(), -1, INT64_MIN, 0, 0, 0);
    } else {
      const int64_t ts = av_rescale_q(sample, AVRational{1, native_.rate}, st_->time_base);
      err = avformat_seek_file(format_.get(), stream_, INT64_MIN, ts, ts, 0);
    }
    draining_ = false;
    return FreshCodec() && err >= 0;
  }



  // Moves the demuxer and decoder to decode from before `target` and decodes the first frame.
  bool Reposition(int64_t target) {
    converter_.Restart();
    ended_ = false;
    if (rules_->Repositions()) return RepositionByPiece(target);
    if (counted_) {
      // Positions on the counted timeline are raw decoder samples shifted by the delay.
      const int64_t skip = rules_->SkipStart();
      const IndexEntry entry = rules_->At(target + skip - preroll_);
      if (av_seek_frame(format_.get(), stream_, entry.pos, AVSEEK_FLAG_BYTE) < 0) return false;
      if (!FreshCodec()) return false;
      draining_ = false;
      landing_ = entry.pos;
      next_ = entry.sample - skip;
      return NextFrame(kFirstFramePackets);
    }
    // From the very start no join lies before the position (nor any wait for the joins).
    const TimestampJumps jumps = target - preroll_ > 0 ? rules_->Jumps(target) : TimestampJumps{};
    if (rules_->Repositions()) return RepositionByPiece(target);  // found while it waited
    const bool guessed = rules_->GuessesAfterSeek();
    for (int64_t back = preroll_;; back = back * 2 + native_.rate) {
      const bool from_start = target - back <= 0;
      const int64_t from = target - back;
      if (!SeekDemuxer(from_start ? AV_NOPTS_VALUE : start_ + from - jumps.AtSample(from))) {
        if (from_start) return false;
        continue;
      }
      if (!NextFrame(kFirstFramePackets)) {
        if (from_start) return false;
        continue;
      }
      // Where the demuxer times the packets it lands on by a guess, the position is taken
      // from the next packet read at another position on.
      bool timed = true;
      for (const int64_t landed = packet_pos_;
           timed && guessed && !from_start && packet_pos_ == landed;)
        timed = NextFrame(kFirstFramePackets);
      // Where the demuxer times a single packet off now and then, the position is taken from a
      // frame that follows on from the one before.
      for (int64_t pts = frame_->pts, n = frame_->nb_samples;
           timed && rules_->TimesSinglePacketsOff() && !from_start && pts != AV_NOPTS_VALUE;
           pts = frame_->pts, n = frame_->nb_samples)
        if (!(timed = NextFrame(kFirstFramePackets)) ||
            (frame_->pts != AV_NOPTS_VALUE && TsToSamples(frame_->pts) == TsToSamples(pts) + n))
          break;
      if (!timed || (!from_start && jumps.IsJoin(packet_pos_))) continue;
      next_ = frame_->pts == AV_NOPTS_VALUE
                  ? 0
                  : TsToSamples(frame_->pts) - start_ + jumps.AtPos(packet_pos_);
      if (next_ <= target || from_start) return true;
    }
  }

  // Where the piece lands the seeks itself; the decoder then decodes on from where it left it.
  bool RepositionByPiece(int64_t target) {
    if (!rules_->Reposition(*this, target, next_)) return false;
    draining_ = false;
    return NextFrame(kFirstFramePackets);
  }






  bool SeekToSample(int64_t target) {
    target_ = target;
    seek_decoded_ = 0;
    seek_reached_ = false;
    if (Failed() || !Reposition(target) || Failed()) {
      ended_ = true;
      converter_.Drop();
      return false;
    }
    Take();
    return true;
  }

  // Converts the part of frame_ (which starts at next_) that lies in [target_, the end).
  void Take() {
    const int64_t n = frame_->nb_samples;
    // A length not yet final may still grow past this frame: the pass ends first.
    if (next_ + n > rules_->Length() && !rules_->LengthFinal()) rules_->WaitFinal();
    const int64_t end = rules_->Length();
    const int64_t from = std::clamp<int64_t>(target_ - next_, 0, n);
    const int64_t to = std::clamp<int64_t>(end - next_, 0, n);
    if (!seek_reached_ && from < n) {
      seek_decoded_ -= n - from;
      seek_reached_ = true;
    }
    next_ += n;
    if (to > from) converter_.Convert(frame_.get(), from, to);
    if (next_ >= end) Finish();
  }

  void Finish() {
    if (ended_) return;
    ended_ = true;
    converter_.Flush();
  }

  // Decodes until some output is pending; false at the end of the media.
  bool DecodeMore() {
    while (!ended_ && converter_.Empty()) {
      if (NextFrame(0))
        Take();
      else
        Finish();
    }
    return !converter_.Empty();
  }

  Converter converter_;
  int64_t preroll_ = 0;
  int64_t start_ = 0;           // timed: stream sample of the first decoded sample
  bool start_by_data_ = false;  // timed: the start is sought as the data start (StartsByData)
  int64_t target_ = 0;  // first sample to hand out after the last seek
  int64_t next_ = 0;    // position of frame_'s first sample until it is taken
  bool ended_ = false;
};

}  // namespace

namespace {

// FFmpeg's own callback takes its time over each message before finding it too chatty, and
// a reader may send one for each packet as it builds its index (17 million at 100 hours).
void QuietLog(void *context, int level, const char *format, va_list args) {
  if (level <= AV_LOG_FATAL) av_log_default_callback(context, level, format, args);
}

}  // namespace

std::unique_ptr<AudioSource> OpenAudioFile(const std::string &path) {
  static std::once_flag quiet;
  std::call_once(quiet, [] {
    av_log_set_level(AV_LOG_FATAL);
    av_log_set_callback(QuietLog);
    FfmpegAllowance::SetBase();
  });
  return std::make_unique<FfmpegSource>(path);
}

DecoderStats StatsOf(const AudioSource &source, bool wait_for_index) {
  const auto *own = dynamic_cast<const FfmpegSource *>(&source);
  return own ? own->Stats(wait_for_index) : DecoderStats{};
}
