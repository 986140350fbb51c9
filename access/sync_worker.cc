/*
 * Runs posted synchronisation requests one after another on its own thread. Loop sleeps until a
 * request, a stop or the idle time-out of a kept session; Handle refreshes the device values, lets
 * the store handler choose its back end again and passes the request to RunConnML or RunSyncML.
 * Both runs prepare the handler, open the device if no session is subscribed, run, and then call
 * FinishSync. Finish hands the result to the waiting caller. waitTimeout_ and keepConnection_
 * carry the state of the device session from one request to the next.
 */
#include "sync_worker.h"

#include <string>

#include "access/store_ids.h"
#include "connectivity/layer_codes.h"
#include "orbpim/raise.h"
#include "platform/clock.h"

namespace orbpim {

namespace {

// Request options carry two values: 0x00020001 gives 1 for PrepareSync (low word) and 2 for
// RunFileSync (high word).
constexpr DWORD LowWord(DWORD v) { return v & 0xFFFFu; }
constexpr DWORD HighWord(DWORD v) { return v >> 16; }

bool KeepsSession(DWORD level) { return level == 15 || level == 16; }
// Phones that want their device session ended right after a SyncML run.
bool EndsSessionAfterRun(DWORD level) { return level == 1 || KeepsSession(level) || level == 20; }

// The "Multimedia Messages" version from which the phone's newer MMS store is used.
constexpr double kNewMmsStoreVersion = 1001.9;
constexpr DWORD kFirstLevelRefreshed = 21;
constexpr DWORD kFirstLevelCalendarCheck = 23;
constexpr DWORD kConnMLSessionEnd = 10;  // the pause after a ConML run that notices a stop
constexpr DWORD kKeepLevelPause = 150;
constexpr DWORD kLevel20Pause = 1000;

}  // namespace

// The branch order matters: a kept session at level 15 or 16 takes the first branch (400), before
// the per-level values for sessions that are not kept (6000 and 2700). Levels without a branch get
// 2700.
DWORD SyncMLCoolDown(bool keep, DWORD deviceLevel, DWORD itemCount, DWORD storeId) {
  DWORD ms = 2700;
  if (keep && KeepsSession(deviceLevel)) {
    ms = 400;
  } else if (deviceLevel == 16) {
    ms = 2700;
  } else if (deviceLevel == 15) {
    ms = 6000;
  } else if (deviceLevel == 1) {
    // The wait grows in steps with the item count: 0 items give 4300, 10 give 6300, 11 give 9300
    // and 101 give 14300.
    ms = itemCount == 0 ? 4300 : itemCount <= 10 ? 6300 : itemCount <= 100 ? 9300 : 14300;
  } else if (keep && deviceLevel == 20) {
    ms = 3700;
  }
  // Comes last because it replaces whatever was chosen above: level 1 with 50 items waits 800 for
  // the SMS store, not 9300.
  if (storeId == kStoreSms) ms = keep && deviceLevel == 20 ? 1800 : 800;
  return ms;
}

CSyncWorker::CSyncWorker(AccessShared& shared, CDeviceSession& session,
                         const AccessServices& services, Parts parts)
    : shared_(shared), session_(session), services_(services), parts_(parts) {}

CSyncWorker::~CSyncWorker() { FinalStop(); }

HRESULT CSyncWorker::Start() {
  // The handle stays set after the thread has ended, until FinalStop clears it, so a repeated call
  // returns S_OK without creating a second thread.
  if (thread_ != nullptr) return S_OK;
  thread_ = CreateThread(nullptr, 0, &CSyncWorker::Entry, this, 0, &threadId_);
  return thread_ != nullptr ? S_OK : ORB_E_UNEXPECTED;
}

bool CSyncWorker::Stop(DWORD timeoutMs) {
  SetEvent(shared_.events.stop);
  if (thread_ == nullptr) return true;
  // Either object is proof enough: Entry sets workerEnded just before it returns, and the handle
  // is signalled once the thread is gone. The handle stays open here; FinalStop closes it.
  HANDLE ended[2] = {shared_.events.workerEnded, thread_};
  const DWORD wait = WaitForMultipleObjects(2, ended, FALSE_, timeoutMs);
  return wait == WAIT_OBJECT_0 || wait == WAIT_OBJECT_0 + 1;
}

void CSyncWorker::FinalStop() {
  SetEvent(shared_.events.stop);
  if (thread_ == nullptr) return;
  // On its own thread the worker cannot be waited for; it holds no reference of its owner,
  // so only a caller that breaks that rule could get here.
  if (GetCurrentThreadId() == threadId_) return;
  WaitForSingleObject(thread_, INFINITE);
  CloseHandle(thread_);
  // Lets FinalStop run twice, as when the destructor follows an explicit call: the second call
  // returns before the wait.
  thread_ = nullptr;
}

DWORD CSyncWorker::Entry(void* self) {
  auto* worker = static_cast<CSyncWorker*>(self);
  // Guard keeps an exception from leaving the thread function, so workerEnded is still set and
  // callers waiting on it wake up.
  Guard([&] { worker->Loop(); });
  // The last touch of the object: the owner may let it go once this is set.
  SetEvent(worker->shared_.events.workerEnded);
  return 0;
}

bool CSyncWorker::IsSet(HANDLE event) const {
  return event != nullptr && WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
}

void CSyncWorker::Finish(HRESULT result) {
  // The result must be stored before the event is set, because WaitForResult reads it as soon as
  // it sees `done`.
  shared_.lastSyncResult.store(result);
  SetEvent(shared_.events.done);
}

void CSyncWorker::EndDeviceSession() {
  session_.EndDeviceSession();
  // The flag describes the session just ended; OpenDevice sets it again if the next open answers
  // S_FALSE.
  keepConnection_ = false;
}

void CSyncWorker::Loop() {
  AccessEvents& events = shared_.events;
  if (!events.AllCreated()) return;
  for (;;) {
    // If both events are set, the wait reports the lower index, so a posted request is taken first
    // and the stop is seen at a later wait.
    HANDLE waitOn[2] = {events.request, events.stop};
    const DWORD wait = WaitForMultipleObjects(2, waitOn, FALSE_, waitTimeout_);
    if (wait == WAIT_TIMEOUT) {
      // Nobody came back for the session that was kept open.
      waitTimeout_ = INFINITE;
      // The time-out is already back at INFINITE, so this runs once per idle period.
      EndDeviceSession();
      session_.WaitForReleaseThread(kReleaseThreadWait);
      session_.SetConnMLSessionActive(false);
      continue;
    }
    if (wait != WAIT_OBJECT_0) return;

    // The cancel event belongs to the request: PIMSynchronize resets it before posting, so a
    // cancellation made right after the post is not lost here.
    ResetEvent(events.request);
    // The worker owns the request until the end of this pass, so the run methods can use it by
    // reference.
    std::unique_ptr<SyncRequest> request = shared_.TakeRequest();
    if (!request || request->record == nullptr || request->record->handler == nullptr) return;
    if (Handle(*request) == Next::kEndThread) return;
  }
}

CSyncWorker::Next CSyncWorker::Handle(SyncRequest& request) {
  StoreHandlerRecord& record = *request.record;
  ConfServerHelp& config = shared_.config;

  // A member outlives the request, so it is cleared here; otherwise an earlier MMS request could
  // decide the value passed to RunStoreSession for another store.
  newMmsStore_ = false;
  // The refresh comes first because the calendar check, Reselect and the run all read the level. A
  // level that changes from 21 to 23 here makes the calendar check apply to this very request.
  if (config.DeviceLevel() >= kFirstLevelRefreshed) {
    config.RefreshDeviceLevel(record.storeId);
    shared_.NoteDeviceValues();
  }
  if (record.storeId == kStoreMms) {
    double version = 0;
    // A version that cannot be read counts as the older store.
    newMmsStore_ = SUCCEEDED(config.ReadObjectVersion(u"Multimedia Messages", version)) &&
                   version >= kNewMmsStoreVersion;
  }
  if (config.DeviceLevel() >= kFirstLevelCalendarCheck && record.storeId == kStoreCalendar) {
    const std::u16string& blocked = services_.configuration.blockedCalendarVersion;
    std::u16string software;
    // With no blocked version configured, or a software version that cannot be read, the
    // synchronisation goes ahead.
    if (!blocked.empty() && SUCCEEDED(config.ReadSoftwareVersion(software)) &&
        software == blocked) {
      // Only this request is refused. A session kept from an earlier run stays open, and its idle
      // time starts again at the next wait in Loop.
      Finish(ORB_E_CALENDAR_REFUSED);
      return Next::kContinue;
    }
  }
  if (HRESULT hr = Reselect(request); FAILED(hr)) {
    Finish(hr);
    return Next::kEndThread;
  }
  if (record.handler->IsServedByConnML() == kServedByConnML) return RunConnML(request);
  return RunSyncML(request);
}

// Initialize gets the values that config holds at this moment. That is why RunConnML calls this
// again after setting the service version to 0: the handler may then choose SyncML.
HRESULT CSyncWorker::Reselect(SyncRequest& request) {
  StoreHandlerRecord& record = *request.record;
  ConfServerHelp& config = shared_.config;
  return record.handler->Initialize(record.storeId, record.deviceId, parts_.owner,
                                    config.Model(), config.Manufacturer(), config.DeviceLevel(),
                                    config.ServiceVersion(), 0);
}

CSyncWorker::Next CSyncWorker::RunConnML(SyncRequest& request) {
  StoreHandlerRecord& record = *request.record;
  COrbPIMDataStoreHandler& handler = *record.handler;
  AccessEvents& events = shared_.events;

  // A session left by a ConML run is kept and reused, since OpenDevice is skipped while
  // subscribed. Any other session is ended first.
  if (!session_.IsConnMLSessionActive()) EndDeviceSession();
  session_.WaitForReleaseThread(kReleaseThreadWait);
  // Set before the outcome is known. If PrepareSync or the open fails and the request stays on
  // ConML, the idle time-out in Loop does the clean-up.
  waitTimeout_ = kKeepSessionIdle;
  session_.SetConnMLSessionActive(true);

  SyncMLRunValues unused;
  HRESULT hr = handler.PrepareSync(request.items.get(), 0, unused, LowWord(request.options));
  if (SUCCEEDED(hr)) {
    if (!session_.IsSubscribed()) hr = OpenDevice(request, false);
    if (SUCCEEDED(hr)) {
      // Tells WaitForResult that the run has started, so it stops counting down the start budget
      // quickly and watches the cancel event instead.
      SetEvent(events.running);
      IConnMLSynchronizer* connML = services_.connML.get();
      if (IsSet(events.cancel)) {
        hr = ORB_E_CANCELLED;
      } else if (record.storeId == kStoreFilesAndMedia) {
        IFileSystemHandler* files = nullptr;
        if (FAILED(handler.GetFileSystemHandler(record.deviceId, &files)) || files == nullptr)
          Raise(ORB_E_UNEXPECTED);
        hr = connML != nullptr
                 ? connML->RunFileSync(*files, *parts_.requests, handler.GetConnMLCmdNotify(),
                                       request.mediaCode, HighWord(request.options))
                 : ORB_E_UNEXPECTED;
      } else {
        hr = connML != nullptr
                 ? connML->RunStoreSession(shared_.config.DeviceLevel(), *parts_.requests,
                                           handler.GetConnMLCmdNotify(), newMmsStore_)
                 : ORB_E_UNEXPECTED;
      }
      // A failed or cancelled run keeps no session, so the idle time-out is switched off as well.
      if (FAILED(hr)) {
        EndDeviceSession();
        session_.SetConnMLSessionActive(false);
        waitTimeout_ = INFINITE;
      }
    }
    // Pairs with the successful PrepareSync, even when the open failed or the run was cancelled.
    // Its result replaces only a success, so the first failure reaches the caller.
    const HRESULT finished = handler.FinishSync();
    if (hr >= 0) hr = finished;
  }

  if (FAILED(hr)) {
    // A phone that cannot be used over ConML is served over SyncML from now on.
    if (hr == ORB_E_CONML_UNUSABLE) {
      shared_.config.SetServiceVersion(0);
      shared_.NoteDeviceValues();
    }
    // Asked after any failure, not only an unusable ConML. The request runs again only if the
    // handler no longer chooses ConML; `done` is not set yet, so the caller simply goes on
    // waiting.
    if (SUCCEEDED(Reselect(request)) && handler.IsServedByConnML() != kServedByConnML) {
      // The item count and sink id come from shared_, where SynchronizeHeld stored them before
      // posting the request.
      handler.AnnounceSync(shared_.syncItemCount.load(), shared_.syncNotifyId.load());
      return RunSyncML(request);
    }
  }

  Finish(hr);
  if (WaitForSingleObject(events.stop, kConnMLSessionEnd) != WAIT_TIMEOUT) {
    EndDeviceSession();
    return Next::kEndThread;
  }
  return Next::kContinue;
}

CSyncWorker::Next CSyncWorker::RunSyncML(SyncRequest& request) {
  StoreHandlerRecord& record = *request.record;
  COrbPIMDataStoreHandler& handler = *record.handler;
  AccessEvents& events = shared_.events;
  const DWORD level = shared_.config.DeviceLevel();

  // Only a successful hold command further down switches the idle time-out on again.
  waitTimeout_ = INFINITE;
  if (session_.IsConnMLSessionActive()) {
    EndDeviceSession();
  } else if (session_.IsSubscribed()) {
    // A kept session is reused when it still answers.
    if (!session_.IsReleasePending() && keepConnection_ && KeepsSession(level)) {
      // A failed probe ends the session, so IsSubscribed can no longer vouch for a dead one and
      // OpenDevice gets to open a new one.
      if (FAILED(session_.RunSessionCommand(connectivity::kOpSessionProbe, kProbeLayerTimeout,
                                            kProbeWait))) {
        EndDeviceSession();
      }
    } else {
      EndDeviceSession();
    }
  }
  session_.WaitForReleaseThread(kReleaseThreadWait);
  session_.SetConnMLSessionActive(false);

  ISyncEngineCalls* engine = services_.engine.get();
  // The caller gets no Finish here: the thread ends, and WaitForResult wakes on workerEnded or the
  // thread handle and returns ORB_E_UNEXPECTED.
  if (engine == nullptr || FAILED(engine->Initialize())) return Next::kEndThread;

  DWORD engineSession = 0;
  HRESULT hr = engine->CreateSession(record.deviceId, record.model, record.manufacturer, level,
                                     &engineSession);
  if (SUCCEEDED(hr)) {
    // Negative values are failures and pass on as an HRESULT; other values count as success and
    // are dropped.
    const LONG listening = engine->StartListening(*parts_.packages, engineSession);
    if (listening < 0) hr = static_cast<HRESULT>(listening);
  }
  SyncMLRunValues values;
  if (SUCCEEDED(hr)) {
    // Clears the type of the previous run, which would otherwise remain when this handler supplies
    // none.
    shared_.SetPackageContentType({});
    hr = handler.PrepareSync(request.items.get(), engineSession, values,
                             LowWord(request.options));
    if (!values.contentType.empty()) shared_.SetPackageContentType(values.contentType);
  }
  if (SUCCEEDED(hr)) {
    if (!session_.IsSubscribed()) hr = OpenDevice(request, true);
    if (SUCCEEDED(hr)) {
      SetEvent(events.running);
      if (IsSet(events.cancel)) {
        hr = ORB_E_CANCELLED;
      } else {
        if (KeepsSession(level)) Sleep(kKeepLevelPause);
        hr = engine->Run(engineSession, values);
      }
      // Keeping the session needs a successful run, an open that answered S_FALSE and level 15 or
      // 16. A cancelled run at level 15 takes the next branch and ends the session.
      if (SUCCEEDED(hr) && keepConnection_ && KeepsSession(level)) {
        if (SUCCEEDED(session_.RunSessionCommand(connectivity::kOpSessionHold,
                                                 kHoldLayerTimeout, kHoldWait))) {
          waitTimeout_ = kKeepSessionIdle;
        } else {
          EndDeviceSession();
        }
      } else if (EndsSessionAfterRun(level)) {
        if (level == 20) Sleep(kLevel20Pause);
        EndDeviceSession();
      }
    }
    const HRESULT finished = handler.FinishSync();
    if (hr >= 0) hr = finished;
  }
  // Undoes the set-up in reverse, on failure paths too. engineSession is still 0 if no session was
  // created, and Release is then skipped.
  engine->EndRun(values.datastoreSession);
  if (engineSession != 0) engine->Release(engineSession);
  engine->Shutdown();

  // Worked out before Finish, because once `done` is set another caller may store a new item count
  // in shared_.
  const DWORD coolDown =
      SyncMLCoolDown(keepConnection_, level, shared_.syncItemCount.load(), record.storeId);
  Finish(hr);
  // The caller already has its result, so the pause delays only the next request, which Loop picks
  // up afterwards. A stop cuts the pause short.
  if (WaitForSingleObject(events.stop, coolDown) != WAIT_TIMEOUT) {
    EndDeviceSession();
    return Next::kEndThread;
  }
  // Levels that end their session after a run have passed that step above; the others hold it
  // through the cool-down and end it here.
  if (!EndsSessionAfterRun(level)) EndDeviceSession();
  return Next::kContinue;
}

HRESULT CSyncWorker::OpenOnce(const SyncRequest& request) {
  // A local reference and a copy of the id keep both valid for the whole of a long Open.
  platform::ComPtr<IDeviceConnection> device = session_.DeviceConnection();
  const std::u16string deviceId = session_.DeviceId();
  if (!device || deviceId.empty()) return ORB_E_NO_CONNECTION;
  HRESULT hr = device->Open(deviceId.c_str(), request.mediaCode, request.connectFlags, 0, 0);
  // Success codes pass through unchanged because OpenDevice must tell S_FALSE from S_OK.
  return FAILED(hr) ? session_.Translate(hr, kOpConnecting) : hr;
}

HRESULT CSyncWorker::OpenDevice(const SyncRequest& request, bool syncMLPath) {
  if (!session_.DeviceConnection() || session_.DeviceId().empty()) return ORB_E_NO_CONNECTION;
  HRESULT hr = OpenOnce(request);
  if (FAILED(hr)) {
    // The phone may still be busy ending its last session: try again a little later. The
    // first failure's own code is not kept.
    AccessEvents& events = shared_.events;
    // WaitForResult polls this event to report the connect-retry state to the client.
    SetEvent(events.connectRetry);
    const DWORD firstFailure = GetTickCount();
    // At most three opens in all, counting the one above. Stop and cancel both interrupt the pause
    // between them.
    for (int retry = 0; retry < 2; ++retry) {
      HANDLE waitOn[2] = {events.stop, events.cancel};
      const DWORD wait = WaitForMultipleObjects(2, waitOn, FALSE_, kConnectRetryPause);
      if (wait == WAIT_OBJECT_0 || wait == WAIT_OBJECT_0 + 1) return ORB_E_CANCELLED;
      if (wait != WAIT_TIMEOUT) return ORB_E_BUSY;
      hr = OpenOnce(request);
      if (SUCCEEDED(hr)) break;
      if (hr != ORB_E_BUSY && hr != ORB_E_TIMEOUT && hr != ORB_E_DEVICE_NOT_SUPPORTED) break;
      // The window limits the total time: a 2000 ms pause and a second open that fails after 33500
      // ms make 35500, over 35000, so there is no third try. Unsigned subtraction stays right when
      // the tick count wraps.
      if (GetTickCount() - firstFailure > kConnectRetryWindow) break;
    }
    // SynchronizeHeld does not turn this code into ORB_E_CANCELLED, even when the cancel event is
    // set.
    if (hr == ORB_E_DEVICE_NOT_SUPPORTED) hr = ORB_E_SYNC_NOT_STARTED;
  }
  if (hr == S_FALSE && syncMLPath) keepConnection_ = true;
  return hr;
}

}  // namespace orbpim
