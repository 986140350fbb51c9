// The one mapping from the operating system's error numbers (errno) to Win32 error codes.
#pragma once

#include "platform/types.h"

namespace platform {
// Failures to reach or write a file that have no closer Win32 code (I/O fault, read-only
// file system, a link where none may be) count as access denied: either way the path is not
// usable for us.
LONG Win32ErrorFromErrno(int error);
}  // namespace platform
