/*
 * Keeps the phone's data stores in memory beside its file tree. Under lock_, each change to an
 * item takes the next number of its store and stamps the item with it and with who made the
 * change; a deleted item leaves a tombstone with its stamps. ChangesSince compares those stamps
 * with a number a peer has reached, so no log of changes is needed. The changing methods let go of
 * lock_ before they call the listener through Changed. Save writes stores and files as one JSON
 * text, and Load checks such a text in full before it puts it in place.
 */
#include "phone/phone_stores.h"

#include <algorithm>
#include <deque>

#include "connectivity/layer_codes.h"
#include "files/file_format.h"
#include "json_read.h"
#include "platform/text.h"

namespace phone {
namespace {

using json_read::Json;
using json_read::Number;
using json_read::Hex;
using json_read::ProfileError;

constexpr int kStateVersion = 1;

// The key is looked for first because operator[] on a const Json has no defined result for an
// absent key. The bound given to Number makes the cast lossless.
std::uint32_t U32(const Json& v, const char* key, const std::string& what) {
  if (!v.contains(key)) throw ProfileError(what + ": no " + key);
  return static_cast<std::uint32_t>(Number(v[key], what + "." + key, UINT32_MAX));
}

}  // namespace

// Two lower-case digits for each byte, high half first: the byte 0x3A becomes "3a". No bytes give
// an empty text.
std::string json_read::Hex(const std::vector<BYTE>& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (BYTE b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

// An order for map and set keys: two names whose comparison gives 0 are one key, so an insert
// under another spelling finds the entry already there.
bool NoCaseLess::operator()(std::u16string_view a, std::u16string_view b) const {
  return platform::AsciiCompareNoCase(a, b) < 0;
}

// The profile's items are stamped 1, 2, 3 and so on as the user's additions, so a peer that asks
// for changes since 0 is told of them as added.
PhoneStores::PhoneStores(const std::vector<PhoneStore>& stores,
                         const std::vector<PhoneDrive>& drives)
    : files_(drives) {
  stores_.reserve(stores.size());
  for (const auto& p : stores) {
    Store s;
    s.settings = p;
    // The items live in Store::items alone; the settings that callers get to see through Settings
    // carry none.
    s.settings.items.clear();
    for (const auto& i : p.items) {
      Tracked t;
      t.item.id = i.id;
      t.item.parent = i.parent;
      t.item.mime = i.mime;
      t.item.content = i.content;
      if (p.statusByte) t.item.status = i.status.value_or(0);
      t.added = {++s.seq, Origin::User};
      // Stays past the highest id of the profile: after items 5 and 9 it is at least 10.
      s.nextId = std::max(s.nextId, i.id + 1);
      s.items[i.id] = std::move(t);
    }
    stores_.push_back(std::move(s));
  }
  // The first pass makes the items of the files the profile brought. It is called without lock_,
  // which it takes itself, also through Items, Add and Delete.
  SyncMediaStores();
  // The stores are fitted to the files before the listener hears of the change, so that it finds
  // both in step.
  files_.OnChanged([this] {
    SyncMediaStores();
    Changed();
  });
}

// The caller must hold lock_ and may use the result only while it does. Names are compared
// exactly, case included; an unknown name gives null.
PhoneStores::Store* PhoneStores::Locked(std::u16string_view name) {
  for (auto& s : stores_)
    if (s.settings.name == name) return &s;
  return nullptr;
}

const PhoneStores::Store* PhoneStores::Locked(std::u16string_view name) const {
  // The cast is harmless: the other overload only searches, and its result is handed on as const.
  return const_cast<PhoneStores*>(this)->Locked(name);
}

void PhoneStores::OnChanged(std::function<void()> changed) { changed_ = std::move(changed); }

// Call this with lock_ released: a listener that reads the stores takes lock_ itself, and a
// std::mutex cannot be locked twice by one thread.
void PhoneStores::Changed() {
  if (changed_) changed_();
}

namespace {
StoreInfo InfoOf(const PhoneStore& p) { return {p.name, p.type, p.provider, p.context}; }
}  // namespace

std::vector<StoreInfo> PhoneStores::List() const {
  std::lock_guard<std::mutex> hold(lock_);
  std::vector<StoreInfo> out;
  for (const auto& s : stores_) out.push_back(InfoOf(s.settings));
  return out;
}

std::optional<StoreInfo> PhoneStores::Find(std::u16string_view name) const {
  std::lock_guard<std::mutex> hold(lock_);
  const Store* s = Locked(name);
  if (s == nullptr) return std::nullopt;
  return InfoOf(s->settings);
}

// Where several stores share a type, the first in the profile's order is found.
std::optional<StoreInfo> PhoneStores::FindByType(std::uint32_t type) const {
  std::lock_guard<std::mutex> hold(lock_);
  for (const auto& s : stores_)
    if (s.settings.type == type) return InfoOf(s.settings);
  return std::nullopt;
}

// Provider and name must both fit: a store of that name under another provider is not found.
std::optional<StoreInfo> PhoneStores::FindOpen(std::uint32_t provider,
                                               std::u16string_view name) const {
  std::lock_guard<std::mutex> hold(lock_);
  for (const auto& s : stores_)
    if (s.settings.provider == provider && s.settings.name == name) return InfoOf(s.settings);
  return std::nullopt;
}

// The pointer is used after the lock is gone, as SyncMediaStores does for the mime type. That
// holds because stores_ does not grow after the constructor and Load leaves the settings
// untouched.
const PhoneStore* PhoneStores::Settings(std::u16string_view store) const {
  std::lock_guard<std::mutex> hold(lock_);
  const Store* s = Locked(store);
  return s == nullptr ? nullptr : &s->settings;
}

// The root and the fixed folders count as folders without having an item, so looking in items
// alone would miss them. The caller holds lock_.
bool PhoneStores::IsFolderOf(const Store& s, std::uint32_t id) {
  if (id == s.settings.rootParent) return true;
  const auto& fixed = s.settings.fixedFolders;
  if (std::find(fixed.begin(), fixed.end(), id) != fixed.end()) return true;
  auto it = s.items.find(id);
  return it != s.items.end() && it->second.item.IsFolder();
}

// Whether `id` is `folder` or lies somewhere below it.
bool PhoneStores::Holds(const Store& s, std::uint32_t folder, std::uint32_t id) {
  // Parents only ever point at folders that exist, and no folder lies below itself, so the
  // walk ends; the bound guards a state that breaks that anyway.
  for (std::size_t steps = 0; steps <= s.items.size(); ++steps) {
    // Tested before the lookup, so a folder holds itself. With folder 7 inside folder 3, and 3
    // below a root that is no item, asking whether 3 holds 7 goes from 7 to 3 and is true; asking
    // whether 7 holds 3 goes from 3 to the root, finds no item and is false.
    if (id == folder) return true;
    auto it = s.items.find(id);
    if (it == s.items.end()) return false;
    id = it->second.item.parent;
  }
  return false;
}

// Item id 0 asks for a free id, which is returned through newId if that is not null. A given id
// must be one the store has never used: a deleted one is refused too, or it would be present and
// have a tombstone at once, a state Load rejects.
HRESULT PhoneStores::Add(std::u16string_view store, PhoneItem item, Origin origin,
                         std::uint32_t* newId) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    Store* s = Locked(store);
    if (s == nullptr) return E_INVALIDARG;
    // The parent must already be there, so a folder has to be added before what it holds.
    if (!IsFolderOf(*s, item.parent)) return connectivity::CONN_E_NOT_FOUND;
    if (item.id == 0) {
      // The next id that names nothing yet: not the root, not a fixed folder.
      while (s->nextId != 0 && IsFolderOf(*s, s->nextId)) ++s->nextId;
      if (s->nextId == 0) return E_OUTOFMEMORY;  // every id was given
      item.id = s->nextId;
    } else if (s->items.count(item.id) != 0 || s->deleted.count(item.id) != 0 ||
               IsFolderOf(*s, item.id)) {
      return E_INVALIDARG;
    }
    // Keeps the rule that an item has a status exactly when its store has status bytes: a missing
    // one becomes 0, an unwanted one is dropped.
    if (s->settings.statusByte && !item.status) item.status = 0;
    if (!s->settings.statusByte) item.status.reset();
    const std::uint32_t id = item.id;
    Tracked t;
    t.item = std::move(item);
    t.added = {++s->seq, origin};
    s->items[id] = std::move(t);
    // A given id can jump ahead: with nextId 10, adding item 20 makes it 21, and 10 to 19 are not
    // handed out later. After id 0xFFFFFFFF the sum wraps to 0, which stays and tells later calls
    // that no id is left to choose.
    if (id >= s->nextId && s->nextId != 0) s->nextId = id + 1;
    if (newId != nullptr) *newId = id;
  }
  Changed();
  return S_OK;
}

// An absent mime or status leaves the old value. A status for a store without status bytes is
// ignored here, while SetStatus refuses it.
HRESULT PhoneStores::Replace(std::u16string_view store, std::uint32_t id, std::vector<BYTE> content,
                             std::optional<std::string> mime, std::optional<std::uint8_t> status,
                             Origin origin) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    Store* s = Locked(store);
    if (s == nullptr) return E_INVALIDARG;
    auto it = s->items.find(id);
    if (it == s->items.end()) return connectivity::CONN_E_NOT_FOUND;
    PhoneItem& item = it->second.item;
    item.content = std::move(content);
    if (mime) item.mime = std::move(*mime);
    if (status && s->settings.statusByte) item.status = *status;
    it->second.replaced = {++s->seq, origin};
    // The content stamp takes the same number as the replace. SetStatus leaves it alone, and this
    // difference is how ChangesSince knows a mere status change.
    it->second.content = it->second.replaced;
  }
  Changed();
  return S_OK;
}

