// The phone's own SyncML server session for a store with folders in SyncML 1.0 and 1.1,
// where the PC is the client (docs/syncml-protocol.md, "The phone's folder stores"). There
// is no parent element before 1.2: an item travels as "parent/LUID" (its folder's LUID, a
// "/", its own), an item at the store's root as its LUID alone. The PC names the items it
// adds: the phone keeps the last part of the LUID the PC sent as the item's name and uses
// it from then on, in the item's own LUID and, for a folder, in those of what it holds; the
// phone's own items are named by their ids.
//
// One session synchronises one store, opened by the PC's package 1 (its Alert): package 2
// (statuses, DevInf Results to a Get, our Alert) to it, statuses and Alert 222 to each
// message of the PC's package 3 but the last, package 4 (statuses and our changes) to its
// last, package 6 (statuses) to the PC's package 5, which ends the session and commits its
// anchors and names.
//
// Not thread-safe: the engine that owns it calls it from one thread at a time.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "folder_common.h"

namespace phone::syncml {

class FolderServerSession : public FolderExchange {
 public:
  // `store` names the store (settings.stores). All references must outlive it.
  FolderServerSession(const SyncMLSettings& settings, const connectivity::PhoneIdentity& identity,
                      PhoneStores& stores, ItemStore& items, const SyncMLStoreSettings& store);

  // A message of the PC in `encoding`, the first one included. S_OK with the answer waiting
  // in TakeAnswer; CONN_E_BAD_REQUEST for a message that does not decode or does not belong
  // to the session (the session is then over, nothing of that message applied).
  HRESULT Deliver(std::span<const BYTE> message, syncengine::syncml::Encoding encoding) override;

  // The phone's store URIs (Targets) that a PC's message alerts for a two-way or slow
  // sync; none for a message that does not decode.
  static std::vector<std::string> AlertedStores(std::span<const BYTE> message,
                                                syncengine::syncml::Encoding encoding);

 private:
  syncengine::syncml::Message Reply(const syncengine::syncml::Message& in);
  HRESULT Fail();
  std::uint32_t TakeAlert(const syncengine::syncml::Alert& alert);
  void OurChanges(syncengine::syncml::Sync& sync);
  std::uint32_t Apply(const syncengine::syncml::Change& change,
                      const syncengine::syncml::Item& item, const std::string& type,
                      std::vector<BYTE> data);
  // The item's name on the wire, and its LUID with its parent ("parent/name").
  std::string NameOf(std::uint32_t id) const;
  std::string LuidOf(std::uint32_t id, std::uint32_t parent) const;
  // The item a name stands for, or nullopt.
  std::optional<std::uint32_t> Named(const std::string& name) const;
  // The folder (or the root) the parent part of a PC LUID names, as ItemStore's parent text.
  std::optional<std::string> FolderNamed(const std::string& name) const;
  void Commit();
  void LoadNames();

  syncengine::syncml::Version version_ = syncengine::syncml::Version::k11;
  bool slow_ = false;
  bool alerted_ = false;
  // Saved between sessions with the anchors: the names the PC gave.
  std::map<std::uint32_t, std::string> names_;       // item id -> the PC's name
  std::map<std::string, std::uint32_t> namedItems_;  // and back
};

}  // namespace phone::syncml
