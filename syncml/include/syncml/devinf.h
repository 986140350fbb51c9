// The SyncML device information (DevInf) document of a SyncML store: it describes the PC and
// the one data store a store object serves. It is built once when the store initialises and
// handed as it stands to the sync engine and to clients (GetDevInfo).
//
// The texts are fixed templates; only the named fields are filled in. There are no line
// breaks: every piece of the templates stands directly after the one before, preceded by its
// own number of tab characters (U+0009), and the peers' parsers see exactly these bytes, so
// keep the tabs when changing anything here.
//
// SyncML 1.2 (version code 4 or any code other than 1 and 2), the PC is the server:
//   <?xml version="1.0" ?><DevInf>\t<VerDTD>1.2</VerDTD>\t<Man>{manufacturer}</Man>
//   \t<Mod>Deskmate</Mod>\t<FwV>20071206</FwV>\t<SwV>6.0</SwV>\t<HwV>20071206</HwV>
//   \t<DevID>{server id}</DevID>\t<DevTyp>server</DevTyp>\t<UTC/>\t<SupportLargeObjs/>
//   \t<SupportNumberOfChanges/>\t{DataStore}</DevInf>
// SyncML 1.0 (code 1) and 1.1 (code 2), the PC is a client of type PC:
//   <?xml version="1.0" ?><DevInf>\t<VerDTD>1.0|1.1</VerDTD>\t<DevID>Deskmate Data Sync</DevID>
//   \t<DevTyp>PC</DevTyp>\t<Man>{manufacturer}</Man>\t<Mod>Deskmate</Mod>\t<SwV>6.0</SwV>
//   \t<SupportNumberOfChanges/>\t<SupportLargeObjs/>\t{DataStore}</DevInf>
// DataStore (the Rx lines are left out for a calendar on level 21 or higher):
//   \t<DataStore>\t<SourceRef>{ref}</SourceRef>\t<MaxGUIDSize>8</MaxGUIDSize>
//   \t<Rx-Pref>\t\t<CTType>{type}</CTType>\t\t<VerCT>{v}</VerCT>\t</Rx-Pref>
//   \t<Rx>\t\t<CTType>{type}</CTType>\t\t<VerCT>{v}</VerCT>\t</Rx>
//   \t<Tx-Pref>\t\t<CTType>{type}</CTType>\t\t<VerCT>{v}</VerCT>\t</Tx-Pref>
//   \t{text after Tx-Pref}\t<SyncCap>\t\t<SyncType>1</SyncType>\t\t<SyncType>2</SyncType>
//   \t\t<SyncType>5</SyncType>\t\t<SyncType>6</SyncType>\t\t<SyncType>7</SyncType>
//   \t</SyncCap>\t{text after SyncCap}</DataStore>
// Versions are written with one decimal ("2.1", "1.0", "1.2").
//
// The manufacturer and the server id come from the phone and its sync profile: they are
// written as element content with XML's markup characters escaped, so that any text gives a
// well-formed document; a text without them stands unchanged. The document is never cut
// short, however long those texts are.
//
// All functions are pure and thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/types.h"

namespace orbpim {

// SyncML version codes of a SyncML store.
inline constexpr LONG kSyncMLVersion10 = 1;
inline constexpr LONG kSyncMLVersion11 = 2;
inline constexpr LONG kSyncMLVersion12 = 4;

// Codes other than 1 and 2 are spoken as 1.2.
inline constexpr bool IsSyncML12(LONG versionCode) {
  return versionCode != kSyncMLVersion10 && versionCode != kSyncMLVersion11;
}

inline constexpr char16_t kFolderContentType[] = u"application/vnd.omads-folder+xml";

// One content type with its version, as a DataStore element announces it.
struct DevInfContentType {
  std::u16string type;
  double version = 0;

  bool operator==(const DevInfContentType&) const = default;
};

// The fields of one DataStore element.
struct DevInfDataStore {
  std::u16string sourceRef;
  DevInfContentType rxPref;
  std::optional<DevInfContentType> rx;  // no Rx element when empty
  DevInfContentType txPref;
  std::u16string afterTxPref;   // XML fragment, written as it stands
  std::u16string afterSyncCap;  // XML fragment, written as it stands

  bool operator==(const DevInfDataStore&) const = default;
};

// The fixed fragments that the store kinds put after Tx-Pref or SyncCap.
inline constexpr char16_t kDevInfBookmarkExtension[] =
    u"<Tx><CTType>application/vnd.omads-folder+xml</CTType><VerCT>1.2</VerCT></Tx>"
    u"<SupportHierarchicalSync/><CTCap><CTType>text/x-vbookmark</CTType><VerCT>1.0</VerCT>"
    u"<Property><PropName>read</PropName><DataType>bool</DataType><MaxOccur>1</MaxOccur>"
    u"<DisplayName>Read</DisplayName></Property></CTCap>";
inline constexpr char16_t kDevInfSmsCapability[] =
    u"<CTCap><CTType>text/x-vMessage</CTType><VerCT>1.0</VerCT><Property><PropName>read"
    u"</PropName><DataType>bool</DataType><DisplayName>Read</DisplayName></Property></CTCap>";
inline constexpr char16_t kDevInfMmsCapability[] =
    u"<CTCap><CTType>application/vnd.wap.mms-message</CTType><VerCT>1.0</VerCT><Property>"
    u"<PropName>read</PropName><DataType>bool</DataType><DisplayName>Read</DisplayName>"
    u"</Property></CTCap>";
inline constexpr char16_t kDevInfMessageFolderText[] =
    u"<Tx><CTType>application/vnd.omads-folder+xml</CTType><VerCT>1.0</VerCT></Tx>"
    u"<SupportHierarchicalSync/>";
inline constexpr char16_t kDevInfMessageFolderTextNoCommands[] = u"<SupportHierarchicalSync/>";

// The DataStore fields of a SyncML store: its formats by store id (kStoreContacts ...
// kStoreContactGroups of access/store_ids.h), the phone's `deviceLevel`, the store's SyncML
// version code and, for SMS and MMS, whether the store has the folder commands (a MyFolders
// folder on a 1.2 phone). Raises ORB_E_NOT_SUPPORTED (0x80100024) for a store that is not
// spoken to over SyncML (landmarks, media files, anything else). Throws std::bad_alloc.
DevInfDataStore SyncMLDataStoreFields(DWORD storeId, std::u16string_view sourceRef,
                                      DWORD deviceLevel, LONG versionCode,
                                      bool folderCommands);

// The DataStore element text of `fields`. Throws std::bad_alloc.
std::u16string FormatDevInfDataStore(const DevInfDataStore& fields);

// The whole document: the template chosen by `versionCode`, with the phone's manufacturer,
// the store's server id (written only in the 1.2 template) and the DataStore element text.
// Throws std::bad_alloc.
std::u16string FormatDevInfDocument(LONG versionCode, std::u16string_view manufacturer,
                                    std::u16string_view serverId,
                                    std::u16string_view dataStoreText);

// Both steps for a SyncML store, as its initialisation runs them: S_OK with the document in
// `*document`, ORB_E_NOT_SUPPORTED for a store without SyncML, ORB_E_OUT_OF_MEMORY
// (0x80100015) when memory runs out. `*document` is untouched on failure. Never throws.
HRESULT BuildSyncMLDevInf(DWORD storeId, std::u16string_view sourceRef, DWORD deviceLevel,
                          LONG versionCode, bool folderCommands,
                          std::u16string_view manufacturer, std::u16string_view serverId,
                          std::u16string* document) noexcept;

}  // namespace orbpim
