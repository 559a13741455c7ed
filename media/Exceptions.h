#pragma once
// The exception family every handler may throw. Messages are UTF-8.

#include <stdexcept>
#include <string>

class Exception : public std::runtime_error {
 public:
  explicit Exception(const std::string &message) : std::runtime_error(message) {}
  std::string Message() const { return what(); }
};

// Silent: the error handling drops it without a box.
class EAbort : public Exception {
 public:
  EAbort() : Exception("Operation aborted") {}
  explicit EAbort(const std::string &message) : Exception(message) {}
};

// A failed open, or any request made while no device is open.
class EMCIDeviceError : public Exception {
 public:
  using Exception::Exception;
};

// The timer could not be switched on.
class EOutOfResources : public Exception {
 public:
  using Exception::Exception;
};

inline constexpr const char *kNoDeviceOpen = "No MCI device open";
