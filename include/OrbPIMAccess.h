// OrbPIMAccess client interface: the interfaces, identifiers and classes a client of the
// component uses. Every method returns an HRESULT; see the result codes in
// orbpim/result_codes.h. Texts are BSTRs (UTF-16), lists SAFEARRAYs of BSTR, item contents
// SAFEARRAYs of bytes, data items SAFEARRAYs of IUnknown, all under OLE Automation ownership
// rules: [in] arguments stay the caller's, [out] results become the caller's.
//
// The vtable slot order of each interface is fixed for good; new methods may only ever be
// added after the last one.
#pragma once

#include "platform/oleauto.h"
#include "platform/unknown.h"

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

struct IOrbPIMAccessHandler : IUnknown {
  // The bit set of data stores the connected phone supports. dwOptions is not used.
  virtual HRESULT PIMGetSupportedDataStores(DWORD dwOptions, DWORD* pdwSupportedDataStores) = 0;
  // The data store handler of one store for the current phone and data folder.
  virtual HRESULT PIMGetDataStoreHandler(DWORD dwTargetDataStore, DWORD dwOptions,
                                         IUnknown** ppIOrbPIMDataStoreHandler) = 0;
  // Synchronises one store; pVarIUnkDataItems is empty or an array of data items carrying
  // changes, updated in place with their results.
  virtual HRESULT PIMSynchronize(DWORD dwTargetDataStore, DWORD dwOptions, DWORD dwMedia,
                                 DWORD dwSyncNotifyID, VARIANT* pVarIUnkDataItems) = 0;

 protected:
  ~IOrbPIMAccessHandler() = default;
};

struct IOrbPIMDataStoreHandler : IUnknown {
  virtual HRESULT GetFolderList(DWORD dwOptions, VARIANT* pvstrFolders) = 0;
  virtual HRESULT GetLUIDList(DWORD dwOptions, BSTR strFolder, VARIANT* pvstrLUIDS) = 0;
  virtual HRESULT GetDataItem(DWORD dwOptions, BSTR strLUID, IUnknown** pUnkDataItem) = 0;
  virtual HRESULT GetData(BSTR strLUID, BSTR* pstrFolderName, DWORD* pdwStatus,
                          VARIANT* pVarData) = 0;
  virtual HRESULT GetDevInfo(DWORD dwOptions, BSTR* pbsDevInfo) = 0;
  virtual HRESULT SetSlowSyncRequest(DWORD dwOptions) = 0;
  virtual HRESULT DeleteItem(DWORD dwOptions, BSTR strItemName, LONGLONG iItemUID) = 0;
  virtual HRESULT AddItem(DWORD dwOptions, BSTR strItemName, LONGLONG iSize, FILETIME fTime,
                          VARIANT* pVarFileData, BSTR strValue, LONGLONG* piItemUID,
                          LONGLONG* piFolderUID, DWORD* pdwFileLenNeeded,
                          VARIANT* pVarMetaData) = 0;

 protected:
  ~IOrbPIMDataStoreHandler() = default;
};

// Outgoing interface: implemented by the client's sink, advised on a data store handler's
// connection point.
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
