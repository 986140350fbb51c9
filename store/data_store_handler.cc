/*
 * Carries a client's calls on one phone store to the back-end serving it, ConML or SyncML.
 * Initialize picks the back-end from the store id, device level and service version, and drops the
 * other one; until it has succeeded, client calls without a back-end answer ORB_E_UNEXPECTED.
 * backendLock_ guards the back-end pointers and the factory, and is held just long enough to copy
 * or swap them, so back-ends are created, called and destroyed outside it. A synchronisation runs
 * through PrepareSync, AnnounceSync and FinishSync on that same back-end, while clients' sinks
 * hang on point_.
 */
#include "store/data_store_handler.h"

#include <utility>
#include <vector>

#include "access/store_ids.h"
#include "orbpim/enumerator.h"
#include "orbpim/raise.h"

namespace orbpim {
namespace {

// ConML serves every store of phones at these levels from this service version on.
constexpr DWORD kConnMLFirstLevel = 21;
// Both ends belong to the range: level 29 with service version 1.45 tries ConML, level 30 goes to
// SyncML whatever the version. The files store skips this test.
constexpr DWORD kConnMLLastLevel = 29;
constexpr double kConnMLFirstServiceVersion = 1.45;

// Runs `call` on `backend`, or answers as an uninitialised handler without one.
template <class B, class F>
HRESULT Forward(const std::shared_ptr<B>& backend, F&& call) {
  // The caller's shared_ptr lives until the whole call returns, so a back-end that Initialize
  // retires meanwhile is not destroyed under the running call.
  return Guard([&]() -> HRESULT {
    if (!backend) return ORB_E_UNEXPECTED;
    return call(*backend);
  });
}

}  // namespace

COrbPIMDataStoreHandler::COrbPIMDataStoreHandler() : point_(IdentityUnknown()) {}

COrbPIMDataStoreHandler::~COrbPIMDataStoreHandler() {
  // Cleared first, so a SignalCancel raised while the back-ends shut down finds no owner to call.
  accessHandler_.store(nullptr);
  std::shared_ptr<ISyncMLStoreBackend> syncML;
  std::shared_ptr<IConnMLStoreBackend> connML;
  std::unique_ptr<IFileSystemHandler> files;
  {
    // The members are emptied under the lock, but the objects are destroyed after it is released,
    // so a back-end's shutdown can call back into the handler without meeting a held lock.
    CAutoLock lock(backendLock_);
    syncML.swap(syncMLStore_);
    connML.swap(connMLStore_);
    files.swap(fileSystemHandler_);
  }
  syncML.reset();
  connML.reset();
  files.reset();
  // The back-ends were given this handler at their start, so the sinks are released after them.
  point_.ReleaseAll();
  // The notification list stops its clients as it goes.
}

std::shared_ptr<IStoreBackend> COrbPIMDataStoreHandler::ClientBackend() {
  CAutoLock lock(backendLock_);
  // While Initialize switches over, both pointers can be set for a moment; ConML wins then, as it
  // does in the final choice.
  if (connMLStore_) return connMLStore_;
  return syncMLStore_;
}

std::shared_ptr<IConnMLStoreBackend> COrbPIMDataStoreHandler::ConnML() {
  CAutoLock lock(backendLock_);
  return connMLStore_;
}

std::shared_ptr<ISyncMLStoreBackend> COrbPIMDataStoreHandler::SyncML() {
  CAutoLock lock(backendLock_);
  return syncMLStore_;
}

std::shared_ptr<IStoreBackendFactory> COrbPIMDataStoreHandler::Factory() {
  CAutoLock lock(backendLock_);
  return factory_;
}

// ---- IOrbPIMDataStoreHandler

HRESULT COrbPIMDataStoreHandler::GetFolderList(DWORD dwOptions, VARIANT* pvstrFolders) {
  return Forward(ClientBackend(),
                 [&](IStoreBackend& b) { return b.GetFolderList(dwOptions, pvstrFolders); });
}

HRESULT COrbPIMDataStoreHandler::GetLUIDList(DWORD dwOptions, BSTR strFolder,
                                             VARIANT* pvstrLUIDS) {
  return Forward(ClientBackend(), [&](IStoreBackend& b) {
    return b.GetLUIDList(dwOptions, strFolder, pvstrLUIDS);
  });
}

HRESULT COrbPIMDataStoreHandler::GetDataItem(DWORD dwOptions, BSTR strLUID,
                                             IUnknown** pUnkDataItem) {
  return Forward(ClientBackend(), [&](IStoreBackend& b) {
    return b.GetDataItem(dwOptions, strLUID, pUnkDataItem);
  });
}

HRESULT COrbPIMDataStoreHandler::GetData(BSTR strLUID, BSTR* pstrFolderName, DWORD* pdwStatus,
                                         VARIANT* pVarData) {
  return Forward(ClientBackend(), [&](IStoreBackend& b) {
    return b.GetData(strLUID, pstrFolderName, pdwStatus, pVarData);
  });
}

HRESULT COrbPIMDataStoreHandler::GetDevInfo(DWORD dwOptions, BSTR* pbsDevInfo) {
  return Forward(ClientBackend(),
                 [&](IStoreBackend& b) { return b.GetDevInfo(dwOptions, pbsDevInfo); });
}

HRESULT COrbPIMDataStoreHandler::SetSlowSyncRequest(DWORD) {
  // The option value is dropped; the back-end's request takes no argument.
  return Forward(ClientBackend(), [&](IStoreBackend& b) { return b.SetSlowSyncRequest(); });
}

HRESULT COrbPIMDataStoreHandler::DeleteItem(DWORD dwOptions, BSTR strItemName,
                                            LONGLONG iItemUID) {
  // Goes to the ConML back-end alone, as AddItem does: on a store served by SyncML both answer
  // ORB_E_UNEXPECTED.
  return Forward(ConnML(), [&](IConnMLStoreBackend& b) {
    return b.DeleteItem(dwOptions, strItemName, iItemUID);
  });
}

HRESULT COrbPIMDataStoreHandler::AddItem(DWORD dwOptions, BSTR strItemName, LONGLONG iSize,
                                         FILETIME fTime, VARIANT* pVarFileData, BSTR strValue,
                                         LONGLONG* piItemUID, LONGLONG* piFolderUID,
                                         DWORD* pdwFileLenNeeded, VARIANT* pVarMetaData) {
  return Forward(ConnML(), [&](IConnMLStoreBackend& b) {
    return b.AddItem(dwOptions, strItemName, iSize, fTime, pVarFileData, strValue, piItemUID,
                     piFolderUID, pdwFileLenNeeded, pVarMetaData);
  });
}

// ---- IConnectionPointContainer

HRESULT COrbPIMDataStoreHandler::EnumConnectionPoints(IEnumConnectionPoints** ppEnum) {
  // The qualifier is needed: inside this class the bare name finds this method, not the enumerator
  // class.
  return orbpim::EnumConnectionPoints::Create({&point_}, 0, ppEnum);
}

HRESULT COrbPIMDataStoreHandler::FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) {
  if (ppCP == nullptr) return E_POINTER;
  *ppCP = nullptr;
  if (riid != IID_IOrbPIMDataStoreHandlerNotify) return CONNECT_E_NOCONNECTION;
  // The caller receives a counted reference, as COM requires of a returned interface, and must
  // release it.
  point_.AddRef();
  *ppCP = &point_;
  return S_OK;
}

