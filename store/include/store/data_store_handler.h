// COrbPIMDataStoreHandler: a client's handle on one data store of one phone. Aggregatable.
//
// A thin front: every IOrbPIMDataStoreHandler method is passed unchanged to the one back-end
// that serves the store (store_backend.h), the ConML one when it exists, else the SyncML one;
// without a back-end (a handler a client made through the class factory, which is never
// initialised) every method answers ORB_E_UNEXPECTED (0x80100010). The handler also carries
// the store's connection point for IOrbPIMDataStoreHandlerNotify sinks and the notification
// list of its synchronisations, and offers the access handler's sync worker a few operations
// around a synchronisation.
//
// Threads: the COM methods may be called from any thread, also while the sync worker runs a
// synchronisation of the same store. A back-end that Initialize replaces lives on until the
// client calls still inside it have returned. The access-handler operations (Initialize,
// GetFileSystemHandler, PrepareSync, AnnounceSync, RepeatCompletion, FinishSync) are called by
// the access handler one at a time; SignalCancel, NotifyList and SinkByCookie from any thread.
#pragma once

#include <atomic>
#include <memory>
#include <string_view>

#include "OrbPIMAccess.h"
#include "orbpim/com_object.h"
#include "runtime/auto_lock.h"
#include "store/connection_point.h"
#include "store/notify_list.h"
#include "store/store_backend.h"

namespace orbpim {

// The access handler's side, as a data store handler sees it: the one thing a store may ask of
// it.
class IStoreHandlerOwner {
 public:
  // Sets the cancel event of the running synchronisation. Any thread; does not block.
  virtual void SetCancelEvent() = 0;

 protected:
  ~IStoreHandlerOwner() = default;
};

// IsServedByConnML's answer when the ConML back-end serves the store.
inline constexpr DWORD kServedByConnML = 0x10100;

class COrbPIMDataStoreHandler final
    : public ComObject<COrbPIMDataStoreHandler, IOrbPIMDataStoreHandler,
                       IConnectionPointContainer> {
 public:
  static constexpr bool kAllowsAggregation = true;

  COrbPIMDataStoreHandler();
  ~COrbPIMDataStoreHandler();

  // IOrbPIMDataStoreHandler
  HRESULT GetFolderList(DWORD dwOptions, VARIANT* pvstrFolders) override;
  HRESULT GetLUIDList(DWORD dwOptions, BSTR strFolder, VARIANT* pvstrLUIDS) override;
  HRESULT GetDataItem(DWORD dwOptions, BSTR strLUID, IUnknown** pUnkDataItem) override;
  HRESULT GetData(BSTR strLUID, BSTR* pstrFolderName, DWORD* pdwStatus,
                  VARIANT* pVarData) override;
  HRESULT GetDevInfo(DWORD dwOptions, BSTR* pbsDevInfo) override;
  // dwOptions is not passed on.
  HRESULT SetSlowSyncRequest(DWORD dwOptions) override;
  // ConML back-end only; with the SyncML one ORB_E_UNEXPECTED.
  HRESULT DeleteItem(DWORD dwOptions, BSTR strItemName, LONGLONG iItemUID) override;
  HRESULT AddItem(DWORD dwOptions, BSTR strItemName, LONGLONG iSize, FILETIME fTime,
                  VARIANT* pVarFileData, BSTR strValue, LONGLONG* piItemUID,
                  LONGLONG* piFolderUID, DWORD* pdwFileLenNeeded,
                  VARIANT* pVarMetaData) override;

  // IConnectionPointContainer: one point, for IOrbPIMDataStoreHandlerNotify.
  HRESULT EnumConnectionPoints(IEnumConnectionPoints** ppEnum) override;
  HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) override;

  // ---- Operations for the access handler. Each returns an HRESULT and throws nothing.

  // Where the handler's back-ends come from; set once by the creator, before Initialize.
  void SetBackendFactory(std::shared_ptr<IStoreBackendFactory> factory);

  // Chooses and opens the back-end: store 0x20000 always over ConML; any other store over
  // ConML when `deviceLevel` is 21..29, `serviceVersion` >= 1.45 and the ConML back-end opens,
  // else over SyncML. May run again before every synchronisation and then switches back-ends
  // as the device values say. On success `accessHandler` is kept (not owned) until
  // ClearAccessHandler. Failures: ORB_E_ALLOCATION (0x80300001) when a back-end cannot be
  // made; a back-end's own failure unchanged. Blocks while the back-end opens.
  HRESULT Initialize(DWORD storeId, std::u16string_view deviceId,
                     IStoreHandlerOwner* accessHandler, std::u16string_view model,
                     std::u16string_view manufacturer, DWORD deviceLevel, double serviceVersion,
                     DWORD userProcessId);
  // kServedByConnML when the ConML back-end serves the store; 0 otherwise.
  DWORD IsServedByConnML() const { return servedBy_.load(); }
  // The ConML back-end's command callbacks, or null without a ConML back-end. Valid until the
  // next Initialize.
  ConnMLCmdNotify* GetConnMLCmdNotify();
  // The file system handler of the files and media store, made and initialised for
  // `deviceId` on first use. *out (owned by this handler, valid for its life) or null on
  // failure: ORB_E_ALLOCATION, or the handler's Initialize failure (it is then discarded).
  HRESULT GetFileSystemHandler(std::u16string_view deviceId, IFileSystemHandler** out);
  // Prepares the back-end for a synchronisation: the ConML one queues `items` with
  // `optionsLow`; the SyncML one opens its session on `engineSession` and fills `out`. S_OK
  // without a back-end.
  HRESULT PrepareSync(VARIANT* items, DWORD engineSession, SyncMLRunValues& out,
                      DWORD optionsLow);
  // A synchronisation of `itemCount` client changes begins: every sink advised now gets a
  // notification client; the sink of cookie `notifyId` (0: none) receives the progress.
  HRESULT AnnounceSync(DWORD itemCount, DWORD notifyId);
  // ConML back-end: repeats the completion of its last synchronisation. S_OK otherwise.
  HRESULT RepeatCompletion();
  // The back-end's completion step (ConML first, else SyncML); S_OK without a back-end.
  HRESULT FinishSync();
  // The notification list, for progress reports and change notifications.
  CListOfNotifyClass& NotifyList() { return notifyList_; }
  // Sets the access handler's cancel event, when one is set.
  void SignalCancel();
  // Called by the access handler before it lets this handler go.
  void ClearAccessHandler() { accessHandler_.store(nullptr); }
  // The sink advised with `cookie`, or empty.
  CConnectionPoint::SinkPtr SinkByCookie(DWORD cookie) { return point_.SinkByCookie(cookie); }

 private:
  std::shared_ptr<IStoreBackend> ClientBackend();
  std::shared_ptr<IConnMLStoreBackend> ConnML();
  std::shared_ptr<ISyncMLStoreBackend> SyncML();
  std::shared_ptr<IStoreBackendFactory> Factory();

  CConnectionPoint point_;
  CListOfNotifyClass notifyList_;

  // Guards the back-end pointers and the factory; held only to read or swap them, never
  // across a back-end call.
  CCriticalSection backendLock_;
  std::shared_ptr<IStoreBackendFactory> factory_;
  std::shared_ptr<ISyncMLStoreBackend> syncMLStore_;
  std::shared_ptr<IConnMLStoreBackend> connMLStore_;
  std::unique_ptr<IFileSystemHandler> fileSystemHandler_;
  std::atomic<DWORD> servedBy_{0};
  std::atomic<IStoreHandlerOwner*> accessHandler_{nullptr};  // not owned
};

}  // namespace orbpim
