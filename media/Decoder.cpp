#include "media/Decoder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "media/Exceptions.h"
#include "media/FfmpegAllowance.h"
#include "media/FfmpegNames.h"
#include "media/IndexBuilder.h"
#include "media/Mp3InfoHeader.h"
#include "media/Mp3Scan.h"
#include "media/Mp4Edits.h"
#include "media/PacketIndex.h"
#include "media/TimestampJumps.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

namespace {

// Texts of a failed open; FFmpeg's own text follows after a colon.
constexpr const char *kMissing = "The file does not exist";
constexpr const char *kUnreadable = "The file cannot be read";
constexpr const char *kNotSound = "The file is not a sound file that can be played";
constexpr const char *kNoSound = "The file has no sound in it";

// Sample rates a sound card could play. Converting from a header's nonsense rate takes
// seconds to set up from hundreds of MHz, and from 1 Hz turns each decoded frame into
// gigabytes at the card's rate; neither plays anything sensible.
constexpr int kMinRate = 1000;
constexpr int kMaxRate = 768000;

bool PlayableRate(int rate) {
  return rate >= kMinRate && rate <= kMaxRate;
}

// Seek index spacing: a seek decodes at most this much before its own warm-up.
constexpr int kIndexSpacingMs = 250;
// Entries FFmpeg's own seek index may hold where ours is used.
constexpr unsigned kFfmpegIndexEntries = 64;
// Warm-up decoded before a seek target, so that what the decoder carries from frame to frame
// (mp3 bit reservoir and filterbank, AAC and Vorbis overlap, Opus prediction) is the same as
// in a straight decode when the target comes out. An mp3 frame's data may start up to 511
// bytes back, several frames at low bitrates.
constexpr int kMp3PrerollFrames = 10;
constexpr int kDefaultPrerollSamples = 8192;
// At open the first sound must come within this many packets, else the file is taken as noise.
constexpr int kFirstFramePackets = 64;
// Byte positions at which a flac's frame numbers are read to find joined parts: a join lies
// unseen only where every probe after it finds a frame number above the one before.
constexpr int kJoinProbes = 32;
// Samples every AAC-LC packet decodes to.
constexpr int kAacFrame = 1024;
// Where the length is read from the timestamps, decoding starts this far before the end.
constexpr int kTailMs = 3000;

struct FormatCloser {
  void operator()(AVFormatContext *f) const { avformat_close_input(&f); }
};
struct CodecFreer {
  void operator()(AVCodecContext *c) const { avcodec_free_context(&c); }
};
struct PacketFreer {
  void operator()(AVPacket *p) const { av_packet_free(&p); }
};
struct FrameFreer {
  void operator()(AVFrame *f) const { av_frame_free(&f); }
};
struct SwrFreer {
  void operator()(SwrContext *s) const { swr_free(&s); }
};
struct FileDescriptor {
  int fd = -1;
  ~FileDescriptor() {
    if (fd >= 0) close(fd);
  }
};

std::string AvText(int err) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(err, text, sizeof text);
  return text;
}

[[noreturn]] void Fail(const char *what, int err) {
  throw EMCIDeviceError(std::string(what) + ": " + AvText(err));
}
[[noreturn]] void Fail(const char *what) {
  throw EMCIDeviceError(what);
}

[[noreturn]] void FailOpen(const std::string &path, int err) {
  if (err == AVERROR(ENOENT) || err == AVERROR(ENOTDIR)) Fail(kMissing, err);
  if (err == AVERROR(EACCES) || err == AVERROR(EPERM) || err == AVERROR(EISDIR) ||
      err == AVERROR(EIO))
    Fail(kUnreadable, err);
  struct stat st {};
  if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0)
    throw EMCIDeviceError(std::string(kNotSound) + ": the file is empty");
  Fail(kNotSound, err);
}

class FfmpegSource : public AudioSource {
 public:
  explicit FfmpegSource(const std::string &path) : path_(path) { Open(path); }

  AudioFormat NativeFormat() const override { return native_; }
  void SetOutputFormat(AudioFormat format) override {
    if (format.rate <= 0 || format.channels <= 0) format = native_;
    output_ = format;
    swr_.reset();
    SeekToSample(target_);
  }
  AudioFormat OutputFormat() const override { return output_; }
  int64_t LengthMs() const override { return end_ * 1000 / native_.rate; }