// ---- Operations for the access handler

void COrbPIMDataStoreHandler::SetBackendFactory(std::shared_ptr<IStoreBackendFactory> factory) {
  CAutoLock lock(backendLock_);
  factory_ = std::move(factory);
}

HRESULT COrbPIMDataStoreHandler::Initialize(DWORD storeId, std::u16string_view deviceId,
                                            IStoreHandlerOwner* accessHandler,
                                            std::u16string_view model,
                                            std::u16string_view manufacturer, DWORD deviceLevel,
                                            double serviceVersion, DWORD userProcessId) {
  return Guard([&]() -> HRESULT {
    // Reset before anything can fail, so a run that ends early does not leave the previous choice
    // standing.
    servedBy_.store(0);
    const std::shared_ptr<IStoreBackendFactory> factory = Factory();
    std::shared_ptr<IConnMLStoreBackend> connML = ConnML();

    if (storeId == kStoreFilesAndMedia) {
      if (!connML) {
        std::unique_ptr<IConnMLStoreBackend> made;
        if (factory) made = factory->CreateConnMLStore();
        if (!made) return ORB_E_ALLOCATION;
        // Init runs before the back-end is published, so no client call can reach it half opened.
        HRESULT hr = made->Init(kStoreFilesAndMedia, deviceId, this, deviceLevel, userProcessId);
        // A back-end that failed to open stays: the files store has no other way to its phone.
        {
          CAutoLock lock(backendLock_);
          connMLStore_ = std::move(made);
        }
        if (FAILED(hr)) return hr;
      }
      servedBy_.store(kServedByConnML);
    } else if (deviceLevel >= kConnMLFirstLevel && deviceLevel <= kConnMLLastLevel &&
               serviceVersion >= kConnMLFirstServiceVersion) {
      if (!connML) {
        // A ConML back-end that cannot be made or opened leaves the store to SyncML; that
        // failure is not the caller's.
        std::unique_ptr<IConnMLStoreBackend> made;
        if (factory) made = factory->CreateConnMLStore();
        if (made && SUCCEEDED(made->Init(storeId, deviceId, this, deviceLevel, userProcessId))) {
          connML = std::move(made);
          CAutoLock lock(backendLock_);
          connMLStore_ = connML;
        }
      }
      // True for a back-end kept from an earlier call as well as for one just made; an existing
      // one is not opened again.
      if (connML) servedBy_.store(kServedByConnML);
    }

    // When ConML is about to be retired, this local reference would otherwise keep it alive until
    // the function ends, alongside its SyncML successor.
    connML.reset();
    // Only one back-end serves the store; the other one goes. A client call still inside it
    // keeps it alive until that call returns.
    std::shared_ptr<IStoreBackend> retired;
    bool needSyncML = false;
    {
      CAutoLock lock(backendLock_);
      if (servedBy_.load() == kServedByConnML) {
        retired = std::move(syncMLStore_);
        syncMLStore_.reset();
      } else {
        retired = std::move(connMLStore_);
        connMLStore_.reset();
      }
      // True when neither is left, as on a first call with level 30. A SyncML back-end from an
      // earlier call is kept as it is, without a second Initialise.
      needSyncML = !syncMLStore_ && !connMLStore_;
    }
    // Outside the lock, because this may be the last reference and run the back-end's destructor.
    retired.reset();

    if (needSyncML) {
      std::unique_ptr<ISyncMLStoreBackend> made;
      if (factory) made = factory->CreateSyncMLStore();
      if (!made) return ORB_E_ALLOCATION;
      // A failure leaves through Check before the back-end is stored, so the store then has none
      // and a later Initialize starts afresh.
      Check(made->Initialise(storeId, deviceId, this, model, manufacturer, deviceLevel,
                             userProcessId));
      CAutoLock lock(backendLock_);
      syncMLStore_ = std::move(made);
    }
    // Set last: a failed run does not change the owner that SignalCancel uses.
    accessHandler_.store(accessHandler);
    return S_OK;
  });
}

