// The shipped profiles and the profile reader.
#include <gtest/gtest.h>

#include <filesystem>

#include "phone/phone_stores.h"
#include "phone/profile.h"
#include "phone/sim_phone.h"

namespace {

// Joined with a forward slash; the default profile test compares whole paths, so the spelling
// matters there.
std::string Shipped(const char* name) { return phone::ProfilesDirectory() + "/" + name; }

// The device level the component derives: none -> 1, else the integer part of the "MOSA"
// version times ten; and the "Service Controllers" version (0 when absent).
std::pair<unsigned, double> Levels(phone::SimPhone& p) {
  // The phone is started before it is asked. A query that fails is no error here: it leaves the
  // level at 1 or the service version at 0.
  p.Start(nullptr);
  connectivity::CapabilityQuery q;
  q.kind = connectivity::QueryKind::DeviceValues;
  q.field = u"Version";
  std::vector<std::u16string> v;
  q.name = u"MOSA";
  unsigned level = 1;
  // Copying each UTF-16 unit into a char is enough for digits and a dot. As an example, "2.2"
  // becomes 2.2, times ten is 22, and the cast drops any fraction left.
  if (SUCCEEDED(p.Query(q, &v))) level = static_cast<unsigned>(std::stod(std::string(v[0].begin(), v[0].end())) * 10);
  q.name = u"Service Controllers";
  double service = 0;
  if (SUCCEEDED(p.Query(q, &v))) service = std::stod(std::string(v[0].begin(), v[0].end()));
  return {level, service};
}

TEST(Profiles, ShippedProfilesCoverTheDeviceLevels) {
  struct Case {
    const char* file;
    unsigned level;
    double minService;
    bool keepConnection;
  };
  // The service version is a lower bound, so 0 asks for nothing, while levels 22 and 23 need at
  // least 1.45. Only level 16 keeps its connection.
  const Case cases[] = {
      {"level01.json", 1, 0, false},   {"level16.json", 16, 0, true},
      {"level20.json", 20, 0, false},  {"level21.json", 21, 0, false},
      {"level22.json", 22, 1.45, false}, {"level23.json", 23, 1.45, false},
  };
  for (const auto& c : cases) {
    std::shared_ptr<phone::SimPhone> p;
    std::string error;
    // The assert ends the test on a failed load, before the empty pointer could be used below.
    ASSERT_EQ(S_OK, phone::SimPhone::FromFile(Shipped(c.file), &p, &error)) << error;
    const auto [level, service] = Levels(*p);
    EXPECT_EQ(c.level, level) << c.file;
    EXPECT_GE(service, c.minService) << c.file;
    EXPECT_EQ(c.keepConnection, p->profile().keepConnection) << c.file;
    EXPECT_FALSE(p->profile().drives.empty()) << c.file;
  }
}

TEST(Profiles, OneShippedProfileIsTheDefault) {
  int defaults = 0;
  // Every JSON file in the directory is loaded, so one that does not parse fails here even if no
  // other test names it.
  for (const auto& e : std::filesystem::directory_iterator(phone::ProfilesDirectory())) {
    if (e.path().extension() != ".json") continue;
    phone::Profile p;
    std::string error;
    ASSERT_EQ(S_OK, phone::LoadProfile(e.path().string(), &p, &error)) << error;
    if (p.isDefault) ++defaults;
  }
  EXPECT_EQ(1, defaults);
  // The count alone would pass with the wrong file marked, so the search must also return this
  // very path.
  EXPECT_EQ(Shipped("level22.json"), phone::FindDefaultProfile(phone::ProfilesDirectory()));
}

TEST(Profiles, FilesAreFoundByPathAndGeneratedContentIsStable) {
  phone::Profile p;
  ASSERT_EQ(S_OK, phone::LoadProfile(Shipped("level22.json"), &p, nullptr));
  // The name is in capitals here and in small letters below; both must find the file.
  const phone::PhoneFile* f = phone::FindFile(p, u"C:\\Data\\Images\\PHOTO.JPG");
  ASSERT_NE(nullptr, f);
  EXPECT_EQ(40000u, f->content.size());
  EXPECT_EQ(0xFF, f->content[0]);  // a JPEG
  EXPECT_EQ(0xD8, f->content[1]);
  // A second load makes the content anew, so equal bytes show that it depends on the profile alone
  // and not on the run.
  phone::Profile again;
  ASSERT_EQ(S_OK, phone::LoadProfile(Shipped("level22.json"), &again, nullptr));
  EXPECT_EQ(f->content, phone::FindFile(again, u"C:\\Data\\Images\\photo.jpg")->content);
  // The same name one folder higher is not found: the whole path has to match.
  EXPECT_EQ(nullptr, phone::FindFile(p, u"C:\\Data\\photo.jpg"));
  EXPECT_NE(nullptr, phone::FindFolder(p, u"E:\\Music"));
  EXPECT_EQ(nullptr, phone::FindFolder(p, u"F:"));
}

TEST(Profiles, BadProfilesAreRefusedWithAReason) {
  // A complete identity goes into all but the first two cases, so that the fault under test is the
  // only reason to refuse the profile.
  const std::string id = R"("identity": {"deviceId": "1", "model": "M", "manufacturer": "F",
                            "softwareVersion": "1"})";
  struct Case {
    const char* name;
    std::string json;
    const char* reason;  // a part of the message
  };
  // Each case breaks one rule. The content "ab" has two bytes against a size of 3; 0x1FFFFFFFFFF
  // needs 41 bits; and item 1 names folder 2, which exists but comes later in the list, so it is
  // refused like a missing one: folders must stand before what they hold.
  const Case cases[] = {
      {"not JSON", "{", "parse"},
      {"no identity", "{}", "identity"},
      {"unknown field", "{" + id + R"(, "colour": "red"})", "colour"},
      {"bad element name", "{" + id + R"(, "objects": {"MOSA": {"Ver sion": "2.2"}}})",
       "plain name"},
      {"content and size differ",
       "{" + id + R"(, "drives": [{"path": "C:", "files": [{"name": "a", "content": "ab",
                                                            "size": 3}]}]})",
       "size"},
      {"two contents",
       "{" + id + R"(, "drives": [{"path": "C:", "files": [{"name": "a", "content": "ab",
                                                            "contentHex": "00"}]}]})",
       "more than one"},
      {"bad fault", "{" + id + R"(, "faults": [{"nth": 0}]})", "nth"},
      {"number too large", "{" + id + R"(, "pieceSize": "0x1FFFFFFFFFF"})", "large"},
      {"item id repeats",
       "{" + id + R"(, "stores": [{"name": "N", "type": 4, "items": [{"id": 1}, {"id": 1}]}]})",
       "repeats"},
      {"item in no folder",
       "{" + id + R"(, "stores": [{"name": "N", "type": 4, "items": [{"id": 1, "parent": 9}]}]})",
       "no folder"},
      {"item before its folder",
       "{" + id + R"(, "stores": [{"name": "N", "type": 4, "items": [{"id": 1, "parent": 2},
          {"id": 2, "mime": "application/vnd.omads-folder+xml"}]}]})",
       "no folder"},
      {"unknown store field",
       "{" + id + R"(, "stores": [{"name": "N", "type": 4, "colour": 1}]})", "colour"},
      {"item result without id",
       "{" + id + R"(, "stores": [{"name": "N", "type": 4,
          "itemResults": [{"command": "read", "result": -1}]}]})", "an id"},
      {"item result of no command",
       "{" + id + R"(, "stores": [{"name": "N", "type": 4,
          "itemResults": [{"command": "copy", "id": 1, "result": -1}]}]})", "command"},
      {"answer limit too small", "{" + id + R"(, "conml": {"answerLimit": 10}})", "at least"},
  };
  for (const auto& c : cases) {
    phone::Profile p;
    std::string error;
    EXPECT_EQ(E_INVALIDARG, phone::ParseProfile(c.json, "", &p, &error)) << c.name;
    // The message must name the expected cause, or a profile refused for some other mistake would
    // pass unnoticed.
    EXPECT_NE(std::string::npos, error.find(c.reason)) << c.name << ": " << error;
  }
}

