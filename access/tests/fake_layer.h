// Scripted stand-ins for the connectivity layer's objects, for the tests that need to say
// exactly when a command completes and with what: a request object, a session, a connection
// and a device object. Each records what it was asked; completions are delivered by the test
// (Complete) or by a scripted reply to each command.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "connectivity/conml_request.h"
#include "connectivity/layer_codes.h"
#include "connectivity/sl_interfaces.h"
#include "connectivity/testing/recording_handler.h"
#include "platform/com_object.h"
#include "platform/heap.h"
#include "platform/owners.h"
#include "runtime/auto_lock.h"

namespace orbpim::test_support {

// The platform's COM object base over the listed interfaces; the first is the identity.
// Deleted with the last reference (through the virtual destructor, so subclasses go whole).
template <class... Ifaces>
class FakeObject : public platform::ComObject<FakeObject<Ifaces...>, Ifaces...> {
  using Identity = std::tuple_element_t<0, std::tuple<Ifaces...>>;

 public:
  IUnknown* Unknown() { return static_cast<Identity*>(this); }
  ULONG Refs() const { return this->InternalRefCount(); }
  virtual ~FakeObject() = default;

 protected:
  FakeObject() = default;
};

template <class T, class... Args>
platform::ComPtr<T> MakeFake(Args&&... args) {
  return platform::ComPtr<T>(new T(std::forward<Args>(args)...));
}

inline platform::ComPtr<IStream> StreamOver(const std::vector<BYTE>& bytes) {
  platform::ComPtr<IStream> stream;
  CreateStreamOnHGlobal(nullptr, TRUE_, stream.put());
  ULONG written = 0;
  if (!bytes.empty()) stream->Write(bytes.data(), static_cast<ULONG>(bytes.size()), &written);
  return stream;
}


inline std::vector<BYTE> Bytes(std::size_t n, BYTE first = 0) {
  std::vector<BYTE> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<BYTE>(first + i);
  return v;
}

// A request object; also the answer object of a completion (its body is the answer).
class FakeRequest final : public FakeObject<IConmlRequest> {
 public:
  FakeRequest() = default;
  explicit FakeRequest(std::vector<BYTE> body) : body_(std::move(body)) {}

  HRESULT SetName(BSTR) override { return S_OK; }
  HRESULT GetName(BSTR*) override { return E_NOTIMPL; }
  HRESULT SetContentType(BSTR type) override {
    CAutoLock hold(lock_);
    contentType_.assign(type != nullptr ? type : u"", SysStringLen(type));
    return refuseContentType ? E_INVALIDARG : S_OK;
  }
  HRESULT GetContentType(BSTR*) override { return E_NOTIMPL; }
  HRESULT SetLength(DWORD length) override {
    CAutoLock hold(lock_);
    length_ = length;
    return S_OK;
  }
  HRESULT GetLength(DWORD* length) override {
    *length = length_;
    return S_OK;
  }
  HRESULT Reserved9() override { return E_NOTIMPL; }
  HRESULT Reserved10() override { return E_NOTIMPL; }
  HRESULT Reserved11() override { return E_NOTIMPL; }
  HRESULT Reserved12() override { return E_NOTIMPL; }
  HRESULT SetBody(VARIANT body) override {
    CAutoLock hold(lock_);
    if (body.vt == VT_I4 && body.lVal == connectivity::kBodyAnswerSelector) return S_OK;
    if (body.vt != VT_UNKNOWN || body.punkVal == nullptr) return connectivity::CONN_E_INVALID_ARG;
    platform::ComPtr<IStream> stream;
    if (FAILED(body.punkVal->QueryInterface(IID_IStream, stream.put_void())))
      return connectivity::CONN_E_INVALID_ARG;
    body_ = conntest::ReadData(stream.get());
    return S_OK;
  }
  HRESULT GetBody(VARIANT* body) override {
    CAutoLock hold(lock_);
    VariantInit(body);
    if (noBody) return S_OK;
    platform::ComPtr<IStream> stream = StreamOver(body_);
    body->vt = VT_UNKNOWN;
    body->punkVal = stream.Detach();
    return S_OK;
  }
  HRESULT Reserved15() override { return E_NOTIMPL; }
  HRESULT Reserved16() override { return E_NOTIMPL; }
  HRESULT Reset() override { return S_OK; }

  std::u16string ContentType() {
    CAutoLock hold(lock_);
    return contentType_;
  }
  std::vector<BYTE> Body() {
    CAutoLock hold(lock_);
    return body_;
  }
  DWORD Length() {
    CAutoLock hold(lock_);
    return length_;
  }

  bool refuseContentType = false;
  bool noBody = false;  // GetBody answers VT_EMPTY

 private:
  CCriticalSection lock_;
  std::u16string contentType_;
  std::vector<BYTE> body_;
  DWORD length_ = 0;
};

// One command the session was given.
struct FakeCommand {
  DWORD operation = 0;
  bool conml = false;  // slot 6 (else slot 7)
  std::u16string target;
  platform::ComPtr<IUnknown> request;
  DWORD flags = 0;
  DWORD timeoutMs = 0;
};

class FakeSession final : public FakeObject<ISession> {
 public:
  // Answers each command at once (the command's immediate result); it may call Complete.
  // Default: S_OK and no completion (the test completes it).
  std::function<HRESULT(const FakeCommand&)> onCommand;
  std::atomic<HRESULT> abortResult{S_OK};
  // When set, an accepted abort completes the running command with event 4.
  std::atomic<bool> abortCompletes{true};

