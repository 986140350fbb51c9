// Unix-domain stream sockets carrying the frames of phone_wire.h: the only place where the
// layer and the phone server make socket calls.
//
// Peers are checked: both ends accept only a peer process of the same user (SO_PEERCRED),
// and a listening socket is created with mode 0600. Waits are in clock milliseconds
// (platform/clock.h). Errors of the system calls are mapped to the layer's codes in one
// function (HResultFromErrno).
#pragma once

#include <mutex>
#include <string>

#include "connectivity/phone_wire.h"

namespace connectivity {

// The layer's code for an errno value: ENOENT and ECONNREFUSED (no server), EPIPE,
// ECONNRESET -> CONN_E_DISCONNECTED; EACCES, EPERM -> E_ACCESSDENIED; ENAMETOOLONG, EINVAL ->
// CONN_E_INVALID_ARG; ENOMEM, ENOBUFS -> CONN_E_OUT_OF_MEMORY; anything else CONN_E_FAILED.
ORB_CONN_API HRESULT HResultFromErrno(int err);

// One connected socket. SendFrame may be called by several threads at once (frames are
// never interleaved); ReadFrame by one thread at a time.
class ORB_CONN_API SocketChannel {
 public:
  SocketChannel() = default;
  SocketChannel(const SocketChannel&) = delete;
  SocketChannel& operator=(const SocketChannel&) = delete;
  ~SocketChannel();

  // Connects to the server listening at `path`, retrying while there is none yet until
  // `timeoutMs` passes. S_OK; CONN_E_INVALID_ARG for a path that does not fit a socket
  // address; E_ACCESSDENIED when the server runs as another user; CONN_E_TIMEOUT when no
  // server accepted in time; else HResultFromErrno.
  HRESULT Connect(const std::string& path, DWORD timeoutMs);
  // Adopts a connected descriptor (from SocketListener::Accept).
  void Adopt(int fd);

  bool valid() const { return fd_ >= 0; }

  // Writes one whole frame (as encoded by phone_wire.h). False when the peer is gone.
  bool SendFrame(const std::vector<BYTE>& frame);

  enum class ReadResult { Frame, Closed, Malformed, Stalled };
  // Blocks until a whole frame has arrived (Frame), the peer closed or the channel was shut
  // down (Closed), the bytes are no frame (Malformed: bad length or unknown type), or a
  // frame that has begun to arrive made no progress for `stallMs` clock ms (Stalled). Before
  // a frame's first byte it waits without limit. On anything but Frame the caller should
  // drop the peer. Memory grows with the bytes that arrive, not with a declared length.
  ReadResult ReadFrame(wire::Frame* out, DWORD stallMs = wire::kFrameStallMs);

  // Wakes a blocked ReadFrame (it returns Closed) and makes later sends fail; the descriptor
  // stays open until destruction.
  void Shutdown();

 private:
  // Waits until bytes (or the end of the stream) can be read: false after `timeoutMs`.
  bool AwaitBytes(DWORD timeoutMs);
  // Reads what has arrived, at most `n` bytes, into `p`: Frame with *got set, Closed at the
  // end of the stream or on an error, Stalled when nothing came within `timeoutMs`.
  ReadResult ReadSome(BYTE* p, std::size_t n, DWORD timeoutMs, std::size_t* got);
  int fd_ = -1;
  std::mutex sendLock_;
};

// A listening socket at a path in the file system.
class ORB_CONN_API SocketListener {
 public:
  SocketListener() = default;
  SocketListener(const SocketListener&) = delete;
  SocketListener& operator=(const SocketListener&) = delete;
  // Closes the socket and removes its path.
  ~SocketListener();

  // Creates the socket at `path` (a stale socket file left there is replaced; any other
  // file is not: CONN_E_INVALID_ARG). Mode 0600.
  HRESULT Listen(const std::string& path);
  // Waits up to `timeoutMs` for a client: S_OK with `out` connected, S_FALSE when none came
  // (also when a client of another user was turned away, or one gave up while it waited), a
  // failure when the socket broke.
  HRESULT Accept(DWORD timeoutMs, SocketChannel* out);

 private:
  int fd_ = -1;
  std::string path_;
};

}  // namespace connectivity
