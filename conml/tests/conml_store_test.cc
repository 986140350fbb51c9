/*
 * Drives single ConML stores without any phone: the test plays the session with Begin(), Report()
 * and End(), the client by queueing scripted items, and the phone by answering creates, replaces
 * and deletes. A queued change stays in the store until its answer arrives, and that answer
 * updates the cache and is reported to the item. The checks therefore look at three places: the
 * items' results, the cache after a flush, and the state that decides whether the next listing
 * must be full. Several tests close a store and open it again, because that state also has to
 * survive on disk.
 */
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "conml_store_support.h"
#include "media/device_metadata.h"
#include "store/file_access.h"
#include "store/text_crc.h"

namespace orbpim::test {
namespace {

using platform::coding::Reader;

// 0x1002 is 4098, the form in which the clients' changes below name the inbox.
constexpr DWORD kInbox = 0x1002;
constexpr DWORD kOutbox = 0x1003;

std::u16string Decimal(std::size_t value) { return platform::Utf8ToUtf16(std::to_string(value)); }

// ---- Opening ---------------------------------------------------------------------------

TEST_F(ConnMLStoreTest, EveryStoreOfTheTableOpensWithItsPhoneNameAndProvider) {
  struct Row {
    DWORD type;
    const char16_t* deviceName;
    DWORD provider;
    bool folders;
    std::size_t predefined;
  };
  // The last column counts the folders that exist before a phone has reported any. The stores
  // without folders have none, while bookmarks and e-mail start with just their root.
  const Row rows[] = {
      {kStoreContacts, u"C:Contacts.cdb", 0x101F6DDD, false, 0},
      {kStoreCalendar, u"Calendar", 0x101F6DDE, false, 0},
      {kStoreNotes, u"c:Notepad.dat", 0x101F8612, false, 0},
      {kStoreSms, u"SmsSyncLocalDb", 0x10206B5C, true, 5},
      {kStoreMms, u"MmsSyncLocalDbV2", 0x101FB0E9, true, 5},
      {kStoreBookmarks, u"bookmarks", 0x102751BA, true, 1},
      {kStoreEmail, u"Email", 0x101F99DF, true, 1},
      {kStoreContactGroups, u"Gallery", 0x101FF972, false, 0},
      {kStoreLandmarks, u"Landmark", 0x2001A932, false, 0},
      {kStoreFilesAndMedia, u"mediads", 0x2001A9A1, true, 4},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.type);
    auto store = Open(row.type);
    DWORD type = 0, provider = 0, context = 0;
    platform::Bstr name;
    EXPECT_EQ(store->GetStoreInfo(&type, &name, &provider, &context), S_OK);
    EXPECT_EQ(type, row.type);
    EXPECT_EQ(name.str(), row.deviceName);
    EXPECT_EQ(provider, row.provider);
    EXPECT_NE(context, 0u);  // folded with the computer name
    const SyncStoreInfo& info = store->StoreInfoForTest();
    EXPECT_EQ(info.folderStore, row.folders);
    EXPECT_EQ(info.folders.size(), row.predefined);
    // Nothing has been synchronised in this test's folder yet, so a fresh store has no anchor to
    // continue from.
    EXPECT_EQ(store->GetSyncStatus(), kSessionNeedsSlowSync);
    EXPECT_TRUE(store->NeedsFullListing());
  }
  // An unknown store is refused.
  Open(0x100, 22, ORB_E_NOT_SUPPORTED);
}

TEST_F(ConnMLStoreTest, MediaStoreHasAlbumsFromLevel23AndMmsFoldersTakeMoves) {
  // One more than the four that the table above expects of the same store at level 22.
  EXPECT_EQ(Open(kStoreFilesAndMedia, 23)->StoreInfoForTest().folders.size(), 5u);
  auto mms = Open(kStoreMms);
  EXPECT_EQ(mms->StoreInfoForTest().supportedCommands, 0x7000Fu);
  for (const auto& folder : mms->StoreInfoForTest().folders) {
    EXPECT_NE(folder.contentCommands & kCommandMove, 0u) << platform::Utf16ToUtf8(folder.name);
  }
  EXPECT_TRUE(mms->StoreInfoForTest().mms12);
}

// Follows one contacts store from its first opening through a saved format document to a second
// opening.
TEST_F(ConnMLStoreTest, ContactsContextAndStoreFormatDependOnLevel) {
  // A never synchronised contacts store of an older phone starts from 1234 and wants the format.
  auto old = Open(kStoreContacts, 22);
  EXPECT_TRUE(old->StoreFormatWanted());
  // The hash is folded into the value passed in, so the start value 1234 is part of the expected
  // number.
  DWORD expected = 1234;
  ASSERT_EQ(ComputerNameHash(&expected, *platform_), S_OK);
  EXPECT_EQ(old->StateForTest()->sessionCounter, expected);
  const BYTE doc[] = {'<', 'x', '/', '>'};
  EXPECT_EQ(old->SaveStoreFormat(doc, sizeof doc), S_OK);
  EXPECT_FALSE(old->StoreFormatWanted());
  EXPECT_EQ(std::filesystem::file_size(platform::Utf16ToUtf8(old->StoreFormatPath())), 4u);
  BSTR path = nullptr;
  EXPECT_EQ(old->GetDevInfo(0, &path), S_OK);
  EXPECT_EQ(std::u16string(path), old->StoreFormatPath());
  SysFreeString(path);
  // The first store has to be gone before the second opens, so that what the second knows comes
  // from the files.
  old.reset();
  // Reopened: the format file is there and recent, the context stays.
  auto again = Open(kStoreContacts, 22);
  EXPECT_FALSE(again->StoreFormatWanted());
  // The same number as before: reopening takes the stored context and does not fold the computer
  // name in a second time.
  EXPECT_EQ(again->StateForTest()->sessionCounter, expected);
}

// ---- Listings ------------------------------------------------------------------------------

TEST_F(ConnMLStoreTest, FullListingDeletesWhatThePhoneNoLongerReports) {
  auto store = Open(kStoreSms);
  // Without an anchor from the phone the run has to be a full listing.
  EXPECT_TRUE(Begin(*store, u"A1", false));
  for (ULONGLONG id : {11u, 12u, 13u}) EXPECT_EQ(Report(*store, id, kInbox, Bytes("msg")), S_OK);
  End(*store, u"A1");
  EXPECT_EQ((CachedItems(*store)), (std::vector<LONGLONG>{11, 12, 13}));
  EXPECT_EQ(store->GetSyncStatus(), kSessionEndedWell);

  // Same anchor: an incremental run; nothing that is not reported goes.
  EXPECT_FALSE(Begin(*store, u"A1"));
  // A good end replaces the stored anchor, here A1 by A2, even though nothing was reported.
  End(*store, u"A2");
  EXPECT_EQ(CachedItems(*store).size(), 3u);

  // Another anchor than the stored one: a full listing; 12 is not reported any more.
  EXPECT_TRUE(Begin(*store, u"other"));
  EXPECT_EQ(Report(*store, 11, kInbox, Bytes("msg")), S_OK);
  // 13 is reported from another folder than before. It still counts as reported, so it stays,
  // while 12 goes.
  EXPECT_EQ(Report(*store, 13, kOutbox, Bytes("msg")), S_OK);
  End(*store, u"A3");
  EXPECT_EQ((CachedItems(*store)), (std::vector<LONGLONG>{11, 13}));
  EXPECT_EQ(store->KnownItemCount(), 2u);

  // The state file holds the anchor and the count; a new store object reads them back.
  store.reset();
  auto reopened = Open(kStoreSms);
  EXPECT_EQ(reopened->GetSyncStatus(), kSessionEndedWell);
  // The anchor of the last good end, and not "other", which the phone offered at the start of that
  // run.
  EXPECT_EQ(AnchorText(reopened->StateForTest()->anchorA), u"A3");
  EXPECT_EQ(reopened->StateForTest()->recordCount, 2u);
  EXPECT_EQ(reopened->KnownItemCount(), 2u);
  EXPECT_FALSE(Begin(*reopened, u"A3"));
}

TEST_F(ConnMLStoreTest, AnItemReportedTwiceFailsTheRunAndKeepsTheCacheForTheNext) {
  auto store = Open(kStoreSms);
  Begin(*store, u"A1", false);
  EXPECT_EQ(Report(*store, 11, kInbox, Bytes("a")), S_OK);
  EXPECT_EQ(Report(*store, 12, kInbox, Bytes("b")), S_OK);
  End(*store, u"A1");

  // The stored anchor is A1, so A2 makes this a full listing, in which the unreported 12 would
  // normally be deleted.
  EXPECT_TRUE(Begin(*store, u"A2"));
  EXPECT_EQ(Report(*store, 11, kInbox, Bytes("a")), S_OK);
  // Refused although the content differs: a listing that names an id twice cannot be used to
  // decide what is missing. The first report of 11 stands.
  EXPECT_EQ(Report(*store, 11, kInbox, Bytes("changed")), ORB_E_UNEXPECTED);
  // The session itself ends with S_OK; the repeated report alone makes the store treat the run as
  // failed.
  End(*store, u"A2", S_OK);
  // The failed run applied no deletion of 12 and leaves a full listing for the next.
  EXPECT_EQ((CachedItems(*store)), (std::vector<LONGLONG>{11, 12}));
  EXPECT_EQ(store->GetSyncStatus(), kSessionNeedsSlowSync);
  DWORD folder = 0, length = 0, status = 0;
  HeapBlock data;
  ASSERT_EQ(store->ReadItem(11, &folder, &length, &data, &status), S_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data.get()), length), "a");
}

