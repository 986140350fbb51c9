/*
 * Keeps the sessions and datastores of the sync engine behind numeric handles and runs a protocol
 * over them. A caller initializes the engine, creates a session, opens a datastore in it, queues
 * changes and registers both listeners before it calls Run. Run hands the protocol a RunContext,
 * through which it takes the queued changes on a separate thread. One mutex guards the handle maps
 * and the changing state; it is not held while the protocol or a listener runs, so these may call
 * back into the engine.
 */
#include "engine.h"

#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <utility>

#include "platform/text.h"

namespace syncengine {

namespace {

// Runs an operation's body as the outermost frame of an exported function: nothing thrown
// leaves the library.
template <class F>
HRESULT Protect(F&& body) noexcept {
  try {
    return std::forward<F>(body)();
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return E_UNEXPECTED;
  }
}

std::u16string Text(LPCOLESTR text) { return std::u16string(platform::ViewOf(text)); }
// Null and "" count as the same, so the required-argument checks below refuse both with one test.
bool IsEmpty(LPCOLESTR text) { return text == nullptr || *text == u'\0'; }

}  // namespace

// Held by shared_ptr both in the engine's map and in a run, so a run can go on reading it after
// the handle has been released. `open` then tells the run that the handle is gone.
struct SyncEngine::DatastoreState {
  DWORD session = 0;
  // Fixed when the session is opened; read without the lock.
  DatastoreInfo info;
  // The rest is guarded by the engine's mutex.
  bool open = true;
  DWORD lastItemId = 0;
  std::vector<QueuedChange> queue;
  // Ids taken back by the caller. They are kept because a run may already have taken the change
  // out of `queue`, where removing it would no longer help.
  std::set<DWORD> withdrawn;
};

struct SyncEngine::SessionState {
  // Fixed when the session is created; read without the lock.
  EngineSessionInfo info;
  // Guarded by the engine's mutex.
  SyncPackageNotify* packages = nullptr;
  SyncCmdNotify* commands = nullptr;
  bool running = false;
  std::set<DWORD> datastores;
};

// What the protocol sees of one run. It shares ownership of the session and datastore state, while
// the engine and the listeners are references that have to outlive the run.
class SyncEngine::RunContext final : public SyncRunContext {
 public:
  RunContext(SyncEngine& engine, std::shared_ptr<SessionState> session,
             std::shared_ptr<DatastoreState> datastore, RunArguments arguments,
             SyncPackageNotify& packages, SyncCmdNotify& commands)
      : engine_(engine),
        session_(std::move(session)),
        datastore_(std::move(datastore)),
        arguments_(std::move(arguments)),
        packages_(packages),
        commands_(commands) {}

  const EngineSessionInfo& Session() const override { return session_->info; }
  const DatastoreInfo& Datastore() const override { return datastore_->info; }
  const RunArguments& Arguments() const override { return arguments_; }
  SyncPackageNotify& Packages() override { return packages_; }
  SyncCmdNotify& Commands() override { return commands_; }

  std::vector<QueuedChange> TakeQueuedChanges() override {
    std::lock_guard hold(engine_.mutex_);
    // The swap empties the queue, so a change is handed out once, and changes queued later in the
    // run come with the next call. A closed datastore yields an empty list.
    std::vector<QueuedChange> taken;
    if (datastore_->open) taken.swap(datastore_->queue);
    return taken;
  }
  // Gives the state at the moment of the call: a withdrawal can come in from another thread while
  // the run is working on the changes it took.
  bool IsWithdrawn(DWORD itemId) const override {
    std::lock_guard hold(engine_.mutex_);
    return datastore_->withdrawn.count(itemId) != 0;
  }

