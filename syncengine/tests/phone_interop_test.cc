// The engine's SyncML exchange against the phone's own SyncML engine (libsynthesis, the
// simulated phone's SyncML side): no scripted peer, both sides are real engines. The phone
// runs in this process where libsynthesis may (not under the sanitizers) and always in
// orbphone-server behind the socket, as the component reaches it.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include <unistd.h>

#include <deque>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "connectivity/layer_codes.h"
#include "connectivity/remote_phone_link.h"
#include "engine.h"
#include "phone/profile.h"
#include "phone/sim_phone.h"
#include "platform/owners.h"
#include "platform/text.h"
#include "syncengine/notification.h"
#include "syncengine/testing/test_sinks.h"
#include "syncengine/testing/wbxml_tool.h"
#include "syncml_session.h"
#include "testing/phone_server_process.h"
#ifdef ORB_PHONE_IN_PROCESS
#include "phone/syncml_side.h"
#endif

namespace syncengine {
namespace {

using syncengine_test::RecordingCommands;
using Bytes = std::vector<std::uint8_t>;

constexpr char kAda[] = "BEGIN:VCARD\r\nVERSION:2.1\r\nN:Lind;Ada\r\nEND:VCARD\r\n";
constexpr char kBo[] = "BEGIN:VCARD\r\nVERSION:2.1\r\nN:Berg;Bo\r\nEND:VCARD\r\n";
// 8-bit text that is not UTF-8 (Latin-1 "Müller"): item data are bytes and travel as such.
constexpr char kLatin1[] = "BEGIN:VCARD\r\nVERSION:2.1\r\nN:M\xFCller;Eva\r\nEND:VCARD\r\n";
constexpr char kPcCard[] =
    "BEGIN:VCARD\r\nVERSION:2.1\r\nN:Nyberg;Cai & <Dan>\r\nEND:VCARD\r\n";

std::string ProfileJson(const std::string& version, const std::string& encoding,
                        const std::string& failures) {
  return R"({"identity": {"deviceId": "354000000000077", "model": "T77", "manufacturer": "Tandemly",
             "softwareVersion": "077.001"},
    "stores": [{"name": "C:Contacts.cdb", "type": 1, "items": [
      {"id": 1, "mime": "text/x-vcard", "content": "BEGIN:VCARD\r\nVERSION:2.1\r\nN:Lind;Ada\r\nEND:VCARD\r\n"},
      {"id": 2, "mime": "text/x-vcard", "content": "BEGIN:VCARD\r\nVERSION:2.1\r\nN:Berg;Bo\r\nEND:VCARD\r\n"}]},
      {"name": "Bookmarks", "type": "0x20", "mime": "text/x-vbookmark", "items": [
      {"id": 1, "mime": "application/vnd.omads-folder+xml", "content": "<Folder><name>Work</name></Folder>"},
      {"id": 2, "parent": 1, "content": "BEGIN:VBKM\r\nVERSION:1.0\r\nURL:http://a.example/\r\nEND:VBKM\r\n"},
      {"id": 3, "content": "BEGIN:VBKM\r\nVERSION:1.0\r\nURL:http://b.example/\r\nEND:VBKM\r\n"}]},
      {"name": "Email", "type": "0x40", "mime": "application/vnd.omads-email+xml", "items": [
      {"id": 1, "mime": "application/vnd.omads-folder+xml", "content": "<Folder><name>Inbox</name><role>Inbox</role></Folder>"},
      {"id": 2, "mime": "application/vnd.omads-folder+xml", "content": "<Folder><name>Archive</name></Folder>"},
      {"id": 3, "parent": 1, "content": "<Email><read>false</read><subject>Lunch</subject></Email>"}]},
      {"name": "MMS", "type": "0x10", "mime": "application/vnd.wap.mms-message", "statusByte": true,
       "fixedFolders": [8192, 8193], "items": [
      {"id": 1, "parent": 8192, "status": 0, "contentHex": "8c8400"}]}],
    "syncml": {"version": ")" + version + R"(", "encoding": ")" + encoding + R"(",
      "maxMsgSize": 4000,
      "stores": [{"name": "Contacts", "type": "text/x-vcard", "version": "2.1",
                  "store": "C:Contacts.cdb"},
                 {"name": "Bookmarks", "type": "text/x-vbookmark", "version": "1.0",
                  "store": "Bookmarks", "folders": true},
                 {"name": "Email", "type": "application/vnd.omads-email+xml", "version": "1.2",
                  "store": "Email", "folders": true},
                 {"name": "mms", "type": "application/vnd.wap.mms-message", "version": "1.0",
                  "store": "MMS", "folders": true}],
      "failures": )" + failures + "}}";
}