HRESULT PhoneStores::SetStatus(std::u16string_view store, std::uint32_t id, std::uint8_t status,
                               Origin origin) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    Store* s = Locked(store);
    if (s == nullptr || !s->settings.statusByte) return E_INVALIDARG;
    auto it = s->items.find(id);
    if (it == s->items.end()) return connectivity::CONN_E_NOT_FOUND;
    it->second.item.status = status;
    it->second.replaced = {++s->seq, origin};
  }
  Changed();
  return S_OK;
}

// Deleting a folder deletes all below it in one step: with items 4 and 5 in folder 3, all three
// get tombstones with the same number.
HRESULT PhoneStores::Delete(std::u16string_view store, std::uint32_t id, Origin origin) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    Store* s = Locked(store);
    if (s == nullptr) return E_INVALIDARG;
    if (s->items.count(id) == 0) return connectivity::CONN_E_NOT_FOUND;
    // The folder and what it holds, found breadth first.
    std::vector<std::uint32_t> gone{id};
    // Walked by index because the list grows inside the loop, which would invalidate iterators.
    for (std::size_t i = 0; i < gone.size(); ++i) {
      if (!s->items.at(gone[i]).item.IsFolder()) continue;
      for (const auto& [other, t] : s->items)
        if (t.item.parent == gone[i] && other != gone[i]) gone.push_back(other);
    }
    const Stamp deleted{++s->seq, origin};
    for (std::uint32_t g : gone) {
      auto it = s->items.find(g);
      if (it == s->items.end()) continue;
      // The stamp of the addition is kept with that of the deletion, as ChangesSince needs both to
      // decide whether a peer ever knew the item.
      s->deleted[g] = Tombstone{it->second.item.IsFolder(), it->second.added, deleted};
      s->items.erase(it);
    }
  }
  Changed();
  return S_OK;
}

