// Contacts and contact groups: validation through the converter, the search rows, the
// group member changes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "contact_groups_handler.h"
#include "contacts_handler.h"
#include "cache_test_support.h"
#include "orbpim/result_codes.h"

namespace orbpim {
namespace {

using test::Bytes;
using test::CacheTest;
using test::Peer;

// END:VCARD is appended directly, so a body that is not empty must end with its own line break.
std::string Card(std::string_view body) {
  return "BEGIN:VCARD\r\nVERSION:2.1\r\n" + std::string(body) + "END:VCARD\r\n";
}

class ContactsTest : public test::CacheTest {
 protected:
  // The base goes first: it makes the folder for the file and registers the converter library,
  // without which Open fails.
  void SetUp() override {
    CacheTest::SetUp();
    ASSERT_EQ(contacts_.Open(Path("MOSAContact.db").c_str()), S_OK);
  }
  // Close comes before the base's TearDown, which expects that nobody holds the converter any more
  // and then removes the folder.
  void TearDown() override {
    contacts_.Close();
    CacheTest::TearDown();
  }
  // The record only points to the bytes, so they live in a local variable until InsertItem has
  // returned.
  HRESULT Insert(LONGLONG uid, const std::string& vcard) {
    std::vector<BYTE> bytes = Bytes(vcard);
    ItemRecord r = test::Item(uid, 0, bytes);
    return contacts_.InsertItem(uid, &r);
  }
  // A Peer can be neither copied nor moved; returning one works because it is built directly in
  // the caller's variable.
  Peer peer() { return Peer(File("MOSAContact.db")); }

