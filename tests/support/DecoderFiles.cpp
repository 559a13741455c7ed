/*
 * Builds test sound files from one generated tone and measures a decoder's output against a plain
 * FFmpeg decode of the same file. Make encodes the tone as a Format asks, then alters the bytes
 * step by step, and StraightDecodeOf decodes the finished file, alterations included. Both keep
 * their results by the Format's name for the whole run, so two different rows must not share a
 * name. BestLag and MaxDiff then compare frames fetched with ReadFrames against that reference.
 */
#include "tests/support/DecoderFiles.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include "tests/support/Fixtures.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswresample/swresample.h>
}

namespace decoder_files {

std::string Id3Tag(uint32_t size) {
  std::string tag = "ID3";
  tag += {3, 0, 0};
  // The tag size goes out as four groups of 7 bits, high bit clear: 1 MiB (1 << 20) becomes 0,
  // 0x40, 0, 0. Sizes must stay below 1 << 28.
  for (int shift : {21, 14, 7, 0}) tag += char((size >> shift) & 0x7f);
  tag += "TIT2";
  // One encoding byte plus the eight letters of the title; the frame's two flag bytes are not
  // counted.
  const uint32_t text = 9;
  for (int shift : {24, 16, 8, 0}) tag += char((text >> shift) & 0xff);
  tag += std::string("\0\0\0Greeting", 12);
  // The size excludes the 10-byte header. A size under 19 would cut into the title frame.
  tag.resize(10 + size, '\0');  // the rest is padding
  return tag;
}

namespace {

void PrependId3(const std::string &path, int mb) {
  std::ifstream in(path, std::ios::binary);
  // The whole file is in memory before the next line truncates it for writing.
  const std::string body((std::istreambuf_iterator<char>(in)), {});
  std::ofstream(path, std::ios::binary) << Id3Tag(uint32_t(mb) << 20) << body;
}

using fixtures::JoinCopies;

}  // namespace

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
      // The converter is made from the first decoded frame, which tells the real sample format.
      // Input and output rates are meant to be equal, so each frame yields as many samples as it
      // holds and no tail stays in the converter.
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
  // A null packet tells the decoder that the input has ended, so the frames it still holds come
  // out in the last drain.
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
  // Read may deliver less than asked, so it is repeated until the count is reached or it returns
  // 0. Counts are in frames, buffer offsets in samples.
  while (got < size_t(frames)) {
    const size_t n = src.Read(out.data() + got * ch, size_t(frames) - got);
    if (n == 0) break;
    got += n;
  }
  out.resize(got * ch);
  return out;
}

// A positive result means `got` lies later in `want` than `at`: if it starts with frame 1003 and
// `at` is 1000, the lag is 3. At most 2048 frames are compared, frames outside `want` count as
// silence, and on a tie the lowest lag wins.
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

// Compares every channel, and takes `want` as silent past its end. An empty `got` gives 0, so its
// length has to be checked separately.
float MaxDiff(const std::vector<float> &got, const Sound &want, int64_t at) {
  float worst = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    const size_t j = size_t(at * want.channels) + i;
    worst = std::max(worst, std::abs(got[i] - (j < want.samples.size() ? want.samples[j] : 0.f)));
  }
  return worst;
}

void PrintTo(const Format &f, std::ostream *os) {
  *os << f.name;
}

const std::string &Tone() {
  static const std::string wav = fixtures::MakeToneWav("tone.wav", kToneMs);
  return wav;
}

std::string ReadAll(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

void CatEncodes(const std::string &path, const std::vector<std::string> &args,
                const std::vector<int64_t> &ms) {
  std::string bytes;
  // The part keeps the extension of `path`, as ffmpeg picks the container by it.
  const std::string part = path + ".part" + std::filesystem::path(path).extension().string();
  for (const int64_t each : ms) {
    fixtures::Encode(Tone(), part, args + std::vector<std::string>{"-t", std::to_string(each) + "ms"});
    bytes += ReadAll(part);
  }
  std::filesystem::remove(part);
  std::ofstream(path, std::ios::binary) << bytes;
}

int64_t NthPage(const std::string &bytes, int n, bool part_start) {
  // Byte 5 of a page header holds its flags, and bit 2 marks a stream's first page. The countdown
  // stands last in the condition, so pages that fail the earlier checks are not counted.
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
  // The order matters: the cut is a percentage of the joined file without its ID3 tag, and damage
  // sees the bytes as they finally stand. A 100,000-byte file cut at 50 keeps 50,007 bytes.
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

const Sound &StraightDecodeOf(const Format &f) {
  static std::map<std::string, Sound> decoded;
  auto [it, fresh] = decoded.try_emplace(f.name);
  if (fresh) it->second = StraightDecode(Make(f));
  return it->second;
}

void AppendApeTag(std::string &bytes) {
  auto le32 = [](uint32_t v) {
    return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
  };
  const std::string item = le32(8) + le32(0) + "Title" + '\0' + "Greeting";
  const std::string body = item + "APETAGEX";  // items, then the footer
  auto part = [&](uint32_t flags) {
    // The size field counts the items and the 32-byte footer but not the header: 22 + 32 = 54
    // here. Header and footer differ only in their flags, where 0x20000000 marks the header.
    return "APETAGEX" + le32(2000) + le32(uint32_t(item.size() + 32)) + le32(1) + le32(flags) +
           std::string(8, '\0');
  };
  bytes += part(0xa0000000u) + item + part(0x80000000u);
}

void FlipAByte(std::string &bytes) {
  // XOR with a nonzero value is sure to change the byte and keeps the length. `bytes` must not be
  // empty.
  bytes[bytes.size() / 2] ^= 0x5a;
}

std::string RandomBytes(size_t n) {
  // The standard fixes this generator's sequence for a given seed, so the noise is the same with
  // every standard library.
  std::mt19937 gen(7);
  std::string s(n, '\0');
  for (auto &c : s) c = char(gen());
  return s;
}

}  // namespace decoder_files