  HRESULT Subscribe(IUnknown* subscriber, DWORD* cookie) override {
    CAutoLock hold(lock_);
    platform::ComPtr<IQexClientNotify> notify;
    if (subscriber == nullptr ||
        FAILED(subscriber->QueryInterface(IID_IQexClientNotify, notify.put_void())))
      return connectivity::CONN_E_INVALID_ARG;
    if (subscribeResult != S_OK) return subscribeResult;
    subscriber_ = notify;
    *cookie = 7;
    ++subscribes_;
    return S_OK;
  }
  HRESULT Unsubscribe(DWORD cookie) override {
    platform::ComPtr<IQexClientNotify> dropped;
    CAutoLock hold(lock_);
    unsubscribedCookies_.push_back(cookie);
    dropped = std::move(subscriber_);
    return S_OK;
  }
  HRESULT Reserved5() override { return E_NOTIMPL; }
  HRESULT ConmlCommand(DWORD operation, LPCOLESTR target, IUnknown* request, DWORD flags,
                       DWORD timeoutMs) override {
    return Record({operation, true, target != nullptr ? target : u"",
                   platform::ComPtr<IUnknown>(request), flags, timeoutMs});
  }
  HRESULT Command(DWORD operation, IUnknown* request, DWORD, DWORD timeoutMs) override {
    return Record({operation, false, u"", platform::ComPtr<IUnknown>(request), 0, timeoutMs});
  }
  HRESULT Abort(DWORD, DWORD) override {
    DWORD op = 0;
    {
      CAutoLock hold(lock_);
      ++aborts_;
      op = last_.operation;
    }
    HRESULT hr = abortResult.load();
    if (SUCCEEDED(hr) && abortCompletes.load())
      Complete(op, connectivity::kEventAborted, connectivity::CONN_E_ABORTED);
    return hr;
  }

  // Delivers a command event to the subscriber, as the layer does on its thread. The
  // subscriber's answer is returned (0x80100020 stops a partial read).
  HRESULT Complete(DWORD operation, DWORD event, HRESULT code, IUnknown* data = nullptr) {
    platform::ComPtr<IQexClientNotify> subscriber;
    {
      CAutoLock hold(lock_);
      subscriber = subscriber_;
    }
    if (!subscriber) return E_FAIL;
    return subscriber->OnCommandEvent(operation, event, code, data);
  }

  std::vector<FakeCommand> Commands() {
    CAutoLock hold(lock_);
    return commands_;
  }
  std::size_t CommandCount() {
    CAutoLock hold(lock_);
    return commands_.size();
  }
  int Aborts() {
    CAutoLock hold(lock_);
    return aborts_;
  }
  int Subscribes() {
    CAutoLock hold(lock_);
    return subscribes_;
  }
  std::vector<DWORD> Unsubscribed() {
    CAutoLock hold(lock_);
    return unsubscribedCookies_;
  }
  bool HasSubscriber() {
    CAutoLock hold(lock_);
    return subscriber_ != nullptr;
  }

  HRESULT subscribeResult = S_OK;

 private:
  HRESULT Record(FakeCommand command) {
    std::function<HRESULT(const FakeCommand&)> reply;
    {
      CAutoLock hold(lock_);
      commands_.push_back(command);
      last_ = command;
      reply = onCommand;
    }
    return reply ? reply(command) : S_OK;
  }

  CCriticalSection lock_;
  platform::ComPtr<IQexClientNotify> subscriber_;
  std::vector<FakeCommand> commands_;
  FakeCommand last_;
  std::vector<DWORD> unsubscribedCookies_;
  int aborts_ = 0;
  int subscribes_ = 0;
};

class FakeConnection final : public FakeObject<IConnection, IConnectionControl> {
 public:
  explicit FakeConnection(platform::ComPtr<FakeSession> session) : session_(std::move(session)) {}

  HRESULT GetSession(DWORD kind, IUnknown** session) override {
    if (kind != 4) return connectivity::CONN_E_INVALID_ARG;
    if (FAILED(getSessionResult)) return getSessionResult;
    session_->AddRef();
    *session = session_->Unknown();
    return S_OK;
  }
  HRESULT Reserved3() override { return E_NOTIMPL; }
  HRESULT GiveUp(DWORD mode) override {
    givenUpWith.store(mode);
    ++giveUps;
    return S_OK;
  }

  HRESULT getSessionResult = S_OK;
  std::atomic<int> giveUps{0};
  std::atomic<DWORD> givenUpWith{0};

 private:
  platform::ComPtr<FakeSession> session_;
};

class FakeDevice final : public FakeObject<IDeviceConnection, IDeviceSessionControl> {
 public:
  // Answers each open (device id, media code, connect flags); default S_OK.
  std::function<HRESULT(const std::u16string&, DWORD, DWORD)> onOpen;

  HRESULT Open(LPCOLESTR deviceId, DWORD mediaCode, DWORD connectFlags, DWORD, DWORD) override {
    ++opens;
    lastMediaCode.store(mediaCode);
    lastConnectFlags.store(connectFlags);
    return onOpen ? onOpen(deviceId, mediaCode, connectFlags) : S_OK;
  }
  HRESULT Reserved3() override { return E_NOTIMPL; }
  HRESULT Reserved4() override { return E_NOTIMPL; }
  HRESULT EndDeviceSession() override {
    ++ends;
    return S_OK;
  }

  std::atomic<int> opens{0};
  std::atomic<int> ends{0};
  std::atomic<DWORD> lastMediaCode{0xFFFFFFFF};
  std::atomic<DWORD> lastConnectFlags{0};
};

}  // namespace orbpim::test_support
