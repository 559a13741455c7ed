#pragma once
// media/player/: the player, between the window and the decoder and outputs below it (it
// includes them; they know nothing of it). Requests come on the GUI thread; the real player
// (AvPlayer.h) decodes on a feeder thread of its own into a ring the output's thread drains.
//
// What the window asks of the player. The exercise talks to it only through these requests, so
// a recording player can stand in for the real one in tests.
//
// All calls come from the GUI thread; SetOnDeviceLost's and SetOnLengthFinal's handlers are
// called from a media thread. While Open waits for its file (through the wait set with
// SetWaitAside), the player stands as before the open: requests made meanwhile (a tick) act on
// the file open before, if any. Positions and lengths are milliseconds.
//
// Error rules: every request but SetFileName/SetDeviceType/Close/IsOpen/Error first needs an
// open device and throws EMCIDeviceError(kNoDeviceOpen) without one. Open throws
// EMCIDeviceError with a learner-readable text on failure and then leaves no device open. Any
// other error is recorded as the last error (Error()) and not thrown.

#include <cstdint>
#include <functional>
#include <string>

#include "media/Exceptions.h"

enum class DeviceType { AutoSelect };

// Codes of Error(), the same for every player.
inline constexpr int kMediaErrorOutOfRange = 1;  // a seek outside the media, refused
inline constexpr int kMediaErrorDeviceLost = 2;  // the output device has gone away
inline constexpr int kMediaErrorFileFailed = 3;  // the sound file can no longer be read

class MediaPlayer {
 public:
  virtual ~MediaPlayer() = default;

  // Stores the path (UTF-8); opens nothing.
  virtual void SetFileName(const std::string &path) = 0;
  virtual std::string FileName() const = 0;
  // Stores the choice; AutoSelect lets the file's content decide the format.
  virtual void SetDeviceType(DeviceType type) = 0;

  // Opens FileName() for playing; an open device is closed (the sound stops) once the new file
  // has opened or failed, so a failed open leaves none open either.
  virtual void Open() = 0;
  // Closes the device if one is open; the sound stops. Never throws.
  virtual void Close() = 0;
  virtual bool IsOpen() const = 0;

  // Exact length of the decoded sound.
  virtual int32_t Length() = 0;
  // Whether Length() is final: false for a while after opening a file whose exact length is
  // found in the background (AudioSource::LengthFinal); true also once the file is given up
  // (that work stopped answering), the length known then standing. Needs an open device.
  virtual bool LengthFinal() { return true; }
  // Set before Open: called on a media thread, at most once per open file, when the length
  // that was not final at the open has become final; it must only hand the news to the GUI
  // thread.
  virtual void SetOnLengthFinal(std::function<void()> on_final) { (void)on_final; }

  // How the GUI thread waits for work the player hands to another thread (opening the file; a
  // seek past a length not yet final): runs work there and returns once it has ended, the
  // window answering meanwhile. Unset, the work runs in place. A wait may instead throw (the
  // program quits while a read of the file hangs); the request then throws that on, leaving
  // the player as before it, and the work, which owns what it touches, to end by itself.
  using WaitAside = std::function<void(const std::function<void()> &work)>;
  virtual void SetWaitAside(WaitAside wait) { (void)wait; }

  // Stops the sound and moves the device to ms without waiting for the file: the next sample
  // out is the one at that position. A file that does not answer is given up as failed after
  // a few seconds, told through SetOnDeviceLost's handler. A position outside the media is
  // refused and recorded at once, nothing is thrown; one past a length not yet final first
  // waits (through the wait set with SetWaitAside) for the final one.
  virtual void Seek(int32_t ms) = 0;
  // Returns at once; plays from the current position until Stop or the end of the media.
  // Asked before a seek has reached its position, the sound starts once it has, nothing else
  // heard meanwhile. At the very end it first rewinds to the start.
  virtual void Play() = 0;
  // Waits until no more sound goes out.
  virtual void Stop() = 0;

  // Called on a media thread (or within a request), at most once per open device, when the
  // player finds by itself that it can no longer play: its output has gone (requests made after
  // that record kMediaErrorDeviceLost) or its file can no longer be read, a read failed, the
  // file is shorter than at the open or it stopped answering (they record
  // kMediaErrorFileFailed and play nothing). It must only hand the news to the GUI thread.
  virtual void SetOnDeviceLost(std::function<void()> on_lost) { (void)on_lost; }

  // Last error recorded by a request: 0 for none.
  virtual int Error() const = 0;
  virtual std::string ErrorMessage() const = 0;
};
