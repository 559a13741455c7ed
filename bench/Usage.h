#pragma once
// -h or --help anywhere on a bench program's command line: its usage on stdout and exit 0,
// before it makes or measures anything (making a long file takes minutes).

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace bench {

inline void AnswerHelp(int argc, char **argv, const char *usage) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(usage, stdout);
      std::exit(0);
    }
  }
}

}  // namespace bench
