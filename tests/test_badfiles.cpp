// What a learner's disk really holds, opened through the open action on the real media layer:
// files that cannot be played give one clear error box and leave nothing half open, files
// that can are played as far as they go, and the program goes on either way.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QImage>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "media/decoder/AudioSource.h"
#include "media/player/AvPlayer.h"
#include "tests/support/Fixtures.h"
#include "tests/support/LiveWindow.h"

namespace fs = std::filesystem;

namespace {

std::string Dir() {
  return fixtures::TempDir();
}

std::string ReadBytes(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

std::string WriteBytes(const std::string &name, const std::string &bytes) {
  const std::string path = Dir() + "/" + name;
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

// The good file every row opens before and after the bad one.
const std::string &GoodMp3() {
  static const std::string path = fixtures::MakeToneMp3("good.mp3", 20'000);
  return path;
}

// An ID3v2.3 tag whose one private frame carries `payload` bytes.
std::string Id3Tag(size_t payload) {
  const size_t frame = 10 + payload;
  std::string tag = "ID3\x03";
  tag += '\0';  // revision
  tag += '\0';  // flags
  for (int shift : {21, 14, 7, 0}) tag += static_cast<char>((frame >> shift) & 0x7f);
  tag += "PRIV";
  for (int shift : {24, 16, 8, 0}) tag += static_cast<char>((payload >> shift) & 0xff);
  tag += std::string(2, '\0');
  std::mt19937 random(7);
  for (size_t i = 0; i < payload; ++i) tag += static_cast<char>(random() & 0x7f);
  return tag;
}

// Frames of a decoded sound, counted by the ffmpeg program, not by our decoder.
int64_t FfmpegDecodedMs(const std::string &path) {
  const std::string wav = path + ".decoded.wav";
  fixtures::Encode(path, wav, {"-f", "wav", "-c:a", "pcm_s16le", "-ac", "1", "-ar", "44100"});
  const int64_t bytes = static_cast<int64_t>(fs::file_size(wav)) - 44;
  return bytes / 2 * 1000 / 44100;
}

struct BadFile {
  const char *name;
  std::function<std::string()> make;  // writes the file, returns its path
  const char *error;                  // what the error box begins with
};

void PrintTo(const BadFile &row, std::ostream *os) {
  *os << row.name;
}

const char *const kNotSound = "The file is not a sound file that can be played";
const char *const kNoSound = "The file has no sound in it";

const BadFile kBadFiles[] = {
    {"Empty", [] { return WriteBytes("empty.mp3", ""); }, kNotSound},
    {"RandomBytes",
     [] {
       std::mt19937 random(1);
       std::string bytes(64 * 1024, '\0');
       for (char &c : bytes) c = static_cast<char>(random());
       return WriteBytes("random.mp3", bytes);
     },
     kNotSound},
    {"Text", [] { return WriteBytes("notes.txt", "Lesson 4: listen to the news twice.\n"); },
     kNotSound},
    // FFmpeg reads the picture as a one-frame video.
    {"PngNamedMp3",
     [] {
       QImage image(32, 32, QImage::Format_RGB32);
       image.fill(Qt::darkCyan);
       const std::string path = Dir() + "/picture.mp3";
       image.save(QString::fromStdString(path), "PNG");
       return path;
     },
     kNoSound},
    {"Id3TagOnly", [] { return WriteBytes("tag-only.mp3", Id3Tag(1000)); }, kNotSound},
    {"Directory",
     [] {
       const std::string path = Dir() + "/folder.mp3";
       fs::create_directory(path);
       return path;
     },
     "The file cannot be read"},
    {"Missing", [] { return Dir() + "/no such file.mp3"; }, "The file does not exist"},
    {"Unreadable",
     [] {
       const std::string path = Dir() + "/locked.mp3";
       fs::copy_file(GoodMp3(), path);
       fs::permissions(path, fs::perms::none);
       return path;
     },
     "The file cannot be read"},
    {"VideoWithoutSound",
     [] {
       QImage image(32, 32, QImage::Format_RGB32);
       image.fill(Qt::yellow);
       const std::string png = Dir() + "/frame.png";
       image.save(QString::fromStdString(png), "PNG");
       const std::string video = Dir() + "/film.mp4";
       fixtures::Encode(png, video, {"-c:v", "mpeg4"});
       return video;
     },
     kNoSound},
};

class BadFiles : public testing::TestWithParam<BadFile> {};

// After a good file and a running exercise: one error box, no device, the exercise stopped
// with Start off, the status bar naming the file, the duration and scores as they were; then a
// good file opens as before.
TEST_P(BadFiles, GiveOneClearErrorAndTheProgramGoesOn) {
  const BadFile &row = GetParam();
  if (std::string(row.name) == "Unreadable" && geteuid() == 0)
    GTEST_SKIP() << "running as root, which reads any file: the unreadable row cannot be made";
  LiveWindow w;
  w.Open(GoodMp3());
  w.Start("5", "2", "1");
  w.Ticks(3);
  w.form.ui.ButtonFound->click();
  ASSERT_EQ(w.TakeErrors(), QStringList{});
  ASSERT_EQ(w.Running(), true);
  const int32_t right = w.probe.RightScore(), wrong = w.probe.WrongScore();
  ASSERT_EQ(right + wrong, 1);

  const std::string bad = row.make();
  w.Open(bad);

  const QStringList errors = w.TakeErrors();
  ASSERT_EQ(errors.size(), 1);
  EXPECT_EQ(errors[0].left(QString(row.error).size()), row.error) << errors[0].toStdString();
  EXPECT_EQ(errors[0].right(1), ".");
  EXPECT_EQ(w.form.MediaPlayer1->IsOpen(), false);
  EXPECT_EQ(w.Running(), false);
  EXPECT_EQ(w.form.ui.ButtonStart->isEnabled(), false);
  EXPECT_EQ(w.form.ui.ButtonStop->isEnabled(), false);
  EXPECT_EQ(w.form.ui.ButtonFound->isEnabled(), false);
  EXPECT_EQ(w.form.ui.ImageBrelund->isVisible(), false);
  EXPECT_EQ(w.Status(), QString::fromStdString(bad));
  EXPECT_EQ(w.form.ui.EditSoundFileDuration->text(), "20");
  EXPECT_EQ(w.form.ui.EditRightScore->text(), QString::number(right));
  EXPECT_EQ(w.form.ui.EditWrongScore->text(), QString::number(wrong));
  EXPECT_EQ(w.probe.RightScore(), right);
  EXPECT_EQ(w.probe.WrongScore(), wrong);

  w.Open(GoodMp3());
  EXPECT_EQ(w.TakeErrors(), QStringList{});
  EXPECT_EQ(w.form.MediaPlayer1->IsOpen(), true);
  EXPECT_EQ(w.form.ui.EditSoundFileDuration->text(), "20");
  EXPECT_EQ(w.form.ui.EditRightScore->text(), "0");
  EXPECT_EQ(w.form.ui.ButtonStart->isEnabled(), true);
}

INSTANTIATE_TEST_SUITE_P(Rows, BadFiles, testing::ValuesIn(kBadFiles),
                         [](const auto &info) { return std::string(info.param.name); });

// Opens without an error box and shows the whole seconds of ms.
void ExpectOpened(LiveWindow &w, const std::string &path, int64_t ms) {
  EXPECT_EQ(w.TakeErrors(), QStringList{});
  EXPECT_EQ(w.form.MediaPlayer1->IsOpen(), true);
  EXPECT_EQ(w.form.ui.EditSoundFileDuration->text(), QString::number(ms / 1000));
  EXPECT_EQ(w.Status(), QString::fromStdString(path));
}

// A download broken off inside an mp3 frame: the length is what can be decoded, and the sound
// plays up to the cut.
TEST(DamagedFiles, Mp3CutInsideAFrameOpensAndPlaysUpToTheCut) {
  const std::string whole = ReadBytes(fixtures::MakeToneMp3("whole.mp3", 4'000));
  const std::string cut = WriteBytes("cut.mp3", whole.substr(0, whole.size() * 55 / 100 + 101));
  const int64_t decodable = FfmpegDecodedMs(cut);
  ASSERT_GT(decodable, 1'500);

  LiveWindow w;
  w.Open(cut);
  EXPECT_EQ(w.TakeErrors(), QStringList{});
  const int32_t length = w.form.MediaPlayer1->Length();
  EXPECT_NEAR(length, decodable, 27);  // one mp3 frame

  // The last half second before the cut is there to be heard, and nothing after it.
  auto source = OpenAudioFile(cut);
  ASSERT_EQ(source->SeekMs(length - 500), true);
  const AudioFormat format = source->OutputFormat();
  std::vector<float> frames(4096 * static_cast<size_t>(format.channels));
  int64_t read = 0;
  double energy = 0;
  while (const size_t n = source->Read(frames.data(), 4096)) {
    read += static_cast<int64_t>(n);
    for (size_t i = 0; i < n * static_cast<size_t>(format.channels); ++i)
      energy += frames[i] * frames[i];
  }
  EXPECT_NEAR(read * 1000 / format.rate, 500, 2);
  EXPECT_GT(energy / static_cast<double>(read), 0.01);  // the tone, not silence

  w.form.MediaPlayer1->Seek(length - 500);
  EXPECT_EQ(w.form.MediaPlayer1->Error(), 0);
  w.form.MediaPlayer1->Seek(length + 1'000);  // refused and recorded, not thrown
  EXPECT_NE(w.form.MediaPlayer1->Error(), 0);
  EXPECT_EQ(w.TakeErrors(), QStringList{});
}

// Cover art and lyrics can make the tag larger than the sound.
TEST(DamagedFiles, Mp3WithATenMegabyteTagOpens) {
  const std::string plain = ReadBytes(fixtures::MakeToneMp3("plain.mp3", 3'000));
  const std::string tagged = WriteBytes("tagged.mp3", Id3Tag(10 << 20) + plain);
  LiveWindow w;
  w.Open(tagged);
  EXPECT_EQ(w.TakeErrors(), QStringList{});
  EXPECT_EQ(w.form.MediaPlayer1->IsOpen(), true);
  EXPECT_NEAR(w.form.MediaPlayer1->Length(), 3'000, 60);
}

// Names are passed as they are, never through a shell. Each is clicked in the dialog's list
// and also typed, except a name with a double quote: Qt's dialog reads typed quotes as marks
// around several names.
TEST(OddNames, AreOpenedAsNamed) {
  const std::string names[] = {
      "with  spaces .mp3",
      "Übung – Ελληνικά 日本語.mp3",
      "it's \"quoted\".mp3",
      "$(touch pwned) `touch pwned2`; touch pwned3 &.mp3",
  };
  LiveWindow w;
  for (const std::string &name : names) {
    SCOPED_TRACE(name);
    const std::string path = Dir() + "/" + name;
    fs::copy_file(GoodMp3(), path);
    w.Pick(path);
    ExpectOpened(w, path, 20'000);
    EXPECT_EQ(w.form.MediaPlayer1->FileName(), path);
    if (name.find('"') != std::string::npos) continue;
    w.Open(GoodMp3());
    w.Open(path);
    ExpectOpened(w, path, 20'000);
    EXPECT_EQ(w.form.MediaPlayer1->FileName(), path);
  }
  for (const char *planted : {"pwned", "pwned2", "pwned3"}) {
    EXPECT_EQ(fs::exists(Dir() + "/" + planted), false);
    EXPECT_EQ(fs::exists(planted), false);
  }
}

// Duration 0: both lengths are clamped to 0 and every trial takes three ticks, each one a miss.
TEST(ShortFiles, HalfASecondRunsThreeTickTrials) {
  const std::string half = fixtures::MakeToneWav("half.wav", 500);
  LiveWindow w;
  w.Open(half);
  ExpectOpened(w, half, 500);
  w.Start();
  EXPECT_EQ(w.form.ui.EditLongSoundDuration->text(), "0");
  EXPECT_EQ(w.form.ui.EditShortSoundDuration->text(), "0");
  for (int trial = 1; trial <= 4; ++trial) {
    w.Ticks(3);
    EXPECT_EQ(w.probe.TickCount(), 0);
    EXPECT_EQ(w.probe.WrongScore(), trial);
  }
  EXPECT_EQ(w.TakeErrors(), QStringList{});
  EXPECT_EQ(w.Running(), true);
}

// A copy of the good file under name, opened in w.
std::string OpenCopy(LiveWindow &w, const std::string &name) {
  const std::string path = Dir() + "/" + name;
  fs::copy_file(GoodMp3(), path);
  w.Open(path);
  ExpectOpened(w, path, 20'000);
  return path;
}

// The player reads from the file it opened; deleting the name changes nothing for it.
TEST(ChangedWhilePlaying, DeletedFilePlaysOn) {
  LiveWindow w;
  const std::string path = OpenCopy(w, "deleted.mp3");
  w.Start("5", "2", "2");
  w.Ticks(2);
  fs::remove(path);
  w.Ticks(2 * (2 + 5 + 3));
  EXPECT_EQ(w.TakeErrors(), QStringList{});
  EXPECT_EQ(w.form.MediaPlayer1->Error(), 0);
  EXPECT_EQ(w.probe.WrongScore(), 2);
  EXPECT_EQ(w.Running(), true);
}

}  // namespace