  bool SeekMs(int64_t ms) override {
    TakeScannedLength();
    if (ms < 0 || ms > LengthMs()) return false;
    return SeekToSample(ms * native_.rate / 1000);
  }

  size_t Read(float *dst, size_t frames) override {
    size_t done = 0;
    const size_t ch = static_cast<size_t>(output_.channels);
    while (done < frames) {
      if (pending_at_ < pending_.size()) {
        const size_t n = std::min(frames - done, (pending_.size() - pending_at_) / ch);
        std::copy_n(pending_.data() + pending_at_, n * ch, dst + done * ch);
        pending_at_ += n * ch;
        done += n;
        continue;
      }
      pending_.clear();
      pending_at_ = 0;
      if (!DecodeMore()) break;
    }
    return done;
  }

  DecoderStats Stats(bool wait_for_index) const {
    DecoderStats stats;
    stats.scanned = counted_ && !index_;
    stats.from_header = index_ != nullptr;
    stats.index_bytes = scan_.Bytes();
    stats.estimated_ms = estimated_ms_;
    stats.open_bytes_read = open_bytes_read_;
    stats.length_samples = end_;
    stats.index_complete = counted_;
    stats.seek_decoded_samples = seek_decoded_;
    if (index_) {
      const IndexBuilder::Progress p = wait_for_index ? index_->WaitForEnd() : index_->Now();
      stats.index_bytes = p.bytes;
      stats.indexed_samples = p.samples;
      stats.index_awaited = p.awaited;
      stats.index_complete = p.ended && p.counts.complete;
      if (stats.index_complete) {
        stats.scanned_length = p.counts.Length();
        stats.scanned_skip_start = p.counts.skip_start;
      }
    } else if (counted_) {
      stats.indexed_samples = scan_.samples;
      stats.scanned_length = scan_.Length();
      stats.scanned_skip_start = scan_.skip_start;
    }
    return stats;
  }

