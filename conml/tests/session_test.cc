/*
 * Runs whole store sessions against two test doubles: a phone that answers commands from a script
 * and records what was sent, and a store that records the calls made on it. A test queues replies
 * or sets fields on the store, runs one session to its end, then compares the order of phone
 * commands, their exact bytes and the store calls with what is expected. Replies queued under one
 * command name are used up in order, so a retry or a second listing is scripted by queuing again.
 * Waits are checked through the recorded ticks, which works because the fixture speeds up the
 * platform clock. Failures are followed through to the closing steps, since an opened store has to
 * be closed on the phone whatever went wrong in between.
 */
#include "conml/conml_handler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "access/store_ids.h"
#include "orbpim/result_codes.h"
#include "platform/clock.h"
#include "conml/testing/session_doubles.h"
#include "session_run.h"
#include "syncml/store_format.h"

namespace orbpim {
namespace {

using namespace orbpim_test;
using Keys = std::vector<std::string>;

// Shared setup for the session tests. The phone and store members serve tests that make one run;
// table-driven tests declare locals of the same names inside their loops, so that replies,
// recorded commands and store calls of one case can't leak into the next.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The old speed has to be read before the new one is set, because the clock speed belongs to
    // the platform and not to this fixture. TearDown puts it back, so tests outside this fixture
    // don't run on the fast clock.
    speed_ = PlatformGetClockSpeed();
    // The session's waits are seconds long; the tests look only at the clock.
    PlatformSetClockSpeed(2000);
  }
  void TearDown() override { PlatformSetClockSpeed(speed_); }

  // Builds a new handler for each run, so a second run in the same test starts without any session
  // state from the first. The defaults, level 22 and the older MMS store, are what most
  // expectations assume; tests of level-dependent behaviour pass their own level.
  static HRESULT RunWith(ScriptedPhone& phone, RecordingStore& store, DWORD level = 22,
                         bool newMms = false) {
    CConnMLHandler session(level, TestObjects());
    return session.Synchronize(&phone, &store, newMms);
  }

  ScriptedPhone phone;
  RecordingStore store;

 private:
  // The clock speed found in SetUp, kept for TearDown to restore.
  double speed_ = 1;
};

// The baseline that other tests vary: no changes on either side, and no scripted replies, so the
// phone double answers with its defaults.
TEST_F(SessionTest, AQuietRunOpensListsAndCloses) {
  EXPECT_EQ(RunWith(phone, store), S_OK);
  EXPECT_EQ(phone.Keys(), (Keys{"SYNC: OpenStore", "SYNC: ListChanges", "SYNC: CloseStore"}));
  // The order is part of the contract. The anchor from the open answer (A1) goes into BeginSync
  // before anything is listed, the store is asked for deletes, replaces, moves and creates in that
  // order, and EndSync comes before StoreClosed, which carries the anchor from the close answer
  // (ANCHOR2).
  EXPECT_EQ(store.calls,
            (Keys{"GetStoreInfo", "BeginSync(1,A1,0)", "ShouldListChanges", "GetDeleteIds",
                  "GetReplaceBatches", "GetMoveList", "GetCreateBatches", "EndSync(00000000)",
                  "StoreClosed(00000000,ANCHOR2)"}));
  const Sent& open = phone.sent[0];
  // The prefix is 17 bytes and the two numbers take 4 each, so the store name starts at byte 25. A
  // command name of odd length gets one zero byte at its end to make it even; this one is already
  // even and has none.
  EXPECT_EQ(open.name,
            Cat({Chars("SYNC: OpenStore: "), U32(0x101F8612), U32(7), Text16("C:Notepad.dat")}));
  EXPECT_EQ(open.target, u"C:\\Data");
  EXPECT_EQ(open.operation, 0x30u);
  EXPECT_EQ(open.timeoutMs, 300000u);
  EXPECT_TRUE(open.readsAnswer);
  EXPECT_EQ(open.contentType, u"application/vnd.kelto.conml+wbxml");
  // "SYNC: CloseStore" has 16 characters, an even length, so no padding byte follows.
  EXPECT_EQ(phone.sent[2].name, Chars("SYNC: CloseStore"));
}

// The reset must come between the open and the listing, so that the phone then lists all it holds
// and not just what changed since the last session.
TEST_F(SessionTest, AFullListingResetsTheChangeInformationFirst) {
  store.fullListing = true;
  EXPECT_EQ(RunWith(phone, store), S_OK);
  ASSERT_EQ(phone.Keys(), (Keys{"SYNC: OpenStore", "SYNC: ResetChangeInfo", "SYNC: ListChanges",
                                "SYNC: CloseStore"}));
  const Sent& reset = phone.sent[1];
  // The command has 21 characters, so the zero is the padding byte that makes the length even. The
  // time limit is twice that of the open.
  EXPECT_EQ(reset.name, Cat({Chars("SYNC: ResetChangeInfo"), {0}}));
  EXPECT_EQ(reset.timeoutMs, 600000u);
  EXPECT_FALSE(reset.readsAnswer);
  // A full listing is made whether or not the store has changes of its own.
  EXPECT_TRUE(store.CallsStartingWith("ShouldListChanges").empty());
}

// At level 22 the name ends after the store name. At level 23 a zero number and the domain text
// from the test objects follow; the last zero byte is padding for the odd total.
TEST_F(SessionTest, TheOpenCarriesTheOnlineDomainFromLevel23) {
  store.name = u"C:Contacts.cdb";
  EXPECT_EQ(RunWith(phone, store, 23), S_OK);
  EXPECT_EQ(phone.sent[0].name, Cat({Chars("SYNC: OpenStore: "), U32(0x101F8612), U32(7),
                                     Text16("C:Contacts.cdb"), U32(0), Text16("online.example"),
                                     {0}}));
}

