// Whole sessions and their pieces, as the scripted PC runs them against a phone.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "scripted_pc.h"
#include "syncengine/notification.h"

namespace phonetest {

// The anchors sit in the item's meta, where ClientSession also looks for the phone's. A nullopt
// for the last anchor says there was no earlier session, as with a first slow sync.
inline sm::Item AnchorItem(const std::string& target, const std::string& source,
                    std::optional<std::string> last, const std::string& next) {
  sm::Item item;
  item.targetUri = target;
  item.sourceUri = source;
  item.meta = sm::Meta{};
  item.meta->anchor = sm::Anchor{std::move(last), next};
  return item;
}

// The sender's own id goes in as the source. The type is fixed to vCard, so other content needs
// its type set afterwards.
inline sm::Change AddChange(std::uint32_t cmdId, const std::string& source, const std::string& data) {
  sm::Change add;
  add.kind = sm::ChangeKind::kAdd;
  add.cmdId = cmdId;
  add.meta = sm::Meta{};
  add.meta->type = "text/x-vcard";
  sm::Item item;
  item.sourceUri = source;
  item.data = Bytes(data);
  add.items.push_back(item);
  return add;
}

// Every kind is built as an add and then relabelled. A delete drops the data and names its item by
// id alone.
inline sm::Change ChangeOf(sm::ChangeKind kind, std::uint32_t cmdId, const std::string& source,
                    const std::string& data) {
  sm::Change c = AddChange(cmdId, source, data);
  c.kind = kind;
  if (kind == sm::ChangeKind::kDelete) c.items[0].data.reset();
  return c;
}

struct PcChange {
  sm::ChangeKind kind;
  // Sent as the source of the item. For an add, the phone's Map names it again as the target,
  // which ties the phone's new id to it.
  std::string luid;
  // Ignored for a delete.
  std::string data;
};


// Our Sync of the Contacts store with `changes`.
inline sm::Sync PcSync(ScriptedPc& pc, const std::vector<PcChange>& changes) {
  sm::Sync sync;
  // The Sync takes its command id before its changes take theirs, so ids follow the order of the
  // message.
  sync.cmdId = pc.NextCmd();
  sync.targetUri = "Contacts";
  sync.sourceUri = "./contacts";
  for (const auto& c : changes) sync.changes.push_back(ChangeOf(c.kind, pc.NextCmd(), c.luid, c.data));
  // SyncML 1.0 has no NumberOfChanges element, so the count is left out there.
  if (pc.version() != sm::Version::k10)
    sync.numberOfChanges = static_cast<std::uint32_t>(changes.size());
  return sync;
}

inline std::vector<std::uint8_t> NotificationFor(const std::vector<std::string>& stores,
                                          std::uint32_t alert = 206,
                                          const std::string& password = "") {
  sm::Notification n;
  n.uiMode = sm::UiMode::kBackground;
  n.initiator = sm::Initiator::kServer;
  n.sessionId = 7;
  n.serverId = "Deskmate Data Sync";
  for (const auto& s : stores) n.syncs.push_back({alert, 0, s});
  std::vector<std::uint8_t> bytes;
  // A failed encoding is recorded as a test failure, but the bytes are returned all the same and
  // the caller carries on.
  EXPECT_EQ(sm::EncodeNotification(n, password, "", bytes), S_OK);
  return bytes;
}

inline sm::Alert ServerAlert(ScriptedPc& pc, std::uint32_t code, const std::string& phoneStore,
                      const std::string& pcStore, std::optional<std::string> last,
                      const std::string& next) {
  sm::Alert alert;
  alert.cmdId = pc.NextCmd();
  alert.code = code;
  alert.items.push_back(AnchorItem(phoneStore, pcStore, std::move(last), next));
  return alert;
}


// What a SyncML 1.2 session showed of the phone.
struct ClientSessionResult {
  // Stays 0 when the phone's first message holds no Alert.
  std::uint32_t phoneAlert = 0;
  std::optional<std::string> phoneLast;
  std::string phoneNext;
  std::vector<sm::Change> phoneChanges;
  std::vector<sm::MapItem> map;
};

// One SyncML 1.2 session of the Contacts store started by our notification; we answer the
// phone's Alert with `alertCode` and send `changes`.
inline ClientSessionResult ClientSession(connectivity::PhoneLink& phone, std::uint32_t alertCode,
                                  std::optional<std::string> last, const std::string& next,
                                  const std::vector<PcChange>& changes) {
  ClientSessionResult r;
  ScriptedPc pc(phone, sm::Version::k12, sm::Encoding::kWbxml);
  EXPECT_EQ(pc.SendRaw(NotificationFor({"./contacts"}), sm::kNotificationContentType), S_OK);
  sm::Message answer = pc.Receive();
  for (const auto& c : answer.body)
    if (const auto* a = std::get_if<sm::Alert>(&c)) {
      // If the phone sends several Alerts, the values of the last one are kept.
      r.phoneAlert = a->code;
      // An Alert without an item, meta or anchor leaves the anchors as they were.
      if (!a->items.empty() && a->items[0].meta && a->items[0].meta->anchor) {
        r.phoneLast = a->items[0].meta->anchor->last;
        r.phoneNext = a->items[0].meta->anchor->next;
      }
    }
  sm::Message second = pc.Reply();
  // Our Alert must go before any data: the phone's Sync is looked for in the answer to it, and our
  // own changes follow only in the next message.
  second.body.emplace_back(ServerAlert(pc, alertCode, "Contacts", "./contacts", std::move(last), next));
  answer = pc.Exchange(second);
  // The changes are copied out here because phoneSync points into the answer, which the next
  // exchange overwrites.
  if (const sm::Sync* phoneSync = FindSync(answer, "./contacts")) r.phoneChanges = phoneSync->changes;
  sm::Message fourth = pc.Reply();
  fourth.body.emplace_back(PcSync(pc, changes));
  answer = pc.Exchange(fourth);
  bool mapped = false;
  for (const auto& c : answer.body)
    if (const auto* m = std::get_if<sm::Map>(&c)) {
      // Map items are appended, so several Map commands in one message add up.
      r.map.insert(r.map.end(), m->items.begin(), m->items.end());
      mapped = true;
    }
  // A closing message is sent only if the phone's last one held a Map or a Status for our Sync or
  // its changes. With no changes of ours, a Status for the Sync alone is enough.
  if (mapped || !Statuses(answer, "Add").empty() || !Statuses(answer, "Replace").empty() ||
      !Statuses(answer, "Delete").empty() || !Statuses(answer, "Sync").empty()) {
    EXPECT_EQ(pc.Send(pc.Reply()), S_OK);
  }
  return r;
}


}  // namespace phonetest
