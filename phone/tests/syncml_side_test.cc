// The phone's SyncML engine (libsynthesis) against a PC written as a script.
#include "phone/syncml_side.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "syncml_sessions.h"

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
      {"id": 1, "mime": "text/x-vcard", "content": "BEGIN:VCARD\r\nVERSION:2.1\r\nN:Lind;Ada\r\nEND:VCARD\r\n"}]},
      {"name": "C:Notes", "type": 4}],
    "syncml": {"version": ")" + version + R"(", "encoding": ")" + encoding + R"(",
      "maxMsgSize": 20000,
      "stores": [{"name": "Contacts", "type": "text/x-vcard", "version": "2.1",
                  "store": "C:Contacts.cdb"},
                 {"name": "Notes", "type": "text/plain", "version": "1.0", "store": "C:Notes"}],
      "failures": )" + failures + "}}";
}

constexpr char16_t kContacts[] = u"C:Contacts.cdb";

// A phone with its SyncML side; with `state`, its stores and engine files are kept there.
struct Phone {
  explicit Phone(const std::string& json, const std::string& state = {}) {
    phone::Profile profile;
    std::string error;
    EXPECT_EQ(phone::ParseProfile(json, "", &profile, &error), S_OK) << error;
    sim = std::make_shared<phone::SimPhone>(profile);
    if (!state.empty()) {
      EXPECT_EQ(sim->KeepStateIn(state, &error), S_OK) << error;
    }
    side = std::make_shared<phone::SyncMLSide>(sim->stateDirectory());
    sim->AddHandler(side);
    EXPECT_EQ(sim->Start(nullptr), S_OK);
  }
  // The phone's contacts: id (the LUID) -> data.
  std::map<std::string, std::string> Contacts() {
    std::map<std::string, std::string> out;
    for (const auto& item : sim->stores().Items(kContacts))
      out[std::to_string(item.id)] = std::string(item.content.begin(), item.content.end());
    return out;
  }
  std::shared_ptr<phone::SimPhone> sim;
  std::shared_ptr<phone::SyncMLSide> side;
};

// What a SyncML 1.1 session showed of the phone.
struct ServerSessionResult {
  sm::Version phoneVersion = sm::Version::k12;
  std::uint32_t alertStatus = 0;
  std::uint32_t phoneAlert = 0;
  std::optional<std::string> phoneLast;
  std::vector<std::uint32_t> changeStatuses;  // of the PC's changes, in order
  std::vector<sm::Change> phoneChanges;
};

// One SyncML 1.1 session of the Contacts store, the PC as the client: our Alert, our changes,
// and a Map that names each phone add "pc-" + the phone's LUID.
ServerSessionResult ServerSession(Phone& p, std::uint32_t alertCode, std::optional<std::string> last,
                                  const std::string& next, const std::vector<PcChange>& changes,
                                  const std::string& sessionId,
                                  sm::Encoding encoding = sm::Encoding::kWbxml,
                                  sm::Version version = sm::Version::k11) {
  ServerSessionResult r;
  ScriptedPc pc(*p.sim, version, encoding);
  pc.sessionId = sessionId;
  pc.targetUri = "IMEI:354000000000099";
  sm::Message first;
  sm::Alert alert;
  alert.cmdId = pc.NextCmd();
  alert.code = alertCode;
  alert.items.push_back(AnchorItem("Contacts", "./contacts", std::move(last), next));
  first.body.emplace_back(alert);
  first.body.emplace_back(PcDevInf(sm::DevInfCommandKind::kPut, pc.NextCmd()));
  first.final = true;
  sm::Message answer = pc.Exchange(first);
  r.phoneVersion = answer.header.version;
  const auto alertStatuses = Statuses(answer, "Alert");
  EXPECT_EQ(alertStatuses.size(), 1u) << Show(answer);
  if (alertStatuses.size() != 1) return r;
  r.alertStatus = alertStatuses[0]->code;
  for (const auto& c : answer.body)
    if (const auto* a = std::get_if<sm::Alert>(&c)) {
      r.phoneAlert = a->code;
      if (!a->items.empty() && a->items[0].meta && a->items[0].meta->anchor)
        r.phoneLast = a->items[0].meta->anchor->last;
    }

  sm::Message second = pc.Reply();
  const sm::Sync sync = PcSync(pc, changes);
  second.body.emplace_back(sync);
  std::vector<std::uint32_t> changeIds;
  for (const auto& c : sync.changes) changeIds.push_back(c.cmdId);
  answer = pc.Exchange(second);
  for (std::uint32_t id : changeIds) {
    std::uint32_t code = 0;
    for (const auto& c : answer.body)
      if (const auto* st = std::get_if<sm::Status>(&c))
        if (st->cmdRef == id && st->msgRef == 2) code = st->code;
    r.changeStatuses.push_back(code);
  }
  if (const sm::Sync* phoneSync = FindSync(answer, "./contacts")) r.phoneChanges = phoneSync->changes;

  sm::Message third = pc.Reply();
  sm::Map map;
  map.cmdId = pc.NextCmd();
  map.targetUri = "Contacts";
  map.sourceUri = "./contacts";
  for (const auto& c : r.phoneChanges)
    if (c.kind == sm::ChangeKind::kAdd && !c.items.empty())
      map.items.push_back({c.items[0].sourceUri, "pc-" + c.items[0].sourceUri});
  if (!map.items.empty()) third.body.emplace_back(map);
  answer = pc.Exchange(third);
  EXPECT_EQ(Statuses(answer, "Map").size(), map.items.empty() ? 0u : 1u) << Show(answer);
  if (!map.items.empty()) {
    EXPECT_EQ(Statuses(answer, "Map")[0]->code, 200u);
  }
  return r;
}

