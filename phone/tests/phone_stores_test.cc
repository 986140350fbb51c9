// The phone's store model: changes as the user and the peers make them, what each peer is
// told changed since its anchor, folders, status bytes, and the saved state.
#include "phone/phone_stores.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "connectivity/layer_codes.h"

namespace {

using phone::ChangeSet;
using phone::Origin;
using phone::PhoneItem;
using phone::PhoneStores;
using Ids = std::vector<std::uint32_t>;

// The bookmarks store takes ids for its folders from its own items, while the MMS store has a
// fixed folder and status bytes, so between them the tests reach both ways a store can be set up.
constexpr char16_t kBook[] = u"bookmarks";
constexpr char16_t kMms[] = u"MmsSyncLocalDbV2";

std::vector<BYTE> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// An id of 0 asks the store to give the next free one; any other value is the id the caller wants.
// The status is left unset, so a test that needs one sets it through the store.
PhoneItem Entry(std::uint32_t id, std::uint32_t parent, bool folder, std::string_view text) {
  PhoneItem i;
  i.id = id;
  i.parent = parent;
  i.mime = folder ? phone::kFolderMime : "text/x-vbookmark";
  i.content = Bytes(text);
  return i;
}

// Every test starts from this tree: bookmark 11 in folder 10 in the root 0xFFFFFFFF, and message 5
// in folder 0x1002. The ids the tests expect follow from it: the first one given in bookmarks is
// 12.
std::vector<phone::PhoneStore> Stores() {
  phone::PhoneStore book;
  book.name = kBook;
  book.type = 0x20;
  book.provider = 0x102751BA;
  book.rootParent = 0xFFFFFFFF;
  book.items.push_back({10, 0xFFFFFFFF, phone::kFolderMime, Bytes("<Folder/>"), {}});
  book.items.push_back({11, 10, "text/x-vbookmark", Bytes("BEGIN:VBKM"), {}});
  phone::PhoneStore mms;
  mms.name = kMms;
  mms.type = 0x10;
  mms.provider = 0x101FB0E9;
  mms.statusByte = true;
  // A fixed folder is a valid parent though no item stands for it, which is why message 5 can name
  // 0x1002 here.
  mms.fixedFolders = {0x1002};
  mms.items.push_back({5, 0x1002, "application/vnd.wap.mms-message", Bytes("m"), {}});
  return {book, mms};
}

// The lists are compared with their order, so a case can also check that folders come before
// items. The statusOnly list is not compared here; tests that care about it check it themselves.
void ExpectChanges(const ChangeSet& c, const Ids& added, const Ids& replaced, const Ids& moved,
                   const Ids& deletedItems, const Ids& deletedFolders, const char* what) {
  EXPECT_EQ(added, c.added) << what;
  EXPECT_EQ(replaced, c.replaced) << what;
  EXPECT_EQ(moved, c.moved) << what;
  EXPECT_EQ(deletedItems, c.deletedItems) << what;
  EXPECT_EQ(deletedFolders, c.deletedFolders) << what;
}

TEST(PhoneStores, FindsStoresByNameTypeAndOpenPair) {
  PhoneStores s(Stores());
  EXPECT_EQ(0x20u, s.Find(kBook)->type);
  EXPECT_EQ(kMms, s.FindByType(0x10)->name);
  EXPECT_TRUE(s.FindOpen(0x101FB0E9, kMms));
  EXPECT_FALSE(s.FindOpen(0x101FB0E9, u"MmsSyncLocalDb"));  // the name must match too
  EXPECT_FALSE(s.FindOpen(0x1, kMms));
  EXPECT_FALSE(s.Find(u"nothing"));
}

// What a peer is told after each kind of change, and that its own changes are not echoed.
TEST(PhoneStores, ChangesSinceAnAnchorLeaveOutThePeersOwn) {
  PhoneStores s(Stores());
  // Anchor 0 stands for a peer that knows nothing yet, so even the items the store was built with
  // count as added.
  ExpectChanges(s.ChangesSince(kBook, 0, Origin::ConML), {10, 11}, {}, {}, {}, {}, "start");
  // The sequence read now serves as the anchor: what happens later is reported against it, and
  // with nothing done in between all five lists are empty.
  const std::uint64_t anchor = s.Sequence(kBook);
  ExpectChanges(s.ChangesSince(kBook, anchor, Origin::ConML), {}, {}, {}, {}, {}, "none");

  std::uint32_t user = 0, pc = 0;
  ASSERT_EQ(S_OK, s.Add(kBook, Entry(0, 10, false, "user"), Origin::User, &user));
  ASSERT_EQ(S_OK, s.Add(kBook, Entry(0, 0xFFFFFFFF, true, "pc"), Origin::ConML, &pc));
  EXPECT_EQ(12u, user);
  EXPECT_EQ(13u, pc);
  ASSERT_EQ(S_OK, s.Replace(kBook, 11, Bytes("new"), std::nullopt, std::nullopt, Origin::User));
  // This puts 11 into folder 13, which matters further down: it is then out of reach when folder
  // 10 is deleted, and goes when 13 does.
  ASSERT_EQ(S_OK, s.Move(kBook, 11, 13, Origin::User));  // replaced and moved: replaced
  // The PC made 13 itself, so it is left out here, while 12 and 11 were touched by the user and
  // are told.
  ExpectChanges(s.ChangesSince(kBook, anchor, Origin::ConML), {12}, {11}, {}, {}, {}, "conml");
  ExpectChanges(s.ChangesSince(kBook, anchor, Origin::SyncML), {13, 12}, {11}, {}, {}, {},
                "another peer sees the folder the PC made, folders first");

  const std::uint64_t second = s.Sequence(kBook);
  // Moving 12 to the root keeps it alive when folder 10 is deleted below, so it is reported as
  // moved and not as deleted.
  ASSERT_EQ(S_OK, s.Move(kBook, 12, 0xFFFFFFFF, Origin::User));
  std::uint32_t brief = 0;
  ASSERT_EQ(S_OK, s.Add(kBook, Entry(0, 10, false, "brief"), Origin::User, &brief));
  // Only the brief item is still in folder 10. It was added and deleted after the anchor, so the
  // peer hears nothing of it and is told of the folder alone.
  ASSERT_EQ(S_OK, s.Delete(kBook, 10, Origin::User));  // the folder and the new item in it
  ExpectChanges(s.ChangesSince(kBook, second, Origin::ConML), {}, {}, {12}, {}, {10},
                "a folder deleted with an item the peer never saw");
  EXPECT_FALSE(s.Item(kBook, brief));
  // What counts is who made the last change, not who made the item: the PC created 13, but the
  // user's delete of it is told to the PC, with 11 listed among the items and 13 among the
  // folders.
  ASSERT_EQ(S_OK, s.Delete(kBook, 13, Origin::User));  // holds 11
  ExpectChanges(s.ChangesSince(kBook, second, Origin::ConML), {}, {}, {12}, {11}, {10, 13},
                "the PC's own folder, deleted by the user");
  ExpectChanges(s.Everything(kBook), {12}, {}, {}, {}, {}, "what is left");
}

TEST(PhoneStores, RefusesChangesThatBreakTheTree) {
  PhoneStores s(Stores());
  struct Case {
    const char* what;
    HRESULT expected;
    HRESULT got;
  };
  std::uint32_t sub = 0;
  ASSERT_EQ(S_OK, s.Add(kBook, Entry(0, 10, true, "sub"), Origin::User, &sub));
  // The calls run in the order written while the array is filled, and the results are compared
  // afterwards. Each case therefore works on the state the earlier ones left, and only the add
  // below the fixed folder changes anything.
  const Case cases[] = {
      {"unknown store", E_INVALIDARG, s.Add(u"x", Entry(0, 0, false, ""), Origin::User, nullptr)},
      {"parent no folder", connectivity::CONN_E_NOT_FOUND,
       s.Add(kBook, Entry(0, 11, false, ""), Origin::User, nullptr)},
      {"id taken", E_INVALIDARG, s.Add(kBook, Entry(11, 10, false, ""), Origin::User, nullptr)},
      {"folder into itself", E_INVALIDARG, s.Move(kBook, 10, 10, Origin::User)},
      {"folder below itself", E_INVALIDARG, s.Move(kBook, 10, sub, Origin::User)},
      {"unknown item", connectivity::CONN_E_NOT_FOUND, s.Delete(kBook, 99, Origin::User)},
      {"status without status bytes", E_INVALIDARG, s.SetStatus(kBook, 11, 1, Origin::User)},
      {"fixed folder is a parent", S_OK,
       s.Add(kMms, Entry(0, 0x1002, false, ""), Origin::User, nullptr)},
      {"fixed folder's id taken", E_INVALIDARG,
       s.Add(kMms, Entry(0x1002, 0x1002, false, ""), Origin::User, nullptr)},
  };
  for (const auto& c : cases) EXPECT_EQ(c.expected, c.got) << c.what;
  // Ids the phone gives pass over the fixed folders.
  std::uint32_t id = 0;
  // With 0x1001 taken the next number would be 0x1002, but that is the fixed folder, so the
  // following add gets 0x1003.
  ASSERT_EQ(S_OK, s.Add(kMms, Entry(0x1001, 0x1002, false, ""), Origin::User, &id));
  ASSERT_EQ(S_OK, s.Add(kMms, Entry(0, 0x1002, false, ""), Origin::User, &id));
  EXPECT_EQ(0x1003u, id);
}

TEST(PhoneStores, StatusBytesAreKeptApartFromTheContent) {
  PhoneStores s(Stores());
  EXPECT_EQ(0, s.Item(kMms, 5)->status.value());  // unread unless the profile says
  const std::uint64_t anchor = s.Sequence(kMms);
  ASSERT_EQ(S_OK, s.SetStatus(kMms, 5, 1, Origin::User));
  EXPECT_EQ(1, s.Item(kMms, 5)->status.value());
  EXPECT_EQ(Bytes("m"), s.Item(kMms, 5)->content);
  // A change of status is told as a replace; statusOnly then marks those replaced items whose
  // content stayed the same since the anchor.
  ExpectChanges(s.ChangesSince(kMms, anchor, Origin::ConML), {}, {5}, {}, {}, {}, "status");
  EXPECT_EQ(Ids{5}, s.ChangesSince(kMms, anchor, Origin::ConML).statusOnly);
  EXPECT_FALSE(s.Item(kBook, 11)->status);

  // Once the content changed too, the change is more than the status, across a restart as
  // well; a state saved without content stamps takes every replace as one of the content.
  const std::uint64_t flagged = s.Sequence(kMms);
  // The status is set after the content, so the latest change is a status one. The item must still
  // not be listed in statusOnly, because its content changed after both anchors.
  ASSERT_EQ(S_OK, s.Replace(kMms, 5, Bytes("n"), std::nullopt, std::nullopt, Origin::User));
  ASSERT_EQ(S_OK, s.SetStatus(kMms, 5, 0, Origin::User));
  PhoneStores back(Stores());
  std::string error;
  ASSERT_EQ(S_OK, back.Load(s.Save(), &error)) << error;
  for (const PhoneStores* stores : {&s, &back}) {
    EXPECT_EQ(Ids{5}, stores->ChangesSince(kMms, anchor, Origin::ConML).replaced);
    EXPECT_TRUE(stores->ChangesSince(kMms, anchor, Origin::ConML).statusOnly.empty());
    EXPECT_TRUE(stores->ChangesSince(kMms, flagged, Origin::ConML).statusOnly.empty());
  }
  ASSERT_EQ(S_OK, s.SetStatus(kMms, 5, 1, Origin::User));
  // This is the anchor just before the last status change. The content change is older than it, so
  // the same item counts as status only from here, though not from the earlier anchors.
  const std::uint64_t read = s.Sequence(kMms) - 1;
  EXPECT_EQ(Ids{5}, s.ChangesSince(kMms, read, Origin::ConML).statusOnly);
  auto old = nlohmann::json::parse(s.Save());
  for (auto& store : old["stores"])
    for (auto& item : store["items"]) item.erase("contentChanged");
  ASSERT_EQ(S_OK, back.Load(old.dump(), &error)) << error;
  // The same anchor gave item 5 a moment ago; without the stamps the phone can't tell, and takes
  // the fuller change.
  EXPECT_TRUE(back.ChangesSince(kMms, read, Origin::ConML).statusOnly.empty());
}

TEST(PhoneStores, SavedStateComesBackWhole) {
  PhoneStores s(Stores());
  const std::uint64_t anchor = s.Sequence(kBook);
  ASSERT_EQ(S_OK, s.Delete(kBook, 11, Origin::User));
  // The bytes are no valid UTF-8 and hold a zero, so the saved text must carry content as bytes.
  // The length is passed because the string would otherwise end at the zero. The deleted 11 is not
  // given out again, so the new item is 12.
  ASSERT_EQ(S_OK,
            s.Add(kBook, Entry(0, 10, false, std::string("\xff\x00", 2)), Origin::SyncML, nullptr));
  phone::ConmlState c;
  c.anchor = "A1";
  c.base = anchor;
  c.reset = false;
  c.carried = {{10, 1}};
  s.SetConml(kBook, c);
  s.PutFile(u"C:\\Data\\DataFile0.tmp", Bytes("batch"));

  PhoneStores back(Stores());
  std::string error;
  ASSERT_EQ(S_OK, back.Load(s.Save(), &error)) << error;
  // Equal saved texts cover what the single checks below don't name, such as the anchor and the
  // reset flag.
  EXPECT_EQ(s.Save(), back.Save());
  ExpectChanges(back.ChangesSince(kBook, anchor, Origin::ConML), {12}, {}, {}, {11}, {},
                "after the restart");
  EXPECT_EQ(1, back.Conml(kBook).carried.at(10));
  // Files are found whatever the case of their path, also after a load.
  EXPECT_EQ(Bytes("batch"), *back.GetFile(u"c:\\data\\datafile0.TMP"));

  // A state that does not fit leaves the stores as they were.
  const std::string before = back.Save();
  auto broken = nlohmann::json::parse(before);
  // No folder 77 exists, so the text is good JSON but its tree does not hold together.
  broken["stores"][0]["items"][0]["parent"] = 77;
  EXPECT_EQ(E_INVALIDARG, back.Load(broken.dump(), &error));
  EXPECT_EQ(E_INVALIDARG, back.Load("{\"version\": 2}", &error));
  EXPECT_EQ(E_INVALIDARG, back.Load("not json", &error));
  EXPECT_EQ(before, back.Save());
}

TEST(PhoneStores, DumpIsAProfileStoreEntry) {
  PhoneStores s(Stores());
  std::string json;
  ASSERT_EQ(S_OK, s.Dump(kMms, &json));
  const auto j = nlohmann::json::parse(json);
  EXPECT_EQ("MmsSyncLocalDbV2", j["name"]);
  EXPECT_EQ(0x101FB0E9u, j["provider"]);
  ASSERT_EQ(1u, j["items"].size());
  // Content that is plain text is written as a readable string.
  EXPECT_EQ("m", j["items"][0]["content"]);
  EXPECT_EQ(0, j["items"][0]["status"]);
  EXPECT_EQ(0x1002, j["items"][0]["parent"]);
  EXPECT_EQ(E_INVALIDARG, s.Dump(u"none", &json));
}

}  // namespace
