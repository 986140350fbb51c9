/*
 * Holds one item of a store as a current state and a staged change beside it. InitItem supplies
 * the store description on which the checks and folder lookups rely, and LoadItem fills the
 * current state. SetNewData checks a command and stages its values, GetChange hands them out for
 * execution, and SetResult makes them current on success or records the failure. GetData and
 * GetCommandResult report back to the client. itemLock_ guards the state throughout, and Guard
 * turns exceptions into result codes.
 */
#include "data_item.h"

#include <cstring>
#include <new>
#include <span>
#include <utility>

#include "access/store_ids.h"
#include "orbpim/raise.h"
#include "orbpim/result_codes.h"
#include "orbpim/xml_text.h"
#include "platform/text.h"

namespace orbpim {
namespace {

constexpr DWORD kItemCommands = kCommandAdd | kCommandDelete | kCommandReplace | kCommandMove;
constexpr DWORD kFolderCommands =
    kCommandFolderAdd | kCommandFolderDelete | kCommandFolderReplace | kCommandFolderMove;

bool IsOneCommand(DWORD command) {
  // command & (command - 1) clears the lowest set bit, so it is zero only for a single bit: 4 & 3
  // is 0, but 6 & 5 is 4 and is refused.
  return command != 0 && (command & (command - 1)) == 0 &&
         (command & (kItemCommands | kFolderCommands)) != 0;
}

std::u16string TextOf(LPCOLESTR text) { return std::u16string(platform::ViewOf(text)); }
// The length comes from SysStringLen, which is 0 for a null BSTR, so null reads as empty and
// embedded zeros are kept.
std::u16string TextOf(BSTR text) { return std::u16string(text ? text : u"", SysStringLen(text)); }

// A new BSTR for an [out] argument. Throws std::bad_alloc.
BSTR NewBstr(std::u16string_view text) {
  BSTR b = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  if (b == nullptr) throw std::bad_alloc();
  return b;
}

std::u16string Decimal(DWORD v) {
  std::u16string digits;
  // Digits are taken from the right and put in front: 305 gives 5, 05, 305. The body runs once
  // even for 0, which gives "0".
  do {
    digits.insert(digits.begin(), static_cast<char16_t>(u'0' + v % 10));
    v /= 10;
  } while (v != 0);
  return digits;
}

// The text form of a message status; ORB_E_INVALID_ARGUMENT for any other number.
std::u16string StatusText(DWORD status) {
  switch (status) {
    case kStatusSend:
      return u"send";
    case kStatusRead:
      return u"read";
    case kStatusSent:
      return u"sent";
    case kStatusUnread:
      return u"unread";
    default:
      Raise(ORB_E_INVALID_ARGUMENT);
  }
}

// A VARIANT carries a payload when it is neither empty nor null and its value is not zero.
// Only a byte array's payload is ever read.
bool HasPayload(const VARIANT& v) {
  return v.vt != VT_EMPTY && v.vt != VT_NULL && v.byref != nullptr;
}

}  // namespace

// ---- IOrbPIMDataItem

HRESULT COrbPIMDataItem::GetDataItemID(BSTR* pstrID) {
  return Guard([&] {
    CheckPointer(pstrID);
    CAutoLock lock(itemLock_);
    *pstrID = NewBstr(itemId_);
  });
}

HRESULT COrbPIMDataItem::GetData(BSTR* pstrLUID, BSTR* pstrFolderName, DWORD* pdwStatus,
                                 VARIANT* pVarData) {
  return Guard([&] {
    CheckPointer(pstrLUID);
    CheckPointer(pstrFolderName);
    CheckPointer(pdwStatus);
    CheckPointer(pVarData);
    CAutoLock lock(itemLock_);
    platform::Bstr luid(luid_);
    platform::Bstr folder;
    if (storeInfo_.folderStore) {
      // SetResult leaves the name empty when a command used a folder already known by its id. The
      // path is then looked up here and kept; a failed lookup leaves it empty without failing the
      // call.
      if (folderName_.empty() && !folderId_.empty()) {
        std::u16string path;
        if (SUCCEEDED(FolderPathFromLUID(storeInfo_.folders, folderId_, &path)))
          folderName_ = std::move(path);
      }
      folder = platform::Bstr(folderName_);
    }
    // The MMS 1.2 store carries the status in the first data byte, not in the data.
    const bool statusByte = storeInfo_.mms12 && !storeInfo_.legacyMessages;
    std::span<const BYTE> bytes(data_);
    // Bytes 0, 65, 66 are handed out as status unread and an array of 65, 66.
    if (statusByte && !bytes.empty()) bytes = bytes.subspan(1);
    platform::SafeArrayPtr array;
    if (!bytes.empty()) Check(BytesToSafeArray(bytes.data(), static_cast<DWORD>(bytes.size()), &array));

    // Everything is made: hand it out.
    *pstrLUID = luid.Detach();
    // Outputs that do not apply to the store are left as the caller passed them, here the folder
    // name and below the status.
    if (storeInfo_.folderStore) *pstrFolderName = folder.Detach();
    if (storeInfo_.legacyMessages) {
      *pdwStatus = StatusNumber(statusText_);
    } else if (statusByte && !data_.empty()) {
      *pdwStatus = data_[0] == 0 ? kStatusUnread : kStatusRead;
    }
    VariantInit(pVarData);
    // Without content the VARIANT stays VT_EMPTY.
    if (array) {
      pVarData->vt = VT_ARRAY | VT_UI1;
      pVarData->parray = array.Detach();
    }
  });
}

HRESULT COrbPIMDataItem::SetNewData(DWORD dwCommand, BSTR strFolderName, DWORD dwStatus,
                                    VARIANT VarData) {
  CAutoLock lock(itemLock_);
  if (dwCommand == kCommandAcceptStaged) {
    // Accepting makes the staged name, status and data current without waiting for SetResult; the
    // pending command and the result stay as they are.
    return Guard([&] {
      folderName_ = newFolderName_;
      statusText_ = newStatusText_;
      data_ = std::move(newData_);
      newData_.clear();
    });
  }
  // The earlier staged values and result are dropped before the new command is checked, so a
  // refused call does not bring them back.
  ClearStaged();
  executedCommand_ = 0;
  resultLuid_.clear();
  result_ = S_OK;
  HRESULT hr = Guard([&] { Stage(dwCommand, strFolderName, dwStatus, VarData); });
  // Stage may have filled some fields before it raised. With result_ at S_OK and no executed
  // command, GetCommandResult then answers ORB_E_NO_COMMAND_EXECUTED.
  if (FAILED(hr)) {
    ClearStaged();
    result_ = S_OK;
    return hr;
  }
  result_ = ORB_E_COMMAND_PENDING;
  return S_OK;
}

void COrbPIMDataItem::Stage(DWORD command, BSTR strFolderName, DWORD status,
                            const VARIANT& varData) {
  if (!IsOneCommand(command) || (storeInfo_.supportedCommands & command) == 0)
    Raise(ORB_E_NOT_SUPPORTED);
  const bool isAdd = command == kCommandAdd || command == kCommandFolderAdd;
  // An add needs an item without a LUID and every other command needs one that has it.
  if (isAdd != luid_.empty()) Raise(ORB_E_NOT_SUPPORTED);
  pendingCommand_ = command;

  int folderIndex = -1;
  if (!storeInfo_.folderStore) {
    // A null BSTR and an empty one are the same text.
    if (SysStringLen(strFolderName) != 0) Raise(ORB_E_NO_FOLDERS_IN_STORE);
  } else {
    folderIndex = StageFolder(command, strFolderName);
  }

  if (command == kCommandDelete || command == kCommandMove) {
    // Only an empty VARIANT: what it would carry is never looked at.
    if (varData.vt != VT_EMPTY) Raise(ORB_E_NOT_SUPPORTED);
    return;
  }
  const bool calendarFolder = storeInfo_.storeId == kStoreCalendar &&
                              (command == kCommandFolderAdd || command == kCommandFolderReplace);
  const bool takesContent = command == kCommandAdd || command == kCommandReplace ||
                            (calendarFolder && HasPayload(varData));
  // Folder commands outside the calendar store end here, and whatever the VARIANT holds is
  // ignored.
  if (!takesContent) return;

  const BYTE statusByte = StageStatus(command, status, folderIndex);
  const bool prefixStatus = storeInfo_.mms12;
  if (HasPayload(varData)) {
    if (varData.vt != (VT_ARRAY | VT_UI1)) Raise(ORB_E_INVALID_ARGUMENT);
    std::vector<BYTE> bytes;
    HRESULT hr = platform::ReadByteArray(varData.parray, bytes);
    if (hr == E_OUTOFMEMORY) Raise(ORB_E_OUT_OF_MEMORY);
    // Emptiness is tested before the status byte goes in front; afterwards an empty array would
    // look like one byte of content.
    if (FAILED(hr) || bytes.empty()) Raise(ORB_E_INVALID_ARGUMENT);
    if (prefixStatus) bytes.insert(bytes.begin(), statusByte);
    newData_ = std::move(bytes);
    return;
  }
  // Without content a replace in a store that keeps a status is a status change.
  if (command != kCommandReplace || !KeepsStatus()) Raise(ORB_E_TOO_SHORT);
  // Here the status travels as text in newStatusText_. The content is staged again in full because
  // SetResult replaces data_ with newData_.
  if (storeInfo_.legacyMessages) {
    newData_ = data_;
  } else {
    // A single byte marks a status change; SetResult recognises it by the size and keeps the
    // content.
    newData_.assign(1, statusByte);
  }
}

// Sets newFolderId_, and newFolderName_ only for a path the store does not know yet. Returns the
// index of a folder found in storeInfo_.folders, which StageStatus uses to look up the allowed
// statuses, or -1 when there is none.
int COrbPIMDataItem::StageFolder(DWORD command, BSTR strFolderName) {
  const bool given = strFolderName != nullptr;
  std::u16string path = TextOf(strFolderName);
  // One closing backslash is dropped, so "Work\" means "Work". A lone backslash is kept and then
  // refused as a leading one.
  if (path.size() > 1 && path.back() == u'\\') path.pop_back();
  if (!path.empty() && path.front() == u'\\') Raise(ORB_E_FOLDER_INVALID);
  if (storeInfo_.folders.empty()) Raise(ORB_E_UNEXPECTED);

  const DWORD store = storeInfo_.storeId;
  const bool emptyMeansRoot =
      store == kStoreBookmarks || store == kStoreEmail || store == kStoreFilesAndMedia;
  // A null name never means the root, whatever the store; an empty one does so only in the three
  // stores above.
  if (!given || (path.empty() && !emptyMeansRoot)) {
    // No folder: the item stays where it is, which only some commands allow.
    if (command != kCommandReplace && command != kCommandDelete &&
        command != kCommandFolderDelete)
      Raise(ORB_E_FOLDER_INVALID);
    newFolderId_ = folderId_;
    return -1;
  }

  std::u16string found;
  int index = -1;
  if (SUCCEEDED(LUIDFromFolderPath(storeInfo_, path, &found, &index))) {
    switch (command) {
      case kCommandDelete:
      case kCommandReplace:
        // A replace or delete may name the item's folder but not another one, since neither moves
        // the item.
        if (found != folderId_) Raise(ORB_E_NOT_SUPPORTED);
        break;
      case kCommandMove:
        if (found == folderId_) Raise(ORB_E_MOVE_TO_SAME_FOLDER);
        break;
      case kCommandFolderAdd:
      case kCommandFolderReplace:
        Raise(ORB_E_FOLDER_EXISTS);
      case kCommandFolderMove:
        if (found == folderId_) Raise(ORB_E_FOLDER_EXISTS);
        break;
      default:  // add, folder delete
        break;
    }
    // newFolderName_ stays empty: the id is enough, and GetData finds the path from it later.
    newFolderId_ = std::move(found);
    return index;
  }

  // From here on the path is unknown to the store. An empty one is a root that could not be found,
  // and no folder can be created under that name.
  if (path.empty()) Raise(ORB_E_NOT_SUPPORTED);
  newFolderName_ = path;
  switch (command) {
    case kCommandFolderReplace:
      newFolderId_ = folderId_;  // renamed where it is
      return -1;
    case kCommandFolderAdd:
      newFolderId_ = kParentCreatedInBatch;
      return -1;
    case kCommandFolderDelete:
      Raise(ORB_E_FOLDER_NOT_FOUND);
    case kCommandAdd:
      if ((storeInfo_.supportedCommands & kCommandFolderAdd) != 0) {
        // The folder is created together with the item.
        newFolderId_ = kParentCreatedInBatch;
        return -1;
      }
      break;
    default:
      break;
  }
  if (path == folderName_) Raise(ORB_E_UNEXPECTED);
  Raise(ORB_E_FOLDER_INVALID);
}

// Checks the status and returns the byte for stores that keep it in front of the data: 0 for
// unread, 1 otherwise. In a legacy message store the status is staged as text instead.
BYTE COrbPIMDataItem::StageStatus(DWORD command, DWORD status, int folderIndex) {
  BYTE statusByte = 1;
  if (!KeepsStatus()) return statusByte;
  // 0 names no status: it is never allowed, and with a replace it keeps the current one.
  bool allowed = status != 0;
  if (allowed && folderIndex >= 0) {
    // The target folder's contentCommands holds one bit for each status it accepts. Without a
    // known folder, the branch below refuses only kStatusSend.
    allowed = (storeInfo_.folders[static_cast<std::size_t>(folderIndex)].contentCommands &
               status) != 0;
  } else if (allowed) {
    allowed = status != kStatusSend;
  }
  if (!allowed) {
    // Only a replace with status 0 gets past this point, and it carries the current status over.
    if (status != 0 || command != kCommandReplace) Raise(ORB_E_INVALID_ARGUMENT);
    if (storeInfo_.mms12 && !data_.empty()) {
      statusByte = data_[0];
    } else {
      newStatusText_ = statusText_;
    }
    return statusByte;
  }
  if (storeInfo_.legacyMessages) {
    newStatusText_ = StatusText(status);
  } else {
    statusByte = status == kStatusUnread ? 0 : 1;
  }
  return statusByte;
}

HRESULT COrbPIMDataItem::GetCommandResult(DWORD* pdwCommand, BSTR* pstrLUID) {
  return Guard([&]() -> HRESULT {
    CAutoLock lock(itemLock_);
    if (pstrLUID != nullptr) {
      *pstrLUID = (!resultLuid_.empty() || !luid_.empty()) ? NewBstr(resultLuid_) : nullptr;
    }
    if (pdwCommand != nullptr) *pdwCommand = executedCommand_;
    // A failure code in result_ is returned even when nothing was executed; only a non-failing one
    // becomes ORB_E_NO_COMMAND_EXECUTED.
    if (executedCommand_ == 0 && !FAILED(result_)) return ORB_E_NO_COMMAND_EXECUTED;
    return result_;
  });
}

HRESULT COrbPIMDataItem::InitItem(LPCOLESTR itemId, const SyncStoreInfo* storeInfo) {
  if (itemId == nullptr || storeInfo == nullptr) return ORB_E_POINTER;
  CAutoLock lock(itemLock_);
  HRESULT hr = Guard([&] {
    // The copy is completed before anything is stored, so a failed allocation leaves the old store
    // description and id in place.
    SyncStoreInfo copy = *storeInfo;
    // Folders the ConML store names by number get their numbers as texts.
    for (SyncFolderInfo& f : copy.folders) {
      if (f.luid.empty() && f.word1 != 0) f.luid = Decimal(f.word1);
      if (f.parentLuid.empty() && f.word2 != 0) f.parentLuid = Decimal(f.word2);
    }
    std::u16string id = TextOf(itemId);
    storeInfo_ = std::move(copy);
    itemId_ = std::move(id);
  });
  // Whatever went wrong above, the caller sees ORB_E_POINTER.
  if (FAILED(hr)) return ORB_E_POINTER;
  executedCommand_ = 0;
  resultLuid_.clear();
  result_ = S_OK;
  return S_OK;
}

// ---- IOrbPIMDataItemInternal

HRESULT COrbPIMDataItem::LoadItem(LPCOLESTR luid, LPCOLESTR folderName, LPCOLESTR folderId,
                                  LPCOLESTR statusText, DWORD dataLength, const BYTE* data,
                                  HRESULT initialResult, DWORD clearStaged) {
  return Guard([&] {
    if (platform::Utf16Length(luid) == 0) Raise(ORB_E_INVALID_ARGUMENT);
    if (dataLength != 0 && data == nullptr) Raise(ORB_E_POINTER);
    // Everything is copied before anything changes.
    std::vector<BYTE> bytes;
    try {
      bytes.assign(data, data + dataLength);
    } catch (const std::bad_alloc&) {
      Raise(ORB_E_OUT_OF_MEMORY);
    }
    std::u16string newLuid = TextOf(luid), newFolder = TextOf(folderName),
                   newFolderId = TextOf(folderId), newStatus = TextOf(statusText);
    CAutoLock lock(itemLock_);
    luid_ = std::move(newLuid);
    folderName_ = std::move(newFolder);
    folderId_ = std::move(newFolderId);
    statusText_ = std::move(newStatus);
    data_ = std::move(bytes);
    // Only the value 1 drops the staged change; with any other value it survives the load and can
    // still be fetched by GetChange.
    if (clearStaged == 1) {
      ClearStaged();
      pendingCommand_ = 0;
    }
    executedCommand_ = 0;
    resultLuid_.clear();
    result_ = initialResult;
  });
}

HRESULT COrbPIMDataItem::GetChange(DWORD* command, BSTR* luid, BSTR* folderPath,
                                   BSTR* parentText, BSTR* statusText, DWORD* dataLength,
                                   BYTE** data) {
  if (command == nullptr || luid == nullptr || folderPath == nullptr || parentText == nullptr ||
      statusText == nullptr || dataLength == nullptr || data == nullptr)
    return ORB_E_POINTER;
  CAutoLock lock(itemLock_);
  // With nothing pending, the error is also stored, so a later GetCommandResult reports it.
  if (pendingCommand_ == 0) {
    result_ = ORB_E_INVALID_ARGUMENT;
    return ORB_E_INVALID_ARGUMENT;
  }
  // Results are built in owners that free them on failure; the caller's pointers are written only
  // once everything has succeeded.
  platform::Bstr outLuid, outFolder, outParent, outStatus;
  HeapBlock block;
  DWORD length = 0;
  bool documentMade = false;
  HRESULT hr = Guard([&] {
    // An item being added has no LUID yet, so the output is null for the two add commands.
    if (pendingCommand_ != kCommandAdd && pendingCommand_ != kCommandFolderAdd)
      outLuid.Attach(NewBstr(luid_));
    outFolder.Attach(NewBstr(newFolderName_));
    outParent.Attach(NewBstr(newFolderId_));
    if (!newStatusText_.empty()) outStatus.Attach(NewBstr(newStatusText_));
    // The block is one byte longer than its content: a zero that ends it.
    auto nulTerminated = [&](const void* bytes, std::size_t size) {
      // The reported length leaves out the closing zero: 3 bytes of content give a 4-byte block
      // and a length of 3.
      length = static_cast<DWORD>(size);
      block = HeapCopy(size + 1, nullptr);
      std::memcpy(block.get(), bytes, size);
    };
    if (pendingCommand_ == kCommandFolderAdd || pendingCommand_ == kCommandFolderReplace) {
      // Set before the document is built, so that a failure in building it also lands in result_.
      documentMade = true;
      const std::string document = FolderDocument();
      nulTerminated(document.data(), document.size());
    } else if (!newData_.empty()) {
      nulTerminated(newData_.data(), newData_.size());
    }
  });
  if (hr == ORB_E_UNEXPECTED) hr = ORB_E_OUT_OF_MEMORY;  // the only unexpected: no memory
  if (FAILED(hr)) {
    if (documentMade) result_ = hr;
    return hr;
  }
  *command = pendingCommand_;
  *luid = outLuid.Detach();
  *folderPath = outFolder.Detach();
  *parentText = outParent.Detach();
  *statusText = outStatus.Detach();
  *dataLength = length;
  *data = block.release();
  return S_OK;
}

std::string COrbPIMDataItem::FolderDocument() const {
  // Only the part after the last backslash is the folder's own name: "Private\Work" gives "Work",
  // and a path without one is taken whole.
  const std::size_t cut = newFolderName_.rfind(u'\\');
  const std::u16string_view leaf = cut == std::u16string::npos
                                       ? std::u16string_view(newFolderName_)
                                       : std::u16string_view(newFolderName_).substr(cut + 1);
  if (leaf.empty()) Raise(ORB_E_INVALID_ARGUMENT);
  const std::u16string name = XmlEscaped(leaf);

  std::u16string document;
  if (storeInfo_.storeId != kStoreCalendar) {
    // The limit applies to the escaped text: "A&B" becomes "A&amp;B" and counts as 7 characters.
    if (name.size() > kMaxFolderLeafChars) Raise(ORB_E_FOLDER_NAME_TOO_LONG);
    document = u"<Folder><name>" + name +
               u"</name><created>20050101T000000</created><modified>20050101T000000</modified>"
               u"</Folder>";
  } else if (newData_.empty()) {
    if (name.size() > kMaxCalendarLeafChars) Raise(ORB_E_FOLDER_NAME_TOO_LONG);
    document = u"<Folder><name>" + name +
               u"</name><created>20100215T092351Z</created><Ext><XNam>X-KELTO-UID</XNam><XVal>" +
               itemId_ +
               u"</XVal></Ext><Ext><XNam>X-KELTO-COLOR</XNam><XVal>#00ff00</XVal></Ext><Ext>"
               u"<XNam>X-KELTO-OWNER</XNam><XVal>myself</XVal></Ext><Ext><XNam>"
               u"X-KELTO-SYNCSTATUS</XNam><XVal>1</XVal></Ext></Folder>";
  } else {
    // The client wrote the calendar's folder document itself, as UTF-16 text.
    if (newData_.size() > kMaxCalendarDocumentBytes) Raise(ORB_E_FOLDER_NAME_TOO_LONG);
    // Each pair of bytes is one code unit, low byte first: 0x41, 0x00 gives "A". Reading stops at
    // a zero unit, and an odd last byte is ignored.
    for (std::size_t i = 0; i + 1 < newData_.size(); i += 2) {
      const char16_t unit = static_cast<char16_t>(newData_[i] | (newData_[i + 1] << 8));
      if (unit == 0) break;
      document.push_back(unit);
    }
  }
  // Counted in UTF-16 units, before the conversion to UTF-8 can make the text longer.
  if (document.size() > kMaxFolderDocumentChars) Raise(ORB_E_FOLDER_NAME_TOO_LONG);
  return platform::Utf16ToUtf8(document);
}

HRESULT COrbPIMDataItem::SetResult(LPCOLESTR luid, HRESULT hr) {
  return Guard([&] {
    CAutoLock lock(itemLock_);
    // A null LUID means that the item keeps the one it has. The copy is needed because
    // ClearCurrent may empty luid_ below.
    std::u16string reported = luid != nullptr ? TextOf(luid) : luid_;
    const DWORD command = pendingCommand_;
    executedCommand_ = command;
    resultLuid_ = reported;
    result_ = hr;
    if (FAILED(hr)) {
      // A delete of something the phone no longer has is done.
      if (hr == ORB_E_DELETED_ON_PHONE && command == kCommandDelete) {
        ClearStaged();
        pendingCommand_ = 0;
        ClearCurrent();
        result_ = S_OK;
      }
      // After any other failure the staged values and the pending command stay, so GetChange can
      // hand the same change out again. The call itself still returns S_OK.
      return;
    }
    switch (command) {
      case kCommandAdd:
      case kCommandReplace:
        luid_ = reported;
        // Empty when the folder was already known; folderId_ then identifies it.
        folderName_ = newFolderName_;
        folderId_ = newFolderId_;
        statusText_ = newStatusText_;
        if (storeInfo_.mms12 && newData_.size() == 1 && !data_.empty()) {
          // A status change carries the status byte alone: the content stays.
          data_[0] = newData_[0];
        } else {
          data_ = std::move(newData_);
        }
        break;
      case kCommandDelete:
        ClearCurrent();
        break;
      case kCommandMove:
        // A move changes only the place; status and data stay.
        folderName_ = newFolderName_;
        folderId_ = newFolderId_;
        break;
      default:  // folder commands: only the result
        break;
    }
    // Done: handing the item to the next synchronisation must not send it again.
    ClearStaged();
    pendingCommand_ = 0;
  });
}

// The staged strings and data; the staged command stays (a refused SetNewData keeps it).
void COrbPIMDataItem::ClearStaged() {
  newFolderName_.clear();
  newFolderId_.clear();
  newStatusText_.clear();
  newData_.clear();
}

void COrbPIMDataItem::ClearCurrent() {
  // Without a LUID the item counts as new again, so the next command it accepts must be an add.
  luid_.clear();
  folderName_.clear();
  folderId_.clear();
  statusText_.clear();
  data_.clear();
}

}  // namespace orbpim
