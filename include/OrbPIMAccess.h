// OrbPIMAccess client interface: the interfaces, identifiers and classes a client of the
// component uses, the data store identifiers and the result codes a client meets. Every
// method returns an HRESULT: S_OK (S_FALSE where a method says so), a standard code of the
// COM plumbing (E_POINTER, E_NOINTERFACE, CLASS_E_NOAGGREGATION, CONNECT_E_*), or one of the
// component's own family 0x80100000..0x80800000 (below; a synchronisation may also pass on
// a code of that family that a peer produced). Nothing is thrown across a method.
//
// Ownership follows OLE Automation: [in] arguments stay the caller's; [out] results become
// the caller's (BSTRs freed with SysFreeString, VARIANTs cleared with VariantClear, interface
// pointers released), and are null or empty when the method fails. Texts are BSTRs (UTF-16),
// lists SAFEARRAYs of BSTR, item contents SAFEARRAYs of bytes, data items SAFEARRAYs of
// IUnknown. Every object is free-threaded: its methods may be entered on any thread.
//
// The vtable slot order of each interface is fixed for good; new methods may only ever be
// added after the last one.
#pragma once

#include "platform/oleauto.h"
#include "platform/unknown.h"

namespace orbpim {

// Data store identifiers (`dwTargetDataStore`): one bit per store. Exactly these ten values
// name a store (any other gives ORB_E_INVALID_ARGUMENT); the bits are OR-ed together only in
// the answer of PIMGetSupportedDataStores.
inline constexpr DWORD kStoreContacts = 0x1;
inline constexpr DWORD kStoreCalendar = 0x2;
inline constexpr DWORD kStoreNotes = 0x4;
inline constexpr DWORD kStoreSms = 0x8;
inline constexpr DWORD kStoreMms = 0x10;
inline constexpr DWORD kStoreBookmarks = 0x20;
inline constexpr DWORD kStoreEmail = 0x40;
inline constexpr DWORD kStoreContactGroups = 0x80;
inline constexpr DWORD kStoreLandmarks = 0x400;
// Music, playlists, images and videos; always served over ConML.
inline constexpr DWORD kStoreFilesAndMedia = 0x20000;

inline constexpr DWORD kAllStores = kStoreContacts | kStoreCalendar | kStoreNotes | kStoreSms |
                                    kStoreMms | kStoreBookmarks | kStoreEmail |
                                    kStoreContactGroups | kStoreLandmarks | kStoreFilesAndMedia;

// The component's result codes that a client meets at these interfaces.
// unexpected failure; also every method of a data store handler that was never initialised
// (one a client made itself), and a synchronisation after the access handler's worker ended
inline constexpr HRESULT ORB_E_UNEXPECTED = MakeHResult(0x80100010);
// a required pointer argument is null or unusable, or does not hold data items
inline constexpr HRESULT ORB_E_POINTER = MakeHResult(0x80100012);
// an argument value is not accepted: no device yet, an unknown store or media value, ...
inline constexpr HRESULT ORB_E_INVALID_ARGUMENT = MakeHResult(0x80100013);
// out of memory, or an object, stream or buffer could not be created or filled
inline constexpr HRESULT ORB_E_OUT_OF_MEMORY = MakeHResult(0x80100015);
// the client cancelled (its progress sink returned this code), or a stop arrived
inline constexpr HRESULT ORB_E_CANCELLED = MakeHResult(0x80100020);
// time-out
inline constexpr HRESULT ORB_E_TIMEOUT = MakeHResult(0x80100022);
// the device is not supported or not known, or the store is not allowed at its level
inline constexpr HRESULT ORB_E_DEVICE_NOT_SUPPORTED = MakeHResult(0x80100023);
// the operation or command is not supported here
inline constexpr HRESULT ORB_E_NOT_SUPPORTED = MakeHResult(0x80100024);
// busy: another synchronisation held the access handler too long
inline constexpr HRESULT ORB_E_BUSY = MakeHResult(0x80200005);
// no device connection, or the session is not subscribed or is being released
inline constexpr HRESULT ORB_E_NO_CONNECTION = MakeHResult(0x80200006);
// the synchronisation did not start in time
inline constexpr HRESULT ORB_E_SYNC_NOT_STARTED = MakeHResult(0x80200008);
// a back-end, handler or record object could not be allocated
inline constexpr HRESULT ORB_E_ALLOCATION = MakeHResult(0x80300001);
// a folder or the data folder cannot be found
inline constexpr HRESULT ORB_E_FOLDER_NOT_FOUND = MakeHResult(0x80500005);
// the phone rejected a PC change with status 420 (or ConML -4, -26)
inline constexpr HRESULT ORB_E_PHONE_REJECTED_420 = MakeHResult(0x80700500);
// the phone rejected a PC change with status 413 or 416 (or ConML -40)
inline constexpr HRESULT ORB_E_PHONE_REJECTED_SIZE = MakeHResult(0x80700501);
// the phone rejected a PC change with any other failing status
inline constexpr HRESULT ORB_E_PHONE_REJECTED = MakeHResult(0x80700502);
// the item or store was not found on the phone
inline constexpr HRESULT ORB_E_ITEM_NOT_ON_PHONE = MakeHResult(0x80700503);
// calendar synchronisation is refused for the device's software version
inline constexpr HRESULT ORB_E_CALENDAR_REFUSED = MakeHResult(0x80700515);
// the item was deleted on the phone
inline constexpr HRESULT ORB_E_DELETED_ON_PHONE = MakeHResult(0x80700530);
// no command has been executed yet, or a pending command is unknown
inline constexpr HRESULT ORB_E_NO_COMMAND_EXECUTED = MakeHResult(0x80700534);
// a command is staged and waiting for execution, or was not answered
inline constexpr HRESULT ORB_E_COMMAND_PENDING = MakeHResult(0x80700537);

}  // namespace orbpim