HRESULT PhoneStores::Move(std::u16string_view store, std::uint32_t id, std::uint32_t parent,
                          Origin origin) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    Store* s = Locked(store);
    if (s == nullptr) return E_INVALIDARG;
    auto it = s->items.find(id);
    if (it == s->items.end() || !IsFolderOf(*s, parent)) return connectivity::CONN_E_NOT_FOUND;
    // A folder must not go into itself or into a folder below it: the branch would be cut off from
    // the root and the walk up the parents would run in a circle. Other items hold nothing, so
    // they need no check.
    if (it->second.item.IsFolder() && Holds(*s, id, parent)) return E_INVALIDARG;
    it->second.item.parent = parent;
    it->second.moved = {++s->seq, origin};
  }
  Changed();
  return S_OK;
}

std::optional<PhoneItem> PhoneStores::Item(std::u16string_view store, std::uint32_t id) const {
  std::lock_guard<std::mutex> hold(lock_);
  const Store* s = Locked(store);
  if (s == nullptr) return std::nullopt;
  auto it = s->items.find(id);
  if (it == s->items.end()) return std::nullopt;
  return it->second.item;
}

// A copy, so the caller can change the store while going through it; SyncMediaStores deletes items
// that way. An unknown store looks like an empty one.
std::vector<PhoneItem> PhoneStores::Items(std::u16string_view store) const {
  std::lock_guard<std::mutex> hold(lock_);
  std::vector<PhoneItem> out;
  const Store* s = Locked(store);
  if (s == nullptr) return out;
  out.reserve(s->items.size());
  for (const auto& [id, t] : s->items) out.push_back(t.item);
  return out;
}