// One MMS store can be reached under two names, chosen by the newMms flag and not by the name the
// store itself reports: each case sets C:Mms, yet the older variant opens MmsSyncLocalDb. The name
// really used is passed back through SetOpenedStore.
TEST_F(SessionTest, MmsStoreNamesAndAnchors) {
  struct Case {
    const char* what;
    bool newMms;
    std::string anchor, close;
    Bytes openName;
    Keys calls;
  };
  // With the newer store, 123450789 has 0 as its sixth character and reaches BeginSync as
  // 123451789; the close anchor 987650321 becomes 987651321 in the same way. An anchor of five
  // characters has no sixth one and must pass through untouched. The number 270524943 in the calls
  // is 0x101FE20F in decimal.
  const std::vector<Case> cases = {
      {"the older store by name, anchors unchanged", false, "123450789", "987650321",
       Text16("MmsSyncLocalDb"),
       {"SetOpenedStore(270524943,MmsSyncLocalDb)", "BeginSync(1,123450789,0)",
        "StoreClosed(00000000,987650321)"}},
      {"the newer store: a sixth character 0 becomes 1", true, "123450789", "987650321",
       Text16("C:Mms"),
       {"SetOpenedStore(270524943,C:Mms)", "BeginSync(1,123451789,0)",
        "StoreClosed(00000000,987651321)"}},
      {"five characters stay", true, "12345", "54321", Text16("C:Mms"),
       {"SetOpenedStore(270524943,C:Mms)", "BeginSync(1,12345,0)",
        "StoreClosed(00000000,54321)"}},
  };
  for (const Case& c : cases) {
    ScriptedPhone phone;
    RecordingStore store;
    store.type = kStoreMms;
    store.name = u"C:Mms";
    store.dataProviderId = 0x101FE20F;
    phone.Script("SYNC: OpenStore", Answer(OpenOk(c.anchor)));
    phone.Script("SYNC: CloseStore", Answer(Chars(c.close)));
    EXPECT_EQ(RunWith(phone, store, 22, c.newMms), S_OK) << c.what;
    // Skips the 17 bytes of "SYNC: OpenStore: " and two 4-byte numbers, which leaves the store
    // name and perhaps a padding byte.
    Bytes name(phone.sent[0].name.begin() + 25, phone.sent[0].name.end());
    // Padding shows as a difference in parity: the 25 bytes before the name are odd, so a name of
    // even length needs one more byte and one of odd length needs none. Removing it lets both
    // kinds be compared with the plain text.
    if (name.size() % 2 != c.openName.size() % 2) name.pop_back();
    EXPECT_EQ(name, c.openName) << c.what;
    Keys seen;
    // Keeps just the calls that depend on the store name or the anchors, in their recorded order,
    // so the table needn't repeat the rest of the session.
    for (const auto& call : store.calls)
      if (call.rfind("SetOpenedStore", 0) == 0 || call.rfind("BeginSync", 0) == 0 ||
          call.rfind("StoreClosed", 0) == 0)
        seen.push_back(call);
    EXPECT_EQ(seen, c.calls) << c.what;
  }
}

// Follows a failed open through its three decisions: whether to try again, after what wait and
// under which name, and whether the phone's capability answer changes the final error. The retry
// happens at most once, so two scripted failures are enough to reach the capability step.
TEST_F(SessionTest, TheOpenIsRetriedOnceThenTheCapabilityDecides) {
  struct Case {
    const char* what;
    std::vector<Reply> opens;
    std::vector<Reply> stores;  // "SYNC: ListStores"
    // Left unset, the capability request isn't scripted because the case shouldn't get that far. A
    // set but empty Reply is different: it scripts a request that comes back without an answer.
    std::optional<Reply> capability;
    HRESULT expected;
    Keys keys;
    ULONGLONG minGap;  // between the two opens
  };
  // A list with one entry. Its number equals the data provider id in the open command, 0x101F8612,
  // but its store name differs, so the session takes C:Notes2 as the new name of the store it was
  // looking for.
  const Bytes renamed = Cat({U32(1), U32(0x101F8612), Text16("x"), Text16("C:Notes2"), U16(0)});
  // The same entry with the name that has just failed. Opening it again would give the same
  // result, so the session goes on to the capability request instead.
  const Bytes sameName =
      Cat({U32(1), U32(0x101F8612), Text16("x"), Text16("C:Notepad.dat"), U16(0)});
  // The error depends on both steps. Two refusals plus a refused capability request give
  // ORB_E_CONML_UNUSABLE, while two phone results of -2 with a capability answer give
  // ORB_E_FIRST_PACKAGE. A time-out keeps its own code even though the capability is asked for. An
  // answer that is missing or one byte long ends the run with neither a retry nor a capability
  // request.
  const std::vector<Case> cases = {
      {"a kind out of range: again after 3000 ms",
       {Answer(Cat({U16(6), I32(0), {0, 1}}))},
       {},
       {},
       S_OK,
       {"SYNC: OpenStore", "SYNC: OpenStore", "SYNC: ListChanges", "SYNC: CloseStore"},
       3000},
      {"store not found: the list renames it, again after 100 ms",
       {Answer(OpenResult(-1))},
       {Answer(renamed)},
       {},
       S_OK,
       {"SYNC: OpenStore", "SYNC: ListStores", "SYNC: OpenStore", "SYNC: ListChanges",
        "SYNC: CloseStore"},
       100},
      {"the list holds the same store: no second attempt",
       {Answer(OpenResult(-1))},
       {Answer(sameName)},
       Reply{},
       ORB_E_PROFILE_UNREADABLE,
       {"SYNC: OpenStore", "SYNC: ListStores", "CAPABILITY"},
       0},
      {"refused twice and no capability answer: not a ConML phone",
       {Fail(ORB_E_UNMAPPED_RESULT), Fail(ORB_E_UNMAPPED_RESULT)},
       {},
       Fail(ORB_E_UNMAPPED_RESULT),
       ORB_E_CONML_UNUSABLE,
       {"SYNC: OpenStore", "SYNC: OpenStore", "CAPABILITY"},
       3000},
      {"failed twice on a ConML phone: the failure stays",
       {Answer(OpenResult(-2)), Answer(OpenResult(-2))},
       {},
       Answer(Chars("capability")),
       ORB_E_FIRST_PACKAGE,
       {"SYNC: OpenStore", "SYNC: OpenStore", "CAPABILITY"},
       3000},
      {"a time-out is not retried",
       {Fail(ORB_E_TIMEOUT)},
       {},
       Reply{},
       ORB_E_TIMEOUT,
       {"SYNC: OpenStore", "CAPABILITY"},
       0},
      {"no answer at all: no retry",
       {Reply{}},
       {},
       {},
       ORB_E_FIRST_PACKAGE,
       {"SYNC: OpenStore"},
       0},
      {"one byte: no retry", {Answer({1})}, {}, {}, ORB_E_FIRST_PACKAGE, {"SYNC: OpenStore"}, 0},
  };
  for (const Case& c : cases) {
    ScriptedPhone phone;
    RecordingStore store;
    // Cases that expect a successful second open script just the first one; the phone double's
    // default answer then serves the retry.
    for (const Reply& r : c.opens) phone.Script("SYNC: OpenStore", r);
    for (const Reply& r : c.stores) phone.Script("SYNC: ListStores", r);
    if (c.capability) phone.Script("CAPABILITY", *c.capability);
    EXPECT_EQ(Hex(RunWith(phone, store)), Hex(c.expected)) << c.what;
    EXPECT_EQ(phone.Keys(), c.keys) << c.what;
    const auto opens = phone.Of("SYNC: OpenStore");
    if (opens.size() == 2) {
      // A lower bound, because the session may take longer than its wait but must not retry
      // sooner. With the renamed store it is 100 ms, otherwise 3000 ms.
      EXPECT_GE(opens[1]->tick - opens[0]->tick, c.minGap) << c.what;
    }
    // In these cases the store was not opened, so no close follows and the capability request is
    // the last thing sent. It is told apart by its content type, as its name is empty.
    if (c.keys.back() == "CAPABILITY") {
      const Sent& cap = phone.sent.back();
      EXPECT_EQ(cap.operation, 0x33u) << c.what;
      EXPECT_FALSE(cap.readsAnswer) << c.what;
      EXPECT_EQ(cap.contentType, u"x-obex/capability") << c.what;
      EXPECT_TRUE(cap.name.empty()) << c.what;
    }
    // A store that was never opened is not closed.
    if (FAILED(c.expected)) {
      EXPECT_TRUE(store.CallsStartingWith("EndSync").empty()) << c.what;
    }
  }
  // The rename reached the store and the second open.
  ScriptedPhone phone;
  RecordingStore store;
  phone.Script("SYNC: OpenStore", Answer(OpenResult(-1)));
  phone.Script("SYNC: ListStores", Answer(renamed));
  ASSERT_EQ(RunWith(phone, store), S_OK);
  // 270501394 is 0x101F8612 in decimal. The store has to learn the new name as well as the phone,
  // or the two would go on with different stores.
  EXPECT_EQ(store.CallsStartingWith("SetOpenedStore"), Keys{"SetOpenedStore(270501394,C:Notes2)"});
  EXPECT_EQ(phone.Of("SYNC: OpenStore")[1]->name,
            Cat({Chars("SYNC: OpenStore: "), U32(0x101F8612), U32(7), Text16("C:Notes2"), {0}}));
}

