// The records that describe one store and the items the phone holds in it, shared by both
// back-ends, the data item and the folder helpers. The state file (state_file_format.h)
// persists SyncItemRecord and SyncAnchorState.
//
// Plain values: no locks inside; each owner guards them with its store lock.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/types.h"

namespace orbpim {

// Command bits of SyncStoreInfo::supportedCommands and of a folder's command masks.
inline constexpr DWORD kCommandAdd = 0x1;
inline constexpr DWORD kCommandDelete = 0x2;
inline constexpr DWORD kCommandReplace = 0x4;
inline constexpr DWORD kCommandMove = 0x8;
inline constexpr DWORD kCommandFolderAdd = 0x10000;
inline constexpr DWORD kCommandFolderDelete = 0x20000;
inline constexpr DWORD kCommandFolderReplace = 0x40000;
inline constexpr DWORD kCommandFolderMove = 0x80000;
inline constexpr DWORD kDefaultSupportedCommands = kCommandAdd | kCommandDelete | kCommandReplace;

// One folder of a store's folder list.
struct SyncFolderInfo {
  std::u16string name;
  std::u16string luid;
  std::u16string parentLuid;
  // 0 in the SyncML store; the ConML store keeps the folder's 32-bit id in word1 and its
  // parent's in word2.
  DWORD word1 = 0;
  DWORD word2 = 0;
  DWORD ownCommands = 0;      // command bits for the folder itself
  DWORD contentCommands = 0;  // command bits for what it contains
};

// One per store object of a back-end.
struct SyncStoreInfo {
  DWORD storeId = 0;  // the store bit (store_ids.h)
  DWORD supportedCommands = kDefaultSupportedCommands;
  bool folderStore = false;     // the store has folders
  bool legacyMessages = false;  // SMS or MMS store spoken to in SyncML 1.0 or 1.1
  bool mms12 = false;           // MMS store spoken to in SyncML 1.2
  // 1 = SyncML 1.0, 2 = 1.1, 4 = 1.2 (a copy of the SyncML store's); 0 in the ConML store.
  DWORD syncmlVersion = 0;
  // The "Version" of the store's profile object (bookmarks and e-mail only; else 0).
  double profileVersion = 0;
  std::vector<SyncFolderInfo> folders;  // predefined and known folders, in list order
};

// Flags of SyncItemRecord. Only kItemFolder is stored in the state file; the others live in
// memory for one session.
inline constexpr DWORD kItemNotConfirmed = 0x1;  // not confirmed by the phone in this session
inline constexpr DWORD kItemCreatedInSession = 0x4;
inline constexpr DWORD kItemClientChangePending = 0x8;  // a client change for this LUID waits
inline constexpr DWORD kItemRemoveAtSessionEnd = 0x10;
inline constexpr DWORD kItemFolder = 0x10000000;
inline constexpr DWORD kStoredItemFlags = kItemFolder;

inline constexpr DWORD kItemRecordMarker = 48;

// One item or folder the phone holds.
struct SyncItemRecord {
  DWORD marker = kItemRecordMarker;  // record size marker, always 48
  DWORD flags = 0;
  std::u16string luid;    // never empty
  std::u16string status;  // messages: "read", "unread", "sent", "send"
  std::u16string secondText;
  std::u16string parentLuid;  // the parent folder's LUID
  DWORD word1 = 0;
  DWORD word2 = 0;
  std::vector<BYTE> data;  // its size is the record's data length

  friend bool operator==(const SyncItemRecord&, const SyncItemRecord&) = default;
};

// Last session status values of SyncAnchorState::status.
inline constexpr DWORD kSessionEndedWell = 200;
inline constexpr DWORD kSessionNeedsSlowSync = 201;

// An anchor field: 30 UTF-16 code units (60 bytes), zero-filled after the text.
inline constexpr std::size_t kAnchorUnits = 30;
using AnchorField = std::array<char16_t, kAnchorUnits>;

// The header fields of a store state file, in memory.
struct SyncAnchorState {
  DWORD reserved1 = 0;
  DWORD reserved2 = 0;
  DWORD status = 0;  // kSessionEndedWell or kSessionNeedsSlowSync
  DWORD reserved3 = 0;
  DWORD sessionCounter = 0;
  AnchorField anchorA{};  // the last sync anchor
  AnchorField anchorB{};
  DWORD recordCount = 0;

  friend bool operator==(const SyncAnchorState&, const SyncAnchorState&) = default;
};

// The text of an anchor field: its units up to the first zero.
inline std::u16string AnchorText(const AnchorField& field) {
  auto end = std::find(field.begin(), field.end(), u'\0');
  return std::u16string(field.begin(), end);
}

// Writes `text` into an anchor field, cut to 30 units, the rest zero-filled.
inline void SetAnchorText(AnchorField& field, std::u16string_view text) {
  field.fill(u'\0');
  std::copy_n(text.begin(), std::min(text.size(), kAnchorUnits), field.begin());
}

}  // namespace orbpim
