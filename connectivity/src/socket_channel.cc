#include "connectivity/socket_channel.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/clock.h"

namespace connectivity {
namespace {

// Restarts a system call that a signal interrupted.
template <class F>
auto RobustCall(F&& f) {
  for (;;) {
    auto r = f();
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

bool FillAddress(const std::string& path, sockaddr_un* addr) {
  std::memset(addr, 0, sizeof(*addr));
  addr->sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(addr->sun_path)) return false;
  if (path.find('\0') != std::string::npos) return false;
  std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Only a process of our own user may be on the other end.
bool PeerIsSameUser(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::geteuid();
}

// Clock milliseconds left until `deadline`, as a poll time-out (capped so that a long wait
// rechecks its deadline now and then).
int PollTimeout(std::chrono::steady_clock::time_point deadline) {
  const auto now = std::chrono::steady_clock::now();
  if (now >= deadline) return 0;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
  return static_cast<int>(left > 1000 ? 1000 : left);
}

}  // namespace

HRESULT HResultFromErrno(int err) {
  switch (err) {
    case ENOENT:
    case ECONNREFUSED:
    case EPIPE:
    case ECONNRESET:
    case ENOTCONN:
      return CONN_E_DISCONNECTED;
    case EACCES:
    case EPERM:
      return E_ACCESSDENIED;
    case ENAMETOOLONG:
    case EINVAL:
      return CONN_E_INVALID_ARG;
    case ENOMEM:
    case ENOBUFS:
      return CONN_E_OUT_OF_MEMORY;
    default:
      return CONN_E_FAILED;
  }
}

SocketChannel::~SocketChannel() {
  if (fd_ >= 0) ::close(fd_);
}

void SocketChannel::Adopt(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

HRESULT SocketChannel::Connect(const std::string& path, DWORD timeoutMs) {
  sockaddr_un addr;
  if (!FillAddress(path, &addr)) return CONN_E_INVALID_ARG;
  const auto deadline = platform::RealDeadlineAfter(timeoutMs);
  for (;;) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return HResultFromErrno(errno);
    const int r = RobustCall(
        [&] { return ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)); });
    if (r == 0) {
      if (!PeerIsSameUser(fd)) {
        ::close(fd);
        return E_ACCESSDENIED;
      }
      Adopt(fd);
      return S_OK;
    }
    const int err = errno;
    ::close(fd);
    if (err != ENOENT && err != ECONNREFUSED) return HResultFromErrno(err);
    if (std::chrono::steady_clock::now() >= deadline) return CONN_E_TIMEOUT;
    Sleep(10);  // the server may still be starting
  }
}

bool SocketChannel::SendFrame(const std::vector<BYTE>& frame) {
  std::lock_guard<std::mutex> hold(sendLock_);
  if (fd_ < 0) return false;
  std::size_t done = 0;
  while (done < frame.size()) {
    const ssize_t n = RobustCall(
        [&] { return ::send(fd_, frame.data() + done, frame.size() - done, MSG_NOSIGNAL); });
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool SocketChannel::AwaitBytes(DWORD timeoutMs) {
  const auto deadline = platform::RealDeadlineAfter(timeoutMs);
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    const int n = ::poll(&p, 1, PollTimeout(deadline));
    // Readable, at its end or broken: the recv that follows tells which.
    if (n > 0 || (n < 0 && errno != EINTR)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
  }
}

SocketChannel::ReadResult SocketChannel::ReadSome(BYTE* p, std::size_t n, DWORD timeoutMs,
                                                  std::size_t* got) {
  if (!AwaitBytes(timeoutMs)) return ReadResult::Stalled;
  const ssize_t r = RobustCall([&] { return ::recv(fd_, p, n, 0); });
  if (r <= 0) return ReadResult::Closed;
  *got = static_cast<std::size_t>(r);
  return ReadResult::Frame;
}

SocketChannel::ReadResult SocketChannel::ReadFrame(wire::Frame* out, DWORD stallMs) {
  if (fd_ < 0) return ReadResult::Closed;
  // Between frames the peer may stay quiet as long as it likes; once a frame has begun, its
  // bytes must keep coming.
  BYTE lengthField[wire::kLengthBytes];
  std::size_t have = 0;
  while (have < sizeof(lengthField)) {
    std::size_t got = 0;
    const ReadResult r = ReadSome(lengthField + have, sizeof(lengthField) - have,
                                  have == 0 ? INFINITE : stallMs, &got);
    if (r != ReadResult::Frame) return r;
    have += got;
  }
  const auto length = wire::ParseLength(std::span<const BYTE, wire::kLengthBytes>(lengthField));
  if (!length) return ReadResult::Malformed;
  // The body grows with what arrives: a declared length costs nothing until its bytes come.
  std::vector<BYTE> rest;
  BYTE chunk[16384];
  while (rest.size() < *length) {
    std::size_t got = 0;
    const ReadResult r =
        ReadSome(chunk, std::min<std::size_t>(sizeof(chunk), *length - rest.size()), stallMs,
                 &got);
    if (r != ReadResult::Frame) return r;
    rest.insert(rest.end(), chunk, chunk + got);
  }
  return wire::ParseFrame(rest, out) ? ReadResult::Frame : ReadResult::Malformed;
}

void SocketChannel::Shutdown() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

SocketListener::~SocketListener() {
  if (fd_ >= 0) {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
}

HRESULT SocketListener::Listen(const std::string& path) {
  sockaddr_un addr;
  if (fd_ >= 0 || !FillAddress(path, &addr)) return CONN_E_INVALID_ARG;
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return CONN_E_INVALID_ARG;
    ::unlink(path.c_str());
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return HResultFromErrno(errno);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 4) != 0) {
    const HRESULT hr = HResultFromErrno(errno);
    ::close(fd);
    ::unlink(path.c_str());
    return hr;
  }
  fd_ = fd;
  path_ = path;
  return S_OK;
}

HRESULT SocketListener::Accept(DWORD timeoutMs, SocketChannel* out) {
  if (fd_ < 0) return CONN_E_INVALID_ARG;
  const auto deadline = platform::RealDeadlineAfter(timeoutMs);
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    const int n = ::poll(&p, 1, PollTimeout(deadline));
    if (n < 0 && errno != EINTR) return HResultFromErrno(errno);
    if (n > 0) {
      const int fd = RobustCall([&] { return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); });
      if (fd < 0) {
        if (errno == ECONNABORTED || errno == EAGAIN) continue;
        return HResultFromErrno(errno);
      }
      if (!PeerIsSameUser(fd)) {
        ::close(fd);
        return S_FALSE;
      }
      out->Adopt(fd);
      return S_OK;
    }
    if (std::chrono::steady_clock::now() >= deadline) return S_FALSE;
  }
}

}  // namespace connectivity