// What the PC announces of itself: a PC that takes large objects in pieces.
constexpr char16_t kPcDevInf[] =
    u"<DevInf xmlns=\"syncml:devinf\"><VerDTD>1.2</VerDTD><Man>Tandemly</Man><Mod>Deskmate</Mod>"
    u"<OEM>Tandemly</OEM><FwV>1.0</FwV><SwV>1.0</SwV><HwV>1.0</HwV><DevID>PC-SERVER</DevID>"
    u"<DevTyp>server</DevTyp><UTC/><SupportLargeObjs/><SupportNumberOfChanges/>"
    u"<DataStore><SourceRef>./contacts</SourceRef><DisplayName>Contacts</DisplayName>"
    u"<Rx-Pref><CTType>text/x-vcard</CTType><VerCT>2.1</VerCT></Rx-Pref>"
    u"<Tx-Pref><CTType>text/x-vcard</CTType><VerCT>2.1</VerCT></Tx-Pref>"
    u"<SyncCap><SyncType>1</SyncType><SyncType>2</SyncType></SyncCap></DataStore></DevInf>";

bool CarriesBinary(const syncml::Message& m) {
  for (const syncml::Command& c : m.body)
    if (const auto* sync = std::get_if<syncml::Sync>(&c))
      for (const syncml::Change& change : sync->changes)
        for (const syncml::Item& item : change.items)
          if (item.data && !syncml::TravelsAsText(*item.data)) return true;
  return false;
}

// Every message either side writes must be well-formed: XML for an XML parser, WBXML for
// libwbxml2's own converter, to the document our decoder reads.
void ExpectWellFormed(const Bytes& bytes, const std::string& who) {
  syncml::Message m;
  const bool xml = !bytes.empty() && bytes[0] == '<';
  const syncml::Encoding encoding = xml ? syncml::Encoding::kXml : syncml::Encoding::kWbxml;
  ASSERT_EQ(syncml::DecodeMessage(bytes, encoding, m), S_OK) << who;
  if (xml) {
    pugi::xml_document doc;
    EXPECT_TRUE(doc.load_buffer(bytes.data(), bytes.size())) << who;
    return;
  }
#ifdef ORB_WBXML2XML_PATH
  // The converter writes opaque bytes into its XML as they are: binary data make no XML
  // document there, whoever wrote them.
  if (CarriesBinary(m)) return;
  Bytes asXml;
  ASSERT_TRUE(syncengine_test::Wbxml2Xml(ORB_WBXML2XML_PATH, bytes, asXml)) << who;
  syncml::Message again;
  EXPECT_EQ(syncml::DecodeMessage(asXml, syncml::Encoding::kXml, again), S_OK) << who;
  EXPECT_EQ(again, m) << who;
#endif
}

// The access handler's package transport in small: a send (0x120) of each package of the
// engine under its content type, a receive (0x130) of the phone's answer.
class PhoneTransport final : public SyncPackageNotify {
 public:
  PhoneTransport(connectivity::PhoneLink& phone, bool notificationFirst)
      : phone_(phone), notificationFirst_(notificationFirst) {}

  HRESULT SendPackage(DWORD length, const BYTE* bytes, DWORD) override {
    connectivity::PhoneRequest send;
    send.commandId = ++commands_;
    send.operation = connectivity::kOpSendPackage;
    send.timeoutMs = 600000;
    send.body.assign(bytes, bytes + length);
    std::string type;
    if (notificationFirst_ && sent.empty() && ++notifications == 1) {
      type = syncml::kNotificationContentType;
    } else {
      const bool xml = length > 0 && bytes[0] == '<';
      type = syncml::ContentTypeOf(xml ? syncml::Encoding::kXml : syncml::Encoding::kWbxml);
      sent.push_back(send.body);
      ExpectWellFormed(sent.back(), "PC message " + std::to_string(sent.size()));
    }
    send.contentType = platform::Utf8ToUtf16(type);
    return phone_.Execute(send).code;
  }
  HRESULT ReceivePackage(DWORD* length, BYTE** bytes) override {
    *length = 0;
    *bytes = nullptr;
    connectivity::PhoneRequest receive;
    receive.commandId = ++commands_;
    receive.operation = connectivity::kOpReceivePackage;
    receive.timeoutMs = 600000;
    connectivity::PhoneAnswer answer = phone_.Execute(receive);
    if (answer.code != S_OK) return answer.code;
    received.push_back(answer.bytes);
    ExpectWellFormed(received.back(), "phone message " + std::to_string(received.size()));
    platform::HeapBlock block = platform::HeapBlockCopy(answer.bytes.size(), answer.bytes.data());
    *length = static_cast<DWORD>(answer.bytes.size());
    *bytes = block.release();
    return S_OK;
  }

  std::vector<Bytes> sent, received;
  int notifications = 0;

 private:
  connectivity::PhoneLink& phone_;
  const bool notificationFirst_;
  std::uint32_t commands_ = 0;
};

enum class Where { kInProcess, kSocket };

