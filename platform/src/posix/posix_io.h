// The platform's own POSIX calls: EINTR retried inside, errno mapped to Win32 error codes in
// one place. The helpers are public (platform/posix_io.h); this header adds the ones that
// only the platform layer needs, whose types come from <fcntl.h>.
#pragma once

#include "platform/posix_io.h"

struct flock;

namespace platform::posix {

// fcntl record-lock commands (F_SETLK, F_SETLKW, F_OFD_SETLK, F_OFD_SETLKW); a waiting lock
// that a signal interrupts waits again. 0 or -1.
int RobustLockControl(int fd, int command, struct flock* lock);

}  // namespace platform::posix