constexpr GUID LIBID_ORBPIMACCESSLib = platform::MakeGuid("{1D03B2D6-E4CA-4C1A-9F5D-62CE35A6987A}");

constexpr IID IID_IOrbPIMAccessHandler = platform::MakeGuid("{0ADA15FF-C272-464D-BC04-17D6AA13E1D6}");
constexpr IID IID_IOrbPIMDataStoreHandler =
    platform::MakeGuid("{66B90A36-2225-4CFA-B92F-954879F0468B}");
constexpr IID IID_IOrbPIMDataStoreHandlerNotify =
    platform::MakeGuid("{B6AC80A0-1AC1-4100-9D26-3B925B428AB8}");
constexpr IID IID_IOrbPIMDataItem = platform::MakeGuid("{54F20E01-0FAD-4FB4-B7E4-45E3FCB1D9C9}");

constexpr CLSID CLSID_OrbPIMAccessHandler =
    platform::MakeGuid("{03CEA99C-7CBF-4034-8AF5-59C2C679B23D}");
constexpr CLSID CLSID_OrbPIMDataStoreHandler =
    platform::MakeGuid("{A01951EE-E7AE-4DA6-B68C-68F7C1E56975}");
constexpr CLSID CLSID_OrbPIMDataItem = platform::MakeGuid("{CFFBB9D5-5FDF-410E-A0B4-7997D1360819}");

