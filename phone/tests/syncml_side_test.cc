// The phone's SyncML engine (libsynthesis) against a PC written as a script.
#include "phone/syncml_side.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "scripted_pc.h"
#include "syncengine/notification.h"

namespace phonetest {
namespace {

constexpr char kAda[] = "BEGIN:VCARD\r\nVERSION:2.1\r\nN:Lind;Ada\r\nEND:VCARD\r\n";
constexpr char kPcCard[] =
    "BEGIN:VCARD\r\nVERSION:2.1\r\nN:M\xC3\xBCller;Anna & <Bob>\r\n"
    "NOTE;ENCODING=QUOTED-PRINTABLE:a=0D=0Ab\r\nEND:VCARD\r\n";

std::string ProfileJson(const std::string& version, const std::string& encoding,
                        const std::string& failures = "[]") {
  return R"({"identity": {"deviceId": "354000000000099", "model": "T99", "manufacturer": "Tandemly",
             "softwareVersion": "099.001"},
    "stores": [{"name": "C:Contacts.cdb", "type": 1, "items": [
      {"id": 1, "mime": "text/x-vcard", "content": "BEGIN:VCARD\r\nVERSION:2.1\r\nN:Lind;Ada\r\nEND:VCARD\r\n"}]}],
    "syncml": {"version": ")" + version + R"(", "encoding": ")" + encoding + R"(",
      "maxMsgSize": 20000,
      "stores": [{"name": "Contacts", "type": "text/x-vcard", "version": "2.1",
                  "seedFrom": "C:Contacts.cdb"},
                 {"name": "Notes", "type": "text/plain", "version": "1.0"}],
      "failures": )" + failures + "}}";
}

struct Phone {
  explicit Phone(const std::string& json, std::string state = {}) {
    phone::Profile profile;
    std::string error;
    EXPECT_EQ(phone::ParseProfile(json, "", &profile, &error), S_OK) << error;
    sim = std::make_shared<phone::SimPhone>(profile);
    side = std::make_shared<phone::SyncMLSide>(std::move(state));
    side->Attach(sim->profile());
    sim->AddHandler(side);
    EXPECT_EQ(sim->Start(nullptr), S_OK);
  }
  std::shared_ptr<phone::SimPhone> sim;
  std::shared_ptr<phone::SyncMLSide> side;
};

sm::Item AnchorItem(const std::string& target, const std::string& source,
                    std::optional<std::string> last, const std::string& next) {
  sm::Item item;
  item.targetUri = target;
  item.sourceUri = source;
  item.meta = sm::Meta{};
  item.meta->anchor = sm::Anchor{std::move(last), next};
  return item;
}