TEST(Faults, RulesParse) {
  struct Case {
    const char* json;
    bool ok;
  };
  // A failure code may be a hexadecimal string or a plain number, but its top bit must be set:
  // 2147760142 is 0x8004380E and passes, 0x00000001 is a success code and does not. The last case
  // is valid JSON but no object.
  const Case cases[] = {
      {R"({"nth": 2, "fail": "0x8004350E"})", true},
      {R"({"on": "open", "fail": 2147760142})", true},
      {R"({"operation": "0x35", "repeat": true, "truncateTo": 10})", true},
      {R"({"delayMs": 500, "drop": true})", true},
      {R"({"fail": "0x00000001"})", false},            // not a failure
      {R"({"on": "open", "truncateTo": 1})", false},    // an open has no answer
      {R"({"on": "query", "repeat": true, "delayMs": 600000})", true},
      {R"({"on": "query", "operation": "0x33"})", false},  // a query has no operation
      {R"({"on": "sometimes"})", false},
      {R"({"nth": -1})", false},
      {R"({"fail": "0xZZ"})", false},
      {R"([1])", false},
  };
  for (const auto& c : cases) {
    phone::FaultRule r;
    // No message is wanted here, so null is passed for it, also for the rules that are refused.
    EXPECT_EQ(c.ok ? S_OK : E_INVALIDARG, phone::ParseFaultRule(c.json, &r, nullptr)) << c.json;
  }
}

