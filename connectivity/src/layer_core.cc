/*
 * Keeps the table of attached phones and runs their sessions and commands. The access handler
 * hears of devices and connections through jobs on one service thread, while commands run on a
 * queue of their own device: Submit queues one, Run asks the phone link and tells the subscribers
 * how it went. Each class guards its state with its own lock and lets go of it before calling a
 * link, a handler or a subscriber. An attached device ends in a fixed order: out of the table,
 * session closed, handler told, then queue and link closed.
 */
#include "layer_core.h"

#include <atomic>
#include <condition_variable>

#include "request_object.h"
#include "streams.h"
#include "platform/clock.h"

namespace connectivity {
namespace {

// Relaxed order is enough, because only the uniqueness of the numbers matters and no other data is
// published through the counter.
std::atomic<std::uint32_t> g_nextCommandId{1};

// After 4294967295 the counter wraps to 0, which is skipped: SessionCore::Close uses id 0 to mean
// that no command is running.
std::uint32_t NextCommandId() {
  for (;;) {
    const std::uint32_t id = g_nextCommandId.fetch_add(1, std::memory_order_relaxed);
    if (id != 0) return id;
  }
}

// Set while a job of the service thread runs, so that a wait for the service thread made
// from a job runs inline instead of waiting for itself.
thread_local bool t_onServiceThread = false;

}  // namespace

// --- SessionCore --------------------------------------------------------------------------

HRESULT SessionCore::Subscribe(IUnknown* subscriber, DWORD* cookie) {
  if (cookie == nullptr) return E_POINTER;
  *cookie = 0;
  if (subscriber == nullptr) return CONN_E_INVALID_ARG;
  platform::ComPtr<IQexClientNotify> notify;
  // Asked before the lock is taken, since QueryInterface is the subscriber's code and could call
  // back into this session.
  if (FAILED(subscriber->QueryInterface(IID_IQexClientNotify, notify.put_void())))
    return CONN_E_INVALID_ARG;
  std::lock_guard<std::mutex> hold(lock_);
  // Tested under the lock that Close takes to clear open_, so no subscriber can slip in after
  // Close has dropped the others.
  if (!open_) return CONN_E_DISCONNECTED;
  DWORD c = nextCookie_++;
  // Cookie 0 is not handed out, as it is what the caller sees after a failure.
  if (c == 0) c = nextCookie_++;
  subscribers_.emplace(c, std::move(notify));
  *cookie = c;
  return S_OK;
}

HRESULT SessionCore::Unsubscribe(DWORD cookie) {
  // Locals are destroyed in reverse order, so declaring this before the guard matters: the last
  // Release may run subscriber code that calls the session again, and the mutex is not recursive.
  platform::ComPtr<IQexClientNotify> gone;  // released after the lock
  std::lock_guard<std::mutex> hold(lock_);
  auto it = subscribers_.find(cookie);
  if (it == subscribers_.end()) return CONN_E_NOT_SUBSCRIBED;
  gone = std::move(it->second);
  subscribers_.erase(it);
  return S_OK;
}

bool SessionCore::IsOpen() {
  std::lock_guard<std::mutex> hold(lock_);
  return open_;
}

// S_OK means only that the command is queued; its outcome arrives through OnCommandEvent. At least
// one subscriber is therefore required, and a session takes one command at a time.
HRESULT SessionCore::Submit(PhoneRequest request, platform::ComPtr<IUnknown> requestObject) {
  auto device = device_.lock();
  if (!device) return CONN_E_DISCONNECTED;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (!open_) return CONN_E_DISCONNECTED;
    if (subscribers_.empty()) return CONN_E_NOT_SUBSCRIBED;
    if (running_) return CONN_E_COMMAND_RUNNING;
    // The command counts as running before it is posted, so a second Submit is refused and Abort
    // can reach it while it still waits in the queue.
    request.commandId = NextCommandId();
    running_ = Running{request.commandId, false};
  }
  if (request.timeoutMs == 0) request.timeoutMs = kDefaultCommandTimeoutMs;
  // The job holds the session strongly, so the session lives until Run has delivered the final
  // event even if every other owner lets go.
  const bool posted = device->PostCommand(
      [self = shared_from_this(), request = std::move(request), requestObject] {
        self->Run(request, requestObject);
      });
  if (!posted) {
    std::lock_guard<std::mutex> hold(lock_);
    // Without this reset, a command that was never queued would make every later Submit answer
    // CONN_E_COMMAND_RUNNING.
    running_.reset();
    return CONN_E_DISCONNECTED;
  }
  return S_OK;
}

