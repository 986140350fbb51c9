// The items the phone's SyncML engine reads and writes, with the engine's own bookkeeping
// (change tokens, a server's admin data and map rows). One object per phone; every method
// may be called from any thread (the engine's calls come on the thread that drives a
// session, edits of the phone's user on others).
//
// Change tracking: every change takes the next revision; a token is the revision at the
// time it was handed out, and an item is changed against a token when its revision is
// higher.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "phone/profile.h"
#include "phone/syncml_settings.h"

namespace phone::syncml {

struct StoredItem {
  std::string parent;
  std::vector<BYTE> data;
  std::uint64_t revision = 0;
};

struct MapRow {
  std::string localId;
  std::string remoteId;
  std::uint16_t flags = 0;
  std::uint8_t ident = 0;
};

// An item as the engine reads it, with whether it changed since a token.
struct ItemListing {
  std::string luid;
  std::string parent;
  bool changed = false;
};

class ItemStore {
 public:
  // The stores of `settings`, seeded with the items of the profile stores they name.
  ItemStore(const SyncMLSettings& settings, const Profile& profile);

  bool HasStore(const std::string& store) const;
  // The items of a store and whether each changed since `token` (an empty or unreadable
  // token: every item changed).
  std::vector<ItemListing> List(const std::string& store, const std::string& token);
  std::optional<StoredItem> Read(const std::string& store, const std::string& luid);
  // The current token.
  std::string Token();

  // The engine's changes. Each returns 0 or the SyncML status that refuses it (a failure
  // rule of the profile, 404 for an unknown item or store). Insert gives the new LUID.
  std::uint32_t Insert(const std::string& store, const std::string& parent,
                       std::vector<BYTE> data, std::string* luid);
  std::uint32_t Replace(const std::string& store, const std::string& luid,
                        std::vector<BYTE> data);
  std::uint32_t Move(const std::string& store, const std::string& luid,
                     const std::string& parent);
  std::uint32_t Remove(const std::string& store, const std::string& luid);

  // The phone's user edits a store (these are not subject to the failure rules).
  std::string UserAdd(const std::string& store, std::vector<BYTE> data);
  bool UserReplace(const std::string& store, const std::string& luid, std::vector<BYTE> data);
  bool UserDelete(const std::string& store, const std::string& luid);
  // Every item of a store, by LUID.
  std::map<std::string, StoredItem> Snapshot(const std::string& store);

  // A server's admin data and map rows, by the engine's local and remote database names.
  std::optional<std::string> LoadAdmin(const std::string& key);
  void SaveAdmin(const std::string& key, const std::string& admin);
  std::vector<MapRow> Maps(const std::string& key);
  void PutMap(const std::string& key, const MapRow& row);  // inserts or updates
  void DeleteMap(const std::string& key, const MapRow& row);

  // The whole state as JSON text, and back (a state file). Load: false for text that is no
  // state of these stores; nothing changes then.
  std::string Save();
  bool Load(const std::string& json);

 private:
  struct Store {
    std::map<std::string, StoredItem> items;
  };
  std::uint32_t Refusal(const std::string& store, SyncMLItemFailure::On on,
                        const std::string& luid, const std::vector<BYTE>* data) const;
  // The item, or null. Requires lock_.
  StoredItem* Find(const std::string& store, const std::string& luid);
  std::string NextLuid();  // requires lock_

  const std::vector<SyncMLItemFailure> failures_;
  std::mutex lock_;
  std::map<std::string, Store> stores_;       // guarded by lock_
  std::uint64_t revision_ = 0;                // guarded by lock_
  std::uint64_t nextLuid_ = 1;                // guarded by lock_
  std::map<std::string, std::string> admin_;  // guarded by lock_
  std::map<std::string, std::vector<MapRow>> maps_;  // guarded by lock_
};

}  // namespace phone::syncml
