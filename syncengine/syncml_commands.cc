// The session's commands: what a checked message of the peer does to the store (through
// the SyncCmdNotify slots) and what we send of our own (Alert, device information, our
// changes split by the peer's MaxMsgSize).
//
// Slot failures. A failure of the sync-type slot (other than its refresh-required answer)
// or of the device-information slot ends the session with that failure: the session cannot
// go on without them. The item slots (3 to 9, 12 to 14) answer for one item each; their
// failure is counted and the session goes on (the store keeps its own first failure), except
// for E_OUTOFMEMORY, which ends it.
#include <algorithm>

#include "platform/owners.h"
#include "syncengine/syncml_errors.h"
#include "syncml_session.h"
#include "syncml_text.h"

namespace syncengine {

using namespace syncml;

namespace {

constexpr DWORD kStatusOk = 200;
constexpr std::uint32_t kStatusChunkAccepted = 213;
constexpr std::uint32_t kStatusAuthenticated = 212;
constexpr std::uint32_t kStatusNotFound = 404;
constexpr std::uint32_t kStatusNotSupported = 406;
constexpr std::uint32_t kStatusIncomplete = 412;
constexpr std::uint32_t kStatusTooLarge = 413;
constexpr std::uint32_t kStatusSizeMismatch = 424;

// A store URI as both sides may write it: "./contacts" and "contacts" are one store.
std::string_view StoreName(std::string_view uri) {
  if (uri.substr(0, 2) == "./") uri.remove_prefix(2);
  return uri;
}

const char* CommandName(syncml::ChangeKind kind) {
  switch (kind) {
    case syncml::ChangeKind::kAdd: return "Add";
    case syncml::ChangeKind::kReplace: return "Replace";
    case syncml::ChangeKind::kDelete: return "Delete";
    case syncml::ChangeKind::kMove: return "Move";
    case syncml::ChangeKind::kOther: break;
  }
  return "";
}

// A peer may count an item that travelled base64 by its encoded length.
bool SizeMatches(std::uint64_t declared, std::size_t joined) {
  return declared == joined || declared == (static_cast<std::uint64_t>(joined) + 2) / 3 * 4;
}

// A slot's failure that ends the session whatever the slot stands for.
HRESULT Fatal(HRESULT hr) { return hr == E_OUTOFMEMORY ? hr : S_OK; }

}  // namespace

// ---------------------------------------------------------------------------------------
// The peer's message.

void SyncMLSession::Reply(const Message& message, std::uint32_t cmdRef, const char* cmd,
                          std::uint32_t code, std::string targetRef, std::string sourceRef) {
  Status status;
  status.msgRef = message.header.msgId;
  status.cmdRef = cmdRef;
  status.cmd = cmd;
  if (!targetRef.empty()) status.targetRefs.push_back(std::move(targetRef));
  if (!sourceRef.empty()) status.sourceRefs.push_back(std::move(sourceRef));
  status.code = code;
  replies_.push_back(std::move(status));
}

HRESULT SyncMLSession::Apply(const Message& message) {
  if (!message.header.noResp) {
    // Local sessions carry no credentials: the first message of the phone is taken as
    // authenticated for the session.
    const bool first = message.header.msgId == 1 && server_;
    Reply(message, 0, "SyncHdr", first ? kStatusAuthenticated : kStatusOk,
          message.header.targetUri, message.header.sourceUri);
  }
  for (const Command& command : message.body) {
    HRESULT hr = S_OK;
    if (auto* status = std::get_if<Status>(&command)) {
      hr = ApplyStatus(*status);
    } else if (auto* alert = std::get_if<Alert>(&command)) {
      if (alert->code == kAlertNextMessage) {
        if (!alert->noResp) Reply(message, alert->cmdId, "Alert", kStatusOk);
      } else {
        hr = ApplyAlert(message, *alert);
      }
    } else if (auto* devinf = std::get_if<DevInfCommand>(&command)) {
      hr = ApplyDevInf(message, *devinf);
    } else if (auto* sync = std::get_if<Sync>(&command)) {
      hr = ApplySync(message, *sync);
    } else if (auto* map = std::get_if<Map>(&command)) {
      hr = ApplyMap(message, *map);
    } else if (auto* other = std::get_if<OtherCommand>(&command)) {
      Reply(message, other->cmdId, other->name.c_str(), kStatusNotSupported);
    }
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

HRESULT SyncMLSession::ApplyStatus(const Status& status) {
  SyncCmdNotify& store = context_->Commands();
  if (status.cmdRef == 0) {
    store.OnMessageStatus(status.msgRef, status.code);
    return status.code >= 300 ? SYNCML_E_PEER_REFUSED : S_OK;
  }
  auto it = sent_.find({status.msgRef, status.cmdRef});
  if (it == sent_.end()) return S_OK;  // Check() let only known references through
  SentCommand& sent = it->second;
  switch (sent.kind) {
    case SentKind::kAlert:
      // 508: the peer wants a slow sync; its own Alert says so to the store.
      return status.code >= 300 && status.code != kStatusRefreshRequired ? SYNCML_E_PEER_REFUSED
                                                                         : S_OK;
    case SentKind::kChange:
      break;
    default:
      return S_OK;
  }
  const DWORD itemId = sent.itemId;
  const syncengine::ChangeKind kind = sent.change;
  const bool last = sent.lastChunk;
  const std::string luid = sent.luid;
  const std::string wireUri = sent.wireUri;
  sent_.erase(it);
  if (context_->IsWithdrawn(itemId)) return S_OK;
  if (!last) {
    if (status.code < 300) return S_OK;  // a piece taken (213); the item's status follows
    // A refused piece ends the item: nothing more of it is sent.
    for (Outgoing& out : outgoing_)
      if (out.change.itemId == itemId) out.aborted = true;
  }
  if (status.code >= 300) ++failures_;
  HRESULT hr = S_OK;
  switch (kind) {
    case syncengine::ChangeKind::kAdd:
      if (!server_ && status.code < 300) {
        // As the client we name the item: the phone keeps the LUID we sent for it.
        platform::Bstr phone(ToUtf16(wireUri)), pc(ToUtf16(luid));
        hr = store.OnMapItem(itemId, phone.get(), pc.get());
        sentAdds_.erase(luid);
      } else {
        hr = store.OnItemStatus(itemId, status.code);
        if (status.code >= 300) sentAdds_.erase(luid);
      }
      break;
    case syncengine::ChangeKind::kDelete: hr = store.OnDeleteStatus(itemId, status.code); break;
    case syncengine::ChangeKind::kReplace: hr = store.OnReplaceStatus(itemId, status.code); break;
    case syncengine::ChangeKind::kMove: hr = store.OnMoveStatus(itemId, status.code); break;
  }
  return Fatal(hr);
}

HRESULT SyncMLSession::ApplyAlert(const Message& message, const Alert& alert) {
  if (alert.items.empty()) {
    if (!alert.noResp) Reply(message, alert.cmdId, "Alert", kStatusIncomplete);
    return S_OK;
  }
  const Item& item = alert.items.front();
  const bool ours = StoreName(item.targetUri) == StoreName(localStore_) ||
                    StoreName(item.targetUri) == StoreName(ToUtf8(context_->Datastore().database));
  if (!ours || alerted_) {
    if (!alert.noResp)
      Reply(message, alert.cmdId, "Alert", ours ? kStatusOk : kStatusNotFound, item.targetUri,
            item.sourceUri);
    return S_OK;
  }
  std::string lastAnchor, nextAnchor;
  if (item.meta && item.meta->anchor) {
    lastAnchor = item.meta->anchor->last.value_or(std::string());
    nextAnchor = item.meta->anchor->next;
  }
  platform::Bstr source(ToUtf16(item.sourceUri)), target(ToUtf16(item.targetUri));
  platform::Bstr last(ToUtf16(lastAnchor)), next(ToUtf16(nextAnchor));
  DWORD status = kStatusOk;
  const DWORD maxObjSize =
      static_cast<DWORD>(std::min<std::uint64_t>(message.header.maxObjSize.value_or(0), 0xFFFFFFFFu));
  HRESULT hr = context_->Commands().OnSyncType(alert.code, source.get(), target.get(), maxObjSize,
                                               last.get(), next.get(), &status);
  // The store's refresh demand is an answer, not the end of the session: the phone then
  // sends everything again in this session.
  if (FAILED(hr) && status != kStatusRefreshRequired) return hr;
  syncType_ = status == kStatusRefreshRequired ? kAlertSlowSync : alert.code;
  if (!item.sourceUri.empty()) peerStore_ = item.sourceUri;
  alerted_ = true;
  if (!alert.noResp) {
    Reply(message, alert.cmdId, "Alert", status, item.targetUri, item.sourceUri);
    // The status of an Alert echoes the anchor it takes.
    Item echo;
    echo.meta = Meta{};
    echo.meta->anchor = Anchor{std::nullopt, nextAnchor};
    replies_.back().items.push_back(std::move(echo));
  }
  return S_OK;
}

HRESULT SyncMLSession::ApplyDevInf(const Message& message, const DevInfCommand& command) {
  // The phone's document is not the store's business; ours is answered when asked for.
  const char* name = command.kind == DevInfCommandKind::kPut   ? "Put"
                     : command.kind == DevInfCommandKind::kGet ? "Get"
                                                               : "Results";
  if (!command.noResp) {
    const Item* item = command.items.empty() ? nullptr : &command.items.front();
    Reply(message, command.cmdId, name, kStatusOk, item ? item->targetUri : std::string(),
          item ? item->sourceUri : std::string());
  }
  if (command.kind != DevInfCommandKind::kGet) return S_OK;
  DevInfCommand results;
  HRESULT hr = OurDevInf(DevInfCommandKind::kResults, results);
  if (FAILED(hr)) return hr;
  results.msgRef = message.header.msgId;
  results.cmdRef = command.cmdId;
  if (!command.items.empty()) results.targetRef = command.items.front().targetUri;
  pendingResults_.emplace_back(std::move(results));
  return S_OK;
}

HRESULT SyncMLSession::ApplySync(const Message& message, const Sync& sync) {
  if (!sync.noResp)
    Reply(message, sync.cmdId, "Sync", kStatusOk, sync.targetUri, sync.sourceUri);
  for (const Change& change : sync.changes) {
    HRESULT hr = ApplyChange(message, change, sync);
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

HRESULT SyncMLSession::ApplyChange(const Message& message, const Change& change,
                                   const Sync& sync) {
  if (change.kind == syncml::ChangeKind::kOther) {
    std::uint32_t code = kStatusNotSupported;
    if (change.otherName == "Copy") {
      // A copy is only acknowledged: the store answers for it.
      DWORD status = kStatusOk;
      HRESULT hr = context_->Commands().OnAcknowledge(change.cmdId, nullptr, nullptr, nullptr,
                                                      nullptr, nullptr, nullptr, 0, nullptr,
                                                      &status);
      if (FAILED(Fatal(hr))) return hr;
      code = status;
    }
    if (!change.noResp) Reply(message, change.cmdId, change.otherName.c_str(), code);
    return S_OK;
  }
  std::uint32_t overall = kStatusOk;
  std::vector<std::string> targetRefs, sourceRefs;
  for (const Item& item : change.items) {
    const std::string& luid = server_ ? FirstOf(item.sourceUri, item.targetUri)
                                      : FirstOf(item.targetUri, item.sourceUri);
    if (!item.targetUri.empty()) targetRefs.push_back(item.targetUri);
    if (!item.sourceUri.empty()) sourceRefs.push_back(item.sourceUri);
    auto pick = [&](auto field) -> std::string {
      if (item.meta && !((*item.meta).*field).empty()) return (*item.meta).*field;
      if (change.meta && !((*change.meta).*field).empty()) return (*change.meta).*field;
      if (sync.meta && !((*sync.meta).*field).empty()) return (*sync.meta).*field;
      return {};
    };
    std::uint32_t code = kStatusOk;
    if (!incoming_) {
      incoming_ = Incoming();
      incoming_->kind = change.kind;
      incoming_->cmdId = change.cmdId;
      incoming_->luid = luid;
      incoming_->parent = FirstOf(item.sourceParentUri, item.targetParentUri);
      incoming_->mimeType = pick(&Meta::type);
      incoming_->format = pick(&Meta::format);
      if (item.meta && item.meta->size) incoming_->declaredSize = item.meta->size;
      else if (change.meta && change.meta->size) incoming_->declaredSize = change.meta->size;
      if (incoming_->declaredSize && *incoming_->declaredSize > options_.maxObjSize)
        incoming_->refused = true;
    }
    Incoming& in = *incoming_;
    if (item.data && !in.refused) {
      if (in.data.size() + item.data->size() > options_.maxObjSize) {
        in.refused = true;
        in.data.clear();
      } else {
        in.data.insert(in.data.end(), item.data->begin(), item.data->end());
      }
    }
    if (item.moreData) {
      code = in.refused ? kStatusTooLarge : kStatusChunkAccepted;
    } else {
      if (in.refused) {
        code = kStatusTooLarge;
      } else if (in.declaredSize && !SizeMatches(*in.declaredSize, in.data.size())) {
        code = kStatusSizeMismatch;
      } else {
        HRESULT hr = DeliverChange(in, code);
        if (FAILED(hr)) {
          incoming_.reset();
          return hr;
        }
      }
      incoming_.reset();
    }
    if (code >= 300 || overall == kStatusOk) overall = code;
  }
  if (change.items.empty()) overall = kStatusIncomplete;
  if (!change.noResp) {
    Reply(message, change.cmdId, CommandName(change.kind), overall);
    replies_.back().targetRefs = std::move(targetRefs);
    replies_.back().sourceRefs = std::move(sourceRefs);
  }
  return S_OK;
}

HRESULT SyncMLSession::DeliverChange(const Incoming& item, std::uint32_t& code) {
  SyncCmdNotify& store = context_->Commands();
  platform::Bstr sourceRef(ToUtf16(peerStore_)), targetRef(ToUtf16(localStore_));
  platform::Bstr luid(ToUtf16(item.luid)), parent(ToUtf16(item.parent));
  platform::Bstr mime(ToUtf16(item.mimeType)), format(ToUtf16(item.format));
  const DWORD length = static_cast<DWORD>(item.data.size());
  const BYTE* data = item.data.empty() ? nullptr : item.data.data();
  DWORD status = kStatusOk;
  HRESULT hr = S_OK;
  switch (item.kind) {
    case syncml::ChangeKind::kAdd:
      ++addsReceived_;
      hr = store.OnAddItem(item.cmdId, sourceRef.get(), targetRef.get(), luid.get(), parent.get(),
                           mime.get(), format.get(), nullptr, length, data, 0, &status);
      // As the client we keep the phone's id as our LUID and tell it so in the Map.
      if (!server_ && status < 300) ourMap_.push_back(MapItem{item.luid, item.luid});
      break;
    case syncml::ChangeKind::kReplace:
      ++replacesReceived_;
      hr = store.OnReplaceItem(item.cmdId, sourceRef.get(), targetRef.get(), luid.get(),
                               parent.get(), mime.get(), format.get(), nullptr, length, data, 0,
                               &status);
      break;
    case syncml::ChangeKind::kDelete:
      ++deletesReceived_;
      hr = store.OnDeleteItem(item.cmdId, sourceRef.get(), targetRef.get(), luid.get(),
                              parent.get(), mime.get(), 0, 0, &status);
      break;
    case syncml::ChangeKind::kMove:
      hr = store.OnMoveItem(item.cmdId, sourceRef.get(), targetRef.get(), luid.get(), parent.get(),
                            mime.get(), nullptr, length, data, &status);
      break;
    case syncml::ChangeKind::kOther:
      break;
  }
  if (FAILED(hr)) ++failures_;
  code = status;
  return Fatal(hr);
}

HRESULT SyncMLSession::ApplyMap(const Message& message, const Map& map) {
  Reply(message, map.cmdId, "Map", kStatusOk, map.targetUri, map.sourceUri);
  for (const MapItem& item : map.items) {
    // Target: the temporary LUID of our add; Source: the phone's LUID for it.
    auto it = sentAdds_.find(item.targetUri);
    if (it == sentAdds_.end()) continue;
    const DWORD itemId = it->second;
    sentAdds_.erase(it);
    if (context_->IsWithdrawn(itemId)) continue;
    platform::Bstr phone(ToUtf16(item.sourceUri)), pc(ToUtf16(item.targetUri));
    HRESULT hr = context_->Commands().OnMapItem(itemId, phone.get(), pc.get());
    if (FAILED(hr)) ++failures_;
    if (FAILED(Fatal(hr))) return hr;
  }
  return S_OK;
}

// ---------------------------------------------------------------------------------------
// Our commands.

HRESULT SyncMLSession::OurDevInf(DevInfCommandKind kind, DevInfCommand& out) {
  platform::Bstr document;
  HRESULT hr = context_->Commands().GetDevInfo(document.put());
  if (FAILED(hr)) return hr;
  if (document.empty()) return E_UNEXPECTED;
  const std::string xml = ToUtf8(document.str());
  out = DevInfCommand{};
  out.kind = kind;
  out.meta = Meta{};
  out.meta->type = kDevInfXmlType;
  Item item;
  item.sourceUri = DevInfUri(version_);
  item.data = std::vector<std::uint8_t>(xml.begin(), xml.end());
  out.items.push_back(std::move(item));
  return S_OK;
}

Alert SyncMLSession::OurAlert(std::uint32_t code) const {
  // Our anchors count the store's sessions: the Last we send is the Next of the session
  // before, so the phone sees a mismatch exactly when it missed the end of one.
  const DWORD counter = context_->Arguments().sessionCounter;
  Alert alert;
  alert.code = code;
  Item item;
  item.targetUri = peerStore_;
  item.sourceUri = localStore_;
  item.meta = Meta{};
  item.meta->anchor = Anchor{};
  if (counter != 0) item.meta->anchor->last = std::to_string(counter);
  item.meta->anchor->next = std::to_string(static_cast<std::uint64_t>(counter) + 1);
  alert.items.push_back(std::move(item));
  return alert;
}

Alert SyncMLSession::NextMessageAlert() const {
  Alert alert;
  alert.code = kAlertNextMessage;
  Item item;
  item.targetUri = peerStore_;
  item.sourceUri = localStore_;
  alert.items.push_back(std::move(item));
  return alert;
}

void SyncMLSession::Enqueue(QueuedChange change) {
  const bool base64 = !TravelsAsText(change.data);
  outgoing_.push_back(Outgoing{std::move(change), 0, false, base64});
}

std::size_t SyncMLSession::PieceLength(const Outgoing& out, std::size_t chunk) {
  const std::vector<BYTE>& data = out.change.data;
  if (out.offset + chunk >= data.size()) return chunk;
  // Base64 pieces join to the base64 text of the whole: each but the last is whole groups.
  if (out.base64) return chunk >= 3 ? chunk / 3 * 3 : chunk;
  // A piece ends neither inside a UTF-8 sequence nor between CR and LF, so that text
  // pieces still travel as text.
  std::size_t n = chunk;
  while (n > 1) {
    const BYTE next = data[out.offset + n];
    const BYTE prev = data[out.offset + n - 1];
    if ((next & 0xC0) == 0x80 || (prev == '\r' && next == '\n')) {
      --n;
      continue;
    }
    break;
  }
  return n > chunk / 2 ? n : chunk;
}

Change SyncMLSession::ChangeCommand(const Outgoing& out, std::size_t chunk, bool& last) const {
  const QueuedChange& q = out.change;
  Change change;
  switch (q.kind) {
    case syncengine::ChangeKind::kAdd: change.kind = syncml::ChangeKind::kAdd; break;
    case syncengine::ChangeKind::kReplace: change.kind = syncml::ChangeKind::kReplace; break;
    case syncengine::ChangeKind::kDelete: change.kind = syncml::ChangeKind::kDelete; break;
    case syncengine::ChangeKind::kMove: change.kind = syncml::ChangeKind::kMove; break;
  }
  change.meta = Meta{};
  change.meta->type = ToUtf8(q.mimeType);
  Item item;
  const std::string luid = ToUtf8(q.luid), parent = ToUtf8(q.parentLuid);
  if (server_) {
    // The phone knows its items by its own LUIDs; an add carries our temporary one.
    (q.kind == syncengine::ChangeKind::kAdd ? item.sourceUri : item.targetUri) = luid;
    // A parent that is one of this session's adds the phone has not mapped yet has only our
    // temporary LUID, which the phone resolves as the SourceParent.
    (sentAdds_.count(parent) != 0 ? item.sourceParentUri : item.targetParentUri) = parent;
  } else {
    // Before 1.2 there is no parent element: a folder store's LUID carries its folder.
    item.sourceUri = parent.empty() ? luid : parent + "/" + luid;
  }
  last = true;
  if (q.kind == syncengine::ChangeKind::kAdd || q.kind == syncengine::ChangeKind::kReplace) {
    const std::size_t remaining = q.data.size() - out.offset;
    const std::size_t n = std::min(chunk, remaining);
    item.data = std::vector<std::uint8_t>(q.data.begin() + static_cast<std::ptrdiff_t>(out.offset),
                                          q.data.begin() + static_cast<std::ptrdiff_t>(out.offset + n));
    last = n == remaining;
    item.moreData = !last;
    if (out.base64 || (out.offset == 0 && !last)) item.meta = Meta{};
    if (out.base64) item.meta->format = kFormatBase64;
    if (out.offset == 0 && !last) {
      // The Size of an item that travels base64 counts its base64 text, which is what the
      // peer joins before it decodes.
      item.meta->size = out.base64 ? (q.data.size() + 2) / 3 * 4 : q.data.size();
    }
  }
  change.items.push_back(std::move(item));
  return change;
}

void SyncMLSession::NumberCommands(Message& message) {
  for (Command& command : message.body)
    std::visit([&](auto& c) { if (c.cmdId == 0) c.cmdId = nextCmdId_++; }, command);
}

HRESULT SyncMLSession::FillSync(Message& message, std::size_t limit, bool& complete) {
  SyncCmdNotify& store = context_->Commands();
  // A package's first message takes what is queued and announces the count.
  const bool packageStart = !syncOpen_;
  if (packageStart) {
    syncOpen_ = true;
    for (QueuedChange& change : context_->TakeQueuedChanges()) Enqueue(std::move(change));
    for (auto it = outgoing_.begin(); it != outgoing_.end();) {
      if (!server_ && it->change.kind == syncengine::ChangeKind::kMove) {
        // SyncML before 1.2 has no Move.
        HRESULT hr = store.OnMoveStatus(it->change.itemId, kStatusNotSupported);
        if (FAILED(Fatal(hr))) return hr;
        it = outgoing_.erase(it);
      } else {
        ++it;
      }
    }
    changesAnnounced_ = static_cast<std::uint32_t>(outgoing_.size());
  }
  Sync sync;
  sync.cmdId = nextCmdId_++;
  sync.targetUri = peerStore_;
  sync.sourceUri = localStore_;
  if (version_ != Version::k10 && packageStart) sync.numberOfChanges = changesAnnounced_;
  message.body.emplace_back(std::move(sync));
  Sync& filled = std::get<Sync>(message.body.back());

  // The message as it stands, and what one change adds to it, measured on a small probe
  // (header and Sync alone) so that filling stays linear in the changes.
  std::vector<std::uint8_t> bytes;
  HRESULT hr = EncodeMessage(message, encoding_, bytes);
  if (FAILED(hr)) return hr;
  const std::size_t base = bytes.size();
  if (base >= limit) return SYNCML_E_TOO_LARGE;
  Message probe;
  probe.header = message.header;
  probe.body.emplace_back(Sync{});
  Sync& probeSync = std::get<Sync>(probe.body.back());
  probeSync.cmdId = 1;
  probeSync.targetUri = filled.targetUri;
  probeSync.sourceUri = filled.sourceUri;
  if (FAILED(hr = EncodeMessage(probe, encoding_, bytes))) return hr;
  const std::size_t probeBase = bytes.size();
  auto costOf = [&](const Change& change, std::size_t& cost) -> HRESULT {
    probeSync.changes.assign(1, change);
    probeSync.changes.front().cmdId = 0xFFFFFFFFu;  // the widest id it may get
    HRESULT r = EncodeMessage(probe, encoding_, bytes);
    cost = bytes.size() > probeBase ? bytes.size() - probeBase : 0;
    return r;
  };
  // Room kept for the Final flag and the ids numbered after measuring.
  constexpr std::size_t kSlack = 32;
  std::size_t used = base + kSlack;
  while (!outgoing_.empty()) {
    Outgoing& out = outgoing_.front();
    if (out.aborted || context_->IsWithdrawn(out.change.itemId)) {
      outgoing_.pop_front();
      continue;
    }
    bool last = true;
    Change change = ChangeCommand(out, SIZE_MAX, last);
    std::size_t cost = 0;
    if (FAILED(hr = costOf(change, cost))) return hr;
    if (used + cost > limit) {
      // A change that fits an empty message waits for the next one; a larger one is split.
      if (!filled.changes.empty() && cost + base + kSlack <= limit) break;
      bool unused = true;
      Change empty = ChangeCommand(out, 0, unused);
      if (FAILED(hr = costOf(empty, cost))) return hr;
      // Data may travel base64 (four bytes for three, and its Format).
      constexpr std::size_t kMinChunk = 16, kFormatRoom = 48;
      std::size_t room = used + cost + kFormatRoom < limit ? limit - used - cost - kFormatRoom : 0;
      std::size_t chunk = room / 4 * 3;
      for (;;) {
        if (chunk < kMinChunk) {
          if (!filled.changes.empty()) break;
          return SYNCML_E_TOO_LARGE;
        }
        change = ChangeCommand(out, PieceLength(out, chunk), last);
        if (FAILED(hr = costOf(change, cost))) return hr;
        if (used + cost <= limit) break;
        chunk -= chunk / 4;
      }
      if (chunk < kMinChunk) break;
    }
    change.cmdId = nextCmdId_++;
    SentCommand sent;
    sent.kind = SentKind::kChange;
    sent.change = out.change.kind;
    sent.itemId = out.change.itemId;
    sent.lastChunk = last;
    sent.luid = ToUtf8(out.change.luid);
    sent.wireUri = FirstOf(change.items.front().sourceUri, change.items.front().targetUri);
    sent_.emplace(std::make_pair(message.header.msgId, change.cmdId), sent);
    used += cost;
    const std::size_t taken = change.items.front().data ? change.items.front().data->size() : 0;
    filled.changes.push_back(std::move(change));
    if (!last) {
      out.offset += taken;
      break;  // the message is full
    }
    switch (out.change.kind) {
      case syncengine::ChangeKind::kAdd:
        ++addsSent_;
        sentAdds_[sent.luid] = out.change.itemId;
        break;
      case syncengine::ChangeKind::kReplace: ++replacesSent_; break;
      case syncengine::ChangeKind::kDelete: ++deletesSent_; break;
      case syncengine::ChangeKind::kMove: break;
    }
    outgoing_.pop_front();
  }
  complete = outgoing_.empty();
  if (complete) syncOpen_ = false;
  return S_OK;
}

}  // namespace syncengine
