#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <future>
#include <condition_variable>
#include <functional>
#include <map>
#include <random>

#include "media/AudioSource.h"
#include "media/Decoder.h"
#include "media/Exceptions.h"
#include "media/FfmpegAllowance.h"
#include "media/IndexBuilder.h"
#include "media/PacketIndex.h"
#include "media/TimestampJumps.h"
#include "media/formats/OggPages.h"
#include "tests/support/Fixtures.h"
#include "tests/support/OtherEncoders.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswresample/swresample.h>
}

namespace {

constexpr int64_t kToneMs = 6000;
// Most sound a seek seconds away from any join may decode before its target, in milliseconds:
// the warm-up and up to two ogg pages of a second each, on each of two tries where the first
// lands past the target (the second a second and twice the warm-up further back); near a join
// ogg tries further back again. A seek that counts the joins before it wrongly starts as far
// back as the joins miscounted add up to.
constexpr int64_t kSeekDecodesAtMostMs = 6000;

struct Sound {
  int rate = 0;
  int channels = 0;
  std::vector<float> samples;  // interleaved
  int64_t Frames() const { return int64_t(samples.size()) / channels; }
};

// The reference: FFmpeg's plain decode from the start, converted to interleaved float.
Sound StraightDecode(const std::string &path) {
  Sound out;
  AVFormatContext *fmt = nullptr;
  if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) return out;
  avformat_find_stream_info(fmt, nullptr);
  const int si = av_find_best_stream(fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  const AVCodecParameters *par = fmt->streams[si]->codecpar;
  const AVCodec *codec = avcodec_find_decoder(par->codec_id);
  AVCodecContext *dec = avcodec_alloc_context3(codec);
  avcodec_parameters_to_context(dec, par);
  dec->pkt_timebase = fmt->streams[si]->time_base;
  avcodec_open2(dec, codec, nullptr);
  out.rate = par->sample_rate;
  out.channels = par->ch_layout.nb_channels;
  AVPacket *pkt = av_packet_alloc();
  AVFrame *frame = av_frame_alloc();
  SwrContext *swr = nullptr;
  auto drain = [&] {
    while (avcodec_receive_frame(dec, frame) == 0) {
      if (!swr) {
        AVChannelLayout layout{};
        av_channel_layout_default(&layout, out.channels);
        swr_alloc_set_opts2(&swr, &layout, AV_SAMPLE_FMT_FLT, out.rate, &frame->ch_layout,
                            AVSampleFormat(frame->format), frame->sample_rate, 0, nullptr);
        swr_init(swr);
      }
      const size_t old = out.samples.size();
      out.samples.resize(old + size_t(frame->nb_samples * out.channels));
      auto *dst = reinterpret_cast<uint8_t *>(out.samples.data() + old);
      swr_convert(swr, &dst, frame->nb_samples, const_cast<const uint8_t **>(frame->extended_data),
                  frame->nb_samples);
    }
  };
  while (av_read_frame(fmt, pkt) >= 0) {
    if (pkt->stream_index == si) avcodec_send_packet(dec, pkt);
    av_packet_unref(pkt);
    drain();
  }
  avcodec_send_packet(dec, nullptr);
  drain();
  swr_free(&swr);
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&dec);
  avformat_close_input(&fmt);
  return out;
}

std::vector<float> ReadFrames(AudioSource &src, int64_t frames) {
  const int ch = src.OutputFormat().channels;
  std::vector<float> out(size_t(frames * ch));
  size_t got = 0;
  while (got < size_t(frames)) {
    const size_t n = src.Read(out.data() + got * ch, size_t(frames) - got);
    if (n == 0) break;
    got += n;
  }
  out.resize(got * ch);
  return out;
}

// The shift of `got` against `want` from `at` on (in frames, of the first channel) that
// matches best, searched within +-max_lag: the cross-correlation's peak, found as the
// smallest squared difference, which tones separate far better than the product sum.
int BestLag(const std::vector<float> &got, const Sound &want, int64_t at, int max_lag) {
  const int ch = want.channels;
  const int64_t n = std::min<int64_t>(int64_t(got.size()) / ch, 2048);
  int best = max_lag + 1;
  double best_err = 1e300;
  for (int lag = -max_lag; lag <= max_lag; ++lag) {
    double err = 0;
    for (int64_t i = 0; i < n; ++i) {
      const int64_t j = at + i + lag;
      const float w = j >= 0 && j < want.Frames() ? want.samples[size_t(j * ch)] : 0.f;
      const float d = got[size_t(i * ch)] - w;
      err += double(d) * d;
    }
    if (err < best_err) best_err = err, best = lag;
  }
  return best;
}

float MaxDiff(const std::vector<float> &got, const Sound &want, int64_t at) {
  float worst = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    const size_t j = size_t(at * want.channels) + i;
    worst = std::max(worst, std::abs(got[i] - (j < want.samples.size() ? want.samples[j] : 0.f)));
  }
  return worst;
}

struct Format {
  const char *name;
  const char *file;
  std::vector<std::string> args;  // ffmpeg arguments after the tone input
  float tolerance;                // largest sample difference after a seek (lossless: 0)
  int64_t cut_at_percent = 0;     // cut the encoded file there, mid-frame
  int id3_mb = 0;                 // prepend an ID3v2 tag of this size
  bool header = false;            // the open takes the length from the mp3's own header
  std::function<void(std::string &bytes)> damage = nullptr;  // changes the encoded file
  int joined = 0;  // the encode this many times over, joined by FFmpeg's concat (-c copy)
  // Encodes of the tone this many ms long, joined with cat instead of the encode: a chained
  // ogg whose parts each keep their own headers and serial.
  std::vector<int64_t> cat_ms = {};
  // The bytes each thread of the opus page reader reads, from the file: small, so that the
  // split falls where the row needs it.
  std::function<int64_t(const std::string &bytes)> stretch = nullptr;
};

std::string Id3Tag(uint32_t size) {
  std::string tag = "ID3";
  tag += {3, 0, 0};
  for (int shift : {21, 14, 7, 0}) tag += char((size >> shift) & 0x7f);
  tag += "TIT2";
  const uint32_t text = 9;
  for (int shift : {24, 16, 8, 0}) tag += char((text >> shift) & 0xff);
  tag += std::string("\0\0\0Greeting", 12);
  tag.resize(10 + size, '\0');  // the rest is padding
  return tag;
}

void PrependId3(const std::string &path, int mb) {
  std::ifstream in(path, std::ios::binary);
  const std::string body((std::istreambuf_iterator<char>(in)), {});
  std::ofstream(path, std::ios::binary) << Id3Tag(uint32_t(mb) << 20) << body;
}

const std::string &Tone() {
  static const std::string wav = fixtures::MakeToneWav("tone.wav", kToneMs);
  return wav;
}

using fixtures::JoinCopies;