// The state file keeps the number of items as a cross-check on the cache, and a mismatch at
// opening makes the store distrust its anchor.
TEST_F(ConnMLStoreTest, StateCountThatDiffersFromTheCacheForcesAFullListing) {
  {
    auto store = Open(kStoreNotes);
    Begin(*store, u"A1", false);
    EXPECT_EQ(Report(*store, 5, 0x80000000, Bytes("note")), S_OK);
    End(*store, u"A1");
    EXPECT_FALSE(store->NeedsFullListing());
    // Another writer adds an item behind the store's back.
    EXPECT_EQ(store->PostItem(6, 0, Bytes("x"), 0, false), S_OK);
    // Now the cache holds two items while the state saved at the end of the session still says
    // one.
    EXPECT_EQ(store->FlushAndWait(), S_OK);
  }
  auto store = Open(kStoreNotes);
  // The count comes from the cache, 2, and not from the state file.
  EXPECT_EQ(store->KnownItemCount(), 2u);
  EXPECT_TRUE(store->NeedsFullListing());
}

TEST_F(ConnMLStoreTest, MmsStatusByteSetsTheStatusAndAOneByteReportKeepsTheContent) {
  auto store = Open(kStoreMms);
  Begin(*store, u"A1", false);
  // The escape ends at the h, which is no hexadecimal digit, so the content is the byte 1 followed
  // by "hello". The store takes the first byte off as the status and keeps the other five as the
  // message.
  EXPECT_EQ(Report(*store, 21, kInbox, Bytes("\x01hello"), "application/vnd.wap.mms-message"),
            S_OK);
  EXPECT_EQ(store->FlushAndWait(), S_OK);
  DWORD folder = 0, length = 0, status = 0;
  HeapBlock data;
  ASSERT_EQ(store->ReadItem(21, &folder, &length, &data, &status), S_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data.get()), length), "hello");
  EXPECT_EQ(status, kStatusRead);
  End(*store, u"A1");

  Begin(*store, u"A1");
  // A content of one byte has a status and no message. It must not replace "hello" with nothing.
  EXPECT_EQ(Report(*store, 21, kInbox, std::vector<BYTE>{0}, "application/vnd.wap.mms-message"),
            S_OK);
  EXPECT_EQ(store->FlushAndWait(), S_OK);
  ASSERT_EQ(store->ReadItem(21, &folder, &length, &data, &status), S_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data.get()), length), "hello");
  EXPECT_EQ(status, kStatusUnread);
  End(*store, u"A1");

  // A client's status change is one byte too: the phone's success keeps the content.
  auto read = MakeItem({kCommandReplace, u"21", u"Inbox", u"4098", std::vector<BYTE>{1}});
  platform::Variant array = ItemArray({read});
  ASSERT_EQ(store->QueueChanges(array.get(), 0), S_OK);
  // The new status takes effect with the phone's answer, which carries no content; the store uses
  // the one byte it had queued.
  EXPECT_EQ(store->ReplaceResult(21, S_OK), S_OK);
  EXPECT_EQ(store->FlushAndWait(), S_OK);
  ASSERT_EQ(store->ReadItem(21, &folder, &length, &data, &status), S_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data.get()), length), "hello");
  EXPECT_EQ(status, kStatusRead);
}

