// orbpim sync, list and show as a user runs them, against SyncML phones (levels 20 and 21
// in 1.2, levels 16 and 1 in 1.1) and a ConML phone (level 22) served by orbphone-server with a state folder (so the phone keeps
// its stores across client runs):
// the first run brings the phone's items, a second run with nothing changed brings nothing,
// a change made on the phone arrives, and a contact the client adds reaches the phone and
// gets its LUID.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "connectivity/remote_phone_link.h"
#include "platform/text.h"
#include "testing/phone_server_process.h"
#include "testing/program.h"

namespace {

namespace fs = std::filesystem;

// Both the client and the phone run their clocks this much faster: the access handler's
// pauses between one store's synchronisation and the next are part of its behaviour, not of
// what this test checks.
constexpr double kClockSpeed = 5;

struct PhoneCase {
  const char* profile;
  int contacts, calendar, notes;  // the profile's items in those stores
  // The other stores a plain "orbpim sync" takes, with the items the phone holds in each,
  // or -1 where the phone's level cannot serve the store at all.
  int sms, mms, bookmarks, groups, email;
};

void PrintTo(const PhoneCase& c, std::ostream* os) { *os << c.profile; }

class ClientSync : public ::testing::TestWithParam<PhoneCase> {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("orbpim-client-sync-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "phone");
    server_ = std::make_unique<orbtest::PhoneServerProcess>(
        ORB_PHONE_SERVER_PATH,
        std::vector<std::string>{"--profile", std::string(ORB_PHONE_PROFILES_DIR) + "/" + GetParam().profile + ".json",
                                 "--state", (root_ / "phone").string()},
        kClockSpeed);
    ASSERT_GT(server_->pid(), 0);
  }
  void TearDown() override {
    if (server_) server_->Stop();
    server_.reset();
    fs::remove_all(root_);
  }

  // Runs orbpim with `args` against the phone; its standard output, and the exit status.
  int Run(const std::vector<std::string>& args, std::string* out) {
    std::vector<std::string> all{"--component", ORB_COMPONENT_PATH, "--phone", server_->socket()};
    all.insert(all.end(), args.begin(), args.end());
    orbtest::ProgramOptions options;
    options.env = {"ORB_CLOCK_SPEED=" + std::to_string(kClockSpeed),
                   "ORB_REGISTRY_DIR=" + (root_ / "registry").string(),
                   "ORB_COMMON_APPDATA=" + (root_ / "data").string(),
                   "XDG_DATA_HOME=" + (root_ / "data").string(),
                   "ORB_RUNTIME_DIR=" + (root_ / "run").string()};
    options.outPath = (root_ / "out").string();
    options.errPath = (root_ / "err").string();
    const int status = orbtest::RunProgram(ORB_CLIENT_PATH, all, options);
    std::ifstream in(root_ / "out");
    std::stringstream text;
    text << in.rdbuf();
    *out = text.str();
    return status;
  }

  nlohmann::json Sync(const std::vector<std::string>& args) {
    std::vector<std::string> all{"sync", "--json"};
    all.insert(all.end(), args.begin(), args.end());
    std::string out;
    EXPECT_EQ(Run(all, &out), 0) << out << Errors();
    return nlohmann::json::parse(out, nullptr, /*allow_exceptions=*/false);
  }

