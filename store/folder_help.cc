#include "store/folder_help.h"

#include <unordered_map>
#include <utility>

#include "access/store_ids.h"
#include "orbpim/raise.h"
#include "orbpim/result_codes.h"

namespace orbpim {
namespace {

constexpr char16_t kFolderSeparator = u'\\';

// How a folder list names its folders: by LUID text or by 32-bit id.
struct ByLuid {
  using Key = std::u16string_view;
  static Key KeyOf(const SyncFolderInfo& f) { return f.luid; }
  static Key ParentOf(const SyncFolderInfo& f) { return f.parentLuid; }
  static bool HasParent(const SyncFolderInfo& f) { return !f.parentLuid.empty(); }
};

struct ById {
  using Key = DWORD;
  static Key KeyOf(const SyncFolderInfo& f) { return f.word1; }
  static Key ParentOf(const SyncFolderInfo& f) { return f.word2; }
  static bool HasParent(const SyncFolderInfo& f) { return f.word2 != 0; }
};

// The position of the first folder of each key, made once per operation so that a walk
// costs one lookup per level.
template <class Names>
class FolderIndex {
 public:
  explicit FolderIndex(const std::vector<SyncFolderInfo>& folders) : folders_(folders) {
    for (std::size_t i = 0; i < folders.size(); ++i)
      positions_.try_emplace(Names::KeyOf(folders[i]), i);
  }

  // Builds the path of the folder `key` in front of `*path` (see FolderPathFromLUID). Each
  // level either starts the path (while it is still empty) or puts its name and a
  // backslash in front; the pieces are joined once at the end.
  HRESULT PathOf(typename Names::Key key, std::u16string* path, int* index) const {
    if (index != nullptr) *index = -1;
    struct Piece {
      std::u16string_view name;
      bool separator;
    };
    std::vector<Piece> pieces;
    bool empty = path->empty();
    auto finish = [&](HRESULT hr) {
      std::u16string front;
      for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
        front += it->name;
        if (it->separator) front += kFolderSeparator;
      }
      path->insert(0, front);
      return hr;
    };
    // A chain longer than the list visits some folder twice: the parent links loop.
    for (std::size_t level = 0; level < folders_.size(); ++level) {
      auto found = positions_.find(key);
      if (found == positions_.end()) return finish(ORB_E_FOLDER_NOT_FOUND);
      const SyncFolderInfo& folder = folders_[found->second];
      if (empty) {
        pieces.push_back({folder.name, false});
        empty = folder.name.empty();
        if (level == 0 && index != nullptr) *index = static_cast<int>(found->second);
      } else if (!folder.name.empty() || Names::HasParent(folder)) {
        pieces.push_back({folder.name, true});
      }
      if (!Names::HasParent(folder)) return finish(S_OK);
      key = Names::ParentOf(folder);
    }
    return finish(ORB_E_FOLDER_NOT_FOUND);
  }

  // The position of the first folder that `path` names, or -1.
  int Find(const SyncStoreInfo& info, std::u16string_view path) const {
    const bool byFullPath =
        info.storeId == kStoreBookmarks || path.find(kFolderSeparator) != std::u16string_view::npos;
    for (std::size_t i = 0; i < folders_.size(); ++i) {
      const SyncFolderInfo& folder = folders_[i];
      if (!byFullPath) {
        if (folder.name == path) return static_cast<int>(i);
        continue;
      }
      std::u16string full;
      if (SUCCEEDED(PathOf(Names::KeyOf(folder), &full, nullptr)) && full == path) {
        return static_cast<int>(i);
      }
    }
    return -1;
  }

 private:
  const std::vector<SyncFolderInfo>& folders_;
  std::unordered_map<typename Names::Key, std::size_t> positions_;
};

void RemoveItemsOf(KnownItemMap* items, DWORD folderId) {
  if (items == nullptr) return;
  std::erase_if(*items,
                [folderId](const auto& entry) { return entry.second.parentId == folderId; });
}

}  // namespace

HRESULT CSyncFolderHelp::FolderPathFromLUID(const std::vector<SyncFolderInfo>& folders,
                                            std::u16string_view luid, std::u16string* path,
                                            int* index) {
  return Guard([&] {
    if (index != nullptr) *index = -1;
    CheckPointer(path);
    CAutoLock lock(folderLock_);
    return FolderIndex<ByLuid>(folders).PathOf(luid, path, index);
  });
}

HRESULT CSyncFolderHelp::LUIDFromFolderPath(const SyncStoreInfo& info, std::u16string_view path,
                                            std::u16string* luid, int* index) {
  return Guard([&]() -> HRESULT {
    if (index != nullptr) *index = -1;
    CheckPointer(luid);
    CAutoLock lock(folderLock_);
    const int found = FolderIndex<ByLuid>(info.folders).Find(info, path);
    if (found < 0) return ORB_E_FOLDER_NOT_FOUND;
    *luid = info.folders[static_cast<std::size_t>(found)].luid;
    if (index != nullptr) *index = found;
    return S_OK;
  });
}

HRESULT CFolderIdHelp::FolderPathFromId(const std::vector<SyncFolderInfo>& folders, DWORD id,
                                        std::u16string* path) {
  return Guard([&] {
    CheckPointer(path);
    CAutoLock lock(folderLock_);
    return FolderIndex<ById>(folders).PathOf(id, path, nullptr);
  });
}

HRESULT CFolderIdHelp::IdFromFolderPath(const SyncStoreInfo& info, std::u16string_view path,
                                        DWORD* id, int* index) {
  return Guard([&]() -> HRESULT {
    if (index != nullptr) *index = -1;
    CheckPointer(id);
    CAutoLock lock(folderLock_);
    const int found = FolderIndex<ById>(info.folders).Find(info, path);
    if (found < 0) return ORB_E_FOLDER_NOT_FOUND;
    *id = info.folders[static_cast<std::size_t>(found)].word1;
    if (index != nullptr) *index = found;
    return S_OK;
  });
}

HRESULT CFolderIdHelp::RemoveFolderTree(std::vector<SyncFolderInfo>* folders, DWORD id,
                                        KnownItemMap* items, std::u16string* name) {
  return Guard([&]() -> HRESULT {
    CheckPointer(folders);
    if (id == 0) return ORB_E_INVALID_ARGUMENT;
    CAutoLock lock(folderLock_);
    // The walk of each folder in the tree, deepest last. A child's subtree is removed before
    // its parent's walk goes on, and that walk then starts again from the top of the list.
    // Every child is removed from the list before it is walked, so loops end.
    struct Walk {
      DWORD id;
      std::size_t position;
    };
    std::vector<Walk> walks{{id, 0}};
    while (!walks.empty()) {
      Walk& walk = walks.back();
      if (walk.position >= folders->size()) {
        walks.pop_back();
        if (!walks.empty()) walks.back().position = 0;
        continue;
      }
      auto at = folders->begin() + static_cast<std::ptrdiff_t>(walk.position);
      if (at->word1 == walk.id) {
        if (walks.size() == 1 && name != nullptr) *name = at->name;
        const DWORD removed = walk.id;
        folders->erase(at);
        RemoveItemsOf(items, removed);
        continue;
      }
      if (at->word2 == walk.id) {
        const DWORD child = at->word1;
        folders->erase(at);
        RemoveItemsOf(items, child);
        if (child == 0) return ORB_E_INVALID_ARGUMENT;
        walks.push_back({child, 0});  // `walk` is not used past this point
        continue;
      }
      ++walk.position;
    }
    return S_OK;
  });
}

}  // namespace orbpim
