/*
 * Checks the bytes that the sync command builders produce and how the answer readers take a
 * phone's answer apart. Each test stands alone: it builds its input from the small wire helpers,
 * calls one builder or reader, and compares the return code and the out values. Numbers on the
 * wire are little-endian, and texts carry a 16-bit or 32-bit length in front, except for anchors,
 * which run to the end of the answer. Many refusal cases fill the out value beforehand and check
 * that the reader leaves it as it was.
 */
#include "conml/sync_wire.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "access/store_ids.h"
#include "orbpim/raise.h"
#include "orbpim/result_codes.h"
#include "conml/testing/wire_bytes.h"

namespace orbpim::conmlwire {
namespace {

using orbpim_test::Bytes;
using orbpim_test::Cat;
using orbpim_test::Chars;
using orbpim_test::I32;
using orbpim_test::U32;

TEST(SyncWireTest, CommandNames) {
  // The second id has four different bytes, so a wrong byte order would show in the expected
  // output.
  const DWORD ids[] = {1, 0x01020304};
  const std::pair<DWORD, DWORD> moves[] = {{7, 0x1008}};
  struct Case {
    const char* what;
    Bytes name;
    Bytes expected;
  };
  // The expected bytes show the padding rule: a command of odd length gets one zero byte, a
  // command of even length gets none. The open below level 23 has 17 + 4 + 4 + 2 + 14 = 41 bytes
  // and is padded to 42; level 23 adds 4 + 2 + 11 and reaches 58, so it ends without padding.
  // Commands with no parameters follow the same rule, 21 characters being padded and 16 not.
  const std::vector<Case> cases = {
      {"21 characters and one zero byte", PlainCommand(kResetChangeInfo),
       Cat({Chars("SYNC: ResetChangeInfo"), {0}})},
      {"16 characters, no padding", PlainCommand(kCloseStore), Chars("SYNC: CloseStore")},
      {"open below level 23", OpenStoreCommand(0x101F6DDD, 1234, u"C:Contacts.cdb", 22, u"x"),
       Cat({Chars("SYNC: OpenStore: "),
            {0xDD, 0x6D, 0x1F, 0x10},
            {0xD2, 0x04, 0, 0},
            {14, 0},
            Chars("C:Contacts.cdb"),
            {0}})},
      {"open on level 23: u32 0 and the online domain",
       OpenStoreCommand(0x101F6DDD, 1234, u"C:Contacts.cdb", 23, u"ovi.example"),
       Cat({Chars("SYNC: OpenStore: "),
            {0xDD, 0x6D, 0x1F, 0x10},
            {0xD2, 0x04, 0, 0},
            {14, 0},
            Chars("C:Contacts.cdb"),
            {0, 0, 0, 0},
            {11, 0},
            Chars("ovi.example")})},
      {"only each unit's low byte", OpenStoreCommand(1, 2, u"\u0141a", 0, u""),
       Cat({Chars("SYNC: OpenStore: "), U32(1), U32(2), {2, 0}, {0x41, 'a'}, {0}})},
      {"read", IdListCommand(IdCommand::kReadItems, ids),
       Cat({Chars("SYNC: ReadItems: "), U32(2), U32(1), U32(0x01020304), {0}})},
      {"commit", IdListCommand(IdCommand::kCommitChanges, ids),
       Cat({Chars("SYNC: CommitChanges: "), U32(2), U32(1), U32(0x01020304), {0}})},
      {"parents", IdListCommand(IdCommand::kGetParents, {}),
       Cat({Chars("SYNC: GetParents: "), U32(0)})},
      {"deletes", IdListCommand(IdCommand::kDeleteItems, ids),
       Cat({Chars("SYNC: DeleteItems: "), U32(2), U32(1), U32(0x01020304), {0}})},
      {"moves: no colon", MoveItemsCommand(moves),
       Cat({Chars("SYNC: MoveItems"), U32(1), U32(7), U32(0x1008), {0}})},
      {"create poll", PollCommand(true, BatchFilePath(u"C:\\Data", u"DataFile0.tmp")),
       Cat({Chars("SYNC: GetCreateItems: "), U32(21), Chars("C:\\Data\\DataFile0.tmp"), {0}})},
      {"replace poll", PollCommand(false, BatchFilePath(u"E:\\", u"DataFile1.tmp")),
       Cat({Chars("SYNC: GetReplaceItems: "), U32(16), Chars("E:\\DataFile1.tmp"), {0}})},
  };
  for (const Case& c : cases) EXPECT_EQ(c.name, c.expected) << c.what;
  // With an empty folder the file name stands alone, without a leading backslash. The poll cases
  // above cover the other two forms: "C:\Data" gains a separator, while "E:\" already ends in one
  // and gains none.
  EXPECT_EQ(BatchFilePath(u"", u"f"), u"f");
  // The store name's length travels in 16 bits, so 65535 units is the largest it can state. At
  // 65536 the field would wrap to 0, so the builder has to refuse; Guard turns that refusal into a
  // result code that can be compared.
  EXPECT_EQ(Guard([] { OpenStoreCommand(1, 2, std::u16string(65536, u'a'), 0, u""); }),
            ORB_E_INVALID_ARGUMENT);
}

// Several phone codes share one result, and a code without a mapping, positive or negative,
// becomes ORB_E_UNMAPPED_RESULT instead of passing through.
TEST(SyncWireTest, PhoneResults) {
  const std::vector<std::pair<LONG, HRESULT>> cases = {
      {0, S_OK},
      {-1, ORB_E_ITEM_NOT_ON_PHONE},
      {-12, ORB_E_ITEM_NOT_ON_PHONE},
      {-2, ORB_E_PHONE_REJECTED},
      {-22, ORB_E_PHONE_REJECTED},
      {-46, ORB_E_PHONE_REJECTED},
      {-4, ORB_E_PHONE_REJECTED_420},
      {-26, ORB_E_PHONE_REJECTED_420},
      {-40, ORB_E_PHONE_REJECTED_SIZE},
      {-28, ORB_E_FOLDER_INVALID},
      {5, ORB_E_UNMAPPED_RESULT},
      {-5, ORB_E_UNMAPPED_RESULT},
  };
  for (const auto& [phone, expected] : cases)
    EXPECT_EQ(MapPhoneResult(phone, kStoreNotes), expected) << phone;
  // The mapping also depends on the store: -17 has its own meaning for the SMS store and stays
  // unmapped for notes.
  EXPECT_EQ(MapPhoneResult(-17, kStoreSms), ORB_E_FIRST_PACKAGE);
  EXPECT_EQ(MapPhoneResult(-17, kStoreNotes), ORB_E_UNMAPPED_RESULT);
}

// The answer is a 16-bit kind, a 32-bit phone result, a format flag byte, an anchor flag byte, and
// then the anchor up to the end. Where the bytes run out matters: less than a whole kind gives
// ORB_E_FIRST_PACKAGE, while a cut after the kind gives ORB_E_UNEXPECTED.
TEST(SyncWireTest, OpenAnswer) {
  struct Case {
    const char* what;
    Bytes answer;
    HRESULT expected;
    std::u16string anchor;
  };
  // The shortest complete success, 2 + 4 + 1 + 1 = 8 bytes; the anchor cases append their text to
  // it. An anchor of 19 bytes is kept, and one of 20 is dropped while the open still succeeds.
  const Bytes ok = Cat({{1, 0}, I32(0), {1, 1}});
  const std::vector<Case> cases = {
      {"anchor", Cat({ok, Chars("20240101T1")}), S_OK, u"20240101T1"},
      {"19 bytes of anchor", Cat({ok, Bytes(19, 'a')}), S_OK, std::u16string(19, u'a')},
      {"20 bytes of anchor: empty", Cat({ok, Bytes(20, 'a')}), S_OK, u""},
      {"no anchor", ok, S_OK, u""},
      {"one byte", {1}, ORB_E_FIRST_PACKAGE, u""},
      {"kind 6", Cat({{6, 0}, I32(0), {1, 1}}), ORB_E_WRONG_FORMAT, u""},
      {"kind 0", Cat({{0, 0}, I32(0), {1, 1}}), ORB_E_WRONG_FORMAT, u""},
      {"store not found", Cat({{1, 0}, I32(-1), {1, 1}}), ORB_E_PHONE_STORE_NOT_FOUND, u""},
      {"other phone failure", Cat({{1, 0}, I32(-2), {1, 1}}), ORB_E_FIRST_PACKAGE, u""},
      {"format flag 2", Cat({{1, 0}, I32(0), {2, 1}}), ORB_E_WRONG_FORMAT, u""},
      {"anchor flag 2", Cat({{1, 0}, I32(0), {1, 2}}), ORB_E_WRONG_FORMAT, u""},
      {"cut in the result", {1, 0, 0, 0}, ORB_E_UNEXPECTED, u""},
      {"cut before the anchor flag", Cat({{1, 0}, I32(0), {1}}), ORB_E_UNEXPECTED, u""},
  };
  for (const Case& c : cases) {
    OpenAnswer open;
    // The old anchor serves both outcomes: a refused answer must leave it in place, and a success
    // without an anchor must replace it with an empty one.
    open.anchor = u"old";
    EXPECT_EQ(ReadOpenAnswer(c.answer, kStoreContacts, &open), c.expected) << c.what;
    if (c.expected == S_OK) {
      EXPECT_EQ(open.anchor, c.anchor) << c.what;
      EXPECT_TRUE(open.formatWanted && open.anchorPresent) << c.what;
    } else {
      EXPECT_EQ(open.anchor, u"old") << c.what;
    }
  }

  // The rule turns the sixth character from 0 into 1, so "2024001" becomes "2024011". A text of
  // five characters has no such position and must come back unchanged.
  std::u16string anchor = u"2024001";
  ApplyMmsAnchorRule(&anchor);
  EXPECT_EQ(anchor, u"2024011");
  anchor = u"20240";
  ApplyMmsAnchorRule(&anchor);
  EXPECT_EQ(anchor, u"20240");
}

// Builds one entry of the store list: the id, a counted text, the counted store name, then a
// 16-bit count of further counted texts. Both `name.size()` and `others` are narrowed to one byte,
// so each must stay below 256.
Bytes ListedStore(std::uint32_t id, std::string_view name, int others = 1) {
  Bytes out =
      Cat({U32(id), {2, 0}, Chars("xx"), {BYTE(name.size()), 0}, Chars(name), {BYTE(others), 0}});
  for (int i = 0; i < others; ++i) out = Cat({out, {1, 0}, Chars("o")});
  return out;
}

TEST(SyncWireTest, SearchStoreList) {
  struct Case {
    const char* what;
    Bytes answer;
    HRESULT expected;
    DWORD id;
    std::u16string name;
  };
  // An entry may match the wanted store by id, by name or by both. A match by id alone replaces
  // the name, a match by name alone replaces the id, and a match in both has nothing to correct
  // and is reported as ORB_E_PROFILE_UNREADABLE. The first case also shows that an entry that does
  // not match is stepped over by its own lengths.
  const std::vector<Case> cases = {
      {"same id, other name: renamed",
       Cat({U32(2), ListedStore(9, "Other"), ListedStore(0x10206B5C, "SMS")}), S_OK, 0x10206B5C,
       u"SMS"},
      {"same id and name: hopeless", Cat({U32(1), ListedStore(0x10206B5C, "SmsSyncLocalDb")}),
       ORB_E_PROFILE_UNREADABLE, 0x10206B5C, u"SmsSyncLocalDb"},
      {"same name: its id", Cat({U32(1), ListedStore(0x101F8613, "SmsSyncLocalDb", 0)}), S_OK,
       0x101F8613, u"SmsSyncLocalDb"},
      {"nothing matches", Cat({U32(1), ListedStore(1, "A")}), ORB_E_PHONE_STORE_NOT_FOUND,
       0x10206B5C, u"SmsSyncLocalDb"},
      {"a cut entry ends the search",
       Cat({U32(2), ListedStore(1, "A"), Bytes(ListedStore(0x10206B5C, "SMS").size() - 1, 0)}),
       ORB_E_PHONE_STORE_NOT_FOUND, 0x10206B5C, u"SmsSyncLocalDb"},
      {"three bytes", {1, 0, 0}, ORB_E_UNEXPECTED, 0x10206B5C, u"SmsSyncLocalDb"},
  };
  for (const Case& c : cases) {
    // Id and name are in-out values, so they start afresh for each case; otherwise a correction
    // from one case would become the search key of the next.
    DWORD id = 0x10206B5C;
    std::u16string name = u"SmsSyncLocalDb";
    EXPECT_EQ(SearchStoreList(c.answer, &id, &name), c.expected) << c.what;
    EXPECT_EQ(id, c.id) << c.what;
    EXPECT_EQ(name, c.name) << c.what;
  }
}

// The answer holds five counted id lists in a row. The first two are joined into `read` ({5} and
// {6, 7} give 5, 6, 7), the third is `moved`, and the last two are joined into `removed` (an empty
// list and {9, 5}).
TEST(SyncWireTest, ChangeLists) {
  ChangeLists lists;
  ASSERT_EQ(ReadChangeLists(Cat({U32(1), U32(5), U32(2), U32(6), U32(7), U32(1), U32(8), U32(0),
                                 U32(2), U32(9), U32(5)}),
                            &lists),
            S_OK);
  EXPECT_EQ(lists.read, (std::vector<DWORD>{5, 6, 7}));
  EXPECT_EQ(lists.moved, (std::vector<DWORD>{8}));
  EXPECT_EQ(lists.removed, (std::vector<DWORD>{9, 5}));  // 5 removed after being read

  // Five empty lists already take 5 * 4 = 20 bytes, so 19 can't be an answer. A count has to be
  // checked against the bytes left: 0xFFFFFFFF ids of four bytes each would overflow a 32-bit
  // size. An id may not repeat within the joined read lists or within the joined removed lists,
  // though it may stand in both, as 5 does above.
  const std::vector<std::pair<const char*, Bytes>> refused = {
      {"19 bytes", Bytes(19, 0)},
      {"a count past the end", Cat({U32(0), U32(0), U32(0), U32(0), U32(1)})},
      {"a huge count", Cat({U32(0xFFFFFFFF), U32(0), U32(0), U32(0), U32(0)})},
      {"an id twice in the read lists",
       Cat({U32(1), U32(5), U32(1), U32(5), U32(0), U32(0), U32(0)})},
      {"an id twice in the removed lists",
       Cat({U32(0), U32(0), U32(0), U32(1), U32(3), U32(1), U32(3)})},
  };
  for (const auto& [what, answer] : refused) {
    ChangeLists untouched;
    untouched.read = {42};
    EXPECT_EQ(ReadChangeLists(answer, &untouched), ORB_E_UNEXPECTED) << what;
    EXPECT_EQ(untouched.read, (std::vector<DWORD>{42})) << what;
  }
}

TEST(SyncWireTest, PhoneItems) {
  // The byte 9 and the text "x" are not compared below; they are there because the reader must
  // step over them to reach the parent and the content.
  const Bytes item = Cat({U32(77),
                          I32(0),
                          {9},
                          U32(0x1002),
                          {10, 0},
                          Chars("text/plain"),
                          {1, 0},
                          Chars("x"),
                          U32(3),
                          Chars("abc")});
  PhoneItem read;
  ASSERT_EQ(ReadPhoneItem(item, kStoreNotes, &read), S_OK);
  EXPECT_EQ(read.id, 77u);
  EXPECT_EQ(read.parent, 0x1002u);
  EXPECT_EQ(read.mimeType, u"text/plain");
  EXPECT_EQ(read.content, Chars("abc"));

  // A failing result: only id and result.
  ASSERT_EQ(ReadPhoneItem(Cat({U32(78), I32(-2)}), kStoreNotes, &read), S_OK);
  // `read` still holds the item read before, so the empty content shows that the reader clears old
  // fields when the phone reports a failure.
  EXPECT_EQ(read.id, 78u);
  EXPECT_EQ(read.phoneResult, -2);
  EXPECT_TRUE(read.content.empty());

  // Tries each proper prefix of the 35-byte item. A cut at 8 leaves id and result whole, yet it is
  // refused because result 0 promises the remaining fields; the failing item above is complete
  // with the same 8 bytes.
  for (std::size_t cut = 0; cut < item.size(); ++cut)
    EXPECT_EQ(ReadPhoneItem(Bytes(item.begin(), item.begin() + cut), kStoreNotes, &read),
              ORB_E_UNEXPECTED)
        << cut;
  EXPECT_EQ(ReadPhoneItem(
                Cat({U32(77), I32(0), {9}, U32(0), {0, 0}, {0, 0}, U32(0xFFFFFFFF), Chars("abc")}),
                kStoreNotes, &read),
            ORB_E_UNEXPECTED);
}

TEST(SyncWireTest, Results) {
  struct Case {
    const char* what;
    ResultLayout layout;
    Bytes answer;
    HRESULT expected;
    std::vector<ResultEntry> entries;
  };
  // Each entry is an id and a phone result; for creates and parents a third number follows, but
  // only when that result is 0. In the creates case the entries therefore take 12 and 8 bytes, and
  // a reader with a fixed stride would lose its place after the first failure.
  const std::vector<Case> cases = {
      {"results",
       ResultLayout::kResults,
       Cat({U32(2), U32(5), I32(0), U32(6), I32(-22)}),
       S_OK,
       {{5, S_OK, 0}, {6, ORB_E_PHONE_REJECTED, 0}}},
      {"creates: a new id after success only",
       ResultLayout::kCreates,
       Cat({U32(2), U32(1), I32(0), U32(900), U32(2), I32(-40)}),
       S_OK,
       {{1, S_OK, 900}, {2, ORB_E_PHONE_REJECTED_SIZE, 0}}},
      {"parents",
       ResultLayout::kParents,
       Cat({U32(2), U32(5), I32(-1), U32(6), I32(0), U32(3)}),
       S_OK,
       {{5, ORB_E_ITEM_NOT_ON_PHONE, 0}, {6, S_OK, 3}}},
      {"no entries", ResultLayout::kResults, U32(0), S_OK, {}},
      {"three bytes", ResultLayout::kResults, {0, 0, 0}, ORB_E_UNEXPECTED, {}},
      {"a count past the end",
       ResultLayout::kResults,
       Cat({U32(2), U32(5), I32(0)}),
       ORB_E_UNEXPECTED,
       {}},
      {"a new id missing",
       ResultLayout::kCreates,
       Cat({U32(1), U32(1), I32(0)}),
       ORB_E_UNEXPECTED,
       {}},
      {"an id twice",
       ResultLayout::kResults,
       Cat({U32(2), U32(5), I32(0), U32(5), I32(-2)}),
       ORB_E_UNEXPECTED,
       {}},
      {"a key twice",
       ResultLayout::kCreates,
       Cat({U32(2), U32(1), I32(0), U32(900), U32(1), I32(0), U32(901)}),
       ORB_E_UNEXPECTED,
       {}},
  };
  for (const Case& c : cases) {
    // The marker entry shows whether a success replaces the old entries and a refusal keeps them,
    // even when the fault lies in a later entry.
    std::vector<ResultEntry> entries = {{99, S_OK, 0}};
    EXPECT_EQ(ReadResults(c.answer, c.layout, kStoreNotes, &entries), c.expected) << c.what;
    const auto& expected = c.expected == S_OK ? c.entries : std::vector<ResultEntry>{{99, S_OK, 0}};
    // Has to stop the test on a mismatch, because the loop below indexes both vectors by the size
    // of one.
    ASSERT_EQ(entries.size(), expected.size()) << c.what;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      EXPECT_EQ(entries[i].id, expected[i].id) << c.what;
      EXPECT_EQ(entries[i].result, expected[i].result) << c.what;
      EXPECT_EQ(entries[i].value, expected[i].value) << c.what;
    }
  }
}

// A poll answer is the remaining count followed by a result list. The flag selects the layout:
// true expects a new id after a successful result, false expects none.
TEST(SyncWireTest, PollAndCloseAnswers) {
  PollAnswer poll;
  ASSERT_EQ(
      ReadPollAnswer(Cat({U32(40), U32(1), U32(3), I32(0), U32(70)}), true, kStoreNotes, &poll),
      S_OK);
  EXPECT_EQ(poll.remaining, 40u);
  ASSERT_EQ(poll.entries.size(), 1u);
  EXPECT_EQ(poll.entries[0].value, 70u);
  ASSERT_EQ(ReadPollAnswer(Cat({U32(0), U32(1), U32(3), I32(0)}), false, kStoreNotes, &poll), S_OK);
  EXPECT_EQ(poll.remaining, 0u);
  // Seven bytes are one short of the two leading counts.
  EXPECT_EQ(ReadPollAnswer(Bytes(7, 0), true, kStoreNotes, &poll), ORB_E_UNEXPECTED);
  EXPECT_EQ(ReadPollAnswer(Cat({U32(0), U32(1), U32(3)}), false, kStoreNotes, &poll),
            ORB_E_UNEXPECTED);

  std::u16string anchor = u"old";
  EXPECT_EQ(ReadCloseAnswer(Chars("ab"), &anchor), ORB_E_UNEXPECTED);
  // Unlike the open answer, the close answer accepts an anchor of 20 bytes; 2 and 21 bytes are
  // refused and keep the old anchor.
  EXPECT_EQ(ReadCloseAnswer(Bytes(21, 'a'), &anchor), ORB_E_UNEXPECTED);
  EXPECT_EQ(anchor, u"old");
  ASSERT_EQ(ReadCloseAnswer(Chars("abc"), &anchor), S_OK);
  EXPECT_EQ(anchor, u"abc");
  ASSERT_EQ(ReadCloseAnswer(Bytes(20, 'z'), &anchor), S_OK);
  EXPECT_EQ(anchor, std::u16string(20, u'z'));
}

}  // namespace
}  // namespace orbpim::conmlwire