 private:
  void Open(const std::string &path) {
    AVFormatContext *raw = nullptr;
    int err;
    {
      // The headers' tables grow with the file; what a header claims beyond that is refused.
      const FfmpegAllowance allowance(path);
      file_.fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      const std::optional<Mp4Edits> edits = ReadEdits();
      const bool simple = edits && SimpleEditsMayDo(*edits);
      err = OpenInput(path, simple, &raw);
      if (err >= 0 && simple && !SimpleEditsHold(*edits, raw)) {
        avformat_close_input(&raw);
        err = OpenInput(path, false, &raw);
      }
      if (err < 0) FailOpen(path, err);
      format_.reset(raw);
      if ((err = avformat_find_stream_info(raw, nullptr)) < 0) Fail(kNotSound, err);
    }

    for (unsigned i = 0; i < raw->nb_streams && stream_ < 0; ++i)
      if (raw->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) stream_ = int(i);
    if (stream_ < 0) Fail(kNoSound);
    for (unsigned i = 0; i < raw->nb_streams; ++i)
      if (int(i) != stream_) raw->streams[i]->discard = AVDISCARD_ALL;
    st_ = raw->streams[stream_];
    const AVCodecParameters *par = st_->codecpar;
    native_ = {par->sample_rate, par->ch_layout.nb_channels};
    output_ = native_;
    if (native_.rate <= 0 || native_.channels <= 0) Fail(kNotSound, AVERROR_INVALIDDATA);
    if (!PlayableRate(native_.rate))
      throw EMCIDeviceError(std::string(kNotSound) + ": its sample rate of " +
                            std::to_string(native_.rate) + " Hz is outside what sound cards play");
    if (raw->duration != AV_NOPTS_VALUE) estimated_ms_ = raw->duration / (AV_TIME_BASE / 1000);

    // mp3 timestamps after a seek are guesses from the bitrate, and so is any length taken
    // from the bitrate: there the samples are counted from the packets instead.
    counted_ = std::strcmp(raw->iformat->name, "mp3") == 0 ||
               (raw->duration_estimation_method == AVFMT_DURATION_FROM_BITRATE &&
                !(raw->iformat->flags & AVFMT_NO_BYTE_SEEK));

    ogg_ = std::strcmp(raw->iformat->name, "ogg") == 0;
    if (ogg_) FindTimestampJumps();
    // A chained ogg's length and seeks come from that pass; FFmpeg 9 only guesses its length
    // from the bitrate, and a byte seek into a part's middle finds nothing.
    if (!jumps_.links.empty()) counted_ = false;
    // A flac joined from parts keeps the first part's STREAMINFO, and each part numbers its
    // frames from 0 again: neither its length nor its seeks can come from the timestamps.
    if (!counted_ && std::strcmp(raw->iformat->name, "flac") == 0)
      counted_ = FrameNumbersRestart();

    const AVCodec *codec = avcodec_find_decoder(par->codec_id);
    if (!codec) Fail(kNotSound, AVERROR_DECODER_NOT_FOUND);
    codec_.reset(avcodec_alloc_context3(codec));
    packet_.reset(av_packet_alloc());
    frame_.reset(av_frame_alloc());
    if (!codec_ || !packet_ || !frame_) Fail(kNotSound, AVERROR(ENOMEM));
    if ((err = avcodec_parameters_to_context(codec_.get(), par)) < 0) Fail(kNotSound, err);
    codec_->pkt_timebase = st_->time_base;
    // Counted positions need every decoded sample; the trimming is done here.
    if (counted_) codec_->flags2 |= AV_CODEC_FLAG2_SKIP_MANUAL;
    if ((err = avcodec_open2(codec_.get(), codec, nullptr)) < 0) Fail(kNotSound, err);

    const int64_t frame = par->frame_size > 0 ? par->frame_size : 1152;
    if (par->codec_id == AV_CODEC_ID_MP3)
      preroll_ = kMp3PrerollFrames * frame;
    else if (par->codec_id == AV_CODEC_ID_FLAC ||
             (par->codec_id >= AV_CODEC_ID_FIRST_AUDIO && par->codec_id < AV_CODEC_ID_ADPCM_IMA_QT))
      preroll_ = 0;
    else
      preroll_ = std::max<int64_t>(par->seek_preroll, kDefaultPrerollSamples);

    std::optional<Mp3InfoHeader> header;
    if (counted_ && par->codec_id == AV_CODEC_ID_MP3 && file_.fd >= 0) header = TrustedHeader();
    if (header)
      OpenFromHeader(*header);
    else if (counted_)
      OpenCounted();
    else if (!jumps_.links.empty())
      end_ = jumps_.chained_length;  // a chain's timestamps cannot be sought
    else
      OpenTimed();
    if (ogg_ && jumps_.links.empty()) {
      // The pass counted from the first packet; positions count from the first sample.
      for (TimestampJump &jump : jumps_.jumps) jump.sample -= start_;
      end_ += jumps_.Total();
    } else if (std::strstr(raw->iformat->name, "mp4") && par->codec_id == AV_CODEC_ID_AAC &&
               par->profile == kProfileAacLow && par->frame_size == kAacFrame) {
      // mp4 joins trim each part's last packet in the container, not in the sound.
      jumps_ = IndexTimestampJumps(st_, kAacFrame, start_);
      end_ += jumps_.Total();
    }
    if (end_ <= 0) Fail(kNoSound);
    if (!SeekToSample(0)) Fail(kNotSound, AVERROR_INVALIDDATA);
    if (format_->pb) open_bytes_read_ += format_->pb->bytes_read;
  }

  // Whether the timestamps of packets at evenly spread byte positions ever fall back; leaves
  // the reader at the first packet.
  bool FrameNumbersRestart() {
    AVFormatContext *f = format_.get();
    std::unique_ptr<AVPacket, PacketFreer> packet(av_packet_alloc());
    if (!packet) return false;
    const int64_t size = avio_size(f->pb);
    int64_t first_pos = -1, last = AV_NOPTS_VALUE;
    bool restarts = false;
    for (int probe = 0; probe <= kJoinProbes && !restarts; ++probe) {
      if (probe > 0 && av_seek_frame(f, stream_, size * probe / (kJoinProbes + 1),
                                     AVSEEK_FLAG_BYTE) < 0)
        break;
      for (int packets = 0; packets < kFirstFramePackets; ++packets) {
        if (av_read_frame(f, packet.get()) < 0) break;
        const bool ours = packet->stream_index == stream_ && packet->pts != AV_NOPTS_VALUE;
        if (ours) {
          if (first_pos < 0) first_pos = packet->pos;
          restarts = last != AV_NOPTS_VALUE && packet->pts < last;
          last = packet->pts;
        }
        av_packet_unref(packet.get());
        if (ours) break;
      }
    }
    if (first_pos >= 0) av_seek_frame(f, stream_, first_pos, AVSEEK_FLAG_BYTE);
    return restarts;
  }