struct Case {
  const char* name;
  LONG version;  // the datastore session's: 4 = 1.2 (the PC serves), 2 = 1.1 (the PC asks)
  const char* encoding;
  Where where;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// One phone, in this process or in orbphone-server.
class Phone {
 public:
  Phone(const Case& c, const std::string& failures) {
    const std::string json =
        ProfileJson(c.version == 4 ? "1.2" : "1.1", c.encoding, failures);
    if (c.where == Where::kInProcess) {
#ifdef ORB_PHONE_IN_PROCESS
      phone::Profile profile;
      std::string error;
      EXPECT_EQ(phone::ParseProfile(json, "", &profile, &error), S_OK) << error;
      sim_ = std::make_shared<phone::SimPhone>(profile);
      sim_->AddHandler(std::make_shared<phone::SyncMLSide>());
      EXPECT_EQ(sim_->Start(nullptr), S_OK);
      link_ = sim_;
#endif
      return;
    }
    dir_ = std::filesystem::temp_directory_path() /
           ("orb-interop-" + std::to_string(::getpid()) + "-" + std::to_string(++counter_));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / "profile.json") << json;
    server_ = std::make_unique<orbtest::PhoneServerProcess>(
        ORB_PHONE_SERVER_PATH,
        std::vector<std::string>{"--profile", (dir_ / "profile.json").string(), "--state",
                                 (dir_ / "state").string()},
        1);
    std::shared_ptr<connectivity::RemotePhoneLink> remote;
    EXPECT_EQ(connectivity::RemotePhoneLink::Connect(server_->socket(), 10000, &remote), S_OK);
    if (remote) {
      EXPECT_EQ(remote->Start(nullptr), S_OK);
    }
    remote_ = remote;
    link_ = remote;
  }
  ~Phone() {
    if (remote_) {
      remote_->Control(R"({"shutdown": true})", nullptr);
      remote_->Close();
    }
    server_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  connectivity::PhoneLink* link() const { return link_.get(); }

  std::string Control(const std::string& json) {
    std::string reply;
    HRESULT hr = sim_ ? sim_->Control(json, &reply) : remote_->Control(json, &reply);
    EXPECT_EQ(hr, S_OK) << reply;
    return reply;
  }
  // The phone's contacts: id (the LUID) -> data.
  std::map<std::string, std::string> Contacts() {
    const nlohmann::json dump = nlohmann::json::parse(Control(R"({"dump": "C:Contacts.cdb"})"));
    std::map<std::string, std::string> out;
    for (const auto& item : dump.value("items", nlohmann::json::array())) {
      std::string data;
      if (item.contains("content")) {
        data = item["content"].get<std::string>();
      } else if (item.contains("contentHex")) {
        const std::string hex = item["contentHex"].get<std::string>();
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
          data.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
      }
      out[std::to_string(item["id"].get<long long>())] = data;
    }
    return out;
  }

 private:

  static inline int counter_ = 0;
  std::filesystem::path dir_;
  std::unique_ptr<orbtest::PhoneServerProcess> server_;
  std::shared_ptr<phone::SimPhone> sim_;
  std::shared_ptr<connectivity::RemotePhoneLink> remote_;
  std::shared_ptr<connectivity::PhoneLink> link_;
};


std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

std::string Text(const std::vector<BYTE>& data) { return {data.begin(), data.end()}; }
std::string Text(const std::u16string& s) { return platform::Utf16ToUtf8(s); }

class PhoneInterop : public ::testing::TestWithParam<Case> {
 protected:
  void StartPhone(const std::string& failures = "[]") {
    phone_ = std::make_unique<Phone>(GetParam(), failures);
    ASSERT_NE(phone_->link(), nullptr);
  }
  // The phone, and the store of the runs: its name, content type and the phone's URI.
  void StartPhoneFor(std::u16string name, std::u16string type, std::u16string uri) {
    StartPhone();
    storeName_ = std::move(name);
    storeType_ = std::move(type);
    storeUri_ = std::move(uri);
  }
  // One run of the engine against the phone; the store and the transport of the run stay
  // for the test to read.
  HRESULT Run(const std::vector<std::pair<ChangeKind, std::pair<std::u16string, std::string>>>& changes = {},
              std::function<void(RecordingCommands&)> prepare = nullptr) {
    const Case& c = GetParam();
    SyncMLOptions options;
    options.maxMsgSize = pcMaxMsgSize_;
    options.firstEncoding =
        std::string(c.encoding) == "xml" ? syncml::Encoding::kXml : syncml::Encoding::kWbxml;
    store_ = std::make_unique<RecordingCommands>();
    store_->devInfoDocument = kPcDevInf;
    if (prepare) prepare(*store_);
    transport_ = std::make_unique<PhoneTransport>(*phone_->link(), c.version == 4);
    SyncEngine engine([options] { return std::make_unique<SyncMLSession>(options); });
    EXPECT_EQ(engine.Initialize(kSyncEngineVersion, 0), S_OK);
    DWORD session = 0, datastore = 0;
    EXPECT_EQ(engine.CreateSession(u"354000000000077", u"T77", u"Tandemly", 20, &session), S_OK);
    EXPECT_EQ(engine.OpenDatastore(session, c.version, u"PC-SERVER", storeName_.c_str(),
                                   storeName_.c_str(), storeType_.c_str(), storeUri_.c_str(),
                                   &datastore),
              S_OK);
    EXPECT_EQ(engine.StartListening(session, transport_.get()), S_OK);
    EXPECT_EQ(engine.StartListening(session, store_.get()), S_OK);
    records_.clear();
    ids_.clear();
    for (const auto& [kind, what] : changes) {
      records_.emplace_back();
      EXPECT_EQ(engine.Queue(datastore, kind, what.first.c_str(),
                             queueParent_.empty() ? nullptr : queueParent_.c_str(),
                             storeType_.c_str(),
                             nullptr, nullptr, reinterpret_cast<const BYTE*>(what.second.data()),
                             static_cast<DWORD>(what.second.size()), &records_.back()),
                S_OK);
      ids_.push_back(records_.back());
    }
    const std::u16string anchor = counter_ == 0 ? u"" : platform::Utf8ToUtf16(std::to_string(counter_));
    const HRESULT hr = engine.Run(session, datastore, lastStatus_, counter_, anchor.c_str(),
                                  anchor.c_str(), u"/tmp/interop.xml");
    engine.Shutdown();
    if (hr == S_OK) {
      const auto ends = store_->EndResults();
      if (!ends.empty() && ends.back() == S_OK) ++counter_;
    }
    return hr;
  }
  // The run's result as the store saw it at its end.
  HRESULT EndResult() {
    const auto ends = store_->EndResults();
    return ends.empty() ? E_FAIL : ends.back();
  }
  std::map<std::u16string, std::string> Arrived(int slot) {
    std::map<std::u16string, std::string> out;
    for (const auto& call : store_->Calls(slot)) out[call.luid] = Text(call.data);
    return out;
  }

