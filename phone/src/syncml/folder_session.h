// The phone's own SyncML client session for a store with folders (messages, bookmarks,
// e-mail), written with the sync engine's message model: libsynthesis carries no parents,
// so a store whose settings say `folders` is played here instead (docs/syncml-protocol.md,
// "The phone's folder stores"). A store that keeps a status byte per message (MMS) sends
// and takes it as the first data byte; a one-byte replace from the PC changes only it.
//
// One session synchronises one store, started by the PC's server-alerted notification:
// package 1 (our Alert and device information) at once, package 3 (our changes) to the
// PC's package 2, package 5 (statuses and our Map) to the PC's package 4, nothing to its
// package 6, which ends the session and commits its anchors. Items keep their parents
// (SourceParent from us, TargetParent or SourceParent of a folder the PC adds in the same
// session from the PC); folders travel as items of kFolderMime with their folder document.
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

class FolderSession : public FolderExchange {
 public:
  // `store` names the store (settings.stores), `pcStore` the PC's URI of it (the
  // notification's entry), `serverId` the PC's. `slow` asks for a slow sync whatever the
  // phone's anchors say (a refresh alerted by the PC). All references must outlive it.
  FolderSession(const SyncMLSettings& settings, const connectivity::PhoneIdentity& identity,
                PhoneStores& stores, ItemStore& items, const SyncMLStoreSettings& store,
                std::string pcStore, std::string serverId, std::string sessionId, bool slow);

  // Package 1. S_OK, or CONN_E_FAILED when it cannot be written.
  HRESULT Start();
  // A message of the PC in `encoding`. S_OK with the answer (if any) waiting in TakeAnswer;
  // CONN_E_BAD_REQUEST for a message that does not decode or does not belong to the
  // session (the session is then over, nothing of that message applied).
  HRESULT Deliver(std::span<const BYTE> message, syncengine::syncml::Encoding encoding) override;

 private:
  syncengine::syncml::Message NewMessage();
  void OurChanges(syncengine::syncml::Sync& sync);
  std::uint32_t Apply(const syncengine::syncml::Change& change,
                      const syncengine::syncml::Item& item, const std::string& type,
                      std::vector<BYTE> data);
  std::optional<std::string> ParentOf(const syncengine::syncml::Item& item) const;
  // Whether the store keeps a status byte per message (the read flag), which travels as the
  // first byte of the message's data.
  bool KeepsStatusByte() const;

  const std::string serverId_;
  bool slow_;
  std::uint32_t alertCmdId_ = 0;
  std::optional<std::uint64_t> pcMaxMsgSize_;
  // This session's PC adds: the PC's temporary LUID -> our id (the Map).
  std::map<std::string, std::string> mapped_;
};

}  // namespace phone::syncml
