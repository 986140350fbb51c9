// What the phone's two folder sessions share (folder_session.h plays the client in SyncML
// 1.2, folder_server_session.h the server in 1.0 and 1.1): the message bookkeeping (numbering,
// encoding, the waiting answer), statuses, the device information, and the PC's Sync taken
// change by change with its pieces joined. The roles differ in who opens the session and in
// how an item's parent travels (a parent element in 1.2, inside the LUID before it).
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "item_store.h"
#include "phone/profile.h"
#include "phone/syncml_settings.h"
#include "syncengine/syncml_message.h"

namespace phone::syncml {

inline constexpr std::uint32_t kStatusOk = 200, kStatusAdded = 201, kStatusChunk = 213,
                               kStatusNotFound = 404, kStatusNotSupported = 406,
                               kStatusIncomplete = 412, kStatusAlreadyExists = 418;

const char* CommandName(syncengine::syncml::ChangeKind kind);
const char* CommandName(syncengine::syncml::DevInfCommandKind kind);
// Adds an item's Target and Source (those it has) to a status's references.
void AddRefs(const syncengine::syncml::Item& item, std::vector<std::string>* targets,
             std::vector<std::string>* sources);
// A decimal number of at most 19 digits, or nullopt.
std::optional<std::uint64_t> Number(const std::string& text);
// The phone's device information for one folder store in the DTD of `version`: the store's
// type, the folder type in Rx and Tx, and (1.2 only) hierarchical sync.
std::string FolderDevInf(const SyncMLStoreSettings& store, const connectivity::PhoneIdentity& id,
                         syncengine::syncml::Version version);

class FolderExchange {
 public:
  virtual ~FolderExchange() = default;
  // A message of the PC in `encoding`. S_OK with the answer (if any) waiting in TakeAnswer;
  // CONN_E_BAD_REQUEST for a message that does not decode or does not belong to the
  // session (the session is then over, nothing of that message applied).
  virtual HRESULT Deliver(std::span<const BYTE> message, syncengine::syncml::Encoding encoding) = 0;
  bool Done() const { return phase_ == Phase::kDone || phase_ == Phase::kFailed; }
  // The message waiting to go to the PC, moved out; false when none waits.
  bool TakeAnswer(std::vector<BYTE>* message);

 protected:
  // kAlert: the Alerts are exchanged; kSync: the PC's changes come; kMapStatus: the PC's
  // last package comes.
  enum class Phase { kAlert, kSync, kMapStatus, kDone, kFailed };
  // What applying one change (whole, its pieces joined) answers: a SyncML status.
  using ApplyChange = std::function<std::uint32_t(const syncengine::syncml::Change&,
                                                  const syncengine::syncml::Item&,
                                                  const std::string& type, std::vector<BYTE> data)>;

  FolderExchange(const SyncMLSettings& settings, const connectivity::PhoneIdentity& identity,
                 PhoneStores& stores, ItemStore& items, const SyncMLStoreSettings& store,
                 std::string sessionId);

  // A message with the header filled in but for its URIs.
  syncengine::syncml::Message NewMessage(syncengine::syncml::Version version);
  // Numbers the commands and encodes the message as the answer. CONN_E_FAILED when it
  // cannot be written (the session is then over).
  HRESULT Send(syncengine::syncml::Message message);
  static void StatusFor(syncengine::syncml::Message& out, std::uint32_t msgRef,
                        std::uint32_t cmdRef, const char* cmd, std::uint32_t code,
                        const std::vector<std::string>& targets = {},
                        const std::vector<std::string>& sources = {});
  // Answers a Sync of the PC's message `msgRef` into `out`: its status, each change applied
  // through `apply` and its status (pieces with MoreData are joined first, 213 each).
  void TakeSync(const syncengine::syncml::Sync& sync, std::uint32_t msgRef,
                syncengine::syncml::Message& out, const ApplyChange& apply);
  // The parent of an item outside any folder in the session's store.
  std::uint32_t RootParent() const;

  // The session's state kept between sessions (ItemStore admin data under `key`): reads the
  // anchors into the members below and returns the whole object (empty when none is kept),
  // for what a role keeps besides.
  nlohmann::json LoadState(const std::string& key);
  // Keeps the new anchors (this session completed) with `state`'s own fields.
  void CommitState(const std::string& key, nlohmann::json state);
  // The store's changes to send, from the sequence number the last completed session listed
  // up to, or every item; notes the sequence number this session lists up to.
  ChangeSet ChangesToSend(bool everything);
  // The store's Alert: `code` with our anchors, or (222) without.
  syncengine::syncml::Alert StoreAlert(std::uint32_t code) const;
  // A delete of one of our items, named `luid`.
  syncengine::syncml::Change DeleteOf(const std::string& luid, bool folder) const;

  const SyncMLSettings& settings_;
  const connectivity::PhoneIdentity& identity_;
  PhoneStores& stores_;
  ItemStore& items_;
  const SyncMLStoreSettings& store_;
  std::string sessionId_;
  syncengine::syncml::Encoding encoding_;
  Phase phase_ = Phase::kAlert;
  std::uint32_t msgId_ = 0, cmdId_ = 0, pcMsgId_ = 0;
  std::string pcStore_;  // the PC's URI of the store
  // Kept between sessions: our anchor count, the PC's last Next, the store's sequence number
  // our last completed session listed up to.
  std::uint64_t anchor_ = 0;
  std::string pcAnchor_;
  std::optional<std::uint64_t> token_;
  std::string pcNext_;  // the PC's Next in this session
  std::uint64_t listedUpTo_ = 0;

 private:
  struct Piece {  // an item the PC sends in pieces
    syncengine::syncml::Item first;
    std::string type;
    std::vector<BYTE> data;
  };
  std::optional<Piece> piece_;
  std::vector<BYTE> answer_;
  bool hasAnswer_ = false;
};

}  // namespace phone::syncml