// The object a client creates first (CLSID_OrbPIMAccessHandler; may be aggregated). It learns
// of the phone from the connectivity layer; until then it has no device.
struct IOrbPIMAccessHandler : IUnknown {
  // The bit set of data stores the connected phone supports. dwOptions is not used.
  // ORB_E_POINTER for a null out pointer. E-mail and landmarks are never reported, although
  // handlers and synchronisations for them are accepted.
  virtual HRESULT PIMGetSupportedDataStores(DWORD dwOptions, DWORD* pdwSupportedDataStores) = 0;
  // The data store handler of one store for the current phone and data folder: *pp receives
  // one reference to its IUnknown (query it for IOrbPIMDataStoreHandler). The same store,
  // phone and data folder give the same handler; the access handler keeps it alive while it
  // lives. ORB_E_POINTER (null out pointer), ORB_E_INVALID_ARGUMENT (no phone yet, not a
  // store identifier), ORB_E_FOLDER_NOT_FOUND (no data folder), ORB_E_OUT_OF_MEMORY.
  virtual HRESULT PIMGetDataStoreHandler(DWORD dwTargetDataStore, DWORD dwOptions,
                                         IUnknown** ppIOrbPIMDataStoreHandler) = 0;
  // Synchronises one store and blocks until it ends (the caller's thread sends progress to
  // the sink whose cookie is dwSyncNotifyID, from IConnectionPoint::Advise on that store's
  // handler; 0 for none). pVarIUnkDataItems stays the caller's: VT_EMPTY, or VT_ARRAY |
  // VT_UNKNOWN of data items carrying changes, updated in place with their results.
  // dwMedia is 1, 2, 4, 8 or 0x10. Calls of one handler run one at a time. Besides the
  // store's own result: ORB_E_POINTER (bad item array), ORB_E_INVALID_ARGUMENT,
  // ORB_E_CANCELLED, ORB_E_BUSY, ORB_E_NO_CONNECTION, ORB_E_SYNC_NOT_STARTED,
  // ORB_E_FOLDER_NOT_FOUND, ORB_E_CALENDAR_REFUSED, ORB_E_UNEXPECTED.
  virtual HRESULT PIMSynchronize(DWORD dwTargetDataStore, DWORD dwOptions, DWORD dwMedia,
                                 DWORD dwSyncNotifyID, VARIANT* pVarIUnkDataItems) = 0;

 protected:
  ~IOrbPIMAccessHandler() = default;
};

// One store of one phone, served by its back-end; each method returns the back-end's result
// unchanged, ORB_E_UNEXPECTED on a handler that was never initialised (one a client created
// itself), ORB_E_ALLOCATION when a back-end cannot be made. Also a connection point container
// with one connection point, for IOrbPIMDataStoreHandlerNotify.
struct IOrbPIMDataStoreHandler : IUnknown {
  // *pvstrFolders: VT_ARRAY | VT_BSTR, one element per folder.
  virtual HRESULT GetFolderList(DWORD dwOptions, VARIANT* pvstrFolders) = 0;
  // *pvstrLUIDS: VT_ARRAY | VT_BSTR, one item identifier (LUID) per element.
  virtual HRESULT GetLUIDList(DWORD dwOptions, BSTR strFolder, VARIANT* pvstrLUIDS) = 0;
  // *pUnkDataItem: one reference to a new data item for the item.
  virtual HRESULT GetDataItem(DWORD dwOptions, BSTR strLUID, IUnknown** pUnkDataItem) = 0;
  // The item's folder, status word and data, all the caller's.
  virtual HRESULT GetData(BSTR strLUID, BSTR* pstrFolderName, DWORD* pdwStatus,
                          VARIANT* pVarData) = 0;
  // *pbsDevInfo: the device information document.
  virtual HRESULT GetDevInfo(DWORD dwOptions, BSTR* pbsDevInfo) = 0;
  // The store's next synchronisation is a slow one.
  virtual HRESULT SetSlowSyncRequest(DWORD dwOptions) = 0;
  // Files and media only (ORB_E_UNEXPECTED on a store served by SyncML), as AddItem.
  virtual HRESULT DeleteItem(DWORD dwOptions, BSTR strItemName, LONGLONG iItemUID) = 0;
  // Files and media only. *piItemUID, *piFolderUID and *pdwFileLenNeeded are read and
  // written; *pVarMetaData becomes the caller's.
  virtual HRESULT AddItem(DWORD dwOptions, BSTR strItemName, LONGLONG iSize, FILETIME fTime,
                          VARIANT* pVarFileData, BSTR strValue, LONGLONG* piItemUID,
                          LONGLONG* piFolderUID, DWORD* pdwFileLenNeeded,
                          VARIANT* pVarMetaData) = 0;