// Only requests the abort; the end is still reported by Run. The mark is set before the link is
// told, so it also works for a command that has not reached the link yet, or whose answer is
// already being delivered in pieces.
HRESULT SessionCore::Abort() {
  std::uint32_t id;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (!running_) return CONN_E_NO_COMMAND;
    running_->aborted = true;
    id = running_->id;
  }
  if (auto device = device_.lock()) device->link().Cancel(id);
  return S_OK;
}

// Only the first call has an effect. With a command running, the subscribers are kept so that Run
// can tell them of the failure, and Finish drops them afterwards; otherwise they are dropped here.
void SessionCore::Close() {
  std::uint32_t id = 0;
  std::map<DWORD, platform::ComPtr<IQexClientNotify>> dropped;  // released after the lock
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (!open_) return;
    open_ = false;
    if (running_)
      id = running_->id;
    else
      dropped.swap(subscribers_);
  }
  if (id != 0)
    if (auto device = device_.lock()) device->link().Cancel(id);
}

// A closed session takes precedence: a command that was aborted and whose session was then closed
// ends as failed with CONN_E_DISCONNECTED, not as aborted.
std::optional<SessionCore::Event> SessionCore::InterruptedEvent() {
  std::lock_guard<std::mutex> hold(lock_);
  if (!open_) return Event{kEventFailed, CONN_E_DISCONNECTED, nullptr};
  if (running_ && running_->aborted) return Event{kEventAborted, CONN_E_ABORTED, nullptr};
  return std::nullopt;
}

// The copy lets callbacks run without the lock, so a subscriber may unsubscribe from inside one. A
// subscriber removed during a round can still get that round's event.
std::vector<platform::ComPtr<IQexClientNotify>> SessionCore::Subscribers() {
  std::vector<platform::ComPtr<IQexClientNotify>> out;
  std::lock_guard<std::mutex> hold(lock_);
  for (const auto& [cookie, notify] : subscribers_) out.push_back(notify);
  return out;
}

// Clears the running command and takes the subscriber list under one lock, before the final events
// go out. A subscriber can therefore submit the next command from within its final event.
std::vector<platform::ComPtr<IQexClientNotify>> SessionCore::Finish() {
  std::vector<platform::ComPtr<IQexClientNotify>> out;
  std::map<DWORD, platform::ComPtr<IQexClientNotify>> dropped;
  std::lock_guard<std::mutex> hold(lock_);
  running_.reset();
  for (const auto& [cookie, notify] : subscribers_) out.push_back(notify);
  // A closed session keeps its subscribers only until its last command was told of.
  if (!open_) dropped.swap(subscribers_);
  return out;
}

SessionCore::Event SessionCore::StreamPieces(DWORD operation, const PhoneAnswer& answer) {
  const std::size_t piece = answer.pieceSize != 0 ? answer.pieceSize : kDefaultPieceSize;
  const std::span<const BYTE> all(answer.bytes);
  // Ten bytes with a piece size of 4 go out from offsets 0, 4 and 8 as pieces of 4, 4 and 2 bytes.
  // An empty answer sends no piece, only the end-of-data event that Run delivers.
  for (std::size_t offset = 0; offset < all.size(); offset += piece) {
    // Checked before each piece, so an abort or a close takes effect between pieces instead of
    // after the whole answer.
    if (auto e = InterruptedEvent()) return *e;
    platform::ComPtr<IStream> stream;
    if (FAILED(MakeStream(all.subspan(offset, std::min(piece, all.size() - offset)), &stream)))
      return Event{kEventFailed, CONN_E_OUT_OF_MEMORY, nullptr};
    bool stop = false;
    // One failing subscriber stops the transfer for all of them, but only after everyone has been
    // offered the current piece. The command still ends with the end-of-data event, not as a
    // failure.
    for (const auto& notify : Subscribers())
      if (FAILED(notify->OnCommandEvent(operation, kEventPiece, S_OK, stream.get()))) stop = true;
    if (stop) break;  // the receiver has what it wants
  }
  return Event{kEventPiece, kCodeEndOfData, nullptr};
}

