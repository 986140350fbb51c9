// For the calls of this layer that document last-error texts (platform/sync.h).
#pragma once

#include <cstdint>

#include "platform/sync.h"

namespace platform::sync {

// Changes whenever a text is set on the calling thread.
std::uint64_t ErrorTextSerial();

// Kept by the outermost frame of such a call: a failure that set no text of its own drops
// the thread's earlier text, which belongs to some other failure.
class ErrorTextFrame {
 public:
  ErrorTextFrame() = default;
  ErrorTextFrame(const ErrorTextFrame&) = delete;
  ErrorTextFrame& operator=(const ErrorTextFrame&) = delete;

  void Failed() const {
    if (ErrorTextSerial() == serial_) ClearLastErrorText();
  }

 private:
  std::uint64_t serial_ = ErrorTextSerial();
};

}  // namespace platform::sync
