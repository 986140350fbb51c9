// The phone's stores as its user and its sync peers see them: items with ids, parent folders,
// content and status bytes, and what changed since a peer's anchor. Both sides of the
// simulated phone serve the same stores from here: the ConML side (conml_handler.cc) and the
// SyncML side. The shape of a store (its name, identifier, items at start) comes from the
// profile (PhoneStore in profile.h).
//
// Items and folders. A folder is an item whose MIME type is kFolderMime and whose content is
// its folder document. Ids are the phone's, unique within a store and never reused; an item
// outside any folder has the store's `rootParent` (0 unless the profile says otherwise).
// Deleting a folder deletes what it holds.
//
// Status. A store with `statusByte` keeps one status byte per item (0 unread, 1 read) apart
// from its content; the ConML side sends it as the content's first byte.
//
// Change tracking. Every change takes the store's next sequence number and remembers who made
// it (`Origin`): the phone's user, or a sync peer writing what it was sent. ChangesSince(s, P)
// lists what changed after sequence s that peer P did not do itself: an item added after s,
// an item replaced or moved after s that existed before, an item deleted after s that P could
// have seen. A peer's anchor is the sequence number it last closed with; Sequence() is the
// number to close with now. Deleted items are remembered (as tombstones) for this. A replaced
// item whose status byte alone changed is also listed in `statusOnly`.
//
// ConML change information (ConmlState): the ConML side's per-store bookkeeping between
// sessions (the anchor it returned at its last close, the sequence number that anchor stands
// for, listed changes the PC did not commit). It lives here so that it is saved with the
// stores; only the ConML side interprets it.
//
// Thread-safety: every method may be called from any thread; each takes the object's one
// lock for its whole work, so each call sees and leaves the stores whole. Nothing blocks
// beyond that lock. Results are copies.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "phone/file_tree.h"
#include "phone/profile.h"
#include "platform/types.h"

namespace phone {

inline constexpr char kFolderMime[] = "application/vnd.omads-folder+xml";

// Who made a change.
enum class Origin : std::uint8_t { User = 0, ConML = 1, SyncML = 2 };

// One item as stored (StoreItem of the profile plus its status byte).
struct PhoneItem {
  std::uint32_t id = 0;
  std::uint32_t parent = 0;
  std::string mime;
  std::vector<BYTE> content;
  std::optional<std::uint8_t> status;  // stores with status bytes only
  bool IsFolder() const { return mime == kFolderMime; }
};

// What changed for a peer since its anchor. Each id stands in one list at most; `added`
// holds folders before what they hold, then items by id; `deleted` what the store no longer
// holds (items and folders apart).
struct ChangeSet {
  std::vector<std::uint32_t> added;
  std::vector<std::uint32_t> replaced;  // content (or status) changed; may also have moved
  // The ids of `replaced` whose status byte alone changed (their content did not).
  std::vector<std::uint32_t> statusOnly;
  std::vector<std::uint32_t> moved;     // only the parent changed
  std::vector<std::uint32_t> deletedItems;
  std::vector<std::uint32_t> deletedFolders;
  bool empty() const {
    return added.empty() && replaced.empty() && moved.empty() && deletedItems.empty() &&
           deletedFolders.empty();
  }
};

// The ConML side's change information of one store (see the header comment).
struct ConmlState {
  std::string anchor;      // returned at the last close; empty: never closed
  std::uint64_t base = 0;  // the sequence number the anchor stands for
  bool reset = true;       // the next listing is of every item (ResetChangeInfo)
  // Listed but not committed at the last close: id -> list number (1..5) it was listed in.
  std::map<std::uint32_t, int> carried;
  std::uint32_t closes = 0;  // closes so far, part of the anchor text
  std::string epoch;         // set at the first close; keeps anchors of a reset phone apart
};

// What a store is, for lookups.
struct StoreInfo {
  std::u16string name;
  std::uint32_t type = 0;
  std::uint32_t provider = 0;
  std::uint32_t context = 0;
};

class PhoneStores {
 public:
  // The stores of a profile with their items; a never-synchronised phone (every item counts
  // as added for every peer, no ConML anchor).
  // `drives` are the file tree at start (FileTree). A store with `fromFiles` holds the media
  // items of the tree's songs and playlists, kept in step with the tree.
  explicit PhoneStores(const std::vector<PhoneStore>& stores,
                       const std::vector<PhoneDrive>& drives = {});
  PhoneStores(const PhoneStores&) = delete;
  PhoneStores& operator=(const PhoneStores&) = delete;

  // ---- Lookups ----
  std::vector<StoreInfo> List() const;
  // The store of that device store name (exact) / store type / data provider identifier and
  // name (both exact, as the phone's open matches them). nullopt when there is none.
  std::optional<StoreInfo> Find(std::u16string_view name) const;
  std::optional<StoreInfo> FindByType(std::uint32_t type) const;
  std::optional<StoreInfo> FindOpen(std::uint32_t provider, std::u16string_view name) const;
  // The profile's description of a store (its settings: statusByte, rootParent, results...).
  // Null when there is no such store. The pointer stays valid for the object's life.
  const PhoneStore* Settings(std::u16string_view store) const;