TEST_F(ConnMLStoreTest, PhoneFoldersAreRegisteredMovedAndDeleted) {
  auto store = Open(kStoreBookmarks, 23);
  Begin(*store, u"A1", false);
  const char* folderMime = kFolderDocumentMimeType;
  // Folders 1 to 6 of a level-23 phone are its own and ignored.
  EXPECT_EQ(Report(*store, 3, 0xFFFFFFFF, FolderDocument("Fixed"), folderMime), S_OK);
  // 0xFFFFFFFF is the default parent of this store, and the registered folder ends up below the
  // root.
  EXPECT_EQ(Report(*store, 40, 0xFFFFFFFF, FolderDocument("Work"), folderMime), S_OK);
  EXPECT_EQ(Report(*store, 41, 40, FolderDocument("Deep"), folderMime), S_OK);
  EXPECT_EQ(Report(*store, 500, 41, Bytes("BEGIN:VBKM"), "text/x-vbookmark"), S_OK);
  End(*store, u"A1");
  const auto& folders = store->StoreInfoForTest().folders;
  // Folder 3 was accepted with S_OK but left no entry.
  ASSERT_EQ(folders.size(), 3u);  // the root, Work, Deep
  EXPECT_EQ(folders[1].name, u"Work");
  // For these folders word2 holds the parent's id, as the move further down shows too.
  EXPECT_EQ(folders[1].word2, 0u);  // the default parent became the root
  EXPECT_EQ(folders[2].ownCommands, 0u);
  EXPECT_EQ(folders[2].contentCommands, 0xF000Fu);

  Begin(*store, u"A1");
  // 41 was inside 40. Moving it to the default parent sets its parent to 0, as for a newly
  // reported folder.
  EXPECT_EQ(store->ItemMovedOnPhone(41, 0xFFFFFFFF), S_OK);
  EXPECT_EQ(store->StoreInfoForTest().folders[2].word2, 0u);
  // Deleting the folder takes bookmark 500 with it, without a separate report for the bookmark.
  // That is why the cache has no items afterwards.
  EXPECT_EQ(store->ItemDeletedOnPhone(41), S_OK);  // with its bookmark
  End(*store, u"A2");
  EXPECT_EQ(store->StoreInfoForTest().folders.size(), 2u);
  EXPECT_TRUE(CachedItems(*store).empty());
  EXPECT_EQ(CachedFolders(*store), (std::vector<LONGLONG>{0, 40}));

  // A full listing that no longer reports Work removes it.
  store.reset();
  auto reopened = Open(kStoreBookmarks, 23);
  EXPECT_EQ(reopened->StoreInfoForTest().folders.size(), 2u);
  // The root is no folder the phone reports, and no folder is reported twice: such a run
  // fails and deletes nothing.
  EXPECT_TRUE(Begin(*reopened, u"new anchor"));
  // Refused, and this alone already makes the run count as failed.
  EXPECT_EQ(Report(*reopened, 0, 0, FolderDocument("Root"), folderMime), ORB_E_UNEXPECTED);
  EXPECT_EQ(Report(*reopened, 42, 0xFFFFFFFF, FolderDocument("New"), folderMime), S_OK);
  EXPECT_EQ(Report(*reopened, 42, 0xFFFFFFFF, FolderDocument("New"), folderMime),
            ORB_E_UNEXPECTED);
  End(*reopened, u"A3");
  // The root, Work and the new folder 42. Work was not reported in this full listing, yet it stays
  // because the run failed.
  EXPECT_EQ(reopened->StoreInfoForTest().folders.size(), 3u);
  // The anchor fits, but the failed run asks for another full listing. This one reports nothing
  // and ends well, so Work and 42 are removed and the root alone is left.
  EXPECT_TRUE(Begin(*reopened, u"A3"));
  End(*reopened, u"A4");
  EXPECT_EQ(reopened->StoreInfoForTest().folders.size(), 1u);
}

// ---- Client changes and batches --------------------------------------------------------------

std::vector<ItemPtr> Adds(std::size_t count, DWORD command = kCommandAdd) {
  std::vector<ItemPtr> items;
  for (std::size_t i = 0; i < count; ++i) {
    // A replace needs an existing id, so those are numbered from 1, as 0 stands for no id. An add
    // goes without one.
    items.push_back(MakeItem({command, command == kCommandAdd ? u"" : Decimal(i + 1), u"", u"",
                              Bytes("item " + std::to_string(i))}));
  }
  return items;
}

// Returns the number of entries each batch claims, read from the 32-bit little-endian count at the
// start of its stream. It also checks that the stream is as long as the batch says.
std::vector<std::size_t> BatchCounts(const std::vector<ConnMLBatch>& batches) {
  std::vector<std::size_t> counts;
  for (const auto& batch : batches) {
    const std::vector<BYTE> bytes = StreamBytes(batch);
    EXPECT_EQ(bytes.size(), batch.size);
    Reader in(bytes);
    std::uint32_t count = 0;
    EXPECT_TRUE(in.LE32(&count));
    counts.push_back(count);
  }
  return counts;
}

// (create key, parent) of every create the store would send now.
std::vector<std::pair<DWORD, DWORD>> CreateKeys(COrbPIMDataStoreConnML& store) {
  std::vector<ConnMLBatch> batches;
  DWORD total = 0;
  EXPECT_EQ(store.GetCreateBatches(&batches, &total), S_OK);
  std::vector<std::pair<DWORD, DWORD>> keys;
  for (const auto& batch : batches) {
    const std::vector<BYTE> bytes = StreamBytes(batch);
    Reader in(bytes);
    std::uint32_t count = 0;
    EXPECT_TRUE(in.LE32(&count));
    for (std::uint32_t i = 0; i < count; ++i) {
      std::uint32_t key = 0, parent = 0, length = 0;
      std::uint16_t n = 0;
      std::span<const BYTE> skip;
      // One entry is key, parent, then MIME type and version with 16-bit lengths, then the content
      // with a 32-bit length. The skipped parts have to be read to reach the next entry, and the
      // chain stops at the first field that does not fit in the bytes.
      EXPECT_TRUE(in.LE32(&key) && in.LE32(&parent) && in.LE16(&n) && in.Bytes(n, &skip) &&
                  in.LE16(&n) && in.Bytes(n, &skip) && in.LE32(&length) &&
                  in.Bytes(length, &skip));
      keys.emplace_back(key, parent);
    }
  }
  return keys;
}

TEST_F(ConnMLStoreTest, CreateAnswersWithoutAnIdOrWithARepeatedOneFailThatCreate) {
  auto store = Open(kStoreNotes);
  Begin(*store, u"A1", false);
  auto first = MakeItem({kCommandAdd, u"", u"", u"", Bytes("one")});
  auto second = MakeItem({kCommandAdd, u"", u"", u"", Bytes("two")});
  auto third = MakeItem({kCommandAdd, u"", u"", u"", Bytes("three")});
  platform::Variant array = ItemArray({first, second, third});
  ASSERT_EQ(store->QueueChanges(array.get(), 0), S_OK);
  const auto keys = CreateKeys(*store);
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(store->CreateResult(keys[0].first, 50, 0, S_OK), S_OK);
  // The phone already gave 50 to the first note. Accepting it again would make two client items
  // share one cached row.
  EXPECT_EQ(store->CreateResult(keys[1].first, 50, 0, S_OK), ORB_E_UNEXPECTED);
  // An answer of success with id 0 names no item, so there is nothing to store the note under.
  EXPECT_EQ(store->CreateResult(keys[2].first, 0, 0, S_OK), ORB_E_UNEXPECTED);
  EXPECT_EQ(first->Results(), (std::vector<HRESULT>{S_OK}));
  EXPECT_EQ(second->Results(), (std::vector<HRESULT>{ORB_E_UNEXPECTED}));
  EXPECT_EQ(third->Results(), (std::vector<HRESULT>{ORB_E_UNEXPECTED}));
  End(*store, u"A1");
  EXPECT_EQ((CachedItems(*store)), (std::vector<LONGLONG>{50}));
  EXPECT_EQ(store->KnownItemCount(), 1u);
  // The session ended with S_OK, but the two unusable answers leave it unknown what the phone now
  // holds, so the next listing has to be full.
  EXPECT_TRUE(store->NeedsFullListing());
}

TEST_F(ConnMLStoreTest, CreatesAndReplacesAreCutIntoBatchesBySize) {
  struct Case {
    std::size_t creates;
    std::vector<std::size_t> createBatches;
    std::vector<std::size_t> replaceBatches;
  };
  // The entries are divided evenly by whole numbers and the last batch takes the rest: 503 / 3 =
  // 167, leaving 503 - 334 = 169. At 3500 the two kinds differ: creates come in steps of 1000 with
  // 500 left over, while replaces stay with three batches, 3500 / 3 = 1166 and 1168 for the last.
  const Case cases[] = {
      {100, {100}, {100}},
      {101, {50, 51}, {50, 51}},
      {503, {167, 167, 169}, {167, 167, 169}},
      {600, {200, 200, 200}, {200, 200, 200}},
      {3500, {1000, 1000, 1000, 500}, {1166, 1166, 1168}},
  };
  auto store = Open(kStoreNotes);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.creates);
    auto items = Adds(c.creates);
    auto replaces = Adds(c.creates, kCommandReplace);
    items.insert(items.end(), replaces.begin(), replaces.end());
    platform::Variant array = ItemArray(items);
    // The store is shared by all cases, and nothing of the previous case was ever answered. The
    // totals below still count this case alone, so queueing starts afresh each time.
    ASSERT_EQ(store->QueueChanges(array.get(), 0), S_OK);
    std::vector<ConnMLBatch> batches;
    DWORD total = 0;
    ASSERT_EQ(store->GetCreateBatches(&batches, &total), S_OK);
    EXPECT_EQ(total, c.creates);
    EXPECT_EQ(BatchCounts(batches), c.createBatches);
    batches.clear();
    ASSERT_EQ(store->GetReplaceBatches(&batches), S_OK);
    EXPECT_EQ(BatchCounts(batches), c.replaceBatches);
    // As long as client changes wait to be sent, the session does not ask the phone for its own.
    EXPECT_FALSE(store->ShouldListChanges());
  }
}