// The phone accepts the open here and the store refuses in BeginSync. That counts as a failed
// open, so the same retry and capability steps run. Because the phone did open its store, the
// close is still sent, and EndSync gets the store's own error, 80100010.
TEST_F(SessionTest, AnOpenedStoreIsClosedWhenTheStoreRefusesTheSync) {
  store.beginSyncResult = ORB_E_UNEXPECTED;
  phone.Script("CAPABILITY", Answer(Chars("capability")));
  EXPECT_EQ(RunWith(phone, store), ORB_E_UNEXPECTED);
  EXPECT_EQ(phone.Keys(), (Keys{"SYNC: OpenStore", "SYNC: OpenStore", "CAPABILITY",
                                "SYNC: CloseStore"}));
  EXPECT_EQ(store.CallsStartingWith("EndSync"), Keys{"EndSync(80100010)"});
}

// An anchor of 20 characters is too long to be used. The session goes on with an empty anchor and
// still succeeds, so a bad anchor costs the saved position and not the whole run.
TEST_F(SessionTest, AnEmptyAnchorWhenTheAnswerHoldsTwentyBytes) {
  phone.Script("SYNC: OpenStore", Answer(OpenOk(std::string(20, 'x'))));
  EXPECT_EQ(RunWith(phone, store), S_OK);
  EXPECT_EQ(store.CallsStartingWith("BeginSync"), Keys{"BeginSync(1,,0)"});
}

// The second argument of OpenOk, 1, makes the open answer call for the exchange; runs without it
// go straight to the listing. The session reads the phone's format, then sends one back: which one
// depends on the store type, and for the calendar also on whether the phone accepts the first.
TEST_F(SessionTest, TheStoreFormatExchange) {
  // A phone format with one content format ("text/plain", "1.0", no properties).
  auto text = [](std::string_view t) {
    // Text in a format is a 4-byte length, one zero byte and then the characters. "Notes"
    // therefore takes 4 + 1 + 5 = 10 bytes.
    return Cat({U32(static_cast<std::uint32_t>(t.size())), {0}, Chars(t)});
  };
  const Bytes format = Cat({{1}, text("Notes"), U32(0), U16(0), U16(0), U16(63), U16(1), {1},
                            text("text/plain"), text("1.0"), U16(0), {0}});
  struct Case {
    const char* what;
    DWORD type;
    std::vector<Reply> sets;
    std::vector<Bytes> bodies;
  };
  // The bodies are listed in the order they should be sent. The calendar case has two because its
  // first set is refused: the built-in format goes out, fails, and the phone's own format follows
  // in a second command. That refusal doesn't fail the run.
  const std::vector<Case> cases = {
      {"notes: the phone's own format back", kStoreNotes, {}, {format}},
      {"contacts: the built-in format",
       kStoreContacts,
       {},
       {Bytes(BuiltInContactsStoreFormat().begin(), BuiltInContactsStoreFormat().end())}},
      {"calendar: the built-in format, the phone's when that is refused",
       kStoreCalendar,
       {Fail(ORB_E_UNMAPPED_RESULT)},
       {Bytes(BuiltInCalendarStoreFormat().begin(), BuiltInCalendarStoreFormat().end()), format}},
  };
  for (const Case& c : cases) {
    ScriptedPhone phone;
    RecordingStore store;
    store.type = c.type;
    phone.Script("SYNC: OpenStore", Answer(OpenOk("A1", 1)));
    // The answer starts with a 4-byte result, 0 for success, and the format follows it.
    phone.Script("SYNC: GetStoreFormat", Answer(Cat({U32(0), format})));
    for (const Reply& r : c.sets) phone.Script("SYNC: SetRemoteStoreFormat", r);
    EXPECT_EQ(RunWith(phone, store), S_OK) << c.what;
    const auto sets = phone.Of("SYNC: SetRemoteStoreFormat");
    ASSERT_EQ(sets.size(), c.bodies.size()) << c.what;
    for (std::size_t i = 0; i < sets.size(); ++i) {
      EXPECT_EQ(sets[i]->body, c.bodies[i]) << c.what;
      EXPECT_EQ(sets[i]->length, c.bodies[i].size()) << c.what;
      EXPECT_EQ(sets[i]->operation, 0x22u) << c.what;
      EXPECT_EQ(sets[i]->name, Chars("SYNC: SetRemoteStoreFormat")) << c.what;
    }
    // The format kept by the store contains the phone's content type in all three cases, also
    // where a built-in format was the one sent.
    EXPECT_NE(store.savedFormat.find("text/plain"), std::string::npos) << c.what;
  }
  // A phone result that is not 0 ends the exchange; the store is still closed.
  ScriptedPhone phone;
  RecordingStore store;
  phone.Script("SYNC: OpenStore", Answer(OpenOk("A1", 1)));
  // The format behind the result is well formed, so it is the -2 alone that stops the exchange:
  // nothing is set, nothing is listed, and the run goes to the close.
  phone.Script("SYNC: GetStoreFormat", Answer(Cat({I32(-2), format})));
  EXPECT_EQ(RunWith(phone, store), ORB_E_UNEXPECTED);
  EXPECT_EQ(phone.Keys(), (Keys{"SYNC: OpenStore", "SYNC: GetStoreFormat", "SYNC: CloseStore"}));
}