// The number of the store's latest change. Given later to ChangesSince as `since`, it leaves out
// all that had happened by then.
std::uint64_t PhoneStores::Sequence(std::u16string_view store) const {
  std::lock_guard<std::mutex> hold(lock_);
  const Store* s = Locked(store);
  return s == nullptr ? 0 : s->seq;
}

namespace {

// Folders before what they hold (by depth, then id), then the other items by id; ids that
// are not there last, as given.
template <class Items>
void OrderAdded(const Items& items, std::vector<std::uint32_t>* ids) {
  // Counts the items from this one up to the root, which itself is no item: a folder in the root
  // has depth 1, one inside it depth 2. With folder 4 inside folder 9 and a plain item 20, the ids
  // 4, 20, 9 are put in the order 9, 4, 20. The bound ends the walk if parents form a circle.
  const auto depth = [&](std::uint32_t id) {
    std::size_t d = 0;
    for (auto it = items.find(id); it != items.end() && d <= items.size();
         it = items.find(it->second.item.parent))
      ++d;
    return d;
  };
  std::vector<std::pair<std::size_t, std::uint32_t>> folders;
  std::vector<std::uint32_t> rest, absent;
  for (std::uint32_t id : *ids) {
    auto it = items.find(id);
    if (it == items.end())
      absent.push_back(id);
    else if (it->second.item.IsFolder())
      folders.emplace_back(depth(id), id);
    else
      rest.push_back(id);
  }
  std::sort(folders.begin(), folders.end());
  std::sort(rest.begin(), rest.end());
  ids->clear();
  for (const auto& f : folders) ids->push_back(f.second);
  ids->insert(ids->end(), rest.begin(), rest.end());
  ids->insert(ids->end(), absent.begin(), absent.end());
}

}  // namespace

// The peer's own changes are left out, so they are not sent back to it. A present item is in one
// of added, replaced and moved, the first that applies: one both added and replaced since then is
// just added, as the peer gets its current content anyway.
ChangeSet PhoneStores::ChangesSince(std::u16string_view store, std::uint64_t since,
                                    Origin peer) const {
  std::lock_guard<std::mutex> hold(lock_);
  ChangeSet out;
  const Store* s = Locked(store);
  if (s == nullptr) return out;
  const auto by = [&](const Stamp& st) { return st.seq > since && st.origin != peer; };
  for (const auto& [id, t] : s->items) {
    if (by(t.added))
      out.added.push_back(id);
    else if (by(t.replaced)) {
      out.replaced.push_back(id);
      // These ids are in `replaced` as well. With the content stamped 5 and a status set at 8,
      // both by others than the peer, since 6 gives a status-only change; since 4 gives a full
      // replace.
      if (!by(t.content)) out.statusOnly.push_back(id);
    }
    else if (by(t.moved))
      out.moved.push_back(id);
  }
  OrderAdded(s->items, &out.added);
  for (const auto& [id, t] : s->deleted) {
    // A deletion is told only to a peer that can know the item. One the user added at 5 and
    // deleted at 8 is passed over for since 4, but listed for since 6. An item the peer added
    // itself counts as known whatever its number.
    const bool seen = t.added.seq <= since || t.added.origin == peer;
    if (!by(t.deleted) || !seen) continue;
    (t.folder ? out.deletedFolders : out.deletedItems).push_back(id);
  }
  return out;
}