TEST_F(ConnMLStoreTest, CreateAndReplaceBatchLayoutsByteForByte) {
  auto store = Open(kStoreNotes);
  auto add = MakeItem({kCommandAdd, u"", u"", u"", Bytes("hi")});
  // This is 2^32 + 5. The batch has room for 32 bits and sends 5, while the phone's answer further
  // down is matched by the full 64-bit id.
  auto replace = MakeItem({kCommandReplace, u"4294967301", u"", u"", Bytes("xyz")});
  platform::Variant array = ItemArray({add, replace});
  ASSERT_EQ(store->QueueChanges(array.get(), 0), S_OK);
  std::vector<ConnMLBatch> batches;
  DWORD total = 0;
  ASSERT_EQ(store->GetCreateBatches(&batches, &total), S_OK);
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].kind, kConnMLBatchCreate);
  const std::vector<BYTE> createBytes = StreamBytes(batches[0]);
  ASSERT_GE(createBytes.size(), 8u);
  // The store picks the key, so the test reads it from the first byte after the 4-byte count. The
  // expected bytes below then require the key's other three bytes to be zero.
  const BYTE key = createBytes[4];
  const std::vector<BYTE> expectedCreate = {
      1, 0, 0, 0,                                                   // count
      key, 0, 0, 0,                                                 // create key
      0, 0, 0, 0x80,                                                // the default parent
      10, 0, 't', 'e', 'x', 't', '/', 'p', 'l', 'a', 'i', 'n',      // MIME type
      3, 0, '1', '.', '0',                                          // version
      2, 0, 0, 0, 'h', 'i'};                                        // content
  EXPECT_EQ(createBytes, expectedCreate);

  batches.clear();
  ASSERT_EQ(store->GetReplaceBatches(&batches), S_OK);
  ASSERT_EQ(batches.size(), 1u);
  const std::vector<BYTE> expectedReplace = {
      1, 0, 0, 0,        // count
      5, 0, 0, 0,        // the low half of 0x100000005
      0, 0, 0, 0x80,     // parent
      0,                 // reserved
      3, 0, 0, 0, 'x', 'y', 'z'};
  EXPECT_EQ(StreamBytes(batches[0]), expectedReplace);

  // The phone's answers: the add becomes item 77, the replace fails.
  EXPECT_EQ(store->CreateResult(key, 77, 0, S_OK), S_OK);
  EXPECT_EQ(store->ReplaceResult(0x100000005ULL, ORB_E_PHONE_REJECTED), S_OK);
  EXPECT_EQ(store->CreateResult(key, 78, 0, S_OK), S_OK);  // not queued any more: ignored
  EXPECT_EQ(add->Results(), (std::vector<HRESULT>{S_OK}));
  EXPECT_EQ(add->ResultLuid(), u"77");
  EXPECT_EQ(replace->Results(), (std::vector<HRESULT>{ORB_E_PHONE_REJECTED}));
  // The late answer with 78 and the refused replace leave no rows behind.
  EXPECT_EQ((CachedItems(*store)), (std::vector<LONGLONG>{77}));
  // Both changes have been answered, successfully or not, so the queues are empty and listing is
  // possible again.
  EXPECT_TRUE(store->ShouldListChanges());
}

TEST_F(ConnMLStoreTest, LegacyMmsStoreGetsMessagesWithoutTheirTimeStamp) {
  // Status byte, a 16-byte time stamp, 23 bytes of message: 40 bytes.
  std::vector<BYTE> content = {1};
  const std::vector<BYTE> stamp = Bytes("20091231T200000Z");
  content.insert(content.end(), stamp.begin(), stamp.end());
  for (int i = 0; i < 23; ++i) content.push_back(static_cast<BYTE>('a' + i));
  ASSERT_EQ(content.size(), 40u);
  std::vector<BYTE> stripped = {1};
  // Skips 17 bytes, the status byte already copied and the 16 of the time stamp, which leaves 1 +
  // 23 = 24 bytes for the legacy store.
  stripped.insert(stripped.end(), content.begin() + 17, content.end());

  for (bool legacy : {true, false}) {
    SCOPED_TRACE(legacy);
    auto store = Open(kStoreMms);
    platform::Bstr name(legacy ? u"MmsSyncLocalDb" : u"MmsSyncLocalDbV2");
    // The provider is the same in both rounds, so the name under which the phone opened the store
    // decides whether the stamp is removed.
    EXPECT_EQ(store->SetOpenedStore(0x101FB0E9, name.get()), S_OK);
    auto add = MakeItem({kCommandAdd, u"", u"Inbox", u"4098", content});
    platform::Variant array = ItemArray({add});
    ASSERT_EQ(store->QueueChanges(array.get(), 0), S_OK);
    std::vector<ConnMLBatch> batches;
    DWORD total = 0;
    ASSERT_EQ(store->GetCreateBatches(&batches, &total), S_OK);
    ASSERT_EQ(batches.size(), 1u);
    const std::vector<BYTE> bytes = StreamBytes(batches[0]);
    Reader in(bytes);
    std::uint32_t count = 0, key = 0, parent = 0, length = 0;
    std::uint16_t mimeLength = 0, versionLength = 0;
    std::span<const BYTE> skip, sent;
    ASSERT_TRUE(in.LE32(&count) && in.LE32(&key) && in.LE32(&parent) && in.LE16(&mimeLength) &&
                in.Bytes(mimeLength, &skip) && in.LE16(&versionLength) &&
                in.Bytes(versionLength, &skip) && in.LE32(&length) && in.Bytes(length, &sent));
    // The item gave its parent as the text "4098", which is sent as the number 0x1002.
    EXPECT_EQ(parent, kInbox);
    const std::vector<BYTE> expected = legacy ? stripped : content;
    EXPECT_EQ(length, expected.size());
    EXPECT_EQ(std::vector<BYTE>(sent.begin(), sent.end()), expected);
  }
}