  std::unique_ptr<Phone> phone_;
  std::unique_ptr<RecordingCommands> store_;
  std::unique_ptr<PhoneTransport> transport_;
  std::deque<DWORD> records_;
  std::vector<DWORD> ids_;
  DWORD counter_ = 0;
  DWORD lastStatus_ = 200;
  std::uint64_t pcMaxMsgSize_ = SyncMLOptions{}.maxMsgSize;
  // The store the runs synchronise, and the parent of the PC's queued changes.
  std::u16string storeName_ = u"Contacts", storeType_ = u"text/x-vcard", storeUri_ = u"./contacts";
  std::u16string queueParent_;
};

// A slow sync, then two-way runs: the phone's items arrive byte for byte, the PC's add
// reaches the phone's store and slot 9 learns the LUID the phone knows it by; then the
// phone's user's changes arrive in their slots and the PC's replace and delete reach the
// phone.
TEST_P(PhoneInterop, SlowThenTwoWayCarriesBothSidesChanges) {
  StartPhone();
  ASSERT_EQ(Run({{ChangeKind::kAdd, {u"tmp-1", kPcCard}}}), S_OK);
  ASSERT_EQ(EndResult(), S_OK);
  ASSERT_FALSE(store_->Calls(2).empty());
  EXPECT_EQ(store_->Calls(2)[0].code, syncml::kAlertSlowSync);
  EXPECT_EQ(Arrived(3), (std::map<std::u16string, std::string>{{u"1", kAda}, {u"2", kBo}}));
  const auto maps = store_->Calls(9);
  ASSERT_EQ(maps.size(), 1u);
  EXPECT_EQ(maps[0].extra, u"tmp-1");
  const std::string pcLuid = Text(maps[0].luid);
  auto contacts = phone_->Contacts();
  EXPECT_EQ(contacts.size(), 3u);
  if (GetParam().version == 4) {
    // As the server we learn the phone's id from its Map.
    ASSERT_TRUE(contacts.count(pcLuid)) << pcLuid;
    EXPECT_EQ(contacts[pcLuid], kPcCard);
  } else {
    // As the client the phone names the item by the LUID we sent.
    EXPECT_EQ(pcLuid, "tmp-1");
    bool found = false;
    for (const auto& [id, data] : contacts) found = found || data == kPcCard;
    EXPECT_TRUE(found);
  }

  // Nothing changed: a two-way run carries no item.
  ASSERT_EQ(Run(), S_OK);
  ASSERT_EQ(EndResult(), S_OK);
  ASSERT_FALSE(store_->Calls(2).empty());
  EXPECT_EQ(store_->Calls(2)[0].code, syncml::kAlertTwoWay);
  EXPECT_TRUE(store_->Calls(3).empty());
  EXPECT_TRUE(store_->Calls(4).empty());
  EXPECT_TRUE(store_->Calls(5).empty());

  // The phone's user adds, replaces and deletes; the PC replaces and deletes.
  const nlohmann::json added = nlohmann::json::parse(phone_->Control(
      R"({"change": {"store": "C:Contacts.cdb", "add": {"contentHex": ")" + Hex(kLatin1) +
      "\"}}}"));
  phone_->Control(R"({"change": {"store": "C:Contacts.cdb", "replace": {"id": 1, "content": )" +
                  nlohmann::json(std::string(kBo)).dump() + "}}}");
  phone_->Control(R"({"change": {"store": "C:Contacts.cdb", "delete": 2}})");
  const std::u16string pcItem = GetParam().version == 4 ? platform::Utf8ToUtf16(pcLuid) : u"tmp-1";
  ASSERT_EQ(Run({{ChangeKind::kReplace, {pcItem, kAda}}}), S_OK);
  ASSERT_EQ(EndResult(), S_OK);
  const std::string addedId = std::to_string(added["id"].get<long long>());
  EXPECT_EQ(Arrived(3), (std::map<std::u16string, std::string>{
                            {platform::Utf8ToUtf16(addedId), kLatin1}}));
  EXPECT_EQ(Arrived(5), (std::map<std::u16string, std::string>{{u"1", kBo}}));
  ASSERT_EQ(store_->Calls(4).size(), 1u);
  EXPECT_EQ(store_->Calls(4)[0].luid, u"2");
  ASSERT_EQ(store_->Calls(13).size(), 1u);
  EXPECT_EQ(store_->Calls(13)[0].status, 200u);
  contacts = phone_->Contacts();
  bool replaced = false;
  for (const auto& [id, data] : contacts) replaced = replaced || (data == kAda && id != "1");
  EXPECT_TRUE(replaced);
  EXPECT_FALSE(contacts.count("2"));
}

