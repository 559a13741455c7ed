#pragma once
// The real player: FFmpeg decodes, SDL2 plays.
//
// Threads: every request comes from the GUI thread. The source is opened on a thread of the
// wait (SetWaitAside) while the file open before stays as it is; only then is it closed and
// the new file's output set up, on the GUI thread. A feeder thread decodes into a small ring
// that the output's own thread drains; once the file is open it is the only thread that reads
// the file: a seek is handed there (the source's seek and a short pre-fill) and the GUI thread
// goes on at once; a Play meanwhile starts the sound once it has landed. A seek right after
// opening a long mp3 may also wait for the source's index thread to reach the position
// (media/tools/IndexBuilder.h). A watch thread gives up a seek that has not landed for a few seconds
// (while that index thread does not move either), and the output's thread a read that has not
// returned for as long while sound is asked for (a share that stopped answering): the session
// records it as its fault and tells the lost handler, and Close leaves the feeder and the
// source to end on a thread of their own, as such a read may never return. The feeder sleeps without a timeout while the
// ring is full and nothing plays, so a stopped player wakes nobody. The lost handler runs on
// the output's watch thread, the feeder, the session's watch or the output's thread.

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "media/output/AudioOutput.h"
#include "media/decoder/AudioSource.h"
#include "media/player/MediaPlayer.h"

using AudioSourceOpener = std::function<std::unique_ptr<AudioSource>(const std::string &path)>;

class AvPlayer final : public MediaPlayer {
 public:
  // Codes of the last error (Error()).
  static constexpr int kErrorOutOfRange = kMediaErrorOutOfRange;
  static constexpr int kErrorDeviceLost = kMediaErrorDeviceLost;
  static constexpr int kErrorFileFailed = kMediaErrorFileFailed;  // a read failed, the file was cut short or stopped answering

  // Decodes with OpenAudioFile and plays through SDL2.
  AvPlayer();
  AvPlayer(AudioSourceOpener open_source, AudioOutputFactory open_output);
  ~AvPlayer() override;

  void SetFileName(const std::string &path) override { file_name_ = path; }
  std::string FileName() const override { return file_name_; }
  void SetDeviceType(DeviceType type) override { device_type_ = type; }

  void Open() override;
  void Close() override;
  bool IsOpen() const override;
  // The source's current length; it may change once while LengthFinal() is false.
  int32_t Length() override;
  bool LengthFinal() override;
  void SetOnLengthFinal(std::function<void()> on_final) override {
    on_length_final_ = std::move(on_final);
  }
  void SetWaitAside(WaitAside wait) override { wait_aside_ = std::move(wait); }
  void Seek(int32_t ms) override;
  void Play() override;
  void Stop() override;
  int Error() const override { return error_; }
  std::string ErrorMessage() const override { return error_message_; }
  // Set before Open: each open passes it to its output.
  void SetOnDeviceLost(std::function<void()> on_lost) override { on_lost_ = std::move(on_lost); }

  // True once the output device of the open file has gone away (unplugged, or the sound
  // system failed). The device stays open but silent; requests go on working and each records
  // kErrorDeviceLost, until a new Open finds a device again. False when nothing is open.
  bool DeviceLost() const;
  // Whether the last seek (or the first fill after the open) has not landed yet: the feeder
  // is still at it, or its read never returned. False when nothing is open.
  bool Landing() const;
  // Frames the output asked for while playing that the decoder had not got ready (heard as
  // silence), over every file opened; any thread.
  int64_t StarvedFrames() const { return starved_frames_.load(); }

 private:
  class Session;

  void RequireOpen() const;
  void Record(int code, const std::string &message);
  void RecordDeviceState();
  void RunAside(const std::function<void()> &work);

  AudioSourceOpener open_source_;
  AudioOutputFactory open_output_;
  std::string file_name_;
  DeviceType device_type_ = DeviceType::AutoSelect;
  int error_ = 0;
  std::string error_message_;
  std::function<void()> on_lost_;
  std::function<void()> on_length_final_;
  WaitAside wait_aside_;
  std::atomic<int64_t> starved_frames_{0};  // before session_, which counts into it
  std::unique_ptr<Session> session_;  // set while a device is open
};