TEST_F(ConnMLStoreTest, FolderAddsCarryTheirContentUntilThePhoneNamesTheFolder) {
  auto store = Open(kStoreBookmarks, 22);
  auto folder = MakeItem({kCommandFolderAdd, u"", u"Work", u"FFFFFFFFFF", FolderDocument("Work")});
  auto twin = MakeItem({kCommandFolderAdd, u"", u"Work", u"FFFFFFFFFF", FolderDocument("Work")});
  auto sub = MakeItem({kCommandFolderAdd, u"", u"Work\\Sub", u"FFFFFFFFFF", FolderDocument("Sub")});
  auto bookmark = MakeItem({kCommandAdd, u"", u"Work\\Sub", u"FFFFFFFFFF", Bytes("BEGIN:VBKM")});
  auto orphan = MakeItem({kCommandAdd, u"", u"Nowhere", u"FFFFFFFFFF", Bytes("BEGIN:VBKM")});
  // The bookmark stands before the folders it needs, so the order of sending has to come from the
  // paths and not from the array.
  platform::Variant array = ItemArray({bookmark, folder, twin, sub, orphan});
  ASSERT_EQ(store->QueueChanges(array.get(), 0), S_OK);
  // The second add of the same path is done at once; an add whose folder nobody creates is
  // never sent.
  EXPECT_EQ(twin->Results(), (std::vector<HRESULT>{S_OK}));
  // Reported during the queueing itself. The folder, its subfolder and the bookmark have no result
  // at this point, since they still wait for the phone.
  EXPECT_EQ(orphan->Results(), (std::vector<HRESULT>{ORB_E_COMMAND_PENDING}));

  auto keys = CreateKeys(*store);
  ASSERT_EQ(keys.size(), 1u);  // only Work; Sub and the bookmark wait for it
  EXPECT_EQ(keys[0].second, 0xFFFFFFFFu);  // the root, as the default parent
  // The id 40 is what the waiting entries lack: with it Sub gets a parent and can be sent in the
  // next round. Each level of the path therefore costs one round of creates and answers.
  EXPECT_EQ(store->CreateResult(keys[0].first, 40, 0, S_OK), S_OK);
  EXPECT_EQ(folder->Results(), (std::vector<HRESULT>{S_OK}));

  keys = CreateKeys(*store);
  ASSERT_EQ(keys.size(), 1u);  // Sub, inside 40
  EXPECT_EQ(keys[0].second, 40u);
  EXPECT_EQ(store->CreateResult(keys[0].first, 41, 0, S_OK), S_OK);
  keys = CreateKeys(*store);
  ASSERT_EQ(keys.size(), 1u);  // the bookmark, inside 41
  EXPECT_EQ(keys[0].second, 41u);
  EXPECT_EQ(store->CreateResult(keys[0].first, 900, 0, S_OK), S_OK);
  EXPECT_EQ(bookmark->ResultLuid(), u"900");

  VARIANT list;
  VariantInit(&list);
  ASSERT_EQ(store->GetFolderList(0, &list), S_OK);
  std::vector<std::u16string> elements;
  ASSERT_EQ(platform::ReadStringArrayVariant(list, elements), S_OK);
  VariantClear(&list);
  // The explicit lengths keep the embedded NULs: 1 + 1 + 1 = 3 for the root, 4 + 1 + 2 + 1 = 8 for
  // Work and 8 + 1 + 2 + 1 = 12 for Work\Sub. The literals are split because a digit directly
  // after \0 would be read as part of the same octal escape.
  EXPECT_EQ(elements, (std::vector<std::u16string>{std::u16string(u"\0" u"0\0", 3),
                                                   std::u16string(u"Work\0" u"40\0", 8),
                                                   std::u16string(u"Work\\Sub\0" u"41\0", 12)}));
  VARIANT ids;
  VariantInit(&ids);
  platform::Bstr sub41(u"Work\\Sub");
  // The ids are listed by the folder's path, not by its number 41.
  ASSERT_EQ(store->GetLUIDList(1, sub41.get(), &ids), S_OK);
  ASSERT_EQ(platform::ReadStringArrayVariant(ids, elements), S_OK);
  VariantClear(&ids);
  EXPECT_EQ(elements, (std::vector<std::u16string>{u"900"}));
}

TEST_F(ConnMLStoreTest, DeletesAndTheirAnswers) {
  auto store = Open(kStoreBookmarks, 23);
  Begin(*store, u"A1", false);
  EXPECT_EQ(Report(*store, 40, 0xFFFFFFFF, FolderDocument("Work"), kFolderDocumentMimeType), S_OK);
  for (ULONGLONG id : {500u, 501u, 502u}) {
    EXPECT_EQ(Report(*store, id, 40, Bytes("BEGIN:VBKM"), "text/x-vbookmark"), S_OK);
  }
  End(*store, u"A1");

  auto fixed = MakeItem({kCommandFolderDelete, u"3", u"", u"", {}});
  auto gone = MakeItem({kCommandDelete, u"500", u"Work", u"40", {}});
  auto refused = MakeItem({kCommandDelete, u"501", u"Work", u"40", {}});
  auto replaced = MakeItem({kCommandReplace, u"502", u"Work", u"40", Bytes("new")});
  platform::Variant array = ItemArray({fixed, gone, refused, replaced});
  ASSERT_EQ(store->QueueChanges(array.get(), 0), S_OK);
  std::vector<ULONGLONG> ids;
  ASSERT_EQ(store->GetDeleteIds(&ids), S_OK);
  // Folder and item deletes share one list. The replace of 502 is not in it.
  EXPECT_EQ(ids, (std::vector<ULONGLONG>{3, 500, 501}));

  // Folder 3 of a level-23 phone cannot be deleted there: counts as done.
  EXPECT_EQ(store->DeleteResult(3, ORB_E_PHONE_REJECTED), S_OK);
  // The phone's refusal is turned into success for the client. The refusal for 501 below shows
  // that an ordinary item is treated differently.
  EXPECT_EQ(fixed->Results(), (std::vector<HRESULT>{S_OK}));
  EXPECT_EQ(store->DeleteResult(500, S_OK), S_OK);
  EXPECT_EQ(store->DeleteResult(501, ORB_E_PHONE_REJECTED), S_OK);
  EXPECT_EQ(refused->Results(), (std::vector<HRESULT>{ORB_E_PHONE_REJECTED}));
  // The phone deleted 502 itself: the queued replace can no longer be made.
  EXPECT_EQ(store->ItemDeletedOnPhone(502), S_OK);
  // The item learns of it at once, when the phone's deletion is reported, and not at the end of a
  // session.
  EXPECT_EQ(replaced->Results(), (std::vector<HRESULT>{ORB_E_DELETED_ON_PHONE}));
  // 500 was deleted at the client's request and 502 by the phone. 501 stays because the phone
  // refused, so the cache still agrees with the phone.
  EXPECT_EQ((CachedItems(*store)), (std::vector<LONGLONG>{501}));
  EXPECT_EQ(store->KnownItemCount(), 1u);
}

TEST_F(ConnMLStoreTest, AbortReportsPendingResultsAndEmptiesTheQueues) {
  auto store = Open(kStoreNotes);
  auto add = MakeItem({kCommandAdd, u"", u"", u"", Bytes("a")});
  auto del = MakeItem({kCommandDelete, u"9", u"", u"", {}});
  platform::Variant array = ItemArray({add, del});
  ASSERT_EQ(store->QueueChanges(array.get(), 0), S_OK);
  // Each waiting change gets its result here, exactly once, so that no client is left waiting for
  // an answer that will not come.
  EXPECT_EQ(store->AbortPendingCommands(), S_OK);
  EXPECT_EQ(add->Results(), (std::vector<HRESULT>{ORB_E_COMMAND_PENDING}));
  EXPECT_EQ(del->Results(), (std::vector<HRESULT>{ORB_E_COMMAND_PENDING}));
  std::vector<ULONGLONG> ids;
  EXPECT_EQ(store->GetDeleteIds(&ids), S_OK);
  EXPECT_TRUE(ids.empty());
  // Anything but an array of items queues nothing.
  VARIANT empty{};
  EXPECT_EQ(store->QueueChanges(&empty, 0), S_OK);
  // A missing variant is an error, unlike an empty one, which stands for a synchronisation without
  // items.
  EXPECT_EQ(store->QueueChanges(nullptr, 0), ORB_E_POINTER);
}

