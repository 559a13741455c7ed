#include "media/AudioSource.h"
#include "media/Exceptions.h"

std::unique_ptr<AudioSource> OpenAudioFile(const std::string &) {
  throw EMCIDeviceError("Reading sound files is not available yet");
}