// Lists each present item as added, whoever made it and whenever; tombstones play no part.
ChangeSet PhoneStores::Everything(std::u16string_view store) const {
  std::lock_guard<std::mutex> hold(lock_);
  ChangeSet out;
  const Store* s = Locked(store);
  if (s == nullptr) return out;
  for (const auto& [id, t] : s->items) out.added.push_back(id);
  OrderAdded(s->items, &out.added);
  return out;
}

void PhoneStores::Order(std::u16string_view store, std::vector<std::uint32_t>* ids) const {
  std::lock_guard<std::mutex> hold(lock_);
  const Store* s = Locked(store);
  if (s != nullptr) OrderAdded(s->items, ids);
}

ConmlState PhoneStores::Conml(std::u16string_view store) const {
  std::lock_guard<std::mutex> hold(lock_);
  const Store* s = Locked(store);
  return s == nullptr ? ConmlState{} : s->conml;
}

// Takes no change number: this state is no item, so ChangesSince does not report it. The listener
// is still told.
void PhoneStores::SetConml(std::u16string_view store, const ConmlState& state) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    Store* s = Locked(store);
    if (s == nullptr) return;
    s->conml = state;
  }
  Changed();
}

// The file methods do not take lock_: the callback given to files_ in the constructor runs
// SyncMediaStores, which needs it.
void PhoneStores::PutFile(std::u16string_view path, std::vector<BYTE> bytes) {
  files_.Put(path, StoredFile{std::move(bytes), files::ListingTimeNow(), u"RWD", {}});
}

// A missing file gives nullopt, an empty one an empty vector.
std::optional<std::vector<BYTE>> PhoneStores::GetFile(std::u16string_view path) const {
  auto file = files_.File(path);
  if (!file) return std::nullopt;
  return std::move(file->content);
}

bool PhoneStores::RemoveFile(std::u16string_view path) { return files_.Remove(path); }

// ---- JSON ----------------------------------------------------------------------------------

namespace {

// The bytes go in as text only if they are valid UTF-8, since dump() throws on a string that is
// not. The bytes 41 42 give "content": "AB", the single byte FF gives "contentHex": "ff".
void PutContent(Json* j, const std::vector<BYTE>& content) {
  const std::string_view text(reinterpret_cast<const char*>(content.data()), content.size());
  if (platform::TryUtf8ToUtf16(text))
    (*j)["content"] = std::string(text);
  else
    (*j)["contentHex"] = Hex(content);
}

Json StampJson(std::uint64_t seq, Origin origin) {
  // The origin is written as its number, so the values of Origin are part of the saved format and
  // must not be reordered.
  return Json::array({seq, static_cast<int>(origin)});
}

}  // namespace

// For looking at a store: without stamps, tombstones and the next id, the result is not something
// Load accepts.
HRESULT PhoneStores::Dump(std::u16string_view store, std::string* json) const {
  std::lock_guard<std::mutex> hold(lock_);
  const Store* s = Locked(store);
  if (s == nullptr || json == nullptr) return E_INVALIDARG;
  Json out;
  out["name"] = platform::Utf16ToUtf8(s->settings.name);
  out["type"] = s->settings.type;
  out["provider"] = s->settings.provider;
  out["context"] = s->settings.context;
  Json items = Json::array();
  for (const auto& [id, t] : s->items) {
    Json i;
    i["id"] = id;
    i["parent"] = t.item.parent;
    i["mime"] = t.item.mime;
    if (t.item.status) i["status"] = *t.item.status;
    PutContent(&i, t.item.content);
    items.push_back(std::move(i));
  }
  out["items"] = std::move(items);
  *json = out.dump();
  return S_OK;
}

