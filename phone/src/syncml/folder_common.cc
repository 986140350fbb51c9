/*
 * Holds the parts of a SyncML folder session that do not depend on the phone's role: numbered and
 * encoded messages, statuses, device information and the anchors kept between sessions. An answer
 * begins in NewMessage, gathers statuses and commands in its body, and ends in Send, after which
 * it waits in answer_ until TakeAnswer moves it out. LoadState has to run before StoreAlert and
 * ChangesToSend, which work from the anchor_ and token_ it reads. ChangesToSend notes listedUpTo_,
 * which CommitState saves as the next session's token, so the commit comes last.
 */
#include "folder_common.h"

#include <pugixml.hpp>
#include <sstream>

#include "connectivity/layer_codes.h"
#include "platform/text.h"

namespace phone::syncml {

namespace sm = syncengine::syncml;

// kOther gives an empty string because such a change carries its own name; TakeSync answers it
// with otherName instead.
const char* CommandName(sm::ChangeKind kind) {
  switch (kind) {
    case sm::ChangeKind::kAdd: return "Add";
    case sm::ChangeKind::kReplace: return "Replace";
    case sm::ChangeKind::kDelete: return "Delete";
    case sm::ChangeKind::kMove: return "Move";
    case sm::ChangeKind::kOther: break;
  }
  return "";
}

const char* CommandName(sm::DevInfCommandKind kind) {
  return kind == sm::DevInfCommandKind::kPut   ? "Put"
         : kind == sm::DevInfCommandKind::kGet ? "Get"
                                               : "Results";
}

void AddRefs(const sm::Item& item, std::vector<std::string>* targets,
             std::vector<std::string>* sources) {
  if (!item.targetUri.empty()) targets->push_back(item.targetUri);
  if (!item.sourceUri.empty()) sources->push_back(item.sourceUri);
}

std::optional<std::uint64_t> Number(const std::string& text) {
  // Nineteen nines, the largest text let through, is below the 64-bit limit of
  // 18446744073709551615, so stoull cannot overflow and throw. Signs and leading spaces, which
  // stoull would accept, are refused here.
  if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  return std::stoull(text);
}

// What the PC learns of the store, folder items among it. The PC acknowledges it and does
// not depend on it.
std::string FolderDevInf(const SyncMLStoreSettings& store, const connectivity::PhoneIdentity& id,
                         sm::Version version) {
  const auto utf8 = [](const std::u16string& text) { return platform::Utf16ToUtf8(text); };
  pugi::xml_document doc;
  auto root = doc.append_child("DevInf");
  root.append_attribute("xmlns") = "syncml:devinf";
  auto add = [](pugi::xml_node parent, const char* name, const std::string& text) {
    parent.append_child(name).text() = text.c_str();
  };
  add(root, "VerDTD", version == sm::Version::k12 ? "1.2" : version == sm::Version::k11 ? "1.1" : "1.0");
  add(root, "Man", utf8(id.manufacturer));
  add(root, "Mod", utf8(id.model));
  add(root, "SwV", utf8(id.softwareVersion));
  add(root, "DevID", "IMEI:" + utf8(id.deviceId));
  add(root, "DevTyp", "phone");
  // Left out for 1.0, in line with the server session, which gives no number of changes there.
  if (version != sm::Version::k10) root.append_child("SupportNumberOfChanges");
  auto ds = root.append_child("DataStore");
  add(ds, "SourceRef", store.name);
  for (const char* side : {"Rx-Pref", "Tx-Pref"}) {
    auto t = ds.append_child(side);
    add(t, "CTType", store.mimeType);
    add(t, "VerCT", store.mimeVersion);
  }
  for (const char* side : {"Rx", "Tx"}) {
    auto t = ds.append_child(side);
    add(t, "CTType", kFolderMime);
    add(t, "VerCT", "1.2");
  }
  auto caps = ds.append_child("SyncCap");
  add(caps, "SyncType", "1");
  add(caps, "SyncType", "2");
  if (version == sm::Version::k12) ds.append_child("SupportHierarchicalSync");
  std::ostringstream out;
  // The text becomes the data of an item inside a message, so it is written without a declaration
  // or indentation.
  doc.save(out, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
  return out.str();
}

FolderExchange::FolderExchange(const SyncMLSettings& settings,
                               const connectivity::PhoneIdentity& identity, PhoneStores& stores,
                               ItemStore& items, const SyncMLStoreSettings& store,
                               std::string sessionId)
    : settings_(settings),
      identity_(identity),
      stores_(stores),
      items_(items),
      store_(store),
      sessionId_(std::move(sessionId)),
      encoding_(settings.wbxml ? sm::Encoding::kWbxml : sm::Encoding::kXml) {}

// Each call uses up a message id, so call it once per message sent. Message ids run on through the
// session, while command ids start again at 1 in every message.
sm::Message FolderExchange::NewMessage(sm::Version version) {
  sm::Message m;
  m.header.version = version;
  m.header.sessionId = sessionId_;
  m.header.msgId = ++msgId_;
  m.header.maxMsgSize = settings_.maxMsgSize;
  if (version != sm::Version::k10) m.header.maxObjSize = settings_.maxObjSize;
  cmdId_ = 0;
  return m;
}

HRESULT FolderExchange::Send(sm::Message message) {
  // The body's commands are numbered first and the changes inside a Sync after them: two statuses
  // and a Sync with two changes get 1, 2, 3 and then 4, 5. Ids set by the caller are overwritten.
  for (sm::Command& c : message.body)
    std::visit([&](auto& command) { command.cmdId = ++cmdId_; }, c);
  for (sm::Command& c : message.body)
    if (auto* sync = std::get_if<sm::Sync>(&c))
      for (sm::Change& change : sync->changes) change.cmdId = ++cmdId_;
  if (FAILED(sm::EncodeMessage(message, encoding_, answer_))) {
    // A caller may have moved phase_ on before calling; this overrides it, so Done() turns true.
    phase_ = Phase::kFailed;
    return connectivity::CONN_E_FAILED;
  }
  hasAnswer_ = true;
  return S_OK;
}

bool FolderExchange::TakeAnswer(std::vector<BYTE>* message) {
  if (!hasAnswer_) return false;
  *message = std::move(answer_);
  // A moved-from vector has unspecified content, so it is emptied before it is used again.
  answer_.clear();
  hasAnswer_ = false;
  return true;
}

void FolderExchange::StatusFor(sm::Message& out, std::uint32_t msgRef, std::uint32_t cmdRef,
                               const char* cmd, std::uint32_t code,
                               const std::vector<std::string>& targets,
                               const std::vector<std::string>& sources) {
  sm::Status status;
  status.msgRef = msgRef;
  status.cmdRef = cmdRef;
  status.cmd = cmd;
  status.code = code;
  status.targetRefs = targets;
  status.sourceRefs = sources;
  out.body.emplace_back(std::move(status));
}

// piece_ outlives the call, so an item can begin in one message and end in a later one. An item in
// three pieces is answered 213, 213 and then whatever `apply` returns, such as 201.
void FolderExchange::TakeSync(const sm::Sync& sync, std::uint32_t msgRef, sm::Message& out,
                              const ApplyChange& apply) {
  if (!sync.noResp)
    StatusFor(out, msgRef, sync.cmdId, "Sync", kStatusOk, {sync.targetUri}, {sync.sourceUri});
  for (const sm::Change& change : sync.changes) {
    std::uint32_t overall = kStatusOk;
    std::vector<std::string> targets, sources;
    for (const sm::Item& item : change.items) {
      AddRefs(item, &targets, &sources);
      // The item's own type wins over the one given for the whole change; with neither, the type
      // is empty.
      std::string type = item.meta && !item.meta->type.empty() ? item.meta->type
                         : change.meta                         ? change.meta->type
                                                               : std::string();
      std::uint32_t code;
      if (change.kind == sm::ChangeKind::kOther) {
        code = kStatusNotSupported;
      } else if (item.moreData || piece_) {
        // The first piece settles the references and the type that `apply` gets for the joined
        // item; later pieces add only data.
        if (!piece_) piece_ = Piece{item, type, {}};
        if (item.data) piece_->data.insert(piece_->data.end(), item.data->begin(), item.data->end());
        if (item.moreData) {
          code = kStatusChunk;
        } else {
          // Taken out of piece_ before `apply` runs, so the next item starts afresh whatever
          // `apply` answers.
          Piece whole = std::move(*piece_);
          piece_.reset();
          code = apply(change, whole.first, whole.type, std::move(whole.data));
        }
      } else {
        code = apply(change, item, type, item.data.value_or(std::vector<BYTE>{}));
      }
      // One status covers all items of the change, and a failure is not hidden by a later success:
      // 201, 404, 201 gives 404. Of several failures the last one counts.
      if (code >= 300 || overall == kStatusOk) overall = code;
    }
    if (change.items.empty()) overall = kStatusIncomplete;
    if (!change.noResp)
      StatusFor(out, msgRef, change.cmdId,
                change.kind == sm::ChangeKind::kOther ? change.otherName.c_str()
                                                      : CommandName(change.kind),
                overall, targets, sources);
  }
}

nlohmann::json FolderExchange::LoadState(const std::string& key) {
  const auto text = items_.LoadAdmin(key);
  if (!text) return nlohmann::json::object();
  // With exceptions off, broken text parses to a discarded value, which is not an object, so it
  // counts as no state at all.
  nlohmann::json state = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!state.is_object()) return nlohmann::json::object();
  anchor_ = state.value("anchor", std::uint64_t{0});
  pcAnchor_ = state.value("pcAnchor", std::string());
  // Without a usable token, token_ stays empty and ChangesToSend lists every item.
  if (state.contains("token") && state["token"].is_number_unsigned())
    token_ = state["token"].get<std::uint64_t>();
  return state;
}

void FolderExchange::CommitState(const std::string& key, nlohmann::json state) {
  // This is the Next that StoreAlert sent. With anchor_ at 4 the Alert says Last 4 and Next 5, and
  // 5 is kept, so the next session says Last 5 and Next 6. A session that never commits leaves 4
  // in place.
  state["anchor"] = anchor_ + 1;
  state["pcAnchor"] = pcNext_;
  state["token"] = listedUpTo_;
  items_.SaveAdmin(key, state.dump());
}

ChangeSet FolderExchange::ChangesToSend(bool everything) {
  // Read before the listing: a change made by another thread in between may then be listed again
  // next time, but is not lost.
  listedUpTo_ = stores_.Sequence(store_.store);
  return everything || !token_ ? stores_.Everything(store_.store)
                               : stores_.ChangesSince(store_.store, *token_, Origin::SyncML);
}

sm::Alert FolderExchange::StoreAlert(std::uint32_t code) const {
  sm::Alert alert;
  alert.code = code;
  sm::Item item;
  item.targetUri = pcStore_;
  item.sourceUri = store_.name;
  if (code != sm::kAlertNextMessage) {
    item.meta = sm::Meta{};
    item.meta->anchor = sm::Anchor{};
    // Before the first completed session there is no Last to give, so it is left out.
    if (anchor_ != 0) item.meta->anchor->last = std::to_string(anchor_);
    item.meta->anchor->next = std::to_string(anchor_ + 1);
  }
  alert.items.push_back(std::move(item));
  return alert;
}

sm::Change FolderExchange::DeleteOf(const std::string& luid, bool folder) const {
  sm::Change change;
  change.kind = sm::ChangeKind::kDelete;
  change.meta = sm::Meta{};
  change.meta->type = folder ? kFolderMime : store_.mimeType;
  sm::Item it;
  it.sourceUri = luid;
  change.items.push_back(std::move(it));
  return change;
}

// Falls back to 0 when the store has no settings.
std::uint32_t FolderExchange::RootParent() const {
  const PhoneStore* settings = stores_.Settings(store_.store);
  return settings != nullptr ? settings->rootParent : 0;
}

}  // namespace phone::syncml