// Runs as a job of the device's command queue. `end` holds the first reason to finish, and each
// later step is skipped once it is set, so the command has exactly one final event.
void SessionCore::Run(const PhoneRequest& request,
                      const platform::ComPtr<IUnknown>& requestObject) {
  const DWORD operation = request.operation;
  auto device = device_.lock();
  // The session may have been closed or the command aborted while the job was queued; the phone is
  // then not asked at all.
  std::optional<Event> end = InterruptedEvent();
  PhoneAnswer answer;
  if (!end && !device) end = Event{kEventFailed, CONN_E_DISCONNECTED, nullptr};
  if (!end) {
    answer = device->link().Execute(request);
    // An abort or close that came during Execute wins over whatever the phone answered.
    end = InterruptedEvent();
  }
  if (!end && FAILED(answer.code))
    end = Event{answer.code == CONN_E_ABORTED ? kEventAborted : kEventFailed, answer.code, nullptr};
  if (!end && operation == kOpPartialRead) end = StreamPieces(operation, answer);
  if (!end) {
    // The request object gets its answer before the bytes are moved into the event's data object
    // below; the other way round it would get an empty one. A request without the private
    // interface is skipped.
    if (CommandHasAnswer(operation) && requestObject) {
      platform::ComPtr<IConmlRequestPrivate> own;
      if (SUCCEEDED(requestObject->QueryInterface(IID_IConmlRequestPrivate, own.put_void())))
        own->SetAnswer(answer.bytes);
    }
    platform::ComPtr<IUnknown> data;
    if (FAILED(RequestObject::CreateAnswer(std::move(answer.bytes),
                                           operation == kOpFolderListing, &data)))
      end = Event{kEventFailed, CONN_E_OUT_OF_MEMORY, nullptr};
    else
      end = Event{kEventCompleted, S_OK, std::move(data)};
  }
  for (const auto& notify : Finish())
    notify->OnCommandEvent(operation, end->event, end->code, end->data.get());
}

// --- DeviceCore ---------------------------------------------------------------------------

DeviceCore::DeviceCore(std::shared_ptr<PhoneLink> link, PhoneIdentity identity,
                       platform::ComPtr<ISLConnection2> handler)
    : link_(std::move(link)), identity_(std::move(identity)), handler_(std::move(handler)) {}

DeviceCore::~DeviceCore() = default;

// Returns a counted copy taken under the lock, because Close may drop the handler at any time. It
// is null after that.
platform::ComPtr<ISLConnection2> DeviceCore::handler() {
  std::lock_guard<std::mutex> hold(lock_);
  return handler_;
}

bool DeviceCore::gone() {
  std::lock_guard<std::mutex> hold(lock_);
  return gone_;
}

bool DeviceCore::PostCommand(std::function<void()> job) { return commands_.Post(std::move(job)); }

// Opens the session on the phone first, then installs a new SessionCore and passes its connection
// to the access handler. The link's own success code is returned, so a success other than S_OK
// reaches the caller.
HRESULT DeviceCore::Open(DWORD mediaCode, DWORD connectFlags) {
  if (gone()) return CONN_E_DISCONNECTED;
  const HRESULT opened = link_->OpenSession(mediaCode, connectFlags);
  if (FAILED(opened)) return opened;
  auto session = std::make_shared<SessionCore>(weak_from_this());
  std::shared_ptr<SessionCore> old;
  platform::ComPtr<ISLConnection2> handler;
  {
    std::lock_guard<std::mutex> hold(lock_);
    // Checked again because OpenSession ran without the lock and MarkGone may have come in
    // between; a session installed now would not be closed by it.
    if (gone_) return CONN_E_DISCONNECTED;
    old = std::exchange(session_, session);
    handler = handler_;
  }
  // A new session replaces the old one, as a phone that is plugged in again does.
  if (old) old->Close();
  platform::ComPtr<IUnknown> connection;
  HRESULT hr = CreateConnectionObject(weak_from_this(), session, &connection);
  // Shared with the job, because RunOnService can time out while the job is still to run, and it
  // would then write to a dead local. The starting value also makes Open fail when there is no
  // handler.
  auto connected = std::make_shared<std::atomic<HRESULT>>(CONN_E_FAILED);
  if (SUCCEEDED(hr) && handler) {
    hr = Layer::Get().RunOnService(
        [handler, connection, connected] {
          connected->store(handler->Connect(1, connection.get(), nullptr));
        },
        kConnectWaitMs);
  }
  if (SUCCEEDED(hr) && FAILED(connected->load())) hr = CONN_E_FAILED;
  if (FAILED(hr)) {
    // Undoes the open: closes the session and ends it on the phone too, unless another Open has
    // replaced it meanwhile.
    GiveUp(session);
    return hr;
  }
  return opened;
}

