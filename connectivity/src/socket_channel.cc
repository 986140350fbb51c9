/*
 * Carries length-prefixed frames over Unix-domain stream sockets between processes of one user. A
 * channel gets its descriptor either from its own Connect or from SocketListener::Accept, and in
 * both cases the peer's user is checked before Adopt makes the channel its owner. Senders are
 * serialized by sendLock_, but ReadFrame takes no lock and keeps its position only in the stream,
 * so a channel needs a single reader at a time.
 */
#include "connectivity/socket_channel.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

#include "platform/clock.h"
#include "platform/posix_io.h"

namespace connectivity {
namespace {

using platform::posix::RobustAccept;
using platform::posix::RobustClose;
using platform::posix::RobustConnect;
using platform::posix::RobustPoll;
using platform::posix::RobustRecv;
using platform::posix::RobustSendAll;

// A wait of `ms` clock ms as RobustPoll takes it.
int PollMs(DWORD ms) { return ms == INFINITE || ms > INT_MAX ? -1 : static_cast<int>(ms); }

bool FillAddress(const std::string& path, sockaddr_un* addr) {
  std::memset(addr, 0, sizeof(*addr));
  addr->sun_family = AF_UNIX;
  // The terminating zero must fit as well, hence >=: a 108-byte sun_path takes at most 107
  // characters.
  if (path.empty() || path.size() >= sizeof(addr->sun_path)) return false;
  // The kernel would see such a path cut at the zero, so a different socket could be named.
  if (path.find('\0') != std::string::npos) return false;
  std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Only a process of our own user may be on the other end.
bool PeerIsSameUser(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  // Unreadable credentials count as a different user.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::geteuid();
}

}  // namespace

HRESULT HResultFromErrno(int err) {
  switch (err) {
    // A missing socket file or one nobody listens on reports the same code as a peer that has
    // gone.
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

SocketChannel::~SocketChannel() { RobustClose(fd_); }

void SocketChannel::Adopt(int fd) {
  // The old descriptor is closed without taking sendLock_, so Adopt must not overlap a send or
  // read on this channel.
  RobustClose(fd_);
  fd_ = fd;
}

HRESULT SocketChannel::Connect(const std::string& path, DWORD timeoutMs) {
  sockaddr_un addr;
  if (!FillAddress(path, &addr)) return CONN_E_INVALID_ARG;
  const auto deadline = platform::RealDeadlineAfter(timeoutMs);
  for (;;) {
    // Each attempt gets a fresh socket, since one whose connect failed cannot portably be used
    // again.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return HResultFromErrno(errno);
    const int r = RobustConnect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr),
                                PollMs(timeoutMs));
    if (r == 0) {
      if (!PeerIsSameUser(fd)) {
        RobustClose(fd);
        return E_ACCESSDENIED;
      }
      Adopt(fd);
      return S_OK;
    }
    // Saved because closing the socket may overwrite errno.
    const int err = errno;
    RobustClose(fd);
    // Only the two errors of a server that is not up yet are retried. The deadline is tested after
    // an attempt, so even a timeout of 0 tries once.
    if (err != ENOENT && err != ECONNREFUSED) return HResultFromErrno(err);
    if (std::chrono::steady_clock::now() >= deadline) return CONN_E_TIMEOUT;
    Sleep(10);  // the server may still be starting
  }
}

bool SocketChannel::SendFrame(const std::vector<BYTE>& frame) {
  // Held for the whole frame, so the bytes of two senders cannot mix.
  std::lock_guard<std::mutex> hold(sendLock_);
  if (fd_ < 0) return false;
  // Without MSG_NOSIGNAL, writing to a closed peer would raise SIGPIPE, which by default ends the
  // process.
  return RobustSendAll(fd_, frame, MSG_NOSIGNAL);
}

bool SocketChannel::AwaitBytes(DWORD timeoutMs) {
  pollfd p{fd_, POLLIN, 0};
  // Readable, at its end or broken: the recv that follows tells which.
  return RobustPoll(&p, 1, PollMs(timeoutMs)) != 0;
}

SocketChannel::ReadResult SocketChannel::ReadSome(BYTE* p, std::size_t n, DWORD timeoutMs,
                                                  std::size_t* got) {
  if (!AwaitBytes(timeoutMs)) return ReadResult::Stalled;
  const ssize_t r = RobustRecv(fd_, p, n, 0);
  // Zero is the peer's orderly end and a negative value an error; both end the channel. `got` is
  // set only with the Frame result, which here just means that some bytes came.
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
  // The stream may deliver the length field in pieces. Only the wait for its first byte is
  // unlimited; after that stallMs bounds each gap, not the frame as a whole.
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
  // Never asks for more than this frame still lacks, or bytes of the next one would be swallowed.
  // With a length of 20000, the first read takes up to 16384 bytes and, if filled, the next up to
  // 3616.
  while (rest.size() < *length) {
    std::size_t got = 0;
    const ReadResult r =
        ReadSome(chunk, std::min<std::size_t>(sizeof(chunk), *length - rest.size()), stallMs,
                 &got);
    // What was read so far is dropped, so after a stall another ReadFrame would start in the
    // middle of this frame.
    if (r != ReadResult::Frame) return r;
    rest.insert(rest.end(), chunk, chunk + got);
  }
  return wire::ParseFrame(rest, out) ? ReadResult::Frame : ReadResult::Malformed;
}

void SocketChannel::Shutdown() {
  // Shutting down wakes a reader blocked in poll or recv while the descriptor stays open, so its
  // number cannot be reused under that thread.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

SocketListener::~SocketListener() {
  if (fd_ >= 0) {
    RobustClose(fd_);
    ::unlink(path_.c_str());
  }
}

HRESULT SocketListener::Listen(const std::string& path) {
  sockaddr_un addr;
  if (fd_ >= 0 || !FillAddress(path, &addr)) return CONN_E_INVALID_ARG;
  struct stat st;
  // A socket file left from an earlier run would make bind fail, so it is removed. lstat does not
  // follow links, and anything but a socket is left alone.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return CONN_E_INVALID_ARG;
    ::unlink(path.c_str());
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return HResultFromErrno(errno);
  // The mode is narrowed before listen, because until then no client can connect.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 4) != 0) {
    const HRESULT hr = HResultFromErrno(errno);
    RobustClose(fd);
    ::unlink(path.c_str());
    return hr;
  }
  // Set only after full success, so the destructor does not unlink a path that this listener never
  // bound.
  fd_ = fd;
  path_ = path;
  return S_OK;
}

HRESULT SocketListener::Accept(DWORD timeoutMs, SocketChannel* out) {
  if (fd_ < 0) return CONN_E_INVALID_ARG;
  pollfd p{fd_, POLLIN, 0};
  const int n = RobustPoll(&p, 1, PollMs(timeoutMs));
  if (n < 0) return HResultFromErrno(errno);
  if (n == 0) return S_FALSE;
  const int fd = RobustAccept(fd_, SOCK_CLOEXEC);
  if (fd < 0) {
    // A client that gave up before it was taken in.
    if (errno == ECONNABORTED || errno == EAGAIN) return S_FALSE;
    return HResultFromErrno(errno);
  }
  if (!PeerIsSameUser(fd)) {
    RobustClose(fd);
    // A peer of another user looks to the caller like no client at all, so an accept loop carries
    // on.
    return S_FALSE;
  }
  out->Adopt(fd);
  return S_OK;
}

}  // namespace connectivity
