#pragma once
// FFmpeg names that moved between the releases the program builds on: the old name where the
// new one is not there yet, so no removed or deprecated name is used anywhere.

extern "C" {
#include <libavcodec/avcodec.h>
}

// AV_PROFILE_* came in FFmpeg 6.1 and FF_PROFILE_* went in FFmpeg 9.
#ifdef AV_PROFILE_AAC_LOW
constexpr int kProfileAacLow = AV_PROFILE_AAC_LOW;
#else
constexpr int kProfileAacLow = FF_PROFILE_AAC_LOW;
#endif