HRESULT DeviceCore::EndDeviceSession() {
  std::shared_ptr<SessionCore> session;
  {
    std::lock_guard<std::mutex> hold(lock_);
    // The exchange gives the session to one caller only, so simultaneous calls end it on the phone
    // once. With no session the call still succeeds.
    session = std::exchange(session_, nullptr);
  }
  if (session) {
    session->Close();
    link_->EndSession();
  }
  return S_OK;
}

// A connection from before a reopen may call this late. Its session is no longer current, so the
// phone is not told, as that would end the newer session.
HRESULT DeviceCore::GiveUp(const std::shared_ptr<SessionCore>& session) {
  bool current;
  {
    std::lock_guard<std::mutex> hold(lock_);
    current = session_ == session;
    if (current) session_.reset();
  }
  // Must be read before Close, after which it would be false in every case.
  const bool wasOpen = session->IsOpen();
  session->Close();
  if (current && wasOpen) link_->EndSession();
  return S_OK;
}

// True for one caller only, which EndDevice relies on to disconnect the handler once. Setting
// gone_ and taking the session under one lock keeps Open from installing another afterwards.
bool DeviceCore::MarkGone() {
  std::shared_ptr<SessionCore> session;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (gone_) return false;
    gone_ = true;
    session = std::exchange(session_, nullptr);
  }
  if (session) session->Close();
  // The access handler hears of its command's end before it hears of the phone's.
  commands_.Flush(kDrainWaitMs);
  return true;
}

// Stops the commands before closing the link they use. Dropping the handler also breaks a possible
// cycle, since the handler may hold the device object, which holds this core.
void DeviceCore::Close() {
  commands_.Stop();
  link_->Close();
  platform::ComPtr<ISLConnection2> handler;
  std::lock_guard<std::mutex> hold(lock_);
  handler = std::move(handler_);
}

// --- Layer --------------------------------------------------------------------------------

Layer& Layer::Get() {
  // Never destroyed: the module's unload runs Shutdown, which may still need the table.
  static Layer* layer = new Layer;
  return *layer;
}

// Posts under the lock, so Shutdown cannot take the queue away between the check and the call.
// False means there is no service thread, or it takes no more jobs.
bool Layer::PostService(std::function<void()> job) {
  std::lock_guard<std::mutex> hold(lock_);
  if (!service_) return false;
  return service_->Post([job = std::move(job)] {
    t_onServiceThread = true;
    job();
    t_onServiceThread = false;
  });
}

// A timeout ends only the wait: the job stays queued and may run later. It must therefore own what
// it uses, or refer to things that outlive it.
HRESULT Layer::RunOnService(std::function<void()> job, DWORD timeoutMs) {
  if (t_onServiceThread) {
    // Called directly and not through PostService's wrapper, so the thread's flag stays set for
    // the rest of the outer job.
    job();
    return S_OK;
  }
  struct Done {
    std::mutex lock;
    std::condition_variable cv;
    bool done = false;
  };
  // Shared ownership keeps the lock and the condition valid for a job that finishes after the
  // waiter has timed out and left.
  auto done = std::make_shared<Done>();
  const bool posted = PostService([job = std::move(job), done] {
    job();
    std::lock_guard<std::mutex> hold(done->lock);
    done->done = true;
    done->cv.notify_all();
  });
  if (!posted) return CONN_E_DISCONNECTED;
  std::unique_lock<std::mutex> hold(done->lock);
  if (!done->cv.wait_until(hold, platform::RealDeadlineAfter(timeoutMs),
                           [&] { return done->done; }))
    return CONN_E_TIMEOUT;
  return S_OK;
}