// One lock over the whole walk, so all the stores are saved as of the same moment.
std::string PhoneStores::Save() const {
  std::lock_guard<std::mutex> hold(lock_);
  Json out;
  out["version"] = kStateVersion;
  Json stores = Json::array();
  for (const auto& s : stores_) {
    Json j;
    j["name"] = platform::Utf16ToUtf8(s.settings.name);
    j["seq"] = s.seq;
    j["nextId"] = s.nextId;
    Json items = Json::array();
    for (const auto& [id, t] : s.items) {
      Json i;
      i["id"] = id;
      i["parent"] = t.item.parent;
      i["mime"] = t.item.mime;
      if (t.item.status) i["status"] = *t.item.status;
      // In hexadecimal even for plain text, unlike Dump, so that Load has one form to read and
      // gets back the exact bytes.
      i["contentHex"] = Hex(t.item.content);
      i["added"] = StampJson(t.added.seq, t.added.origin);
      i["replaced"] = StampJson(t.replaced.seq, t.replaced.origin);
      i["contentChanged"] = StampJson(t.content.seq, t.content.origin);
      i["moved"] = StampJson(t.moved.seq, t.moved.origin);
      items.push_back(std::move(i));
    }
    j["items"] = std::move(items);
    Json deleted = Json::array();
    for (const auto& [id, t] : s.deleted) {
      deleted.push_back({{"id", id},
                         {"folder", t.folder},
                         {"added", StampJson(t.added.seq, t.added.origin)},
                         {"deleted", StampJson(t.deleted.seq, t.deleted.origin)}});
    }
    j["deleted"] = std::move(deleted);
    Json carried = Json::array();
    // Written as a list of pairs, because the keys of a JSON object can only be texts.
    for (const auto& [id, list] : s.conml.carried) carried.push_back(Json::array({id, list}));
    j["conml"] = {{"anchor", s.conml.anchor}, {"base", s.conml.base},
                  {"reset", s.conml.reset},   {"closes", s.conml.closes},
                  {"epoch", s.conml.epoch},   {"carried", std::move(carried)}};
    stores.push_back(std::move(j));
  }
  out["stores"] = std::move(stores);
  // Parsed again so that the tree is nested in the document and not a quoted text. This runs with
  // lock_ held, so saving the files must not call back into the stores.
  out["fileTree"] = Json::parse(files_.Save());
  return out.dump();
}