TEST(Faults, NthAndRepeatCountMatchingEventsOnly) {
  phone::FaultPlan plan;
  phone::FaultRule once;
  // This rule counts only commands 0x30 and, without repeat, acts on the second of them and then
  // no more.
  once.nth = 2;
  once.operation = 0x30;
  once.fail = MakeHResult(0x8004350C);
  phone::FaultRule fromThird;
  // With no operation set, this rule counts every command, and with repeat it acts on the third
  // and on all after it.
  fromThird.nth = 3;
  fromThird.repeat = true;
  fromThird.truncateTo = 5;
  plan.Add(once);
  plan.Add(fromThird);
  // Commands: 0x30, 0x33, 0x30, 0x30, 0x33
  EXPECT_FALSE(plan.OnCommand(0x30).fail);
  // This is the second command for the general rule but none for the 0x30 rule, whose count stays
  // at one.
  EXPECT_FALSE(plan.OnCommand(0x33).truncateTo);
  // Both rules act on this command, and their effects come back together in one answer.
  const auto third = plan.OnCommand(0x30);  // second 0x30, third command
  EXPECT_EQ(MakeHResult(0x8004350C), third.fail);
  EXPECT_EQ(5u, third.truncateTo);
  // The 0x30 rule has had its turn, so only the cut to 5 bytes remains.
  const auto fourth = plan.OnCommand(0x30);
  EXPECT_FALSE(fourth.fail);
  EXPECT_EQ(5u, fourth.truncateTo);
  EXPECT_EQ(5u, plan.OnCommand(0x33).truncateTo);
  EXPECT_FALSE(plan.OnOpen().fail);  // opens are counted apart
  plan.Clear();
  // As the sixth command this would still be cut if the repeating rule had outlived the clear.
  EXPECT_FALSE(plan.OnCommand(0x30).truncateTo);
}

// The ConML profiles name every store as the PC's open and store list search look for it:
// the device store name and the data provider identifier together.
TEST(Profiles, ConmlProfilesCarryTheDeviceStoreNamesAndIdentifiers) {
  struct Store {
    std::uint32_t type;
    const char16_t* name;
    std::uint32_t provider;
  };
  // The types are single bits, and the names are written as the stores are opened, drive letter
  // included.
  const Store table[] = {
      {1, u"C:Contacts.cdb", 0x101F6DDD},   {2, u"Calendar", 0x101F6DDE},
      {4, u"c:Notepad.dat", 0x101F8612},    {8, u"SmsSyncLocalDb", 0x10206B5C},
      {0x10, u"MmsSyncLocalDbV2", 0x101FB0E9}, {0x20, u"bookmarks", 0x102751BA},
      {0x40, u"Email", 0x101F99DF},         {0x80, u"Gallery", 0x101FF972},
      {0x400, u"Landmark", 0x2001A932},     {0x20000, u"mediads", 0x2001A9A1},
  };
  for (const char* file : {"level22.json", "level23.json"}) {
    phone::Profile p;
    std::string error;
    ASSERT_EQ(S_OK, phone::LoadProfile(Shipped(file), &p, &error)) << error;
    // The stores are built from the profile's drives as well as its store entries, as both are
    // part of what the phone holds.
    phone::PhoneStores stores(p.stores, p.drives);
    for (const auto& t : table) {
      const auto found = stores.FindOpen(t.provider, t.name);
      // The assert comes before the type is read, since a store that was not found has none.
      ASSERT_TRUE(found) << file << " store " << t.type;
      EXPECT_EQ(t.type, found->type) << file;
      // An empty store would open just as well, so each must also hold something to sync.
      EXPECT_FALSE(stores.Items(t.name).empty()) << file << " store " << t.type;
    }
    // Folders with items in them where the store has folders.
    const auto inFolder = [&](const char16_t* store, std::uint32_t folder) {
      // A folder inside the folder does not count: there must be a real item directly in it.
      for (const auto& i : stores.Items(store))
        if (i.parent == folder && !i.IsFolder()) return true;
      return false;
    };
    EXPECT_TRUE(inFolder(u"SmsSyncLocalDb", 0x1002)) << file;
    EXPECT_TRUE(inFolder(u"MmsSyncLocalDbV2", 0x1002)) << file;
    // This checks that a status is there at all; one of 0 passes too.
    EXPECT_TRUE(stores.Item(u"MmsSyncLocalDbV2", 40)->status) << file;
    EXPECT_TRUE(inFolder(u"bookmarks", 101)) << file;  // a folder below a folder
    EXPECT_TRUE(inFolder(u"Email", 202)) << file;
    // The content is kept as bytes, so it is turned into a string before the search for a work
    // number.
    const auto contact = stores.Item(u"C:Contacts.cdb", 1)->content;
    EXPECT_NE(std::string::npos, std::string(contact.begin(), contact.end()).find("TEL;WORK"))
        << file;
  }
}

}  // namespace
