#pragma once
// The one scratch file a fuzz target writes each input to, since the media layer opens paths.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

// A path of this process's own under TMPDIR (or /tmp), named after the target.
inline std::string ScratchPath(const char *target) {
  const char *dir = getenv("TMPDIR");
  return std::string(dir && *dir ? dir : "/tmp") + "/qv-fuzz-" + target + "-" +
         std::to_string(getpid());
}

inline bool WriteFile(const std::string &path, const uint8_t *data, size_t size) {
  FILE *f = fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = fwrite(data, 1, size, f) == size;
  return fclose(f) == 0 && ok;
}
