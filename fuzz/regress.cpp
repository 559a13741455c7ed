// Runs a fuzz target's LLVMFuzzerTestOneInput on files, without libFuzzer: each file given, and
// every file under each folder given, once, in name order. A target reports a finding by
// crashing or aborting, as under libFuzzer; as libFuzzer's -timeout=1 and -rss_limit_mb do,
// this also fails an input that takes more than a second or a great deal of memory, and fails
// when no input was found at all. The second is of CPU time, which the machine's load does not
// stretch: every input here takes a few milliseconds.
//   fuzz_TARGET_regress PATH...
#include <sys/resource.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int *argc, char ***argv);

namespace {

// Far above what any input here needs (a few MB), far below what the findings took.
constexpr long kMaxGrowthKiB = 512 * 1024;
constexpr double kMaxCpuSeconds = 1.0;

struct Usage {
  long peak_kib;
  double cpu_seconds;
};

Usage Now() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval &t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return {usage.ru_maxrss, seconds(usage.ru_utime) + seconds(usage.ru_stime)};
}

}  // namespace

int main(int argc, char **argv) {
  // Scratch files the targets write go to a folder of this run, removed at the end.
  std::string scratch = (std::filesystem::temp_directory_path() / "qv-regress-XXXXXX").string();
  if (!mkdtemp(scratch.data())) return 1;
  setenv("TMPDIR", scratch.c_str(), 1);
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  std::vector<std::filesystem::path> inputs;
  for (int i = 1; i < argc; ++i) {
    const std::filesystem::path given = argv[i];
    if (std::filesystem::is_directory(given)) {
      for (const auto &entry : std::filesystem::recursive_directory_iterator(given))
        if (entry.is_regular_file()) inputs.push_back(entry.path());
    } else if (std::filesystem::exists(given)) {
      inputs.push_back(given);
    }
  }
  std::sort(inputs.begin(), inputs.end());
  if (inputs.empty()) {
    fprintf(stderr, "no inputs found\n");
    return 1;
  }
  int failed = 0;
  for (const auto &path : inputs) {
    std::ifstream file(path, std::ios::binary);
    const std::vector<uint8_t> data{std::istreambuf_iterator<char>(file), {}};
    fprintf(stderr, "%s (%zu bytes)\n", path.c_str(), data.size());
    const Usage before = Now();
    LLVMFuzzerTestOneInput(data.data(), data.size());
    const Usage after = Now();
    const long grown = after.peak_kib - before.peak_kib;
    const double cpu = after.cpu_seconds - before.cpu_seconds;
    const bool over = grown > kMaxGrowthKiB || cpu > kMaxCpuSeconds;
    fprintf(stderr, "  %.3f s of CPU, peak memory +%ld MB%s\n", cpu, grown / 1024,
            over ? ": over the bounds" : "");
    failed += over;
  }
  fprintf(stderr, "%zu inputs, %d over the bounds\n", inputs.size(), failed);
  std::filesystem::remove_all(scratch);
  return failed ? 1 : 0;
}
