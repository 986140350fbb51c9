/*
 * Wraps POSIX file and socket calls so that callers need not deal with signals or partial
 * transfers, and maps errno values to Win32 codes. Single calls go through Retry, which restarts
 * them on EINTR. Functions that must move a whole buffer hand Whole a step, which it repeats
 * through Retry at a growing offset. Failure is reported as -1 or false with the reason in errno;
 * in the Whole-based functions, errno 0 means the data ended early. Waiting with a time limit
 * rests on RobustPoll, which RobustConnect also uses.
 */
#include "posix_io.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>

#include "platform/clock.h"

namespace platform {

// Codes without a case of their own become ERROR_ACCESS_DENIED, so that result does not prove a
// permission problem. The errno 0 left by an early end of data maps to ERROR_SUCCESS, so check the
// call's own result first.
LONG Win32ErrorFromErrno(int e) {
  switch (e) {
    case 0:
      return ERROR_SUCCESS;
    case ENOENT:
      return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case EEXIST:
      return ERROR_ALREADY_EXISTS;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case EINVAL:
      return ERROR_INVALID_PARAMETER;
    case ENAMETOOLONG:
      return ERROR_FILENAME_EXCED_RANGE;
    case ENOSPC:
      return ERROR_DISK_FULL;
    case EACCES:
    case EPERM:
    case EROFS:
    case ELOOP:
    default:
      return ERROR_ACCESS_DENIED;
  }
}

}  // namespace platform