std::string ReadAll(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Encodes of the tone, one `ms` long each, joined with cat into `path`: in ogg a chain, each
// part with headers and a serial of its own.
void CatEncodes(const std::string &path, const std::vector<std::string> &args,
                const std::vector<int64_t> &ms) {
  std::string bytes;
  const std::string part = path + ".part" + std::filesystem::path(path).extension().string();
  for (const int64_t each : ms) {
    fixtures::Encode(Tone(), part, args + std::vector<std::string>{"-t", std::to_string(each) + "ms"});
    bytes += ReadAll(part);
  }
  std::filesystem::remove(part);
  std::ofstream(path, std::ios::binary) << bytes;
}

// Where the `n`th ogg page starts (from 0), and where the `n`th part of a chain does (its first
// page is marked as a stream's beginning).
int64_t NthPage(const std::string &bytes, int n, bool part_start = false) {
  for (size_t at = bytes.find("OggS"); at != std::string::npos; at = bytes.find("OggS", at + 1))
    if (at + 6 <= bytes.size() && (!part_start || (bytes[at + 5] & 2)) && n-- == 0)
      return int64_t(at);
  throw std::runtime_error("no such page");
}

const std::string &Make(const Format &f) {
  static std::map<std::string, std::string> made;
  auto [it, fresh] = made.try_emplace(f.name);
  if (!fresh) return it->second;
  it->second = fixtures::TempDir() + "/" + f.file;
  if (f.cat_ms.empty())
    fixtures::Encode(Tone(), it->second, f.args);
  else
    CatEncodes(it->second, f.args, f.cat_ms);
  if (f.joined) JoinCopies(it->second, f.joined);
  if (f.cut_at_percent) {
    const auto size = std::filesystem::file_size(it->second);
    std::filesystem::resize_file(it->second, size * f.cut_at_percent / 100 + 7);
  }
  if (f.id3_mb) PrependId3(it->second, f.id3_mb);
  if (f.damage) {
    std::ifstream in(it->second, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    in.close();
    f.damage(bytes);
    std::ofstream(it->second, std::ios::binary | std::ios::trunc) << bytes;
  }
  return it->second;
}

const std::vector<std::string> kMp3{"-c:a", "libmp3lame"};

// Lossy decoders carry state from frame to frame; after a seek's warm-up it is close to, not
// always bit-equal with, the state of a straight decode. Tones peak at 0.37.
constexpr float kLossy = 2e-3f;

// Damage done to an encoded file after the encoder wrote its header.
void AppendApeTag(std::string &bytes) {
  auto le32 = [](uint32_t v) {
    return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
  };
  const std::string item = le32(8) + le32(0) + "Title" + '\0' + "Greeting";
  const std::string body = item + "APETAGEX";  // items, then the footer
  auto part = [&](uint32_t flags) {
    return "APETAGEX" + le32(2000) + le32(uint32_t(item.size() + 32)) + le32(1) + le32(flags) +
           std::string(8, '\0');
  };
  bytes += part(0xa0000000u) + item + part(0x80000000u);
}
void AppendZeros(std::string &bytes) {
  bytes += std::string(20000, '\0');
}
// A flipped byte inside a frame's sound data, in the middle of the file.
void FlipAByte(std::string &bytes) {
  bytes[bytes.size() / 2] ^= 0x5a;
}
// A frame header in the middle of the file no longer syncs: that frame is lost.
void BreakAFrameHeader(std::string &bytes) {
  for (size_t i = bytes.size() / 2; i + 1 < bytes.size(); ++i)
    if (uint8_t(bytes[i]) == 0xff && (uint8_t(bytes[i + 1]) & 0xe0) == 0xe0) {
      bytes[i] = 0;
      return;
    }
}

// Two chapter files joined with cat: the second one's ID3v2 tag sits in the middle.
void JoinWithId3InBetween(std::string &bytes) {
  bytes = bytes + Id3Tag(4096) + bytes;
}

const std::vector<std::string> kCbr = kMp3 + std::vector<std::string>{"-b:a", "128k"};
const std::vector<std::string> kCbrNoHeader = kCbr + std::vector<std::string>{"-write_xing", "0"};
const std::vector<std::string> kMp2{"-c:a", "mp2", "-b:a", "192k", "-f", "mp2"};

// The tone encoded with `args`, as bytes.
std::string EncodedTone(const std::vector<std::string> &args) {
  static std::map<std::vector<std::string>, std::string> made;
  auto [it, fresh] = made.try_emplace(args);
  if (fresh) {
    const std::string path = fixtures::TempDir() + "/part-" + std::to_string(made.size());
    fixtures::Encode(Tone(), path, args);
    std::ifstream in(path, std::ios::binary);
    it->second.assign(std::istreambuf_iterator<char>(in), {});
  }
  return it->second;
}
// Chapters of other layers joined with cat: the file as encoded, then one encoded with `args`
// after it (or before it).
std::function<void(std::string &)> CatAfter(std::vector<std::string> args) {
  return [args](std::string &bytes) { bytes += EncodedTone(args); };
}
std::function<void(std::string &)> CatBefore(std::vector<std::string> args) {
  return [args](std::string &bytes) { bytes = EncodedTone(args) + bytes; };
}
const std::vector<std::string> kVorbis = {"-c:a", "libvorbis", "-q:a", "4"};
const std::vector<std::string> kOpus = {"-c:a", "libopus", "-b:a", "96k"};

// An mp4's single edit (version 0, as FFmpeg writes it), changed after encoding.
void ChangeTheEdit(std::string &bytes, const std::function<void(uint32_t &, int32_t &)> &change) {
  const size_t elst = bytes.find("elst");
  if (elst == std::string::npos) throw std::runtime_error("no edit list");
  auto field = [&](size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) v = v << 8 | uint8_t(bytes[at + i]);
    return v;
  };
  uint32_t duration = field(elst + 12);
  auto media_time = int32_t(field(elst + 16));
  change(duration, media_time);
  for (size_t i = 0; i < 4; ++i) {
    bytes[elst + 12 + i] = char(duration >> (24 - 8 * i));
    bytes[elst + 16 + i] = char(uint32_t(media_time) >> (24 - 8 * i));
  }
}
// The full way of applying edits ends the track at the first packet past the edit's end.
void EndTheEditEarly(std::string &bytes) {
  ChangeTheEdit(bytes, [](uint32_t &duration, int32_t &) { duration = duration / 4 * 3; });
}
void StartTheEditLater(std::string &bytes) {
  ChangeTheEdit(bytes, [](uint32_t &, int32_t &media_time) { media_time += 4000; });
}
// The edit ends exactly where the last packet starts, which the full way leaves out.
void EndTheEditWhereTheLastPacketStarts(std::string &bytes) {
  // Version 0 boxes with a fixed-size AAC packet of 1024 samples, as FFmpeg writes them.
  auto field = [&](const char *box, size_t offset) {
    const size_t at = bytes.find(box);
    if (at == std::string::npos) throw std::runtime_error(std::string("no ") + box);
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) v = v << 8 | uint8_t(bytes[at + offset + i]);
    return int64_t(v);
  };
  const int64_t movie_scale = field("mvhd", 16), media_scale = field("mdhd", 16);
  const int64_t packets = field("stsz", 12);
  ChangeTheEdit(bytes, [&](uint32_t &duration, int32_t &media_time) {
    const int64_t end = (packets - 1) * 1024 - media_time;
    if (end * movie_scale % media_scale != 0) throw std::runtime_error("no whole movie tick");
    duration = uint32_t(end * movie_scale / media_scale);
  });
}

// A short last chapter after the file as encoded (FFmpeg's concat, -c copy): at a 33rd of the
// file or less, it starts after every join probe but the last.
void JoinAShortLastPart(std::string &bytes) {
  const std::string dir = fixtures::TempDir();
  const std::string first = dir + "/long-part.flac", last = dir + "/short-part.flac",
                    list = dir + "/short-last.txt", joined = dir + "/short-last.flac";
  std::ofstream(first, std::ios::binary) << bytes;
  fixtures::Encode(Tone(), last, {"-c:a", "flac", "-t", "0.15", "-frame_size", "1152"});
  std::ofstream(list) << "file '" << first << "'\nfile '" << last << "'\n";
  fixtures::Encode(list, joined, {"-c", "copy"}, {"-f", "concat", "-safe", "0"});
  std::ifstream in(joined, std::ios::binary);
  bytes.assign(std::istreambuf_iterator<char>(in), {});
}

// The track timed in half samples (as some encoders time theirs): the media timescale, every
// sample's duration and the edit's start doubled.
void TimeInHalfSamples(std::string &bytes) {
  auto field = [&](size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) v = v << 8 | uint8_t(bytes[at + i]);
    return v;
  };
  auto set = [&](size_t at, uint32_t v) {
    for (size_t i = 0; i < 4; ++i) bytes[at + i] = char(v >> (24 - 8 * i));
  };
  auto box = [&](const char *name) {
    const size_t at = bytes.find(name);
    if (at == std::string::npos || bytes.find(name, at + 1) != std::string::npos)
      throw std::runtime_error(std::string("not one ") + name);
    return at;
  };
  const size_t mdhd = box("mdhd"), stts = box("stts"), elst = box("elst");
  if (bytes[mdhd + 4] != 0 || bytes[elst + 4] != 0) throw std::runtime_error("version 1 boxes");
  set(mdhd + 16, field(mdhd + 16) * 2);
  set(mdhd + 20, field(mdhd + 20) * 2);
  for (uint32_t i = 0, n = field(stts + 8); i < n; ++i)
    set(stts + 16 + 8 * i, field(stts + 16 + 8 * i) * 2);
  set(elst + 16, field(elst + 16) * 2);
}