  std::string Errors() {
    std::ifstream in(root_ / "err");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // The phone's user changes a store.
  void ChangeOnPhone(const std::string& json) {
    std::shared_ptr<connectivity::RemotePhoneLink> link;
    ASSERT_EQ(connectivity::RemotePhoneLink::Connect(server_->socket(), 10000, &link), S_OK);
    std::string reply;
    EXPECT_EQ(link->Control(json, &reply), S_OK) << reply;
    link->Close();
  }

  // The phone's user changes a store; the id the phone answers.
  std::uint32_t ChangeOnPhoneId(const std::string& json) {
    std::shared_ptr<connectivity::RemotePhoneLink> link;
    EXPECT_EQ(connectivity::RemotePhoneLink::Connect(server_->socket(), 10000, &link), S_OK);
    if (!link) return 0;
    std::string reply;
    EXPECT_EQ(link->Control(json, &reply), S_OK) << reply;
    link->Close();
    const nlohmann::json answer = nlohmann::json::parse(reply, nullptr, false);
    return answer.is_object() && answer.contains("id") ? answer["id"].get<std::uint32_t>() : 0;
  }

  nlohmann::json PhoneStore(const nlohmann::json& store) {
    std::shared_ptr<connectivity::RemotePhoneLink> link;
    EXPECT_EQ(connectivity::RemotePhoneLink::Connect(server_->socket(), 10000, &link), S_OK);
    if (!link) return {};
    std::string dump;
    EXPECT_EQ(link->Control(nlohmann::json{{"dump", store}}.dump(), &dump), S_OK);
    link->Close();
    return nlohmann::json::parse(dump, nullptr, false);
  }

  nlohmann::json List(const std::string& store) {
    std::string out;
    EXPECT_EQ(Run({"list", store, "--json"}, &out), 0) << Errors();
    return nlohmann::json::parse(out, nullptr, false);
  }

  static const nlohmann::json& StoreOf(const nlohmann::json& run, const std::string& store) {
    for (const nlohmann::json& s : run["stores"])
      if (s["store"] == store) return s;
    static const nlohmann::json none;
    return none;
  }

  fs::path root_;
  std::unique_ptr<orbtest::PhoneServerProcess> server_;
};

TEST_P(ClientSync, PhoneItemsArriveOnceChangesFollowAndClientAddsReachThePhone) {
  struct Expect {
    const char* store;
    int added;
  };
  const PhoneCase& phone = GetParam();
  const Expect first[] = {
      {"contacts", phone.contacts}, {"calendar", phone.calendar}, {"notes", phone.notes}};
  nlohmann::json run = Sync({"contacts", "calendar", "notes"});
  ASSERT_TRUE(run.is_object());
  for (const Expect& e : first) {
    SCOPED_TRACE(e.store);
    EXPECT_TRUE(StoreOf(run, e.store)["ok"].get<bool>()) << run.dump();
    EXPECT_EQ(StoreOf(run, e.store)["phone"]["added"], e.added);
  }

  // Nothing changed: nothing comes.
  run = Sync({"contacts", "calendar", "notes"});
  for (const Expect& e : first) {
    SCOPED_TRACE(e.store);
    EXPECT_EQ(StoreOf(run, e.store)["phone"]["added"], 0) << run.dump();
    EXPECT_EQ(StoreOf(run, e.store)["phone"]["replaced"], 0);
  }

  // A note written on the phone arrives.
  ChangeOnPhone(R"({"change": {"store": 4, "add": {"content": "Call the plumber"}}})");
  run = Sync({"notes"});
  EXPECT_EQ(StoreOf(run, "notes")["phone"]["added"], 1) << run.dump();

  // A contact added on the PC reaches the phone and is known by the LUID the phone gave it.
  const fs::path card = root_ / "card.vcf";
  std::ofstream(card, std::ios::binary) << "BEGIN:VCARD\r\nVERSION:2.1\r\nN:Nyberg;Cai\r\n"
                                           "TEL;CELL:+3585550100\r\nEND:VCARD\r\n";
  run = Sync({"contacts", "--add", "contacts=" + card.string()});
  const nlohmann::json& sent = StoreOf(run, "contacts")["sent"];
  ASSERT_EQ(sent.size(), 1u) << run.dump();
  EXPECT_TRUE(sent[0]["ok"].get<bool>()) << run.dump();
  // The phone's answer to our own addition is no change of the phone's.
  EXPECT_EQ(StoreOf(run, "contacts")["phone"]["added"], 0) << run.dump();
  EXPECT_EQ(StoreOf(run, "contacts")["phone"]["replaced"], 0) << run.dump();

  std::string out;
  ASSERT_EQ(Run({"list", "contacts", "--json"}, &out), 0) << Errors();
  nlohmann::json list = nlohmann::json::parse(out, nullptr, false);
  ASSERT_TRUE(list.is_object()) << out;
  std::string added;
  for (const nlohmann::json& item : list["items"])
    if (item["summary"] == "Nyberg;Cai") added = item["luid"];
  ASSERT_FALSE(added.empty()) << out;
  ASSERT_EQ(Run({"show", "contacts", added}, &out), 0) << Errors();
  EXPECT_NE(out.find("N:Nyberg;Cai"), std::string::npos) << out;

  // The phone has it too.
  std::shared_ptr<connectivity::RemotePhoneLink> link;
  ASSERT_EQ(connectivity::RemotePhoneLink::Connect(server_->socket(), 10000, &link), S_OK);
  std::string dump;
  ASSERT_EQ(link->Control(R"({"dump": 1})", &dump), S_OK);
  EXPECT_NE(dump.find("Nyberg;Cai"), std::string::npos) << dump;
  link->Close();
}

// The message, bookmark and group stores meet the phone's SyncML side as the first three do;
// a store the phone's level rules out fails alone and leaves the others to synchronise.
TEST_P(ClientSync, TheOtherStoresSynchroniseWhereThePhoneServesThem) {
  const PhoneCase& phone = GetParam();
  if (std::string(phone.profile) == "level22") GTEST_SKIP() << "ConML: covered by its own tests";
  struct Expect {
    const char* store;
    int added;
  };
  const Expect stores[] = {{"sms", phone.sms},
                           {"mms", phone.mms},
                           {"bookmarks", phone.bookmarks},
                           {"groups", phone.groups},
                           {"email", phone.email}};
  std::vector<std::string> args{"sync", "--json"};
  for (const Expect& e : stores) args.push_back(e.store);
  std::string out;
  const bool allServed = phone.sms >= 0 && phone.mms >= 0 && phone.bookmarks >= 0 &&
                         phone.groups >= 0 && phone.email >= 0;
  EXPECT_EQ(Run(args, &out) == 0, allServed) << out << Errors();
  const nlohmann::json run = nlohmann::json::parse(out, nullptr, false);
  ASSERT_TRUE(run.is_object()) << out;
  for (const Expect& e : stores) {
    SCOPED_TRACE(e.store);
    const nlohmann::json& s = StoreOf(run, e.store);
    ASSERT_TRUE(s.is_object()) << run.dump();
    EXPECT_EQ(s["ok"].get<bool>(), e.added >= 0) << run.dump() << Errors();
    if (e.added >= 0) {
      EXPECT_EQ(s["phone"]["added"], e.added) << run.dump();
    }
  }
}

// Text messages as the phone's level has the PC hold and send them: UTF-16, or the UTF-8 the
// phones of levels 15 to 19 read.
bool Utf8Messages(const std::string& profile) { return profile == "level16"; }
std::string Utf16Le(const std::string& utf8) {
  std::string out;
  for (char16_t c : platform::Utf8ToUtf16(utf8)) {
    out.push_back(static_cast<char>(c & 0xFF));
    out.push_back(static_cast<char>(c >> 8));
  }
  return out;
}

// Finds a listed item by its LUID (null when there is none).
const nlohmann::json* Listed(const nlohmann::json& list, const std::string& luid) {
  for (const nlohmann::json& item : list["items"])
    if (item["luid"] == luid) return &item;
  return nullptr;
}

// An item's bytes as the phone's dump shows them.
std::string DumpedContent(const nlohmann::json& item) {
  if (item.contains("content")) return item["content"].get<std::string>();
  std::string bytes;
  const std::string hex = item.value("contentHex", std::string());
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  if (item.contains("contentBase64")) ADD_FAILURE() << "unexpected base64 content";
  return bytes;
}

// Stores with folders keep their trees both ways: the phone's folders and what they hold
// arrive under their folder paths, a run with nothing changed brings nothing, a message whose
// status the phone's user changed follows, and a client add into a folder lands in that
// folder on the phone. Levels 20 and 21 speak SyncML 1.2 (the parents travel as elements),
// level 16 SyncML 1.1 (inside the LUIDs).
TEST_P(ClientSync, FolderStoresKeepTheirTreesBothWays) {
  const std::string profile = GetParam().profile;
  if (profile != "level20" && profile != "level21" && profile != "level16")
    GTEST_SKIP() << "the SyncML phones that serve message and bookmark folders";
  const bool utf8 = Utf8Messages(profile);
  const auto pcText = [&](const std::string& text) { return utf8 ? Utf16Le(text) : text; };
  const std::uint32_t work = ChangeOnPhoneId(
      R"({"change": {"store": "0x20", "add": {"mime": "application/vnd.omads-folder+xml",)"
      R"( "content": "<Folder><name>Work</name></Folder>"}}})");
  ASSERT_NE(work, 0u);
  ChangeOnPhoneId(R"({"change": {"store": "0x20", "add": {"parent": )" + std::to_string(work) +
                  R"(, "content": "BEGIN:VBKM\r\nVERSION:1.0\r\nTITLE:Tracker\r\n)"
                  R"(URL:http://tracker.example/\r\nEND:VBKM\r\n"}}})");
  const std::string unread =
      "BEGIN:VMSG\r\nVERSION:1.1\r\nX-IRMC-STATUS:UNREAD\r\nX-IRMC-BOX:INBOX\r\n"
      "BEGIN:VENV\r\nBEGIN:VBODY\r\nDate:01.02.2007 10:00:00\r\nSee you at six\r\n"
      "END:VBODY\r\nEND:VENV\r\nEND:VMSG\r\n";
  const std::uint32_t sms = ChangeOnPhoneId(
      nlohmann::json{{"change", {{"store", 8}, {"add", {{"parent", 4096}, {"content", unread}}}}}}
          .dump());
  ASSERT_NE(sms, 0u);

  nlohmann::json run = Sync({"sms", "bookmarks"});
  EXPECT_TRUE(StoreOf(run, "sms")["ok"].get<bool>()) << run.dump() << Errors();
  EXPECT_TRUE(StoreOf(run, "bookmarks")["ok"].get<bool>()) << run.dump() << Errors();
  const nlohmann::json bookmarks = List("bookmarks");
  ASSERT_TRUE(bookmarks.is_object());
  const nlohmann::json* tracker = Listed(bookmarks, std::to_string(work + 1));
  ASSERT_NE(tracker, nullptr) << bookmarks.dump();
  const std::string workPath = (*tracker)["folder"];
  EXPECT_NE(workPath.find("Work"), std::string::npos) << bookmarks.dump();
  const nlohmann::json messages = List("sms");
  const nlohmann::json* message = Listed(messages, std::to_string(sms));
  ASSERT_NE(message, nullptr) << messages.dump();
  EXPECT_NE((*message)["folder"].get<std::string>().find("Inbox"), std::string::npos)
      << messages.dump();

  run = Sync({"sms", "bookmarks"});
  for (const char* store : {"sms", "bookmarks"}) {
    SCOPED_TRACE(store);
    EXPECT_EQ(StoreOf(run, store)["phone"]["added"], 0) << run.dump();
    EXPECT_EQ(StoreOf(run, store)["phone"]["replaced"], 0) << run.dump();
  }

  // The phone's user reads the message.
  std::string read = unread;
  read.replace(read.find("UNREAD"), 6, "READ");
  ChangeOnPhoneId(
      nlohmann::json{{"change", {{"store", 8}, {"replace", {{"id", sms}, {"content", read}}}}}}
          .dump());
  run = Sync({"sms"});
  EXPECT_EQ(StoreOf(run, "sms")["phone"]["replaced"], 1) << run.dump();
  std::string out;
  ASSERT_EQ(Run({"show", "sms", std::to_string(sms)}, &out), 0) << Errors();
  EXPECT_NE(out.find(pcText("X-IRMC-STATUS:READ")), std::string::npos) << out;

  // A bookmark the client adds into the folder, and the message marked unread again.
  const fs::path bookmark = root_ / "bookmark.vbk";
  std::ofstream(bookmark, std::ios::binary)
      << "BEGIN:VBKM\r\nVERSION:1.0\r\nTITLE:Wiki\r\nURL:http://wiki.example/\r\nEND:VBKM\r\n";
  const fs::path replacement = root_ / "message.vmg";
  std::ofstream(replacement, std::ios::binary) << pcText(unread);
  run = Sync({"sms", "bookmarks", "--add", "bookmarks:" + workPath + "=" + bookmark.string(),
              "--replace", "sms:" + std::to_string(sms) + "=" + replacement.string()});
  for (const char* store : {"sms", "bookmarks"}) {
    SCOPED_TRACE(store);
    const nlohmann::json& sent = StoreOf(run, store)["sent"];
    ASSERT_EQ(sent.size(), 1u) << run.dump();
    EXPECT_TRUE(sent[0]["ok"].get<bool>()) << run.dump() << Errors();
    EXPECT_EQ(StoreOf(run, store)["phone"]["added"], 0) << run.dump();
    EXPECT_EQ(StoreOf(run, store)["phone"]["replaced"], 0) << run.dump();
  }
  const nlohmann::json phoneBookmarks = PhoneStore("0x20");
  bool placed = false;
  for (const nlohmann::json& item : phoneBookmarks["items"])
    if (item.dump().find("wiki.example") != std::string::npos) placed = item["parent"] == work;
  EXPECT_TRUE(placed) << phoneBookmarks.dump();
  EXPECT_NE(PhoneStore(8).dump().find("UNREAD"), std::string::npos);

  // The added bookmark is known by its LUID from then on: a run with nothing changed brings
  // nothing, and the phone's later change to it replaces what the PC holds.
  run = Sync({"bookmarks"});
  EXPECT_EQ(StoreOf(run, "bookmarks")["phone"]["added"], 0) << run.dump();
  EXPECT_EQ(StoreOf(run, "bookmarks")["phone"]["replaced"], 0) << run.dump();
}