  MOSAContactsDBHandler contacts_;
};

TEST_F(ContactsTest, SearchRowsOfAContact) {
  ASSERT_EQ(Insert(7, Card("N:Doe;John;;Mr.;\r\n"
                           "FN:John Doe\r\n"
                           "TEL;CELL:+49 170 1\r\n"
                           "TEL;WORK;FAX:0123\r\n"
                           "EMAIL;HOME:j@x.org\r\n"
                           "PHOTO;ENCODING=BASE64:/9j/\r\n"
                           "ADR;WORK:;;Main St 1;Town;;12345;Land\r\n")),
            S_OK);
  auto p = peer();
  // The rows do not follow the card: the plain texts FN and EMAIL come before the structured N and
  // ADR, although N is the first line. The structured texts fit the part order 4, 6, 7, 1, 3, 5,
  // 2, each part followed by a semicolon: in the address, part 4 is Town, 6 is 12345, 7 is Land
  // and 3 is Main St 1.
  EXPECT_EQ(p.Rows("select uid, field_type, field_subtype, text_data from string_data order by rowid"),
            (std::vector<std::string>{
                "7|0|1|John Doe", "7|1|8|j@x.org",  // the photo is no search row
                "7|0|256|Mr.;;;Doe;;;John;", "7|2|257|Town;12345;Land;;Main St 1;;;"}));
  // number_modified is declared INTEGER: SQLite turns the digits of "0123" into a number.
  EXPECT_EQ(p.Rows("select uid, number_type, number_full, number_modified from number_data order by rowid"),
            (std::vector<std::string>{"7|2|+49 170 1|+49 170 1", "7|3|0123|123"}));
  // Uid 7, operation 1 for added, item 3 for a contact.
  EXPECT_EQ(p.Rows("select uid, operation, item from changelog_data_ex"),
            std::vector<std::string>{"7|1|3"});

  // Replacing the contact replaces its search rows.
  ASSERT_EQ(Insert(7, Card("FN:Jane\r\n")), S_OK);
  EXPECT_EQ(p.Rows("select text_data from string_data"), std::vector<std::string>{"Jane"});
  // The new card has no TEL line, so the numbers of the old one must be gone, not just
  // overwritten.
  EXPECT_EQ(p.Count("select * from number_data"), 0);
  EXPECT_EQ(p.Rows("select operation from changelog_data_ex order by rowid").back(), "4");
}

TEST_F(ContactsTest, AContactWithManyFieldsKeepsEverySearchRowInOrder) {
  // More rows than one insert statement carries, in both tables.
  std::string body;
  std::vector<std::string> strings, numbers;
  for (int i = 0; i < 35; ++i) {
    const std::string n = std::to_string(i);
    body += "EMAIL:m" + n + "@x.org\r\nTEL;CELL:+35850" + n + "\r\n";
    // An EMAIL without a parameter gets the same subtype 8 as the EMAIL;HOME of the test above.
    strings.push_back("3|0|8|m" + n + "@x.org");
    numbers.push_back("3|2|+35850" + n);
  }
  ASSERT_EQ(Insert(3, Card(body)), S_OK);
  auto p = peer();
  EXPECT_EQ(p.Rows("select uid, field_type, field_subtype, text_data from string_data order by rowid"),
            strings);
  EXPECT_EQ(p.Rows("select uid, number_type, number_full from number_data order by rowid"), numbers);
}

TEST_F(ContactsTest, StructuredTextsKeepTheirSemicolons) {
  struct Case {
    std::string n;
    std::string text;
  };
  // The parts come out in the order 4, 1, 3, 5, 2, with two empty places after part 4, and empty
  // places before the first filled one are dropped. So "A" starts at part 1 and has just the
  // places of 3, 5 and 2 behind it: "A;;;;". In ";B;;D" part 4 is filled, so all places up to B
  // stay: "D;;;;;;B;".
  const Case cases[] = {
      {"A", "A;;;;"},                    // part 1 only
      {";B;;D", "D;;;;;;B;"},            // parts 2 and 4
      {";;;;", ""},                      // nothing at all
      {"F\\;G;H", "F;G;;;H;"},           // an escaped separator stays in its part
      {"1;2;3;4;5", "4;;;1;3;5;2;"},
  };
  LONGLONG uid = 1;
  for (const Case& c : cases) {
    ASSERT_EQ(Insert(uid, Card("N:" + c.n + "\r\n")), S_OK) << c.n;
    // Each card has its own uid, so exactly one row is expected. For ";;;;" that row exists too
    // and holds an empty text, since Rows would show a NULL as "NULL".
    EXPECT_EQ(peer().Rows("select text_data from string_data where uid=" + std::to_string(uid)),
              std::vector<std::string>{c.text})
        << c.n;
    ++uid;
  }
  VcStructuredValue wrongSize{8, {u"A"}};
  // With 8 as the first member the result is empty, although a text "A" is there.
  EXPECT_EQ(MOSAContactsDBHandler::StructuredText(&wrongSize), u"");
}

TEST_F(ContactsTest, RejectedVcardIsNotStored) {
  EXPECT_EQ(Insert(1, "not a vcard"), VC_E_NOT_VERSIT);
  // Two cards in one item are refused, even though each would be accepted alone.
  EXPECT_EQ(Insert(1, Card("FN:x\r\n") + Card("FN:y\r\n")), VC_E_NOT_VERSIT);
  auto p = peer();
  // The sum is 0 only if both tables are empty: a refused card leaves no log row either.
  EXPECT_EQ(p.Count("select * from contacts_data") + p.Count("select * from changelog_data_ex"), 0);
}

// A card the converter refuses is refused before the contact it would replace is touched,
// with the converter's code, whether the converter reads it once (ours) or has only the
// separate validate and convert entry points.
TEST_F(CacheTest, ARefusedCardLeavesTheContactItWouldReplace) {
  const std::string libraries[] = {ORB_VERSIT_LIBRARY_PATH, ORB_VERSIT_PLAIN_LIBRARY_PATH};
  const std::string refused[] = {
      "not a vcard",
      "BEGIN:VCARD\r\nEND:VCARD\r\n",
      Card("FN:x\r\n") + Card("FN:y\r\n"),
      Card("PHOTO;ENCODING=BASE64:@@\r\n"),
  };
  int n = 0;
  for (const std::string& library : libraries) {
    SCOPED_TRACE(library);
    // Replaces the path set by SetUp. It must happen before Open, which is where the converter is
    // looked up.
    test::SetRegistryString(u"VCAPI", platform::Utf8ToUtf16(library));
    // A file for each library, so the second round starts with an empty database and its change
    // log can again be expected to hold one row.
    const std::string file = "c" + std::to_string(n++) + ".db";
    MOSAContactsDBHandler contacts;
    ASSERT_EQ(contacts.Open(Path(file).c_str()), S_OK);
    auto insert = [&](const std::string& card) {
      std::vector<BYTE> bytes = Bytes(card);
      ItemRecord r = test::Item(4, 0, bytes);
      return contacts.InsertItem(4, &r);
    };
    ASSERT_EQ(insert(Card("FN:Old\r\nTEL;CELL:1\r\n")), S_OK);
    for (const std::string& card : refused) EXPECT_EQ(insert(card), VC_E_NOT_VERSIT) << card;
    {
      Peer p(File(file));
      EXPECT_EQ(p.Count("select * from contacts_data"), 1);
      EXPECT_EQ(p.Rows("select text_data from string_data"), std::vector<std::string>{"Old"});
      EXPECT_EQ(p.Rows("select number_full from number_data"), std::vector<std::string>{"1"});
      // The one row is from the insert of "Old"; none of the four refused cards added to it.
      EXPECT_EQ(p.Count("select * from changelog_data_ex"), 1);
    }
    // The next good card gets its own rows, none of a refused one's.
    ASSERT_EQ(insert(Card("FN:New\r\n")), S_OK);
    EXPECT_EQ(Peer(File(file)).Rows("select text_data from string_data"),
              std::vector<std::string>{"New"});
    // Gives back the converter before the next round registers another library and before TearDown
    // counts the references.
    EXPECT_EQ(contacts.Close(), S_OK);
  }
}

// Binary mode keeps the line breaks of the cards as they are. A file that cannot be opened gives
// an empty string.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every card of the real-world samples goes in, and gets search rows.
TEST_F(ContactsTest, RealWorldSamples) {
  const std::filesystem::path dir = ORB_VCARD_SAMPLES_DIR;
  // Without the samples the test is reported as skipped, so a missing folder does not pass for a
  // success.
  if (!std::filesystem::is_directory(dir)) GTEST_SKIP() << "no samples at " << dir;
  LONGLONG uid = 1;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() != ".vcf") continue;
    const std::string doc = ReadFile(entry.path());
    // A file may hold several cards, and each is inserted as an item of its own. The 9 is the
    // length of "END:VCARD", so the line break after it is left out. The search for the next card
    // starts at the end of this one, and npos ends the loop.
    for (std::size_t at = doc.find("BEGIN:VCARD"); at != std::string::npos;) {
      std::size_t end = doc.find("END:VCARD", at);
      ASSERT_NE(end, std::string::npos);
      std::size_t next = doc.find("BEGIN:VCARD", end);
      EXPECT_EQ(Insert(uid++, doc.substr(at, end + 9 - at)), S_OK) << entry.path();
      at = next;
    }
  }
  // uid starts at 1 and grows by one for each card, so this asks for at least 20 cards; a folder
  // with next to none would otherwise pass.
  EXPECT_GT(uid, 20);
  EXPECT_GT(peer().Count("select * from string_data"), 100);
  EXPECT_GT(peer().Count("select * from number_data"), 20);
}

