// A stand-in for the access handler that records what the connectivity layer calls on it:
// SetDevice, Connect (on which it takes the session and subscribes, as the access handler
// does), Disconnect and every command event, each with the thread it came on.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "connectivity/conml_request.h"
#include "connectivity/layer.h"
#include "connectivity/sl_interfaces.h"
#include "platform/com_object.h"
#include "platform/clock.h"
#include "platform/owners.h"
#include "testing/wait.h"

namespace conntest {

// The bytes of an answer object (through its body, as the access handler reads an answer)
// or of a stream.
inline std::vector<BYTE> ReadData(IUnknown* data) {
  std::vector<BYTE> out;
  // A null object gives an empty vector, just as an object with no bytes does;
  // CommandEvent::hasData is what tells the two apart.
  if (data == nullptr) return out;
  // Starts out as the object itself and is replaced by the body only when the object is a request,
  // so a plain stream takes the same path below.
  platform::ComPtr<IUnknown> source(data);
  platform::ComPtr<IConmlRequest> answer;
  if (SUCCEEDED(data->QueryInterface(IID_IConmlRequest, answer.put_void()))) {
    VARIANT selector;
    VariantInit(&selector);
    selector.vt = VT_I4;
    selector.lVal = connectivity::kBodyAnswerSelector;
    // The selector goes in through SetBody before GetBody is called. Only a body that comes back
    // as VT_UNKNOWN can be read as a stream; any other type gives an empty vector.
    answer->SetBody(selector);
    platform::Variant body;
    if (FAILED(answer->GetBody(body.put())) || body.vt() != VT_UNKNOWN) return out;
    source = platform::ComPtr<IUnknown>(body.get()->punkVal);
  }
  platform::ComPtr<IStream> stream;
  if (FAILED(source->QueryInterface(IID_IStream, stream.put_void()))) return out;
  LARGE_INTEGER start{};
  // A stream keeps its position between readers, so without this rewind an object that was read
  // before would seem to be empty.
  stream->Seek(start, STREAM_SEEK_SET, nullptr);
  BYTE buffer[4096];
  for (;;) {
    ULONG n = 0;
    // A read that fails midway ends the loop like the end of the stream does, and the bytes read
    // so far are returned.
    if (FAILED(stream->Read(buffer, sizeof(buffer), &n)) || n == 0) break;
    out.insert(out.end(), buffer, buffer + n);
  }
  return out;
}

// One OnCommandEvent call, with the bytes of its data copied out, so a test can check it after the
// call has returned without touching the layer's object.
struct CommandEvent {
  DWORD operation = 0;
  DWORD event = 0;
  HRESULT code = S_OK;
  bool hasData = false;
  std::vector<BYTE> data;
  std::thread::id thread;
};

// The layer's calls write the recorded state under lock_, and the test's thread reads copies of it
// under the same lock or waits on changed_ for it to reach some condition.
class RecordingHandler final
    : public platform::ComObject<RecordingHandler, ISLConnection2, IQexClientNotify> {
 public:
  static constexpr bool kAllowsAggregation = false;

  static platform::ComPtr<RecordingHandler> Create() {
    return platform::ComPtr<RecordingHandler>(new RecordingHandler);
  }

  // --- ISLConnection2
  HRESULT Connect(DWORD type, IUnknown* connection, IUnknown*) override {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    connectThread_ = std::this_thread::get_id();
    connectType_ = type;
    // Counted before the connection is checked, so a Connect that is refused counts as well.
    ++connects_;
    // An earlier session is dropped first, so a Connect that fails below leaves Session() empty
    // instead of giving the old one.
    session_.reset();
    platform::ComPtr<IConnection> c;
    if (connection == nullptr ||
        FAILED(connection->QueryInterface(IID_IConnection, c.put_void())))
      return E_INVALIDARG;
    connection_ = platform::ComPtr<IUnknown>(connection);
    platform::ComPtr<IUnknown> s;
    HRESULT hr = c->GetSession(4, s.put());
    if (FAILED(hr)) return hr;
    hr = s->QueryInterface(IID_ISession, session_.put_void());
    if (FAILED(hr)) return hr;
    // The cookie is needed again for Unsubscribe in Disconnect and Forget.
    hr = session_->Subscribe(static_cast<ISLConnection2*>(this), &cookie_);
    changed_.notify_all();
    return hr;
  }
  HRESULT Disconnect(DWORD) override {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    ++disconnects_;
    disconnectThread_ = std::this_thread::get_id();
    // Unsubscribe needs both the session and its cookie, so it comes before the reset. Without a
    // session there is nothing to unsubscribe.
    if (session_) session_->Unsubscribe(cookie_);
    session_.reset();
    connection_.reset();
    device_.reset();
    changed_.notify_all();
    return S_OK;
  }
  HRESULT QueryBusy(DWORD, DWORD) override { return S_OK; }
  // Reports success without writing through its pointers, so a caller finds its own earlier values
  // there.
  HRESULT GetInfo(DWORD*, DWORD*, DWORD*, DWORD, void*) override { return S_OK; }
  HRESULT SetDevice(BSTR deviceId, IUnknown* device) override {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    // The length comes from the BSTR and not from a terminator, so a zero inside the id would be
    // kept.
    deviceId_ = std::u16string(deviceId, SysStringLen(deviceId));
    device_ = platform::ComPtr<IUnknown>(device);
    setDeviceThread_ = std::this_thread::get_id();
    // The id, the device and the count change under one lock, so a test that waits for
    // SetDevices() to reach 1 finds the other two in place.
    ++setDevices_;
    changed_.notify_all();
    return S_OK;
  }

  // --- IQexClientNotify
  HRESULT OnNotify2(DWORD, DWORD) override { return S_OK; }
  HRESULT OnNotify3(DWORD, DWORD, DWORD) override { return S_OK; }
  HRESULT OnCommandEvent(DWORD operation, DWORD event, HRESULT code, IUnknown* data) override {
    // The data is read before lock_ is taken, since reading calls into the layer's object and the
    // lock should not be held meanwhile.
    CommandEvent e{operation, event, code, data != nullptr, ReadData(data),
                   std::this_thread::get_id()};
    std::lock_guard<std::recursive_mutex> hold(lock_);
    HRESULT reply = S_OK;
    if (event == connectivity::kEventPiece && data != nullptr) {
      pieceBytes_ += e.data.size();
      // The failure is the reply to the piece that reaches the limit, and that piece is still
      // recorded. With a limit of 16250 and pieces of 8000 the sums are 8000, 16000 and 24000, so
      // the third piece gets it.
      if (stopAfterBytes_ != 0 && pieceBytes_ >= stopAfterBytes_) reply = MakeHResult(0x80100020);
    }
    events_.push_back(std::move(e));
    changed_.notify_all();
    return reply;
  }

  // --- For the tests
  // Waits up to `ms` clock ms until `done` (called under the lock) holds.
  bool WaitUntil(const std::function<bool()>& done, DWORD ms = 10000) {
    // The wait gives up one level of the recursive lock, so this must not be called with lock_
    // already held: the layer's calls could then not get in to make the condition true.
    std::unique_lock<std::recursive_mutex> hold(lock_);
    return orbtest::WaitUntil(changed_, hold, ms, done);
  }
  bool WaitForEvents(std::size_t n, DWORD ms = 10000) {
    return WaitUntil([&] { return events_.size() >= n; }, ms);
  }
  // Waits for the event that ends a command (anything but a data piece).
  bool WaitForEnd(DWORD ms = 10000) {
    return WaitUntil(
        [&] {
          // A partial read ends with a piece event too, told apart only by its code. The scan
          // starts at the oldest event, so the end of an earlier command also counts until
          // ClearEvents is called.
          for (const auto& e : events_)
            if (e.event != connectivity::kEventPiece || e.code == connectivity::kCodeEndOfData)
              return true;
          return false;
        },
        ms);
  }
  std::vector<CommandEvent> Events() {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    return events_;
  }
  // Restarts the byte count for StopPiecesAfter as well, but leaves the limit itself in force.
  void ClearEvents() {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    events_.clear();
    pieceBytes_ = 0;
  }
  // Stops partial reads once this many bytes came (0: never).
  void StopPiecesAfter(std::size_t bytes) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    stopAfterBytes_ = bytes;
  }
  // Gives an empty pointer before SetDevice and after Disconnect or Forget.
  platform::ComPtr<IDeviceConnection> Device() {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    platform::ComPtr<IDeviceConnection> d;
    if (device_) device_->QueryInterface(IID_IDeviceConnection, d.put_void());
    return d;
  }
  platform::ComPtr<ISession> Session() {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    return session_;
  }
  platform::ComPtr<IUnknown> Connection() {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    return connection_;
  }
  std::u16string DeviceId() {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    return deviceId_;
  }
  int SetDevices() {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    return setDevices_;
  }
  int Connects() {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    return connects_;
  }
  int Disconnects() {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    return disconnects_;
  }
  std::thread::id SetDeviceThread() {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    return setDeviceThread_;
  }
  std::thread::id ConnectThread() {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    return connectThread_;
  }
  DWORD ConnectType() {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    return connectType_;
  }
  // Releases the layer's objects the handler holds.
  void Forget() {
    // Unlike Disconnect this changes no count and wakes no waiter, and the recorded events stay
    // readable. A second call finds empty pointers and does nothing.
    std::lock_guard<std::recursive_mutex> hold(lock_);
    if (session_) session_->Unsubscribe(cookie_);
    session_.reset();
    connection_.reset();
    device_.reset();
  }