  // ---- Changes, as the phone's user or a peer makes them ----
  // Each returns S_OK; E_INVALIDARG for an unknown store; CONN_E_NOT_FOUND (layer_codes.h)
  // for an unknown item or a parent that is no folder of the store (rootParent is always a
  // valid parent); E_INVALIDARG when a folder would move into itself or what it holds.
  //
  // Adds an item; item.id 0 takes the store's next id (never the root parent's or a fixed
  // folder's; E_OUTOFMEMORY once every id was given), a given id must be unused (else
  // E_INVALIDARG). *newId (may be null) receives the id. For a status-byte store a missing
  // status becomes 0 (unread).
  HRESULT Add(std::u16string_view store, PhoneItem item, Origin origin, std::uint32_t* newId);
  // Replaces content (and MIME type when `mime` is given) and, when given, the status.
  HRESULT Replace(std::u16string_view store, std::uint32_t id, std::vector<BYTE> content,
                  std::optional<std::string> mime, std::optional<std::uint8_t> status,
                  Origin origin);
  // Changes only the status byte (a read flag set on the phone).
  HRESULT SetStatus(std::u16string_view store, std::uint32_t id, std::uint8_t status,
                    Origin origin);
  // Deletes an item, or a folder with everything it holds.
  HRESULT Delete(std::u16string_view store, std::uint32_t id, Origin origin);
  HRESULT Move(std::u16string_view store, std::uint32_t id, std::uint32_t parent, Origin origin);

  // ---- Reading ----
  std::optional<PhoneItem> Item(std::u16string_view store, std::uint32_t id) const;
  // Every item of the store, by id.
  std::vector<PhoneItem> Items(std::u16string_view store) const;
  // The number to close with now (the last change's sequence number); 0 for no store.
  std::uint64_t Sequence(std::u16string_view store) const;
  // What changed after `since` that `peer` did not do itself (header comment). Empty for an
  // unknown store.
  ChangeSet ChangesSince(std::u16string_view store, std::uint64_t since, Origin peer) const;
  // Every item, as the changes of a listing from scratch (all in `added`).
  ChangeSet Everything(std::u16string_view store) const;
  // Puts ids in the order of `added`: folders (parents first), then items by id. Ids the
  // store does not hold go last, in the order given.
  void Order(std::u16string_view store, std::vector<std::uint32_t>* ids) const;

  // ---- ConML change information ----
  ConmlState Conml(std::u16string_view store) const;
  void SetConml(std::u16string_view store, const ConmlState& state);

  // ---- JSON ----
  // A store as JSON in the profile's "stores" entry form (name, type, provider, context,
  // items with id, parent, mime, status and content: "content" for UTF-8 text, "contentHex"
  // otherwise), so a dump can stand in a profile. E_INVALIDARG for an unknown store.
  HRESULT Dump(std::u16string_view store, std::string* json) const;
  // Everything needed to go on after a restart: items, tombstones, sequence numbers, next
  // ids, ConML change information, and the file tree. Load accepts only what Save
  // wrote for stores of the same names (a store the state does not name keeps the profile's
  // items); E_INVALIDARG, with nothing changed, for anything else.
  std::string Save() const;
  HRESULT Load(std::string_view json, std::string* error);

  // ---- The phone's file system ----
  FileTree& Files() { return files_; }
  const FileTree& Files() const { return files_; }
  // Files the phone writes itself (batch files of the ConML side, store formats): paths as
  // the phone names them ("C:\Data\DataFile0.tmp"), compared without case; PutFile makes
  // the folders on the way and does nothing for a path that is none.
  void PutFile(std::u16string_view path, std::vector<BYTE> bytes);
  std::optional<std::vector<BYTE>> GetFile(std::u16string_view path) const;
  bool RemoveFile(std::u16string_view path);

  // Called after every change (and PutFile/RemoveFile/SetConml), outside the lock, with the
  // object unlocked; used to keep the state on disk. Set once before the phone is used.
  void OnChanged(std::function<void()> changed);

 private:
  struct Stamp {
    std::uint64_t seq = 0;
    Origin origin = Origin::User;
  };
  struct Tracked {
    PhoneItem item;
    Stamp added, replaced, moved;
    Stamp content;  // the last replace of the content (`replaced` also counts status changes)
  };
  struct Tombstone {
    bool folder = false;
    Stamp added, deleted;
  };
  struct Store {
    PhoneStore settings;  // the profile's entry (its items are the starting items only)
    std::map<std::uint32_t, Tracked> items;
    std::map<std::uint32_t, Tombstone> deleted;
    std::uint64_t seq = 0;
    std::uint32_t nextId = 1;
    ConmlState conml;
  };
  Store* Locked(std::u16string_view name);
  const Store* Locked(std::u16string_view name) const;
  static bool IsFolderOf(const Store& s, std::uint32_t id);
  static bool Holds(const Store& s, std::uint32_t folder, std::uint32_t id);
  void Changed();
  // Brings every `fromFiles` store in step with the file tree (items added, replaced and
  // deleted as the phone's user). Takes syncLock_, then lock_ through the changes.
  void SyncMediaStores();

  // Lock order: syncLock_, then lock_ or the file tree's own lock; lock_ before the tree's
  // (Save). The tree calls back (SyncMediaStores) only with its own lock released.
  std::mutex syncLock_;
  // The files the media items stood for at the last SyncMediaStores; guarded by syncLock_.
  std::set<std::u16string, NoCaseLess> mediaPaths_;
  mutable std::mutex lock_;
  std::vector<Store> stores_;                                      // fixed after construction
  FileTree files_;                                                 // locks itself
  std::function<void()> changed_;                                  // set before use
};

}  // namespace phone