namespace platform::posix {
namespace {

// Restarts `call` while a signal interrupts it.
template <class F>
auto Retry(F call) {
  for (;;) {
    auto r = call();
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

// Real milliseconds left until `deadline` as a poll time-out; -1 for no deadline.
int TimeLeft(const std::optional<std::chrono::steady_clock::time_point>& deadline) {
  if (!deadline) return -1;
  const auto now = std::chrono::steady_clock::now();
  if (now >= *deadline) return 0;
  // Rounded up: with 0.3 ms left, 0 would make poll return before the deadline.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now).count();
  return static_cast<int>(std::min<long long>(left, std::numeric_limits<int>::max()));
}

// Repeats a call that moves part of `n` bytes (read, write, recv, ...) until all have moved.
// `step(done)` returns the count it moved or -1; 0 means the data ended (errno 0).
template <class Step>
bool Whole(std::size_t n, Step step) {
  // An empty request succeeds without making a call.
  std::size_t done = 0;
  while (done < n) {
    const ssize_t r = Retry([&] { return step(done); });
    // Earlier rounds may have moved data already, and how much is not reported.
    if (r < 0) return false;
    if (r == 0) {
      errno = 0;
      return false;
    }
    done += static_cast<std::size_t>(r);
  }
  return true;
}

}  // namespace

int RobustOpen(const char* path, int flags, mode_t mode) {
  return Retry([&] { return ::open(path, flags, mode); });
}

void RobustClose(int fd) {
  // Not retried on EINTR: Linux has released the descriptor by then, and a second close could hit
  // one another thread has just opened.
  if (fd >= 0) ::close(fd);
}

int RobustFlock(int fd, int op) {
  // A signal does not cancel a blocking lock request; the wait simply starts again.
  return Retry([&] { return ::flock(fd, op); });
}

bool RobustFsync(int fd) {
  return Retry([&] { return ::fsync(fd); }) == 0;
}

bool RobustFtruncate(int fd, off_t size) {
  return Retry([&] { return ::ftruncate(fd, size); }) == 0;
}

int RobustLockControl(int fd, int command, struct flock* lock) {
  return Retry([&] { return ::fcntl(fd, command, lock); });
}

ssize_t RobustRead(int fd, void* buf, std::size_t n) {
  // May return fewer than `n` bytes, and 0 at the end; RobustReadExact insists on the full count.
  return Retry([&] { return ::read(fd, buf, n); });
}

bool RobustReadExact(int fd, void* buf, std::size_t n) {
  auto* p = static_cast<BYTE*>(buf);
  return Whole(n, [&](std::size_t done) { return ::read(fd, p + done, n - done); });
}

bool RobustReadAll(int fd, std::string& out) {
  out.clear();
  char buf[65536];
  for (;;) {
    const ssize_t n = RobustRead(fd, buf, sizeof buf);
    // `out` keeps what was read before the failure.
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

bool RobustWriteAll(int fd, std::span<const BYTE> data) {
  // A write of 0 bytes for a non-empty request does not happen on files or sockets; counted
  // as a failure it cannot loop.
  return Whole(data.size(), [&](std::size_t done) {
    return ::write(fd, data.data() + done, data.size() - done);
  });
}

bool RobustWriteAll(int fd, const std::string& data) {
  return RobustWriteAll(fd, std::span(reinterpret_cast<const BYTE*>(data.data()), data.size()));
}

bool RobustPreadExact(int fd, void* buf, std::size_t n, off_t offset) {
  auto* p = static_cast<BYTE*>(buf);
  return Whole(n, [&](std::size_t done) {
    // The position moves with the bytes done: from offset 100, after 30 bytes, the next call reads
    // at 130. The descriptor's own file offset is not moved.
    return ::pread(fd, p + done, n - done, offset + static_cast<off_t>(done));
  });
}

bool RobustPreadToEnd(int fd, off_t offset, std::vector<BYTE>* out) {
  BYTE chunk[64 * 1024];
  for (off_t at = offset;;) {
    const ssize_t n = Retry([&] { return ::pread(fd, chunk, sizeof chunk, at); });
    if (n < 0) return false;
    if (n == 0) return true;
    // Appends to what `out` already holds, unlike RobustReadAll, which clears it first.
    out->insert(out->end(), chunk, chunk + n);
    at += n;
  }
}

bool RobustPwriteAll(int fd, std::span<const BYTE> data, off_t offset) {
  return Whole(data.size(), [&](std::size_t done) {
    return ::pwrite(fd, data.data() + done, data.size() - done,
                    offset + static_cast<off_t>(done));
  });
}

ssize_t RobustRecv(int fd, void* buf, std::size_t n, int flags) {
  return Retry([&] { return ::recv(fd, buf, n, flags); });
}

bool RobustRecvExact(int fd, void* buf, std::size_t n, int flags) {
  auto* p = static_cast<BYTE*>(buf);
  return Whole(n, [&](std::size_t done) { return ::recv(fd, p + done, n - done, flags); });
}

bool RobustSendAll(int fd, std::span<const BYTE> data, int flags) {
  return Whole(data.size(), [&](std::size_t done) {
    return ::send(fd, data.data() + done, data.size() - done, flags);
  });
}

int RobustPoll(pollfd* fds, nfds_t count, int timeoutMs) {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // Fixed once, so signals cannot stretch the wait: 1000 ms interrupted after 400 continues with
  // about 600. A negative time-out waits without limit.
  if (timeoutMs >= 0) deadline = RealDeadlineAfter(static_cast<DWORD>(timeoutMs));
  for (;;) {
    const int r = ::poll(fds, count, TimeLeft(deadline));
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

int RobustAccept(int fd, int flags) {
  return Retry([&] { return ::accept4(fd, nullptr, nullptr, flags); });
}

int RobustConnect(int fd, const sockaddr* address, socklen_t length, int timeoutMs) {
  if (::connect(fd, address, length) == 0) return 0;
  // Other errors, including EINPROGRESS from a non-blocking socket, go straight to the caller.
  // `timeoutMs` limits only the wait after an interruption, not the first connect.
  if (errno != EINTR) return -1;
  // The connection is being made all the same; calling connect again would only report
  // EALREADY. Wait until the socket is writable and take the outcome from SO_ERROR.
  pollfd p{fd, POLLOUT, 0};
  const int ready = RobustPoll(&p, 1, timeoutMs);
  if (ready < 0) return -1;
  if (ready == 0) {
    errno = ETIMEDOUT;
    return -1;
  }
  // A socket also becomes ready when connecting failed, so readiness alone proves nothing.
  // SO_ERROR delivers the outcome as a value, which is copied to errno for the caller.
  int error = 0;
  socklen_t size = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return -1;
  if (error != 0) {
    errno = error;
    return -1;
  }
  return 0;
}

}  // namespace platform::posix