std::string DataOf(const sm::Change& c) {
  if (c.items.empty() || !c.items[0].data) return "";
  return std::string(c.items[0].data->begin(), c.items[0].data->end());
}

// SyncML 1.1: the PC is the client. After the Map the phone names its items by the PC's
// LUIDs, and finds the PC's own adds by the LUIDs the PC gave them.
TEST(SyncMLSide, ServerSessionsWithThePcAsClient) {
  Phone p(ProfileJson("1.1", "wbxml"));
  auto first = ServerSession(p, sm::kAlertSlowSync, std::nullopt, "1",
                             {{sm::ChangeKind::kAdd, "pc-own", kPcCard}}, "1");
  EXPECT_EQ(first.alertStatus, 200u);
  EXPECT_EQ(first.phoneAlert, sm::kAlertSlowSync);
  EXPECT_EQ(first.changeStatuses, std::vector<std::uint32_t>{201});
  ASSERT_EQ(first.phoneChanges.size(), 1u);
  EXPECT_EQ(first.phoneChanges[0].kind, sm::ChangeKind::kAdd);
  EXPECT_EQ(DataOf(first.phoneChanges[0]), kAda);  // byte for byte, CR LF kept
  auto items = p.Contacts();
  ASSERT_EQ(items.size(), 2u);
  std::string pcItemLuid;
  for (const auto& [luid, data] : items)
    if (data == kPcCard) pcItemLuid = luid;
  ASSERT_FALSE(pcItemLuid.empty());

  // The phone's user edits Ada; the PC replaces and then deletes its own card.
  const std::string ada2 = "BEGIN:VCARD\r\nVERSION:2.1\r\nN:Lind;Ada Maria\r\nEND:VCARD\r\n";
  ASSERT_EQ(p.sim->stores().Replace(kContacts, 1, Bytes(ada2), std::nullopt, std::nullopt,
                                    phone::Origin::User),
            S_OK);
  const std::string pcCard2 = std::string(kPcCard) + "X";
  auto second = ServerSession(p, sm::kAlertTwoWay, "1", "2",
                              {{sm::ChangeKind::kReplace, "pc-own", pcCard2}}, "2");
  EXPECT_EQ(second.alertStatus, 200u);
  EXPECT_EQ(second.phoneAlert, sm::kAlertTwoWay);
  EXPECT_EQ(second.changeStatuses, std::vector<std::uint32_t>{200});
  ASSERT_EQ(second.phoneChanges.size(), 1u);
  EXPECT_EQ(second.phoneChanges[0].kind, sm::ChangeKind::kReplace);
  EXPECT_EQ(second.phoneChanges[0].items[0].targetUri, "pc-1");
  EXPECT_EQ(DataOf(second.phoneChanges[0]), ada2);
  EXPECT_EQ(p.Contacts()[pcItemLuid], pcCard2);

  auto third = ServerSession(p, sm::kAlertTwoWay, "2", "3",
                             {{sm::ChangeKind::kDelete, "pc-own", ""}}, "3");
  EXPECT_EQ(third.changeStatuses, std::vector<std::uint32_t>{200});
  EXPECT_TRUE(third.phoneChanges.empty());
  EXPECT_EQ(p.Contacts().count(pcItemLuid), 0u);
}

