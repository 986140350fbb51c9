// The items the phone's SyncML engine reads and writes: the phone's own stores (PhoneStores,
// shared with its ConML side), seen through the SyncML store names of the profile, with the
// engine's bookkeeping that lives beside them (a server's admin data and map rows).
// Every method may be called from any thread (the engine's calls come on the thread that
// drives a session, the phone's user works on others).
//
// LUIDs are the phone's item ids in decimal; a parent is its folder's id, or empty for the
// store's root. A change token is the store's sequence number when it was handed out; an
// item is changed against a token when the store lists it as added, replaced or moved since
// then by anyone but the SyncML side itself. Folders are not SyncML items here.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "phone/phone_stores.h"
#include "phone/syncml_settings.h"

namespace phone::syncml {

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
  // `stores` must outlive the object.
  ItemStore(const SyncMLSettings& settings, PhoneStores& stores);

  // Whether the SyncML store exists and serves a store of the phone.
  bool HasStore(const std::string& store) const;
  // The items of a store and whether each changed since `token` (an empty or unreadable
  // token: every item changed).
  std::vector<ItemListing> List(const std::string& store, const std::string& token) const;
  std::optional<std::vector<BYTE>> Read(const std::string& store, const std::string& luid) const;
  // The token to hand out now.
  std::string Token(const std::string& store) const;

  // The engine's changes. Each returns 0 or the SyncML status that refuses it (a failure
  // rule of the profile, 404 for an unknown item or parent). Insert gives the new LUID; its
  // item takes `mime` (a folder's kFolderMime), or the store's type when that is empty.
  // `status` is the status byte of a store that keeps one (absent: unread for an add, the
  // current one for a replace); SetStatus changes only that byte, as a replace.
  std::uint32_t Insert(const std::string& store, const std::string& parent,
                       std::vector<BYTE> data, std::string* luid, const std::string& mime = {},
                       std::optional<std::uint8_t> status = std::nullopt);
  std::uint32_t Replace(const std::string& store, const std::string& luid,
                        std::vector<BYTE> data,
                        std::optional<std::uint8_t> status = std::nullopt);
  std::uint32_t SetStatus(const std::string& store, const std::string& luid,
                          std::uint8_t status);
  std::uint32_t Move(const std::string& store, const std::string& luid,
                     const std::string& parent);
  std::uint32_t Remove(const std::string& store, const std::string& luid);

  // A server's admin data and map rows, by the engine's local and remote database names.
  std::optional<std::string> LoadAdmin(const std::string& key);
  void SaveAdmin(const std::string& key, const std::string& admin);
  std::vector<MapRow> Maps(const std::string& key);
  void PutMap(const std::string& key, const MapRow& row);  // inserts or updates
  void DeleteMap(const std::string& key, const MapRow& row);

  // The admin data and map rows as JSON text, and back. Load: false for text that is no
  // such state; nothing changes then.
  std::string Save();
  bool Load(const std::string& json);

 private:
  // The phone's store a SyncML store serves, or null.
  const SyncMLStoreSettings* Settings(const std::string& store) const;
  std::uint32_t Refusal(const std::string& store, SyncMLItemFailure::On on,
                        const std::string& luid, const std::vector<BYTE>* data) const;
  std::optional<std::uint32_t> Parent(const SyncMLStoreSettings& store,
                                      const std::string& parent) const;

  const SyncMLSettings settings_;
  PhoneStores& stores_;
  std::mutex lock_;
  std::map<std::string, std::string> admin_;         // guarded by lock_
  std::map<std::string, std::vector<MapRow>> maps_;  // guarded by lock_
};

}  // namespace phone::syncml
