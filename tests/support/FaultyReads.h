#pragma once
// Makes the reads of one file fail the way the kernel fails them when its medium goes away
// (a USB stick pulled, a share's server gone): every read of it, through any descriptor, returns
// -1 with the chosen errno. Linked into a test program, the read calls of the program and of
// every library it loads (FFmpeg's file reader among them) go through here first.

#include <string>

namespace faulty {

// From now on every read of the file at path (the file itself, whatever its name becomes)
// fails with err.
void FailReads(const std::string &path, int err);
// Reads succeed again.
void Heal();

}  // namespace faulty