// A SyncML 1.0 PC is served as well, in the version it speaks.
TEST(SyncMLSide, ServesASyncML10Pc) {
  Phone p(ProfileJson("1.0", "xml"));
  auto first = ServerSession(p, sm::kAlertSlowSync, std::nullopt, "1",
                             {{sm::ChangeKind::kAdd, "pc-own", kPcCard}}, "1", sm::Encoding::kXml,
                             sm::Version::k10);
  EXPECT_EQ(first.phoneVersion, sm::Version::k10);
  EXPECT_EQ(first.alertStatus, 200u);
  EXPECT_EQ(first.changeStatuses, std::vector<std::uint32_t>{201});
  ASSERT_EQ(first.phoneChanges.size(), 1u);
  EXPECT_EQ(DataOf(first.phoneChanges[0]), kAda);
}

// Items pass byte for byte both ways: line ends as they are, 8-bit text, binary data with
// NUL bytes (an MMS), an empty note.
TEST(SyncMLSide, ItemsPassByteForByte) {
  std::string binary;
  for (int i = 0; i < 256; ++i) binary.push_back(static_cast<char>(i));
  const std::vector<std::string> payloads = {
      "BEGIN:VCARD\r\nVERSION:2.1\r\nN:Bare;Line\nEND:VCARD\n",
      "BEGIN:VCARD\r\nN:Latin1;\xE9t\xE9\r\nEND:VCARD\r\n",
      std::string(kPcCard),
      binary,
  };
  Phone p(ProfileJson("1.1", "wbxml"));
  std::vector<PcChange> adds;
  for (std::size_t i = 0; i < payloads.size(); ++i)
    adds.push_back({sm::ChangeKind::kAdd, "pc-" + std::to_string(i), payloads[i]});
  auto first = ServerSession(p, sm::kAlertSlowSync, std::nullopt, "1", adds, "1");
  EXPECT_EQ(first.changeStatuses, std::vector<std::uint32_t>(payloads.size(), 201));
  std::multiset<std::string> stored;
  for (const auto& [luid, data] : p.Contacts()) stored.insert(data);
  for (const auto& payload : payloads) EXPECT_EQ(stored.count(payload), 1u);

  // The phone's user adds the texts; they come to the PC as they are. (Binary and 8-bit
  // items travel from the phone as WBXML opaque data, which the PC's message decoder does
  // not take yet.)
  std::map<std::string, std::string> userAdds;
  for (const auto& payload : {payloads[0], payloads[2]}) {
    phone::PhoneItem item;
    item.mime = "text/x-vcard";
    item.content = Bytes(payload);
    std::uint32_t id = 0;
    ASSERT_EQ(p.sim->stores().Add(kContacts, item, phone::Origin::User, &id), S_OK);
    userAdds[std::to_string(id)] = payload;
  }
  auto second = ServerSession(p, sm::kAlertTwoWay, "1", "2", {}, "2");
  std::map<std::string, std::string> sent;
  for (const auto& c : second.phoneChanges) sent[c.items[0].sourceUri] = DataOf(c);
  for (const auto& [luid, payload] : userAdds) EXPECT_EQ(sent[luid], payload) << luid;
}

