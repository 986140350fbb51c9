// The inside of the layer: the attached phones (DeviceCore), their sessions (SessionCore) and
// the process-wide table with the layer's service thread (Layer).
//
// Threads. The service thread makes every call into an access handler's ISLConnection2
// (SetDevice, Connect, Disconnect) and ends devices that went away. Each device has a command
// thread that runs its session commands one at a time and delivers their IQexClientNotify
// events. Callers of the COM objects never wait for the command thread; a device open waits
// for the service thread (its Connect call). No lock of this file is held while the layer
// calls an access handler or a phone.
//
// Lock order: Layer::lock_, then DeviceCore::lock_, then SessionCore::lock_.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "connectivity/phone_link.h"
#include "connectivity/sl_interfaces.h"
#include "platform/job_queue.h"
#include "platform/owners.h"

namespace connectivity {

class DeviceCore;

class SessionCore : public std::enable_shared_from_this<SessionCore> {
 public:
  explicit SessionCore(std::weak_ptr<DeviceCore> device) : device_(std::move(device)) {}

  HRESULT Subscribe(IUnknown* subscriber, DWORD* cookie);
  HRESULT Unsubscribe(DWORD cookie);
  // Accepts a command and queues it on the device's command thread. `requestObject` (may be
  // null) receives the answer as its body when the command has one.
  HRESULT Submit(PhoneRequest request, platform::ComPtr<IUnknown> requestObject);
  HRESULT Abort();
  // Closes the session: no new commands; a running one is cancelled and completes with
  // event 6 and CONN_E_DISCONNECTED; subscribers are dropped once nothing is left to tell.
  void Close();
  bool IsOpen();

 private:
  struct Running {
    std::uint32_t id = 0;
    bool aborted = false;
  };
  struct Event {
    DWORD event = 0;
    HRESULT code = S_OK;
    platform::ComPtr<IUnknown> data;
  };

  // On the command thread.
  void Run(const PhoneRequest& request, const platform::ComPtr<IUnknown>& requestObject);
  // Streams a partial read; gives the event that ends it.
  Event StreamPieces(DWORD operation, const PhoneAnswer& answer);
  // The event of a command that ends now, from the session's state and the answer.
  std::optional<Event> InterruptedEvent();
  std::vector<platform::ComPtr<IQexClientNotify>> Subscribers();
  // Clears the running command and hands out the subscribers to tell of its end.
  std::vector<platform::ComPtr<IQexClientNotify>> Finish();

  std::weak_ptr<DeviceCore> device_;
  std::mutex lock_;
  bool open_ = true;
  std::map<DWORD, platform::ComPtr<IQexClientNotify>> subscribers_;
  DWORD nextCookie_ = 1;
  std::optional<Running> running_;
};

class DeviceCore : public std::enable_shared_from_this<DeviceCore> {
 public:
  DeviceCore(std::shared_ptr<PhoneLink> link, PhoneIdentity identity,
             platform::ComPtr<ISLConnection2> handler);
  ~DeviceCore();

  const PhoneIdentity& identity() const { return identity_; }
  PhoneLink& link() { return *link_; }
  platform::ComPtr<ISLConnection2> handler();

  // IDeviceConnection::Open and IDeviceSessionControl::EndDeviceSession.
  HRESULT Open(DWORD mediaCode, DWORD connectFlags);
  HRESULT EndDeviceSession();
  // IConnectionControl::GiveUp for the connection of `session`.
  HRESULT GiveUp(const std::shared_ptr<SessionCore>& session);

  // Queues a job on the command thread; false once the device is closed.
  bool PostCommand(std::function<void()> job);

  // Marks the device gone and closes its session; a running command is cancelled and has
  // completed (its event delivered) when this returns, unless it takes longer than
  // kDrainWaitMs. False when the device was gone already.
  bool MarkGone();
  bool gone();
  // Ends the command thread (after its queued jobs), closes the link and drops the access
  // handler. Not to be called on the command thread.
  void Close();

 private:
  std::shared_ptr<PhoneLink> link_;
  const PhoneIdentity identity_;
  std::mutex lock_;
  platform::ComPtr<ISLConnection2> handler_;
  std::shared_ptr<SessionCore> session_;
  bool gone_ = false;
  platform::JobQueue commands_;
};

class Layer {
 public:
  static Layer& Get();

  HRESULT Attach(std::shared_ptr<PhoneLink> link, IUnknown* accessHandler,
                 std::u16string* deviceId);
  HRESULT Detach(std::u16string_view deviceId);
  void Shutdown();

  std::shared_ptr<DeviceCore> Find(std::u16string_view deviceId);
  std::vector<std::shared_ptr<DeviceCore>> All();

  // Runs `job` on the service thread and waits up to `timeoutMs` for its end (inline when
  // called on the service thread). CONN_E_TIMEOUT when it did not end in time (it still
  // runs later), CONN_E_DISCONNECTED when the layer is shutting down.
  HRESULT RunOnService(std::function<void()> job, DWORD timeoutMs);

 private:
  Layer() = default;
  bool PostService(std::function<void()> job);
  void LinkLost(const std::shared_ptr<DeviceCore>& device);
  // Removes the device from the attached ones (when it is still the one of its id).
  void Forget(const std::shared_ptr<DeviceCore>& device);
  // On the service thread: removes the device, tells its access handler, closes it.
  void EndDevice(const std::shared_ptr<DeviceCore>& device);

  std::mutex lock_;
  std::map<std::u16string, std::shared_ptr<DeviceCore>, std::less<>> devices_;
  std::unique_ptr<platform::JobQueue> service_;
};

// The COM objects that wrap the cores (defined in com_objects.cc).
HRESULT CreateDeviceObject(std::shared_ptr<DeviceCore> device, platform::ComPtr<IUnknown>* out);
HRESULT CreateConnectionObject(std::weak_ptr<DeviceCore> device,
                               std::shared_ptr<SessionCore> session,
                               platform::ComPtr<IUnknown>* out);

// How long an open waits for the access handler's Connect, and a detach for its
// Disconnect.
inline constexpr DWORD kConnectWaitMs = 120000;
inline constexpr DWORD kDetachWaitMs = 180000;
// How long the end of a device waits for its cancelled command to complete.
inline constexpr DWORD kDrainWaitMs = 60000;

}  // namespace connectivity