sm::Change AddChange(std::uint32_t cmdId, const std::string& source, const std::string& data) {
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

// SyncML 1.1: the PC is the client and opens the session with its Alert.
TEST(SyncMLSide, ServerSessionWithThePcAsClient) {
  Phone p(ProfileJson("1.1", "xml"));
  ScriptedPc pc(*p.sim, sm::Version::k11, sm::Encoding::kXml);
  pc.targetUri = "IMEI:354000000000099";

  sm::Message first;
  sm::Alert alert;
  alert.cmdId = pc.NextCmd();
  alert.code = sm::kAlertSlowSync;
  alert.items.push_back(AnchorItem("Contacts", "./contacts", std::nullopt, "1"));
  first.body.emplace_back(alert);
  sm::DevInfCommand put;
  put.kind = sm::DevInfCommandKind::kPut;
  put.cmdId = pc.NextCmd();
  put.meta = sm::Meta{};
  put.meta->type = sm::kDevInfXmlType;
  sm::Item devinf;
  devinf.sourceUri = "./devinf11";
  devinf.data = Bytes(kPcDevInf);
  put.items.push_back(devinf);
  first.body.emplace_back(put);
  first.final = true;
  sm::Message answer = pc.Exchange(first);
  ASSERT_FALSE(answer.body.empty()) << Show(answer);
  std::printf("%s\n", Show(answer).c_str());

  sm::Message second = pc.Reply();
  sm::Sync sync;
  sync.cmdId = pc.NextCmd();
  sync.targetUri = "Contacts";
  sync.sourceUri = "./contacts";
  sync.changes.push_back(AddChange(pc.NextCmd(), "pc-1", kPcCard));
  second.body.emplace_back(sync);
  answer = pc.Exchange(second);
  std::printf("%s\n", Show(answer).c_str());
  const sm::Sync* phoneSync = FindSync(answer, "./contacts");
  ASSERT_NE(phoneSync, nullptr) << Show(answer);

  sm::Message third = pc.Reply();
  answer = pc.Exchange(third);
  std::printf("%s\n", Show(answer).c_str());

  const auto items = p.side->Items("Contacts");
  bool found = false;
  for (const auto& [luid, data] : items) found = found || data == kPcCard;
  EXPECT_TRUE(found);
  EXPECT_EQ(items.size(), 2u);
}

std::vector<std::uint8_t> NotificationFor(const std::vector<std::string>& stores,
                                          std::uint32_t alert = 206,
                                          const std::string& password = "") {
  sm::Notification n;
  n.uiMode = sm::UiMode::kBackground;
  n.initiator = sm::Initiator::kServer;
  n.sessionId = 7;
  n.serverId = "Deskmate Data Sync";
  for (const auto& s : stores) n.syncs.push_back({alert, 0, s});
  std::vector<std::uint8_t> bytes;
  EXPECT_EQ(sm::EncodeNotification(n, password, "", bytes), S_OK);
  return bytes;
}

sm::Alert ServerAlert(ScriptedPc& pc, std::uint32_t code, const std::string& phoneStore,
                      const std::string& pcStore, std::optional<std::string> last,
                      const std::string& next) {
  sm::Alert alert;
  alert.cmdId = pc.NextCmd();
  alert.code = code;
  alert.items.push_back(AnchorItem(phoneStore, pcStore, std::move(last), next));
  return alert;
}

// SyncML 1.2: the PC's notification starts the phone's client session; the phone names the
// PC's adds in its Map.
TEST(SyncMLSide, ClientSessionStartedByANotification) {
  Phone p(ProfileJson("1.2", "wbxml"));
  ScriptedPc pc(*p.sim, sm::Version::k12, sm::Encoding::kWbxml);
  ASSERT_EQ(pc.SendRaw(NotificationFor({"./contacts"}), sm::kNotificationContentType), S_OK);
  sm::Message answer = pc.Receive();
  EXPECT_EQ(answer.header.targetUri, "Deskmate Data Sync");
  EXPECT_EQ(answer.header.sourceUri, "IMEI:354000000000099");
  ASSERT_EQ(Statuses(answer, "SyncHdr").size(), 0u) << Show(answer);

  // Package 2: our statuses and our Alert (a slow sync: there are no anchors yet).
  sm::Message second = pc.Reply();
  second.body.emplace_back(ServerAlert(pc, sm::kAlertSlowSync, "Contacts", "./contacts",
                                       std::nullopt, "pc-anchor-1"));
  answer = pc.Exchange(second);
  const sm::Sync* phoneSync = FindSync(answer, "./contacts");
  ASSERT_NE(phoneSync, nullptr) << Show(answer);
  ASSERT_EQ(phoneSync->changes.size(), 1u) << Show(answer);
  ASSERT_TRUE(phoneSync->changes[0].items[0].data);
  EXPECT_EQ(*phoneSync->changes[0].items[0].data, Bytes(kAda));

  // Package 4: our statuses and our own add.
  sm::Message fourth = pc.Reply();
  sm::Sync sync;
  sync.cmdId = pc.NextCmd();
  sync.targetUri = "Contacts";
  sync.sourceUri = "./contacts";
  sync.changes.push_back(AddChange(pc.NextCmd(), "pc-tmp-1", kPcCard));
  fourth.body.emplace_back(sync);
  answer = pc.Exchange(fourth);
  ASSERT_EQ(Statuses(answer, "Add").size(), 1u) << Show(answer);
  EXPECT_EQ(Statuses(answer, "Add")[0]->code, 201u);
  const sm::Map* map = nullptr;
  for (const auto& c : answer.body)
    if (const auto* m = std::get_if<sm::Map>(&c)) map = m;
  ASSERT_NE(map, nullptr) << Show(answer);
  ASSERT_EQ(map->items.size(), 1u);
  EXPECT_EQ(map->items[0].targetUri, "pc-tmp-1");
  const std::string phoneLuid = map->items[0].sourceUri;

  // Package 6: the status of the Map ends the session; the phone has nothing more to say.
  EXPECT_EQ(pc.Send(pc.Reply()), S_OK);
  EXPECT_EQ(p.side->Items("Contacts")[phoneLuid], kPcCard);
}

}  // namespace
}  // namespace phonetest