const Format kFormats[] = {
    {"wav", "a.wav", {"-c:a", "pcm_s16le"}, 0},
    {"flac", "a.flac", {"-c:a", "flac"}, 0},
    {"flac_reference_encoder_layout", "ref.flac", {"-c:a", "flac"}, 0, 0, 0, false,
     [](std::string &bytes) { fixtures::LikeTheReferenceFlacEncoder(bytes, 2); }},
    {"flac_id3v2_in_front", "id3.flac", {"-c:a", "flac"}, 0, 0, 1},
    {"wav_384k_mono", "hi.wav", {"-c:a", "pcm_s16le", "-ar", "384000", "-ac", "1"}, 0},
    // Chunks before the sound (a broadcast wave's bext, a LIST of INFO), and the extensible
    // format that 24-bit recorders write.
    {"wav_bext_and_list_before_data", "meta.wav",
     {"-c:a", "pcm_s16le", "-write_bext", "1", "-metadata", "title=Greeting", "-metadata",
      "encoded_by=Recorder"},
     0},
    {"wav_extensible_24bit", "ext.wav", {"-c:a", "pcm_s24le"}, 0},
    {"mp3_cbr", "cbr.mp3", kCbr, kLossy, 0, 0, true},
    {"mp3_vbr_xing", "vbr.mp3", kMp3 + std::vector<std::string>{"-q:a", "4"}, kLossy, 0, 0, true},
    {"mp3_vbr_no_header", "vbrnx.mp3",
     kMp3 + std::vector<std::string>{"-q:a", "4", "-write_xing", "0"}, kLossy},
    {"mp3_22k_mono", "mono.mp3",
     kMp3 + std::vector<std::string>{"-ar", "22050", "-ac", "1", "-b:a", "32k"}, kLossy, 0, 0,
     true},
    {"mp3_8k_mpeg25", "8k.mp3",
     kMp3 + std::vector<std::string>{"-ar", "8000", "-ac", "1", "-b:a", "16k"}, kLossy, 0, 0, true},
    {"mp3_lame_cbr_info", "lame-cbr.mp3", {fixtures::kLame, "-b", "128"}, kLossy, 0, 0, true},
    {"mp3_lame_vbr_xing", "lame-vbr.mp3", {fixtures::kLame, "-V", "4"}, kLossy, 0, 0, true},
    {"mp3_vbri_header", "vbri.mp3", {fixtures::kLame, "-V", "4"}, kLossy, 0, 0, false,
     fixtures::XingToVbri},
    // The LAME tag's delay and padding as other years' encoders wrote them: none, or odd.
    {"mp3_lame_tag_without_delays", "lame-nodelay.mp3", {fixtures::kLame, "-b", "128"}, kLossy, 0,
     0, true, [](std::string &bytes) { fixtures::SetLameDelays(bytes, 0, 0); }},
    {"mp3_lame_tag_odd_delays", "lame-odd.mp3", {fixtures::kLame, "-V", "4"}, kLossy, 0, 0, true,
     [](std::string &bytes) { fixtures::SetLameDelays(bytes, 1105, 1999); }},
    {"mp3_lame_id3v2_and_v1", "lame-tags.mp3",
     {fixtures::kLame, "-b", "128", "--tt", "Greeting", "--add-id3v2"}, kLossy, 0, 0, true},
    {"mp3_lame_vbr_id3v1_only", "lame-v1.mp3",
     {fixtures::kLame, "-V", "4", "--tt", "Greeting", "--id3v1-only"}, kLossy, 0, 0, true},
    {"mp3_id3v2_and_v1", "tags.mp3",
     kCbr + std::vector<std::string>{"-id3v2_version", "3", "-write_id3v1", "1", "-metadata",
                                     "title=Greeting"},
     kLossy, 0, 0, true},
    {"mp3_ape_tag", "ape.mp3", kCbr, kLossy, 0, 0, true, AppendApeTag},
    {"mp3_cut_mid_frame", "cut.mp3", kCbr, kLossy, 70},
    {"mp3_flipped_byte", "flipped.mp3", kCbr, kLossy, 0, 0, true, FlipAByte},
    {"mp3_joined_id3_between", "joined.mp3", kCbr + std::vector<std::string>{"-id3v2_version", "0"},
     kLossy, 0, 0, false, JoinWithId3InBetween},
    {"mp3_10mb_id3", "tagged.mp3", kMp3 + std::vector<std::string>{"-q:a", "4", "-write_xing", "0"},
     kLossy, 0, 10},
    {"mp2", "a.mp2", kMp2 + std::vector<std::string>{"-ar", "48000"}, kLossy},
    {"mp3_info_then_mp2", "info-mp2.mp3", kCbr, kLossy, 0, 0, false, CatAfter(kMp2)},
    {"mp3_then_mp2", "then-mp2.mp3", kCbrNoHeader, kLossy, 0, 0, false, CatAfter(kMp2)},
    {"mp2_then_mp3_info", "mp2-info.mp3", kCbr, kLossy, 0, 0, false, CatBefore(kMp2)},
    {"mp2_then_mp3", "mp2-then.mp3", kCbrNoHeader, kLossy, 0, 0, false, CatBefore(kMp2)},
    {"mp3_22k_then_mp2_22k", "22k-mp2.mp3",
     kMp3 + std::vector<std::string>{"-ar", "22050", "-ac", "1", "-b:a", "32k", "-write_xing", "0"},
     kLossy, 0, 0, false, CatAfter(kMp2 + std::vector<std::string>{"-ar", "22050", "-ac", "1",
                                                                   "-b:a", "64k"})},
    {"m4a_aac", "a.m4a", {"-c:a", "aac", "-b:a", "128k", "-aac_pns", "0"}, kLossy},
    {"m4a_edit_ends_early", "early.m4a", {"-c:a", "aac", "-b:a", "128k", "-aac_pns", "0"}, kLossy,
     0, 0, false, EndTheEditEarly},
    // At 8 kHz a packet lasts a whole number of the movie's milliseconds.
    {"m4a_edit_ends_on_a_packet", "onlast.m4a",
     {"-c:a", "aac", "-b:a", "32k", "-aac_pns", "0", "-ar", "8000"}, kLossy, 0, 0, false,
     EndTheEditWhereTheLastPacketStarts},
    {"m4a_edit_starts_later", "late.m4a", {"-c:a", "aac", "-b:a", "128k", "-aac_pns", "0"},
     kLossy, 0, 0, false, StartTheEditLater},
    // The header before the sound, as most muxers but FFmpeg's default write it.
    {"m4a_moov_before_mdat", "faststart.m4a",
     {"-c:a", "aac", "-b:a", "128k", "-aac_pns", "0", "-movflags", "+faststart"}, kLossy},
    {"m4a_alac", "alac.m4a", {"-c:a", "alac"}, 0},
    {"m4a_alac_edit_starts_later", "alac_late.m4a", {"-c:a", "alac"}, 0, 0, 0, false,
     StartTheEditLater},
    {"ogg_vorbis", "a.ogg", {"-c:a", "libvorbis", "-q:a", "4"}, kLossy},
    // The first sound packet on the page that ends the headers: a seek to the start lands
    // there, and the demuxer hands the headers on again. With the old granules the first
    // packets are timed -256 and -128.
    {"ogg_vorbis_sound_on_header_page", "shared.ogg", kVorbis, kLossy, 0, 0, false,
     [](std::string &bytes) { fixtures::FirstSoundOnHeaderPage(bytes, 3); }},
    {"ogg_vorbis_old_libvorbis", "oldvorbis.ogg", kVorbis, kLossy, 0, 0, false,
     [](std::string &bytes) { fixtures::FirstSoundOnHeaderPage(bytes, 3, -128); }},
    // All the sound on one page, as in any file shorter than a page: after a seek the demuxer
    // times its packets by the block sizes last read, which a fade to the end makes long.
    {"ogg_vorbis_one_page", "onepage.ogg",
     kVorbis + std::vector<std::string>{"-ar", "16000", "-af", "afade=t=out:st=5:d=1",
                                        "-page_duration", "10000000"},
     kLossy},
    {"ogg_vorbis_end_flag_midway", "midend.ogg", kVorbis, kLossy, 0, 0, false,
     [](std::string &bytes) { fixtures::EndOfStreamMidway(bytes, 100); }},
    {"opus", "a.opus", {"-c:a", "libopus", "-b:a", "96k"}, kLossy},
    // Packets of several frames: their first byte (the TOC) has its lowest bit set, as a vorbis
    // header's first byte has.
    {"opus_60ms_frames", "frames60.opus",
     {"-c:a", "libopus", "-b:a", "64k", "-frame_duration", "60"}, kLossy},
    {"ogg_vorbis_cut_from_a_longer_stream", "cut-granule.ogg", kVorbis, kLossy, 0, 0, false,
     [](std::string &bytes) { fixtures::ShiftGranules(bytes, 441000); }},
    {"opus_cut_from_a_longer_stream", "cut-granule.opus", kOpus, kLossy, 0, 0, false,
     [](std::string &bytes) { fixtures::ShiftGranules(bytes, 480000); }},
    {"opus_pre_skip_of_another_encoder", "preskip.opus", kOpus, kLossy, 0, 0, false,
     [](std::string &bytes) { fixtures::SetOpusPreSkip(bytes, 3840); }},
    {"opus_no_pre_skip", "nopreskip.opus", kOpus, kLossy, 0, 0, false,
     [](std::string &bytes) { fixtures::SetOpusPreSkip(bytes, 0); }},
    {"mp3_joined", "joined-cbr.mp3", kCbr, kLossy, 0, 0, true, nullptr, 3},
    // The mp3 muxer writes a Xing header over the whole; each part's own stays inside.
    {"mp3_vbr_joined", "joined-vbr.mp3", kMp3 + std::vector<std::string>{"-q:a", "4"}, kLossy, 0, 0,
     true, nullptr, 3},
    {"flac_joined", "joined.flac", {"-c:a", "flac"}, 0, 0, 0, false, nullptr, 3},
    {"flac_joined_short_last_part", "short-last.flac", {"-c:a", "flac"}, 0, 0, 0, false,
     JoinAShortLastPart},
    {"m4a_alac_joined", "joined-alac.m4a", {"-c:a", "alac"}, 0, 0, 0, false, nullptr, 3},
    {"m4a_aac_joined_in_half_samples", "joined-half.m4a",
     {"-c:a", "aac", "-b:a", "128k", "-aac_pns", "0"}, kLossy, 0, 0, false, TimeInHalfSamples, 3},
    {"ogg_vorbis_joined", "joined.ogg", {"-c:a", "libvorbis", "-q:a", "4"}, kLossy, 0, 0, false,
     nullptr, 3},
    // The page reader's threads split the file every 5000 bytes: inside pages, and pages
    // span stretches.
    {"opus_joined", "joined.opus", {"-c:a", "libopus", "-b:a", "96k"}, kLossy, 0, 0, false,
     nullptr, 3, {}, [](const std::string &) { return int64_t{5000}; }},
    // Encodes joined with cat: each part keeps its headers and serial.
    {"ogg_vorbis_chained", "chained.ogg", {"-c:a", "libvorbis", "-q:a", "4"}, kLossy, 0, 0, false,
     nullptr, 0, {4500, 2500}},
    {"ogg_vorbis_chained3", "chained3.ogg", {"-c:a", "libvorbis", "-q:a", "4"}, kLossy, 0, 0, false,
     nullptr, 0, {2500, 2500, 1500}},
    // Split on the join, and inside the first part's last page.
    {"opus_chained", "chained.opus", {"-c:a", "libopus", "-b:a", "96k"}, kLossy, 0, 0, false,
     nullptr, 0, {4500, 2500}, [](const std::string &b) { return NthPage(b, 1, true); }},
    {"opus_chained3", "chained3.opus", {"-c:a", "libopus", "-b:a", "96k"}, kLossy, 0, 0, false,
     nullptr, 0, {2500, 2500, 2500}, [](const std::string &b) { return NthPage(b, 1, true) - 100; }},
    {"mp4_video",
     "v.mp4",
     {"-f", "lavfi", "-i", "testsrc=d=7:s=96x64:r=10", "-map", "1:v", "-map", "0:a", "-c:v",
      "libx264", "-preset", "ultrafast", "-c:a", "aac", "-aac_pns", "0", "-shortest"},
     kLossy},
};

