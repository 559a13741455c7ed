#include "media/AvPlayer.h"

AvPlayer::AvPlayer() = default;
AvPlayer::~AvPlayer() { Close(); }

void AvPlayer::RequireOpen() const {
  if (!open_) throw EMCIDeviceError(kNoDeviceOpen);
}

void AvPlayer::Open() {
  Close();
  throw EMCIDeviceError("Playing sound files is not available yet");
}
void AvPlayer::Close() { open_ = false; }
bool AvPlayer::IsOpen() const { return open_; }
int32_t AvPlayer::Length() {
  RequireOpen();
  return 0;
}
void AvPlayer::Seek(int32_t) { RequireOpen(); }
void AvPlayer::Play() { RequireOpen(); }
void AvPlayer::Stop() { RequireOpen(); }