 protected:
  ~IOrbPIMDataStoreHandler() = default;
};

// Outgoing interface: implemented by the client's sink, advised on a data store handler's
// connection point. Calls come on the component's threads (progress on the thread that runs
// PIMSynchronize, items on one thread per sink); the arguments stay the component's. A sink
// that returns ORB_E_CANCELLED from a progress call cancels the synchronisation.
struct IOrbPIMDataStoreHandlerNotify : IUnknown {
  virtual HRESULT NotifySyncState(DWORD dwStatus, DWORD dwState, DWORD dwValue) = 0;
  virtual HRESULT NotifyAddedItem(BSTR strLUID, BSTR strFolderName, DWORD dwStatus,
                                  VARIANT* pVarData) = 0;
  virtual HRESULT NotifyReplacedItem(BSTR strLUID, BSTR strFolderName, DWORD dwStatus,
                                     VARIANT* pVarData) = 0;
  virtual HRESULT NotifyDeletedItem(BSTR strLUID, BSTR strFolderName, DWORD dwStatus,
                                    VARIANT* pVarData) = 0;
  virtual HRESULT NotifyMovedItem(BSTR strLUID, BSTR strFolderNameSource,
                                  BSTR strFolderNameTarget, DWORD dwStatus,
                                  VARIANT* pVarData) = 0;

 protected:
  ~IOrbPIMDataStoreHandlerNotify() = default;
};

// One item and the change a client stages on it (CLSID_OrbPIMDataItem, never aggregated):
// the item's identity and data, SetNewData to stage a command, and after a synchronisation the
// command's result (ORB_E_NO_COMMAND_EXECUTED before one ran, ORB_E_COMMAND_PENDING while one
// waits; a phone's refusal as ORB_E_PHONE_REJECTED*). Out values become the caller's;
// SetNewData copies what it keeps of VarData.
struct IOrbPIMDataItem : IUnknown {
  virtual HRESULT GetDataItemID(BSTR* pstrID) = 0;
  virtual HRESULT GetData(BSTR* pstrLUID, BSTR* pstrFolderName, DWORD* pdwStatus,
                          VARIANT* pVarData) = 0;
  virtual HRESULT SetNewData(DWORD dwCommand, BSTR strFolderName, DWORD dwStatus,
                             VARIANT VarData) = 0;
  virtual HRESULT GetCommandResult(DWORD* pdwCommand, BSTR* pstrLUID) = 0;

 protected:
  ~IOrbPIMDataItem() = default;
};

ORB_DECLARE_IID(IOrbPIMAccessHandler, IID_IOrbPIMAccessHandler);
ORB_DECLARE_IID(IOrbPIMDataStoreHandler, IID_IOrbPIMDataStoreHandler);
ORB_DECLARE_IID(IOrbPIMDataStoreHandlerNotify, IID_IOrbPIMDataStoreHandlerNotify);
ORB_DECLARE_IID(IOrbPIMDataItem, IID_IOrbPIMDataItem);

// ProgIDs of the three classes (version-dependent forms; the version-independent ones drop ".1").
inline constexpr const char16_t* kProgIdAccessHandler = u"OrbPIMAccess.OrbPIMAccessHandler.1";
inline constexpr const char16_t* kProgIdDataStoreHandler = u"OrbPIMAccess.OrbPIMDataStoreHandler.1";
inline constexpr const char16_t* kProgIdDataItem = u"OrbPIMAccess.OrbPIMDataItem.1";