  // An mp4's edit lists decide how FFmpeg is to apply them (media/Mp4Edits.h).
  std::optional<Mp4Edits> ReadEdits() {
    struct stat st {};
    if (file_.fd < 0 || fstat(file_.fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return ReadWith(OwnUrl(), ReadMp4Edits);
  }

  static int OpenInput(const std::string &path, bool simple_edits, AVFormatContext **raw) {
    AVDictionary *options = nullptr;
    if (simple_edits) av_dict_set(&options, "advanced_editlist", "0", 0);
    const int err = avformat_open_input(raw, path.c_str(), nullptr, &options);
    av_dict_free(&options);
    return err;
  }

  // The mp3's own header, where the file and FFmpeg's reader agree with it: FFmpeg took its
  // duration from the same header (so it trims what the header says), and the byte count
  // matches the file.
  std::optional<Mp3InfoHeader> TrustedHeader() {
    if (std::strcmp(format_->iformat->name, "mp3") != 0) return std::nullopt;
    std::optional<Mp3InfoHeader> header = ReadHeaderOf(OwnUrl());
    if (!header || header->rate != native_.rate || st_->duration == AV_NOPTS_VALUE ||
        format_->duration_estimation_method != AVFMT_DURATION_FROM_STREAM ||
        !header->IsReadersDuration(
            av_rescale_q(st_->duration, st_->time_base, AVRational{1, native_.rate})))
      return std::nullopt;
    return header;
  }

  // A frame lost to damage inside the file leaves the header's byte count true, so the open
  // took a length the packets do not make up. Once the index thread has counted them all, the
  // length is theirs: the end then lies where the sound ends. On the decoder's thread only.
  void TakeScannedLength() {
    if (!index_ || scanned_length_taken_) return;
    const IndexBuilder::Progress p = index_->Now();
    if (!p.ended) return;
    scanned_length_taken_ = true;
    if (p.counts.complete) end_ = p.counts.Length();
  }

  // The file as the index thread opens it: the one open here, whatever became of its name.
  std::string OwnUrl() const {
    const std::string own = "/proc/self/fd/" + std::to_string(file_.fd);
    return access(own.c_str(), R_OK) == 0 ? own : path_;
  }

  // The mp3 header read through a reader of its own, so the demuxer's stays where it is.
  std::optional<Mp3InfoHeader> ReadHeaderOf(const std::string &url) {
    return ReadWith(url, ReadMp3InfoHeader);
  }

  // What `reader` (a function of a read-at and the file's size) finds in the file at `url`,
  // read through a reader of its own; nothing when it cannot be opened.
  template <class Reader>
  auto ReadWith(const std::string &url, Reader reader) -> decltype(reader({}, 0)) {
    AVIOContext *pb = nullptr;
    if (avio_open2(&pb, url.c_str(), AVIO_FLAG_READ, nullptr, nullptr) < 0) return std::nullopt;
    auto read = [pb](int64_t pos, uint8_t *dst, size_t size) -> int64_t {
      if (avio_seek(pb, pos, SEEK_SET) < 0) return -1;
      return avio_read(pb, dst, static_cast<int>(size));
    };
    auto found = reader(read, avio_size(pb));
    open_bytes_read_ += pb->bytes_read;
    avio_closep(&pb);
    return found;
  }

  // Length from the header; the seek index is built on a thread of its own from here on. Its
  // first entry is the first packet, read here, so the first sound needs no wait.
  void OpenFromHeader(const Mp3InfoHeader &header) {
    format_->max_index_size = kFfmpegIndexEntries * sizeof(AVIndexEntry);
    IndexEntry first{-1, -1};
    for (int packets = 0; first.pos < 0 && packets < kFirstFramePackets &&
                          av_read_frame(format_.get(), packet_.get()) >= 0;
         ++packets) {
      if (packet_->stream_index == stream_ && PacketSamples(st_, packet_.get()) > 0)
        first = {0, packet_->pos};
      av_packet_unref(packet_.get());
    }
    if (first.pos < 0) Fail(kNoSound);
    scan_.samples = header.samples;
    scan_.skip_start = header.skip_start;
    scan_.skip_end = header.skip_end;
    end_ = header.Length();
    index_ = std::make_unique<IndexBuilder>(OwnUrl(), IndexSpacing(), first, header.samples);
  }

  int64_t IndexSpacing() const { return int64_t{kIndexSpacingMs} * native_.rate / 1000; }

  // Packet scan: the length is the packets' sum less the trimming they announce.
  void OpenCounted() {
    // Seeks go by byte through our own index, so FFmpeg's (up to 1 MB per stream, built as
    // packets are read) is only held down.
    format_->max_index_size = kFfmpegIndexEntries * sizeof(AVIndexEntry);
    const int64_t spacing = IndexSpacing();
    // mp3 is framed by our own scan, which reads the same bytes with far less work and hands
    // over to ScanPackets where it cannot be sure to agree.
    if (std::strcmp(format_->iformat->name, "mp3") == 0)
      scan_ = ScanMp3Packets(format_.get(), stream_, spacing);
    else
      scan_ = ScanPackets(format_.get(), stream_, spacing);
    if (scan_.index.empty()) Fail(kNoSound);
    end_ = scan_.Length();
  }

  // Exact timestamps: the first frame's start and the last frame's end give the length.
  void OpenTimed() {
    first_ts_ = AV_NOPTS_VALUE;
    if (!NextFrame(kFirstFramePackets)) Fail(kNotSound, AVERROR_INVALIDDATA);
    start_ = frame_->pts == AV_NOPTS_VALUE ? 0 : TsToSamples(frame_->pts);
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
          end_ = last_end - start_;
          return;
        }
      }
      if (from == 0) Fail(kNotSound, AVERROR_INVALIDDATA);
    }
  }

  // Ogg times each page by its granule, and parts joined into one file are timed from where
  // the previous part's trimmed sound ends: only a pass over all packets finds the joins. It
  // reads through a reader of its own from the start, as after a seek ogg guesses the first
  // page's timestamps.
  void FindTimestampJumps() {
    AVFormatContext *raw = nullptr;
    if (avformat_open_input(&raw, OwnUrl().c_str(), nullptr, nullptr) < 0) return;
    std::unique_ptr<AVFormatContext, FormatCloser> own(raw);
    if (avformat_find_stream_info(raw, nullptr) < 0 || unsigned(stream_) >= raw->nb_streams)
      return;
    for (unsigned i = 0; i < raw->nb_streams; ++i)
      if (int(i) != stream_) raw->streams[i]->discard = AVDISCARD_ALL;
    jumps_ = ScanTimestampJumps(raw, stream_, 0);
    if (raw->pb) open_bytes_read_ += raw->pb->bytes_read;
  }

  int64_t TsToSamples(int64_t ts) const {
    return av_rescale_q_rnd(ts, st_->time_base, AVRational{1, native_.rate},
                            static_cast<AVRounding>(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX));
  }

  // Seeks the demuxer so that reading starts at or before the stream sample (in stream
  // timestamps' scale) `sample`, or at the very start for AV_NOPTS_VALUE; flushes the decoder.
  bool SeekDemuxer(int64_t sample) {
    int err;
    if (sample == AV_NOPTS_VALUE) {
      err = first_ts_ != AV_NOPTS_VALUE
                ? avformat_seek_file(format_.get(), stream_, INT64_MIN, first_ts_, first_ts_, 0)
                : av_seek_frame(format_.get(), stream_, INT64_MIN, AVSEEK_FLAG_BACKWARD);
      if (err < 0) err = avformat_seek_file(format_.get(), -1, INT64_MIN, 0, 0, 0);
    } else {
      const int64_t ts = av_rescale_q(sample, AVRational{1, native_.rate}, st_->time_base);
      err = avformat_seek_file(format_.get(), stream_, INT64_MIN, ts, ts, 0);
    }
    avcodec_flush_buffers(codec_.get());
    draining_ = false;
    return err >= 0;
  }

  // Decodes the next frame of the stream into frame_. With a packet limit, gives up when that
  // many packets brought none. False at the end or on an error.
  bool NextFrame(int packet_limit) {
    int packets = 0;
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
        draining_ = true;
        avcodec_send_packet(codec_.get(), nullptr);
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
        if (first_ts_ == AV_NOPTS_VALUE) first_ts_ = packet_->pts;
        packet_pos_ = packet_->pos;
        uncounted = counted_ && PacketSamples(st_, packet_.get()) == 0;
        err = avcodec_send_packet(codec_.get(), packet_.get());
      }
      av_packet_unref(packet_.get());
      // The scan counted this packet as nothing (mp3 junk in front of a frame, which the
      // decoder refuses): the sound goes on with the next one, as in a straight decode.
      if (err == AVERROR_INVALIDDATA && uncounted) continue;
      if (err < 0 && err != AVERROR(EAGAIN)) return false;
    }
  }

  // Moves the demuxer and decoder to decode from before `target` and decodes the first frame.
  bool Reposition(int64_t target) {
    swr_in_ = {};
    pending_.clear();
    pending_at_ = 0;
    ended_ = false;
    if (!jumps_.links.empty()) return RepositionInChain(target);
    if (counted_) {
      // Positions on the counted timeline are raw decoder samples shifted by the delay.
      const int64_t from = target + scan_.skip_start - preroll_;
      const IndexEntry entry = index_ ? index_->At(from) : scan_.At(from);
      if (av_seek_frame(format_.get(), stream_, entry.pos, AVSEEK_FLAG_BYTE) < 0) return false;
      avcodec_flush_buffers(codec_.get());
      draining_ = false;
      landing_ = entry.pos;
      next_ = entry.sample - scan_.skip_start;
      return NextFrame(kFirstFramePackets);
    }
    for (int64_t back = preroll_;; back = back * 2 + native_.rate) {
      const bool from_start = target - back <= 0;
      const int64_t from = target - back;
      if (!SeekDemuxer(from_start ? AV_NOPTS_VALUE : start_ + from - jumps_.AtSample(from))) {
        if (from_start) return false;
        continue;
      }
      if (!NextFrame(kFirstFramePackets)) {
        if (from_start) return false;
        continue;
      }
      // Ogg times the packets of the first page after a seek from a guessed block size, so
      // the position is taken from the next page on.
      bool timed = true;
      for (const int64_t landed = packet_pos_;
           timed && ogg_ && !from_start && packet_pos_ == landed;)
        timed = NextFrame(kFirstFramePackets);
      if (!timed || (!from_start && jumps_.IsJoin(packet_pos_))) continue;
      next_ = frame_->pts == AV_NOPTS_VALUE
                  ? 0
                  : TsToSamples(frame_->pts) - start_ + jumps_.AtPos(packet_pos_);
      if (next_ <= target || from_start) return true;
    }
  }

  // In a chained ogg: reads from the first page of the part that holds the warm-up before
  // `target` and counts the packets up to it. The decoder is handed the packet before the first
  // that sounds there, which yields nothing.
  bool RepositionInChain(int64_t target) {
    const int64_t from = std::max<int64_t>(0, target - preroll_);
    const auto &links = jumps_.links;
    auto link = std::upper_bound(links.begin(), links.end(), from,
                                 [](int64_t v, const OggLink &l) { return v < l.sample; });
    if (link != links.begin()) --link;
    if (!ReopenChain() || av_seek_frame(format_.get(), stream_, link->from, AVSEEK_FLAG_BYTE) < 0)
      return false;
    avcodec_flush_buffers(codec_.get());
    draining_ = false;
    std::unique_ptr<AVPacket, PacketFreer> held(av_packet_alloc());
    if (!held) return false;
    for (int packets = 0; held->pos != link->pos; ++packets) {
      av_packet_unref(held.get());
      if (packets > kFirstFramePackets || !ReadOwnPacket(held.get()) || held->pos > link->pos)
        return false;
    }
    PacketCounter count(st_);
    count.Next(held.get());
    int64_t at = link->sample;  // where the sound of the packet after `held` starts
    while (ReadOwnPacket(packet_.get())) {
      const int64_t n = count.Next(packet_.get());
      if (at + n > from) break;
      av_packet_unref(held.get());
      av_packet_move_ref(held.get(), packet_.get());
      at += n;
    }
    const bool sent = avcodec_send_packet(codec_.get(), held.get()) >= 0 &&
                      (!packet_->data || avcodec_send_packet(codec_.get(), packet_.get()) >= 0);
    av_packet_unref(packet_.get());
    next_ = at;
    return sent && NextFrame(kFirstFramePackets);
  }

  // A new reader for a chained ogg: once FFmpeg 9's has read on into a later part, it finds
  // the packets of an earlier one no more.
  bool ReopenChain() {
    AVFormatContext *raw = nullptr;
    {
      const FfmpegAllowance allowance(path_);
      if (avformat_open_input(&raw, OwnUrl().c_str(), nullptr, nullptr) < 0) return false;
      format_.reset(raw);
      if (avformat_find_stream_info(raw, nullptr) < 0) return false;
    }
    if (unsigned(stream_) >= raw->nb_streams) return false;
    for (unsigned i = 0; i < raw->nb_streams; ++i)
      if (int(i) != stream_) raw->streams[i]->discard = AVDISCARD_ALL;
    st_ = raw->streams[stream_];
    chain_pos_ = -1;
    return true;
  }

  // Whether `packet` is of the stream played. After a byte seek into a chained ogg, FFmpeg 9
  // takes each part it meets for a stream of its own.
  bool Ours(const AVPacket *packet) const {
    return packet->stream_index == stream_ ||
           (!jumps_.links.empty() && unsigned(packet->stream_index) < format_->nb_streams &&
            format_->streams[packet->stream_index]->codecpar->codec_id == st_->codecpar->codec_id);
  }

  // av_read_frame, except that in a chained ogg it reads on into the next part where FFmpeg 9
  // (after a byte seek) stops at the end of one.
  int ReadPacket(AVPacket *packet) {
    int err = av_read_frame(format_.get(), packet);
    if (err < 0 && !jumps_.links.empty()) {
      const auto &links = jumps_.links;
      const auto next = std::upper_bound(links.begin(), links.end(), chain_pos_,
                                         [](int64_t v, const OggLink &l) { return v < l.pos; });
      if (next != links.end() && ReopenChain() &&
          av_seek_frame(format_.get(), stream_, next->from, AVSEEK_FLAG_BYTE) >= 0)
        err = av_read_frame(format_.get(), packet);
    }
    if (err >= 0 && Ours(packet)) chain_pos_ = packet->pos;
    return err;
  }

  // The next packet of our stream into `packet`; false at the end or on an error.
  bool ReadOwnPacket(AVPacket *packet) {
    while (ReadPacket(packet) >= 0) {
      if (Ours(packet)) return true;
      av_packet_unref(packet);
    }
    return false;
  }

  bool SeekToSample(int64_t target) {
    target_ = target;
    seek_decoded_ = 0;
    seek_reached_ = false;
    if (!Reposition(target)) {
      ended_ = true;
      return false;
    }
    Take();
    return true;
  }

  // Converts the part of frame_ (which starts at next_) that lies in [target_, end_).
  void Take() {
    const int64_t n = frame_->nb_samples;
    const int64_t from = std::clamp<int64_t>(target_ - next_, 0, n);
    const int64_t to = std::clamp<int64_t>(end_ - next_, 0, n);
    if (!seek_reached_ && from < n) {
      seek_decoded_ -= n - from;
      seek_reached_ = true;
    }
    next_ += n;
    if (to > from) Convert(from, to);
    if (next_ >= end_) Finish();
  }

  void Convert(int64_t from, int64_t to) {
    if (!ConfigureSwr()) return;
    const auto fmt = static_cast<AVSampleFormat>(frame_->format);
    const int bytes = av_get_bytes_per_sample(fmt);
    const int ch = frame_->ch_layout.nb_channels;
    std::vector<const uint8_t *> in;
    if (av_sample_fmt_is_planar(fmt))
      for (int c = 0; c < ch; ++c) in.push_back(frame_->extended_data[c] + from * bytes);
    else
      in.push_back(frame_->extended_data[0] + from * bytes * ch);
    Emit(in.data(), static_cast<int>(to - from));
  }

  // Runs swr on `count` input frames (none: flush) and appends to pending_.
  void Emit(const uint8_t **in, int count) {
    const int room = swr_get_out_samples(swr_.get(), count);
    if (room <= 0) return;
    const size_t old = pending_.size();
    pending_.resize(old + size_t(room) * size_t(output_.channels));
    auto *out = reinterpret_cast<uint8_t *>(pending_.data() + old);
    const int got = swr_convert(swr_.get(), &out, room, in, count);
    pending_.resize(old + size_t(std::max(got, 0)) * size_t(output_.channels));
  }

  bool ConfigureSwr() {
    const SwrInput in{frame_->format, frame_->sample_rate, frame_->ch_layout.nb_channels};
    if (swr_ && in == swr_in_) return true;
    if (!PlayableRate(in.rate)) return false;  // a frame's own rate, past the header
    AVChannelLayout in_layout{}, out_layout{};
    if (frame_->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
      av_channel_layout_default(&in_layout, in.channels);
    else
      av_channel_layout_copy(&in_layout, &frame_->ch_layout);
    av_channel_layout_default(&out_layout, output_.channels);
    SwrContext *swr = nullptr;
    int err = swr_alloc_set_opts2(&swr, &out_layout, AV_SAMPLE_FMT_FLT, output_.rate, &in_layout,
                                  static_cast<AVSampleFormat>(in.format), in.rate, 0, nullptr);
    av_channel_layout_uninit(&in_layout);
    av_channel_layout_uninit(&out_layout);
    swr_.reset(swr);
    if (err < 0 || swr_init(swr) < 0) {
      swr_.reset();
      return false;
    }
    swr_in_ = in;
    return true;
  }

  void Finish() {
    if (ended_) return;
    ended_ = true;
    if (swr_) Emit(nullptr, 0);
  }

  // Decodes until some output is pending; false at the end of the media.
  bool DecodeMore() {
    while (!ended_ && pending_.empty()) {
      if (NextFrame(0))
        Take();
      else
        Finish();
    }
    return !pending_.empty();
  }

  struct SwrInput {
    int format = -1, rate = 0, channels = 0;
    bool operator==(const SwrInput &) const = default;
  };

  std::unique_ptr<AVFormatContext, FormatCloser> format_;
  std::unique_ptr<AVCodecContext, CodecFreer> codec_;
  std::unique_ptr<AVPacket, PacketFreer> packet_;
  std::unique_ptr<AVFrame, FrameFreer> frame_;
  std::unique_ptr<SwrContext, SwrFreer> swr_;
  SwrInput swr_in_;

  int stream_ = -1;
  AVStream *st_ = nullptr;
  AudioFormat native_, output_;
  int64_t estimated_ms_ = -1;
  bool counted_ = false;
  bool ogg_ = false;
  PacketScan scan_;
  int64_t preroll_ = 0;
  int64_t start_ = 0;                  // timed: stream sample of the first decoded sample
  int64_t first_ts_ = AV_NOPTS_VALUE;  // timed: timestamp of the first packet
  int64_t end_ = 0;                    // length in samples
  TimestampJumps jumps_;               // timed: where the timestamps fall behind
  int64_t chain_pos_ = -1;             // chained ogg: where the packet last read lies

  int64_t target_ = 0;  // first sample to hand out after the last seek
  int64_t next_ = 0;    // position of frame_'s first sample until it is taken
  int64_t seek_decoded_ = 0;   // samples decoded since the last seek, before its target
  bool seek_reached_ = false;  // the last seek's target has come out of the decoder
  bool draining_ = false;
  int64_t packet_pos_ = -1;  // file position of the packet last sent to the decoder
  int64_t landing_ = -1;     // counted: where the first packet after a byte seek must start
  bool ended_ = false;
  std::vector<float> pending_;
  size_t pending_at_ = 0;

  const std::string path_;
  int64_t open_bytes_read_ = 0;
  bool scanned_length_taken_ = false;
  FileDescriptor file_;  // the file itself, for its header and for the index thread
  // Last, so that it is gone before the file it reads is closed.
  std::unique_ptr<IndexBuilder> index_;
};

}  // namespace

std::unique_ptr<AudioSource> OpenAudioFile(const std::string &path) {
  static std::once_flag quiet;
  std::call_once(quiet, [] {
    av_log_set_level(AV_LOG_FATAL);
    FfmpegAllowance::SetBase();
  });
  return std::make_unique<FfmpegSource>(path);
}

DecoderStats StatsOf(const AudioSource &source, bool wait_for_index) {
  const auto *own = dynamic_cast<const FfmpegSource *>(&source);
  return own ? own->Stats(wait_for_index) : DecoderStats{};
}