TEST_F(ConnMLStoreTest, ClientFacingArgumentRules) {
  auto notes = Open(kStoreNotes);
  VARIANT out;
  VariantInit(&out);
  // The two answers come from different rules: 0 is a valid option but notes have no folders,
  // while 1 is refused as an argument even for this store.
  EXPECT_EQ(notes->GetFolderList(0, &out), ORB_E_NOT_SUPPORTED);
  EXPECT_EQ(notes->GetFolderList(1, &out), ORB_E_INVALID_ARGUMENT);
  platform::Bstr none(u"");
  EXPECT_EQ(notes->GetLUIDList(0, none.get(), &out), ORB_E_INVALID_ARGUMENT);
  // A store never listed has no items to give.
  EXPECT_EQ(notes->GetLUIDList(1, none.get(), &out), ORB_E_LISTING_EMPTY);
  IUnknown* item = nullptr;
  EXPECT_EQ(notes->GetDataItem(3, none.get(), &item), ORB_E_INVALID_ARGUMENT);
  BSTR folder = nullptr;
  DWORD status = 0;
  EXPECT_EQ(notes->GetData(none.get(), &folder, &status, &out), ORB_E_INVALID_ARGUMENT);
  // Deleting by name or uid belongs to the media store, and notes turn it down before looking at
  // the arguments.
  EXPECT_EQ(notes->DeleteItem(0, none.get(), 1), ORB_E_NOT_SUPPORTED);
  EXPECT_EQ(notes->FlushCache(), ORB_E_NOT_SUPPORTED);

  // A slow-sync request forces the next listing to be full.
  Begin(*notes, u"A1", false);
  EXPECT_EQ(Report(*notes, 5, 0x80000000, Bytes("note")), S_OK);
  End(*notes, u"A1");
  EXPECT_FALSE(notes->NeedsFullListing());
  // The request overrides a session that ended well a moment ago.
  EXPECT_EQ(notes->SetSlowSyncRequest(), S_OK);
  EXPECT_TRUE(notes->NeedsFullListing());
  EXPECT_EQ(notes->SyncTypeCode(), kSyncTypeSlow);

  platform::Bstr five(u"5");
  ASSERT_EQ(notes->GetData(five.get(), &folder, &status, &out), S_OK);
  std::vector<BYTE> bytes;
  ASSERT_EQ(platform::ReadByteArrayVariant(out, bytes), S_OK);
  EXPECT_EQ(bytes, Bytes(std::string("note") + '\0'));  // notes come back with their NUL
  VariantClear(&out);
  SysFreeString(folder);

  // `item` receives a reference that the test owns and gives back with the Release() at the end;
  // `client` holds one of its own.
  ASSERT_EQ(notes->GetDataItem(kCommandDelete, five.get(), &item), S_OK);
  ASSERT_NE(item, nullptr);
  platform::ComPtr<IOrbPIMDataItem> client;
  ASSERT_EQ(item->QueryInterface(IID_IOrbPIMDataItem, client.put_void()), S_OK);
  BSTR id = nullptr;
  EXPECT_EQ(client->GetDataItemID(&id), S_OK);
  // Counted with the dashes: 8 + 1 + 4 + 1 + 2 + 2 + 1 + 4 + 8 = 31.
  EXPECT_EQ(SysStringLen(id), 31u);  // "%08x-%04x-%02x%02x-%04x%08x"
  // Position 9 is just after the first eight digits and their dash; the nine characters cover the
  // second and third groups with the dash between them.
  EXPECT_EQ(std::u16string(id).substr(9, 9), u"1111-0200");
  SysFreeString(id);
  item->Release();
}

TEST_F(ConnMLStoreTest, MediaFilesAreDeletedByUidOrByName) {
  auto store = Open(kStoreFilesAndMedia, 23);
  ULONGLONG song = 0;
  // A media file's uid is computed from its name and its folder, given separately. Reporting the
  // song under this uid is what lets the delete by path further down find it.
  ASSERT_EQ(PathHash64(u"a.mp3", u"C:\\Data\\Sounds", &song), S_OK);
  Begin(*store, u"A1", false);
  EXPECT_EQ(Report(*store, song, 1, {}, "audio/mpeg"), S_OK);
  EXPECT_EQ(Report(*store, 77, 1, {}, "audio/mpeg"), S_OK);
  End(*store, u"A1");
  ASSERT_EQ(store->KnownItemCount(), 2u);

  platform::Bstr noPath(u"a.mp3");
  // A bare file name has no folder to compute the uid from.
  EXPECT_EQ(store->DeleteItem(0, noPath.get(), 0), ORB_E_INVALID_ARGUMENT);
  platform::Bstr name(u"C:\\Data\\Sounds\\a.mp3");
  EXPECT_EQ(store->DeleteItem(1, name.get(), 0), S_OK);
  // Without a name the uid in the last argument picks the file.
  EXPECT_EQ(store->DeleteItem(0, nullptr, 77), S_OK);
  EXPECT_EQ(store->KnownItemCount(), 0u);
  EXPECT_EQ(store->DeleteItem(0, nullptr, 0), S_OK);  // no name: nothing to do
}

// Extraction as the media code does it, reduced to what AddItem decides on: metadata "M"
// plus the bytes seen, or a failure without metadata.
class ScriptedCodec final : public IMediaMetadataCodec {
 public:
  // Set by the test before a call, to let the next extraction fail with the chosen code.
  HRESULT extractResult = S_OK;
  HRESULT ExtractRecordMetadata(MediaRecord* record) override {
    // Returns before touching the record, so the store sees a failure without any metadata.
    if (FAILED(extractResult)) return extractResult;
    // Puts the number of bytes seen into the result: 4 bytes of file data give "M4", which shows
    // the caller's data was what reached the codec.
    const std::string blob = "M" + std::to_string(record->fileDataLength);
    record->metadata = platform::HeapBlockCopy(blob.size(), blob.data());
    record->metadataLength = static_cast<LONGLONG>(blob.size());
    return S_OK;
  }
  HRESULT MakeErrorMetadata(HRESULT, std::vector<BYTE>*) override { return E_NOTIMPL; }
  HRESULT InspectImageMetadata(std::span<const BYTE>, ImageThumbnailInfo*) override {
    return ORB_E_WRONG_FORMAT;
  }
  HRESULT ReplaceImageThumbnail(std::span<const BYTE>, std::span<const BYTE>,
                                std::vector<BYTE>*) override {
    return E_NOTIMPL;
  }
};

// `size` is the size of the whole file and may be larger than `bytes`, which can be just its
// beginning. `value` is the new path in a rename and empty otherwise.
struct MediaAdd {
  DWORD options;
  std::u16string name;
  LONGLONG size;
  std::string bytes;  // the file data VARIANT; empty: VT_EMPTY
  std::u16string value;
};