// Answers ReadItems with one item per id asked for ("item <id>").
std::optional<Reply> ItemsForReads(const Sent& s) {
  // Returning no reply hands the command back to the scripted and default answers, so this hook
  // can be combined with a scripted change list.
  if (s.key != "SYNC: ReadItems") return std::nullopt;
  std::vector<Bytes> items;
  // 17 is the length of "SYNC: ReadItems: ", so the ids are taken from the count that follows it.
  // Answering just what was asked keeps a batch free of missing or repeated items.
  for (DWORD id : IdsOf(s, 17)) items.push_back(Item(id, 0, 3, "text/plain", "item"));
  return Answer(Items(items));
}

// Checks how a long list of ids is cut up and that each batch is committed on its own, before a
// later failure could lose the work already done.
TEST_F(SessionTest, ReadsGoInBatches) {
  struct Case {
    const char* what;
    DWORD type;
    std::size_t ids;
    std::vector<std::size_t> batches;
    bool filtered;
  };
  // 250 ids give 120 + 120 + 10, or 80 + 80 + 80 + 10 for media files. With 12130 ids the limit of
  // 100 batches is met at 100 × 120 = 12000; the other 130 are neither read nor committed, and the
  // run still succeeds.
  const std::vector<Case> cases = {
      {"120 per read", kStoreNotes, 250, {120, 120, 10}, false},
      {"80 per read for media files, filtered first", kStoreFilesAndMedia, 250, {80, 80, 80, 10},
       true},
      {"at most 100 batches", kStoreNotes, 12130, std::vector<std::size_t>(100, 120), false},
  };
  for (const Case& c : cases) {
    ScriptedPhone phone;
    RecordingStore store;
    store.type = c.type;
    std::vector<DWORD> ids;
    // Ids count up from 1 and don't repeat, since a repeated id would make the change list
    // invalid.
    for (DWORD i = 1; i <= c.ids; ++i) ids.push_back(i);
    phone.Script("SYNC: ListChanges", Answer(Changes(ids)));
    phone.hook = ItemsForReads;
    EXPECT_EQ(RunWith(phone, store), S_OK) << c.what;
    std::vector<std::size_t> sizes, commits;
    for (const Sent* s : phone.Of("SYNC: ReadItems")) sizes.push_back(IdsOf(*s, 17).size());
    // The commit prefix, "SYNC: CommitChanges: ", is 21 bytes long. Equal sizes for reads and
    // commits show that no item was dropped and that batches weren't merged.
    for (const Sent* s : phone.Of("SYNC: CommitChanges")) commits.push_back(IdsOf(*s, 21).size());
    EXPECT_EQ(sizes, c.batches) << c.what;
    EXPECT_EQ(commits, c.batches) << c.what;
    EXPECT_EQ(store.CallsStartingWith("ReportProgress(2)").size(), c.batches.size()) << c.what;
    EXPECT_EQ(store.CallsStartingWith("FilterReadList").size(), c.filtered ? 1u : 0u) << c.what;
  }
}

// Sends all three kinds of change through one run: items to read, items that moved and items that
// were removed. Each kind is applied to the store and then committed by a command of its own, in
// that order.
TEST_F(SessionTest, ItemsReachTheStoreAndAreCommitted) {
  phone.Script("SYNC: ListChanges", Answer(Changes({5, 6, 7, 8}, {9}, {10, 11})));
  // Item 5 is ordinary, 6 carries a phone result of -2, 7 succeeds with no content and 8 is a
  // folder. Just 5 and 8 should reach the store; 6 and 7 are skipped without failing the run.
  phone.Script("SYNC: ReadItems",
               Answer(Items({Item(5, 0, 3, "text/plain", "five"), Item(6, -2, 0, "", ""),
                             Item(7, 0, 3, "text/plain", ""),
                             Item(8, 0, 0x1003, "application/vnd.omads-folder+xml", "<f/>")})));
  // A moved item comes without its new place in the change list, so the session asks for it. The
  // answer holds a count, then id 9, result 0 and 0x1008, which the store receives as 4104.
  phone.Script("SYNC: GetParents", Answer(Cat({U32(1), U32(9), I32(0), U32(0x1008)})));
  EXPECT_EQ(RunWith(phone, store), S_OK);
  EXPECT_EQ(phone.Of("SYNC: ReadItems")[0]->name,
            Cat({Chars("SYNC: ReadItems: "), U32(4), U32(5), U32(6), U32(7), U32(8), {0}}));
  EXPECT_EQ(store.CallsStartingWith("Item"),
            (Keys{"ItemFromPhone(5,3,text/plain,4)",
                  "ItemFromPhone(8,4099,application/vnd.omads-folder+xml,4)",
                  "ItemMovedOnPhone(9,4104)", "ItemDeletedOnPhone(10)", "ItemDeletedOnPhone(11)"}));
  EXPECT_EQ(store.contents[0], Chars("five"));
  // An empty item and one the phone failed are not committed; every removed one is.
  const auto commits = phone.Of("SYNC: CommitChanges");
  // One commit for each kind of change. Items 6 and 7 are left out of the first because the store
  // didn't take them over; telling the phone they were done would lose them.
  ASSERT_EQ(commits.size(), 3u);
  EXPECT_EQ(IdsOf(*commits[0], 21), (std::vector<DWORD>{5, 8}));
  EXPECT_EQ(IdsOf(*commits[1], 21), (std::vector<DWORD>{9}));
  EXPECT_EQ(IdsOf(*commits[2], 21), (std::vector<DWORD>{10, 11}));
  EXPECT_FALSE(commits[0]->readsAnswer);
}

// An answer may end in the middle of an item. The session keeps what it has, asks for the rest
// until the item is complete, and must then carry on with item 6, which arrives behind the last
// piece.
TEST_F(SessionTest, ASplitItemIsCompletedWithTheRestOfTheData) {
  const Bytes whole = Item(5, 0, 3, "text/plain", std::string(300, 'c'));
  const Bytes second = Item(6, 0, 3, "text/plain", "six");
  const std::size_t cut = 100;
  phone.Script("SYNC: ListChanges", Answer(Changes({5, 6})));
  // The count says two items, but just the first 100 bytes of item 5 are sent. The two follow-up
  // answers bring bytes 100 to 199 and then the remainder together with all of item 6.
  phone.Script("SYNC: ReadItems", Answer(Cat({U32(2), Bytes(whole.begin(), whole.begin() + cut)})));
  // The rest comes in two pieces: the item is asked for twice.
  phone.Script("SYNC: GetRestOfData", Answer(Bytes(whole.begin() + cut, whole.begin() + 200)));
  phone.Script("SYNC: GetRestOfData", Answer(Cat({Bytes(whole.begin() + 200, whole.end()), second})));
  EXPECT_EQ(RunWith(phone, store), S_OK);
  const auto rests = phone.Of("SYNC: GetRestOfData");
  ASSERT_EQ(rests.size(), 2u);
  EXPECT_EQ(rests[0]->name, Cat({Chars("SYNC: GetRestOfData"), {0}}));
  // The bytes after the length field go back to the transport.
  EXPECT_EQ(rests[0]->remainder, Bytes(whole.begin() + 4, whole.begin() + cut));
  EXPECT_EQ(rests[1]->remainder, Bytes(whole.begin() + 4, whole.begin() + 200));
  EXPECT_EQ(store.CallsStartingWith("ItemFromPhone"),
            (Keys{"ItemFromPhone(5,3,text/plain,300)", "ItemFromPhone(6,3,text/plain,3)"}));
  EXPECT_EQ(store.contents[0], Bytes(300, 'c'));
}

