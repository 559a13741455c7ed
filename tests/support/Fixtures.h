#pragma once
// Sound fixtures made by the tests themselves.
//
// Tone-coded sound: second k starts with a 20 ms marker tone at MarkerHz(k), then carries
// PitchHz(k) for the rest of the second, so any stretch of it tells where in the file it lies.

#include <cstdint>
#include <string>
#include <vector>

namespace fixtures {

inline constexpr int kMarkerMs = 20;

double PitchHz(int second);
double MarkerHz(int second);

// Interleaved 16-bit samples of `ms` milliseconds of tone-coded sound.
std::vector<int16_t> ToneCoded(int64_t ms, int rate, int channels);

void WriteWav(const std::string &path, const std::vector<int16_t> &samples, int rate, int channels);

// Runs `ffmpeg -y <input_args> -i input <args> output` (no shell); throws std::runtime_error
// on failure. Where `args` start with kLame, the real LAME encoder makes the file instead, as
// most mp3s learners have were made: `lame --quiet <the rest of args> input output`, input a wav.
inline constexpr const char *kLame = "lame";
void Encode(const std::string &input, const std::string &output,
            const std::vector<std::string> &args, const std::vector<std::string> &input_args = {});

// Replaces `path` with `copies` of itself joined the way chapter files are made into one book:
// FFmpeg's concat demuxer with -c copy, so each part keeps its encoder delay and padding.
// `args` go to the muxer after "-c copy".
void JoinCopies(const std::string &path, int copies, const std::vector<std::string> &args = {});

// A fresh directory for this test process, removed at exit.
std::string TempDir();

// Writes a tone-coded wav of `ms` into TempDir() and returns its path.
std::string MakeToneWav(const std::string &name, int64_t ms, int rate = 44100, int channels = 2);

// The same as a 64 kbit/s mp3 without an ID3 tag (name + ".wav" is made on the way).
std::string MakeToneMp3(const std::string &name, int64_t ms);

// Power of `hz` in `frames` frames of channel 0 of interleaved `x`, from frame `from`.
double Goertzel(const std::vector<float> &x, size_t channels, size_t from, size_t frames, double hz,
                double rate);

// The whole file as 32-bit floats, such as what SDL's disk driver wrote.
std::vector<float> ReadFloats(const std::string &path);

}  // namespace fixtures