// Items larger than a message travel in pieces both ways and arrive whole: each side keeps
// to the MaxMsgSize the other announced.
TEST_P(PhoneInterop, LargeItemsTravelInPiecesAndArriveWhole) {
  StartPhone();
  pcMaxMsgSize_ = 5000;
  std::string note;
  for (int i = 0; note.size() < 9000; ++i) note += "line " + std::to_string(i) + " \xC3\xA4\r\n";
  const std::string phoneLarge = "BEGIN:VCARD\r\nVERSION:2.1\r\nN:Long;Phone\r\nNOTE:" + note +
                                 "END:VCARD\r\n";
  const nlohmann::json added = nlohmann::json::parse(phone_->Control(
      R"({"change": {"store": "C:Contacts.cdb", "add": {"contentHex": ")" + Hex(phoneLarge) +
      "\"}}}"));
  const std::string pcLarge = "BEGIN:VCARD\r\nVERSION:2.1\r\nN:Long;Pc\r\nNOTE:" + note +
                              note + "END:VCARD\r\n";
  ASSERT_EQ(Run({{ChangeKind::kAdd, {u"tmp-big", pcLarge}}}), S_OK);
  ASSERT_EQ(EndResult(), S_OK);
  const auto arrived = Arrived(3);
  const std::u16string id = platform::Utf8ToUtf16(std::to_string(added["id"].get<long long>()));
  ASSERT_TRUE(arrived.count(id));
  EXPECT_EQ(arrived.at(id), phoneLarge);
  EXPECT_EQ(arrived.size(), 3u);
  bool found = false;
  for (const auto& [luid, data] : phone_->Contacts()) found = found || data == pcLarge;
  EXPECT_TRUE(found);
  ASSERT_EQ(store_->Calls(9).size(), 1u);
  for (const Bytes& m : transport_->received) EXPECT_LE(m.size(), 5000u);
  for (const Bytes& m : transport_->sent) EXPECT_LE(m.size(), 4000u);
}

// Item data are opaque bytes: binary data and 8-bit text that is not UTF-8 pass byte for
// byte in both directions, whole or in pieces.
TEST_P(PhoneInterop, OpaqueDataPassesByteForByte) {
  StartPhone();
  std::string binary;
  for (int i = 0; i < 6000; ++i) binary.push_back(static_cast<char>((i * 131 + 7) & 0xFF));
  const std::string small(binary.begin(), binary.begin() + 200);
  std::vector<std::u16string> ids;
  // The phone's engine writes its binary items into XML as they are, which makes no XML
  // document: a phone speaking XML sends text only.
  const bool phoneBinary = std::string(GetParam().encoding) == "wbxml";
  for (const std::string* data : {&std::as_const(binary), &small}) {
    if (!phoneBinary) break;
    const nlohmann::json added = nlohmann::json::parse(phone_->Control(
        R"({"change": {"store": "C:Contacts.cdb", "add": {"contentHex": ")" + Hex(*data) +
        "\"}}}"));
    ids.push_back(platform::Utf8ToUtf16(std::to_string(added["id"].get<long long>())));
  }
  const std::string pcBinary(binary.rbegin(), binary.rend());
  ASSERT_EQ(Run({{ChangeKind::kAdd, {u"tmp-bin", pcBinary}}, {ChangeKind::kAdd, {u"tmp-l1", kLatin1}}}),
            S_OK);
  ASSERT_EQ(EndResult(), S_OK);
  if (phoneBinary) {
    const auto arrived = Arrived(3);
    ASSERT_TRUE(arrived.count(ids[0]) && arrived.count(ids[1]));
    EXPECT_EQ(arrived.at(ids[0]), binary);
    EXPECT_EQ(arrived.at(ids[1]), small);
  }
  int found = 0;
  for (const auto& [luid, data] : phone_->Contacts()) {
    found += data == pcBinary || data == kLatin1;
  }
  EXPECT_EQ(found, 2);
}