// Hostile or broken answers fail their command, reach the store with nothing and leave the
// session able to close.
TEST_F(SessionTest, ABrokenAnswerFailsItsCommandAndAppliesNothing) {
  // The valid item that the cases below repeat, miscount or cut short.
  const Bytes good = Item(5, 0, 3, "text/plain", "five");
  struct Case {
    const char* what;
    std::string key;
    Reply reply;
    HRESULT expected;
  };
  // Counts, lengths and ids are each checked against the answer that holds them. In the case of
  // the item that runs past its length, the length field says 12 and 12 bytes do follow, but they
  // end before the content does. A valid item comes next, so a parser that checked just the end of
  // the whole answer would read into it. An error from the transport keeps its own code instead of
  // becoming ORB_E_UNEXPECTED.
  const std::vector<Case> cases = {
      {"change lists of 19 bytes", "SYNC: ListChanges", Answer(Bytes(19, 0)), ORB_E_UNEXPECTED},
      {"a change list past the end", "SYNC: ListChanges",
       Answer(Cat({U32(3), U32(5), Bytes(16, 0)})), ORB_E_UNEXPECTED},
      {"an id read twice", "SYNC: ListChanges", Answer(Changes({5, 5})), ORB_E_UNEXPECTED},
      {"no items answer", "SYNC: ReadItems", Reply{}, ORB_E_UNEXPECTED},
      {"three bytes of items", "SYNC: ReadItems", Answer({1, 0, 0}), ORB_E_UNEXPECTED},
      {"more items counted than sent", "SYNC: ReadItems", Answer(Cat({U32(2), good})),
       ORB_E_UNEXPECTED},
      {"an item twice", "SYNC: ReadItems", Answer(Items({good, good})), ORB_E_UNEXPECTED},
      {"an item whose content runs past its length", "SYNC: ReadItems",
       Answer(Items({Cat({U32(12), Bytes(good.begin() + 4, good.begin() + 16)}), good})),
       ORB_E_UNEXPECTED},
      {"parents repeat an id", "SYNC: GetParents",
       Answer(Cat({U32(2), U32(9), I32(0), U32(1), U32(9), I32(0), U32(2)})), ORB_E_UNEXPECTED},
      {"a parents answer of 3 bytes", "SYNC: GetParents", Answer({0, 0, 0}), ORB_E_UNEXPECTED},
      {"a failed read passes through", "SYNC: ReadItems", Fail(ORB_E_NO_CONNECTION),
       ORB_E_NO_CONNECTION},
  };
  for (const Case& c : cases) {
    ScriptedPhone phone;
    RecordingStore store;
    // A case that breaks another command needs a valid list first: id 5 leads to ReadItems and id
    // 9, a moved item, to GetParents. For the list cases this is left out, because it would be
    // used before the broken reply.
    if (c.key != "SYNC: ListChanges") phone.Script("SYNC: ListChanges", Answer(Changes({5}, {9})));
    phone.Script(c.key, c.reply);
    // For the GetParents cases the read has to succeed without delivering anything, so that the
    // empty list of store calls checked below says something about the parents answer.
    if (c.key != "SYNC: ReadItems") phone.Script("SYNC: ReadItems", Answer(Items({})));
    EXPECT_EQ(Hex(RunWith(phone, store)), Hex(c.expected)) << c.what;
    EXPECT_TRUE(store.CallsStartingWith("Item").empty()) << c.what;
    EXPECT_TRUE(phone.Of("SYNC: CommitChanges").empty()) << c.what;
    // The store gets the same code that the run returns, so both sides agree on how the session
    // ended.
    EXPECT_EQ(store.CallsStartingWith("EndSync"), Keys{"EndSync(" + Hex(c.expected) + ")"})
        << c.what;
    EXPECT_EQ(phone.Keys().back(), "SYNC: CloseStore") << c.what;
  }
}

// Guards against a phone that keeps sending data without finishing. There is progress with each
// answer here, so a check for empty answers alone wouldn't end the loop; a limit on the number of
// requests does.
TEST_F(SessionTest, AnItemThatNeverCompletesFailsTheRead) {
  phone.Script("SYNC: ListChanges", Answer(Changes({5})));
  // The item claims 1000 bytes after its length field and brings 4, so 996 are missing. At one
  // byte per answer the 100 requests allowed can't supply them, and the read fails.
  phone.Script("SYNC: ReadItems", Answer(Cat({U32(1), U32(1000), U32(5)})));
  phone.hook = [](const Sent& s) -> std::optional<Reply> {
    if (s.key == "SYNC: GetRestOfData") return Answer({0});
    return std::nullopt;
  };
  EXPECT_EQ(RunWith(phone, store), ORB_E_UNEXPECTED);
  EXPECT_EQ(phone.Of("SYNC: GetRestOfData").size(), 100u);
  EXPECT_TRUE(store.CallsStartingWith("ItemFromPhone").empty());
}

// A result of -1 for an item in an incremental listing makes the session drop that listing and
// start over with a full one. This differs from the -2 used in another test, which just skips the
// item.
TEST_F(SessionTest, AnIncrementalListingMeetingAForgottenItemListsEverything) {
  phone.Script("SYNC: ListChanges", Answer(Changes({5})));
  phone.Script("SYNC: ReadItems", Answer(Items({Item(5, -1, 0, "", "")})));
  phone.Script("SYNC: ListChanges", Answer(Changes({6})));
  phone.Script("SYNC: ReadItems", Answer(Items({Item(6, 0, 3, "text/plain", "six")})));
  EXPECT_EQ(RunWith(phone, store), S_OK);
  // The second listing happens inside the open session: change information is reset without a
  // close and a new open. The first read has no commit, since nothing from it was applied.
  EXPECT_EQ(phone.Keys(), (Keys{"SYNC: OpenStore", "SYNC: ListChanges", "SYNC: ReadItems",
                                "SYNC: ResetChangeInfo", "SYNC: ListChanges", "SYNC: ReadItems",
                                "SYNC: CommitChanges", "SYNC: CloseStore"}));
  // The store is told to begin again, now with an empty anchor, because the one from the open
  // answer belongs to the listing that was given up.
  EXPECT_EQ(store.CallsStartingWith("BeginSync"), (Keys{"BeginSync(1,A1,0)", "BeginSync(1,,0)"}));
  EXPECT_EQ(store.CallsStartingWith("ItemFromPhone"), Keys{"ItemFromPhone(6,3,text/plain,3)"});
}

