/*
 * Carries out a sync session's item requests on the phone's stores. A request names its store and
 * items in text. The code looks the name up in the settings, turns the ids into numbers and passes
 * the work to stores_ with SyncML as its origin. Changes first run past the configured failures,
 * then the store and ids are checked, and the answer is 0 for done or a SyncML status for a
 * refusal. Apart from that it keeps admin texts and map rows by key in memory, under lock_, and
 * turns them into JSON text and back.
 */
#include "item_store.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "connectivity/layer_codes.h"

namespace phone::syncml {
namespace {

using Json = nlohmann::json;

bool Contains(const std::vector<BYTE>& data, const std::string& part) {
  if (part.empty()) return true;
  return std::search(data.begin(), data.end(), part.begin(), part.end()) != data.end();
}

// A decimal number of at most 19 digits (a token, an id), or nullopt.
std::optional<std::uint64_t> Decimal(const std::string& text) {
  // Nineteen digits stay below 2^64 (9999999999999999999 < 18446744073709551615), so stoull cannot
  // throw for text that passes this check.
  if (text.empty() || text.size() > 19 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return std::stoull(text);
}

// Item ids run from 1 to 4294967295. "0" and "4294967296" give nullopt, which the callers report
// as 404 or as nothing found.
std::optional<std::uint32_t> Id(const std::string& luid) {
  const auto n = Decimal(luid);
  if (!n || *n == 0 || *n > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(*n);
}

// The SyncML status of a store's refusal.
std::uint32_t StatusOf(HRESULT hr) {
  // 0 is no SyncML status but means "not refused"; the session picks its own success code for it,
  // such as added or OK.
  if (SUCCEEDED(hr)) return 0;
  if (hr == connectivity::CONN_E_NOT_FOUND) return 404;
  return 500;
}

}  // namespace

ItemStore::ItemStore(const SyncMLSettings& settings, PhoneStores& stores)
    : settings_(settings), stores_(stores) {}

// Two names are in play: s.name is the one a session uses, s.store the one stores_ knows. The
// first entry with the name decides, and it counts as unknown when stores_ has no such store. The
// pointer leads into settings_.stores, so it must not outlive a change to that list.
const SyncMLStoreSettings* ItemStore::Settings(const std::string& store) const {
  for (const auto& s : settings_.stores)
    if (s.name == store) return stores_.Find(s.store) ? &s : nullptr;
  return nullptr;
}

bool ItemStore::HasStore(const std::string& store) const { return Settings(store) != nullptr; }

std::vector<ItemListing> ItemStore::List(const std::string& store, const std::string& token) const {
  std::vector<ItemListing> out;
  const SyncMLStoreSettings* s = Settings(store);
  if (s == nullptr) return out;
  const PhoneStore* phoneStore = stores_.Settings(s->store);
  const std::uint32_t root = phoneStore != nullptr ? phoneStore->rootParent : 0;
  // A token that is not a number, the empty one included, leaves `since` unset, and every item is
  // then listed as changed. Deleted items do not appear at all.
  const auto since = Decimal(token);
  std::set<std::uint32_t> changed;
  if (since) {
    const ChangeSet changes = stores_.ChangesSince(s->store, *since, Origin::SyncML);
    changed.insert(changes.added.begin(), changes.added.end());
    changed.insert(changes.replaced.begin(), changes.replaced.end());
    changed.insert(changes.moved.begin(), changes.moved.end());
  }
  for (const auto& item : stores_.Items(s->store)) {
    if (item.IsFolder()) continue;
    out.push_back({std::to_string(item.id),
                   item.parent == root ? std::string() : std::to_string(item.parent),
                   !since || changed.count(item.id) != 0});
  }
  return out;
}

std::optional<std::vector<BYTE>> ItemStore::Read(const std::string& store,
                                                 const std::string& luid) const {
  const SyncMLStoreSettings* s = Settings(store);
  const auto id = Id(luid);
  if (s == nullptr || !id) return std::nullopt;
  auto item = stores_.Item(s->store, *id);
  if (!item || item->IsFolder()) return std::nullopt;
  return std::move(item->content);
}

std::string ItemStore::Token(const std::string& store) const {
  const SyncMLStoreSettings* s = Settings(store);
  return std::to_string(s == nullptr ? 0 : stores_.Sequence(s->store));
}

// The first entry that fits wins, so the order of the settings matters. An empty luid or
// `contains` in an entry fits anything, but a `contains` text never fits when there is no data. An
// entry with status 0 ends the search without refusing.
std::uint32_t ItemStore::Refusal(const std::string& store, SyncMLItemFailure::On on,
                                 const std::string& luid, const std::vector<BYTE>* data) const {
  for (const auto& f : settings_.failures) {
    if (f.store != store) continue;
    if (f.on != SyncMLItemFailure::On::kAny && f.on != on) continue;
    if (!f.luid.empty() && f.luid != luid) continue;
    if (!f.contains.empty() && (data == nullptr || !Contains(*data, f.contains))) continue;
    return f.status;
  }
  return 0;
}

std::optional<std::uint32_t> ItemStore::Parent(const SyncMLStoreSettings& store,
                                               const std::string& parent) const {
  if (parent.empty()) {
    const PhoneStore* phoneStore = stores_.Settings(store.store);
    return phoneStore != nullptr ? phoneStore->rootParent : 0;
  }
  // The root has to come as empty text: "0" fails in Id. Only the form of the id is checked here,
  // not that such a folder exists.
  return Id(parent);
}

std::uint32_t ItemStore::Insert(const std::string& store, const std::string& parent,
                                std::vector<BYTE> data, std::string* luid,
                                const std::string& mime, std::optional<std::uint8_t> status) {
  // Runs before `data` is moved into the item, since it searches the content. A new item has no id
  // yet, so entries that name a luid never fit an add.
  if (const auto refused = Refusal(store, SyncMLItemFailure::On::kAdd, "", &data)) return refused;
  const SyncMLStoreSettings* s = Settings(store);
  if (s == nullptr) return 404;
  const auto parentId = Parent(*s, parent);
  if (!parentId) return 404;
  PhoneItem item;
  item.parent = *parentId;
  item.mime = mime.empty() ? s->mimeType : mime;
  item.content = std::move(data);
  item.status = status;
  std::uint32_t id = 0;
  const std::uint32_t refused =
      StatusOf(stores_.Add(s->store, std::move(item), Origin::SyncML, &id));
  // Written only on success, so the caller must look at the result before using it.
  if (refused == 0) *luid = std::to_string(id);
  return refused;
}

// FolderSession has already taken the status byte off: wire data 01 41 42 arrives as content 41 42
// with status 1, and a failure's `contains` is matched against 41 42.
std::uint32_t ItemStore::Replace(const std::string& store, const std::string& luid,
                                 std::vector<BYTE> data, std::optional<std::uint8_t> status) {
  if (const auto refused = Refusal(store, SyncMLItemFailure::On::kReplace, luid, &data))
    return refused;
  const SyncMLStoreSettings* s = Settings(store);
  const auto id = Id(luid);
  if (s == nullptr || !id) return 404;
  return StatusOf(
      stores_.Replace(s->store, *id, std::move(data), std::nullopt, status, Origin::SyncML));
}

std::uint32_t ItemStore::SetStatus(const std::string& store, const std::string& luid,
                                   std::uint8_t status) {
  // A status change counts as a replace for the configured failures. It has no content to search,
  // so entries with a `contains` text are passed over.
  if (const auto refused = Refusal(store, SyncMLItemFailure::On::kReplace, luid, nullptr))
    return refused;
  const SyncMLStoreSettings* s = Settings(store);
  const auto id = Id(luid);
  if (s == nullptr || !id) return 404;
  return StatusOf(stores_.SetStatus(s->store, *id, status, Origin::SyncML));
}

std::uint32_t ItemStore::Move(const std::string& store, const std::string& luid,
                              const std::string& parent) {
  // A move also counts as a replace without content.
  if (const auto refused = Refusal(store, SyncMLItemFailure::On::kReplace, luid, nullptr))
    return refused;
  const SyncMLStoreSettings* s = Settings(store);
  const auto id = Id(luid);
  if (s == nullptr || !id) return 404;
  const auto parentId = Parent(*s, parent);
  if (!parentId) return 404;
  return StatusOf(stores_.Move(s->store, *id, *parentId, Origin::SyncML));
}

std::uint32_t ItemStore::Remove(const std::string& store, const std::string& luid) {
  // Read before deleting, so that a failure can be matched on the content about to go. Read gives
  // nothing for a folder or a missing item; entries without `contains` can still refuse those.
  const auto current = Read(store, luid);
  if (const auto refused = Refusal(store, SyncMLItemFailure::On::kDelete, luid,
                                   current ? &*current : nullptr))
    return refused;
  const SyncMLStoreSettings* s = Settings(store);
  const auto id = Id(luid);
  if (s == nullptr || !id) return 404;
  return StatusOf(stores_.Delete(s->store, *id, Origin::SyncML));
}

std::optional<std::string> ItemStore::LoadAdmin(const std::string& key) {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = admin_.find(key);
  if (it == admin_.end()) return std::nullopt;
  return it->second;
}

void ItemStore::SaveAdmin(const std::string& key, const std::string& admin) {
  std::lock_guard<std::mutex> hold(lock_);
  admin_[key] = admin;
}

std::vector<MapRow> ItemStore::Maps(const std::string& key) {
  std::lock_guard<std::mutex> hold(lock_);
  // Uses find, as maps_[key] would leave an empty entry behind for each unknown key asked for.
  auto it = maps_.find(key);
  return it == maps_.end() ? std::vector<MapRow>{} : it->second;
}

void ItemStore::PutMap(const std::string& key, const MapRow& row) {
  std::lock_guard<std::mutex> hold(lock_);
  auto& rows = maps_[key];
  for (auto& r : rows) {
    // A row is identified by localId and ident together: the same localId with ident 1 and 2 makes
    // two rows, while a new remoteId or flags overwrites the row in place.
    if (r.localId == row.localId && r.ident == row.ident) {
      r = row;
      return;
    }
  }
  rows.push_back(row);
}

void ItemStore::DeleteMap(const std::string& key, const MapRow& row) {
  std::lock_guard<std::mutex> hold(lock_);
  auto& rows = maps_[key];
  rows.erase(std::remove_if(rows.begin(), rows.end(),
                            [&](const MapRow& r) {
                              // The remoteId and flags of the given row play no part in the match.
                              return r.localId == row.localId && r.ident == row.ident;
                            }),
             rows.end());
}

std::string ItemStore::Save() {
  // Held throughout, so the admin texts and the maps come from the same moment. The strings must
  // be UTF-8, or dump throws.
  std::lock_guard<std::mutex> hold(lock_);
  Json state;
  state["admin"] = admin_;
  Json maps = Json::object();
  for (const auto& [key, rows] : maps_) {
    Json list = Json::array();
    for (const auto& r : rows)
      list.push_back({{"local", r.localId}, {"remote", r.remoteId}, {"flags", r.flags},
                      {"ident", r.ident}});
    maps[key] = std::move(list);
  }
  state["maps"] = std::move(maps);
  return state.dump(1);
}

bool ItemStore::Load(const std::string& text) {
  try {
    const Json state = Json::parse(text);
    // Everything is read into locals first. Bad JSON, a missing field or a wrong type throws
    // before the swap below, so a failed load returns false and leaves the present state as it
    // was. A key with no rows is not carried over.
    std::map<std::string, std::vector<MapRow>> maps;
    for (const auto& [key, rows] : state.at("maps").items())
      for (const auto& r : rows)
        maps[key].push_back({r.at("local").get<std::string>(), r.at("remote").get<std::string>(),
                             r.at("flags").get<std::uint16_t>(), r.at("ident").get<std::uint8_t>()});
    auto admin = state.at("admin").get<std::map<std::string, std::string>>();
    std::lock_guard<std::mutex> hold(lock_);
    maps_ = std::move(maps);
    admin_ = std::move(admin);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace phone::syncml