// All is read into a copy and checked there; a state with something wrong in it throws before the
// first change, and the phone stays as it was. A store the state does not mention keeps its
// present items.
HRESULT PhoneStores::Load(std::string_view json, std::string* error) {
  try {
    const Json in = Json::parse(json);
    if (!in.is_object() || in.value("version", 0) != kStateVersion)
      throw ProfileError("state: not a phone state of version 1");
    // No stamp may be ahead of its store's number: later changes would get smaller numbers than
    // it, and ChangesSince would report them wrongly.
    const auto stamp = [](const Json& v, std::uint64_t max, const std::string& what) {
      if (!v.is_array() || v.size() != 2) throw ProfileError(what + ": not a stamp");
      const auto seq = Number(v[0], what, max);
      const auto origin = Number(v[1], what, 2);
      return Stamp{seq, static_cast<Origin>(origin)};
    };
    std::unique_lock<std::mutex> hold(lock_);
    std::vector<Store> next = stores_;
    for (const auto& j : in.at("stores")) {
      const std::u16string name = json_read::Text(j.at("name"), "state.name");
      Store* s = nullptr;
      for (auto& candidate : next)
        if (candidate.settings.name == name) s = &candidate;
      if (s == nullptr) throw ProfileError("state: no store " + j["name"].get<std::string>());
      const std::string what = "state." + j["name"].get<std::string>();
      // Read before the items, whose stamps are checked against it. The limit leaves room for
      // counting on.
      s->seq = Number(j.at("seq"), what + ".seq", UINT64_MAX / 2);
      s->nextId = U32(j, "nextId", what);
      s->items.clear();
      s->deleted.clear();
      for (const auto& i : j.at("items")) {
        Tracked t;
        t.item.id = U32(i, "id", what);
        t.item.parent = U32(i, "parent", what);
        t.item.mime = i.at("mime").get<std::string>();
        if (i.contains("status"))
          t.item.status = static_cast<std::uint8_t>(Number(i["status"], what, 0xFF));
        t.item.content = json_read::HexBytes(i.at("contentHex"), what);
        t.added = stamp(i.at("added"), s->seq, what);
        t.replaced = stamp(i.at("replaced"), s->seq, what);
        // A state saved before content stamps were kept: every replace counts as one of the
        // content.
        t.content = i.contains("contentChanged") ? stamp(i["contentChanged"], s->seq, what)
                                                 : t.replaced;
        t.moved = stamp(i.at("moved"), s->seq, what);
        // Add hands out nextId without looking for a plain item there, so an item at or past it
        // could later be overwritten.
        if (t.item.id >= s->nextId || !s->items.emplace(t.item.id, t).second)
          throw ProfileError(what + ": item ids repeat or pass the next id");
      }
      // Only after all items are read, as an item may be listed before its folder. Circles are
      // refused here too, which the walks up the parents rely on.
      for (const auto& [id, t] : s->items)
        if (!IsFolderOf(*s, t.item.parent) || (t.item.IsFolder() && Holds(*s, id, t.item.parent)))
          throw ProfileError(what + ": an item's parent is no folder of the store");
      for (const auto& d : j.at("deleted")) {
        Tombstone t;
        const std::uint32_t id = U32(d, "id", what);
        t.folder = d.at("folder").get<bool>();
        t.added = stamp(d.at("added"), s->seq, what);
        t.deleted = stamp(d.at("deleted"), s->seq, what);
        if (s->items.count(id) != 0) throw ProfileError(what + ": a deleted item is present");
        s->deleted[id] = t;
      }
      const Json& c = j.at("conml");
      s->conml.anchor = c.at("anchor").get<std::string>();
      s->conml.base = Number(c.at("base"), what, s->seq);
      s->conml.reset = c.at("reset").get<bool>();
      s->conml.epoch = c.at("epoch").get<std::string>();
      s->conml.closes = static_cast<std::uint32_t>(Number(c.at("closes"), what, UINT32_MAX));
      s->conml.carried.clear();
      for (const auto& e : c.at("carried")) {
        if (!e.is_array() || e.size() != 2) throw ProfileError(what + ": carried entry");
        s->conml.carried[static_cast<std::uint32_t>(Number(e[0], what, UINT32_MAX))] =
            static_cast<int>(Number(e[1], what, 5));
      }
    }
    // The file tree, or (states of older phones) only the files peers wrote.
    if (in.contains("fileTree")) json_read::Drives(in["fileTree"], {"", ""});
    // Decoded before anything is put in place, so that bad hexadecimal text still leaves the phone
    // unchanged. Paths that differ only in case are one file, and the last one counts.
    std::map<std::u16string, std::vector<BYTE>, NoCaseLess> written;
    for (const auto& f : in.value("files", Json::array()))
      written[json_read::Text(f.at("path"), "state.files.path")] =
          json_read::HexBytes(f.at("contentHex"), "state.files");
    // In place: settings (and pointers to them) stay as they are.
    for (std::size_t i = 0; i < stores_.size(); ++i) {
      stores_[i].items = std::move(next[i].items);
      stores_[i].deleted = std::move(next[i].deleted);
      stores_[i].seq = next[i].seq;
      stores_[i].nextId = next[i].nextId;
      stores_[i].conml = std::move(next[i].conml);
    }
    // Released before the files change, because their callback runs SyncMediaStores, which takes
    // lock_ and would wait for this thread forever.
    hold.unlock();
    if (in.contains("fileTree") && FAILED(files_.Load(in["fileTree"].dump(), error)))
      return E_INVALIDARG;  // checked above: does not happen
    for (auto& [path, bytes] : written) PutFile(path, std::move(bytes));
    return S_OK;
  } catch (const std::exception& e) {
    if (error != nullptr) *error = e.what();
    return E_INVALIDARG;
  }
}

}  // namespace phone
