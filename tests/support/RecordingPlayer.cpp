/*
 * Logs playback requests as text and fails like a player without a device when none is open.
 */
#include "tests/support/RecordingPlayer.h"

std::vector<std::string> RecordingPlayer::Take() {
  std::vector<std::string> taken;
  taken.swap(requests);
  return taken;
}

// Records first, so a refused request still shows up in the list.
void RecordingPlayer::Request(const std::string &what) {
  requests.push_back(what);
  if (!open_) throw EMCIDeviceError(kNoDeviceOpen);
}

void RecordingPlayer::Open() {
  requests.push_back("open " + file_name_);
  // Cleared first, so a failed open leaves no device open, even if one was before.
  open_ = false;
  if (on_open) on_open();
  if (fail_open) throw EMCIDeviceError("The file cannot be opened");
  open_ = true;
}

int32_t RecordingPlayer::Length() {
  Request("length");
  return length_ms;
}

void RecordingPlayer::Seek(int32_t ms) {
  Request("seek " + std::to_string(ms));
}
void RecordingPlayer::Play() {
  Request("play");
}
void RecordingPlayer::Stop() {
  Request("stop");
}

void RecordingPlayer::FinishLength(int32_t ms) {
  length_ms = ms;
  length_final = true;
  // Called last, so the handler already sees the new length as final.
  if (on_length_final_) on_length_final_();
}
