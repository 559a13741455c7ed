/*
 * Makes sound files for the tests and measures recorded sound. Samples are synthesised in memory,
 * written as 16-bit wav files, and turned into other formats by ffmpeg or lame child processes.
 * Encoding waits for the child to exit, so the output is complete on return, and a failure is
 * thrown as std::runtime_error. The tone makers put their files in one directory, which lives
 * until the process exits.
 */
#include "tests/support/Fixtures.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

extern char **environ;

namespace fixtures {

// Runs from 220 to 1400 Hz and repeats after 60 seconds.
double PitchHz(int second) {
  return 220.0 + 20.0 * (second % 60);
}
// Lies above every pitch and repeats after 40 seconds, so pitch and marker together repeat only
// after 120: seconds 0 and 60 share 220 Hz, but their markers are 2500 and 3500 Hz.
double MarkerHz(int second) {
  return 2500.0 + 50.0 * (second % 40);
}

std::vector<int16_t> ToneCoded(int64_t ms, int rate, int channels) {
  const int64_t frames = ms * rate / 1000;
  std::vector<int16_t> out(static_cast<size_t>(frames * channels));
  const int64_t marker_frames = int64_t{kMarkerMs} * rate / 1000;
  double phase = 0;
  for (int64_t i = 0; i < frames; ++i) {
    const int second = static_cast<int>(i / rate);
    const bool marker = i % rate < marker_frames;
    const double hz = marker ? MarkerHz(second) : PitchHz(second);
    // Adding up the phase keeps the wave continuous where the frequency changes; computing it from
    // i would make a click there.
    phase += 2 * M_PI * hz / rate;
    if (phase > 2 * M_PI) phase -= 2 * M_PI;
    const auto v = static_cast<int16_t>(std::lround(std::sin(phase) * 12000));
    for (int c = 0; c < channels; ++c) out[static_cast<size_t>(i * channels + c)] = v;
  }
  return out;
}

void WriteWav(const std::string &path, const std::vector<int16_t> &samples, int rate,
              int channels) {
  std::ofstream f(path, std::ios::binary);
  // Copies the bytes as they lie in memory, so the header relies on a little-endian host, as do
  // the samples below.
  auto u32 = [&](uint32_t v) { f.write(reinterpret_cast<const char *>(&v), 4); };
  auto u16 = [&](uint16_t v) { f.write(reinterpret_cast<const char *>(&v), 2); };
  const uint32_t data = static_cast<uint32_t>(samples.size() * 2);
  f.write("RIFF", 4);
  // The size counts what follows this field: 4 bytes of "WAVE", 24 of format chunk, 8 of data
  // header, then the samples.
  u32(36 + data);
  f.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(static_cast<uint16_t>(channels));
  u32(static_cast<uint32_t>(rate));
  u32(static_cast<uint32_t>(rate * channels * 2));
  u16(static_cast<uint16_t>(channels * 2));
  u16(16);
  f.write("data", 4);
  u32(data);
  f.write(reinterpret_cast<const char *>(samples.data()), data);
  if (!f) throw std::runtime_error("cannot write " + path);
}

namespace {

// Runs argv[0] found on PATH (no shell) and waits; throws std::runtime_error unless it exits 0.
void Run(std::vector<std::string> argv, const std::string &making) {
  // These pointers lead into argv's strings, so argv must stay unchanged until the spawn.
  std::vector<char *> cargv;
  for (auto &a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, cargv[0], nullptr, nullptr, cargv.data(), environ) != 0)
    throw std::runtime_error("cannot start " + argv[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error(argv[0] + " failed to make " + making);
}

}  // namespace

void Encode(const std::string &input, const std::string &output,
            const std::vector<std::string> &args, const std::vector<std::string> &input_args) {
  // Here args[0] only selects the encoder: {kLame, "-b", "64"} runs lame --quiet -b 64 input
  // output.
  if (!args.empty() && args[0] == kLame) {
    if (!input_args.empty()) throw std::runtime_error("lame takes no input arguments");
    std::vector<std::string> argv = {kLame, "--quiet"};
    argv.insert(argv.end(), args.begin() + 1, args.end());
    argv.insert(argv.end(), {input, output});
    Run(argv, output);
    return;
  }
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error", "-y"};
  // ffmpeg applies options to the next file named, so input_args must precede -i and args the
  // output.
  argv.insert(argv.end(), input_args.begin(), input_args.end());
  argv.insert(argv.end(), {"-i", input});
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(output);
  Run(argv, output);
}

std::string TempDir() {
  // Removed by the holder's destructor: an atexit handler registered while the string is
  // being made would run after the string is gone.
  struct Holder {
    std::string path;
    ~Holder() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  };
  // Made on the first call; later calls return the same path.
  static const Holder dir{[] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qv-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    return tmpl;
  }()};
  return dir.path;
}

std::string MakeToneWav(const std::string &name, int64_t ms, int rate, int channels) {
  const std::string path = TempDir() + "/" + name;
  WriteWav(path, ToneCoded(ms, rate, channels), rate, channels);
  return path;
}

void JoinCopies(const std::string &path, int copies, const std::vector<std::string> &args) {
  const std::string part = path + ".part" + std::filesystem::path(path).extension().string();
  // Frees path for the output, since ffmpeg cannot read and write one file at once.
  std::filesystem::rename(path, part);
  const std::string list = path + ".txt";
  std::ofstream out(list);
  for (int i = 0; i < copies; ++i) out << "file '" << part << "'\n";
  // Flushes the list to disk before ffmpeg reads it.
  out.close();
  std::vector<std::string> copy = {"-c", "copy"};
  copy.insert(copy.end(), args.begin(), args.end());
  // "-safe 0" lets the list name absolute paths.
  const std::vector<std::string> concat = {"-f", "concat", "-safe", "0"};
  Encode(list, path, copy, concat);
  std::filesystem::remove(part);
  std::filesystem::remove(list);
}

std::string MakeToneMp3(const std::string &name, int64_t ms) {
  const std::string mp3 = TempDir() + "/" + name;
  Encode(MakeToneWav(name + ".wav", ms), mp3,
         {"-c:a", "libmp3lame", "-b:a", "64k", "-id3v2_version", "0"});
  return mp3;
}

// Runs a two-state resonator tuned to hz. The result is not normalised: a tone of amplitude A over
// N frames gives about (A * N / 2) squared, so compare only stretches of equal length. Frames past
// the end of x are left out.
double Goertzel(const std::vector<float> &x, size_t channels, size_t from, size_t frames, double hz,
                double rate) {
  const double w = 2 * M_PI * hz / rate;
  double s1 = 0, s2 = 0;
  for (size_t i = from; i < from + frames && i * channels < x.size(); ++i) {
    const double s = x[i * channels] + 2 * std::cos(w) * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  return s1 * s1 + s2 * s2 - 2 * std::cos(w) * s1 * s2;
}

std::vector<float> ReadFloats(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // Rounds down, so 10 bytes give 2 samples; a file that cannot be opened gives none.
  std::vector<float> samples(bytes.size() / sizeof(float));
  std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  return samples;
}

}  // namespace fixtures
