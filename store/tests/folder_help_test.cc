/*
 * Checks lookups over flat folder lists, where the tree exists only as parent links between
 * entries. CSyncFolderHelp works with text luids and CFolderIdHelp with numbers; both turn a
 * folder into a backslash path and a path back into a folder, and the latter also removes a
 * subtree with its items. Missing parents and looping links must end a path walk with an error,
 * not hang it.
 */
#include "store/folder_help.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "access/store_ids.h"
#include "orbpim/result_codes.h"

namespace orbpim {
namespace {

SyncFolderInfo ByLuid(std::u16string name, std::u16string luid, std::u16string parent) {
  SyncFolderInfo f;
  f.name = std::move(name);
  f.luid = std::move(luid);
  f.parentLuid = std::move(parent);
  return f;
}

// In these lists word1 is the folder's own id and word2 its parent's; a parent of 0 ends the walk
// without an entry 0 having to exist.
SyncFolderInfo ById(std::u16string name, DWORD id, DWORD parent) {
  SyncFolderInfo f;
  f.name = std::move(name);
  f.word1 = id;
  f.word2 = parent;
  return f;
}

SyncStoreInfo Store(DWORD storeId, std::vector<SyncFolderInfo> folders) {
  SyncStoreInfo info;
  info.storeId = storeId;
  info.folderStore = true;
  info.folders = std::move(folders);
  return info;
}

// The root, A below it, B below A, a second B below the root, an unnamed folder below A with
// F below it, and C whose parent is not in the list.
std::vector<SyncFolderInfo> LuidTree() {
  return {ByLuid(u"", u"0", u""),    ByLuid(u"A", u"10", u"0"), ByLuid(u"B", u"11", u"10"),
          ByLuid(u"B", u"12", u"0"), ByLuid(u"", u"14", u"10"), ByLuid(u"F", u"15", u"14"),
          ByLuid(u"C", u"13", u"77")};
}

TEST(FolderHelpTest, FolderPathFromLUID) {
  CSyncFolderHelp help;
  const auto folders = LuidTree();
  struct Case {
    std::u16string luid;
    HRESULT expected;
    std::u16string path;
    int index;
  };
  // Paths grow from the folder upwards. For 11 that is B, then A\B after parent 10; the root has
  // neither name nor parent and adds nothing. For 15 it is F, then \F after the unnamed 14, then
  // A, two backslashes and F after parent 10.
  const std::vector<Case> cases = {
      {u"11", S_OK, u"A\\B", 2},
      {u"10", S_OK, u"A", 1},
      {u"0", S_OK, u"", 0},
      {u"12", S_OK, u"B", 3},
      // An unnamed folder with a parent still puts its backslash in.
      {u"15", S_OK, u"A\\\\F", 5},
      {u"99", ORB_E_FOLDER_NOT_FOUND, u"", -1},
      // A parent that is not in the list: what was built so far.
      {u"13", ORB_E_FOLDER_NOT_FOUND, u"C", 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.luid.begin(), c.luid.end()));
    std::u16string path;
    int index = 42;
    EXPECT_EQ(help.FolderPathFromLUID(folders, c.luid, &path, &index), c.expected);
    EXPECT_EQ(path, c.path);
    EXPECT_EQ(index, c.index);
  }
  // A path passed in is the part below the folder.
  std::u16string below = u"x";
  // With x passed in, the walk gives B\x and then A\B\x. The index argument may be left out.
  EXPECT_EQ(help.FolderPathFromLUID(folders, u"11", &below), S_OK);
  EXPECT_EQ(below, u"A\\B\\x");
  EXPECT_EQ(help.FolderPathFromLUID(folders, u"11", nullptr), ORB_E_POINTER);
}

TEST(FolderHelpTest, LUIDFromFolderPathMatchesByNameOrByFullPath) {
  CSyncFolderHelp help;
  struct Case {
    DWORD store;
    std::u16string path;
    HRESULT expected;
    std::u16string luid;
    int index;
  };
  // Two folders are named B: 11 at index 2 has the path A\B, 12 at index 3 has the path B. For the
  // SMS store the name alone matches, so list order picks 11; for bookmarks the full path decides,
  // so 12 is found. A\F fails because the unnamed folder in between gives the real path a second
  // backslash.
  const std::vector<Case> cases = {
      {kStoreSms, u"A\\B", S_OK, u"11", 2},
      {kStoreSms, u"B", S_OK, u"11", 2},  // by name: the first folder named B
      {kStoreSms, u"A", S_OK, u"10", 1},
      {kStoreSms, u"F", S_OK, u"15", 5},
      {kStoreSms, u"A\\F", ORB_E_FOLDER_NOT_FOUND, u"", -1},
      {kStoreSms, u"X", ORB_E_FOLDER_NOT_FOUND, u"", -1},
      {kStoreBookmarks, u"B", S_OK, u"12", 3},  // bookmarks: always the full path
      {kStoreBookmarks, u"A\\B", S_OK, u"11", 2},
      {kStoreBookmarks, u"C", ORB_E_FOLDER_NOT_FOUND, u"", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path.begin(), c.path.end()) + " in store " +
                 std::to_string(c.store));
    std::u16string luid;
    int index = 42;
    EXPECT_EQ(help.LUIDFromFolderPath(Store(c.store, LuidTree()), c.path, &luid, &index),
              c.expected);
    EXPECT_EQ(luid, c.luid);
    EXPECT_EQ(index, c.index);
  }
}

