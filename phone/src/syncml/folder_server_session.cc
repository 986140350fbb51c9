/*
 * Runs a SyncML 1.0 or 1.1 session as the server for one store with folders. Each message of the
 * PC enters through Deliver, which answers its commands in turn and then lets phase_ decide what
 * the phone adds: its Alert, its changes or a request for more. TakeAlert settles whether
 * everything must be sent, Apply carries out the PC's changes and OurChanges lists the phone's.
 * Apply and OurChanges share names_ and namedItems_, two directions of one map between phone ids
 * and the PC's names, which LoadNames reads at the start and Commit saves when the session
 * completes.
 */
#include "folder_server_session.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "connectivity/layer_codes.h"

namespace phone::syncml {
namespace {

namespace sm = syncengine::syncml;
using Json = nlohmann::json;

// The store's name follows, so each store keeps its own anchors and names.
constexpr char kStatePrefix[] = "folderserver:";

// Returns a reference to one of its arguments, so the result must not outlive them; do not pass
// temporaries.
const std::string& FirstOf(const std::string& a, const std::string& b) { return a.empty() ? b : a; }

}  // namespace

FolderServerSession::FolderServerSession(const SyncMLSettings& settings,
                                         const connectivity::PhoneIdentity& identity,
                                         PhoneStores& stores, ItemStore& items,
                                         const SyncMLStoreSettings& store)
    : FolderExchange(settings, identity, stores, items, store, std::string()) {
  // This also reads the anchors and the token, which TakeAlert needs when the PC's first message
  // arrives. The session id stays empty until that message brings it.
  LoadNames();
}

// Looks into a message without a session. Only two-way and slow sync Alerts count, the URIs come
// back as the PC wrote them, and a message that does not decode gives an empty list.
std::vector<std::string> FolderServerSession::AlertedStores(std::span<const BYTE> bytes,
                                                            sm::Encoding encoding) {
  std::vector<std::string> out;
  sm::Message message;
  if (FAILED(sm::DecodeMessage(bytes, encoding, message))) return out;
  for (const sm::Command& command : message.body)
    if (const auto* alert = std::get_if<sm::Alert>(&command))
      if (alert->code == sm::kAlertTwoWay || alert->code == sm::kAlertSlowSync)
        for (const sm::Item& item : alert->items) out.push_back(item.targetUri);
  return out;
}

void FolderServerSession::LoadNames() {
  const Json state = LoadState(kStatePrefix + store_.name);
  const auto names = state.find("names");
  if (names == state.end() || !names->is_object()) return;
  for (const auto& [key, value] : names->items()) {
    const auto id = Number(key);
    // Entries that do not fit are skipped one by one. Together with the check for a name already
    // taken, this keeps the two maps exact mirrors of each other.
    if (!id || *id == 0 || *id > UINT32_MAX || !value.is_string()) continue;
    const std::string name = value.get<std::string>();
    if (name.empty() || namedItems_.count(name) != 0) continue;
    names_[static_cast<std::uint32_t>(*id)] = name;
    namedItems_[name] = static_cast<std::uint32_t>(*id);
  }
}

// Runs only when the PC's last package is in. If the session breaks off earlier, the old anchors
// and token stay. Should the PC have moved its own anchor on meanwhile, its Last no longer matches
// and TakeAlert asks for a slow sync.
void FolderServerSession::Commit() {
  Json names = Json::object();
  // Names of items that are gone are dropped here and not sooner, because OurChanges still needs
  // them to tell the PC what was deleted.
  for (const auto& [id, name] : names_)
    if (stores_.Item(store_.store, id)) names[std::to_string(id)] = name;
  Json state = Json::object();
  state["names"] = std::move(names);
  CommitState(kStatePrefix + store_.name, std::move(state));
}

std::string FolderServerSession::NameOf(std::uint32_t id) const {
  const auto it = names_.find(id);
  return it != names_.end() ? it->second : std::to_string(id);
}

// Only the direct parent is named. Item 12 in folder 7 is "7/12", or "A/12" if the PC added that
// folder as "A"; directly under the root it is just "12".
std::string FolderServerSession::LuidOf(std::uint32_t id, std::uint32_t parent) const {
  if (parent == RootParent()) return NameOf(id);
  return NameOf(parent) + "/" + NameOf(id);
}

// The inverse of NameOf. The PC's names come first, so if it named item 40 "12", then "12" means
// item 40. Other text must be the decimal id of something the store holds, within 1 to UINT32_MAX.
std::optional<std::uint32_t> FolderServerSession::Named(const std::string& name) const {
  const auto it = namedItems_.find(name);
  if (it != namedItems_.end()) return it->second;
  const auto number = Number(name);
  if (!number || *number == 0 || *number > UINT32_MAX) return std::nullopt;
  const auto id = static_cast<std::uint32_t>(*number);
  // An id the PC renamed is known by its name only; a fixed folder is never listed.
  if (names_.count(id) != 0) return std::nullopt;
  const PhoneStore* settings = stores_.Settings(store_.store);
  const bool fixed = settings != nullptr && std::find(settings->fixedFolders.begin(),
                                                      settings->fixedFolders.end(),
                                                      id) != settings->fixedFolders.end();
  if (!fixed && !stores_.Item(store_.store, id)) return std::nullopt;
  return id;
}

// Has three outcomes: an empty string for the root, a decimal id for a known folder, and nullopt
// for an unknown one, which Apply answers with 404.
std::optional<std::string> FolderServerSession::FolderNamed(const std::string& name) const {
  // The PC names the root of a folder tree "/" or "0"; empty stands for the root here.
  if (name.empty() || name == "/" || name == "0" || name == std::to_string(RootParent()))
    return std::string();
  const auto id = Named(name);
  if (!id) return std::nullopt;
  return std::to_string(*id);
}

std::uint32_t FolderServerSession::Apply(const sm::Change& change, const sm::Item& item,
                                         const std::string& type, std::vector<BYTE> data) {
  // The client names its items by Source; a folder's LUID comes before the last "/".
  const std::string& luid = FirstOf(item.sourceUri, item.targetUri);
  // "7/x" is item "x" in folder "7", "x" alone lies under the root, and so does "/x", whose folder
  // part is empty. "7/" leaves no name and is answered 412.
  const std::size_t slash = luid.rfind('/');
  const std::string name = slash == std::string::npos ? luid : luid.substr(slash + 1);
  if (name.empty()) return kStatusIncomplete;
  switch (change.kind) {
    case sm::ChangeKind::kAdd: {
      // An add that comes twice finds its name the second time and gets 418 instead of making a
      // duplicate.
      if (Named(name)) return kStatusAlreadyExists;
      const auto parent =
          FolderNamed(slash == std::string::npos ? std::string() : luid.substr(0, slash));
      if (!parent) return kStatusNotFound;
      std::string id;
      const bool folder = type == kFolderMime;
      const std::uint32_t refused = items_.Insert(store_.name, *parent, std::move(data), &id,
                                                  folder ? kFolderMime : std::string());
      if (refused != 0) return refused;
      // The store picks its own id, so the PC's name is noted for later changes and for our LUIDs.
      // When both are the same text no entry is needed, since Named and NameOf fall back to the
      // decimal id.
      if (name != id) {
        const auto number = Number(id);
        if (number) {
          names_[static_cast<std::uint32_t>(*number)] = name;
          namedItems_[name] = static_cast<std::uint32_t>(*number);
        }
      }
      return kStatusAdded;
    }
    case sm::ChangeKind::kReplace: {
      const auto id = Named(name);
      if (!id) return kStatusNotFound;
      const std::uint32_t refused = items_.Replace(store_.name, std::to_string(*id), std::move(data));
      return refused != 0 ? refused : kStatusOk;
    }
    case sm::ChangeKind::kDelete: {
      const auto id = Named(name);
      if (!id) return kStatusNotFound;
      const std::uint32_t refused = items_.Remove(store_.name, std::to_string(*id));
      if (refused != 0) return refused;
      // Both directions go together, so the name is free for a later add. An item without a PC
      // name has no entry, and erasing then does nothing.
      names_.erase(*id);
      namedItems_.erase(name);
      return kStatusOk;
    }
    case sm::ChangeKind::kMove:  // not in SyncML before 1.2
    case sm::ChangeKind::kOther: break;
  }
  return kStatusNotSupported;
}

void FolderServerSession::OurChanges(sm::Sync& sync) {
  sync.targetUri = pcStore_;
  sync.sourceUri = store_.name;
  const bool everything = slow_ || !token_;
  // Called once the PC's changes are applied, so the sequence number noted here already covers
  // them.
  const ChangeSet changes = ChangesToSend(everything);
  auto itemChange = [&](sm::ChangeKind kind, std::uint32_t id) {
    const auto item = stores_.Item(store_.store, id);
    // An item removed by another thread since the listing is skipped.
    if (!item) return;
    sm::Change change;
    change.kind = kind;
    change.meta = sm::Meta{};
    change.meta->type = item->IsFolder() ? kFolderMime : store_.mimeType;
    sm::Item it;
    it.sourceUri = LuidOf(id, item->parent);
    it.data = item->content;
    change.items.push_back(std::move(it));
    sync.changes.push_back(std::move(change));
  };
  // A slow sync sends every item as a replace, which the PC takes as an add for an item it
  // does not hold; folders come before what they hold. With no Move before 1.2, a moved
  // item goes as a replace under its new folder.
  for (std::uint32_t id : changes.added)
    itemChange(everything ? sm::ChangeKind::kReplace : sm::ChangeKind::kAdd, id);
  for (std::uint32_t id : changes.replaced) itemChange(sm::ChangeKind::kReplace, id);
  for (std::uint32_t id : changes.moved) itemChange(sm::ChangeKind::kReplace, id);
  // Deletes carry the bare name without a folder, because the item is gone and its parent can no
  // longer be looked up.
  for (std::uint32_t id : changes.deletedItems) sync.changes.push_back(DeleteOf(NameOf(id), false));
  for (std::uint32_t id : changes.deletedFolders) sync.changes.push_back(DeleteOf(NameOf(id), true));
  // Counted after the last change is added, as skipped items must not be included.
  if (version_ != sm::Version::k10)
    sync.numberOfChanges = static_cast<std::uint32_t>(sync.changes.size());
}

std::uint32_t FolderServerSession::TakeAlert(const sm::Alert& alert) {
  // The caller has made sure that the Alert has an item.
  const sm::Item& item = alert.items.front();
  pcStore_ = item.sourceUri;
  alerted_ = true;
  std::optional<std::string> pcLast;
  if (item.meta && item.meta->anchor) {
    // Kept for Commit, which saves it as the value that the PC's next Last must equal.
    pcNext_ = item.meta->anchor->next;
    pcLast = item.meta->anchor->last;
  }
  // The PC asks for everything itself, so its anchors need no comparing.
  if (alert.code == sm::kAlertSlowSync) {
    slow_ = true;
    return kStatusOk;
  }
  // No state of ours, or the PC's Last is not the Next we kept: one of us missed a
  // session's end, and the PC must send everything again.
  if (!token_ || pcLast.value_or("") != pcAnchor_) {
    slow_ = true;
    return sm::kStatusRefreshRequired;
  }
  return kStatusOk;
}

// Our answer goes back the way the message came, so the two URIs change places.
sm::Message FolderServerSession::Reply(const sm::Message& in) {
  sm::Message m = NewMessage(version_);
  m.header.targetUri = in.header.sourceUri;
  m.header.sourceUri = in.header.targetUri;
  return m;
}

// Ends the session without an answer: the reply built so far is dropped and Done() is true from
// here on.
HRESULT FolderServerSession::Fail() {
  phase_ = Phase::kFailed;
  return connectivity::CONN_E_BAD_REQUEST;
}

HRESULT FolderServerSession::Deliver(std::span<const BYTE> bytes, sm::Encoding encoding) {
  if (Done()) return connectivity::CONN_E_BAD_REQUEST;
  sm::Message in;
  if (FAILED(sm::DecodeMessage(bytes, encoding, in))) return Fail();
  // No message has been accepted yet while this is 0, so the check below requires the first one to
  // have id 1.
  if (pcMsgId_ == 0) {
    // The PC's first message opens the session: its id, version and URIs hold from then on.
    if (in.header.version == sm::Version::k12 || in.header.sessionId.empty()) return Fail();
    version_ = in.header.version;
    sessionId_ = in.header.sessionId;
  }
  if (in.header.version != version_ || in.header.sessionId != sessionId_ ||
      in.header.msgId != pcMsgId_ + 1)
    return Fail();
  // Ids must follow without a gap or a repeat: after message 2 only message 3 is taken.
  pcMsgId_ = in.header.msgId;
  // Answers use the encoding of the PC's latest message, whatever the settings say.
  encoding_ = encoding;

  sm::Message out = Reply(in);
  // The header is answered as command 0 and ahead of all other statuses.
  StatusFor(out, pcMsgId_, 0, "SyncHdr", kStatusOk, {in.header.targetUri}, {in.header.sourceUri});
  for (const sm::Command& command : in.body) {
    if (const auto* status = std::get_if<sm::Status>(&command)) {
      // Our Alert refused: the session is over; 508 asks for every item (a slow sync).
      if (status->cmd == "Alert" && status->code == sm::kStatusRefreshRequired) {
        // Read before the switch below builds our changes, so package 4 then lists every item.
        slow_ = true;
      } else if (status->cmd == "Alert" && status->code >= 300) return Fail();
    } else if (const auto* alert = std::get_if<sm::Alert>(&command)) {
      std::uint32_t code = kStatusOk;
      std::vector<std::string> targets, sources;
      for (const sm::Item& item : alert->items) AddRefs(item, &targets, &sources);
      if (alert->code == sm::kAlertTwoWay || alert->code == sm::kAlertSlowSync) {
        // One store per session, alerted in the PC's first package.
        code = phase_ != Phase::kAlert || alerted_ || alert->items.empty() ? kStatusIncomplete
                                                                          : TakeAlert(*alert);
      } else if (alert->code != sm::kAlertNextMessage) {
        code = kStatusNotSupported;
      }
      if (!alert->noResp) StatusFor(out, pcMsgId_, alert->cmdId, "Alert", code, targets, sources);
    } else if (const auto* devinf = std::get_if<sm::DevInfCommand>(&command)) {
      const char* name = CommandName(devinf->kind);
      if (!devinf->noResp) StatusFor(out, pcMsgId_, devinf->cmdId, name, kStatusOk);
      // A Put is only acknowledged. A Get is also answered with Results, whose msgRef and cmdRef
      // point back to it.
      if (devinf->kind == sm::DevInfCommandKind::kGet) {
        sm::DevInfCommand results;
        results.kind = sm::DevInfCommandKind::kResults;
        results.msgRef = pcMsgId_;
        results.cmdRef = devinf->cmdId;
        results.meta = sm::Meta{};
        results.meta->type = sm::kDevInfXmlType;
        sm::Item doc;
        doc.sourceUri = version_ == sm::Version::k10 ? "./devinf10" : "./devinf11";
        const std::string text = FolderDevInf(store_, identity_, version_);
        // The document is handed over as XML text, as its type says, even in a WBXML session.
        doc.data = std::vector<std::uint8_t>(text.begin(), text.end());
        results.items.push_back(std::move(doc));
        out.body.emplace_back(std::move(results));
      }
    } else if (const auto* sync = std::get_if<sm::Sync>(&command)) {
      // phase_ does not move on within this loop, so a Sync in the same message as the opening
      // Alert is refused, as is one after our changes have gone out.
      if (phase_ != Phase::kSync) return Fail();
      TakeSync(*sync, pcMsgId_, out,
               [this](const sm::Change& change, const sm::Item& item, const std::string& type,
                      std::vector<BYTE> data) { return Apply(change, item, type, std::move(data)); });
    } else if (const auto* map = std::get_if<sm::Map>(&command)) {
      // The PC maps the phone's adds to the ids they came with: nothing to keep.
      StatusFor(out, pcMsgId_, map->cmdId, "Map",
                phase_ == Phase::kMapStatus ? kStatusOk : kStatusNotSupported);
    } else if (const auto* other = std::get_if<sm::OtherCommand>(&command)) {
      // Commands the phone does not know are refused one by one with 406, and the session goes on.
      StatusFor(out, pcMsgId_, other->cmdId, other->name.c_str(), kStatusNotSupported);
    }
  }

  switch (phase_) {
    case Phase::kAlert:
      // Package 2: our Alert, once the PC's package 1 has alerted the store.
      if (!in.final || !alerted_) return Fail();
      // slow_ is set if the PC asked for a slow sync or TakeAlert answered 508, so our Alert
      // agrees with that status.
      out.body.emplace_back(StoreAlert(slow_ ? sm::kAlertSlowSync : sm::kAlertTwoWay));
      out.final = true;
      // Set before Send, which replaces it with kFailed if the message cannot be encoded.
      phase_ = Phase::kSync;
      return Send(std::move(out));
    case Phase::kSync:
      if (!in.final) {
        // The PC has more messages in this package, so the answer asks for the next one and phase_
        // stays as it is.
        out.body.emplace_back(StoreAlert(sm::kAlertNextMessage));
        return Send(std::move(out));
      }
      {
        // Package 4: our changes.
        sm::Sync sync;
        // Our changes wait for the PC's final message, so they are listed from a store that
        // already holds all of the PC's.
        OurChanges(sync);
        out.body.emplace_back(std::move(sync));
      }
      out.final = true;
      phase_ = Phase::kMapStatus;
      return Send(std::move(out));
    case Phase::kMapStatus:
      if (!in.final) {
        out.body.emplace_back(StoreAlert(sm::kAlertNextMessage));
        return Send(std::move(out));
      }
      // The PC's last package: the session is complete.
      Commit();
      // The PC still gets a last answer with the statuses for its package; any message after that
      // is refused by the Done() check.
      phase_ = Phase::kDone;
      out.final = true;
      return Send(std::move(out));
    case Phase::kDone:
    case Phase::kFailed:
      break;
  }
  return Fail();
}

}  // namespace phone::syncml