// The phone announces the profile's MaxMsgSize and keeps to the PC's: an item larger than
// that leaves in pieces with MoreData, which join to the item.
TEST(SyncMLSide, MessagesKeepToMaxMsgSize) {
  std::string json = ProfileJson("1.1", "wbxml");
  json.replace(json.find("\"maxMsgSize\": 20000"), 19, "\"maxMsgSize\": 3000");
  Phone p(json);
  phone::PhoneItem big;
  big.mime = "text/x-vcard";
  big.content = Bytes("BEGIN:VCARD\r\nVERSION:2.1\r\nNOTE:" + std::string(6000, 'n') +
                      "\r\nEND:VCARD\r\n");
  ASSERT_EQ(p.sim->stores().Add(kContacts, big, phone::Origin::User, nullptr), S_OK);

  ScriptedPc pc(*p.sim, sm::Version::k11, sm::Encoding::kWbxml);
  pc.targetUri = "IMEI:354000000000099";
  pc.maxMsgSize = 2000;
  sm::Message first;
  sm::Alert alert;
  alert.cmdId = pc.NextCmd();
  alert.code = sm::kAlertSlowSync;
  alert.items.push_back(AnchorItem("Contacts", "./contacts", std::nullopt, "1"));
  first.body.emplace_back(alert);
  first.final = true;
  sm::Message answer = pc.Exchange(first);
  EXPECT_EQ(answer.header.maxMsgSize, 3000u);
  EXPECT_LE(pc.lastSize, 2000u);
  sm::Message second = pc.Reply();
  second.body.emplace_back(PcSync(pc, {}));
  answer = pc.Exchange(second);
  EXPECT_LE(pc.lastSize, 2000u);
  std::vector<sm::Message> messages{answer};
  for (const auto& m : pc.DrainPackage("IMEI:354000000000099", "PC-1")) {
    EXPECT_LE(pc.lastSize, 2000u);
    messages.push_back(m);
  }
  ASSERT_TRUE(pc.last().final);
  // The pieces of the big item, joined, are the item.
  std::vector<std::uint8_t> joined;
  int pieces = 0;
  for (const auto& m : messages)
    for (const auto& c : m.body)
      if (const auto* sync = std::get_if<sm::Sync>(&c))
        for (const auto& change : sync->changes)
          for (const auto& item : change.items)
            if (item.data && (item.moreData || !joined.empty())) {
              joined.insert(joined.end(), item.data->begin(), item.data->end());
              ++pieces;
            }
  EXPECT_GT(pieces, 1);
  EXPECT_EQ(joined, big.content);
}

// The items a profile names are refused with the status it gives (here in XML).
TEST(SyncMLSide, ProfileFailuresReachThePcAsItemStatuses) {
  const std::vector<std::uint32_t> codes = {404, 410, 413, 416, 420, 500};
  std::string rules = "[";
  std::vector<PcChange> adds;
  for (std::uint32_t code : codes) {
    rules += std::string(rules.size() > 1 ? "," : "") + R"({"store": "Contacts", "on": "add", "contains": "FAIL)" +
             std::to_string(code) + R"(", "status": )" + std::to_string(code) + "}";
    adds.push_back({sm::ChangeKind::kAdd, "pc-" + std::to_string(code),
                    "BEGIN:VCARD\r\nN:FAIL" + std::to_string(code) + "\r\nEND:VCARD\r\n"});
  }
  rules += R"(, {"store": "Contacts", "on": "delete", "luid": "1", "status": 500}])";
  adds.push_back({sm::ChangeKind::kAdd, "pc-ok", kPcCard});
  Phone p(ProfileJson("1.1", "xml", rules));
  auto first = ServerSession(p, sm::kAlertSlowSync, std::nullopt, "1", adds, "1", sm::Encoding::kXml);
  std::vector<std::uint32_t> expected = codes;
  expected.push_back(201);
  EXPECT_EQ(first.changeStatuses, expected);
  EXPECT_EQ(p.Contacts().size(), 2u);  // Ada and the one card taken

  auto second = ServerSession(p, sm::kAlertTwoWay, "1", "2",
                              {{sm::ChangeKind::kDelete, "pc-1", ""}}, "2", sm::Encoding::kXml);
  EXPECT_EQ(second.changeStatuses, std::vector<std::uint32_t>{500});
  EXPECT_EQ(p.Contacts().count("1"), 1u);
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
  fourth.body.emplace_back(PcSync(pc, {{sm::ChangeKind::kAdd, "pc-tmp-1", kPcCard}}));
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
  EXPECT_EQ(p.Contacts()[phoneLuid], kPcCard);
}

// The phone's items and its engine's anchors outlive the phone with a state folder: the next
// session is a normal two-way one and moves nothing when nothing changed.
TEST(SyncMLSide, StateFolderKeepsItemsAndAnchors) {
  const auto state = std::filesystem::temp_directory_path() /
                     ("phone-syncml-state-" + std::to_string(::getpid()));
  std::filesystem::remove_all(state);
  std::string phoneLuid;
  std::string firstNext;
  {
    Phone p(ProfileJson("1.2", "wbxml"), state.string());
    auto first = ClientSession(*p.sim, sm::kAlertSlowSync, std::nullopt, "pc-1",
                               {{sm::ChangeKind::kAdd, "pc-tmp-1", kPcCard}});
    EXPECT_EQ(first.phoneAlert, sm::kAlertSlowSync);
    EXPECT_EQ(first.phoneChanges.size(), 1u);
    ASSERT_EQ(first.map.size(), 1u);
    phoneLuid = first.map[0].sourceUri;
    firstNext = first.phoneNext;
  }
  {
    Phone p(ProfileJson("1.2", "wbxml"), state.string());
    EXPECT_EQ(p.Contacts()[phoneLuid], kPcCard);
    auto second = ClientSession(*p.sim, sm::kAlertTwoWay, "pc-1", "pc-2", {});
    EXPECT_EQ(second.phoneAlert, sm::kAlertTwoWay);
    EXPECT_EQ(second.phoneLast, firstNext);
    EXPECT_TRUE(second.phoneChanges.empty());

    ASSERT_EQ(p.sim->stores().Delete(kContacts, 1, phone::Origin::User), S_OK);
    auto third = ClientSession(*p.sim, sm::kAlertTwoWay, "pc-2", "pc-3", {});
    ASSERT_EQ(third.phoneChanges.size(), 1u);
    EXPECT_EQ(third.phoneChanges[0].kind, sm::ChangeKind::kDelete);
    EXPECT_EQ(third.phoneChanges[0].items[0].sourceUri, "1");
  }
  std::filesystem::remove_all(state);
}

