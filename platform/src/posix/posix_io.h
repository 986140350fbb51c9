// POSIX file calls as the platform layer uses them: EINTR retried inside, errno mapped to
// Win32 error codes in one place.
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/system_error.h"
#include "platform/types.h"

namespace platform::posix {

using platform::Win32ErrorFromErrno;

int RobustOpen(const char* path, int flags, mode_t mode = 0);
// Closes a descriptor (>= 0); no retry on EINTR: on Linux the descriptor is gone either way.
void RobustClose(int fd);
int RobustFlock(int fd, int op);
bool RobustFsync(int fd);
// Writes all of `data`; false (errno set) on failure.
bool RobustWriteAll(int fd, const std::string& data);
// Reads from the current position to the end into `out`; false (errno set) on failure.
bool RobustReadAll(int fd, std::string& out);

}  // namespace platform::posix
