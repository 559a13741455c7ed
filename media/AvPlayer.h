/*
 * Keeps the file name, device choice, error and open flag as plain members; the inline setters
 * only store their argument, so a new name is neither checked nor opened here.
 */
#pragma once
// The real player: FFmpeg decodes, SDL2 plays.

#include <memory>

#include "media/MediaPlayer.h"

class AvPlayer final : public MediaPlayer {
 public:
  AvPlayer();
  ~AvPlayer() override;

  void SetFileName(const std::string &path) override { file_name_ = path; }
  std::string FileName() const override { return file_name_; }
  void SetDeviceType(DeviceType type) override { device_type_ = type; }

  void Open() override;
  void Close() override;
  bool IsOpen() const override;
  int32_t Length() override;
  void Seek(int32_t ms) override;
  void Play() override;
  void Stop() override;
  // Reading the code leaves it and its message in place.
  int Error() const override { return error_; }
  std::string ErrorMessage() const override { return error_message_; }

 private:
  // Being const and void, it can neither record into error_ nor return a result.
  void RequireOpen() const;

  std::string file_name_;
  DeviceType device_type_ = DeviceType::AutoSelect;
  int error_ = 0;
  std::string error_message_;
  bool open_ = false;
};
