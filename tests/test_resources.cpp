/*
 * Checks the images built into the program and the folder its sample sound is found in. The image
 * tests read Qt's ":/" resource paths, so the resources must be linked into the test binary. The
 * others call SampleDirectory, first on made-up folder trees, then on the real build, whose mp3
 * must open.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QSize>
#include <QString>

#include "media/decoder/AudioSource.h"
#include "resources/SampleDirectory.h"
#include "tests/support/Fixtures.h"

TEST(Resources, ImagesLoadAtTheirSizes) {
  const struct {
    const char *path;
    QSize size;
  } cases[] = {
      {":/picture/brelund.jpg", {427, 655}}, {":/icon/quarnevistol.png", {32, 32}},
      {":/icon/quarnevistol.ico", {32, 32}}, {":/glyphs/open-16.png", {16, 16}},
      {":/glyphs/open-24.png", {24, 24}},    {":/glyphs/open-32.png", {32, 32}},
      {":/glyphs/exit-16.png", {16, 16}},    {":/glyphs/exit-24.png", {24, 24}},
      {":/glyphs/exit-32.png", {32, 32}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    // An image that is missing or can't be decoded is null and has size 0x0, so it fails here too.
    EXPECT_EQ(QImage(QString::fromLatin1(c.path)).size(), c.size);
  }
}

TEST(Resources, IconIsTheSameImageInEveryFormat) {
  const QImage png(":/icon/quarnevistol.png");
  const QImage ico(":/icon/quarnevistol.ico");
  // QImage equality also compares the pixel format, so both are brought to one format first.
  EXPECT_EQ(ico.convertToFormat(QImage::Format_RGB32), png.convertToFormat(QImage::Format_RGB32));
  // Two null images would compare equal above; this pixel check fails for them.
  EXPECT_EQ(png.pixelColor(0, 0).name(), QString("#000080"));
  // No SVG reader in the program; the desktop reads this one.
  EXPECT_EQ(QFile::exists(":/icon/quarnevistol.svg"), true);
}

TEST(Resources, SampleDirectoryBesideTheProgramOrUnderShare) {
  const QDir root(QString::fromStdString(fixtures::TempDir()));
  ASSERT_TRUE(root.mkpath("build/samples"));
  ASSERT_TRUE(root.mkpath("prefix/bin"));
  ASSERT_TRUE(root.mkpath("prefix/share/quarnevistol/samples"));
  ASSERT_TRUE(root.mkpath("bare/bin"));
  EXPECT_EQ(SampleDirectory(root.filePath("build")), root.filePath("build/samples"));
  EXPECT_EQ(SampleDirectory(root.filePath("prefix/bin")),
            root.filePath("prefix/share/quarnevistol/samples"));
  // Neither layout exists under bare, so the result must be empty.
  EXPECT_EQ(SampleDirectory(root.filePath("bare/bin")), QString());
}

TEST(Resources, BuildSpeaksTheSampleBesideTheProgram) {
  // The tests live one folder below the program.
  const QString dir = SampleDirectory(QCoreApplication::applicationDirPath() + "/..");
  ASSERT_EQ(dir.endsWith("/samples"), true) << dir.toStdString();
  // Some minutes of 64 kb/s speech.
  const QString sample = dir + "/quarnevistol-sample.mp3";
  // At 64 kb/s, 8,000 bytes a second, this is 125 s of sound; a missing file has size 0.
  EXPECT_GT(QFileInfo(sample).size(), 1'000'000);
  // And it is sound the player can open: a few minutes of it.
  const auto source = OpenAudioFile(sample.toStdString());
  ASSERT_NE(source, nullptr);
  EXPECT_GT(source->LengthMs(), 120'000);
  EXPECT_LT(source->LengthMs(), 360'000);
}