TEST_F(ConnMLStoreTest, MediaFilesAreAddedRenamedAndUpdatedThroughTheFileTypeTable) {
  ScriptedCodec codec;
  auto store = std::make_unique<COrbPIMDataStoreConnML>(*session_, *platform_, &codec);
  ASSERT_EQ(store->Init(kStoreFilesAndMedia, kPhone, nullptr, 23, 0), S_OK);
  const FILETIME time{0x11111111, 0x01D00000};
  // The same time as one number: the second member of FILETIME is the high half, so 0x01D00000
  // comes before 0x11111111.
  const LONGLONG stamp = 0x01D0000011111111LL;
  // Makes one AddItem() call from a table row and returns its result. The metadata vector is
  // cleared first, so it is empty after a call that gave none.
  auto add = [&](const MediaAdd& a, LONGLONG* uid, LONGLONG* folder,
                 std::vector<BYTE>* metadata) {
    platform::Bstr name(a.name), value(a.value);
    platform::Variant data;
    if (!a.bytes.empty()) {
      EXPECT_EQ(platform::MakeByteArrayVariant(Bytes(a.bytes), data), S_OK);
    }
    VARIANT out;
    VariantInit(&out);
    // Starts from a value that is not expected, so the check for 0 shows that the store wrote it,
    // on refusals too.
    DWORD needed = 7;
    const HRESULT hr = store->AddItem(a.options, name.get(), a.size, time, data.get(), value.get(),
                                      uid, folder, &needed, &out);
    EXPECT_EQ(needed, 0u);
    if (metadata != nullptr) {
      metadata->clear();
      if (out.vt != VT_EMPTY) {
        EXPECT_EQ(platform::ReadByteArrayVariant(out, *metadata), S_OK);
      }
    }
    VariantClear(&out);
    return hr;
  };

  // What is refused before anything is stored.
  const struct {
    MediaAdd add;
    HRESULT expected;
  } refused[] = {
      {{0x8, u"a.mp3", 3, "ID3", u""}, ORB_E_INVALID_ARGUMENT},  // no device path
      {{0x8, u"\\a.mp3", 3, "ID3", u""}, ORB_E_INVALID_ARGUMENT},
      {{0x8, u"C:\\Data\\", 3, "ID3", u""}, ORB_E_INVALID_ARGUMENT},
      {{0x8, u"C:\\Data\\notes.txt", 3, "abc", u""}, ORB_E_WRONG_FORMAT},
      {{0x8, u"C:\\Data\\song", 3, "abc", u""}, ORB_E_WRONG_FORMAT},
      {{0x80, u"C:\\Data\\a.mp3", 3, "", u""}, ORB_E_WRONG_FORMAT},  // rename to nothing
      {{0x80, u"C:\\Data\\a.mp3", 3, "", u"b.mp3"}, ORB_E_INVALID_ARGUMENT},
  };
  // The name alone is traced, since the refusals depend mostly on the path and its extension. The
  // two renames fail for different reasons: an empty new name, and one without a device path.
  for (const auto& c : refused) {
    SCOPED_TRACE(platform::Utf16ToUtf8(c.add.name));
    LONGLONG uid = 0, folder = 0;
    EXPECT_EQ(add(c.add, &uid, &folder, nullptr), c.expected);
  }
  EXPECT_EQ(store->KnownItemCount(), 0u);
  auto notes = Open(kStoreNotes);
  platform::Bstr song(u"C:\\Data\\a.mp3");
  LONGLONG uid = 0, folder = 0;
  EXPECT_EQ(notes->AddItem(0x8, song.get(), 1, time, nullptr, nullptr, &uid, &folder, nullptr,
                           nullptr),
            ORB_E_NOT_SUPPORTED);

  // A whole picture: its metadata comes from the bytes, and the file stays in the cache.
  std::vector<BYTE> metadata;
  uid = 0;
  ASSERT_EQ(add({0x29, u"C:\\Data\\Images\\p.jpg", 4, "JFIF", u""}, &uid, &folder, &metadata),
            S_OK);
  ULONGLONG picture = 0;
  ASSERT_EQ(PathHash64(u"p.jpg", u"C:\\Data\\Images", &picture), S_OK);
  // The uid handed out equals the hash of name and folder, so a phone listing and an added file
  // lead to the same row.
  EXPECT_EQ(static_cast<ULONGLONG>(uid), picture);
  EXPECT_EQ(folder, 10);
  EXPECT_EQ(metadata, Bytes("M4"));
  platform::Variant stored;
  // The lookup repeats name, folder, size and time along with the uid, so a row that belongs to a
  // different state of the file is not returned.
  EXPECT_EQ(store->GetFileMetadata(uid, u"p.jpg", u"C:\\Data\\Images", 4, stamp, &stored), S_OK);

  // A song whose head says nothing is kept with the error marker of that failure; the bytes
  // of a song are not kept.
  codec.extractResult = ORB_E_NOT_FOUND;
  uid = 0;
  // Three bytes stand for the head of a 1000-byte song.
  ASSERT_EQ(add({0x29, u"C:\\Data\\Sounds\\s.mp3", 1000, "ID3", u""}, &uid, &folder, &metadata),
            S_OK);
  EXPECT_EQ(folder, 1);
  ASSERT_EQ(metadata.size(), 16u);
  EXPECT_EQ(metadata[0], 0xFF);  // the error marker's kind
  // Another extraction failure is the caller's, and nothing is stored.
  codec.extractResult = ORB_E_UNEXPECTED;
  uid = 0;
  // Nothing is stored for t.mp3, which is why it is missing from the count further down.
  EXPECT_EQ(add({0x29, u"C:\\Data\\Sounds\\t.mp3", 10, "ID3", u""}, &uid, &folder, &metadata),
            ORB_E_UNEXPECTED);
  // A video only the phone can read: stored without a marker that would hide its answer.
  uid = 0;
  ASSERT_EQ(add({0x29, u"C:\\Data\\Videos\\v.mp4", 10, "ftyp", u""}, &uid, &folder, &metadata),
            S_OK);
  EXPECT_EQ(folder, 11);
  EXPECT_TRUE(metadata.empty());
  // The phone's metadata answer: missing, it leaves the error marker; one that cannot be read
  // (no decoder here) tells the caller to read the file instead, the file stored meanwhile.
  uid = 0;
  ASSERT_EQ(add({0x31, u"C:\\Data\\Sounds\\u.mp3", 10, "", u""}, &uid, &folder, &metadata), S_OK);
  EXPECT_EQ(metadata.size(), 16u);
  uid = 0;
  // The codec stands in for extraction from file data, so an answer from the phone stays
  // unreadable here. The result asks the caller for the file and is no failure: the row exists
  // already.
  EXPECT_EQ(add({0x31, u"C:\\Data\\Sounds\\w.mp3", 10, "answer", u""}, &uid, &folder, &metadata),
            kReadFileInstead);
  EXPECT_TRUE(metadata.empty());
  // The picture, the songs s, u and w, and the video v. The refused paths and t.mp3 added nothing.
  EXPECT_EQ(store->KnownItemCount(), 5u);

  // Renamed: the new name's uid replaces the old one; kept (0x100) the old one stays.
  uid = 0;
  ASSERT_EQ(add({0x81, u"C:\\Data\\Images\\p.jpg", 4, "", u"C:\\Data\\Images\\q.jpg"}, &uid, &folder,
                nullptr),
            S_OK);
  ULONGLONG renamed = 0;
  ASSERT_EQ(PathHash64(u"q.jpg", u"C:\\Data\\Images", &renamed), S_OK);
  EXPECT_EQ(static_cast<ULONGLONG>(uid), renamed);
  // A uid depends on the path, so the rename gives a new one and the old uid no longer finds a
  // row.
  EXPECT_EQ(store->GetFileMetadata(static_cast<LONGLONG>(picture), u"p.jpg", u"C:\\Data\\Images",
                                   4, 0, &stored),
            ORB_E_MEDIA_ROW_MISMATCH);
  EXPECT_EQ(store->GetFileMetadata(uid, u"q.jpg", u"C:\\Data\\Images", 4, 0, &stored), S_OK);
  uid = 0;
  ASSERT_EQ(add({0x101, u"C:\\Data\\Images\\q.jpg", 4, "", u"E:\\Images\\q.jpg"}, &uid, &folder,
                nullptr),
            S_OK);
  // This time the old row stays beside the new one, so the count grows from 5 to 6.
  EXPECT_EQ(store->KnownItemCount(), 6u);
  // A rename of a file the cache does not hold is refused.
  uid = 0;
  EXPECT_EQ(add({0x80, u"C:\\Data\\Images\\x.jpg", 4, "", u"C:\\Data\\Images\\y.jpg"}, &uid, &folder,
                nullptr),
            ORB_E_MEDIA_ROW_MISMATCH);

  // Updated: the new size (and time) replace the stored ones.
  uid = 0;
  ASSERT_EQ(add({0x41, u"C:\\Data\\Images\\q.jpg", 9, "", u""}, &uid, &folder, nullptr), S_OK);
  EXPECT_EQ(store->GetFileMetadata(uid, u"q.jpg", u"C:\\Data\\Images", 9, stamp, &stored), S_OK);
  // Asking with the old size 4 no longer matches the row, which now says 9.
  EXPECT_EQ(store->GetFileMetadata(uid, u"q.jpg", u"C:\\Data\\Images", 4, 0, &stored),
            ORB_E_MEDIA_ROW_MISMATCH);
}