// Runs with both databases open, the contacts of the base fixture and the groups, each in its own
// file.
class ContactGroupsTest : public ContactsTest {
 protected:
  void SetUp() override {
    ContactsTest::SetUp();
    ASSERT_EQ(groups_.Open(Path("MOSAContactGroup.db").c_str()), S_OK);
  }
  // The reverse of SetUp: the groups are closed before the base checks that the converter is
  // released.
  void TearDown() override {
    groups_.Close();
    ContactsTest::TearDown();
  }
  // A member is an X-MEMBER line with the uid of a contact in decimal digits.
  static std::string Group(const std::string& name, std::initializer_list<int> members) {
    std::string body = "FN:" + name + "\r\n";
    for (int m : members) body += "X-MEMBER:" + std::to_string(m) + "\r\n";
    return "BEGIN:VCARD\r\nVERSION:3.0\r\n" + body + "END:VCARD\r\n";
  }
  HRESULT Store(LONGLONG uid, const std::string& vcard) {
    std::vector<BYTE> bytes = Bytes(vcard);
    ItemRecord r = test::Item(uid, 0, bytes);
    // Emptied first, so that the list afterwards tells the changes of this one insert.
    groups_.InsertMemberChanges().clear();
    return groups_.InsertItem(uid, &r);
  }
  // Checks that each change marks a contact as replaced, then returns the uids in the order of the
  // list, which the callers compare too.
  std::vector<LONGLONG> Touched(const std::vector<ChangeRecord>& changes) {
    std::vector<LONGLONG> uids;
    for (const ChangeRecord& c : changes) {
      EXPECT_EQ(c.folderUid, 0);
      EXPECT_EQ(c.operation, kChangeReplaced);
      EXPECT_EQ(c.item, kItemKindContact);
      uids.push_back(c.uid);
    }
    return uids;
  }