void PrintTo(const Format &f, std::ostream *os) {
  *os << f.name;
}

const Sound &StraightDecodeOf(const Format &f) {
  static std::map<std::string, Sound> decoded;
  auto [it, fresh] = decoded.try_emplace(f.name);
  if (fresh) it->second = StraightDecode(Make(f));
  return it->second;
}

// Each test starts right after the open, while any pass over the file may still run: seeks
// and the end of the length it makes final come from the straight decode.
class DecoderFormat : public ::testing::TestWithParam<Format> {
 protected:
  void SetUp() override {
    ASSERT_GT(want_.Frames(), 0);
    const std::string &path = Make(GetParam());
    if (GetParam().stretch) SetOpusPageStretchForTests(GetParam().stretch(ReadAll(path)));
    src_ = OpenAudioFile(path);
  }
  void TearDown() override {
    src_.reset();  // its pass has ended
    SetOpusPageStretchForTests(0);
  }
  const Sound &want_ = StraightDecodeOf(GetParam());
  const int64_t want_ms_ = want_.Frames() * 1000 / want_.rate;
  std::unique_ptr<AudioSource> src_;
};

TEST_P(DecoderFormat, LengthAndContentAreTheStraightDecode) {
  EXPECT_EQ(src_->NativeFormat().rate, want_.rate);
  EXPECT_EQ(src_->NativeFormat().channels, want_.channels);
  // A length taken from a header is the one the full packet scan finds, to the sample.
  const DecoderStats stats = StatsOf(*src_, true);
  EXPECT_EQ(src_->LengthFinal(), true);
  EXPECT_EQ(src_->LengthMs(), want_ms_);
  EXPECT_EQ(stats.from_header, GetParam().header);
  EXPECT_EQ(stats.index_complete, stats.scanned || stats.from_header);
  if (stats.from_header) {
    EXPECT_EQ(stats.length_samples, stats.scanned_length);
    EXPECT_EQ(stats.length_samples, want_.Frames());
  }
  const auto all = ReadFrames(*src_, want_.Frames() + 10000);
  EXPECT_EQ(int64_t(all.size()) / want_.channels, want_.Frames());
  EXPECT_EQ(MaxDiff(all, want_, 0), 0.f);
}

TEST_P(DecoderFormat, SeekLandsOnTheSample) {
  const int64_t len = want_ms_;
  std::vector<int64_t> positions = {3517, len - 30, len};
  for (int64_t ms = 0; ms <= len; ms += 1000) positions.push_back(ms);
  for (int64_t ms : positions) {
    SCOPED_TRACE(ms);
    ASSERT_TRUE(src_->SeekMs(ms));
    const int64_t at = ms * want_.rate / 1000;
    const auto got = ReadFrames(*src_, 4096);
    EXPECT_EQ(int64_t(got.size()) / want_.channels, std::min<int64_t>(4096, want_.Frames() - at));
    if (got.size() > 256) {
      EXPECT_EQ(BestLag(got, want_, at, 64), 0);
    }
    EXPECT_LE(MaxDiff(got, want_, at), GetParam().tolerance);
  }
}

TEST_P(DecoderFormat, RefusesPositionsOutsideAndStaysPut) {
  ASSERT_TRUE(src_->SeekMs(2000));
  EXPECT_FALSE(src_->SeekMs(-1));
  EXPECT_FALSE(src_->SeekMs(want_ms_ + 1));
  const auto got = ReadFrames(*src_, 1024);
  EXPECT_LE(MaxDiff(got, want_, 2 * want_.rate), GetParam().tolerance);
}

// FFmpeg times a single vorbis packet off where the block size changes, among them the first
// after the page a seek lands on where a packet goes on across the pages: seeks all through a
// file of noise bursts on long pages land on the sample all the same. (Between the bursts the
// sound is silent: any shift matches there, so the sound itself is compared.)
TEST(OggVorbis, SeeksAllThroughTheFileLandOnTheSample) {
  const Format f{"ogg_vorbis_bursts_across_pages",
                 "bursts.ogg",
                 {"-f", "lavfi", "-i",
                  "anoisesrc=d=6:a=0.4:c=pink:seed=7,apulsator=hz=3:mode=square", "-map", "1:a",
                  "-ac", "2", "-c:a", "libvorbis", "-q:a", "4", "-page_duration", "10000000"},
                 kLossy};
  const Sound &want = StraightDecodeOf(f);
  ASSERT_GT(want.Frames(), 0);
  auto src = OpenAudioFile(Make(f));
  std::vector<int64_t> off;
  for (int64_t ms = 0; ms < want.Frames() * 1000 / want.rate - 100; ms += 25) {
    ASSERT_TRUE(src->SeekMs(ms));
    if (MaxDiff(ReadFrames(*src, 1024), want, ms * want.rate / 1000) > kLossy) off.push_back(ms);
  }
  EXPECT_THAT(off, ::testing::IsEmpty()) << "seeks (ms) that start the excerpt at another place";
}

INSTANTIATE_TEST_SUITE_P(Formats, DecoderFormat, ::testing::ValuesIn(kFormats),
                         [](const auto &info) { return std::string(info.param.name); });