// A plain "orbpim sync" takes every store the phone serves, e-mail and contact groups too,
// and succeeds: a store the phone's level rules out (e-mail, which the component never lists
// as supported, below level 21; messages on level 1) is left out.
TEST_P(ClientSync, APlainSyncTakesEveryStoreThePhoneServes) {
  const PhoneCase& phone = GetParam();
  if (std::string(phone.profile) == "level22") GTEST_SKIP() << "ConML: covered by its own tests";
  const nlohmann::json run = Sync({});  // exit 0
  ASSERT_TRUE(run.is_object());
  const std::pair<const char*, int> stores[] = {
      {"contacts", phone.contacts}, {"calendar", phone.calendar}, {"notes", phone.notes},
      {"sms", phone.sms},           {"mms", phone.mms},           {"bookmarks", phone.bookmarks},
      {"groups", phone.groups},     {"email", phone.email}};
  for (const auto& [store, added] : stores) {
    SCOPED_TRACE(store);
    const nlohmann::json& s = StoreOf(run, store);
    if (added < 0) {
      EXPECT_TRUE(s.is_null()) << run.dump();
      continue;
    }
    ASSERT_TRUE(s.is_object()) << run.dump();
    EXPECT_TRUE(s["ok"].get<bool>()) << run.dump() << Errors();
    EXPECT_EQ(s["phone"]["added"], added) << run.dump();
  }
}

