#pragma once
// The FFmpeg reader behind OpenAudioFile (media/decoder/AudioSource.h), with figures for
// benchmarks.

#include "media/decoder/AudioSource.h"
#include "media/tools/DecoderStats.h"

// Figures of a source made by OpenAudioFile; all defaults for any other source. With
// wait_for_index, first waits until any background pass (index, joins) has ended and the
// length is final.
DecoderStats StatsOf(const AudioSource &source, bool wait_for_index = false);
