#pragma once
// An ogg opus file read page by page, without FFmpeg: the joins ScanTimestampJumps
// (media/tools/TimestampJumps.h) finds through FFmpeg's ogg reader, taken from each page's header
// and each packet's first bytes, in stretches read at once. A 50-hour book is read in a fraction of
// a second where FFmpeg's reader takes seconds.
//
// The packets are timed as FFmpeg's ogg reader times them, which the tests check against it:
// - a packet's byte position is that of the page it starts on;
// - the first packet completed on a page takes the granule of the page the packet before it
//   completed on; each later one is timed back from its own page's granule by the durations
//   of the packets after it, but on the stream's last page they follow on from the first;
// - a timestamp is the granule less the header's pre-skip.
// Where a file is not one it reads as FFmpeg does (its size unknown, another stream beside
// it or a chain of them, a page out of sequence or with a bad checksum, bytes between or after
// the pages, a packet whose duration it cannot tell), it gives nothing and the caller takes
// FFmpeg's pass.
//
// Threads: runs on the caller's thread and starts up to kMaxThreads (OggPages.cpp) of its own,
// each reading its stretch of the file through a reader of FFmpeg's of its own; all are joined
// before it returns. It polls `hooks.cancel` between reads; cancelled, it gives nothing. It hands
// `hooks.progress` nothing checked as it starts, and the joins once, at the end (checked:
// INT64_MAX), where it gives them.

#include <cstdint>
#include <optional>
#include <string>

#include "media/tools/TimestampJumps.h"

// `path` names the file; `start` is the stream sample of the first decoded sample, as positions
// count from it (ScanTimestampJumps's).
std::optional<TimestampJumps> ScanOpusPages(const std::string &path, int64_t start,
                                            const JumpHooks &hooks = {});

// The checksum a whole page of `length` bytes must bear in its field (bytes 22 to 25), however
// that field now reads.
uint32_t OggPageChecksum(const uint8_t *page, size_t length);

// For tests: each thread reads stretches of this many bytes (0: as many threads as the file's
// size gives), so that a small file is split too, anywhere the test needs.
void SetOpusPageStretchForTests(int64_t bytes);