// E-mail keeps the phone's folder tree (folders with roles, a folder inside another), and a
// message the phone's user files elsewhere arrives as a move. Multimedia messages carry
// their read flag as the first data byte: the phone's user reading one arrives as a status
// change, the client's read-flag change reaches the phone as that byte alone, and a client
// add whose data starts with a time stamp reaches the phone without it.
TEST_P(ClientSync, EmailFoldersAndMultimediaReadFlagsTravelBothWays) {
  if (std::string(GetParam().profile) != "level21") GTEST_SKIP() << "a level-21 phone";
  nlohmann::json run = Sync({"email", "mms"});
  ASSERT_TRUE(run.is_object());
  EXPECT_TRUE(StoreOf(run, "email")["ok"].get<bool>()) << run.dump() << Errors();
  EXPECT_TRUE(StoreOf(run, "mms")["ok"].get<bool>()) << run.dump() << Errors();

  // The profile's e-mail: 610 in Inbox, 611 in Archive\2024.
  nlohmann::json mail = List("email");
  ASSERT_TRUE(mail.is_object());
  const nlohmann::json* lunch = Listed(mail, "610");
  const nlohmann::json* report = Listed(mail, "611");
  ASSERT_NE(lunch, nullptr) << mail.dump();
  ASSERT_NE(report, nullptr) << mail.dump();
  EXPECT_NE((*lunch)["folder"].get<std::string>().find("Inbox"), std::string::npos) << mail.dump();
  const std::string nested = (*report)["folder"];
  EXPECT_NE(nested.find("Archive"), std::string::npos) << mail.dump();
  EXPECT_NE(nested.find("2024"), std::string::npos) << mail.dump();
  std::string out;
  ASSERT_EQ(Run({"show", "email", "610"}, &out), 0) << Errors();
  EXPECT_NE(out.find("<subject>Lunch</subject>"), std::string::npos) << out;

  // The profile's unread message in Inbox, held as the phone sent it: the read flag first.
  using namespace std::string_literals;  // the messages hold zero bytes
  const std::string mmsBytes = "\x8c\x84\x98T1\x00\x8d\x92\x96Holiday photo\x00"s;
  const nlohmann::json mms = List("mms");
  const nlohmann::json* photo = Listed(mms, "8300");
  ASSERT_NE(photo, nullptr) << mms.dump();
  EXPECT_NE((*photo)["folder"].get<std::string>().find("Inbox"), std::string::npos) << mms.dump();
  ASSERT_EQ(Run({"show", "mms", "8300"}, &out), 0) << Errors();
  EXPECT_EQ(out, "\x00"s + mmsBytes);

  // On the phone: the e-mail is filed into Archive, the message read.
  ChangeOnPhone(R"({"change": {"store": "0x40", "move": {"id": 610, "parent": 601}}})");
  ChangeOnPhone(R"({"change": {"store": "0x10", "status": {"id": 8300, "status": 1}}})");
  run = Sync({"email", "mms"});
  EXPECT_EQ(StoreOf(run, "email")["phone"]["moved"], 1) << run.dump();
  EXPECT_EQ(StoreOf(run, "email")["phone"]["replaced"], 0) << run.dump();
  EXPECT_EQ(StoreOf(run, "mms")["phone"]["replaced"], 1) << run.dump();
  mail = List("email");
  lunch = Listed(mail, "610");
  ASSERT_NE(lunch, nullptr) << mail.dump();
  EXPECT_NE((*lunch)["folder"].get<std::string>().find("Archive"), std::string::npos)
      << mail.dump();
  ASSERT_EQ(Run({"show", "mms", "8300"}, &out), 0) << Errors();
  EXPECT_EQ(out, "\x01"s + mmsBytes);

  // The client marks it unread again and adds a message with a time stamp in front.
  const std::string stamp = "20240312T081500Z";
  const std::string added = "\x8c\x80\x98T2\x00\x8d\x92\x96" "From the PC\x00"s;
  const fs::path file = root_ / "added.mms";
  std::ofstream(file, std::ios::binary) << stamp << added;
  run = Sync({"mms", "--replace", "mms:8300", "--add", "mms:Inbox=" + file.string(),
              "--status", "unread"});
  const nlohmann::json& sent = StoreOf(run, "mms")["sent"];
  ASSERT_EQ(sent.size(), 2u) << run.dump();
  for (const nlohmann::json& change : sent) EXPECT_TRUE(change["ok"].get<bool>()) << run.dump();
  const nlohmann::json onPhone = PhoneStore("0x10");
  bool flagOnly = false, stampTaken = false;
  for (const nlohmann::json& item : onPhone["items"]) {
    const std::string content = DumpedContent(item);
    if (item["id"] == 8300)
      flagOnly = item["status"] == 0 && content == mmsBytes;
    else if (item["parent"] == 8192)
      stampTaken = item["status"] == 0 && content == added;
  }
  EXPECT_TRUE(flagOnly) << onPhone.dump();
  EXPECT_TRUE(stampTaken) << onPhone.dump();
}

