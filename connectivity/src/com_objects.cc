// The COM faces of the layer's cores: the device object, the connection object and the
// session object.
#include <new>

#include "layer_core.h"
#include "request_object.h"
#include "platform/com_object.h"
#include "platform/text.h"

namespace connectivity {
namespace {

// A new object of class T built from `args`, handed out as its IUnknown.
template <class T, class... Args>
HRESULT MakeObject(platform::ComPtr<IUnknown>* out, Args&&... args) noexcept {
  // Clearing the result first means that a failure leaves the caller with an empty pointer rather
  // than an earlier object.
  out->reset();
  T* object = nullptr;
  // The nothrow form covers only the allocation of the object itself. An exception from a
  // constructor is caught separately, and both cases end as a null pointer and one code.
  try {
    object = new (std::nothrow) T(std::forward<Args>(args)...);
  } catch (...) {
    object = nullptr;
  }
  if (object == nullptr) return CONN_E_OUT_OF_MEMORY;
  return object->InternalQueryInterface(IID_IUnknown, out->put_void());
}

// What the access handler receives in SetDevice. It holds the device core strongly, so calls made
// after the phone is gone still reach a core, which answers Open with CONN_E_DISCONNECTED.
class DeviceObject final
    : public platform::ComObject<DeviceObject, IDeviceConnection, IDeviceSessionControl> {
 public:
  explicit DeviceObject(std::shared_ptr<DeviceCore> device) : device_(std::move(device)) {}

  HRESULT Open(LPCOLESTR deviceId, DWORD mediaCode, DWORD connectFlags, DWORD, DWORD) override {
    // The id must be the one of this very device, compared exactly. The last two parameters are
    // ignored.
    if (deviceId == nullptr || platform::ViewOf(deviceId) != device_->identity().deviceId)
      return CONN_E_UNKNOWN_DEVICE;
    return device_->Open(mediaCode, connectFlags);
  }
  HRESULT Reserved3() override { return E_NOTIMPL; }
  HRESULT Reserved4() override { return E_NOTIMPL; }
  HRESULT EndDeviceSession() override { return device_->EndDeviceSession(); }

 private:
  std::shared_ptr<DeviceCore> device_;
};

// Holds the session core strongly, so it stays usable after the session closes; Subscribe and a
// submitted command then answer CONN_E_DISCONNECTED.
class SessionObject final : public platform::ComObject<SessionObject, ISession> {
 public:
  explicit SessionObject(std::shared_ptr<SessionCore> session) : session_(std::move(session)) {}

  HRESULT Subscribe(IUnknown* subscriber, DWORD* cookie) override {
    return session_->Subscribe(subscriber, cookie);
  }
  HRESULT Unsubscribe(DWORD cookie) override { return session_->Unsubscribe(cookie); }
  HRESULT Reserved5() override { return E_NOTIMPL; }
  HRESULT ConmlCommand(DWORD operation, LPCOLESTR target, IUnknown* request, DWORD flags,
                       DWORD timeoutMs) override {
    PhoneRequest r;
    // The request is read into `r` on the caller's thread, before the command is queued. The
    // values given as parameters are written afterwards and so take precedence.
    HRESULT hr = SnapshotRequest(request, &r);
    if (FAILED(hr)) return hr;
    try {
      // A null target leaves in place whatever the snapshot put there.
      if (target != nullptr) r.target = std::u16string(platform::ViewOf(target));
    } catch (...) {
      return CONN_E_OUT_OF_MEMORY;
    }
    r.operation = operation;
    r.flags = flags;
    r.timeoutMs = timeoutMs;
    return session_->Submit(std::move(r), platform::ComPtr<IUnknown>(request));
  }
  // Unlike ConmlCommand this accepts a null request, which sends a default PhoneRequest with only
  // the operation and the timeout filled in.
  HRESULT Command(DWORD operation, IUnknown* request, DWORD reserved, DWORD timeoutMs) override {
    if (reserved != 0) return CONN_E_INVALID_ARG;
    PhoneRequest r;
    if (request != nullptr) {
      HRESULT hr = SnapshotRequest(request, &r);
      if (FAILED(hr)) return hr;
    }
    r.operation = operation;
    r.timeoutMs = timeoutMs;
    return session_->Submit(std::move(r), platform::ComPtr<IUnknown>(request));
  }
  // Both parameters are ignored, since a session has at most one command to abort.
  HRESULT Abort(DWORD, DWORD) override { return session_->Abort(); }

 private:
  std::shared_ptr<SessionCore> session_;
};

// Refers to the device weakly, so an access handler that keeps its connection does not keep the
// device core alive. The session is held strongly and can still be closed when the device is gone.
class ConnectionObject final
    : public platform::ComObject<ConnectionObject, IConnection, IConnectionControl> {
 public:
  ConnectionObject(std::weak_ptr<DeviceCore> device, std::shared_ptr<SessionCore> session)
      : device_(std::move(device)), session_(std::move(session)) {}

  HRESULT GetSession(DWORD kind, IUnknown** session) override {
    if (session == nullptr) return E_POINTER;
    *session = nullptr;
    if (kind != 4) return CONN_E_INVALID_ARG;
    // Checked before the cached object is used, so a closed session is refused even if its object
    // was handed out earlier.
    if (!session_->IsOpen()) return CONN_E_DISCONNECTED;
    // The lock makes simultaneous first calls share one SessionObject; later calls get that same
    // object.
    std::lock_guard<std::mutex> hold(lock_);
    if (!sessionObject_) {
      HRESULT hr = MakeObject<SessionObject>(&sessionObject_, session_);
      if (FAILED(hr)) return hr;
    }
    sessionObject_.CopyTo(session);
    return S_OK;
  }
  HRESULT Reserved3() override { return E_NOTIMPL; }
  HRESULT GiveUp(DWORD mode) override {
    if (mode != 2) return CONN_E_INVALID_ARG;
    // The device decides whether this is still its current session and whether the phone must be
    // told. With the device gone, only the session itself is closed.
    if (auto device = device_.lock()) return device->GiveUp(session_);
    session_->Close();
    return S_OK;
  }

 private:
  std::weak_ptr<DeviceCore> device_;
  std::shared_ptr<SessionCore> session_;
  std::mutex lock_;
  platform::ComPtr<IUnknown> sessionObject_;
};

}  // namespace

// Called from the service job queued by Layer::Attach, which passes the result to SetDevice.
HRESULT CreateDeviceObject(std::shared_ptr<DeviceCore> device, platform::ComPtr<IUnknown>* out) {
  return MakeObject<DeviceObject>(out, std::move(device));
}

// Called by DeviceCore::Open for each new session, so a connection object belongs to one session
// and is not reused after a reopen.
HRESULT CreateConnectionObject(std::weak_ptr<DeviceCore> device,
                               std::shared_ptr<SessionCore> session,
                               platform::ComPtr<IUnknown>* out) {
  return MakeObject<ConnectionObject>(out, std::move(device), std::move(session));
}

}  // namespace connectivity