// The engine takes its configuration without a word: an unknown tag or a misplaced value is
// only a warning on its console, which would leave a setting silently unused. It reads it on
// the first package (answered or not), or earlier when the phone starts it ahead; one started
// ahead answers that package as well.
TEST(SyncMLSide, ConfigurationDrawsNoWarnings) {
  for (const char* version : {"1.1", "1.2"}) {
    for (const bool ahead : {false, true}) {
      Phone p(ProfileJson(version, "wbxml"));
      const bool client = std::string(version) == "1.2";
      ScriptedPc pc(*p.sim, client ? sm::Version::k12 : sm::Version::k11, sm::Encoding::kWbxml);
      testing::internal::CaptureStderr();
      if (ahead) {
        EXPECT_EQ(p.side->StartEngine(*p.sim), S_OK);
      }
      const HRESULT sent = pc.SendRaw(NotificationFor({"./contacts"}), sm::kNotificationContentType);
      const std::string console = testing::internal::GetCapturedStderr();
      for (const char* sign : {"invalid", "Fatal", "no character data", "unknown", "Warning"})
        EXPECT_EQ(console.find(sign), std::string::npos) << version << ": " << console;
      if (client && ahead) {
        EXPECT_EQ(sent, S_OK);
        EXPECT_FALSE(pc.Receive().body.empty());
      }
    }
  }
}

// Packages the phone cannot take are refused and leave it ready for a proper session.
TEST(SyncMLSide, RefusesPackagesItCannotTake) {
  Phone p(ProfileJson("1.2", "wbxml", "[], \"notificationPassword\": \"secret\""));
  ScriptedPc pc(*p.sim, sm::Version::k12, sm::Encoding::kWbxml);
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    std::string type;
  };
  const Case cases[] = {
      {"a notification signed with another password", NotificationFor({"Contacts"}, 206, "guess"),
       sm::kNotificationContentType},
      {"a truncated notification", std::vector<std::uint8_t>(10, 0), sm::kNotificationContentType},
      {"a message before any notification", Bytes("<SyncML/>"), sm::kXmlContentType},
      {"an unknown content type", Bytes("x"), "text/plain"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pc.SendRaw(c.bytes, c.type), connectivity::CONN_E_BAD_REQUEST) << c.what;
  }
  connectivity::PhoneRequest receive;
  receive.operation = connectivity::kOpReceivePackage;
  receive.timeoutMs = 1000;
  EXPECT_EQ(p.sim->Execute(receive).code, connectivity::CONN_E_NO_COMMAND);
  EXPECT_EQ(pc.SendRaw(NotificationFor({"Contacts"}, 206, "secret"), sm::kNotificationContentType),
            S_OK);
  EXPECT_FALSE(pc.Receive().body.empty());
}

