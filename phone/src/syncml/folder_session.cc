#include "folder_session.h"

#include <nlohmann/json.hpp>
#include <set>

#include "connectivity/layer_codes.h"
#include "platform/text.h"

namespace phone::syncml {
namespace {

namespace sm = syncengine::syncml;
constexpr char kStatePrefix[] = "folders:";

constexpr std::uint32_t kOk = kStatusOk, kAdded = kStatusAdded, kNotFound = kStatusNotFound,
                        kNotSupported = kStatusNotSupported, kIncomplete = kStatusIncomplete;

std::string Utf8(const std::u16string& text) { return platform::Utf16ToUtf8(text); }

// A message of a store that keeps a status byte travels with that byte in front of its data
// (0 unread); folders and the items of other stores travel as they are.
std::vector<BYTE> WireData(const PhoneItem& item) {
  if (item.IsFolder() || !item.status) return item.content;
  std::vector<BYTE> data;
  data.reserve(item.content.size() + 1);
  data.push_back(*item.status);
  data.insert(data.end(), item.content.begin(), item.content.end());
  return data;
}

// The status byte in front of a message's data, taken off it; none for empty data.
std::optional<std::uint8_t> TakeStatusByte(std::vector<BYTE>& data) {
  if (data.empty()) return std::nullopt;
  const std::uint8_t status = data.front();
  data.erase(data.begin());
  return status;
}

}  // namespace

FolderSession::FolderSession(const SyncMLSettings& settings,
                             const connectivity::PhoneIdentity& identity, PhoneStores& stores,
                             ItemStore& items, const SyncMLStoreSettings& store,
                             std::string pcStore, std::string serverId, std::string sessionId,
                             bool slow)
    : FolderExchange(settings, identity, stores, items, store, std::move(sessionId)),
      serverId_(std::move(serverId)),
      slow_(slow) {
  pcStore_ = std::move(pcStore);
  LoadState(kStatePrefix + store_.name);
}

sm::Message FolderSession::NewMessage() {
  sm::Message m = FolderExchange::NewMessage(sm::Version::k12);
  m.header.targetUri = serverId_;
  m.header.sourceUri = "IMEI:" + Utf8(identity_.deviceId);
  return m;
}

HRESULT FolderSession::Start() {
  sm::Message m = NewMessage();
  // No anchor of ours, or a refresh the PC alerted: every item goes again.
  if (!token_) slow_ = true;
  m.body.emplace_back(StoreAlert(slow_ ? sm::kAlertSlowSync : sm::kAlertTwoWay));

  sm::DevInfCommand put;
  put.kind = sm::DevInfCommandKind::kPut;
  put.meta = sm::Meta{};
  put.meta->type = sm::kDevInfXmlType;
  sm::Item devinf;
  devinf.sourceUri = "./devinf12";
  const std::string doc = FolderDevInf(store_, identity_, sm::Version::k12);
  devinf.data = std::vector<std::uint8_t>(doc.begin(), doc.end());
  put.items.push_back(std::move(devinf));
  m.body.emplace_back(std::move(put));
  m.final = true;
  alertCmdId_ = 1;
  return Send(std::move(m));
}

std::optional<std::string> FolderSession::ParentOf(const sm::Item& item) const {
  if (!item.sourceParentUri.empty()) {
    // A folder the PC adds in this session, named by its temporary LUID.
    auto it = mapped_.find(item.sourceParentUri);
    if (it == mapped_.end()) return std::nullopt;
    return it->second;
  }
  const std::string& parent = item.targetParentUri;
  const std::uint32_t root = RootParent();
  // The PC names the root of a folder tree "/" or "0"; empty stands for the root here.
  if (parent.empty() || parent == "/" || parent == "0" || parent == std::to_string(root))
    return std::string();
  if (!Number(parent)) return std::nullopt;
  return parent;
}

bool FolderSession::KeepsStatusByte() const {
  const PhoneStore* settings = stores_.Settings(store_.store);
  return settings != nullptr && settings->statusByte;
}

std::uint32_t FolderSession::Apply(const sm::Change& change, const sm::Item& item,
                                   const std::string& type, std::vector<BYTE> data) {
  const bool folder = type == kFolderMime;
  const bool statusByte = !folder && KeepsStatusByte();
  const std::string& luid = item.targetUri;
  switch (change.kind) {
    case sm::ChangeKind::kAdd: {
      const auto parent = ParentOf(item);
      if (!parent) return kNotFound;
      const auto status = statusByte ? TakeStatusByte(data) : std::nullopt;
      std::string id;
      const std::uint32_t refused = items_.Insert(store_.name, *parent,
                                                  std::move(data), &id,
                                                  folder ? kFolderMime : std::string(), status);
      if (refused != 0) return refused;
      if (!item.sourceUri.empty()) mapped_[item.sourceUri] = id;
      return kAdded;
    }
    case sm::ChangeKind::kReplace: {
      std::uint32_t refused;
      if (statusByte && data.size() == 1) {
        // The read flag alone: the message stays as it is.
        refused = items_.SetStatus(store_.name, luid, data.front());
      } else {
        const auto status = statusByte ? TakeStatusByte(data) : std::nullopt;
        refused = items_.Replace(store_.name, luid, std::move(data), status);
      }
      return refused != 0 ? refused : kOk;
    }
    case sm::ChangeKind::kDelete: {
      const std::uint32_t refused = items_.Remove(store_.name, luid);
      return refused != 0 ? refused : kOk;
    }
    case sm::ChangeKind::kMove: {
      const auto parent = ParentOf(item);
      if (!parent) return kNotFound;
      const std::uint32_t refused = items_.Move(store_.name, luid, *parent);
      return refused != 0 ? refused : kOk;
    }
    case sm::ChangeKind::kOther: break;
  }
  return kNotSupported;
}

void FolderSession::OurChanges(sm::Sync& sync) {
  sync.targetUri = pcStore_;
  sync.sourceUri = store_.name;
  const std::uint32_t root = RootParent();
  const ChangeSet changes = ChangesToSend(slow_);
  auto itemChange = [&](sm::ChangeKind kind, std::uint32_t id, bool flagOnly = false) {
    const auto item = stores_.Item(store_.store, id);
    if (!item) return;
    sm::Change change;
    change.kind = kind;
    change.meta = sm::Meta{};
    change.meta->type = item->IsFolder() ? kFolderMime : store_.mimeType;
    sm::Item it;
    it.sourceUri = std::to_string(id);
    if (item->parent != root) it.sourceParentUri = std::to_string(item->parent);
    if (flagOnly && item->status && !item->IsFolder()) {
      // Only the read flag changed: it goes alone, which the PC takes as a status change.
      it.data = std::vector<BYTE>{*item->status};
    } else if (kind != sm::ChangeKind::kMove) {
      it.data = WireData(*item);
    }
    change.items.push_back(std::move(it));
    sync.changes.push_back(std::move(change));
  };
  // A slow sync sends every item as a replace, which the PC takes as an add for an item it
  // does not hold; folders come before what they hold.
  for (std::uint32_t id : changes.added)
    itemChange(slow_ || !token_ ? sm::ChangeKind::kReplace : sm::ChangeKind::kAdd, id);
  const std::set<std::uint32_t> statusOnly(changes.statusOnly.begin(), changes.statusOnly.end());
  for (std::uint32_t id : changes.replaced)
    itemChange(sm::ChangeKind::kReplace, id, statusOnly.count(id) != 0);
  for (std::uint32_t id : changes.moved) itemChange(sm::ChangeKind::kMove, id);
  for (std::uint32_t id : changes.deletedItems) sync.changes.push_back(DeleteOf(std::to_string(id), false));
  for (std::uint32_t id : changes.deletedFolders) sync.changes.push_back(DeleteOf(std::to_string(id), true));
  sync.numberOfChanges = static_cast<std::uint32_t>(sync.changes.size());
}

HRESULT FolderSession::Deliver(std::span<const BYTE> bytes, sm::Encoding encoding) {
  if (Done()) return connectivity::CONN_E_BAD_REQUEST;
  sm::Message in;
  if (FAILED(sm::DecodeMessage(bytes, encoding, in)) || in.header.sessionId != sessionId_ ||
      in.header.msgId != pcMsgId_ + 1) {
    phase_ = Phase::kFailed;
    return connectivity::CONN_E_BAD_REQUEST;
  }
  pcMsgId_ = in.header.msgId;
  encoding_ = encoding;
  if (in.header.maxMsgSize) pcMaxMsgSize_ = in.header.maxMsgSize;

  sm::Message out = NewMessage();
  StatusFor(out, pcMsgId_, 0, "SyncHdr", kOk, {in.header.targetUri}, {in.header.sourceUri});
  bool pcAlerted = false;
  for (const sm::Command& command : in.body) {
    if (const auto* status = std::get_if<sm::Status>(&command)) {
      // Our Alert refused: the session is over; 508 asks for a slow sync.
      if (status->msgRef == 1 && status->cmdRef == alertCmdId_ && status->cmd == "Alert") {
        if (status->code == sm::kStatusRefreshRequired) {
          slow_ = true;
        } else if (status->code >= 300) {
          phase_ = Phase::kFailed;
          return connectivity::CONN_E_BAD_REQUEST;
        }
      }
    } else if (const auto* alert = std::get_if<sm::Alert>(&command)) {
      std::uint32_t code = kOk;
      std::vector<std::string> targets, sources;
      for (const sm::Item& item : alert->items) AddRefs(item, &targets, &sources);
      if (alert->code == sm::kAlertTwoWay || alert->code == sm::kAlertSlowSync) {
        if (phase_ != Phase::kAlert || alert->items.empty()) {
          code = kIncomplete;
        } else {
          pcAlerted = true;
          const sm::Item& item = alert->items.front();
          if (item.meta && item.meta->anchor) {
            pcNext_ = item.meta->anchor->next;
            // The PC's Last is not the Next we kept: one of us missed a session's end.
            if (!slow_ && item.meta->anchor->last.value_or("") != pcAnchor_) slow_ = true;
          }
          if (alert->code == sm::kAlertSlowSync) slow_ = true;
        }
      } else if (alert->code != sm::kAlertNextMessage) {
        code = kNotSupported;
      }
      if (!alert->noResp) StatusFor(out, pcMsgId_, alert->cmdId, "Alert", code, targets, sources);
    } else if (const auto* devinf = std::get_if<sm::DevInfCommand>(&command)) {
      if (!devinf->noResp) {
        const char* name = CommandName(devinf->kind);
        // A Get of ours is not served: the PC knows this phone from its Put.
        StatusFor(out, pcMsgId_, devinf->cmdId, name,
                  devinf->kind == sm::DevInfCommandKind::kGet ? kNotSupported : kOk);
      }
    } else if (const auto* sync = std::get_if<sm::Sync>(&command)) {
      if (phase_ != Phase::kSync) {
        phase_ = Phase::kFailed;
        return connectivity::CONN_E_BAD_REQUEST;
      }
      TakeSync(*sync, pcMsgId_, out,
               [this](const sm::Change& change, const sm::Item& item, const std::string& type,
                      std::vector<BYTE> data) { return Apply(change, item, type, std::move(data)); });
    } else if (const auto* map = std::get_if<sm::Map>(&command)) {
      StatusFor(out, pcMsgId_, map->cmdId, "Map", kNotSupported);
    } else if (const auto* other = std::get_if<sm::OtherCommand>(&command)) {
      StatusFor(out, pcMsgId_, other->cmdId, other->name.c_str(), kNotSupported);
    }
  }

  switch (phase_) {
    case Phase::kAlert:
      if (!in.final) break;
      if (!pcAlerted) {
        phase_ = Phase::kFailed;
        return connectivity::CONN_E_BAD_REQUEST;
      }
      {
        // Package 3: our changes.
        sm::Sync sync;
        OurChanges(sync);
        out.body.emplace_back(std::move(sync));
      }
      out.final = true;
      phase_ = Phase::kSync;
      return Send(std::move(out));
    case Phase::kSync:
      if (!in.final) {
        // More of the PC's package follows: our statuses and a request for the next.
        out.body.emplace_back(StoreAlert(sm::kAlertNextMessage));
        return Send(std::move(out));
      }
      if (!mapped_.empty()) {
        sm::Map map;
        map.targetUri = pcStore_;
        map.sourceUri = store_.name;
        for (const auto& [temporary, id] : mapped_) map.items.push_back(sm::MapItem{temporary, id});
        out.body.emplace_back(std::move(map));
      }
      out.final = true;
      phase_ = Phase::kMapStatus;
      return Send(std::move(out));
    case Phase::kMapStatus:
      if (!in.final) return Send(std::move(out));
      // The PC's last package: the session is complete.
      CommitState(kStatePrefix + store_.name, nlohmann::json::object());
      phase_ = Phase::kDone;
      return S_OK;
    case Phase::kDone:
    case Phase::kFailed:
      break;
  }
  return Send(std::move(out));
}

}  // namespace phone::syncml
