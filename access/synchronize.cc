// PIMSynchronize: the caller's side of a synchronisation.
//
// The call takes the object's synchronisation mutex (waiting for another synchronisation in
// 4000 ms attempts, telling the caller's sink that it waits), checks the store and the data
// folder, announces the synchronisation to the store's notification list, waits for the
// worker to be idle, posts the request and waits for its result, sending progress
// notifications meanwhile. A client that cancels through its sink ends the wait; the worker
// sees the cancel event at its next check.
#include <memory>
#include <new>

#include "access_handler.h"
#include "access/store_ids.h"
#include "orbpim/raise.h"
#include "platform/clock.h"
#include "store/notify_client.h"

namespace orbpim {

namespace {

// True when `tick` (not 0) lies less than `window` ms before now.
bool WithinWindow(DWORD tick, DWORD now, DWORD window) {
  return tick != 0 && now - tick < window;
}

// The number of data items in a checked item argument: 0 for VT_EMPTY.
DWORD ItemCount(const VARIANT& items) {
  if (items.vt == VT_EMPTY) return 0;
  LONG lower = 0, upper = -1;
  SafeArrayGetLBound(items.parray, 1, &lower);
  SafeArrayGetUBound(items.parray, 1, &upper);
  return static_cast<DWORD>(upper - lower + 1);
}

// The item argument must be "no items" (VT_EMPTY with nothing in its payload) or a
// one-dimensional array of IUnknown with at least one element.
bool ItemsUsable(const VARIANT* items) {
  if (items == nullptr) return false;
  if (items->vt == VT_EMPTY) return items->byref == nullptr;
  if (items->vt != (VT_ARRAY | VT_UNKNOWN) || items->parray == nullptr) return false;
  if (SafeArrayGetDim(items->parray) != 1) return false;
  // An array that records another element type than its VARIANT says holds no data items.
  VARTYPE element = VT_EMPTY;
  if (SUCCEEDED(SafeArrayGetVartype(items->parray, &element)) && element != VT_UNKNOWN)
    return false;
  LONG lower = 0, upper = -1;
  if (FAILED(SafeArrayGetLBound(items->parray, 1, &lower)) ||
      FAILED(SafeArrayGetUBound(items->parray, 1, &upper))) {
    return false;
  }
  return upper >= lower;
}

std::u16string FolderFromCache(CUserSession& session) {
  UserDataRecord record;
  if (FAILED(session.GetUserDataFolder(&record))) return {};
  return record.dataFolder;
}

// Looks the folder up as the interactive user; a success fills the cache for later calls.
std::u16string FolderAsInteractiveUser(CUserSession& session) {
  if (FAILED(session.ResolveUserDataFolder(nullptr))) return {};
  return FolderFromCache(session);
}

}  // namespace

std::u16string COrbPIMAccessHandler::LookUpDataFolder() {
  std::u16string folder = FolderFromCache(userSession_);
  if (folder.empty()) folder = FolderAsInteractiveUser(userSession_);
  return folder;
}

HRESULT COrbPIMAccessHandler::AcquireForSync(DWORD storeId, DWORD options, DWORD notifyId,
                                             bool hasItems, CMOSAAutoWait& hold) {
  if (SUCCEEDED(hold.Wait(kBusyAttemptWait))) return S_OK;

  // Another synchronisation holds the object. Find the caller's store and sink once, so the
  // sink can be told that it waits.
  StoreHandlerRecord* record = nullptr;
  CConnectionPoint::SinkPtr sink;
  const std::u16string folder = LookUpDataFolder();
  if (!folder.empty()) {
    CAutoLock lock(storeListLock_);
    record = FindRecord(storeId, session_.DeviceId(), folder);
    if (record != nullptr) sink = record->handler->SinkByCookie(notifyId);
  }
  if (record != nullptr && !hasItems && record->options == options &&
      WithinWindow(record->lastSyncTick.load(), GetTickCount(), kRecentSyncBusy)) {
    // The store has just been synchronised with the same options.
    return S_FALSE;
  }
  bool created = false;
  for (DWORD attempts = 1;; ++attempts) {
    if (record != nullptr && sink) {
      if (record->handler->NotifyList().NotifyWaitingClient(sink.get(), created) ==
          ORB_E_CANCELLED) {
        return ORB_E_CANCELLED;
      }
    }
    if (attempts >= kBusyAttempts) return ORB_E_BUSY;
    // A failed wait forgets its object; each attempt waits afresh.
    hold = CMOSAAutoWait(&waitObject_);
    if (SUCCEEDED(hold.Wait(kBusyAttemptWait))) return S_OK;
  }
}

HRESULT COrbPIMAccessHandler::PIMSynchronize(DWORD dwTargetDataStore, DWORD dwOptions,
                                             DWORD dwMedia, DWORD dwSyncNotifyID,
                                             VARIANT* pVarIUnkDataItems) {
  return Guard([&]() -> HRESULT {
    DWORD mediaCode = 0, connectFlags = 0;
    if (!MapMedia(dwMedia, &mediaCode, &connectFlags)) return ORB_E_INVALID_ARGUMENT;
    if (!ItemsUsable(pVarIUnkDataItems)) return ORB_E_POINTER;
    Check(ValidateStoreId(dwTargetDataStore));
    const DWORD itemCount = ItemCount(*pVarIUnkDataItems);

    CMOSAAutoWait hold(&waitObject_);
    HRESULT hr = AcquireForSync(dwTargetDataStore, dwOptions, dwSyncNotifyID, itemCount != 0,
                                hold);
    if (hr == S_FALSE) return S_OK;
    if (FAILED(hr)) return hr;

    const std::u16string deviceId = session_.DeviceId();
    if (deviceId.empty()) return ORB_E_INVALID_ARGUMENT;
    folderCheck_.ForgetIfStale(userSession_, GetTickCount());
    const std::u16string folder = FolderFromCache(userSession_);
    if (folder.empty()) {
      FolderAsInteractiveUser(userSession_);
      return ORB_E_FOLDER_NOT_FOUND;
    }
    folderCheck_.MarkChecked(GetTickCount());

    // Another process may be synchronising the same phone folder, and the phone serves one
    // session at a time (two interleaved sessions break each other): wait for it as for
    // another synchronisation of this handler. Without the runtime folder there is no such
    // lock.
    CMOSAWaitObject phoneLock;
    CMOSAAutoWait phoneHold(&phoneLock);
    if (SUCCEEDED(phoneLock.Create((u"orbpim-sync/" + folder + deviceId).c_str()))) {
      for (DWORD attempts = 1; FAILED(phoneHold.Wait(kBusyAttemptWait)); ++attempts) {
        if (attempts >= kBusyAttempts) return ORB_E_BUSY;
        phoneHold = CMOSAAutoWait(&phoneLock);
      }
    }

    StoreHandlerRecord* record = nullptr;
    {
      CAutoLock lock(storeListLock_);
      record = FindRecord(dwTargetDataStore, deviceId, folder);
    }
    if (record == nullptr) return ORB_E_UNEXPECTED;
    return SynchronizeHeld(*record, dwOptions, mediaCode, connectFlags, dwSyncNotifyID,
                           *pVarIUnkDataItems, itemCount);
  });
}

HRESULT COrbPIMAccessHandler::SynchronizeHeld(StoreHandlerRecord& record, DWORD options,
                                              DWORD mediaCode, DWORD connectFlags,
                                              DWORD notifyId, const VARIANT& items,
                                              DWORD itemCount) {
  COrbPIMDataStoreHandler& handler = *record.handler;
  AccessEvents& events = shared_.events;

  shared_.syncItemCount.store(itemCount);
  if (itemCount == 0 && record.options == options &&
      WithinWindow(record.lastSyncTick.load(), GetTickCount(), kRecentSyncRepeat)) {
    handler.RepeatCompletion();
    return S_OK;
  }

  handler.AnnounceSync(itemCount, notifyId);
  shared_.syncNotifyId.store(notifyId);
  CListOfNotifyClass& notify = handler.NotifyList();

  std::unique_ptr<SyncRequest> request;
  HRESULT result = WaitForIdleWorker(notify);
  if (SUCCEEDED(result)) {
    request.reset(new (std::nothrow) SyncRequest);
    if (!request || FAILED(VariantCopy(request->items.get(), &items))) result = ORB_E_UNEXPECTED;
  }
  if (FAILED(result)) {
    notify.FinishNotifications();
    return result;
  }
  request->record = &record;
  request->mediaCode = mediaCode;
  request->connectFlags = connectFlags;
  request->options = options;

  shared_.lastSyncResult.store(S_OK);
  ResetEvent(events.running);
  ResetEvent(events.done);
  ResetEvent(events.connectRetry);
  // A cancellation belongs to the request it was made for.
  ResetEvent(events.cancel);
  shared_.PostRequest(std::move(request));
  SetEvent(events.request);
  Sleep(5);
  if (notify.NotifyProgress(kSyncStateProgress, 1) == ORB_E_CANCELLED) SetEvent(events.cancel);
  result = WaitForResult(record, notify);

  notify.FinishNotifications();
  // A run that failed after a cancellation was cancelled. A run that never started keeps its
  // own code, although giving up set the cancel event too.
  if (FAILED(result) && result != ORB_E_SYNC_NOT_STARTED &&
      WaitForSingleObject(events.cancel, 0) == WAIT_OBJECT_0) {
    result = ORB_E_CANCELLED;
  }
  return result;
}

HRESULT COrbPIMAccessHandler::WaitForIdleWorker(CListOfNotifyClass& notify) {
  AccessEvents& events = shared_.events;
  HANDLE waitOn[4];
  DWORD count = 0;
  waitOn[count++] = events.done;
  if (HANDLE thread = worker_.ThreadHandle()) waitOn[count++] = thread;
  waitOn[count++] = events.workerEnded;
  waitOn[count++] = events.stop;
  for (DWORD timeouts = 0;;) {
    const DWORD wait = WaitForMultipleObjects(count, waitOn, FALSE_, kIdleWait);
    if (wait == WAIT_OBJECT_0) return S_OK;
    if (wait != WAIT_TIMEOUT) return ORB_E_UNEXPECTED;
    if (notify.NotifyProgress(kSyncStateProgress, 1) == ORB_E_CANCELLED) return ORB_E_CANCELLED;
    if (++timeouts > kIdleWaitLimit) return ORB_E_BUSY;
  }
}

HRESULT COrbPIMAccessHandler::WaitForResult(StoreHandlerRecord& record,
                                            CListOfNotifyClass& notify) {
  AccessEvents& events = shared_.events;
  // Slot 1 is the running event until the worker has started the run, then the cancel event.
  HANDLE waitOn[5];
  DWORD count = 0;
  waitOn[count++] = events.done;
  waitOn[count++] = events.running;
  if (HANDLE thread = worker_.ThreadHandle()) waitOn[count++] = thread;
  waitOn[count++] = events.workerEnded;
  waitOn[count++] = events.stop;

  DWORD timeout = kStartWait;
  DWORD budget = kStartWaitBudget;
  bool running = false;
  for (;;) {
    const DWORD wait = WaitForMultipleObjects(count, waitOn, FALSE_, timeout);
    if (wait == WAIT_OBJECT_0) {
      const HRESULT result = shared_.lastSyncResult.load();
      record.lastSyncTick.store(result >= 0 ? GetTickCount() : 0);
      return result;
    }
    if (wait == WAIT_OBJECT_0 + 1 && !running) {
      running = true;
      ResetEvent(events.running);
      timeout = kRunningWait;
      waitOn[1] = events.cancel;
      continue;
    }
    if (wait == WAIT_OBJECT_0 + 1) {
      // Cancelled while the run goes on: give it time to end, then abort its command.
      if (WaitForSingleObject(events.done, kCancelDoneWait) != WAIT_OBJECT_0) {
        AbortSessionCommand(0);
        if (WaitForSingleObject(events.done, kAbortDoneWait) != WAIT_OBJECT_0)
          return ORB_E_CANCELLED;
      }
      return shared_.lastSyncResult.load();
    }
    if (wait != WAIT_TIMEOUT) return ORB_E_UNEXPECTED;

    const DWORD state = WaitForSingleObject(events.connectRetry, 2) == WAIT_OBJECT_0
                            ? kSyncStateConnectRetry
                            : kSyncStateWaitingStart;
    const bool cancelled = notify.NotifyProgress(state, 0) == ORB_E_CANCELLED;
    --budget;
    if (budget == 0 || cancelled) {
      SetEvent(events.cancel);
      return cancelled ? ORB_E_CANCELLED : ORB_E_SYNC_NOT_STARTED;
    }
  }
}

}  // namespace orbpim
