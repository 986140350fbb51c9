// The phone's media data store follows its files: each song and playlist of the file tree
// is one item (its path inside the item tells which), made, replaced and deleted as the
// phone's user changes the files. What a sync peer put into the store itself stays.
#include <map>

#include "file_format.h"
#include "phone/phone_stores.h"

namespace phone {

void PhoneStores::SyncMediaStores() {
  std::vector<std::u16string> media;
  {
    std::lock_guard<std::mutex> hold(lock_);
    for (const auto& s : stores_)
      if (s.settings.fromFiles) media.push_back(s.settings.name);
  }
  if (media.empty()) return;
  std::lock_guard<std::mutex> one(syncLock_);
  std::map<std::u16string, files::MediaItem, NoCaseLess> wanted;
  for (const TreeFile& f : files_.AllFiles())
    if (auto item = files::MediaItemOf(f)) wanted.emplace(f.path, std::move(*item));
  for (const auto& store : media) {
    const std::string mime = Settings(store)->mime;
    std::map<std::u16string, PhoneItem, NoCaseLess> held;
    for (auto& item : Items(store)) {
      if (item.IsFolder()) continue;
      // Items that name no file of the tree (a sync peer's, or of files on no drive yet) are
      // left alone, unless their file was there at the last pass and went since.
      const auto path = files::MediaItemPath(item.content);
      if (!path || held.count(*path) != 0) continue;
      if (wanted.count(*path) != 0)
        held.emplace(*path, std::move(item));
      else if (mediaPaths_.count(*path) != 0)
        Delete(store, item.id, Origin::User);
    }
    for (const auto& [path, item] : wanted) {
      const auto it = held.find(path);
      if (it == held.end()) {
        PhoneItem made;
        made.parent = item.parent;
        made.mime = mime;
        made.content = item.content;
        Add(store, std::move(made), Origin::User, nullptr);
      } else if (it->second.content != item.content) {
        Replace(store, it->second.id, item.content, std::nullopt, std::nullopt, Origin::User);
      }
    }
  }
  mediaPaths_.clear();
  for (const auto& [path, item] : wanted) mediaPaths_.insert(path);
}

}  // namespace phone
