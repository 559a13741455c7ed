/*
 * Builds sound files in layers from one minute of tone: a filter loops the minute while it is
 * encoded, and most longer files are then joined from an encoded hour by stream copy. Each of
 * these steps goes through Make, which returns a path at once if the name exists, so repeated
 * calls cost little. An hour is the input of the longer files, so it is made before them and stays
 * in the directory.
 */
#include "bench/BenchFiles.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tests/support/Fixtures.h"

namespace bench {

namespace {

const std::string &Minute() {
  // A function-local static: the fixture is made on first use, once per process, and shared by
  // later calls.
  static const std::string wav = fixtures::MakeToneWav("minute.wav", 60000);
  return wav;
}

// The minute (at `rate`) looped to `minutes`, then encoded with `codec`.
std::vector<std::string> Looped(int minutes, const std::vector<std::string> &codec,
                                int rate = 44100) {
  // aloop counts the repeats after the first pass and takes its size in samples: 60 minutes at
  // 44100 give loop=59:size=2646000. `rate` must match the input's, or the looped stretch is not a
  // whole minute.
  std::vector<std::string> args = {
      "-af", "aloop=loop=" + std::to_string(minutes - 1) + ":size=" + std::to_string(60 * rate)};
  args.insert(args.end(), codec.begin(), codec.end());
  return args;
}

}  // namespace

std::string BenchDir() {
  const char *dir = std::getenv("QV_BENCH_DIR");
  const std::string path = dir ? dir : "/tmp/qv-bench";
  std::filesystem::create_directories(path);
  return path;
}

std::string Make(const std::string &name, const std::string &input,
                 const std::vector<std::string> &args, const std::vector<std::string> &input_args) {
  const std::string path = BenchDir() + "/" + name;
  // The name alone decides, not the arguments: after changing an encode, rename the file or delete
  // the kept one, or the old sound is returned.
  if (std::filesystem::exists(path)) return path;
  std::printf("making %s ...\n", path.c_str());
  std::fflush(stdout);
  // Keeps the extension: ffmpeg picks the container by it.
  const std::string partial = path + ".part" + std::filesystem::path(path).extension().string();
  fixtures::Encode(input, partial, args, input_args);
  // The final name appears only once Encode has returned, so an interrupted run leaves a .part
  // file that the check above does not take for a finished one.
  std::filesystem::rename(partial, path);
  return path;
}

std::string ToneWav(int minutes) {
  return Make("tone-" + std::to_string(minutes) + "min.wav", Minute(),
              Looped(minutes, {"-c:a", "pcm_s16le"}));
}

std::vector<std::string> ToneMp3Files() {
  const std::vector<std::string> cbr = {"-c:a", "libmp3lame", "-b:a", "128k"};
  const std::vector<std::string> vbr = {"-c:a", "libmp3lame", "-q:a", "4", "-write_xing", "0"};
  const std::vector<std::string> xing = {"-c:a", "libmp3lame", "-q:a", "4"};
  const std::string cbr_hour = Make("tone-1h-cbr.mp3", Minute(), Looped(60, cbr));
  const std::string xing_hour = Make("tone-1h-vbr-xing.mp3", Minute(), Looped(60, xing));
  const std::string vbr_hour = Make("tone-1h-vbr-noxing.mp3", Minute(), Looped(60, vbr));
  // Nine repeats after the first pass make ten hours; as an input option it must come before -i.
  const std::vector<std::string> ten = {"-stream_loop", "9"};
  // The copy without a header repeats -write_xing 0, since the mp3 muxer would otherwise add one
  // to the joined file.
  return {Make("tone-1min-cbr.mp3", Minute(), cbr),
          Make("tone-1min-vbr-xing.mp3", Minute(), xing),
          Make("tone-1min-vbr-noxing.mp3", Minute(), vbr),
          cbr_hour,
          xing_hour,
          vbr_hour,
          Make("tone-10h-cbr.mp3", cbr_hour, {"-c", "copy"}, ten),
          Make("tone-10h-vbr-xing.mp3", xing_hour, {"-c", "copy"}, ten),
          Make("tone-10h-vbr-noxing.mp3", vbr_hour, {"-c", "copy", "-write_xing", "0"}, ten)};
}

const std::vector<LongFormat> &LongFormats() {
  const std::vector<std::string> mono8k = {"-ar", "8000", "-ac", "1"};
  // Takes `a` by value, so the caller gets an extended copy and mono8k can be reused.
  auto with = [](std::vector<std::string> a, const std::vector<std::string> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  static const std::vector<LongFormat> formats = {
      {"mp3-cbr-info", ".mp3", {"-c:a", "libmp3lame", "-b:a", "64k"}, {}},
      {"mp3-cbr-noheader", ".mp3", {"-c:a", "libmp3lame", "-b:a", "64k"}, {"-write_xing", "0"}},
      {"vorbis", ".ogg", {"-c:a", "libvorbis", "-b:a", "64k"}, {}},
      {"opus", ".opus", {"-c:a", "libopus", "-b:a", "64k"}, {}},
      {"flac-8k-mono", ".flac", with({"-c:a", "flac"}, mono8k), {}, true},
      // Joined from hours, as chapter files are: each part numbers its frames from 0.
      {"flac-8k-mono-joined", ".flac", with({"-c:a", "flac"}, mono8k), {}},
      {"w64-8k-mono", ".w64", with({"-c:a", "pcm_s16le"}, mono8k), {}},
      // Without noise substitution, whose noise no seek can reproduce (a straight decode's
      // generator has run since the start).
      {"m4a-aac", ".m4a", {"-c:a", "aac", "-b:a", "64k", "-aac_pns", "0"}, {}},
      {"m4a-alac-8k-mono", ".m4a", with({"-c:a", "alac"}, mono8k), {}},
  };
  return formats;
}

std::string LongFile(const LongFormat &format, int hours) {
  const std::string name = "tone-" + std::to_string(hours) + "h-" + format.name + format.extension;
  if (format.looped) {
    // Looped at the encode's own rate: resampling 100 hours would take most of the time.
    const std::string minute = Make("minute-8k-mono.wav", Minute(),
                                    {"-ar", "8000", "-ac", "1", "-c:a", "pcm_s16le"});
    // 100 hours become 6000 minutes, so loop=5999:size=480000 at 8000 Hz.
    return Make(name, minute, Looped(60 * hours, format.codec, 8000));
  }
  // The join arguments also apply to the hour's own encode, so a format without a header lacks it
  // in both the hour and the joined file.
  std::vector<std::string> codec = format.codec;
  codec.insert(codec.end(), format.join.begin(), format.join.end());
  const std::string hour =
      Make("tone-1h-" + format.name + format.extension, Minute(), Looped(60, codec));
  if (hours == 1) return hour;
  const std::string list = BenchDir() + "/" + format.name + "-" + std::to_string(hours) + "h.txt";
  {
    // The inner scope closes the stream, so the whole list is on disk before ffmpeg reads it.
    std::ofstream out(list);
    for (int i = 0; i < hours; ++i) out << "file '" << hour << "'\n";
  }
  std::vector<std::string> args = {"-c", "copy"};
  args.insert(args.end(), format.join.begin(), format.join.end());
  // -safe 0 lets the concat demuxer accept the absolute paths in the list.
  const std::string path = Make(name, list, args, {"-f", "concat", "-safe", "0"});
  std::filesystem::remove(list);
  return path;
}

}  // namespace bench