// The phones of levels 15 to 19 read their text messages as UTF-8 and the PC holds them as
// UTF-16; level 16 wants a message the PC puts into its Outbox with a byte-order mark and
// newlines after it when the text is not plain ASCII.
TEST_P(ClientSync, OlderPhonesGetTheirTextMessagesAsUtf8) {
  if (std::string(GetParam().profile) != "level16") GTEST_SKIP() << "a level-16 phone";
  ASSERT_TRUE(Sync({"sms"}).is_object());
  // The profile's message in Inbox, written in UTF-8 on the phone.
  const nlohmann::json inbox = PhoneStore(8);
  std::string phoneText;
  for (const nlohmann::json& item : inbox["items"])
    if (item["id"] == 4200) phoneText = DumpedContent(item);
  ASSERT_NE(phoneText.find("\xC3\xA4"), std::string::npos) << "the sample holds non-ASCII text";
  std::string out;
  ASSERT_EQ(Run({"show", "sms", "4200"}, &out), 0) << Errors();
  EXPECT_EQ(out, Utf16Le(phoneText));
  // The message in the folder below MyFolders arrives under that folder.
  const nlohmann::json list = List("sms");
  const nlohmann::json* saved = Listed(list, "4202");
  ASSERT_NE(saved, nullptr) << list.dump();
  EXPECT_NE((*saved)["folder"].get<std::string>().find("Saved"), std::string::npos) << list.dump();

  const std::string outgoing =
      "BEGIN:VMSG\r\nVERSION:1.1\r\nX-IRMC-STATUS:SEND\r\nX-IRMC-BOX:OUTBOX\r\n"
      "BEGIN:VENV\r\nBEGIN:VBODY\r\nN\xC3\xA4hd\xC3\xA4\xC3\xA4n \xE2\x82\xAC\r\n"
      "END:VBODY\r\nEND:VENV\r\nEND:VMSG\r\n";
  const fs::path file = root_ / "outgoing.vmg";
  std::ofstream(file, std::ios::binary) << Utf16Le(outgoing);
  const nlohmann::json run =
      Sync({"sms", "--add", "sms:Outbox=" + file.string(), "--status", "send"});
  const nlohmann::json& sent = StoreOf(run, "sms")["sent"];
  ASSERT_EQ(sent.size(), 1u) << run.dump();
  EXPECT_TRUE(sent[0]["ok"].get<bool>()) << run.dump() << Errors();
  // The newlines: twice what UTF-8 adds over the UTF-16 code units, and 100 more.
  const std::size_t units = platform::Utf8ToUtf16(outgoing).size();
  const std::string wanted =
      "\xEF\xBB\xBF" + outgoing + std::string((outgoing.size() - units) * 2 + 100, '\n');
  std::vector<std::string> outbox;
  const nlohmann::json onPhone = PhoneStore(8);
  for (const nlohmann::json& item : onPhone["items"])
    if (item["parent"] == 4099) outbox.push_back(DumpedContent(item));
  EXPECT_EQ(outbox, std::vector<std::string>{wanted});
}

