#include "item_store.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "platform/text.h"

namespace phone::syncml {
namespace {

using Json = nlohmann::json;

bool Contains(const std::vector<BYTE>& data, const std::string& part) {
  if (part.empty()) return true;
  return std::search(data.begin(), data.end(), part.begin(), part.end()) != data.end();
}

std::string Hex(const std::vector<BYTE>& data) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (BYTE b : data) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

bool FromHex(const std::string& text, std::vector<BYTE>* out) {
  if (text.size() % 2 != 0) return false;
  const auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  out->clear();
  out->reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<BYTE>(hi * 16 + lo));
  }
  return true;
}

std::uint64_t ParseToken(const std::string& token, bool* valid) {
  *valid = !token.empty() && token.size() <= 19 &&
           std::all_of(token.begin(), token.end(), [](char c) { return c >= '0' && c <= '9'; });
  return *valid ? std::stoull(token) : 0;
}

}  // namespace

ItemStore::ItemStore(const SyncMLSettings& settings, const Profile& profile)
    : failures_(settings.failures) {
  for (const auto& s : settings.stores) {
    Store& store = stores_[s.name];
    if (s.seedFrom.empty()) continue;
    for (const auto& p : profile.stores) {
      if (p.name != s.seedFrom) continue;
      for (const auto& item : p.items) {
        StoredItem stored;
        stored.parent = item.parent == 0 ? "" : std::to_string(item.parent);
        stored.data = item.content;
        stored.revision = ++revision_;
        store.items[std::to_string(item.id)] = std::move(stored);
        nextLuid_ = std::max<std::uint64_t>(nextLuid_, std::uint64_t{item.id} + 1);
      }
    }
  }
}

bool ItemStore::HasStore(const std::string& store) const { return stores_.count(store) != 0; }

std::vector<ItemListing> ItemStore::List(const std::string& store, const std::string& token) {
  bool valid = false;
  const std::uint64_t since = ParseToken(token, &valid);
  std::lock_guard<std::mutex> hold(lock_);
  std::vector<ItemListing> out;
  auto it = stores_.find(store);
  if (it == stores_.end()) return out;
  for (const auto& [luid, item] : it->second.items)
    out.push_back({luid, item.parent, !valid || item.revision > since});
  return out;
}

std::optional<StoredItem> ItemStore::Read(const std::string& store, const std::string& luid) {
  std::lock_guard<std::mutex> hold(lock_);
  const StoredItem* item = Find(store, luid);
  if (item == nullptr) return std::nullopt;
  return *item;
}

std::string ItemStore::Token() {
  std::lock_guard<std::mutex> hold(lock_);
  return std::to_string(revision_);
}

std::uint32_t ItemStore::Refusal(const std::string& store, SyncMLItemFailure::On on,
                                 const std::string& luid, const std::vector<BYTE>* data) const {
  for (const auto& f : failures_) {
    if (f.store != store) continue;
    if (f.on != SyncMLItemFailure::On::kAny && f.on != on) continue;
    if (!f.luid.empty() && f.luid != luid) continue;
    if (!f.contains.empty() && (data == nullptr || !Contains(*data, f.contains))) continue;
    return f.status;
  }
  return 0;
}

StoredItem* ItemStore::Find(const std::string& store, const std::string& luid) {
  auto it = stores_.find(store);
  if (it == stores_.end()) return nullptr;
  auto item = it->second.items.find(luid);
  return item == it->second.items.end() ? nullptr : &item->second;
}

std::string ItemStore::NextLuid() { return std::to_string(nextLuid_++); }

std::uint32_t ItemStore::Insert(const std::string& store, const std::string& parent,
                                std::vector<BYTE> data, std::string* luid) {
  if (const auto refused = Refusal(store, SyncMLItemFailure::On::kAdd, "", &data)) return refused;
  std::lock_guard<std::mutex> hold(lock_);
  auto it = stores_.find(store);
  if (it == stores_.end()) return 404;
  *luid = NextLuid();
  it->second.items[*luid] = StoredItem{parent, std::move(data), ++revision_};
  return 0;
}

std::uint32_t ItemStore::Replace(const std::string& store, const std::string& luid,
                                 std::vector<BYTE> data) {
  if (const auto refused = Refusal(store, SyncMLItemFailure::On::kReplace, luid, &data))
    return refused;
  std::lock_guard<std::mutex> hold(lock_);
  StoredItem* item = Find(store, luid);
  if (item == nullptr) return 404;
  item->data = std::move(data);
  item->revision = ++revision_;
  return 0;
}