  MOSAContactGroupsDBHandler groups_;
};

TEST_F(ContactGroupsTest, MemberChanges) {
  ASSERT_EQ(Store(1, Group("Friends", {5, 7})), S_OK);
  EXPECT_EQ(Touched(groups_.InsertMemberChanges()), (std::vector<LONGLONG>{5, 7}));
  // The same name: only the contacts that joined or left.
  ASSERT_EQ(Store(1, Group("Friends", {5, 9})), S_OK);
  // From {5, 7} to {5, 9}: 7 left and 9 joined, while 5 is in both and is not reported.
  EXPECT_EQ(Touched(groups_.InsertMemberChanges()), (std::vector<LONGLONG>{7, 9}));
  // Unchanged: nothing at all.
  ASSERT_EQ(Store(1, Group("Friends", {5, 9})), S_OK);
  EXPECT_TRUE(groups_.InsertMemberChanges().empty());
  // Renamed: every member of either version.
  ASSERT_EQ(Store(1, Group("Family", {5, 7})), S_OK);
  // The stored version had {5, 9} and the new one has {5, 7}. With another name all of them count,
  // 5 included.
  EXPECT_EQ(Touched(groups_.InsertMemberChanges()), (std::vector<LONGLONG>{5, 7, 9}));
  // Deleted: every member, on the delete list.
  ASSERT_EQ(groups_.DeleteItem(1, true), S_OK);
  EXPECT_EQ(Touched(groups_.DeleteMemberChanges()), (std::vector<LONGLONG>{5, 7}));
  // Five calls give four rows: added, replaced for the new members, nothing for the unchanged
  // group, replaced for the new name, deleted.
  EXPECT_EQ(Peer(File("MOSAContactGroup.db")).Rows("select uid, operation, item from changelog_data_ex order by rowid"),
            (std::vector<std::string>{"1|1|10", "1|4|10", "1|4|10", "1|2|10"}));
  EXPECT_EQ(groups_.DeleteItem(1, true), ORB_E_NOT_FOUND);
}

TEST_F(ContactGroupsTest, ARejectedStoredGroupIsNotDeleted) {
  EXPECT_EQ(Store(1, "BEGIN:VCARD\r\nEND:VCARD\r\n"), VC_E_NOT_VERSIT);
  {
    Peer peer(File("MOSAContactGroup.db"));
    // Written past the handler, which would have refused these three bytes as a card.
    ASSERT_EQ(peer.Exec("insert into contact_group_data values (2, 0, 3, x'414243', 1)"), SQLITE_OK);
  }
  // The delete fails with the converter's code and the row stays, as the next line checks.
  EXPECT_EQ(groups_.DeleteItem(2, true), VC_E_NOT_VERSIT);
  EXPECT_EQ(Peer(File("MOSAContactGroup.db")).Count("select uid from contact_group_data"), 1);
}

// Based on CacheTest and not on ContactsTest, whose SetUp would already have opened a handler with
// the working converter.
TEST_F(CacheTest, ConverterThatCannotBeFound) {
  test::SetRegistryString(u"VCAPI", Path("missing/libVersitConverter.so"));
  MOSAContactsDBHandler contacts;
  EXPECT_EQ(contacts.Open(Path("c.db").c_str()), ORB_E_CONVERTER_NOT_FOUND);
  EXPECT_FALSE(contacts.IsOpen());
  EXPECT_EQ(contacts.Close(), ORB_E_NOT_READY);  // holds no reference to give back
  // A library without the entry points.
  test::SetRegistryString(u"VCAPI", platform::Utf8ToUtf16(ORB_PLATFORM_LIBRARY_PATH));
  MOSAContactGroupsDBHandler groups;
  // This library exists but lacks the functions, which gives another code than a path that leads
  // nowhere.
  EXPECT_EQ(groups.Open(Path("g.db").c_str()), ORB_E_CONVERTER_ENTRY_MISSING);
}

}  // namespace
}  // namespace orbpim