// The phone refuses given items with the SyncML statuses it chose; each reaches the store
// in its status slot as it came, and the rest of the run goes on.
TEST_P(PhoneInterop, PhoneRefusalsReachTheStoreAsTheyCame) {
  StartPhone(R"([{"store": "Contacts", "on": "add", "contains": "FAIL-413", "status": 413},
                 {"store": "Contacts", "on": "add", "contains": "FAIL-416", "status": 416},
                 {"store": "Contacts", "on": "add", "contains": "FAIL-500", "status": 500},
                 {"store": "Contacts", "on": "replace", "luid": "1", "status": 420},
                 {"store": "Contacts", "on": "delete", "luid": "2", "status": 410}])");
  auto card = [](const char* what) {
    return std::string("BEGIN:VCARD\r\nVERSION:2.1\r\nN:") + what + "\r\nEND:VCARD\r\n";
  };
  ASSERT_EQ(Run({{ChangeKind::kAdd, {u"t413", card("FAIL-413")}},
                 {ChangeKind::kAdd, {u"t416", card("FAIL-416")}},
                 {ChangeKind::kAdd, {u"t500", card("FAIL-500")}},
                 {ChangeKind::kAdd, {u"tok", card("Fine")}}}),
            S_OK);
  ASSERT_EQ(EndResult(), S_OK);
  std::map<DWORD, DWORD> statuses;
  for (const auto& call : store_->Calls(8)) statuses[call.code] = call.status;
  EXPECT_EQ(statuses[ids_[0]], 413u);
  EXPECT_EQ(statuses[ids_[1]], 416u);
  EXPECT_EQ(statuses[ids_[2]], 500u);
  ASSERT_EQ(store_->Calls(9).size(), 1u);
  EXPECT_EQ(store_->Calls(9)[0].code, ids_[3]);

  ASSERT_EQ(Run({{ChangeKind::kReplace, {u"1", card("Changed")}}, {ChangeKind::kDelete, {u"2", ""}}}),
            S_OK);
  ASSERT_EQ(EndResult(), S_OK);
  ASSERT_EQ(store_->Calls(13).size(), 1u);
  EXPECT_EQ(store_->Calls(13)[0].status, 420u);
  ASSERT_EQ(store_->Calls(12).size(), 1u);
  EXPECT_EQ(store_->Calls(12)[0].status, 410u);
  const auto contacts = phone_->Contacts();
  EXPECT_EQ(contacts.at("1"), kAda);
  EXPECT_TRUE(contacts.count("2"));
}