// Holds every index thread after each hand-over until the test lets it go on, one step at a
// time or for good, or its builder is being destroyed.
class IndexGate {
 public:
  IndexGate() {
    IndexBuilder::SetPublishHookForTests([this](const std::atomic<bool> &stopping) {
      std::unique_lock lock(mutex_);
      ++published_;
      changed_.notify_all();
      while (!open_ && allowed_ == 0 && !stopping)
        changed_.wait_for(lock, std::chrono::milliseconds(1));
      if (!open_ && allowed_ > 0) --allowed_;
    });
  }
  ~IndexGate() {
    Open();
    IndexBuilder::SetPublishHookForTests(nullptr);
  }
  void Step() {
    std::lock_guard lock(mutex_);
    ++allowed_;
    changed_.notify_all();
  }
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  int Published() {
    std::lock_guard lock(mutex_);
    return published_;
  }
  // Waits (at most 10 s) until at least n hand-overs happened.
  bool WaitPublished(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return published_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int published_ = 0;
  int allowed_ = 0;
  bool open_ = false;
};

// An audiobook of hundreds of chapters joined into one file: the length and the sound at seeks
// are those that joins of two and three chapters predict, to the sample, and no seek decodes
// much more than it needs. Each chapter adds the same packets, so a straight decode of n
// The opus pages read on their own time every packet as FFmpeg's ogg reader does, so the joins
// found from them are those FFmpeg's pass finds; where a file is not one they read so, FFmpeg's
// pass runs instead.
TEST(OpusPages, FindTheJoinsFfmpegsReaderFinds) {
  struct Case {
    const char *name;
    std::vector<std::string> codec;
    int copies;
    std::vector<std::string> join;  // the joined file's muxer options
    bool read;                      // the pages are read on their own
    void (*spoil)(std::string &bytes) = nullptr;
    std::vector<int64_t> cat_ms = {};  // else encodes this long joined with cat: a chain
    // The bytes a thread reads, from the file's: small, so that the split falls where it must.
    std::function<int64_t(const std::string &bytes)> stretch = nullptr;
  };
  auto bytes_of = [](int64_t n) { return [n](const std::string &) { return n; }; };
  auto at_page = [](int n, int64_t plus = 0) {
    return [=](const std::string &b) { return NthPage(b, n) + plus; };
  };
  auto at_part = [](int n, int64_t plus = 0) {
    return [=](const std::string &b) { return NthPage(b, n, true) + plus; };
  };
  const std::vector<std::string> opus = {"-c:a", "libopus", "-b:a", "64k"};
  // Ten-second pages hold more than 255 lacing values of 256 kbit/s packets: packets go on
  // into the next page.
  const std::vector<std::string> long_pages = {"-page_duration", "10000000"};
  const Case cases[] = {
      {"one encode", opus, 1, {}, true},
      {"three parts", opus, 3, {}, true},
      {"three parts, packets across pages", {"-c:a", "libopus", "-b:a", "256k"}, 3, long_pages,
       true},
      {"three parts, a page a packet", opus, 3, {"-page_duration", "20000"}, true},
      {"three parts of 60 ms packets", opus + std::vector<std::string>{"-frame_duration", "60"}, 3,
       {}, true},
      {"a book of 600 parts, read in stretches at once", opus, 600, {}, true},
      {"a byte flipped", opus, 3, {}, false, FlipAByte},
      {"bytes after the last page", opus, 3, {}, false, AppendApeTag},
      // Stretches of a few kB: the splits fall inside pages, and pages span whole stretches.
      {"one encode, split every 3000 bytes", opus, 1, {}, true, nullptr, {}, bytes_of(3000)},
      {"three parts, split every 5000 bytes", opus, 3, {}, true, nullptr, {}, bytes_of(5000)},
      {"three parts, split at a page", opus, 3, {}, true, nullptr, {}, at_page(7)},
      // A chain: the parts after the first hold no page of its serial.
      {"a chain of two, split at the join", opus, 1, {}, false, nullptr, {4500, 2500}, at_part(1)},
      {"a chain of two, split inside the first's last page", opus, 1, {}, false, nullptr,
       {4500, 2500}, at_part(1, -100)},
      {"a chain of three equal parts, split at a page", opus, 1, {}, false, nullptr,
       {2500, 2500, 2500}, at_page(5)},
      {"a chain of three, split every 4000 bytes", opus, 1, {}, false, nullptr,
       {2500, 1500, 3000}, bytes_of(4000)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = fixtures::TempDir() + "/pages.opus";
    if (c.cat_ms.empty())
      fixtures::Encode(Tone(), path, c.codec);
    else
      CatEncodes(path, c.codec, c.cat_ms);
    if (c.copies > 1) JoinCopies(path, c.copies, c.join);
    if (c.spoil) {
      std::string bytes;
      {
        std::ifstream in(path, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
      }
      c.spoil(bytes);
      std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    }
    AVFormatContext *format = nullptr;
    ASSERT_EQ(avformat_open_input(&format, path.c_str(), nullptr, nullptr), 0);
    ASSERT_GE(avformat_find_stream_info(format, nullptr), 0);
    const TimestampJumps ffmpeg = ScanTimestampJumps(format, 0, 0);
    avformat_close_input(&format);
    SetOpusPageStretchForTests(c.stretch ? c.stretch(ReadAll(path)) : 0);
    const std::optional<TimestampJumps> pages = ScanOpusPages(path, 0);
    SetOpusPageStretchForTests(0);
    ASSERT_EQ(pages.has_value(), c.read) << (c.read ? "FFmpeg's slow pass would run instead"
                                                    : "a file FFmpeg reads otherwise was read");
    if (!pages) continue;
    auto rows = [](const TimestampJumps &j) {
      std::vector<std::array<int64_t, 3>> out;
      for (const TimestampJump &jump : j.jumps) out.push_back({jump.pos, jump.sample, jump.offset});
      return out;
    };
    EXPECT_EQ(rows(*pages), rows(ffmpeg)) << "seeks past a join would land off";
    EXPECT_EQ(int(ffmpeg.jumps.size()), c.copies - 1);
  }
}

// chapters is as long as two and n - 2 times the third's increase, and a chapter sounds as
// the same of three that has as many neighbours (the decoder carries nothing further than a
// few frames). (One chapter alone may lack the header that a join writes.) A straight decode
// of the long file would take seconds.
TEST(LongJoinedFile, LengthAndSeeksAreWhatShortJoinsPredict) {
  struct Case {
    const char *name;
    const char *file;
    std::vector<std::string> codec;
    float tolerance;
  };
  const Case cases[] = {
      {"mp3 with the muxer's Info header", "long.mp3", kMp3 + std::vector<std::string>{"-b:a", "32k"},
       kLossy},
      {"mp3 without header", "long-nx.mp3",
       kMp3 + std::vector<std::string>{"-b:a", "32k", "-write_xing", "0"}, kLossy},
      {"ogg vorbis", "long.ogg", {"-c:a", "libvorbis", "-b:a", "48k"}, kLossy},
      {"opus", "long.opus", {"-c:a", "libopus", "-b:a", "32k"}, kLossy},
      {"flac", "long.flac", {"-c:a", "flac", "-ar", "8000", "-ac", "1"}, 0},
      {"m4a aac", "long.m4a", {"-c:a", "aac", "-b:a", "32k", "-aac_pns", "0"}, kLossy},
      {"m4a alac", "long-alac.m4a", {"-c:a", "alac", "-ar", "8000", "-ac", "1"}, 0},
  };
  constexpr int kChapters = 600;  // of 6 s: 1 hour
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = fixtures::TempDir() + "/";
    const std::string two = dir + "two-" + c.file, three = dir + "three-" + c.file,
                      many = dir + "many-" + c.file;
    fixtures::Encode(Tone(), two, c.codec);
    std::filesystem::copy_file(two, three);
    std::filesystem::copy_file(two, many);
    JoinCopies(two, 2);
    JoinCopies(three, 3);
    JoinCopies(many, kChapters);
    const Sound twice = StraightDecode(two), thrice = StraightDecode(three);
    const int64_t chapter = thrice.Frames() - twice.Frames();
    ASSERT_GT(chapter, 0);
    const int64_t want = twice.Frames() + (kChapters - 2) * chapter;
    std::unique_ptr<AudioSource> src;
    IndexGate gate;  // holds any pass over the file after its first hand-over
    src = OpenAudioFile(many);
    {
      // Right after the open, in the middle, past what the held pass has checked: the seek
      // waits for it and lands in a chapter that sounds as the second of three.
      const bool passing = StatsOf(*src).passing;
      const int64_t ms = want * 1000 / thrice.rate / 2;
      const int64_t first = twice.Frames() - chapter, p = ms * thrice.rate / 1000;
      const int64_t at = p - (p - first) / chapter * chapter;
      auto seek = std::async(std::launch::async, [&] {
        const bool done = src->SeekMs(ms);
        return std::make_pair(done, ReadFrames(*src, 4096));
      });
      bool waited = false;
      while (seek.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready)
        if (StatsOf(*src).index_awaited >= 0) {
          waited = true;
          gate.Open();
        }
      gate.Open();
      const auto [done, got] = seek.get();
      EXPECT_EQ(waited, passing) << "a seek past the checked part did not wait for the pass";
      EXPECT_EQ(done, true);
      EXPECT_EQ(BestLag(got, thrice, at, 64), 0) << "a seek right after the open lands off";
      EXPECT_LE(MaxDiff(got, thrice, at), c.tolerance);
    }
    EXPECT_EQ(StatsOf(*src, true).length_samples, want) << "the window would show the wrong length";
    EXPECT_EQ(src->LengthMs(), want * 1000 / thrice.rate);
    // Seeks in the last chapter, which sounds as the third of three, and 3 s into the middle
    // one (of 6 s, so seconds from either join), which sounds as the second: the samples before
    // it lie in the first chapter and as many more chapters as they shift it by.
    const int64_t first = twice.Frames() - chapter;
    const struct {
      int64_t ms;
      int64_t shift;  // from three chapters to the long file
    } seeks[] = {
        {src->LengthMs() - 5000, (kChapters - 3) * chapter},
        {src->LengthMs() - 1000, (kChapters - 3) * chapter},
        {src->LengthMs() - 30, (kChapters - 3) * chapter},
        {(first + (kChapters / 2 - 1) * chapter) * 1000 / thrice.rate + 3000,
         (kChapters / 2 - 1) * chapter},
    };
    for (const auto &[ms, shift] : seeks) {
      SCOPED_TRACE(ms);
      ASSERT_TRUE(src->SeekMs(ms));
      const int64_t at = ms * thrice.rate / 1000 - shift;
      const auto got = ReadFrames(*src, 4096);
      EXPECT_EQ(int64_t(got.size()) / thrice.channels,
                std::min<int64_t>(4096, thrice.Frames() - at));
      if (got.size() > 256) {
        EXPECT_EQ(BestLag(got, thrice, at, 64), 0) << "a seek in the last chapter lands off";
      }
      EXPECT_LE(MaxDiff(got, thrice, at), c.tolerance);
      EXPECT_LE(StatsOf(*src).seek_decoded_samples, kSeekDecodesAtMostMs * thrice.rate / 1000)
          << "samples decoded in vain before the place sought: the excerpt starts that late";
    }
    src.reset();
    for (const std::string &path : {two, three, many}) std::filesystem::remove(path);
  }
}

TEST(Decoder, ConvertsToTheOutputFormat) {
  auto src = OpenAudioFile(Make(kFormats[1]));
  src->SetOutputFormat({48000, 1});
  EXPECT_EQ(src->OutputFormat().rate, 48000);
  EXPECT_EQ(src->LengthMs(), kToneMs);
  const auto all = ReadFrames(*src, 48000 * 10);
  EXPECT_NEAR(double(all.size()), 48.0 * kToneMs, 48.0);
}

std::string Write(const std::string &name, const std::string &bytes) {
  const std::string path = fixtures::TempDir() + "/" + name;
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

std::string RandomBytes(size_t n) {
  std::mt19937 gen(7);
  std::string s(n, '\0');
  for (auto &c : s) c = char(gen());
  return s;
}

TEST(Decoder, FailedOpensSayWhy) {
  const std::string dir = fixtures::TempDir() + "/folder.mp3";
  std::filesystem::create_directory(dir);
  const std::string locked = Write("locked.mp3", "ID3");
  chmod(locked.c_str(), 0);
  const std::string silent_video = fixtures::TempDir() + "/silent.mp4";
  fixtures::Encode(Tone(), silent_video,
                   {"-f", "lavfi", "-i", "testsrc=d=1:s=96x64:r=10", "-map", "1:v", "-c:v",
                    "libx264", "-preset", "ultrafast"});
  struct Case {
    const char *what;
    std::string path;
    const char *says;
  };
  const std::string too_fast = fixtures::TempDir() + "/520MHz.wav";
  fixtures::WriteWav(too_fast, std::vector<int16_t>(4800), 520'093'760, 1);
  const std::string too_slow = fixtures::TempDir() + "/1Hz.wav";
  fixtures::WriteWav(too_slow, std::vector<int16_t>(4800), 1, 1);
  const Case cases[] = {
      {"missing", fixtures::TempDir() + "/nothing.mp3", "does not exist"},
      {"directory", dir, "cannot be read"},
      {"no permission", locked, "cannot be read: Permission denied"},
      {"empty", Write("empty.mp3", ""), "not a sound file"},
      {"random bytes", Write("noise.mp3", RandomBytes(100000)), "not a sound file"},
      {"text", Write("notes.txt", "Dear learner,\nthis is no sound.\n"), "not a sound file"},
      {"video without sound", silent_video, "no sound"},
      {"rate in the header above any card's", too_fast, "sample rate of 520093760 Hz"},
      {"rate in the header below any card's", too_slow, "sample rate of 1 Hz"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    if (std::string(c.what) == "no permission" && geteuid() == 0) continue;  // root reads all
    try {
      OpenAudioFile(c.path);
      ADD_FAILURE() << "opened";
    } catch (const EMCIDeviceError &e) {
      EXPECT_THAT(e.Message(), ::testing::HasSubstr(c.says));
    }
  }
}

// A header may claim far more than the file holds, and FFmpeg's readers set aside what it
// claims before reading it: a wav INFO entry (once 1.6 GB and a second and a half at each open
// of this file of 57 bytes), an mp4 sample table whose index FFmpeg fills in one block. Such a
// claim must be refused, not served, however large the cap grows for files that are.
TEST(Decoder, HugeClaimInAHeaderTakesNoMemory) {
  auto u32 = [](uint32_t v) {
    return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
  };
  auto be32 = [](std::string &bytes, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[at + size_t(i)] = char(v >> (24 - 8 * i));
  };
  const std::string fmt = "fmt " + u32(16) + std::string("\1\0\1\0", 4) + u32(8000) + u32(16000) +
                          std::string("\2\0\x10\0", 4);
  const std::string info = "LIST" + u32(0x7ffffff0) + "INFO" + "ISFT" + u32(0x60000000) + "x";
  // A real AAC m4a of 6 seconds whose tables claim 50 million packets of 10 bytes each, all
  // in its first chunk: 1.2 GB of index.
  const Format &aac = *std::find_if(std::begin(kFormats), std::end(kFormats),
                                    [](const Format &f) { return f.name == std::string("m4a_aac"); });
  std::ifstream in(Make(aac), std::ios::binary);
  std::string m4a((std::istreambuf_iterator<char>(in)), {});
  const size_t stsz = m4a.find("stsz"), stsc = m4a.find("stsc");
  ASSERT_NE(stsz, std::string::npos);
  ASSERT_NE(stsc, std::string::npos);
  be32(m4a, stsz + 8, 10);
  be32(m4a, stsz + 12, 50000000);
  be32(m4a, stsc + 8, 1);
  be32(m4a, stsc + 12, 1);
  be32(m4a, stsc + 16, 50000000);
  const struct {
    const char *what;
    std::string path;
  } cases[] = {
      {"wav INFO entry", Write("claims.wav", "RIFF" + u32(0x7ffffff0) + "WAVE" + fmt + info)},
      {"m4a sample table", Write("claims.m4a", m4a)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Each open in a child of its own, so that its peak memory is its own: the peak of one
    // claim would hide that of the next.
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(out[0]);
      rusage usage{};
      getrusage(RUSAGE_SELF, &usage);
      const long before = usage.ru_maxrss;
      std::string said = "opened";
      try {
        OpenAudioFile(c.path);
      } catch (const EMCIDeviceError &e) {
        said = e.Message();
      }
      getrusage(RUSAGE_SELF, &usage);
      said = std::to_string(usage.ru_maxrss - before) + " " + said;
      _exit(write(out[1], said.data(), said.size()) == ssize_t(said.size()) ? 0 : 1);
    }
    close(out[1]);
    std::string said;
    char buf[512];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) said.append(buf, size_t(n));
    close(out[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_EQ(status, 0) << said;
    const long added_kib = std::stol(said);
    EXPECT_THAT(said, ::testing::HasSubstr("not a sound file"));
    EXPECT_LT(added_kib, 256 * 1024) << "KiB of peak resident memory added";
  }
}

// Audiobooks in mp4 run to 100 hours and more, and FFmpeg's mp4 reader keeps its index of
// them in one block that grows with the packets, beyond any fixed cap on one allocation: 24
// bytes a packet the way the decoder opens AAC with its encoder delay as the edit, 40 to 46
// where FFmpeg applies the edits itself (5.1, 7.1 and 9.0 alike). The long files are made in
// seconds by joining a short encode many times; the last two copies of the part decode as a
// file of two copies does (a frame's sound depends on it and the frame before), which is the
// reference for the sound at the end.
struct LongMp4 {
  const char *name;
  int rate;
  std::vector<std::string> encode;  // ffmpeg arguments making the part from the tone
  int copies;
  bool adts;  // the part is ADTS, joined byte for byte and put into mp4; else the concat demuxer
};

// What `ffmpeg -c copy` does, in this thread: the same reader and mp4 writer make the same
// bytes (FFmpeg 5.1 and 7.1 alike). FFmpeg 7's command line hands each packet from its reading
// thread to its writing thread, which for the AAC's 6.2 million tiny packets costs five times
// the copy itself. `list`: `in` lists the files to join, for the concat demuxer.
void Remux(const std::string &in, const std::string &out, bool list = false) {
  auto check = [&](int ret, const char *step) {
    if (ret < 0) throw std::runtime_error(std::string(step) + " failed making " + out);
  };
  AVDictionary *opts = nullptr;
  if (list) av_dict_set(&opts, "safe", "0", 0);
  AVFormatContext *ic = nullptr;
  const int opened =
      avformat_open_input(&ic, in.c_str(), list ? av_find_input_format("concat") : nullptr, &opts);
  av_dict_free(&opts);
  check(opened, "opening the input");
  std::unique_ptr<AVFormatContext, void (*)(AVFormatContext *)> input(
      ic, [](AVFormatContext *f) { avformat_close_input(&f); });
  check(avformat_find_stream_info(ic, nullptr), "reading the input");
  AVFormatContext *oc = nullptr;
  check(avformat_alloc_output_context2(&oc, nullptr, nullptr, out.c_str()), "choosing a writer");
  std::unique_ptr<AVFormatContext, void (*)(AVFormatContext *)> output(oc, [](AVFormatContext *f) {
    avio_closep(&f->pb);
    avformat_free_context(f);
  });
  const AVStream *is = ic->streams[0];
  AVStream *os = avformat_new_stream(oc, nullptr);
  if (!os) throw std::runtime_error("no stream in " + out);
  check(avcodec_parameters_copy(os->codecpar, is->codecpar), "copying the parameters");
  os->codecpar->codec_tag = 0;
  os->time_base = is->time_base;
  check(avio_open(&oc->pb, out.c_str(), AVIO_FLAG_WRITE), "creating the file");
  check(avformat_write_header(oc, nullptr), "writing the header");
  std::unique_ptr<AVPacket, void (*)(AVPacket *)> pkt(av_packet_alloc(),
                                                      [](AVPacket *p) { av_packet_free(&p); });
  int ret;
  while ((ret = av_read_frame(ic, pkt.get())) >= 0) {
    av_packet_rescale_ts(pkt.get(), is->time_base, os->time_base);
    pkt->stream_index = 0;
    pkt->pos = -1;
    check(av_interleaved_write_frame(oc, pkt.get()), "writing a packet");
  }
  if (ret != AVERROR_EOF) check(ret, "reading a packet");
  check(av_write_trailer(oc), "writing the index");
}

std::string JoinCopies(const LongMp4 &c, const std::string &part, int copies) {
  const std::string dir = fixtures::TempDir();
  const std::string out = dir + "/" + c.name + "_x" + std::to_string(copies) + ".m4a";
  if (c.adts) {
    std::ifstream in(part, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    const std::string joined = dir + "/joined.aac";
    {
      std::ofstream o(joined, std::ios::binary);
      for (int i = 0; i < copies; ++i) o << bytes;
    }
    Remux(joined, out);
    std::filesystem::remove(joined);
  } else {
    const std::string list = dir + "/parts.txt";
    {
      std::ofstream o(list);
      for (int i = 0; i < copies; ++i) o << "file '" << part << "'\n";
    }
    Remux(list, out, true);
    std::filesystem::remove(list);
  }
  return out;
}

TEST(LongMp4, LengthAndTheLastSecondsAreTheStraightDecode) {
  const std::vector<LongMp4> cases = {
      // 18 hours of AAC at 96 kHz in 6.2 million packets of 33 bytes. Its index, 142 MiB, is
      // under the base cap (the full way's would not be, at 270 MiB): this shows the length
      // and the end of so many packets, not the cap, which the sparse book below needs.
      {"aac", 96000, {"-c:a", "aac", "-b:a", "8k", "-aac_pns", "0", "-f", "adts"}, 1100, true},
      // 100 hours of ALAC, 2.9 billion samples, past a signed 32-bit count; a part of whole
      // 4096-sample frames, mostly silence, its 2-second tone at the end.
      {"alac",
       8000,
       {"-af", "adelay=4899200S,atrim=end_sample=4915200", "-c:a", "alac", "-f", "mp4"},
       586,
       false},
  };
  for (const LongMp4 &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tone =
        fixtures::MakeToneWav(std::string(c.name) + ".wav", c.adts ? 60000 : 2000, c.rate, 1);
    const std::string part = fixtures::TempDir() + "/" + c.name + ".part";
    fixtures::Encode(tone, part, c.encode);
    const std::string two = JoinCopies(c, part, 2);
    const Sound want = StraightDecode(two);
    ASSERT_GT(want.Frames(), 0);
    const int64_t part_frames = want.Frames() / 2;

    const std::string path = JoinCopies(c, part, c.copies);
    std::unique_ptr<AudioSource> src = OpenAudioFile(path);
    EXPECT_EQ(StatsOf(*src).length_samples, part_frames * c.copies)
        << "samples a learner could reach, against the file's";
    const int64_t ms = src->LengthMs() - 1500;
    ASSERT_TRUE(src->SeekMs(ms));
    const int64_t at = ms * c.rate / 1000 - part_frames * (c.copies - 2);
    const auto got = ReadFrames(*src, want.Frames());
    EXPECT_EQ(int64_t(got.size()), want.Frames() - at) << "frames from the seek to the end";
    EXPECT_EQ(BestLag(got, want, at, 64), 0);
    EXPECT_LE(MaxDiff(got, want, at), c.adts ? kLossy : 0.f);
    src.reset();
    std::filesystem::remove(path);
  }
}

// A book of 89 hours at 48 kHz in 15 million AAC packets of 4 bytes, as FFmpeg's encoder
// writes digital silence: FFmpeg's index of it takes 360 MB in one block, more than the base
// cap of 256 MiB, and more than that plus one byte per byte of the file (60 MB). Its tables
// are honest; the sound box holds real silent frames at each end, where the decoder reads,
// and a hole in between, so that the file takes 200 kB on disk.
constexpr int kBookRate = 48000;
constexpr int64_t kBookPackets = 15'000'001;  // one priming packet, then a whole number of ms
constexpr int64_t kBookPacketsPerChunk = 1000;
constexpr size_t kBookIndexBlock = 24 * size_t{kBookPackets};  // FFmpeg's 24 bytes a packet
constexpr int64_t kBookLength = (kBookPackets - 1) * 1024;     // in samples

// `v` in `bytes` bytes, most significant first; zeros beyond its 8.
std::string Be(uint64_t v, int bytes) {
  std::string out;
  for (int i = bytes - 1; i >= 0; --i) out += char(i < 8 ? v >> (8 * i) : 0);
  return out;
}
std::string Mp4Box(const char *type, const std::string &body) {
  return Be(8 + body.size(), 4) + type + body;
}
std::string Mp4FullBox(const char *type, int version, const std::string &body) {
  return Mp4Box(type, Be(uint32_t(version) << 24, 4) + body);
}

const std::string &SparseBook() {
  static const std::string path = [] {
    const int64_t ms = kBookLength * 1000 / kBookRate;
    const std::string matrix =
        Be(0x10000, 4) + Be(0, 12) + Be(0x10000, 4) + Be(0, 12) + Be(0x40000000, 4);
    const std::string mvhd =
        Mp4FullBox("mvhd", 0,
                   Be(0, 8) + Be(1000, 4) + Be(ms, 4) + Be(0x10000, 4) + Be(0x100, 2) + Be(0, 10) +
                       matrix + Be(0, 24) + Be(2, 4));
    const std::string tkhd =
        Mp4Box("tkhd", Be(3, 4) + Be(0, 8) + Be(1, 4) + Be(0, 4) + Be(ms, 4) + Be(0, 8) + Be(0, 4) +
                           Be(0x100, 2) + Be(0, 2) + matrix + Be(0, 8));
    // The encoder delay of one packet as the edit, to the end of the last packet.
    const std::string edts =
        Mp4Box("edts", Mp4FullBox("elst", 0, Be(1, 4) + Be(ms, 4) + Be(1024, 4) + Be(0x10000, 4)));
    const std::string mdhd = Mp4FullBox(
        "mdhd", 1,
        Be(0, 16) + Be(kBookRate, 4) + Be(kBookPackets * 1024, 8) + Be(0x55c4, 2) + Be(0, 2));
    const std::string hdlr = Mp4FullBox("hdlr", 0, Be(0, 4) + "soun" + Be(0, 12) + '\0');
    // AAC LC, 48 kHz, mono.
    const std::string config = "\x05\x02\x11\x88";
    const std::string decoder = "\x04\x11\x40\x15" + Be(0, 3) + Be(0, 4) + Be(0, 4) + config;
    const std::string esds =
        Mp4FullBox("esds", 0, "\x03\x19" + Be(0, 3) + decoder + "\x06\x01\x02");
    const std::string mp4a = Mp4Box("mp4a", Be(0, 6) + Be(1, 2) + Be(0, 8) + Be(1, 2) + Be(16, 2) +
                                                Be(0, 4) + Be(uint64_t{kBookRate} << 16, 4) + esds);
    const int64_t chunks = (kBookPackets + kBookPacketsPerChunk - 1) / kBookPacketsPerChunk;
    const std::string stsc =
        Mp4FullBox("stsc", 0,
                   Be(2, 4) + Be(1, 4) + Be(kBookPacketsPerChunk, 4) + Be(1, 4) + Be(chunks, 4) +
                       Be(kBookPackets - (chunks - 1) * kBookPacketsPerChunk, 4) + Be(1, 4));
    const std::string ftyp = Mp4Box("ftyp", "M4A " + Be(0x200, 4) + "M4A isom");
    auto moov = [&](const std::string &offsets) {
      const std::string stbl =
          Mp4Box("stbl", Mp4FullBox("stsd", 0, Be(1, 4) + mp4a) +
                             Mp4FullBox("stts", 0, Be(1, 4) + Be(kBookPackets, 4) + Be(1024, 4)) +
                             stsc + Mp4FullBox("stsz", 0, Be(4, 4) + Be(kBookPackets, 4)) +
                             Mp4FullBox("stco", 0, Be(uint64_t(chunks), 4) + offsets));
      const std::string dinf =
          Mp4Box("dinf", Mp4FullBox("dref", 0, Be(1, 4) + Mp4Box("url ", Be(1, 4))));
      const std::string minf = Mp4Box("minf", Mp4FullBox("smhd", 0, Be(0, 4)) + dinf + stbl);
      return Mp4Box("moov",
                    mvhd + Mp4Box("trak", tkhd + edts + Mp4Box("mdia", mdhd + hdlr + minf)));
    };
    // The chunks follow the header, whose size their offsets do not change.
    const int64_t data = int64_t(ftyp.size() + moov(std::string(4 * chunks, '\0')).size()) + 8;
    std::string offsets;
    for (int64_t c = 0; c < chunks; ++c)
      offsets += Be(uint64_t(data + c * kBookPacketsPerChunk * 4), 4);
    const std::string header = ftyp + moov(offsets) + Be(8 + kBookPackets * 4, 4) + "mdat";

    // A single channel element of no bands, then the end: FFmpeg's silent frame.
    const std::string silent = {'\x01', '\x18', '\x20', '\x07'};
    std::string ends;
    for (int i = 0; i < (64 << 10) / 4; ++i) ends += silent;
    const std::string out = fixtures::TempDir() + "/book.m4a";
    std::ofstream o(out, std::ios::binary);
    o << header << ends;
    o.seekp(int64_t(header.size()) + kBookPackets * 4 - int64_t(ends.size()));
    o << ends;
    return out;
  }();
  return path;
}

// A long book opens while a short file's open, on another thread, holds its smaller allowance;
// and its last seconds play.
TEST(LongMp4, ABookOfSmallPacketsOpensWhileAShortFileOpens) {
  const FfmpegAllowance short_file(Tone());
  std::unique_ptr<AudioSource> src;
  try {
    src = OpenAudioFile(SparseBook());
  } catch (const EMCIDeviceError &e) {
    FAIL() << "the learner would read: " << e.Message();
  }
  EXPECT_EQ(StatsOf(*src).length_samples, kBookLength) << "samples a learner could reach";
  ASSERT_TRUE(src->SeekMs(src->LengthMs() - 2000));
  const auto got = ReadFrames(*src, 3 * kBookRate);
  EXPECT_EQ(int64_t(got.size()), 2 * kBookRate) << "frames from the seek to the end";
  EXPECT_EQ(*std::max_element(got.begin(), got.end()), 0.f);
}

// The cap in force is the largest allowance held: a short file's open that starts and ends
// while a long one's headers are read leaves the long one's cap alone.
TEST(FfmpegAllowance, TheLargestHeldAllowanceIsTheCap) {
  const auto allowed = [](size_t bytes) {
    void *p = av_malloc(bytes);
    av_free(p);
    return p != nullptr;
  };
  {
    const FfmpegAllowance book(SparseBook());
    EXPECT_TRUE(allowed(kBookIndexBlock)) << "the book's index, while its headers are read";
    {
      const FfmpegAllowance short_file(Tone());
      EXPECT_TRUE(allowed(kBookIndexBlock)) << "the book's index, while a short file opens";
    }
    EXPECT_TRUE(allowed(kBookIndexBlock)) << "the book's index, once the short file is open";
  }
  EXPECT_FALSE(allowed(kBookIndexBlock)) << "so large a block, with no open in progress";
}

// A scan run for a seek index that grows: what it hands over as it goes is the final index's
// beginning, and a cancel ends it early without claiming the end.
TEST(PacketScanHooks, HandOverAGrowingIndexAndStopOnCancel) {
  const std::string path = Make(*std::find_if(std::begin(kFormats), std::end(kFormats), [](const Format &f) {
    return f.name == std::string("mp3_vbr_no_header");
  }));
  auto scan = [&](const ScanHooks &hooks) {
    AVFormatContext *fmt = nullptr;
    EXPECT_EQ(avformat_open_input(&fmt, path.c_str(), nullptr, nullptr), 0);
    avformat_find_stream_info(fmt, nullptr);
    PacketScan result = ScanPackets(fmt, 0, 11025, hooks);
    avformat_close_input(&fmt);
    return result;
  };
  const PacketScan whole = scan({});
  ASSERT_EQ(whole.complete, true);
  ASSERT_GT(whole.index.size(), 10u);

  std::vector<IndexEntry> copied;
  int64_t last_samples = -1;
  int calls = 0;
  const PacketScan watched = scan({nullptr,
                                   [&](const PacketScan &so_far) {
                                     ++calls;
                                     EXPECT_GT(so_far.samples, last_samples);
                                     last_samples = so_far.samples;
                                     copied.insert(copied.end(),
                                                   so_far.index.begin() + ptrdiff_t(copied.size()),
                                                   so_far.index.end());
                                   },
                                   44100});
  EXPECT_EQ(copied, whole.index);
  EXPECT_EQ(watched.Length(), whole.Length());
  EXPECT_EQ(last_samples, whole.samples);
  EXPECT_GE(calls, int(kToneMs / 1000));

  std::atomic<bool> cancel{false};
  const PacketScan cancelled = scan({&cancel,
                                     [&](const PacketScan &so_far) {
                                       if (so_far.samples > 44100) cancel = true;
                                     },
                                     1});
  EXPECT_EQ(cancelled.complete, false);
  EXPECT_LT(cancelled.samples, whole.samples / 2);
  EXPECT_GT(cancelled.samples, 44100);
}

// Damage after encoding: the header is taken only where its byte count still agrees with the
// file, and then gives the packet scan's length to the sample. A frame whose own header no
// longer syncs keeps the byte count true: the open cannot see it, so the length is the
// header's, final, and the sound ends where the packets end, a frame before it.
TEST(Mp3Header, TakenOnlyWhereTheFileBearsItOut) {
  struct Case {
    const char *name;
    std::function<void(std::string &)> damage;
    bool header;
    bool frames_lost;
  };
  auto cut = [](std::string &bytes) { bytes.resize(bytes.size() * 7 / 10 + 7); };
  auto garbage = [](std::string &bytes) { bytes += RandomBytes(3000); };
  auto no_frames = [](std::string &bytes) {  // clears the header's frame count flag
    const size_t at = bytes.find("Info");
    ASSERT_NE(at, std::string::npos);
    bytes[at + 7] &= ~1;
  };
  // The header's frame count scaled, its byte count left as it was: a count the bytes cannot
  // hold, or one that leaves part of the sound out.
  auto frames_times = [](uint32_t num, uint32_t den) {
    return [=](std::string &bytes) {
      const size_t at = bytes.find("Info") + 8;
      uint32_t frames = 0;
      for (int i = 0; i < 4; ++i) frames = frames << 8 | uint8_t(bytes[at + i]);
      frames = frames * num / den;
      for (int i = 0; i < 4; ++i) bytes[at + i] = char(frames >> (24 - 8 * i));
    };
  };
  const Case cases[] = {
      {"intact", nullptr, true, false},
      {"ape tag", AppendApeTag, true, false},
      {"one byte flipped in the sound", FlipAByte, true, false},
      {"cut", cut, false, false},
      {"zeros appended", AppendZeros, false, false},
      {"garbage appended", garbage, false, false},
      {"no frame count", no_frames, false, false},
      {"frame count doubled", frames_times(2, 1), false, false},
      {"frame count halved", frames_times(1, 2), false, false},
      {"a frame header broken", BreakAFrameHeader, true, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = fixtures::TempDir() + "/damaged-" + std::to_string(&c - cases) + ".mp3";
    std::filesystem::copy_file(Make({"mp3_cbr", "cbr.mp3", kCbr, kLossy}), path,
                               std::filesystem::copy_options::overwrite_existing);
    if (c.damage) {
      std::ifstream in(path, std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(in)), {});
      in.close();
      c.damage(bytes);
      std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    }
    auto src = OpenAudioFile(path);
    const int64_t opened = StatsOf(*src).length_samples;
    EXPECT_EQ(src->LengthFinal(), true);
    const DecoderStats stats = StatsOf(*src, true);
    EXPECT_EQ(stats.from_header, c.header);
    EXPECT_EQ(stats.index_complete, true);
    const int64_t scanned_ms = stats.scanned_length * 1000 / src->NativeFormat().rate;
    EXPECT_EQ(stats.length_samples, opened) << "a final length changed";
    if (c.frames_lost) {
      EXPECT_GT(opened, stats.scanned_length);
      // One second before the count's end: the sound runs to there, not to the header's.
      const int64_t ms = scanned_ms - 1000;
      ASSERT_EQ(src->SeekMs(ms), true);
      const int64_t rate = src->NativeFormat().rate;
      EXPECT_EQ(int64_t(ReadFrames(*src, 2 * rate).size()) / src->OutputFormat().channels,
                stats.scanned_length - ms * rate / 1000);
    } else {
      EXPECT_EQ(opened, stats.scanned_length) << "the header's length is not the count's";
      EXPECT_EQ(src->LengthMs(), scanned_ms);
    }
  }
}

const std::string &TwoMinutesMp3() {
  static const std::string path = fixtures::MakeToneMp3("two-minutes.mp3", 120'000);
  return path;
}

// Seeks while the index is still being built land where a straight decode has the same
// sound. One past the indexed part waits for the scan to get there: decoding on from the last
// entry instead would land right too, after reading all the sound in between (seconds of a
// slow disk). The scan is held after each hand-over and let go one step at a time, only while
// the seek waits for a sample it has not passed, so what is indexed at each seek is the same
// on any machine.
TEST(BackgroundIndex, SeeksPastTheIndexedPartWaitAndLandOnTheSample) {
  const Sound &want = []() -> const Sound & {
    static const Sound sound = StraightDecode(TwoMinutesMp3());
    return sound;
  }();
  std::unique_ptr<AudioSource> src;  // goes after the gate has let its index thread go
  IndexGate gate;
  src = OpenAudioFile(TwoMinutesMp3());
  ASSERT_EQ(StatsOf(*src).from_header, true);
  EXPECT_EQ(src->LengthMs(), want.Frames() * 1000 / want.rate);
  ASSERT_EQ(gate.WaitPublished(1), true);

  struct Seek {
    int64_t ms;
    bool waits;  // past what the scan held in the gate has indexed
  };
  // 2000 and 64300 were indexed by the scan the seek before them waited for.
  const Seek seeks[] = {{1500, true},    {2000, false},   {31'017, true},
                        {64'250, true},  {64'300, false}, {119'000, true}};
  int published = 1;
  for (const Seek &s : seeks) {
    SCOPED_TRACE(s.ms);
    const int64_t at = s.ms * want.rate / 1000;
    const int64_t held = StatsOf(*src).indexed_samples;  // the scan sits in the gate
    auto seek = std::async(std::launch::async, [&] {
      const bool done = src->SeekMs(s.ms);
      return std::make_pair(done, ReadFrames(*src, 4096));
    });
    bool waited = false;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (seek.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
      const DecoderStats now = StatsOf(*src);
      if (now.index_awaited >= 0 && now.index_awaited >= now.indexed_samples) {
        waited = true;
        gate.Step();
        if (!gate.WaitPublished(++published)) {
          ADD_FAILURE() << "the scan did not go on when let";
          gate.Open();
        }
      }
      if (std::chrono::steady_clock::now() > give_up) {
        ADD_FAILURE() << "the seek neither returned nor waited for the index";
        gate.Open();
        break;
      }
    }
    const auto [done, got] = seek.get();
    EXPECT_EQ(waited, s.waits)
        << (s.waits ? "the seek returned with the index held at sample "
                    : "the seek waited for the scan with the index already at sample ")
        << held << (s.waits ? ": it decoded all the sound up to its position from there" : "");
    EXPECT_EQ(done, true);
    EXPECT_EQ(BestLag(got, want, at, 64), 0);
    EXPECT_LE(MaxDiff(got, want, at), kLossy);
  }
  gate.Open();
  EXPECT_EQ(StatsOf(*src, true).index_complete, true);
}

// Closing the file, or opening another, stops its index thread at the next packet.
TEST(BackgroundIndex, ClosingStopsTheScan) {
  std::unique_ptr<AudioSource> src;
  IndexGate gate;
  src = OpenAudioFile(TwoMinutesMp3());
  ASSERT_EQ(gate.WaitPublished(1), true);
  gate.Step();
  ASSERT_EQ(gate.WaitPublished(2), true);
  const int before = gate.Published();
  // The thread sits in the gate, which lets it go once the stop is set: it must not scan on.
  src.reset();
  // One more hand-over at most: the one a stopped scan makes as it returns.
  EXPECT_LE(gate.Published(), before + 1);
  EXPECT_LT(gate.Published(), 120 / 5);  // a scan to the end hands over once per 5 s of sound
}

}  // namespace