ConnMLCmdNotify* COrbPIMDataStoreHandler::GetConnMLCmdNotify() {
  std::shared_ptr<IConnMLStoreBackend> connML = ConnML();
  return connML ? connML->CmdNotify() : nullptr;
}

HRESULT COrbPIMDataStoreHandler::GetFileSystemHandler(std::u16string_view deviceId,
                                                      IFileSystemHandler** out) {
  // The handler is made on first use and kept. The caller gets a plain pointer and must not delete
  // it, since fileSystemHandler_ owns the object.
  return Guard([&]() -> HRESULT {
    CheckPointer(out);
    *out = nullptr;
    {
      CAutoLock lock(backendLock_);
      if (fileSystemHandler_) {
        *out = fileSystemHandler_.get();
        return S_OK;
      }
    }
    const std::shared_ptr<IStoreBackendFactory> factory = Factory();
    std::unique_ptr<IFileSystemHandler> made;
    if (factory) made = factory->CreateFileSystemHandler();
    if (!made) return ORB_E_ALLOCATION;
    // Stored only after a successful start, so after a failure the next call tries again.
    Check(made->Initialize(deviceId));
    CAutoLock lock(backendLock_);
    fileSystemHandler_ = std::move(made);
    *out = fileSystemHandler_.get();
    return S_OK;
  });
}

HRESULT COrbPIMDataStoreHandler::PrepareSync(VARIANT* items, DWORD engineSession,
                                             SyncMLRunValues& out, DWORD optionsLow) {
  return Guard([&]() -> HRESULT {
    // ConML queues the changes and leaves `out` untouched; only the SyncML path is handed it.
    // Without a back-end there is nothing to prepare, which counts as success.
    if (std::shared_ptr<IConnMLStoreBackend> connML = ConnML())
      return connML->QueueChanges(items, optionsLow);
    if (std::shared_ptr<ISyncMLStoreBackend> syncML = SyncML())
      return syncML->PrepareSynchronisation(engineSession, items, optionsLow, out);
    return S_OK;
  });
}

HRESULT COrbPIMDataStoreHandler::AnnounceSync(DWORD itemCount, DWORD notifyId) {
  return Guard([&]() -> HRESULT {
    std::vector<CConnectionPoint::SinkPtr> sinks = point_.Sinks();
    CConnectionPoint::SinkPtr progressSink = point_.SinkByCookie(notifyId);
    std::shared_ptr<IStoreBackend> backend = ClientBackend();
    // Without a back-end the run is announced as slow, so StartSync gets false for its second
    // argument.
    const DWORD syncType = backend ? backend->SyncTypeCode() : kSyncTypeSlow;
    return notifyList_.StartSync(itemCount, syncType != kSyncTypeSlow, sinks,
                                 progressSink.get());
  });
}

HRESULT COrbPIMDataStoreHandler::RepeatCompletion() {
  return Guard([&]() -> HRESULT {
    std::shared_ptr<IConnMLStoreBackend> connML = ConnML();
    // Only ConML repeats a completion; for a SyncML store this succeeds without doing anything.
    return connML ? connML->RepeatCompletion() : S_OK;
  });
}

HRESULT COrbPIMDataStoreHandler::FinishSync() {
  return Guard([&]() -> HRESULT {
    std::shared_ptr<IStoreBackend> backend = ClientBackend();
    return backend ? backend->FinishSync() : S_OK;
  });
}

void COrbPIMDataStoreHandler::SignalCancel() {
  // The pointer is loaded once, so the test and the call see the same owner even if it is cleared
  // in between.
  if (IStoreHandlerOwner* owner = accessHandler_.load()) owner->SetCancelEvent();
}

}  // namespace orbpim
