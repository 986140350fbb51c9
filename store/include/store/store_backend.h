// What a data store handler asks of the object that serves its store: the SyncML back-end or
// the ConML back-end (one of the two at a time), and, for the files and media store, the file
// system handler. The handler passes the client's calls to these unchanged and returns their
// results unchanged.
//
// Back-ends are made by a factory that the handler's creator (the access handler) passes in;
// a handler without a factory can make none and stays uninitialised.
//
// Contracts shared by every operation here: results are HRESULTs; nothing is thrown out of
// them (the handler guards the call anyway); [in] arguments stay the caller's; [out] results
// follow the OLE Automation rules of the client interface (OrbPIMAccess.h). Each back-end
// guards its own state: the handler calls it from client threads and from the access
// handler's sync worker at the same time, without a lock of its own.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "OrbPIMAccess.h"
#include "platform/oleauto.h"

namespace orbpim {

class COrbPIMDataStoreHandler;
// The command callbacks of the ConML back-end, driven by the ConML sync session.
class ConnMLCmdNotify;
// The access handler's transport of ConML requests (access/conml_transport.h).
class ConnMLPackageNotify;

// The client-facing operations both back-ends answer.
class IStoreBackend {
 public:
  virtual ~IStoreBackend() = default;

  virtual HRESULT GetFolderList(DWORD dwOptions, VARIANT* pvstrFolders) = 0;
  virtual HRESULT GetLUIDList(DWORD dwOptions, BSTR strFolder, VARIANT* pvstrLUIDS) = 0;
  // `dwOptions` is the command the new data item is prepared for.
  virtual HRESULT GetDataItem(DWORD dwOptions, BSTR strLUID, IUnknown** pUnkDataItem) = 0;
  virtual HRESULT GetData(BSTR strLUID, BSTR* pstrFolderName, DWORD* pdwStatus,
                          VARIANT* pVarData) = 0;
  virtual HRESULT GetDevInfo(DWORD dwOptions, BSTR* pbsDevInfo) = 0;
  // The next synchronisation of the store is a slow one.
  virtual HRESULT SetSlowSyncRequest() = 0;

  // The sync type of the next synchronisation: kSyncTypeSlow or kSyncTypeNormal.
  virtual DWORD SyncTypeCode() = 0;
  // The completion step after a synchronisation (flushes the cache and waits for it). Its
  // result is the synchronisation's.
  virtual HRESULT FinishSync() = 0;
};

// The SyncML alert codes a back-end reports as its sync type.
inline constexpr DWORD kSyncTypeNormal = 200;
inline constexpr DWORD kSyncTypeSlow = 201;

class IConnMLStoreBackend : public IStoreBackend {
 public:
  // Opens the store for `storeType` of the phone `deviceId` (cache, state file, folders).
  // `owner` receives progress reports and cancellations; it outlives the back-end.
  // `userProcessId` is the process whose user the data folder was resolved for, or 0.
  virtual HRESULT Init(DWORD storeType, std::u16string_view deviceId,
                       COrbPIMDataStoreHandler* owner, DWORD deviceLevel,
                       DWORD userProcessId) = 0;
  // Turns the client's data items (a VARIANT holding a SAFEARRAY of IUnknown, or anything
  // else for none) into queued commands for the next synchronisation. `options` is the low
  // word of the synchronisation's options.
  virtual HRESULT QueueChanges(VARIANT* items, DWORD options) = 0;
  virtual HRESULT DeleteItem(DWORD dwOptions, BSTR strItemName, LONGLONG iItemUID) = 0;
  virtual HRESULT AddItem(DWORD dwOptions, BSTR strItemName, LONGLONG iSize, FILETIME fTime,
                          VARIANT* pVarFileData, BSTR strValue, LONGLONG* piItemUID,
                          LONGLONG* piFolderUID, DWORD* pdwFileLenNeeded,
                          VARIANT* pVarMetaData) = 0;
  // Repeats the completion step of the last synchronisation.
  virtual HRESULT RepeatCompletion() = 0;
  // The command callbacks for the ConML sync session; owned by the back-end.
  virtual ConnMLCmdNotify* CmdNotify() = 0;
};

// What the SyncML preparation hands to the sync engine's run.
struct SyncMLRunValues {
  DWORD lastSessionStatus = 0;
  std::u16string storeFilePath;
  std::u16string lastAnchor;
  std::u16string lastAnchorAgain;
  DWORD sessionCounter = 0;
  DWORD datastoreSession = 0;  // the engine's opaque handle; 0 when none
  // The content type of the next package (the server-alerted notification type); empty when
  // not known.
  std::u16string contentType;
};

class ISyncMLStoreBackend : public IStoreBackend {
 public:
  // Builds the store for `storeId` of the phone `deviceId`. `handler` receives progress
  // reports and notifications; it outlives the back-end.
  virtual HRESULT Initialise(DWORD storeId, std::u16string_view deviceId,
                             COrbPIMDataStoreHandler* handler, std::u16string_view model,
                             std::u16string_view manufacturer, DWORD deviceLevel,
                             DWORD userProcessId) = 0;
  // Opens a datastore session on `engineSession` and hands it the client's data items.
  // `mode` 2 forces a slow synchronisation. Fills `out` on success.
  virtual HRESULT PrepareSynchronisation(DWORD engineSession, VARIANT* items, DWORD mode,
                                         SyncMLRunValues& out) = 0;
};

// The media file synchronisation of the files and media store.
class IFileSystemHandler {
 public:
  virtual ~IFileSystemHandler() = default;
  // Reads the configuration of the phone `deviceId`.
  virtual HRESULT Initialize(std::u16string_view deviceId) = 0;

  // Runs one ConML sync session of the phone's media data store with `store` as the
  // session's store; the synchronizer that calls Synchronize lends it.
  using MediaSession = std::function<HRESULT(ConnMLCmdNotify& store)>;
  // One media synchronisation: the phone's files into `mediaStore` (the command callbacks of
  // the media files store), every request through `transport`. `medium` is how the phone is
  // connected (3: a fast link, larger file heads), `options` the synchronisation's option
  // word. Blocks until it is over (its own waits end after their time-outs). S_OK, or the
  // failure that ended it; ORB_E_UNEXPECTED (0x80100010) without a store or before
  // Initialize; ORB_E_CANCELLED when the user cancelled.
  virtual HRESULT Synchronize(ConnMLPackageNotify& transport, ConnMLCmdNotify* mediaStore,
                              DWORD medium, DWORD options, const MediaSession& session) = 0;
  // Asks a running Synchronize to stop at its next step. Any thread.
  virtual void Cancel() = 0;
};

// Makes the objects a handler may need. Each call returns a new object, or null when it
// cannot be made (the handler then answers ORB_E_ALLOCATION, 0x80300001). Called from any
// thread.
class IStoreBackendFactory {
 public:
  virtual ~IStoreBackendFactory() = default;
  virtual std::unique_ptr<IConnMLStoreBackend> CreateConnMLStore() = 0;
  virtual std::unique_ptr<ISyncMLStoreBackend> CreateSyncMLStore() = 0;
  virtual std::unique_ptr<IFileSystemHandler> CreateFileSystemHandler() = 0;
};

}  // namespace orbpim
