#pragma once
// The shape of the sound as it is decoded and as a device takes it: shared by the decoder and
// the outputs, which know nothing of each other.

struct AudioFormat {
  int rate = 0;      // frames per second
  int channels = 0;  // interleaved float32 samples per frame
};