// A store with folders in SyncML 1.1, the phone as the server: the folder travels in the LUID
// ("folder/item") both ways, the PC's adds keep the names the PC gave them, a name already
// taken or a folder the phone does not have is refused.
TEST(SyncMLSide, FolderStoreAsTheServerKeepsThePcsNames) {
  constexpr char kFolder[] = "application/vnd.omads-folder+xml";
  constexpr char kMark[] = "BEGIN:VBKM\r\nVERSION:1.0\r\nURL:http://a.example/\r\nEND:VBKM\r\n";
  Phone p(R"({"identity": {"deviceId": "354000000000099", "model": "T99", "manufacturer": "Tandemly",
                "softwareVersion": "099.001"},
    "stores": [{"name": "Bookmarks", "type": "0x20", "mime": "text/x-vbookmark"}],
    "syncml": {"version": "1.1", "stores": [{"name": "Bookmarks", "type": "text/x-vbookmark",
               "version": "1.0", "store": "Bookmarks", "folders": true}]}})");
  auto session = [&](const std::string& id, std::uint32_t code, std::optional<std::string> last,
                     const std::string& next, std::vector<sm::Change> changes,
                     std::vector<std::uint32_t>* statuses) {
    ScriptedPc pc(*p.sim, sm::Version::k11, sm::Encoding::kWbxml);
    pc.sessionId = id;
    pc.targetUri = "IMEI:354000000000099";
    sm::Message first;
    sm::Alert alert;
    alert.cmdId = pc.NextCmd();
    alert.code = code;
    alert.items.push_back(AnchorItem("Bookmarks", "./bookmarks", std::move(last), next));
    first.body.emplace_back(alert);
    first.final = true;
    pc.Exchange(first);
    sm::Message second = pc.Reply();
    sm::Sync sync;
    sync.cmdId = pc.NextCmd();
    sync.targetUri = "Bookmarks";
    sync.sourceUri = "./bookmarks";
    for (sm::Change& c : changes) c.cmdId = pc.NextCmd();
    sync.changes = changes;
    second.body.emplace_back(sync);
    const sm::Message answer = pc.Exchange(second);
    for (const sm::Change& c : changes)
      for (const sm::Status* st :
           Statuses(answer, c.kind == sm::ChangeKind::kAdd ? "Add" : "Replace"))
        if (st->cmdRef == c.cmdId) statuses->push_back(st->code);
    std::vector<sm::Change> phoneChanges;
    if (const sm::Sync* phoneSync = FindSync(answer, "./bookmarks")) phoneChanges = phoneSync->changes;
    sm::Message third = pc.Reply();
    pc.Exchange(third);
    return phoneChanges;
  };
  auto change = [](sm::ChangeKind kind, const std::string& luid, const std::string& type,
                   const std::string& data) {
    sm::Change c = ChangeOf(kind, 0, luid, data);
    c.meta->type = type;
    return c;
  };
  std::vector<std::uint32_t> statuses;
  session("1", sm::kAlertSlowSync, std::nullopt, "1",
          {change(sm::ChangeKind::kAdd, "/f1", kFolder, "<Folder><name>Work</name></Folder>"),
           change(sm::ChangeKind::kAdd, "f1/b1", "text/x-vbookmark", kMark),
           change(sm::ChangeKind::kAdd, "b2", "text/x-vbookmark", kMark),
           change(sm::ChangeKind::kAdd, "b1", "text/x-vbookmark", kMark),
           change(sm::ChangeKind::kAdd, "nowhere/b3", "text/x-vbookmark", kMark)},
          &statuses);
  EXPECT_EQ(statuses, (std::vector<std::uint32_t>{201, 201, 201, 418, 404}));
  std::map<std::uint32_t, std::uint32_t> parents;  // id -> parent
  std::uint32_t folder = 0;
  for (const auto& item : p.sim->stores().Items(u"Bookmarks")) {
    parents[item.id] = item.parent;
    if (item.IsFolder()) folder = item.id;
  }
  ASSERT_EQ(parents.size(), 3u);
  ASSERT_NE(folder, 0u);
  EXPECT_EQ(std::count_if(parents.begin(), parents.end(),
                          [&](const auto& e) { return e.second == folder; }),
            1);

  // The phone's user adds a bookmark into the PC's folder; the PC replaces its own "b1".
  std::uint32_t added = 0;
  phone::PhoneItem mark;
  mark.parent = folder;
  mark.content = Bytes(kMark);
  ASSERT_EQ(p.sim->stores().Add(u"Bookmarks", mark, phone::Origin::User, &added), S_OK);
  statuses.clear();
  const auto phoneChanges =
      session("2", sm::kAlertTwoWay, "1", "2",
              {change(sm::ChangeKind::kReplace, "f1/b1", "text/x-vbookmark", "changed")}, &statuses);
  EXPECT_EQ(statuses, std::vector<std::uint32_t>{200});
  ASSERT_EQ(phoneChanges.size(), 1u);
  EXPECT_EQ(phoneChanges[0].items.at(0).sourceUri, "f1/" + std::to_string(added));
}

}  // namespace
}  // namespace phonetest