 private:
  // Recursive: the conditions of WaitUntil run under the lock and use the accessors.
  std::recursive_mutex lock_;
  // The _any form is needed because std::condition_variable works only with a std::mutex, and
  // lock_ is recursive.
  std::condition_variable_any changed_;
  std::u16string deviceId_;
  platform::ComPtr<IUnknown> device_;
  platform::ComPtr<IUnknown> connection_;
  platform::ComPtr<ISession> session_;
  DWORD cookie_ = 0;
  DWORD connectType_ = 0;
  int setDevices_ = 0, connects_ = 0, disconnects_ = 0;
  std::thread::id setDeviceThread_, connectThread_, disconnectThread_;
  std::vector<CommandEvent> events_;
  std::size_t pieceBytes_ = 0;
  std::size_t stopAfterBytes_ = 0;
};

// A request object of the layer with a name, a content type and an optional body, as the
// component's CreateRequest makes one.
inline platform::ComPtr<IConmlRequest> MakeRequest(std::string_view name,
                                                   std::u16string_view contentType,
                                                   std::span<const BYTE> body = {}) {
  platform::ComPtr<IConmlRequest> r;
  if (FAILED(connectivity::CreateLayerObject(CLSID_ConmlRequest, IID_IConmlRequest, r.put_void())))
    return r;
  platform::Bstr n;
  // Allocated by byte count, so the 8-bit name is not widened and zero bytes in it are kept: a
  // 16-character name takes 16 bytes, the room of 8 UTF-16 units.
  n.Attach(SysAllocStringByteLen(name.data(), static_cast<UINT>(name.size())));
  r->SetName(n.get());
  // An empty content type or body is not set at all, so the request keeps the state it was created
  // with.
  if (!contentType.empty()) r->SetContentType(platform::Bstr(contentType).get());
  if (!body.empty()) {
    platform::Variant v;
    platform::MakeByteArrayVariant(body, v);
    r->SetBody(*v.get());
    r->SetLength(static_cast<DWORD>(body.size()));
  }
  return r;
}

}  // namespace conntest
