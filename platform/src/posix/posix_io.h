// POSIX file calls as the platform layer uses them: EINTR retried inside, errno mapped to
// Win32 error codes in one place.
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/types.h"

namespace platform::posix {

// The Win32 error code for an errno value. Failures to reach or write a file that have no
// closer Win32 code (full disk, I/O fault, read-only file system) count as access denied:
// either way the file is not usable for us.
LONG Win32ErrorFromErrno(int e);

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
