#pragma once
// A player that only records what it is asked, for stepping the exercise tick by tick.

#include <functional>
#include <string>
#include <vector>

#include "media/player/MediaPlayer.h"

class RecordingPlayer : public MediaPlayer {
 public:
  // What the next Open does: succeed with this length, or fail.
  int32_t length_ms = 600'000;
  bool fail_open = false;
  // Runs inside each Open, before it succeeds or fails.
  std::function<void()> on_open;
  // Whether the next Open's length is final at once; else FinishLength makes it so.
  bool length_final = true;
  // The length still being found is now ms, and final; the handler is told as a media thread
  // would tell it.
  void FinishLength(int32_t ms);

  // Requests in order: "open <file>", "length", "seek <ms>", "play", "stop". Close is not a
  // request of the window and is not recorded.
  std::vector<std::string> requests;

  // Returns the requests recorded since the last call.
  std::vector<std::string> Take();

  // Pretends a file has been opened (true) or that no device is open (false).
  void SetOpen(bool open) { open_ = open; }

  void SetFileName(const std::string &path) override { file_name_ = path; }
  std::string FileName() const override { return file_name_; }
  void SetDeviceType(DeviceType) override {}
  void Open() override;
  void Close() override { open_ = false; }
  bool IsOpen() const override { return open_; }
  int32_t Length() override;
  bool LengthFinal() override { return length_final; }
  void SetOnLengthFinal(std::function<void()> on_final) override {
    on_length_final_ = std::move(on_final);
  }
  void Seek(int32_t ms) override;
  void Play() override;
  void Stop() override;
  int Error() const override { return 0; }
  std::string ErrorMessage() const override { return {}; }

 private:
  // Throws as the real player does without a device, after recording the request.
  void Request(const std::string &what);

  std::string file_name_;
  bool open_ = false;
  std::function<void()> on_length_final_;
};