// The repeat needs all of these together: a full listing, an empty result, the calendar store and
// level 23. Changing the level or the type, as the other two cases do, is enough to prevent it.
TEST_F(SessionTest, AnEmptyCalendarFullListingIsListedOnceMore) {
  struct Case {
    const char* what;
    DWORD type;
    DWORD level;
    bool relisted;
  };
  const std::vector<Case> cases = {
      {"calendar on level 23", kStoreCalendar, 23, true},
      {"calendar on level 22", kStoreCalendar, 22, false},
      {"notes on level 23", kStoreNotes, 23, false},
  };
  for (const Case& c : cases) {
    ScriptedPhone phone;
    RecordingStore store;
    store.type = c.type;
    store.fullListing = true;
    EXPECT_EQ(RunWith(phone, store, c.level), S_OK) << c.what;
    const Keys once = {"SYNC: OpenStore", "SYNC: ResetChangeInfo", "SYNC: ListChanges",
                       "SYNC: CloseStore"};
    // The phone's store is closed and opened again before the second listing, but the change
    // information isn't reset twice. The second list is empty too and is accepted, so the repeat
    // can't turn into a loop.
    const Keys twice = {"SYNC: OpenStore",  "SYNC: ResetChangeInfo", "SYNC: ListChanges",
                        "SYNC: CloseStore", "SYNC: OpenStore",       "SYNC: ListChanges",
                        "SYNC: CloseStore"};
    EXPECT_EQ(phone.Keys(), c.relisted ? twice : once) << c.what;
    if (c.relisted) {
      // The fourth command is the close between the two listings. Its answer isn't read, as the
      // session isn't over and the final close supplies the anchor.
      EXPECT_FALSE(phone.sent[3].readsAnswer) << c.what;
    }
    // For the store it is still a single sync, however often the phone's store was opened.
    EXPECT_EQ(store.CallsStartingWith("EndSync").size(), 1u) << c.what;
  }
}

// The phone's result for each id decides what happens to it: -22 means the delete is tried again
// later, and other results are final and reported to the store.
TEST_F(SessionTest, DeletesAnsweredBusyAreSentAgain) {
  store.deletes = {5, 6};
  phone.Script("SYNC: DeleteItems", Answer(Results({{5, -22}, {6, 0}})));
  phone.Script("SYNC: DeleteItems", Answer(Results({{5, -14}})));
  EXPECT_EQ(RunWith(phone, store), S_OK);
  const auto deletes = phone.Of("SYNC: DeleteItems");
  ASSERT_EQ(deletes.size(), 2u);
  EXPECT_EQ(deletes[0]->name, Cat({Chars("SYNC: DeleteItems: "), U32(2), U32(5), U32(6), {0}}));
  // The repeat holds just id 5. Id 6 was settled by the first answer and mustn't be deleted again.
  EXPECT_EQ(IdsOf(*deletes[1], 19), std::vector<DWORD>{5});
  EXPECT_GE(deletes[1]->tick - deletes[0]->tick, 250u);
  // Id 6 is reported first because its result was final one answer earlier. Id 5 is reported once,
  // with the error made from -14, and its earlier busy result doesn't reach the store.
  EXPECT_EQ(store.CallsStartingWith("DeleteResult"),
            (Keys{"DeleteResult(6,00000000)", "DeleteResult(5,80700502)"}));
}

// A cancel from the store takes effect between delete commands: the one already answered stands,
// no further one is sent, and the phone's store is still closed.
TEST_F(SessionTest, DeletesStopAfterTheStoreCancels) {
  store.deletes.resize(250);
  for (std::size_t i = 0; i < 250; ++i) store.deletes[i] = i + 1;
  store.cancelAfter = 1;
  // Each delete is answered with success, so the store's cancel is the one thing that can end the
  // run early.
  phone.hook = [](const Sent& s) -> std::optional<Reply> {
    if (s.key != "SYNC: DeleteItems") return std::nullopt;
    std::vector<std::pair<DWORD, std::int32_t>> r;
    for (DWORD id : IdsOf(s, 19)) r.push_back({id, 0});
    return Answer(Results(r));
  };
  EXPECT_EQ(RunWith(phone, store), ORB_E_CANCELLED);
  EXPECT_EQ(phone.Of("SYNC: DeleteItems").size(), 1u);
  EXPECT_EQ(phone.Keys().back(), "SYNC: CloseStore");
}

// 130 pairs are sent as 60, 60 and 10. Each pair is the item's id and its new place, and results
// are matched by the id alone.
TEST_F(SessionTest, MovesGoSixtyPairsAtATime) {
  for (DWORD i = 1; i <= 130; ++i) store.moves.push_back({i, 0x1000 + i});
  phone.hook = [](const Sent& s) -> std::optional<Reply> {
    if (s.key != "SYNC: MoveItems") return std::nullopt;
    std::vector<std::pair<DWORD, std::int32_t>> r;
    // This command has no colon and space after its name, so the count starts at byte 15. The step
    // of 2 takes the first number of each pair and passes over the second.
    for (DWORD id : IdsOf(s, 15, 2)) r.push_back({id, 0});
    return Answer(Results(r));
  };
  EXPECT_EQ(RunWith(phone, store), S_OK);
  const auto moves = phone.Of("SYNC: MoveItems");
  ASSERT_EQ(moves.size(), 3u);
  // 499 bytes and the padding.
  EXPECT_EQ(moves[0]->name.size(), 15u + 4 + 60 * 8 + 1);
  EXPECT_EQ(Bytes(moves[0]->name.begin(), moves[0]->name.begin() + 27),
            Cat({Chars("SYNC: MoveItems"), U32(60), U32(1), U32(0x1001)}));
  EXPECT_EQ(IdsOf(*moves[2], 15, 2).size(), 10u);
  EXPECT_EQ(store.CallsStartingWith("MoveResult").size(), 130u);
}

