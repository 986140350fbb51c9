// The session fields of CDeviceSession, shared by its two source files and by the
// session-release thread. Internal to access/.
#pragma once

#include <memory>
#include <string>

#include "device_session.h"
#include "request_io.h"
#include "platform/owners.h"
#include "platform/sync.h"
#include "runtime/auto_lock.h"

namespace orbpim {

// A started session-release thread; the handle is closed when the last holder lets go.
struct CDeviceSession::ReleaseThread {
  ReleaseThread(HANDLE h, DWORD i) : handle(h), id(i) {}
  ReleaseThread(const ReleaseThread&) = delete;
  ReleaseThread& operator=(const ReleaseThread&) = delete;
  ~ReleaseThread() { CloseHandle(handle); }
  HANDLE handle;
  DWORD id;
};

struct CDeviceSession::State {
  State() : responseEvent(CreateEventW(nullptr, TRUE_, FALSE_, nullptr)) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    if (responseEvent != nullptr) CloseHandle(responseEvent);
  }

  CCriticalSection lock;  // the session lock; guards everything below but responseEvent

  std::u16string deviceId;
  DWORD sentCount = 0;
  DWORD receivedCount = 0;
  bool subscribed = false;
  bool connMLSessionActive = false;
  platform::ComPtr<IConnection> connection;
  platform::ComPtr<ISession> session;
  DWORD sessionState = 0;  // 0 idle, 1 a command without answer runs, 2 one with answer
  DWORD sessionCookie = 0;
  // Pending until someone has waited for it (Connect, Disconnect, the sync worker, the
  // destructor).
  std::shared_ptr<ReleaseThread> releaseThread;
  platform::ComPtr<IUnknown> response;
  HRESULT responseResult = S_OK;
  platform::ComPtr<IDeviceConnection> deviceConnection;
  // The running partial read: bytes wanted, bytes so far (the block's length), the store
  // that decides whether to read on (lent by ReadPartial for its duration).
  DWORD transferExpected = 0;
  HeapAnswer transferData;
  ConnMLTransferNotify* transferSink = nullptr;

  // Manual-reset, set when the running command has completed. Made with the state, closed
  // with it; waited on without the lock.
  const HANDLE responseEvent;
};

}  // namespace orbpim