TEST_F(ConnMLStoreTest, AFolderThePhoneReportsCompletesTheClientsAddOfIt) {
  auto store = Open(kStoreBookmarks, 22);
  auto folder = MakeItem({kCommandFolderAdd, u"", u"Work", u"FFFFFFFFFF", FolderDocument("Work")});
  auto bookmark = MakeItem({kCommandAdd, u"", u"Work", u"FFFFFFFFFF", Bytes("BEGIN:VBKM")});
  platform::Variant array = ItemArray({folder, bookmark});
  ASSERT_EQ(store->QueueChanges(array.get(), 0), S_OK);
  Begin(*store, u"A1", false);
  // The phone has the folder already (made by an earlier run that did not end well).
  EXPECT_EQ(Report(*store, 40, 0xFFFFFFFF, FolderDocument("Work"), kFolderDocumentMimeType), S_OK);
  // The report of the phone takes the place of an answer to the create: the paths agree, so the
  // add is done and must not be sent again, which would make a second folder.
  EXPECT_EQ(folder->Results(), (std::vector<HRESULT>{S_OK}));
  std::vector<ConnMLPendingData> pending;
  ASSERT_EQ(store->GetPendingData(true, &pending), S_OK);
  ASSERT_EQ(pending.size(), 1u);  // the bookmark, now inside 40
  // The bookmark was queued with nothing but a path; the folder's id from the report became its
  // parent.
  EXPECT_EQ(pending[0].parent, 40u);
  EXPECT_EQ(pending[0].content, Bytes("BEGIN:VBKM"));
  End(*store, u"A1");
}

TEST_F(ConnMLStoreTest, ParentsOfPhoneReportsAreNormalised) {
  struct Case {
    DWORD store;
    DWORD level;
    DWORD reported;
    DWORD kept;
  };
  // Only a store's own default parent is turned into 0. Landmarks keep 0x80000000 as reported,
  // while notes do not, and the calendar's special value counts from the newer level on.
  const Case cases[] = {
      {kStoreCalendar, 23, 100000, 0},       // the newer calendar's root
      {kStoreCalendar, 22, 100000, 100000},  // not on older phones
      {kStoreNotes, 22, 0x80000000, 0},      // the default parent
      {kStoreLandmarks, 22, 0x80000000, 0x80000000},
      {kStoreSms, 22, kInbox, kInbox},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.store);
    auto store = Open(c.store, c.level);
    Begin(*store, u"A1", false);
    // The calendar store gets a minimal calendar document in place of plain text.
    const std::vector<BYTE> content = c.store == kStoreCalendar
                                          ? Bytes("BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n")
                                          : Bytes("text");
    EXPECT_EQ(Report(*store, 7, c.reported, content), S_OK);
    End(*store, u"A1");
    EXPECT_EQ(store->KnownItemCount(), 1u);
    EXPECT_EQ(store->FlushAndWait(), S_OK);
    // Starts from a value no case expects, so that a kept parent of 0 is known to have been
    // written by ReadItem().
    DWORD folder = 0xDEAD, length = 0, status = 0;
    HeapBlock data;
    ASSERT_EQ(store->ReadItem(7, &folder, &length, &data, &status), S_OK);
    EXPECT_EQ(folder, c.kept);
  }
}

TEST_F(ConnMLStoreTest, WhenChangesAreListedAndWhenAClosedStoreNeedsAFullListing) {
  auto store = Open(kStoreSms);
  Begin(*store, u"A1", false);
  EXPECT_EQ(Report(*store, 1, kInbox, Bytes("a")), S_OK);
  EXPECT_EQ(Report(*store, 2, kInbox, Bytes("b")), S_OK);
  End(*store, u"A1");
  EXPECT_TRUE(store->ShouldListChanges());

  auto del = MakeItem({kCommandDelete, u"1", u"Inbox", u"4098", {}});
  platform::Variant one = ItemArray({del});
  ASSERT_EQ(store->QueueChanges(one.get(), 0), S_OK);
  // One delete is queued and two items are known.
  EXPECT_FALSE(store->ShouldListChanges());  // fewer deletes than known items
  // Moves the item that is not being deleted. The delete of 1 is still queued, so the changed
  // answer comes from the outbox alone.
  EXPECT_EQ(store->ItemMovedOnPhone(2, kOutbox), S_OK);
  EXPECT_TRUE(store->ShouldListChanges());  // something waits in the outbox

  // A close that fails after a good session makes the next one a full listing.
  EXPECT_FALSE(Begin(*store, u"A1"));
  // The exchange ends well and only the close afterwards fails. The anchor can then not be relied
  // on, and the store asks for everything again.
  store->EndSync(S_OK);
  EXPECT_EQ(store->StoreClosed(ORB_E_PHONE_REJECTED, platform::Bstr(u"A2")), S_OK);
  EXPECT_TRUE(store->NeedsFullListing());
  // Option bit 1 of the client's synchronisation asks for one too.
  auto fresh = Open(kStoreNotes);
  Begin(*fresh, u"A1", false);
  End(*fresh, u"A1");
  EXPECT_FALSE(fresh->NeedsFullListing());
  VARIANT none{};
  // The value 2 is bit 1. It takes effect although the variant holds no items, so a client can ask
  // for a full listing without sending a change.
  ASSERT_EQ(fresh->QueueChanges(&none, 2), S_OK);
  EXPECT_TRUE(fresh->NeedsFullListing());
}

}  // namespace
}  // namespace orbpim::test