TEST(FolderHelpTest, ParentLinksThatLoopEndTheWalk) {
  CSyncFolderHelp help;
  const std::vector<SyncFolderInfo> folders = {ByLuid(u"X", u"20", u"21"),
                                               ByLuid(u"Y", u"21", u"20"),
                                               ByLuid(u"Z", u"22", u"22"), ByLuid(u"A", u"1", u"")};
  for (const char16_t* luid : {u"20", u"21", u"22"}) {
    std::u16string path;
    EXPECT_EQ(help.FolderPathFromLUID(folders, luid, &path), ORB_E_FOLDER_NOT_FOUND);
  }
  // The three looping folders stand before A in the list, so a failed path for one of them must
  // not stop the search.
  std::u16string luid;
  EXPECT_EQ(help.LUIDFromFolderPath(Store(kStoreBookmarks, folders), u"A", &luid), S_OK);
  EXPECT_EQ(luid, u"1");
  EXPECT_EQ(help.LUIDFromFolderPath(Store(kStoreSms, folders), u"Y\\X", &luid),
            ORB_E_FOLDER_NOT_FOUND);
}

TEST(FolderHelpTest, DeepChainFromThePhone) {
  // A chain as deep as a phone might send: found, without running out of stack or time.
  constexpr int kDepth = 1000;
  std::vector<SyncFolderInfo> folders;
  std::u16string expected;
  for (int i = 0; i < kDepth; ++i) {
    const std::string number = std::to_string(i);
    const std::u16string id = u"f" + std::u16string(number.begin(), number.end());
    // Each folder's parent is the one added before it. The new entry holds its own copy of that
    // luid before push_back can move the list's storage.
    folders.push_back(ByLuid(u"n", id, folders.empty() ? u"" : folders.back().luid));
    expected += expected.empty() ? u"n" : u"\\n";
  }
  CSyncFolderHelp help;
  std::u16string path;
  ASSERT_EQ(help.FolderPathFromLUID(folders, folders.back().luid, &path), S_OK);
  EXPECT_EQ(path, expected);
  std::u16string luid;
  int index = -1;
  // All folders share the name n, so just the full path tells them apart, and the last one
  // matches. Rebuilding every path on its own would take 1 + 2 + ... + 1000 = 500500 steps.
  ASSERT_EQ(help.LUIDFromFolderPath(Store(kStoreSms, folders), expected, &luid, &index), S_OK);
  EXPECT_EQ(index, kDepth - 1);
}

