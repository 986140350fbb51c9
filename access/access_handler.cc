/*
 * Answers which stores the current phone supports, makes and keeps the data store handlers, and
 * passes the connectivity layer's calls on to the device session. A handler request combines the
 * session's phone id with the user's data folder, returns a matching record if one exists, and
 * otherwise initialises a new handler from the device configuration and records it. storeListLock_
 * guards the records. The configuration and events live in shared_, which the worker gets by
 * reference and the session reaches through the getters at the end. Teardown ends the worker
 * first, then package notifications, then the records.
 */
#include "access_handler.h"

#include <algorithm>
#include <new>
#include <utility>

#include "access/store_ids.h"
#include "orbpim/enumerator.h"
#include "orbpim/raise.h"
#include "platform/clock.h"

namespace orbpim {

namespace {

// The handler keeps this reference for its whole life, so a session supplied in the services has
// to outlive it.
CUserSession& SessionOf(const AccessServices& services) {
  return services.userSession != nullptr ? *services.userSession : ProcessUserSession();
}

}  // namespace

COrbPIMAccessHandler::COrbPIMAccessHandler() : COrbPIMAccessHandler(DefaultAccessServices()) {}

// The initialisers read services_, not the parameter, which has been moved from by then. This
// relies on services_ being the first member declared, since members are initialised in
// declaration order.
COrbPIMAccessHandler::COrbPIMAccessHandler(AccessServices services)
    : services_(std::move(services)),
      userSession_(SessionOf(services_)),
      shared_(services_.deviceConfiguration),
      session_(*this, services_.requestObjects),
      worker_(shared_, session_, services_,
              CSyncWorker::Parts{static_cast<SyncPackageNotify*>(this),
                                 static_cast<ConnMLPackageNotify*>(this),
                                 static_cast<IStoreHandlerOwner*>(this)}) {
  waitObject_.Create(nullptr);
}

// The worker has to end first because a running request points at a record and uses the session
// and the events. Only then can the records be taken apart.
COrbPIMAccessHandler::~COrbPIMAccessHandler() {
  worker_.FinalStop();
  StopListeningPackageNotify();
  std::vector<std::unique_ptr<StoreHandlerRecord>> records;
  {
    // Swapping the list out keeps the lock short: the handlers are detached and released after it
    // is free.
    CAutoLock lock(storeListLock_);
    records.swap(storeHandlers_);
  }
  for (auto& record : records) {
    // A client may still hold its own reference to the handler, which was given a pointer to this
    // object in Initialize, so the link is cut here. It must happen before the reset, because
    // handler is a raw pointer that only handlerUnknown keeps alive.
    if (record->handler != nullptr) record->handler->ClearAccessHandler();
    record->handlerUnknown.reset();
  }
  // The device session waits for its release thread and lets go of the layer's objects as
  // it goes; the events close with the shared state after it.
}

HRESULT COrbPIMAccessHandler::Create(AccessServices services, REFIID riid, void** ppv) noexcept {
  // The null outer object means an instance made here is not aggregated, unlike one from
  // CreateAccessHandler, which passes its outer object on.
  return CreateComInstance<COrbPIMAccessHandler>(nullptr, riid, ppv, std::move(services));
}

HRESULT COrbPIMAccessHandler::FinalConstruct() {
  // An object whose worker cannot start still answers; its synchronisations fail.
  worker_.Start();
  return S_OK;
}

void COrbPIMAccessHandler::FinalRelease() { worker_.Stop(kFinalStopWait); }

// ---- IOrbPIMAccessHandler

void COrbPIMAccessHandler::OpenDeviceConfiguration(const std::u16string& deviceId) {
  ConfServerHelp& config = shared_.config;
  // An empty model also triggers a read, so a phone whose earlier read gave no model is tried
  // again under the same id. An empty id opens nothing and keeps the values already held.
  if (!deviceId.empty() && (config.Model().empty() || config.DeviceId() != deviceId)) {
    config.OpenDevice(deviceId);
  }
  shared_.NoteDeviceValues();
}

HRESULT COrbPIMAccessHandler::PIMGetSupportedDataStores(DWORD, DWORD* pdwSupportedDataStores) {
  return Guard([&]() -> HRESULT {
    CheckPointer(pdwSupportedDataStores);
    DWORD stores = kStoreContacts | kStoreCalendar | kStoreSms;
    OpenDeviceConfiguration(session_.DeviceId());
    const std::u16string model = shared_.config.Model();
    const std::vector<std::u16string>& restricted = services_.configuration.restrictedModels;
    // With no model known, the answer is a middle set: notes, MMS and files are offered, but
    // bookmarks and contact groups are held back.
    if (model.empty()) {
      stores |= kStoreNotes | kStoreMms | kStoreFilesAndMedia;
    } else if (std::find(restricted.begin(), restricted.end(), model) != restricted.end() &&
               shared_.config.Manufacturer() == kRestrictedManufacturer) {
      // Model and manufacturer must both match. With KT-510 in the list, a KT-510 from Kelto gets
      // contacts, calendar, SMS and files, while the same model name from another manufacturer
      // gets the full set below.
      stores |= kStoreFilesAndMedia;
    } else {
      stores |= kStoreNotes | kStoreMms | kStoreBookmarks | kStoreContactGroups |
                kStoreFilesAndMedia;
    }
    *pdwSupportedDataStores = stores;
    return S_OK;
  });
}

// The key is store, phone and folder together, so changing the phone or the user's folder leads to
// a new handler while the old record stays. The options are not compared: a later call with other
// options gets the existing handler.
StoreHandlerRecord* COrbPIMAccessHandler::FindRecord(DWORD storeId,
                                                     const std::u16string& deviceId,
                                                     const std::u16string& dataFolder) {
  // The search covers at most the first 1000 records.
  const size_t count = std::min(storeHandlers_.size(), kStoreListSearchLimit);
  for (size_t i = 0; i < count; ++i) {
    StoreHandlerRecord& record = *storeHandlers_[i];
    if (record.storeId == storeId && record.handlerUnknown && record.deviceId == deviceId &&
        record.dataFolder == dataFolder) {
      return &record;
    }
  }
  return nullptr;
}

HRESULT COrbPIMAccessHandler::PIMGetDataStoreHandler(DWORD dwTargetDataStore, DWORD dwOptions,
                                                     IUnknown** ppIOrbPIMDataStoreHandler) {
  return Guard([&]() -> HRESULT {
    // Held for the whole call, including the slow configuration read, so two threads asking for
    // the same store cannot both miss in FindRecord and make two handlers.
    CAutoLock lock(storeListLock_);
    if (ppIOrbPIMDataStoreHandler == nullptr) return ORB_E_POINTER;
    *ppIOrbPIMDataStoreHandler = nullptr;
    // One copy serves the lookup, the configuration and the record, so the three agree even if the
    // layer announces another phone meanwhile.
    const std::u16string deviceId = session_.DeviceId();
    if (deviceId.empty()) return ORB_E_INVALID_ARGUMENT;
    Check(ValidateStoreId(dwTargetDataStore));

    // The matching MarkChecked comes after the folder has been found, so a failed lookup is not
    // noted as a check.
    folderCheck_.ForgetIfStale(userSession_, GetTickCount());
    UserDataRecord folder;
    DWORD userProcessId = 0;
    if (FAILED(userSession_.GetUserDataFolderForProcess(&folder, &userProcessId)) ||
        folder.dataFolder.empty()) {
      return ORB_E_FOLDER_NOT_FOUND;
    }
    folderCheck_.MarkChecked(GetTickCount());

    if (StoreHandlerRecord* found = FindRecord(dwTargetDataStore, deviceId, folder.dataFolder)) {
      // QueryInterface both fills the out pointer and adds the caller's reference; the record
      // keeps its own.
      HRESULT hr = found->handlerUnknown->QueryInterface(
          IID_IUnknown, reinterpret_cast<void**>(ppIOrbPIMDataStoreHandler));
      return SUCCEEDED(hr) ? S_OK : ORB_E_UNEXPECTED;
    }

    std::unique_ptr<StoreHandlerRecord> record(new (std::nothrow) StoreHandlerRecord);
    platform::ComPtr<IOrbPIMDataStoreHandler> handlerIface;
    if (!record || FAILED(CreateComInstance<COrbPIMDataStoreHandler>(
                       nullptr, IID_IOrbPIMDataStoreHandler, handlerIface.put_void()))) {
      return ORB_E_OUT_OF_MEMORY;
    }
    // The downcast is valid because the object was created as exactly this class just above. The
    // raw pointer relies on handlerIface here, and later on the record's handlerUnknown.
    auto* handler = static_cast<COrbPIMDataStoreHandler*>(handlerIface.get());
    // The factory must be set before Initialize, which cannot succeed without a source of
    // back-ends.
    handler->SetBackendFactory(services_.backends);

    ConfServerHelp& config = shared_.config;
    OpenDeviceConfiguration(deviceId);
    config.RefreshDeviceLevel(0);
    // OpenDeviceConfiguration published the level before the refresh, so it is published again for
    // readers of the atomic copy.
    shared_.NoteDeviceValues();
    const std::u16string model = config.Model();
    const std::u16string manufacturer = config.Manufacturer();
    // The cause of a failed initialisation is not passed on: whatever it was, the caller sees
    // ORB_E_OUT_OF_MEMORY.
    if (FAILED(handler->Initialize(dwTargetDataStore, deviceId, this, model, manufacturer,
                                   config.DeviceLevel(), config.ServiceVersion(),
                                   userProcessId))) {
      // Initialize has already received this object's pointer, so it is withdrawn before the
      // handler is released.
      handler->ClearAccessHandler();
      return ORB_E_OUT_OF_MEMORY;
    }
    platform::ComPtr<IUnknown> identity;
    if (FAILED(handlerIface.As(&identity)) || !identity) {
      handler->ClearAccessHandler();
      return ORB_E_UNEXPECTED;
    }
    record->storeId = dwTargetDataStore;
    record->handler = handler;
    // This copy is the record's own reference. The one still in identity is detached to the caller
    // at the end, so a new handler leaves with two references.
    record->handlerUnknown = identity;
    record->deviceId = deviceId;
    record->dataFolder = folder.dataFolder;
    record->model = model;
    record->manufacturer = manufacturer;
    record->options = dwOptions;
    // Stored only after every step that can fail, so a failed call leaves no half-filled record
    // for FindRecord to return.
    storeHandlers_.push_back(std::move(record));
    *ppIOrbPIMDataStoreHandler = identity.Detach();
    return S_OK;
  });
}

// ---- IConnectionPointContainer

HRESULT COrbPIMAccessHandler::EnumConnectionPoints(IEnumConnectionPoints** ppEnum) {
  return orbpim::EnumConnectionPoints::Create({}, 0, ppEnum);
}

HRESULT COrbPIMAccessHandler::FindConnectionPoint(REFIID, IConnectionPoint** ppCP) {
  if (ppCP != nullptr) *ppCP = nullptr;
  return CONNECT_E_NOCONNECTION;
}

// ---- ISLConnection2, IQexClientNotify

HRESULT COrbPIMAccessHandler::Connect(DWORD connectionType, IUnknown* connection, IUnknown*) {
  return session_.Connect(connectionType, connection);
}

HRESULT COrbPIMAccessHandler::Disconnect(DWORD) { return session_.Disconnect(); }

HRESULT COrbPIMAccessHandler::QueryBusy(DWORD kind, DWORD mode) {
  return session_.QueryBusy(kind, mode);
}

HRESULT COrbPIMAccessHandler::GetInfo(DWORD* a, DWORD* b, DWORD* c, DWORD, void*) {
  return session_.GetInfo(a, b, c);
}

HRESULT COrbPIMAccessHandler::SetDevice(BSTR deviceId, IUnknown* device) {
  return session_.SetDevice(deviceId, device);
}

// These two notifications are accepted and ignored; command completions arrive through
// OnCommandEvent.
HRESULT COrbPIMAccessHandler::OnNotify2(DWORD, DWORD) { return S_OK; }
HRESULT COrbPIMAccessHandler::OnNotify3(DWORD, DWORD, DWORD) { return S_OK; }

HRESULT COrbPIMAccessHandler::OnCommandEvent(DWORD operation, DWORD event, HRESULT code,
                                             IUnknown* data) {
  return session_.OnCommandEvent(operation, event, code, data);
}

// ---- Transports

HRESULT COrbPIMAccessHandler::SendPackage(DWORD length, const BYTE* bytes, DWORD final) {
  return session_.SendPackage(length, bytes, final);
}

HRESULT COrbPIMAccessHandler::ReceivePackage(DWORD* length, BYTE** bytes) {
  return session_.ReceivePackage(length, bytes);
}

HRESULT COrbPIMAccessHandler::SendRequest(LPCOLESTR target, IUnknown* request, DWORD operation,
                                          DWORD timeoutMs, ConnMLTransferNotify* callback,
                                          DWORD* answerLength, BYTE** answer,
                                          DWORD remainderLength, const BYTE* remainder,
                                          DWORD flags) {
  return session_.SendRequest(target, request, operation, timeoutMs, callback, answerLength,
                              answer, remainderLength, remainder, flags);
}

HRESULT COrbPIMAccessHandler::ReadPartial(LPCOLESTR target, IUnknown* request, DWORD timeoutMs,
                                          ConnMLTransferNotify* callback, DWORD expected,
                                          DWORD* length, BYTE** bytes, DWORD flags) {
  return session_.ReadPartial(target, request, timeoutMs, callback, expected, length, bytes,
                              flags);
}

HRESULT COrbPIMAccessHandler::AbortSessionCommand(DWORD flags) {
  return session_.AbortSessionCommand(flags);
}

// ---- The owner's side for the device session and the data store handlers

void COrbPIMAccessHandler::SetCancelEvent() { SetEvent(shared_.events.cancel); }

IUnknown* COrbPIMAccessHandler::SubscriberUnknown() { return IdentityUnknown(); }

// The level starts at 0, so a phone whose level has not been read yet counts as not level one.
bool COrbPIMAccessHandler::IsLevelOne() { return shared_.deviceLevel.load() == 1; }

std::u16string COrbPIMAccessHandler::TakePackageContentType() {
  return shared_.TakePackageContentType();
}

// The three handles are borrowed: AccessEvents closes them, so callers must not.
HANDLE COrbPIMAccessHandler::DoneEvent() { return shared_.events.done; }
HANDLE COrbPIMAccessHandler::WorkerEndedEvent() { return shared_.events.workerEnded; }
HANDLE COrbPIMAccessHandler::StopEvent() { return shared_.events.stop; }

}  // namespace orbpim