HRESULT Layer::Attach(std::shared_ptr<PhoneLink> link, IUnknown* accessHandler,
                      std::u16string* deviceId) {
  if (!link || accessHandler == nullptr) return CONN_E_INVALID_ARG;
  platform::ComPtr<ISLConnection2> handler;
  if (FAILED(accessHandler->QueryInterface(IID_ISLConnection2, handler.put_void())))
    return CONN_E_INVALID_ARG;
  PhoneIdentity identity = link->Identity();
  if (identity.deviceId.empty()) return CONN_E_INVALID_ARG;
  std::shared_ptr<DeviceCore> device;
  {
    std::lock_guard<std::mutex> hold(lock_);
    // A second phone with the id of an attached one is refused, and the first stays as it is.
    if (devices_.count(identity.deviceId) != 0) return CONN_E_INVALID_ARG;
    device = std::make_shared<DeviceCore>(link, identity, handler);
    // Entered before the link starts, because the link may report its loss as soon as it runs, and
    // Forget must then find the entry.
    devices_.emplace(identity.deviceId, device);
    if (!service_) service_ = std::make_unique<platform::JobQueue>();
  }
  // The device owns the link and the link keeps this callback, so a strong pointer would form a
  // cycle that never frees either.
  std::weak_ptr<DeviceCore> weak = device;
  HRESULT hr = link->Start([this, weak] {
    if (auto d = weak.lock()) LinkLost(d);
  });
  if (SUCCEEDED(hr)) {
    // Posted but not awaited, so Attach may return before the handler has received the device.
    const bool posted = PostService([device] {
      // The phone may have been lost before this job ran; the handler must not be given a device
      // whose end has already been handled.
      if (device->gone()) return;
      platform::ComPtr<IUnknown> object;
      auto handler = device->handler();
      if (!handler || FAILED(CreateDeviceObject(device, &object))) return;
      const platform::Bstr id(device->identity().deviceId);
      handler->SetDevice(id.get(), object.get());
    });
    if (!posted) hr = CONN_E_DISCONNECTED;
  }
  // The SetDevice job was not queued in this case, so the handler is not sent a Disconnect either;
  // the device is just taken out and closed.
  if (FAILED(hr)) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      devices_.erase(identity.deviceId);
    }
    device->MarkGone();
    device->Close();
    return hr;
  }
  if (deviceId != nullptr) *deviceId = identity.deviceId;
  return S_OK;
}

void Layer::LinkLost(const std::shared_ptr<DeviceCore>& device) {
  // Not attached from now on, so that a question asked next does not reach the lost link;
  // the access handler hears of it on the service thread.
  Forget(device);
  PostService([this, device] { EndDevice(device); });
}

void Layer::Forget(const std::shared_ptr<DeviceCore>& device) {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = devices_.find(device->identity().deviceId);
  // The pointer is compared as well as the id: a phone attached again under the same id has a new
  // core, which a late call for the old one must leave in the table.
  if (it != devices_.end() && it->second == device) devices_.erase(it);
}

// A lost link and a Detach can both queue this for one device; MarkGone lets only the first go on.
// The handler is told before Close, which drops the reference to it.
void Layer::EndDevice(const std::shared_ptr<DeviceCore>& device) {
  Forget(device);
  if (!device->MarkGone()) return;
  if (auto handler = device->handler()) handler->Disconnect(0);
  device->Close();
}

// CONN_E_TIMEOUT does not mean the phone stays attached: the job remains queued and ends the
// device when the service thread gets to it.
HRESULT Layer::Detach(std::u16string_view deviceId) {
  auto device = Find(deviceId);
  if (!device) return CONN_E_UNKNOWN_DEVICE;
  return RunOnService([this, device] { EndDevice(device); }, kDetachWaitMs);
}

void Layer::Shutdown() {
  for (const auto& device : All()) RunOnService([this, device] { EndDevice(device); }, kDetachWaitMs);
  std::unique_ptr<platform::JobQueue> service;
  {
    // The queue is moved out under the lock but stopped outside it, because jobs still in it take
    // the same lock in Forget and PostService.
    std::lock_guard<std::mutex> hold(lock_);
    service = std::move(service_);
  }
  // Jobs still queued (a link lost meanwhile) run before the thread is joined; they find
  // no service thread to post to any more.
  if (service) service->Stop();
}

// The result shares ownership, so the core outlives its removal from the table for as long as the
// caller uses it.
std::shared_ptr<DeviceCore> Layer::Find(std::u16string_view deviceId) {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = devices_.find(deviceId);
  return it == devices_.end() ? nullptr : it->second;
}

// A copy of the table's values, so callers can work without the lock, and Shutdown can remove
// devices while it walks the list.
std::vector<std::shared_ptr<DeviceCore>> Layer::All() {
  std::vector<std::shared_ptr<DeviceCore>> out;
  std::lock_guard<std::mutex> hold(lock_);
  for (const auto& [id, device] : devices_) out.push_back(device);
  return out;
}

}  // namespace connectivity
