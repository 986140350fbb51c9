// Folder path operations over a store's folder list (SyncStoreInfo::folders).
//
// A folder path is the chain of folder names from the top of the tree down to the folder,
// joined by "\", without a leading or trailing backslash; the root folder (empty name, no
// parent) adds nothing. These are the phone's folder paths, not file-system paths.
//
// CSyncFolderHelp names folders by their LUID texts (parent: the parent's LUID, empty for
// none). CFolderIdHelp names them by 32-bit ids, as the ConML store keeps them: the
// folder's id in SyncFolderInfo::word1, its parent's in word2 (0 for none).
//
// Each operation holds its class's folder lock for its whole run; the lock is re-entrant,
// so a derived class may hold it around several calls. The lists come from the phone:
// parent links that form a loop end the walk with ORB_E_FOLDER_NOT_FOUND instead of
// running for ever, and no walk costs more than linear time per folder.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "access/store_records.h"
#include "platform/types.h"
#include "runtime/auto_lock.h"

namespace orbpim {

class CSyncFolderHelp {
 public:
  CSyncFolderHelp() = default;
  CSyncFolderHelp(const CSyncFolderHelp&) = delete;
  CSyncFolderHelp& operator=(const CSyncFolderHelp&) = delete;
  virtual ~CSyncFolderHelp() = default;

  // The path of the first folder whose LUID equals `luid` (exact comparison). `*path` is
  // in/out: pass it empty; a non-empty one is taken as the part below the folder. `*index`
  // (optional) receives the folder's position, -1 when it is not found.
  // S_OK; ORB_E_FOLDER_NOT_FOUND (0x80500005) when the LUID or one of the parents is not in
  // the list, or the parents loop (`*path` then holds what was built so far);
  // ORB_E_POINTER (0x80100012) for a null `path`.
  HRESULT FolderPathFromLUID(const std::vector<SyncFolderInfo>& folders, std::u16string_view luid,
                             std::u16string* path, int* index = nullptr);

  // The LUID and position of the first folder that `path` names: by its full path when the
  // store is the bookmarks store or the path holds a backslash, otherwise by its name alone.
  // S_OK; ORB_E_FOLDER_NOT_FOUND when none matches (`*index` -1, `*luid` unchanged);
  // ORB_E_POINTER for a null `luid`.
  HRESULT LUIDFromFolderPath(const SyncStoreInfo& info, std::u16string_view path,
                             std::u16string* luid, int* index = nullptr);

 protected:
  CCriticalSection& FolderLock() { return folderLock_; }

 private:
  CCriticalSection folderLock_;
};

// One entry of the ConML store's known-item map: an item the cache holds, and its folder.
struct KnownItem {
  ULONGLONG itemId = 0;
  DWORD parentId = 0;
};
using KnownItemMap = std::map<ULONGLONG, KnownItem>;

class CFolderIdHelp {
 public:
  CFolderIdHelp() = default;
  CFolderIdHelp(const CFolderIdHelp&) = delete;
  CFolderIdHelp& operator=(const CFolderIdHelp&) = delete;
  virtual ~CFolderIdHelp() = default;

  // As FolderPathFromLUID, by folder id.
  HRESULT FolderPathFromId(const std::vector<SyncFolderInfo>& folders, DWORD id,
                           std::u16string* path);

  // As LUIDFromFolderPath, giving the folder's id.
  HRESULT IdFromFolderPath(const SyncStoreInfo& info, std::u16string_view path, DWORD* id,
                           int* index = nullptr);

  // Removes the folder `id` and every folder below it from `*folders`, and from `*items`
  // (optional) every item in any of them. `*name` (optional) receives the folder's name.
  // S_OK, also when no folder has that id; ORB_E_INVALID_ARGUMENT (0x80100013) for id 0,
  // also when a folder below has id 0 (what was removed until then stays removed);
  // ORB_E_POINTER for a null `folders`.
  HRESULT RemoveFolderTree(std::vector<SyncFolderInfo>* folders, DWORD id, KnownItemMap* items,
                           std::u16string* name = nullptr);

 protected:
  CCriticalSection& FolderLock() { return folderLock_; }

 private:
  CCriticalSection folderLock_;
};

}  // namespace orbpim