// A store with folders (served by the phone's own SyncML session in either role): the
// phone's folder and items arrive with their parents and the folder type, a second run
// brings nothing, a phone change follows, and a PC add into the folder lands there with its
// LUID (from the Map in 1.2, as sent before it).
TEST_P(PhoneInterop, FolderStoreKeepsParents) {
  const bool v12 = GetParam().version == 4;
  // How an item's place reaches the store: a parent of its own in 1.2, before 1.2 inside
  // the LUID ("parent/LUID"), which the PC's store splits.
  using Placed = std::pair<std::u16string, std::u16string>;  // LUID, parent
  auto at = [&](std::u16string luid, std::u16string parent) -> Placed {
    if (v12 || parent.empty()) return {luid, parent};
    return {parent + u"/" + luid, u""};
  };
  StartPhoneFor(u"Bookmarks", u"text/x-vbookmark", u"./Bookmarks");
  ASSERT_EQ(Run(), S_OK);
  ASSERT_EQ(EndResult(), S_OK);
  std::map<Placed, std::u16string> arrived;  // place -> type
  for (int slot : {3, 5})
    for (const auto& call : store_->Calls(slot)) arrived[{call.luid, call.parent}] = call.mimeType;
  EXPECT_EQ(arrived, (std::map<Placed, std::u16string>{
                         {at(u"1", u""), u"application/vnd.omads-folder+xml"},
                         {at(u"2", u"1"), u"text/x-vbookmark"},
                         {at(u"3", u""), u"text/x-vbookmark"}}));

  ASSERT_EQ(Run(), S_OK);
  ASSERT_EQ(EndResult(), S_OK);
  EXPECT_TRUE(store_->Calls(3).empty());
  EXPECT_TRUE(store_->Calls(5).empty());

  // The phone's user moves a bookmark into the folder: a Move in 1.2, before it (no Move)
  // a replace under the new folder.
  phone_->Control(R"({"change": {"store": "Bookmarks", "move": {"id": 3, "parent": 1}}})");
  queueParent_ = u"1";
  const std::string pcBookmark = "BEGIN:VBKM\r\nVERSION:1.0\r\nURL:http://pc.example/\r\nEND:VBKM\r\n";
  ASSERT_EQ(Run({{ChangeKind::kAdd, {u"tmp-9", pcBookmark}}}), S_OK);
  ASSERT_EQ(EndResult(), S_OK);
  const auto moved = store_->Calls(v12 ? 7 : 5);
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ((Placed{moved[0].luid, moved[0].parent}), at(u"3", u"1"));
  const auto maps = store_->Calls(9);
  ASSERT_EQ(maps.size(), 1u);
  EXPECT_EQ(maps[0].extra, u"tmp-9");
  const nlohmann::json dump = nlohmann::json::parse(phone_->Control(R"({"dump": "Bookmarks"})"));
  bool placed = false;
  for (const auto& item : dump["items"])
    if (item["content"] == pcBookmark)
      placed = item["parent"] == 1 &&
               (!v12 || std::to_string(item["id"].get<long long>()) == Text(maps[0].luid));
  EXPECT_TRUE(placed) << dump.dump();
  if (!v12) {
    // The phone keeps the PC's name: the bookmark is "tmp-9" in the folder from now on.
    EXPECT_EQ(maps[0].luid, u"1/tmp-9");
    phone_->Control(R"({"change": {"store": "Bookmarks", "move": {"id": 3, "parent": 0}}})");
    for (const auto& item : dump["items"])
      if (item["content"] == pcBookmark)
        phone_->Control(nlohmann::json{{"change", {{"store", "Bookmarks"},
                                                   {"replace", {{"id", item["id"]},
                                                                {"content", pcBookmark + "x"}}}}}}
                            .dump());
    queueParent_.clear();
    ASSERT_EQ(Run(), S_OK);
    std::map<Placed, std::string> replaced;
    for (const auto& call : store_->Calls(5)) replaced[{call.luid, call.parent}] = Text(call.data);
    EXPECT_EQ(replaced.count(at(u"tmp-9", u"1")), 1u);
    EXPECT_EQ(replaced.count(at(u"3", u"")), 1u);
  }

  // A folder the phone does not have is refused as such, and nothing lands at the root.
  queueParent_ = u"77";
  ASSERT_EQ(Run({{ChangeKind::kAdd, {u"tmp-10", pcBookmark}}}), S_OK);
  ASSERT_EQ(store_->Calls(8).size(), 1u);
  EXPECT_EQ(store_->Calls(8)[0].status, 404u);
  EXPECT_TRUE(store_->Calls(9).empty());
  const nlohmann::json after = nlohmann::json::parse(phone_->Control(R"({"dump": "Bookmarks"})"));
  EXPECT_EQ(after["items"].size(), dump["items"].size());

  // The phone's user deletes the folder: the folder's delete reaches the PC.
  phone_->Control(R"({"change": {"store": "Bookmarks", "delete": 1}})");
  queueParent_.clear();
  ASSERT_EQ(Run(), S_OK);
  ASSERT_EQ(EndResult(), S_OK);
  bool folderGone = false;
  for (const auto& call : store_->Calls(4))
    folderGone = folderGone || (call.luid == u"1" && call.mimeType == u"application/vnd.omads-folder+xml");
  EXPECT_TRUE(folderGone);
}

// The phone's item of a store dump by id, or null.
const nlohmann::json* DumpedItem(const nlohmann::json& dump, long long id) {
  for (const auto& item : dump["items"])
    if (item["id"].get<long long>() == id) return &item;
  return nullptr;
}

