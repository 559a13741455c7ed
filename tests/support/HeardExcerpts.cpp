#include "tests/support/HeardExcerpts.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "media/decoder/AudioSource.h"
#include "tests/support/Fixtures.h"

namespace heard {
namespace {

// Sound is compared with the file in blocks of this many ms.
constexpr double kBlockMs = 5;
// A block matches when the difference carries less than this share of its power: a server
// passes float samples through or resamples them (PipeWire, from the file's rate), which
// leaves well under 0.1 % once the fraction of a frame it delays by is allowed for.
constexpr double kMatch = 0.01;
// Where sound stops matching, the file is searched this far either way for where it went on.
constexpr double kSearchMs = 1000;
// Searches an excerpt may cost before the rest of it counts as unmatched: a wrecked one is
// told as such without a search per block.
constexpr int kMaxSearches = 20;
// A server that resamples smears the first and last ms of an excerpt over its filter's
// length; they are left out of the comparison (holes are found in them all the same).
constexpr double kEdgeMs = 1;
// Taps either side of the sinc that shifts the reference by a fraction of a frame, and the
// steps of that fraction tried.
constexpr int kTaps = 16;
constexpr int kFractions = 8;
// The start is looked for this far around the whole second the pitch names.
constexpr double kStartSearchMs = 50;
// The pitch is read from this stretch after the marker.
constexpr double kPitchFromMs = fixtures::kMarkerMs + 5, kPitchMs = 100;

// Channel 0 of a stretch of sound that begins at frame `base` of its whole.
struct Signal {
  std::vector<float> x;
  size_t base = 0;
  float operator[](size_t i) const { return x[i - base]; }
  bool Holds(int64_t at, size_t n) const {
    return at >= static_cast<int64_t>(base) && static_cast<size_t>(at) + n <= base + x.size();
  }
  size_t size() const { return base + x.size(); }
};

// ref[from..to) read `delta` frames later (0 <= delta < 1), by a windowed sinc: a server that
// resamples delays the sound by a fraction of a frame, which matters at the marker's pitch.
Signal Shifted(const Signal &ref, size_t from, size_t to, double delta) {
  Signal out;
  from = std::max(from, ref.base);
  to = std::min(to, ref.size());
  out.base = from;
  if (to <= from) return out;
  out.x.resize(to - from);
  if (delta == 0) {
    for (size_t i = from; i < to; ++i) out.x[i - from] = ref[i];
    return out;
  }
  double h[2 * kTaps + 1];
  for (int t = -kTaps; t <= kTaps; ++t) {
    const double u = t - delta;
    const double sinc = std::sin(M_PI * u) / (M_PI * u);
    const double w = 0.42 + 0.5 * std::cos(M_PI * u / (kTaps + 1)) +
                     0.08 * std::cos(2 * M_PI * u / (kTaps + 1));  // Blackman
    h[t + kTaps] = sinc * w;
  }
  for (size_t i = from; i < to; ++i) {
    double v = 0;
    for (int t = -kTaps; t <= kTaps; ++t) {
      const int64_t at = static_cast<int64_t>(i) + t;
      if (ref.Holds(at, 1)) v += h[t + kTaps] * ref[static_cast<size_t>(at)];
    }
    out.x[i - from] = static_cast<float>(v);
  }
  return out;
}

Signal Channel0(const std::vector<float> &v, int channels) {
  Signal s;
  s.x.resize(v.size() / static_cast<size_t>(channels));
  for (size_t i = 0; i < s.x.size(); ++i) s.x[i] = v[i * static_cast<size_t>(channels)];
  return s;
}

bool Silent(float v) {
  return std::fabs(v) <= kSilence;
}

// Share of the power of ref[at..at+n) that the difference to c[j..j+n) carries.
double Mismatch(const std::vector<float> &c, size_t j, const Signal &ref, int64_t at, size_t n) {
  if (!ref.Holds(at, n)) return std::numeric_limits<double>::max();
  double diff = 0, power = 0;
  for (size_t i = 0; i < n; ++i) {
    const double r = ref[static_cast<size_t>(at) + i];
    const double d = c[j + i] - r;
    diff += d * d;
    power += r * r;
  }
  return diff / std::max(power, 1e-9);
}

// The position within `range` of `around` where ref best matches c[j..j+n). A tone matches
// itself whole periods away too; of the matches as good as the best, the nearest is taken.
int64_t BestMatch(const std::vector<float> &c, size_t j, const Signal &ref, int64_t around,
                  int64_t range, size_t n, double *mismatch) {
  const int64_t lo = std::max<int64_t>(0, around - range);
  std::vector<double> m(static_cast<size_t>(around + range - lo + 1));
  double best_mismatch = std::numeric_limits<double>::max();
  for (int64_t at = lo; at <= around + range; ++at) {
    m[static_cast<size_t>(at - lo)] = Mismatch(c, j, ref, at, n);
    best_mismatch = std::min(best_mismatch, m[static_cast<size_t>(at - lo)]);
  }
  const double as_good = best_mismatch * 2 + 1e-6;
  int64_t best = around;
  for (int64_t at = lo; at <= around + range; ++at)
    if (m[static_cast<size_t>(at - lo)] <= as_good &&
        (m[static_cast<size_t>(best - lo)] > as_good || std::llabs(at - around) < std::llabs(best - around)))
      best = at;
  *mismatch = m[static_cast<size_t>(best - lo)];
  return best;
}

// The whole second whose pitch sounds in c from kPitchFromMs, among those of the file.
int PitchSecond(const std::vector<float> &c, const Signal &ref, int rate) {
  const auto from = static_cast<size_t>(kPitchFromMs * rate / 1000);
  const auto frames = static_cast<size_t>(kPitchMs * rate / 1000);
  const size_t start = c.size() > from + frames ? from : 0;
  const size_t n = std::min(frames, c.size() - start);
  int best = -1;
  double best_power = 0;
  const int seconds = static_cast<int>(ref.size() / static_cast<size_t>(rate)) + 1;
  for (int k = 0; k < std::min(seconds, 60); ++k) {
    const double p = fixtures::Goertzel(c, 1, start, n, fixtures::PitchHz(k), rate);
    if (p > best_power) {
      best_power = p;
      best = k;
    }
  }
  return best;
}

// Places c (sound without its holes, `cuts` where they were) in the file and follows it block
// by block.
void Follow(Excerpt &e, const std::vector<float> &c, const std::vector<size_t> &where,
            const std::vector<size_t> &cuts, const Signal &ref, int rate) {
  const auto block = static_cast<size_t>(kBlockMs * rate / 1000);
  const auto edge = static_cast<size_t>(kEdgeMs * rate / 1000);
  const auto marker = static_cast<size_t>(fixtures::kMarkerMs * rate / 1000);
  if (c.size() <= 2 * edge + block) {
    e.unmatched_frames = c.size();
    return;
  }
  const int pitch = PitchSecond(c, ref, rate);
  if (pitch < 0) return;
  // The marker and the switch to the pitch after it place the start (a pure tone alone would
  // match as well a period either way), up to the first hole (a jump may follow it).
  size_t first = marker + block;
  if (!cuts.empty()) first = std::min(first, cuts.front());
  first = std::max(first, edge + block / 2) - edge;

  // The pitch repeats every 60 s: the start's match decides between those seconds, and
  // between fractions of a frame.
  double best_mismatch = std::numeric_limits<double>::max();
  int64_t pos = 0;
  double delta = 0;
  const auto range = static_cast<int64_t>(kStartSearchMs * rate / 1000);
  for (int k = pitch; static_cast<size_t>(k) * static_cast<size_t>(rate) < ref.size(); k += 60) {
    const int64_t around = int64_t{k} * rate + static_cast<int64_t>(edge);
    const auto from = static_cast<size_t>(std::max<int64_t>(0, around - range - kTaps));
    const auto to = static_cast<size_t>(around + range) + first + kTaps;
    for (int f = 0; f < kFractions; ++f) {
      const double d = static_cast<double>(f) / kFractions;
      const Signal near = Shifted(ref, from, to, d);
      double m = 0;
      const int64_t at = BestMatch(c, edge, near, around, range, first, &m);
      if (m < best_mismatch) {
        best_mismatch = m;
        pos = at;
        delta = d;
        e.second = k;
      }
    }
  }
  if (best_mismatch > kMatch) {
    e.second = -1;
    e.unmatched_frames = c.size();
    return;
  }
  e.start_error_ms = (static_cast<double>(pos - static_cast<int64_t>(edge) -
                                          int64_t{e.second} * rate) +
                      delta) *
                     1000.0 / rate;

  const auto search = static_cast<int64_t>(kSearchMs * rate / 1000);
  // The rest is compared with the file at that fraction, as far as a jump could reach.
  const Signal shifted =
      Shifted(ref, static_cast<size_t>(std::max<int64_t>(0, pos - search - kTaps)),
              static_cast<size_t>(pos) + c.size() + static_cast<size_t>(search) + kTaps, delta);
  int searches = 0;
  const size_t end = c.size() - edge;
  for (size_t j = edge; j < end;) {
    const size_t n = std::min(block, end - j);
    if (Mismatch(c, j, shifted, pos, n) <= kMatch) {
      j += n;
      pos += static_cast<int64_t>(n);
      continue;
    }
    // Step up to the first frame that differs, then look for where the file went on.
    size_t same = 0;
    while (same < n && shifted.Holds(pos + static_cast<int64_t>(same), 1) &&
           std::fabs(c[j + same] - shifted[static_cast<size_t>(pos) + same]) <= 0.01f)
      ++same;
    j += same;
    pos += static_cast<int64_t>(same);
    const size_t window = std::min(block * 2, end - j);
    if (window == 0) break;
    if (++searches > kMaxSearches) {
      e.unmatched_frames += end - j;
      pos += static_cast<int64_t>(end - j);
      break;
    }
    double m = 0;
    const int64_t at = BestMatch(c, j, shifted, pos, search, window, &m);
    if (m <= kMatch && at != pos) {
      e.jumps.push_back({where[j], at - pos});
      pos = at;
      continue;
    }
    const size_t skip = std::max<size_t>(1, std::min(n - same, end - j));
    e.unmatched_frames += skip;
    j += skip;
    pos += static_cast<int64_t>(skip);
  }
  e.end_ms = (static_cast<double>(pos + static_cast<int64_t>(edge)) + delta) * 1000.0 / rate;
}

}  // namespace

std::string Excerpt::Describe(int rate) const {
  char text[256];
  std::snprintf(text, sizeof text,
                "frames %zu..%zu (%.3f s heard): second %d (%+.2f ms) to %.3f s, %zu holes, "
                "%zu jumps, %zu frames unmatched",
                from, to, static_cast<double>(to - from) / rate, second, start_error_ms,
                end_ms / 1000, holes.size(), jumps.size(), unmatched_frames);
  std::string out = text;
  for (const Hole &h : holes) {
    std::snprintf(text, sizeof text, "; hole at %.1f ms of %.2f ms",
                  static_cast<double>(h.at - from) * 1000.0 / rate,
                  static_cast<double>(h.frames) * 1000.0 / rate);
    out += text;
  }
  for (const Jump &j : jumps) {
    std::snprintf(text, sizeof text, "; jump at %.1f ms by %+.2f ms",
                  static_cast<double>(j.at - from) * 1000.0 / rate,
                  static_cast<double>(j.frames) * 1000.0 / rate);
    out += text;
  }
  return out;
}

std::vector<Excerpt> FindExcerpts(const std::vector<float> &recording,
                                  const std::vector<float> &reference, int rate, int channels,
                                  Options options) {
  const Signal x = Channel0(recording, channels);
  const Signal ref = Channel0(reference, channels);
  const auto gap = static_cast<size_t>(options.gap_ms * rate / 1000);
  const auto hole = static_cast<size_t>(std::max(1.0, options.hole_ms * rate / 1000));

  std::vector<Excerpt> out;
  size_t i = 0;
  while (i < x.size()) {
    while (i < x.size() && Silent(x[i])) ++i;
    if (i == x.size()) break;
    Excerpt e;
    e.from = i;
    size_t last = i, quiet = 0;
    for (; i < x.size() && quiet < gap; ++i) {
      if (Silent(x[i])) {
        ++quiet;
      } else {
        quiet = 0;
        last = i;
      }
    }
    e.to = last + 1;

    // Holes out, the rest compared with the file.
    std::vector<float> c;
    std::vector<size_t> where, cuts;
    for (size_t f = e.from; f < e.to;) {
      size_t run = 0;
      while (f + run < e.to && Silent(x[f + run])) ++run;
      if (run >= hole) {
        e.holes.push_back({f, run});
        cuts.push_back(c.size());
        f += run;
        continue;
      }
      for (size_t k = 0; k < std::max<size_t>(run, 1); ++k, ++f) {
        c.push_back(x[f]);
        where.push_back(f);
      }
    }
    Follow(e, c, where, cuts, ref, rate);
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<float> DecodeFile(const std::string &path, int rate, int channels) {
  std::unique_ptr<AudioSource> source = OpenAudioFile(path);
  source->SetOutputFormat({rate, channels});
  std::vector<float> out;
  std::vector<float> chunk(4096 * static_cast<size_t>(channels));
  while (const size_t n = source->Read(chunk.data(), 4096))
    out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n * channels));
  return out;
}

}  // namespace heard
