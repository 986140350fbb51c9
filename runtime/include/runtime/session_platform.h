// The operating-system calls behind the user session and the data folder live in the
// platform layer (platform/session.h); the component uses them under its own names.
#pragma once

#include "platform/session.h"
#include "platform/system_error.h"

namespace orbpim {
using platform::FileHandle;
using platform::FileOpenMode;
using platform::FileSystemPath;
using platform::ISessionPlatform;
using platform::kPathSeparator;
using platform::ProcessEntry;
using platform::SpecialFolder;
using platform::SystemSessionPlatform;
using platform::TerminalSession;
using platform::UserToken;
using platform::Win32ErrorFromErrno;
}  // namespace orbpim
