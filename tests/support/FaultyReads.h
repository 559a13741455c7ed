#pragma once
// Makes the reads of one file fail the way the kernel fails them when its medium goes away
// (a USB stick pulled, a share's server gone): every read of it, through any descriptor, returns
// -1 with the chosen errno, or blocks (a share that stopped answering) until healed. Linked into a test program, the read calls of the program and of
// every library it loads (FFmpeg's file reader among them) go through here first. Built also as
// a library for LD_PRELOAD (qv_faulty_reads_preload), it makes the reads of the built program
// block on the test's word, given through the environment (see FaultyReads.cpp).

#include <string>

namespace faulty {

// From now on every read of the file at path (the file itself, whatever its name becomes)
// fails with err.
void FailReads(const std::string &path, int err);
// From now on every read of the file at path blocks until Heal.
void BlockReads(const std::string &path);
// From now on every read of the file at path first waits `ms` (a slow stick, a share far
// away), then succeeds.
void SlowReads(const std::string &path, int ms);
// How many reads of the file are blocked right now.
int BlockedReads();
// Reads succeed again; blocked ones go on.
void Heal();

}  // namespace faulty