TEST(FolderHelpTest, IdOperations) {
  CFolderIdHelp help;
  const std::vector<SyncFolderInfo> folders = {ById(u"A", 10, 0), ById(u"B", 11, 10),
                                               ById(u"B", 12, 0), ById(u"L", 30, 31),
                                               ById(u"M", 31, 30)};
  std::u16string path;
  ASSERT_EQ(help.FolderPathFromId(folders, 11, &path), S_OK);
  EXPECT_EQ(path, u"A\\B");
  path.clear();
  EXPECT_EQ(help.FolderPathFromId(folders, 99, &path), ORB_E_FOLDER_NOT_FOUND);
  EXPECT_EQ(help.FolderPathFromId(folders, 30, &path), ORB_E_FOLDER_NOT_FOUND);  // loop

  struct Case {
    DWORD store;
    std::u16string path;
    HRESULT expected;
    DWORD id;
    int index;
  };
  for (const Case& c : {Case{kStoreSms, u"A\\B", S_OK, 11, 1}, Case{kStoreSms, u"B", S_OK, 11, 1},
                        Case{kStoreBookmarks, u"B", S_OK, 12, 2},
                        Case{kStoreSms, u"Q", ORB_E_FOLDER_NOT_FOUND, 0, -1}}) {
    DWORD id = 0;
    int index = 42;
    EXPECT_EQ(help.IdFromFolderPath(Store(c.store, folders), c.path, &id, &index), c.expected);
    EXPECT_EQ(id, c.id);
    EXPECT_EQ(index, c.index);
  }
}

TEST(FolderHelpTest, RemoveFolderTreeTakesTheSubtreeAndItsItems) {
  CFolderIdHelp help;
  // A(10) holds B(11) and E(14); B holds C(12); D(13) is beside A.
  std::vector<SyncFolderInfo> folders = {ById(u"C", 12, 11), ById(u"A", 10, 0), ById(u"D", 13, 0),
                                         ById(u"B", 11, 10), ById(u"E", 14, 10)};
  // Each value ends with the id of the item's folder. C stands before its parent B in the list, so
  // one forward pass would miss it; removing 10 must also take 11, 14 and 12, and leave item 4 in
  // folder 13.
  KnownItemMap items = {{1, {1, 10}}, {2, {2, 11}}, {3, {3, 12}}, {4, {4, 13}}, {5, {5, 14}}};
  std::u16string name;
  ASSERT_EQ(help.RemoveFolderTree(&folders, 10, &items, &name), S_OK);
  EXPECT_EQ(name, u"A");
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(folders[0].word1, 13u);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items.begin()->first, 4u);

  // No such folder: nothing changes, still S_OK.
  name = u"untouched";
  EXPECT_EQ(help.RemoveFolderTree(&folders, 99, &items, &name), S_OK);
  EXPECT_EQ(name, u"untouched");
  EXPECT_EQ(folders.size(), 1u);

  EXPECT_EQ(help.RemoveFolderTree(&folders, 0, &items), ORB_E_INVALID_ARGUMENT);
  EXPECT_EQ(help.RemoveFolderTree(nullptr, 13, &items), ORB_E_POINTER);
  EXPECT_EQ(help.RemoveFolderTree(&folders, 13, nullptr), S_OK);
  EXPECT_TRUE(folders.empty());
}

TEST(FolderHelpTest, RemoveFolderTreeEndsOnLoopsAndRefusesAChildWithId0) {
  CFolderIdHelp help;
  // X and Y are each other's parent, so the walk comes back to 20 after reaching 21 and has to
  // stop there; K is not part of the loop and stays.
  std::vector<SyncFolderInfo> loop = {ById(u"X", 20, 21), ById(u"Y", 21, 20), ById(u"K", 5, 0)};
  ASSERT_EQ(help.RemoveFolderTree(&loop, 20, nullptr), S_OK);
  ASSERT_EQ(loop.size(), 1u);
  EXPECT_EQ(loop[0].word1, 5u);

  // The removal is not undone on an error: P and the entry with id 0 are gone when the call fails,
  // and Q, listed after them, is still there although its parent is not.
  std::vector<SyncFolderInfo> zeroChild = {ById(u"P", 30, 0), ById(u"root?", 0, 30),
                                           ById(u"Q", 31, 30)};
  EXPECT_EQ(help.RemoveFolderTree(&zeroChild, 30, nullptr), ORB_E_INVALID_ARGUMENT);
  ASSERT_EQ(zeroChild.size(), 1u);
  EXPECT_EQ(zeroChild[0].word1, 31u);
}

}  // namespace
}  // namespace orbpim