// With a single create batch, its size picks the route: up to and including 64000 bytes it goes in
// the body of CreateItems and one request fetches the results. A single byte more and it is
// written as a file on the phone, whose progress is then polled.
TEST_F(SessionTest, CreatesInlineOrAsAPolledFile) {
  struct Case {
    const char* what;
    std::size_t size;
    bool inlined;
  };
  for (const Case& c : std::vector<Case>{{"64000 bytes inline", 64000, true},
                                         {"64001 bytes as a file", 64001, false}}) {
    ScriptedPhone phone;
    RecordingStore store;
    Bytes bytes(c.size, 'b');
    store.createPasses.push_back({});
    store.createPasses.back().push_back(MakeBatch(kConnMLBatchCreate, bytes));
    store.createTotal = 1;
    // Replies for both routes are scripted in each case; the ones for the route not taken stay
    // unused. The first poll says 2 are still to be done, so another follows, and the second says
    // 0, which ends the polling.
    phone.Script("SYNC: GetCreateItemsResponse", Answer(Results({{1, 0}}, {900})));
    phone.Script("SYNC: GetCreateItems", Answer(PollAnswer(2, Results({{1, 0}}, {900}))));
    phone.Script("SYNC: GetCreateItems", Answer(PollAnswer(0, Results({{2, -40}}))));
    EXPECT_EQ(RunWith(phone, store), S_OK) << c.what;
    if (c.inlined) {
      EXPECT_EQ(phone.Keys(), (Keys{"SYNC: OpenStore", "SYNC: ListChanges", "SYNC: CreateItems",
                                    "SYNC: GetCreateItemsResponse", "SYNC: CloseStore"}))
          << c.what;
      const Sent& create = *phone.Of("SYNC: CreateItems")[0];
      EXPECT_EQ(create.body, bytes) << c.what;
      EXPECT_EQ(create.operation, 0x22u) << c.what;
      EXPECT_EQ(create.name, Cat({Chars("SYNC: CreateItems"), {0}})) << c.what;
      EXPECT_EQ(store.CallsStartingWith("CreateResult"), Keys{"CreateResult(1,900,0,00000000)"})
          << c.what;
    } else {
      EXPECT_EQ(phone.Keys(), (Keys{"SYNC: OpenStore", "SYNC: ListChanges", "FILE",
                                    "SYNC: GetCreateItems", "SYNC: GetCreateItems",
                                    "SYNC: CloseStore"}))
          << c.what;
      const Sent& file = *phone.Of("FILE")[0];
      EXPECT_EQ(file.target, u"C:\\Data") << c.what;
      EXPECT_EQ(file.operation, 0x22u) << c.what;
      EXPECT_EQ(file.body, bytes) << c.what;
      // The file is sent under its bare name in UTF-16, low byte first and without a terminator.
      // The folder travels separately as the target.
      const Bytes utf16Name = {'D', 0, 'a', 0, 't', 0, 'a', 0, 'F', 0, 'i', 0, 'l', 0, 'e', 0,
                               '0', 0, '.', 0, 't', 0, 'm', 0, 'p', 0};
      EXPECT_EQ(file.name, utf16Name) << c.what;
      const std::string path = "C:\\Data\\DataFile0.tmp";
      // The poll names the file by its full path, in single-byte characters behind a 4-byte
      // length, so the phone can find what was just written. The path has 21 characters, which
      // makes 22 + 4 + 21 = 47 bytes and calls for a padding byte.
      EXPECT_EQ(phone.Of("SYNC: GetCreateItems")[0]->name,
                Cat({Chars("SYNC: GetCreateItems: "), U32(static_cast<std::uint32_t>(path.size())),
                     Chars(path), {0}}))
          << c.what;
      // Results are passed on as the polls bring them. Id 1 gets its new phone id, 900; id 2
      // failed with -40, so it has no new id and is reported with 0 and an error.
      EXPECT_EQ(store.CallsStartingWith("CreateResult"),
                (Keys{"CreateResult(1,900,0,00000000)", "CreateResult(2,0,0,80700501)"}))
          << c.what;
    }
    // A second pass finds nothing more to create.
    EXPECT_EQ(store.CallsStartingWith("GetCreateBatches").size(), 2u) << c.what;
  }
}

// When the first place refuses a file, the same batch is written to the memory card, and later
// batches go there at once without trying the phone memory again.
TEST_F(SessionTest, BatchFilesGoToTheMemoryCardWhenThePhoneMemoryRefuses) {
  store.replaces.push_back(MakeBatch(kConnMLBatchReplace, Bytes(10, 'r')));
  store.replaces.push_back(MakeBatch(kConnMLBatchReplace, Bytes(10, 's')));
  phone.Script("FILE", Fail(ORB_E_UNMAPPED_RESULT));
  phone.Script("SYNC: GetReplaceItems", Answer(PollAnswer(0, Results({{4, 0}}))));
  phone.Script("SYNC: GetReplaceItems", Answer(PollAnswer(0, Results({{5, 0}}))));
  EXPECT_EQ(RunWith(phone, store), S_OK);
  const auto files = phone.Of("FILE");
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0]->target, u"C:\\Data");
  EXPECT_EQ(files[1]->target, u"E:");
  EXPECT_EQ(files[2]->target, u"E:");
  // The number in the file name counts batches and not attempts: the second batch is the third
  // file sent, yet it is DataFile1.
  const std::string path = "E:\\DataFile1.tmp";
  EXPECT_EQ(phone.Of("SYNC: GetReplaceItems")[1]->name,
            Cat({Chars("SYNC: GetReplaceItems: "), U32(static_cast<std::uint32_t>(path.size())),
                 Chars(path), {0}}));
  EXPECT_EQ(store.CallsStartingWith("ReplaceResult"),
            (Keys{"ReplaceResult(4,00000000)", "ReplaceResult(5,00000000)"}));
}

// With an SMS store and a total of 1001 creates, the session gives the phone at least ten seconds
// between batches. The total is set by hand; the three batches themselves are tiny.
TEST_F(SessionTest, ManySmsCreatesPauseBetweenPolledBatches) {
  store.type = kStoreSms;
  store.createTotal = 1001;
  store.createPasses.push_back({});
  for (BYTE b : {'a', 'b', 'c'})
    store.createPasses.back().push_back(MakeBatch(kConnMLBatchCreate, Bytes(10, b)));
  // The first batch is still being worked on at its first poll.
  phone.Script("SYNC: GetCreateItems", Answer(PollAnswer(1, U32(0))));
  phone.Script("SYNC: GetCreateItems", Answer(PollAnswer(0, U32(0))));
  phone.Script("SYNC: GetCreateItems", Answer(PollAnswer(0, U32(0))));
  phone.Script("SYNC: GetCreateItems", Answer(PollAnswer(0, U32(0))));
  EXPECT_EQ(RunWith(phone, store), S_OK);
  EXPECT_EQ(phone.Of("FILE").size(), 3u);
  const auto polls = phone.Of("SYNC: GetCreateItems");
  ASSERT_EQ(polls.size(), 4u);
  // Polls 0 and 1 both belong to the first batch, so the pause is measured from poll 1, which
  // finished it, to the second batch's poll, and then from there to the third's.
  EXPECT_GE(polls[2]->tick - polls[1]->tick, 10000u);
  EXPECT_GE(polls[3]->tick - polls[2]->tick, 10000u);
  const std::string third = "C:\\Data\\DataFile2.tmp";
  // The prefix "SYNC: GetCreateItems: " is 22 bytes and the path length takes 4, so the path
  // starts at byte 26.
  EXPECT_EQ(Bytes(polls[3]->name.begin() + 26, polls[3]->name.end()), Cat({Chars(third), {0}}));
}

