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

#include "media/decoder/AudioSource.h"
#include "media/decoder/Decoder.h"
#include "media/Exceptions.h"
#include "media/tools/IndexBuilder.h"
#include "media/tools/PacketIndex.h"
#include "media/tools/TimestampJumps.h"
#include "media/formats/ogg/OggPages.h"
#include "tests/support/DecoderFiles.h"
#include "tests/support/Fixtures.h"
#include "tests/support/OtherEncoders.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswresample/swresample.h>
}

namespace {

using namespace decoder_files;

// Most sound a seek seconds away from any join may decode before its target, in milliseconds:
// the warm-up and up to two ogg pages of a second each, on each of two tries where the first
// lands past the target (the second a second and twice the warm-up further back); near a join
// ogg tries further back again. A seek that counts the joins before it wrongly starts as far
// back as the joins miscounted add up to.
constexpr int64_t kSeekDecodesAtMostMs = 6000;

using fixtures::JoinCopies;

// Two chapter files joined with cat: the second one's ID3v2 tag sits in the middle.
void JoinWithId3InBetween(std::string &bytes) {
  bytes = bytes + Id3Tag(4096) + bytes;
}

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