// E-mail is a folder store of every command: the phone's folder tree arrives, a message the
// phone's user files elsewhere arrives as a move, and the PC's move and folder rename reach
// the phone. (SyncML 1.2: the level-21 phones that keep e-mail speak nothing older.)
TEST_P(PhoneInterop, EmailFoldersTakeMovesBothWays) {
  if (GetParam().version != 4) GTEST_SKIP() << "e-mail travels in SyncML 1.2";
  constexpr char16_t kEmailType[] = u"application/vnd.omads-email+xml";
  constexpr char16_t kFolderType[] = u"application/vnd.omads-folder+xml";
  StartPhoneFor(u"Email", kEmailType, u"./Email");
  ASSERT_EQ(Run(), S_OK);
  ASSERT_EQ(EndResult(), S_OK);
  using Placed = std::pair<std::u16string, std::u16string>;  // LUID, parent
  std::map<Placed, std::u16string> arrived;
  for (int slot : {3, 5})
    for (const auto& call : store_->Calls(slot)) arrived[{call.luid, call.parent}] = call.mimeType;
  EXPECT_EQ(arrived, (std::map<Placed, std::u16string>{
                         {{u"1", u""}, kFolderType}, {{u"2", u""}, kFolderType},
                         {{u"3", u"1"}, kEmailType}}));

  phone_->Control(R"({"change": {"store": "Email", "move": {"id": 3, "parent": 2}}})");
  ASSERT_EQ(Run(), S_OK);
  ASSERT_EQ(EndResult(), S_OK);
  const auto moved = store_->Calls(7);
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ((Placed{moved[0].luid, moved[0].parent}), (Placed{u"3", u"2"}));
  EXPECT_TRUE(store_->Calls(5).empty()) << "a move carries no data";

  // The PC files it back into Inbox and renames Archive.
  queueParent_ = u"1";
  ASSERT_EQ(Run({{ChangeKind::kMove, {u"3", ""}}}), S_OK);
  ASSERT_EQ(EndResult(), S_OK);
  queueParent_.clear();
  storeType_ = kFolderType;
  const std::string renamed = "<Folder><name>Old mail</name></Folder>";
  ASSERT_EQ(Run({{ChangeKind::kReplace, {u"2", renamed}}}), S_OK);
  ASSERT_EQ(EndResult(), S_OK);
  const nlohmann::json dump = nlohmann::json::parse(phone_->Control(R"({"dump": "Email"})"));
  const nlohmann::json* mail = DumpedItem(dump, 3);
  const nlohmann::json* archive = DumpedItem(dump, 2);
  ASSERT_NE(mail, nullptr) << dump.dump();
  ASSERT_NE(archive, nullptr) << dump.dump();
  EXPECT_EQ((*mail)["parent"], 1) << dump.dump();
  EXPECT_EQ((*archive)["content"], renamed) << dump.dump();
  EXPECT_EQ((*archive)["mime"], "application/vnd.omads-folder+xml") << dump.dump();
}

// A store that keeps a read flag per message (MMS) carries it as the first data byte: the
// phone's items arrive with it, the phone's user reading one sends the flag alone, a
// one-byte replace from the PC changes only the flag, and a PC add keeps its flag apart
// from the message.
TEST_P(PhoneInterop, MessageReadFlagTravelsAsTheFirstDataByte) {
  if (GetParam().version != 4) GTEST_SKIP() << "the flag byte belongs to SyncML 1.2";
  using namespace std::string_literals;
  StartPhoneFor(u"mms", u"application/vnd.wap.mms-message", u"./mms");
  ASSERT_EQ(Run(), S_OK);
  ASSERT_EQ(EndResult(), S_OK);
  std::map<std::u16string, std::string> arrived = Arrived(3);
  arrived.merge(Arrived(5));
  EXPECT_EQ(arrived, (std::map<std::u16string, std::string>{{u"1", "\x00\x8c\x84\x00"s}}));

  phone_->Control(R"({"change": {"store": "MMS", "status": {"id": 1, "status": 1}}})");
  ASSERT_EQ(Run(), S_OK);
  ASSERT_EQ(EndResult(), S_OK);
  EXPECT_EQ(Arrived(5), (std::map<std::u16string, std::string>{{u"1", "\x01"s}}))
      << "the flag alone: a status change";

  ASSERT_EQ(Run({{ChangeKind::kReplace, {u"1", "\x00"s}}}), S_OK);
  ASSERT_EQ(EndResult(), S_OK);
  queueParent_ = u"8192";
  ASSERT_EQ(Run({{ChangeKind::kAdd, {u"tmp-1", "\x01\x8c\x85"s}}}), S_OK);
  ASSERT_EQ(EndResult(), S_OK);
  const auto maps = store_->Calls(9);
  ASSERT_EQ(maps.size(), 1u);
  const nlohmann::json dump = nlohmann::json::parse(phone_->Control(R"({"dump": "MMS"})"));
  const nlohmann::json* read = DumpedItem(dump, 1);
  const nlohmann::json* added = DumpedItem(dump, std::stoll(Text(maps[0].luid)));
  ASSERT_NE(read, nullptr) << dump.dump();
  ASSERT_NE(added, nullptr) << dump.dump();
  EXPECT_EQ((*read)["status"], 0) << dump.dump();
  EXPECT_EQ((*read)["contentHex"], "8c8400") << dump.dump();
  EXPECT_EQ((*added)["status"], 1) << dump.dump();
  EXPECT_EQ((*added)["parent"], 8192) << dump.dump();
  EXPECT_EQ((*added)["contentHex"], "8c85") << dump.dump();
}

INSTANTIATE_TEST_SUITE_P(
    Meetings, PhoneInterop,
    ::testing::Values(
#ifdef ORB_PHONE_IN_PROCESS
        Case{"V12WbxmlInProcess", 4, "wbxml", Where::kInProcess},
        Case{"V12XmlInProcess", 4, "xml", Where::kInProcess},
        Case{"V11WbxmlInProcess", 2, "wbxml", Where::kInProcess},
        Case{"V11XmlInProcess", 2, "xml", Where::kInProcess},
#endif
        Case{"V12WbxmlSocket", 4, "wbxml", Where::kSocket},
        Case{"V11WbxmlSocket", 2, "wbxml", Where::kSocket},
        Case{"V11XmlSocket", 2, "xml", Where::kSocket}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace syncengine
