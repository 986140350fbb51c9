// CDeviceSession: the connection events of the layer, the bookkeeping of the session and
// the session-release thread. The transport operations are in transport.cc.
#include "device_session.h"

#include <utility>

#include "device_session_state.h"
#include "connectivity/layer_codes.h"
#include "orbpim/raise.h"
#include "platform/sync.h"

namespace orbpim {

namespace {

// Gives up a connection (mode 2); failures are of no further use to anyone.
void GiveUp(const platform::ComPtr<IConnection>& connection) {
  if (!connection) return;
  if (auto control = connection.As<IConnectionControl>()) control->GiveUp(2);
}

}  // namespace

// What the session-release thread takes with it: the objects to let go of, and the state
// for the flag that says whether the connection is given up. Nothing of the access handler.
struct CDeviceSession::ReleaseParams {
  HRESULT result = S_OK;
  std::shared_ptr<State> state;
  platform::ComPtr<ISession> session;
  DWORD cookie = 0;
  platform::ComPtr<IConnection> connection;
};

CDeviceSession::CDeviceSession(IDeviceSessionOwner& owner, RequestObjectFactory requestFactory)
    : owner_(owner),
      requestFactory_(std::move(requestFactory)),
      state_(std::make_shared<State>()) {}

CDeviceSession::~CDeviceSession() {
  WaitForReleaseThread(kReleaseThreadWait);
  CAutoLock lock(state_->lock);
  state_->session.reset();
  state_->connection.reset();
  state_->deviceConnection.reset();
  state_->response.reset();
  state_->transferData.Clear();
  state_->transferSink = nullptr;
}

// ---- Bookkeeping

HRESULT CDeviceSession::ClaimSession(DWORD state) {
  CAutoLock lock(state_->lock);
  State& s = *state_;
  if (s.sessionState != 0) return ORB_E_BUSY;
  if (!s.subscribed || s.releaseThread) return ORB_E_NO_CONNECTION;
  s.sessionState = state;
  return S_OK;
}

HRESULT CDeviceSession::CheckSession() {
  CAutoLock lock(state_->lock);
  State& s = *state_;
  if (!s.subscribed || !s.session || s.releaseThread) {
    s.sessionState = 0;
    return ORB_E_NO_CONNECTION;
  }
  return S_OK;
}

HRESULT CDeviceSession::EndSessionUse(HRESULT result, bool final) {
  return Guard([&]() -> HRESULT {
    CAutoLock lock(state_->lock);
    State& s = *state_;
    if (final || (FAILED(result) && result == ORB_E_NO_CONNECTION)) s.subscribed = false;
    s.sessionState = 0;
    if (s.subscribed || s.releaseThread || !s.session) return S_OK;

    // The thread takes the session and the connection with it, so a later Connect that does
    // not wait for it to end can never have its new session released by it.
    auto params = std::make_unique<ReleaseParams>();
    params->result = result;
    params->state = state_;
    params->session = std::move(s.session);
    params->cookie = std::exchange(s.sessionCookie, 0);
    params->connection = std::move(s.connection);
    DWORD id = 0;
    HANDLE thread = CreateThread(nullptr, 0, &CDeviceSession::ReleaseThreadEntry, params.get(), 0,
                                 &id);
    if (thread == nullptr) {
      // No thread: the objects stay until the next Connect, Disconnect or the destructor lets
      // go of them; the session is unusable meanwhile since it is not subscribed.
      s.session = std::move(params->session);
      s.sessionCookie = params->cookie;
      s.connection = std::move(params->connection);
      return S_OK;
    }
    params.release();
    s.releaseThread = std::make_shared<ReleaseThread>(thread, id);
    return S_OK;
  });
}

DWORD CDeviceSession::ReleaseThreadEntry(void* param) {
  std::unique_ptr<ReleaseParams> p(static_cast<ReleaseParams*>(param));
  Guard([&] {
    bool giveUp = false;
    {
      CAutoLock lock(p->state->lock);
      giveUp = !p->state->connMLSessionActive;
    }
    // The layer's calls are made without the session lock: letting go of the session may
    // drop the last reference to the access handler, whose destruction takes that lock.
    if (p->session) p->session->Unsubscribe(p->cookie);
    p->session.reset();
    if (giveUp) GiveUp(p->connection);
    p->connection.reset();
  });
  p.reset();
  return 1;
}

bool CDeviceSession::WaitForReleaseThread(DWORD timeoutMs) {
  std::shared_ptr<ReleaseThread> thread;
  {
    CAutoLock lock(state_->lock);
    thread = state_->releaseThread;
  }
  if (!thread) return true;
  bool ended = false;
  if (thread->id != GetCurrentThreadId())
    ended = WaitForSingleObject(thread->handle, timeoutMs) == WAIT_OBJECT_0;
  // Forgotten whether or not it has ended: it holds nothing that a new session uses.
  CAutoLock lock(state_->lock);
  if (state_->releaseThread == thread) state_->releaseThread.reset();
  return ended;
}

bool CDeviceSession::IsSubscribed() {
  CAutoLock lock(state_->lock);
  return state_->subscribed;
}

bool CDeviceSession::IsReleasePending() {
  CAutoLock lock(state_->lock);
  return state_->releaseThread != nullptr;
}

bool CDeviceSession::IsConnMLSessionActive() {
  CAutoLock lock(state_->lock);
  return state_->connMLSessionActive;
}

void CDeviceSession::SetConnMLSessionActive(bool active) {
  CAutoLock lock(state_->lock);
  state_->connMLSessionActive = active;
}

std::u16string CDeviceSession::DeviceId() {
  CAutoLock lock(state_->lock);
  return state_->deviceId;
}

platform::ComPtr<IDeviceConnection> CDeviceSession::DeviceConnection() {
  CAutoLock lock(state_->lock);
  return state_->deviceConnection;
}

TransportCounters CDeviceSession::Counters() {
  TransportCounters c;
  {
    CAutoLock lock(state_->lock);
    c.sentCount = state_->sentCount;
    c.receivedCount = state_->receivedCount;
  }
  c.levelOne = owner_.IsLevelOne();
  return c;
}

HRESULT CDeviceSession::Translate(HRESULT code, DWORD operation) {
  return TranslateConnectivityError(code, operation, Counters());
}

void CDeviceSession::ResetEventWhileRunning() {
  // A completion sets the event and ends the command under the session lock, so a command
  // that is still running has no completion that this reset could swallow; once it has
  // completed, its waiter must still find the event set.
  CAutoLock lock(state_->lock);
  if (state_->sessionState != 0) ResetEvent(state_->responseEvent);
}

platform::ComPtr<ISession> CDeviceSession::Session() {
  CAutoLock lock(state_->lock);
  return state_->session;
}

// ---- ISLConnection2

HRESULT CDeviceSession::Connect(DWORD connectionType, IUnknown* connectionObject) {
  return Guard([&]() -> HRESULT {
    if (connectionObject == nullptr) return ORB_E_POINTER;
    if (connectionType != 1) return ORB_E_NOT_SUPPORTED;
    WaitForReleaseThread(kReleaseThreadWait);

    CAutoLock lock(state_->lock);
    State& s = *state_;
    if (s.session) s.session->Unsubscribe(s.sessionCookie);
    s.session.reset();
    s.connection.reset();
    s.sentCount = 0;
    s.receivedCount = 0;
    s.sessionState = 0;
    s.subscribed = false;

    HRESULT queried = connectionObject->QueryInterface(IID_IConnection, s.connection.put_void());
    if (FAILED(queried) || !s.connection) {
      s.connection.reset();
      return ORB_E_UNEXPECTED;
    }
    platform::ComPtr<IUnknown> sessionObject;
    if (HRESULT hr = s.connection->GetSession(4, sessionObject.put()); FAILED(hr)) {
      s.connection.reset();
      return Translate(hr, kOpConnecting);
    }
    HRESULT hr = sessionObject ? sessionObject->QueryInterface(IID_ISession, s.session.put_void())
                               : E_NOINTERFACE;
    sessionObject.reset();
    s.sessionCookie = 0;
    if (SUCCEEDED(hr) && s.session)
      hr = s.session->Subscribe(owner_.SubscriberUnknown(), &s.sessionCookie);
    if (FAILED(hr) || !s.session) {
      s.subscribed = false;
      s.session.reset();
      s.connection.reset();
      return ORB_E_UNEXPECTED;
    }
    s.subscribed = true;
    return S_OK;
  });
}

HRESULT CDeviceSession::Disconnect() {
  return Guard([&]() -> HRESULT {
    HRESULT result = S_OK;
    if (IsReleasePending()) {
      WaitForReleaseThread(kReleaseThreadWait);
    } else {
      // A running command is aborted and given time to end.
      ResetEventWhileRunning();
      result = ClaimSession(0);
      if (result == ORB_E_BUSY) {
        if (SUCCEEDED(AbortSessionCommand(0)))
          WaitForSingleObject(state_->responseEvent, kAbortWait);
        result = ClaimSession(0);
      }
      if (result == ORB_E_NO_CONNECTION) result = S_OK;
    }

    CAutoLock lock(state_->lock);
    State& s = *state_;
    s.subscribed = false;
    s.sessionState = 0;
    if (s.session) s.session->Unsubscribe(s.sessionCookie);
    s.session.reset();
    s.sessionCookie = 0;
    if (s.connection && !s.connMLSessionActive) GiveUp(s.connection);
    s.connection.reset();
    return result;
  });
}

HRESULT CDeviceSession::QueryBusy(DWORD kind, DWORD mode) {
  return Guard([&]() -> HRESULT {
    if (kind != 1 && kind != 2) return ORB_E_NOT_SUPPORTED;
    if (kind == 1) return S_OK;
    HANDLE done = owner_.DoneEvent();
    {
      CAutoLock lock(state_->lock);
      if (!state_->subscribed || state_->releaseThread || done == nullptr) return S_OK;
    }
    // The wait is made without the session lock: the worker needs it on its way to the
    // done event (ending the device session), so holding it would only make the wait fail.
    const DWORD wait = WaitForSingleObject(done, mode == 2 ? kQueryBusyWait : 0);
    return wait == WAIT_OBJECT_0 ? S_OK : connectivity::CONN_E_BUSY;
  });
}

HRESULT CDeviceSession::GetInfo(DWORD* a, DWORD* b, DWORD* c) {
  return Guard([&]() -> HRESULT {
    CAutoLock lock(state_->lock);
    if (a != nullptr) *a = 6;
    if (b != nullptr) *b = 1;
    if (c != nullptr) *c = state_->connMLSessionActive ? 2 : 3;
    return S_OK;
  });
}

HRESULT CDeviceSession::SetDevice(BSTR deviceId, IUnknown* device) {
  return Guard([&]() -> HRESULT {
    CAutoLock lock(state_->lock);
    State& s = *state_;
    s.deviceId.clear();
    if (deviceId == nullptr || SysStringLen(deviceId) == 0 || device == nullptr)
      return ORB_E_INVALID_ARGUMENT;
    s.deviceId.assign(deviceId, SysStringLen(deviceId));
    HRESULT queried = device->QueryInterface(IID_IDeviceConnection, s.deviceConnection.put_void());
    if (FAILED(queried) || !s.deviceConnection) {
      s.deviceConnection.reset();
      return ORB_E_UNEXPECTED;
    }
    return S_OK;
  });
}

// ---- IQexClientNotify

HRESULT CDeviceSession::OnCommandEvent(DWORD operation, DWORD event, HRESULT code,
                                       IUnknown* data) {
  return Guard([&]() -> HRESULT {
    const HRESULT translated = FAILED(code) ? Translate(code, operation) : code;
    State& s = *state_;
    if (event == connectivity::kEventCompleted || event == connectivity::kEventAborted ||
        event == connectivity::kEventFailed) {
      CAutoLock lock(s.lock);
      if (FAILED(code)) {
        s.responseResult = translated;
        if (!s.connMLSessionActive || translated == ORB_E_NO_CONNECTION) s.subscribed = false;
      } else if (event == connectivity::kEventCompleted) {
        s.responseResult = S_OK;
        if (s.sessionState == 2) {
          s.response.reset();
          HRESULT queried = E_NOINTERFACE;
          if (data != nullptr) queried = data->QueryInterface(IID_IUnknown, s.response.put_void());
          if (FAILED(queried) || !s.response) s.responseResult = ORB_E_UNEXPECTED;
        }
      } else {
        // An abort or failure that reports success leaves a command with answer without one.
        s.responseResult = s.sessionState == 2 ? ORB_E_UNEXPECTED : S_OK;
      }
      s.sessionState = 0;
      SetEvent(s.responseEvent);
      return S_OK;
    }

    if (event != connectivity::kEventPiece || operation != connectivity::kOpPartialRead ||
        FAILED(code)) {
      return S_OK;
    }
    CAutoLock lock(s.lock);
    if (s.sessionState != 2) return S_OK;
    if (data == nullptr) {
      if (code == connectivity::kCodeEndOfData) {
        s.sessionState = 0;
        SetEvent(s.responseEvent);
      }
      return S_OK;
    }
    HeapAnswer collected;
    if (FAILED(ReadAnswerFromStream(data, s.transferData.length, s.transferData.data.get(),
                                    &collected))) {
      return ORB_E_CANCELLED;
    }
    // An empty piece adds nothing; it must not drop what was collected.
    if (!collected.empty()) s.transferData = std::move(collected);
    const DWORD length = s.transferData.length;
    if (length < s.transferExpected && code != connectivity::kCodeEndOfData) return S_OK;
    if (s.transferSink != nullptr && code != connectivity::kCodeEndOfData) {
      ConnMLTransferNotify* sink = std::exchange(s.transferSink, nullptr);
      DWORD needed = 0;
      sink->ItemDataChunk(length, s.transferData.data.get(), &needed);
      if (needed > length) {
        s.transferExpected = needed;
        return S_OK;
      }
    }
    return ORB_E_CANCELLED;
  });
}

// ---- For the sync worker

HRESULT CDeviceSession::AbortSessionCommand(DWORD flags) {
  return Guard([&]() -> HRESULT {
    if (flags != 0) return ORB_E_INVALID_ARGUMENT;
    platform::ComPtr<ISession> session;
    DWORD running = 0;
    {
      CAutoLock lock(state_->lock);
      session = state_->session;
      running = state_->sessionState;
    }
    if (!session) return ORB_E_UNEXPECTED;
    if (running == 0) return ORB_E_NO_COMMAND_RUNNING;
    HRESULT hr = session->Abort(0, 0);
    return FAILED(hr) ? Translate(hr, kOpAbort) : hr;
  });
}

HRESULT CDeviceSession::EndDeviceSession() {
  return Guard([&]() -> HRESULT {
    if (platform::ComPtr<IDeviceConnection> device = DeviceConnection()) {
      if (auto control = device.As<IDeviceSessionControl>()) control->EndDeviceSession();
    }
    ResetEventWhileRunning();
    EndSessionUse(ORB_E_NO_CONNECTION, false);
    return S_OK;
  });
}

}  // namespace orbpim