 private:
  SyncEngine& engine_;
  const std::shared_ptr<SyncEngine::SessionState> session_;
  const std::shared_ptr<SyncEngine::DatastoreState> datastore_;
  const RunArguments arguments_;
  SyncPackageNotify& packages_;
  SyncCmdNotify& commands_;
};

SyncEngine::SyncEngine(ProtocolFactory protocols) : protocols_(std::move(protocols)) {}

SyncEngine::~SyncEngine() = default;

HRESULT SyncEngine::Initialize(DWORD version, DWORD flags) {
  if (version != kSyncEngineVersion || flags != 0) return E_INVALIDARG;
  std::lock_guard hold(mutex_);
  // At the highest count one more would wrap to 0 and make an initialized engine look
  // uninitialized.
  if (initCount_ == 0xFFFFFFFFu) return E_UNEXPECTED;
  ++initCount_;
  return S_OK;
}

void SyncEngine::Shutdown() {
  std::lock_guard hold(mutex_);
  // Calls beyond the number of Initialize calls change nothing, and only the one that brings the
  // count to 0 clears the maps.
  if (initCount_ == 0 || --initCount_ != 0) return;
  // Marked before the maps are emptied because a run may still hold the state, and from then on it
  // gets no more changes.
  for (auto& [handle, datastore] : datastores_) datastore->open = false;
  datastores_.clear();
  sessions_.clear();
}

DWORD SyncEngine::NewHandle() {
  // Handles are not reused while any is alive, so a stale handle never names a new session
  // until the 32-bit counter has gone round.
  for (;;) {
    DWORD h = ++lastHandle_;
    // Zero is skipped, since it stands for "no handle" in the out parameters. Sessions and
    // datastores share one number range, which lets Release tell from the number alone which kind
    // it was given.
    if (h != 0 && sessions_.count(h) == 0 && datastores_.count(h) == 0) return h;
  }
}

std::shared_ptr<SyncEngine::SessionState> SyncEngine::FindSession(DWORD handle) const {
  auto it = sessions_.find(handle);
  return it == sessions_.end() ? nullptr : it->second;
}

std::shared_ptr<SyncEngine::DatastoreState> SyncEngine::FindDatastore(DWORD handle) const {
  auto it = datastores_.find(handle);
  return it == datastores_.end() ? nullptr : it->second;
}

HRESULT SyncEngine::CreateSession(LPCOLESTR deviceId, LPCOLESTR model, LPCOLESTR manufacturer,
                                  DWORD deviceLevel, DWORD* session) {
  if (session == nullptr) return E_POINTER;
  *session = 0;
  return Protect([&]() -> HRESULT {
    if (IsEmpty(deviceId)) return E_INVALIDARG;
    auto created = std::make_shared<SessionState>();
    // The texts are copied before the lock is taken, so the caller's strings are not needed after
    // the call and the lock is held briefly.
    created->info = EngineSessionInfo{Text(deviceId), Text(model), Text(manufacturer),
                                      deviceLevel};
    std::lock_guard hold(mutex_);
    if (initCount_ == 0) return SYNCENGINE_E_NOT_INITIALIZED;
    DWORD h = NewHandle();
    sessions_.emplace(h, std::move(created));
    *session = h;
    return S_OK;
  });
}

// Expects the caller to hold the mutex.
void SyncEngine::ReleaseSession(DWORD handle) {
  auto it = sessions_.find(handle);
  if (it == sessions_.end()) return;
  // Does not go through EndRunLocked, because that erases from the very set this loop walks.
  for (DWORD d : it->second->datastores) {
    auto ds = datastores_.find(d);
    if (ds == datastores_.end()) continue;
    ds->second->open = false;
    datastores_.erase(ds);
  }
  sessions_.erase(it);
}

void SyncEngine::Release(DWORD handle) {
  std::lock_guard hold(mutex_);
  if (sessions_.count(handle) != 0) {
    ReleaseSession(handle);
    return;
  }
  // Not a session, so it is tried as a datastore; a handle that is unknown there as well is
  // ignored.
  EndRunLocked(handle);
}

HRESULT SyncEngine::OpenDatastore(DWORD session, LONG syncMLVersion, LPCOLESTR serverId,
                                  LPCOLESTR database, LPCOLESTR displayName,
                                  LPCOLESTR contentType, LPCOLESTR sourceRef,
                                  DWORD* datastore) {
  if (datastore == nullptr) return E_POINTER;
  *datastore = 0;
  return Protect([&]() -> HRESULT {
    if (syncMLVersion != 1 && syncMLVersion != 2 && syncMLVersion != 4) return E_INVALIDARG;
    if (IsEmpty(serverId) || IsEmpty(database) || IsEmpty(contentType) || IsEmpty(sourceRef))
      return E_INVALIDARG;
    auto opened = std::make_shared<DatastoreState>();
    opened->session = session;
    opened->info = DatastoreInfo{syncMLVersion,     Text(serverId),    Text(database),
                                 Text(displayName), Text(contentType), Text(sourceRef)};
    std::lock_guard hold(mutex_);
    if (initCount_ == 0) return SYNCENGINE_E_NOT_INITIALIZED;
    auto owner = FindSession(session);
    if (!owner) return SYNCENGINE_E_UNKNOWN_HANDLE;
    DWORD h = NewHandle();
    // The handle is entered with its session first and taken out again if the map insertion
    // throws. Otherwise the session would list a datastore that does not exist.
    owner->datastores.insert(h);
    try {
      datastores_.emplace(h, std::move(opened));
    } catch (...) {
      owner->datastores.erase(h);
      throw;
    }
    *datastore = h;
    return S_OK;
  });
}

// Expects the caller to hold the mutex. A run that still holds this state finds it closed and its
// queue empty.
void SyncEngine::EndRunLocked(DWORD datastore) {
  auto it = datastores_.find(datastore);
  if (it == datastores_.end()) return;
  it->second->open = false;
  it->second->queue.clear();
  if (auto owner = FindSession(it->second->session)) owner->datastores.erase(datastore);
  datastores_.erase(it);
}

void SyncEngine::EndRun(DWORD datastore) {
  std::lock_guard hold(mutex_);
  EndRunLocked(datastore);
}

HRESULT SyncEngine::Queue(DWORD datastore, ChangeKind kind, LPCOLESTR luid,
                          LPCOLESTR parentLuid, LPCOLESTR mimeType, LPCOLESTR moreData,
                          LPCOLESTR statusText, const BYTE* data, DWORD length,
                          void* reference) {
  return Protect([&]() -> HRESULT {
    if (reference == nullptr) return E_POINTER;
    if (data == nullptr && length != 0) return E_POINTER;
    if (IsEmpty(luid) || IsEmpty(mimeType)) return E_INVALIDARG;
    bool waitMoreData = false;
    if (moreData != nullptr) {
      // Only an add may announce children; the other calls keep that argument null.
      if (kind != ChangeKind::kAdd || platform::ViewOf(moreData) != kSyncEngineWaitMoreData)
        return E_INVALIDARG;
      waitMoreData = true;
    }
    if (kind == ChangeKind::kMove && IsEmpty(parentLuid)) return E_INVALIDARG;

    QueuedChange change;
    change.kind = kind;
    change.luid = Text(luid);
    change.parentLuid = Text(parentLuid);
    change.mimeType = Text(mimeType);
    change.statusText = Text(statusText);
    change.waitMoreData = waitMoreData;
    // With length 0 the data stays empty, whether or not `data` is null.
    if (length != 0) change.data.assign(data, data + length);

    std::lock_guard hold(mutex_);
    auto ds = FindDatastore(datastore);
    if (!ds) return initCount_ == 0 ? SYNCENGINE_E_NOT_INITIALIZED : SYNCENGINE_E_UNKNOWN_HANDLE;
    // Makes room now, so a lack of memory shows before an id is used up or written to the caller,
    // and the push_back below needs no new storage.
    ds->queue.reserve(ds->queue.size() + 1);
    DWORD id = ds->lastItemId + 1;
    // After 0xFFFFFFFF the sum wraps to 0, which Withdraw treats as no id, so numbering goes on at
    // 1.
    if (id == 0) id = 1;
    ds->lastItemId = id;
    change.itemId = id;
    // The id is in the caller's record before the change can be seen by a run on another
    // thread, so a status callback never names a change whose id the caller lacks.
    std::memcpy(reference, &id, sizeof id);
    ds->queue.push_back(std::move(change));
    return S_OK;
  });
}

void SyncEngine::Withdraw(DWORD datastore, DWORD itemId) {
  Protect([&]() -> HRESULT {
    std::lock_guard hold(mutex_);
    auto ds = FindDatastore(datastore);
    // An id that was not handed out is ignored: with a last id of 5, withdrawing 7 does nothing
    // and cannot affect a later change that gets the number 7.
    if (!ds || itemId == 0 || itemId > ds->lastItemId) return S_OK;
    std::erase_if(ds->queue, [&](const QueuedChange& c) { return c.itemId == itemId; });
    ds->withdrawn.insert(itemId);
    return S_OK;
  });
}

LONG SyncEngine::StartListening(DWORD session, SyncPackageNotify* sink) {
  if (sink == nullptr) return E_POINTER;
  std::lock_guard hold(mutex_);
  if (initCount_ == 0) return SYNCENGINE_E_NOT_INITIALIZED;
  auto s = FindSession(session);
  if (!s) return SYNCENGINE_E_UNKNOWN_HANDLE;
  // Replaces a listener set earlier. A run in progress stays with the one it started with.
  s->packages = sink;
  return S_OK;
}

LONG SyncEngine::StartListening(DWORD session, SyncCmdNotify* sink) {
  if (sink == nullptr) return E_POINTER;
  std::lock_guard hold(mutex_);
  if (initCount_ == 0) return SYNCENGINE_E_NOT_INITIALIZED;
  auto s = FindSession(session);
  if (!s) return SYNCENGINE_E_UNKNOWN_HANDLE;
  s->commands = sink;
  return S_OK;
}

// Clears the sink from all sessions that use it. A run under way works with the pointers it copied
// at its start, so a sink has to stay alive until that Run has returned.
void SyncEngine::StopListening(const SyncPackageNotify* sink) {
  std::lock_guard hold(mutex_);
  for (auto& [handle, s] : sessions_)
    if (s->packages == sink) s->packages = nullptr;
}

void SyncEngine::StopListening(const SyncCmdNotify* sink) {
  std::lock_guard hold(mutex_);
  for (auto& [handle, s] : sessions_)
    if (s->commands == sink) s->commands = nullptr;
}

HRESULT SyncEngine::Run(DWORD session, DWORD datastore, DWORD lastStatus,
                        DWORD sessionCounter, LPCOLESTR lastAnchor, LPCOLESTR lastAnchorAgain,
                        LPCOLESTR storeFilePath) {
  return Protect([&]() -> HRESULT {
    RunArguments arguments{lastStatus, sessionCounter, Text(lastAnchor), Text(lastAnchorAgain),
                           Text(storeFilePath)};
    std::shared_ptr<SessionState> s;
    std::shared_ptr<DatastoreState> ds;
    SyncPackageNotify* packages = nullptr;
    SyncCmdNotify* commands = nullptr;
    {
      std::lock_guard hold(mutex_);
      if (initCount_ == 0) return SYNCENGINE_E_NOT_INITIALIZED;
      s = FindSession(session);
      ds = FindDatastore(datastore);
      // The datastore must belong to this very session; two valid handles that do not go together
      // are refused like an unknown one.
      if (!s || !ds || ds->session != session) return SYNCENGINE_E_UNKNOWN_HANDLE;
      if (s->packages == nullptr || s->commands == nullptr) return SYNCENGINE_E_NO_LISTENER;
      // One run at a time per session. Other sessions can run meanwhile, as the flag belongs to
      // the session.
      if (s->running) return SYNCENGINE_E_BUSY;
      s->running = true;
      packages = s->packages;
      commands = s->commands;
    }
    // Clears the flag on every way out, including an exception from the factory or from starting
    // the thread, so the session does not stay busy. Its destructor takes the mutex, which is why
    // the block above has to end first.
    struct RunningFlag {
      SyncEngine& engine;
      SessionState& session;
      ~RunningFlag() {
        std::lock_guard hold(engine.mutex_);
        session.running = false;
      }
    } runningFlag{*this, *s};

    RunContext context(*this, s, ds, std::move(arguments), *packages, *commands);
    // Made on the caller's thread. If the factory throws, Run returns the error and OnEndSession
    // is not called, whereas a null protocol is reported through OnEndSession.
    std::unique_ptr<SyncSessionProtocol> protocol = protocols_ ? protocols_() : nullptr;
    HRESULT result = E_UNEXPECTED;
    // The session's callbacks run on a thread of the run, never on the caller's.
    std::thread thread([&] {
      // An exception that left the thread's function would end the process, so the protocol and
      // the final callback are wrapped separately. A protocol that throws still leads to
      // OnEndSession with its error code, and what OnEndSession returns is dropped. The session
      // counts as running until after that callback, so a Run for it from there gets
      // SYNCENGINE_E_BUSY.
      result = Protect([&]() -> HRESULT {
        return protocol ? protocol->Run(context) : SYNCENGINE_E_NO_PROTOCOL;
      });
      Protect([&]() -> HRESULT { return commands->OnEndSession(result); });
    });
    // The thread uses locals of this function by reference, so it must end before they go; the
    // join also makes `result` visible here.
    thread.join();
    return result;
  });
}

SyncEngine& ProcessEngine() {
  // Built on the first call; the language lets one thread do this while others wait.
  static SyncEngine engine(DefaultProtocolFactory());
  return engine;
}

}  // namespace syncengine