TEST_F(SessionTest, AStoreThatStopsTheListing) {
  phone.Script("SYNC: ListChanges", Answer(Changes({5})));
  // The store's answer to a progress report can stop the run. It does so here after the listing,
  // so item 5 isn't read, and EndSync gets the cancel code 80100020.
  store.progressResult = ORB_E_CANCELLED;
  EXPECT_EQ(RunWith(phone, store), ORB_E_CANCELLED);
  EXPECT_EQ(phone.Keys(), (Keys{"SYNC: OpenStore", "SYNC: ListChanges", "SYNC: CloseStore"}));
  EXPECT_EQ(store.CallsStartingWith("EndSync"), Keys{"EndSync(80100020)"});
  // A store with nothing to send and an incremental listing asks not to list at all.
  ScriptedPhone quiet;
  RecordingStore idle;
  idle.shouldList = false;
  EXPECT_EQ(RunWith(quiet, idle), S_OK);
  EXPECT_EQ(quiet.Keys(), (Keys{"SYNC: OpenStore", "SYNC: CloseStore"}));
}

// Checks the wait between polls as plain arithmetic, without running a session.
TEST_F(SessionTest, PollWaits) {
  struct Case {
    DWORD remaining;
    bool entries;
    bool slowGroups;
    DWORD wait;
  };
  // Where entries came with the answer, the wait is 8 for each one remaining: 5 gives 40 and 40
  // gives 320, but 2 gives 20 and not 16 because of a lower limit. Slow groups raise that same 2
  // to 100. Without entries, 30 still gives 240 while 40 gives 400. The largest possible count is
  // held to 300000.
  const std::vector<Case> cases = {
      {2, true, false, 20},          {5, true, false, 40},     {40, true, false, 320},
      {40, false, false, 400},       {30, false, false, 240},  {2, true, true, 100},
      {0xFFFFFFFF, false, false, 300000},
  };
  for (const Case& c : cases)
    EXPECT_EQ(conmlsession::PollWait(c.remaining, c.entries, c.slowGroups), c.wait)
        << c.remaining << " " << c.entries;
}

// A cancel during polling leaves the phone still working on a file. For contacts on level 24 the
// session tells it so with a command of its own; the notes store at the same level goes straight
// to the close.
TEST_F(SessionTest, ACancelWhilePolling) {
  struct Case {
    const char* what;
    DWORD type;
    DWORD level;
    Keys tail;
  };
  const std::vector<Case> cases = {
      {"contacts on level 24 tell the phone", kStoreContacts, 24,
       {"FILE", "SYNC: GetCreateItems", "SYNC: Cancel", "SYNC: CloseStore"}},
      {"other stores stop", kStoreNotes, 24,
       {"FILE", "SYNC: GetCreateItems", "SYNC: CloseStore"}},
  };
  for (const Case& c : cases) {
    ScriptedPhone phone;
    RecordingStore store;
    store.type = c.type;
    store.createPasses.push_back({});
    store.createPasses.back().push_back(MakeBatch(kConnMLBatchCreate, Bytes(10, 'a')));
    store.createPasses.back().push_back(MakeBatch(kConnMLBatchCreate, Bytes(10, 'b')));
    store.cancelAfter = 2;
    phone.hook = [](const Sent& s) -> std::optional<Reply> {
      // The answer keeps saying that 5 remain, so polling can't end by itself and the cancel must
      // do it. The id is made from the send time, which gives later polls other ids, and the added
      // 1 keeps it from being 0.
      if (s.key == "SYNC: GetCreateItems" || s.key == "SYNC: Cancel")
        return Answer(PollAnswer(5, Results({{static_cast<DWORD>(s.tick % 1000000 + 1), 0}}, {1})));
      return std::nullopt;
    };
    EXPECT_EQ(RunWith(phone, store, c.level), ORB_E_CANCELLED) << c.what;
    Keys keys = phone.Keys();
    // Just the end of the command list is compared. One FILE stands in it, directly before the
    // poll, which shows that the second batch wasn't sent after the cancel.
    Keys tail(keys.end() - static_cast<std::ptrdiff_t>(c.tail.size()), keys.end());
    EXPECT_EQ(tail, c.tail) << c.what;
    EXPECT_EQ(store.CallsStartingWith("EndSync"), Keys{"EndSync(80100020)"}) << c.what;
  }
}

// The close answer is the anchor for the next session. If it is shorter than 3 bytes, too long at
// 21, or missing because the send failed, the store isn't told of a close, and so it isn't handed
// an unusable anchor.
TEST_F(SessionTest, TheCloseAnswerDecidesWhetherTheStoreHearsOfIt) {
  struct Case {
    const char* what;
    Reply reply;
    bool closed;
  };
  const std::vector<Case> cases = {
      {"two bytes", Answer(Chars("AB")), false},
      {"twenty-one bytes", Answer(Bytes(21, 'x')), false},
      {"a failed send", Fail(ORB_E_NO_CONNECTION), false},
      {"three bytes", Answer(Chars("ABC")), true},
  };
  for (const Case& c : cases) {
    ScriptedPhone phone;
    RecordingStore store;
    phone.Script("SYNC: CloseStore", c.reply);
    // The close's own outcome leaves the run's result.
    EXPECT_EQ(RunWith(phone, store), S_OK) << c.what;
    EXPECT_EQ(store.CallsStartingWith("StoreClosed").size(), c.closed ? 1u : 0u) << c.what;
  }
}

// Reaches the same session through the factory instead of the handler. A null store is rejected
// with ORB_E_POINTER, whereas the phone is passed by reference and needs no such check.
TEST_F(SessionTest, TheSynchronizerRunsStoreSessionsOnly) {
  auto synchronizer = MakeConnMLSynchronizer(TestObjects());
  EXPECT_EQ(synchronizer->RunStoreSession(22, phone, &store, false), S_OK);
  EXPECT_EQ(phone.Keys().front(), "SYNC: OpenStore");
  EXPECT_EQ(synchronizer->RunStoreSession(22, phone, nullptr, false), ORB_E_POINTER);
}

}  // namespace
}  // namespace orbpim