TEST_P(ClientSync, UnknownStoresAndUnreadableChangesAreUsageErrors) {
  if (std::string(GetParam().profile) != "level22") GTEST_SKIP() << "the same for every phone";
  std::string out;
  EXPECT_EQ(Run({"sync", "nosuchstore"}, &out), 2);
  EXPECT_EQ(Run({"sync", "--add", "contacts"}, &out), 2);
  EXPECT_EQ(Run({"sync", "sms", "--status", "opened"}, &out), 2);
  EXPECT_EQ(Run({"list", "nosuchstore"}, &out), 2);
  EXPECT_EQ(Run({"frobnicate"}, &out), 2);
}

TEST_P(ClientSync, MediaFilesSynchroniseAndAFileRemovedOnThePhoneGoes) {
  if (std::string(GetParam().profile) != "level22") GTEST_SKIP() << "the phone with media files";
  const nlohmann::json first = Sync({"media"});
  const nlohmann::json& files = StoreOf(first, "files");
  ASSERT_TRUE(files.is_object()) << first.dump();
  EXPECT_TRUE(files["ok"].get<bool>()) << first.dump() << Errors();
  EXPECT_GT(files["phone"]["added"].get<int>(), 5) << first.dump();

  ChangeOnPhone(R"({"files": {"remove": "E:\\Music\\song.mp3"}})");
  const nlohmann::json second = Sync({"files"});
  const nlohmann::json& again = StoreOf(second, "files");
  ASSERT_TRUE(again.is_object()) << second.dump();
  EXPECT_TRUE(again["ok"].get<bool>()) << second.dump() << Errors();
  EXPECT_EQ(again["phone"]["deleted"], 1) << second.dump();
  EXPECT_EQ(again["phone"]["added"], 0) << second.dump();
}

