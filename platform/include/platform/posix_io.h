// System calls on file and socket descriptors, each restarted when a signal interrupts it
// (EINTR), so no caller writes that loop again. The only implementation is
// platform/src/posix/posix_io.cc; code outside the platform layer that must make such calls
// (the connectivity layer's sockets) uses these.
//
// Errors: a call that fails returns -1 (or false) with errno set to the cause, never EINTR.
// Within the platform layer errno becomes a Win32 code through the one mapping,
// Win32ErrorFromErrno (platform/system_error.h); a layer with codes of its own maps errno in
// its own one place.
//
// Blocking: each call blocks as the system call does; RobustPoll and RobustConnect bound
// their waits in clock milliseconds (platform/clock.h), so a test's fast clock shortens
// them. All are thread-safe as the system calls are.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "platform/system_error.h"
#include "platform/types.h"

namespace platform::posix {

using platform::Win32ErrorFromErrno;

// ---- Files ----
int RobustOpen(const char* path, int flags, mode_t mode = 0);
// Closes a descriptor (>= 0; a negative one is ignored). Not retried on EINTR: on Linux the
// descriptor is gone either way, and a retry could close one another thread just opened.
void RobustClose(int fd);
int RobustFlock(int fd, int op);
bool RobustFsync(int fd);
bool RobustFtruncate(int fd, off_t size);

// ---- Reading and writing ----
// One read of up to `n` bytes: the count read (0 at end of file or a closed peer), or -1.
ssize_t RobustRead(int fd, void* buf, std::size_t n);
// Exactly `n` bytes; false on failure or when the data end first (errno 0 then).
bool RobustReadExact(int fd, void* buf, std::size_t n);
// Reads from the current position to the end into `out` (replaced); false on failure.
bool RobustReadAll(int fd, std::string& out);
// Writes all of the bytes; false on failure.
bool RobustWriteAll(int fd, std::span<const BYTE> data);
bool RobustWriteAll(int fd, const std::string& data);
// At an offset, not moving the file position. PreadExact: false also when the file ends
// before `n` bytes (errno 0 then).
bool RobustPreadExact(int fd, void* buf, std::size_t n, off_t offset);
// Appends everything from `offset` to the end of the file to `*out`.
bool RobustPreadToEnd(int fd, off_t offset, std::vector<BYTE>* out);
bool RobustPwriteAll(int fd, std::span<const BYTE> data, off_t offset);

// ---- Sockets ----
// recv once: the count (0 when the peer closed), or -1.
ssize_t RobustRecv(int fd, void* buf, std::size_t n, int flags);
// Exactly `n` bytes; false on failure or when the peer closes first (errno 0 then).
bool RobustRecvExact(int fd, void* buf, std::size_t n, int flags);
// Sends all of the bytes (pass MSG_NOSIGNAL so a closed peer gives EPIPE, not a signal).
bool RobustSendAll(int fd, std::span<const BYTE> data, int flags);
// poll for up to `timeoutMs` clock milliseconds (negative: no limit); an interrupted poll
// is resumed with the time that is left. The count of ready descriptors, 0 at the time-out, or -1.
int RobustPoll(pollfd* fds, nfds_t count, int timeoutMs);
// accept4 with `flags` (SOCK_CLOEXEC, ...), not asking for the peer's address: the new
// descriptor or -1.
int RobustAccept(int fd, int flags);
// connect. A connect that a signal interrupts goes on in the kernel; this then waits for its
// outcome (up to `timeoutMs` clock milliseconds, negative: no limit; ETIMEDOUT when it
// passes). 0 or -1.
int RobustConnect(int fd, const sockaddr* address, socklen_t length, int timeoutMs = -1);

}  // namespace platform::posix