std::uint32_t ItemStore::Move(const std::string& store, const std::string& luid,
                              const std::string& parent) {
  if (const auto refused = Refusal(store, SyncMLItemFailure::On::kReplace, luid, nullptr))
    return refused;
  std::lock_guard<std::mutex> hold(lock_);
  StoredItem* item = Find(store, luid);
  if (item == nullptr) return 404;
  item->parent = parent;
  item->revision = ++revision_;
  return 0;
}

std::uint32_t ItemStore::Remove(const std::string& store, const std::string& luid) {
  std::optional<StoredItem> current = Read(store, luid);
  if (const auto refused = Refusal(store, SyncMLItemFailure::On::kDelete, luid,
                                   current ? &current->data : nullptr))
    return refused;
  std::lock_guard<std::mutex> hold(lock_);
  auto it = stores_.find(store);
  if (it == stores_.end() || it->second.items.erase(luid) == 0) return 404;
  ++revision_;
  return 0;
}

std::string ItemStore::UserAdd(const std::string& store, std::vector<BYTE> data) {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = stores_.find(store);
  if (it == stores_.end()) return "";
  const std::string luid = NextLuid();
  it->second.items[luid] = StoredItem{"", std::move(data), ++revision_};
  return luid;
}

bool ItemStore::UserReplace(const std::string& store, const std::string& luid,
                            std::vector<BYTE> data) {
  std::lock_guard<std::mutex> hold(lock_);
  StoredItem* item = Find(store, luid);
  if (item == nullptr) return false;
  item->data = std::move(data);
  item->revision = ++revision_;
  return true;
}

bool ItemStore::UserDelete(const std::string& store, const std::string& luid) {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = stores_.find(store);
  if (it == stores_.end() || it->second.items.erase(luid) == 0) return false;
  ++revision_;
  return true;
}

std::map<std::string, StoredItem> ItemStore::Snapshot(const std::string& store) {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = stores_.find(store);
  return it == stores_.end() ? std::map<std::string, StoredItem>{} : it->second.items;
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
  auto it = maps_.find(key);
  return it == maps_.end() ? std::vector<MapRow>{} : it->second;
}

void ItemStore::PutMap(const std::string& key, const MapRow& row) {
  std::lock_guard<std::mutex> hold(lock_);
  auto& rows = maps_[key];
  for (auto& r : rows) {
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
                              return r.localId == row.localId && r.ident == row.ident;
                            }),
             rows.end());
}

std::string ItemStore::Save() {
  std::lock_guard<std::mutex> hold(lock_);
  Json state;
  state["revision"] = revision_;
  state["nextLuid"] = nextLuid_;
  Json stores = Json::object();
  for (const auto& [name, store] : stores_) {
    Json items = Json::object();
    for (const auto& [luid, item] : store.items)
      items[luid] = {{"parent", item.parent}, {"revision", item.revision}, {"data", Hex(item.data)}};
    stores[name] = std::move(items);
  }
  state["stores"] = std::move(stores);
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
    std::map<std::string, Store> stores;
    for (const auto& [name, items] : state.at("stores").items()) {
      if (stores_.count(name) == 0) continue;  // a store the profile no longer offers
      Store& store = stores[name];
      for (const auto& [luid, item] : items.items()) {
        StoredItem stored;
        stored.parent = item.at("parent").get<std::string>();
        stored.revision = item.at("revision").get<std::uint64_t>();
        if (!FromHex(item.at("data").get<std::string>(), &stored.data)) return false;
        store.items[luid] = std::move(stored);
      }
    }
    std::map<std::string, std::vector<MapRow>> maps;
    for (const auto& [key, rows] : state.at("maps").items())
      for (const auto& r : rows)
        maps[key].push_back({r.at("local").get<std::string>(), r.at("remote").get<std::string>(),
                             r.at("flags").get<std::uint16_t>(), r.at("ident").get<std::uint8_t>()});
    auto admin = state.at("admin").get<std::map<std::string, std::string>>();
    const auto revision = state.at("revision").get<std::uint64_t>();
    const auto nextLuid = state.at("nextLuid").get<std::uint64_t>();
    std::lock_guard<std::mutex> hold(lock_);
    for (auto& [name, store] : stores) stores_[name] = std::move(store);
    maps_ = std::move(maps);
    admin_ = std::move(admin);
    revision_ = revision;
    nextLuid_ = nextLuid;
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace phone::syncml