// A small JPEG whose JFXX segment carries a JPEG thumbnail: the PC reads pictures of this
// size itself, so the thumbnail reaches the cache and the export.
std::string PictureWithThumbnailHex() {
  std::string hex = "FFD8"                                  // SOI
                    "FFE00010" "4A46585800" "10"            // APP0 "JFXX", JPEG thumbnail:
                    "FFD8FFDBAABBFFD9"                      //   its eight bytes
                    "FFC000110800020003" "03011100021100031100"  // SOF0 3x2
                    "FFDA0002";                             // SOS
  hex += std::string(400, '5');                             // scan data
  return hex + "FFD9";
}

TEST_P(ClientSync, MediaFilesAreListedShownAndExportedWithPhoneNamesKeptInsideTheFolder) {
  if (std::string(GetParam().profile) != "level22") GTEST_SKIP() << "the phone with media files";
  // Names a phone allows and a PC must not take as they stand: only dots, a leading space,
  // characters other file systems refuse, and two whose stems differ only in case.
  const std::vector<std::string> names = {"..jpg", " ...  .jpg", "a<b>|?*.jpg", "Snap.jpg",
                                          "snap.jpeg"};
  for (const std::string& name : names)
    ChangeOnPhone(R"({"files": {"put": {"path": "C:\\Data\\Images\\)" + name +
                  R"(", "modified": "20240401T080000", "contentHex": ")" +
                  PictureWithThumbnailHex() + R"("}}})");
  const nlohmann::json run = Sync({"files"});
  ASSERT_TRUE(StoreOf(run, "files")["ok"].get<bool>()) << run.dump() << Errors();

  std::string out;
  ASSERT_EQ(Run({"list", "files", "--json"}, &out), 0) << Errors();
  const nlohmann::json list = nlohmann::json::parse(out, nullptr, false);
  ASSERT_TRUE(list["files"].is_array()) << out;
  std::map<std::string, nlohmann::json> byPath;
  for (const nlohmann::json& f : list["files"]) byPath[f["path"].get<std::string>()] = f;
  const nlohmann::json& song = byPath["E:\\Music\\song.mp3"];
  EXPECT_EQ(song["kind"], "song") << out;
  EXPECT_EQ(song["size"], 24000);
  EXPECT_EQ(song["title"], "Harbour Lights");
  EXPECT_EQ(song["artist"], "The Pier");
  EXPECT_EQ(song["album"], "Coast");
  EXPECT_EQ(song["folder"], "All songs");
  const nlohmann::json& photo = byPath["C:\\Data\\Images\\photo.jpg"];
  EXPECT_EQ(photo["kind"], "image") << out;
  EXPECT_EQ(photo["width"], 640);
  EXPECT_EQ(photo["height"], 480);
  EXPECT_EQ(photo["dateTaken"], "2024:02:14 10:15:00");
  EXPECT_EQ(byPath["E:\\Playlists\\mix.m3u"]["kind"], "playlist");
  for (const std::string& name : names)
    EXPECT_EQ(byPath["C:\\Data\\Images\\" + name]["width"], 3) << name << "\n" << out;

  // show: the record's fields; an item that is not there fails.
  ASSERT_EQ(Run({"show", "files", song["luid"].get<std::string>(), "--json"}, &out), 0) << Errors();
  const nlohmann::json shown = nlohmann::json::parse(out, nullptr, false);
  EXPECT_EQ(shown["name"], "song.mp3") << out;
  EXPECT_EQ(shown["devicePath"], "E:\\Music");
  EXPECT_EQ(shown["modified"], "2023-11-20T20:30:00Z");
  EXPECT_EQ(shown["metadata"]["genre"], "Pop");
  EXPECT_EQ(shown["metadata"]["durationMs"], 1500);
  EXPECT_EQ(Run({"show", "files", "12345"}, &out), 1);

  const fs::path dir = root_ / "export";
  ASSERT_EQ(Run({"export", "files", dir.string()}, &out), 0) << out << Errors();
  std::ifstream in(dir / "media.json");
  const nlohmann::json media = nlohmann::json::parse(in, nullptr, false);
  ASSERT_TRUE(media.is_array());
  EXPECT_EQ(media.size(), list["files"].size());
  std::set<std::string> thumbnails;
  for (const nlohmann::json& record : media) {
    if (record.contains("thumbnail")) thumbnails.insert(record["thumbnail"].get<std::string>());
    if (record["kind"] == "playlist") {
      EXPECT_EQ(record["playlist"], "playlists/mix.m3u");
    }
  }
  EXPECT_EQ(thumbnails.size(), names.size()) << "one picture file each, none overwritten";
  std::ifstream playlist(dir / "playlists" / "mix.m3u");
  std::stringstream m3u;
  m3u << playlist.rdbuf();
  EXPECT_EQ(m3u.str(), "#EXTM3U\r\nE:\\Music\\song.mp3\r\n");

  // Everything written is a plain, visible file inside DIR; each thumbnail is the picture's.
  const fs::path root = fs::canonical(dir);
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(root)) {
    const std::string relative = fs::relative(e.path(), root).string();
    EXPECT_FALSE(relative.starts_with("..")) << relative;
    EXPECT_NE(e.path().filename().string().front(), '.') << relative;
    EXPECT_FALSE(e.is_symlink()) << relative;
  }
  for (const std::string& relative : thumbnails) {
    SCOPED_TRACE(relative);
    EXPECT_TRUE(relative.starts_with("thumbnails/") && relative.ends_with(".jpg"));
    std::ifstream picture(dir / relative, std::ios::binary);
    std::stringstream bytes;
    bytes << picture.rdbuf();
    EXPECT_EQ(bytes.str(), std::string("\xFF\xD8\xFF\xDB\xAA\xBB\xFF\xD9", 8));
  }
}

INSTANTIATE_TEST_SUITE_P(Phones, ClientSync,
                         ::testing::Values(PhoneCase{"level20", 2, 1, 1, 0, 0, 0, 1, -1},
                                           // Every store, e-mail included; its folders
                                           // count as items.
                                           PhoneCase{"level21", 2, 1, 1, 1, 1, 2, 1, 5},
                                           // SyncML 1.1 with message and bookmark folders;
                                           // no groups below level 20.
                                           PhoneCase{"level16", 2, 1, 1, 3, 1, 2, -1, -1},
                                           // SyncML 1.1, the phone as the server; level 1
                                           // has no message, bookmark or group stores.
                                           PhoneCase{"level01", 2, 1, 1, -1, -1, -1, -1, -1},
                                           PhoneCase{"level22", 3, 3, 2, 0, 0, 0, 0, 0}),
                         [](const ::testing::TestParamInfo<PhoneCase>& info) {
                           return std::string(info.param.profile);
                         });

}  // namespace
