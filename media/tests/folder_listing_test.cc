/*
 * Checks how phone folder listings are read, from single file names up to the refresh of the root
 * folders. Small builders make the input: Listing wraps XML text, Tree writes the binary form byte
 * by byte, and both go to the parsers with a ListingPhone that selects the platform rules. The
 * walk and refresh tests use scripted fakes instead, which record the paths asked for, so the
 * order and number of requests is checked as well as the result. Scripts and recorded calls live
 * in the fakes, so a test that makes several runs clears the record between them.
 */
#include "media/folder_listing.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "orbpim/result_codes.h"
#include "platform/clock.h"
#include "platform/coding.h"

namespace orbpim {
namespace {

using Bytes = std::vector<BYTE>;

// The final true reads the fields as UTC, so expected values do not depend on the time zone of the
// machine running the tests.
LONGLONG Utc(int y, int mo, int d, int h, int mi, int s) {
  return ListingTime(y, mo, d, h, mi, s, true);
}

// phoneTimeIsUtc is fixed to true so that stamps without a trailing "Z" can also be compared with
// Utc(). The two parameters are what the tests vary, because the skip rules and the choice between
// XML and binary depend on them.
ListingPhone UtcPhone(bool metadataCommand = true, DWORD level = 22) {
  ListingPhone phone;
  phone.platformLevel = level;
  phone.metadataCommand = metadataCommand;
  phone.phoneTimeIsUtc = true;
  return phone;
}

// Case does not matter and the part after the last dot decides, so "s.tar.wma" is a wma song. A
// name without a dot, with nothing after the dot, or with a trailing space has no type.
TEST(FileTypesTest, ExtensionTable) {
  struct Case {
    std::u16string name;
    DWORD formatCode;
    LONGLONG category;
  };
  const Case cases[] = {
      {u"IMG.JPG", 0x3001001, kCategoryImages}, {u"a.jpeg", 0x3001001, kCategoryImages},
      {u"x.Png", 0x3001004, kCategoryImages},   {u"song.mp3", 0x3002002, kCategorySongs},
      {u"s.tar.wma", 0x3002004, kCategorySongs}, {u"v.3gpp", 0x4002, kCategoryVideos},
      {u"list.M3U", 0x2008001, kCategoryPlaylists}, {u"clip.avi", 0x4010, kCategoryVideos},
  };
  for (const Case& c : cases) {
    const std::optional<FileType> type = LookupFileType(c.name);
    // The assertion has to stop the test here, because the next lines dereference the optional.
    // The name is narrowed unit by unit for the message, which is enough for the ASCII names of
    // the table.
    ASSERT_TRUE(type.has_value()) << std::string(c.name.begin(), c.name.end());
    EXPECT_EQ(type->formatCode, c.formatCode);
    EXPECT_EQ(type->category, c.category);
  }
  for (std::u16string_view none : {u"notes.txt", u"song.", u"mp3", u"", u"a.mp3x", u"a.jpg "})
    EXPECT_FALSE(LookupFileType(none).has_value());
  EXPECT_EQ(FormatCodeOfExtension(u"m3u"), kFormatM3u);
}

// A year out of range becomes 1980 while the other fields stay, so 2045 and 1970 give the same
// time. 2038 is not replaced. An impossible month gives 0 rather than a corrected date.
TEST(FolderListingTest, ListingTimes) {
  EXPECT_EQ(Utc(2045, 3, 4, 5, 6, 7), Utc(1980, 3, 4, 5, 6, 7));
  EXPECT_EQ(Utc(1970, 3, 4, 5, 6, 7), Utc(1980, 3, 4, 5, 6, 7));
  EXPECT_NE(Utc(2038, 3, 4, 5, 6, 7), Utc(1980, 3, 4, 5, 6, 7));
  // 2001-01-01 00:00:00 UTC.
  EXPECT_EQ(Utc(2001, 1, 1, 0, 0, 0), platform::kFileTimeUnixEpoch + 978307200LL * 10000000LL);
  EXPECT_EQ(Utc(2001, 13, 1, 0, 0, 0), 0);
}

// The flag lets a drive name with its colon through, as in "E:", but it does not admit "..". Three
// dots followed by text are an ordinary name, since only the exact names "." and ".." are refused.
TEST(FolderListingTest, SafeNames) {
  for (std::u16string_view bad : {u"", u".", u"..", u"a\\b", u"a/b", u"a:b", u"x\ty"})
    EXPECT_FALSE(IsSafeListedName(bad, false));
  EXPECT_TRUE(IsSafeListedName(u"E:", true));
  EXPECT_TRUE(IsSafeListedName(u"...mp3", false));
  EXPECT_FALSE(IsSafeListedName(u"..", true));
}

// The body goes in without any escaping, so a test can pass broken markup to the parser just as a
// phone would send it.
std::string Listing(const std::string& body) {
  return "<?xml version=\"1.0\"?>\n<!DOCTYPE folder-listing SYSTEM \"obex-folder-listing.dtd\">"
         "<folder-listing version=\"1.0\">" + body + "</folder-listing>";
}

// Keeps the order of the folders, so a comparison with the result also checks the order in which
// they were reported.
std::vector<std::u16string> Paths(const std::vector<DeviceFolder>& folders) {
  std::vector<std::u16string> out;
  for (const DeviceFolder& f : folders) out.push_back(f.path);
  return out;
}
std::vector<std::u16string> Names(const std::vector<ListedFile>& files) {
  std::vector<std::u16string> out;
  for (const ListedFile& f : files) out.push_back(f.name);
  return out;
}

// Of the nine entries two survive under "E:". "GAMES" and "System" are dropped by name and
// "Secret" for the H in its permissions. The nameless folder, "..", the name with a backslash and
// the parent entry are dropped too, and none of them makes the parse fail.
TEST(FolderListingTest, XmlFoldersAndSkipRules) {
  const std::string xml = Listing(
      "<folder name=\"Images\" user-perm=\"RW\" mem-type=\"DEV\"/>"
      "<folder name=\"GAMES\"/><folder name=\"System\"/><folder name=\"sp-thumbs\"/>"
      "<folder name=\"Secret\" user-perm=\"RH\"/><folder/><folder name=\"..\"/>"
      "<folder name=\"a\\b\"/><parent-folder/>");
  std::vector<DeviceFolder> folders;
  std::vector<ListedFile> files;
  ASSERT_EQ(ParseFolderListing(xml, u"E:", UtcPhone(), &folders, &files), S_OK);
  EXPECT_EQ(Paths(folders), (std::vector<std::u16string>{u"E:\\Images", u"E:\\sp-thumbs"}));
  EXPECT_EQ(folders[0].attributes, kPermRead | kPermWrite);
  EXPECT_EQ(folders[0].memory, u"DEV");
  EXPECT_TRUE(files.empty());

  // A path of 15 characters drops "sp-thumbs" and keeps the system names.
  ASSERT_EQ(ParseFolderListing(xml, u"C:\\Data\\Images\\", UtcPhone(), &folders, &files), S_OK);
  // Two rules show here. The path already ends in a backslash, so no second one is added before
  // the name, and the vectors filled by the first parse are replaced rather than extended.
  EXPECT_EQ(Paths(folders), (std::vector<std::u16string>{u"C:\\Data\\Images\\Images",
                                                         u"C:\\Data\\Images\\GAMES",
                                                         u"C:\\Data\\Images\\System"}));
}

// An empty path asks for the roots, whose names become paths without any prefix. A root without
// "user-perm" counts as readable only, and the root flag is added to whatever permissions were
// read.
TEST(FolderListingTest, XmlRoots) {
  const std::string xml = Listing(
      "<folder name=\"C:\" mem-type=\"DEV\"/><folder name=\"Memory card\"/>"
      "<folder name=\"E:\" user-perm=\"RWD\" mem-type=\"MMC\"/>");
  std::vector<DeviceFolder> roots;
  std::vector<ListedFile> files;
  ASSERT_EQ(ParseFolderListing(xml, u"", UtcPhone(false, 17), &roots, &files), S_OK);
  ASSERT_EQ(Paths(roots), (std::vector<std::u16string>{u"C:", u"Memory card", u"E:"}));
  EXPECT_EQ(roots[0].attributes, kPermRead | kFolderAttrRoot);
  // "Memory card" has no "mem-type" of its own. At platform level 17 the parser fills in "MMC",
  // while at level 22 below the same entry keeps an empty memory type.
  EXPECT_EQ(roots[1].memory, u"MMC");
  EXPECT_EQ(roots[2].attributes, kPermAll | kFolderAttrRoot);
  ASSERT_EQ(ParseFolderListing(xml, u"", UtcPhone(false, 22), &roots, &files), S_OK);
  EXPECT_EQ(roots[1].memory, u"");
}

// Three of the nine files remain. The others have no known type, no extension, no name, a hidden
// flag, write permission without read, or a backslash in the name.
TEST(FolderListingTest, XmlFiles) {
  const std::string xml = Listing(
      "<file name=\"IMG.JPG\" size=\"1234\" modified=\"20090102T030405Z\" user-perm=\"RWD\"/>"
      "<file name=\"ro.mp3\" size=\"5\" modified=\"20450102T030405\" user-perm=\"R\"/>"
      "<file name=\"notes.txt\" size=\"5\"/><file name=\"end.\"/><file size=\"3\"/>"
      "<file name=\"h.mp3\" user-perm=\"RWH\"/><file name=\"w.mp3\" user-perm=\"W\"/>"
      "<file name=\"..\\x.mp3\"/><file name=\"p.m3u\" size=\"x\"/>");
  std::vector<DeviceFolder> folders;
  std::vector<ListedFile> files;
  ASSERT_EQ(ParseFolderListing(xml, u"E:\\Music", UtcPhone(false), &folders, &files), S_OK);
  ASSERT_EQ(Names(files), (std::vector<std::u16string>{u"IMG.JPG", u"ro.mp3", u"p.m3u"}));
  EXPECT_EQ(files[0].size, 1234u);
  EXPECT_EQ(files[0].modifiedTime, Utc(2009, 1, 2, 3, 4, 5));
  EXPECT_EQ(files[0].permissions, kPermAll);
  // Without the metadata command the phone-metadata bit goes.
  EXPECT_EQ(files[0].formatCode, 0x2001001u);
  // This stamp has no "Z" and is still taken as UTC because of phoneTimeIsUtc. Its year 2045 falls
  // back to 1980, with month, day and time kept.
  EXPECT_EQ(files[1].modifiedTime, Utc(1980, 1, 2, 3, 4, 5));
  EXPECT_EQ(files[1].permissions, kPermRead);
  // A size that is not a number becomes 0 and does not cost the file its place in the list.
  EXPECT_EQ(files[2].size, 0u);
  EXPECT_EQ(files[2].category, kCategoryPlaylists);

  // Under C: a file that can be neither written nor deleted (no "user-perm" is read only)
  // is the phone's own.
  ASSERT_EQ(ParseFolderListing(xml, u"C:\\Music", UtcPhone(true), &folders, &files), S_OK);
  EXPECT_EQ(Names(files), std::vector<std::u16string>{u"IMG.JPG"});
  EXPECT_EQ(files[0].formatCode, 0x3001001u);
}

// Phones may put quotes, "<" and "&" unescaped into a name, so the parser mends the text and tries
// again. The mending is bounded, and damage outside a name, such as a stray "<<" or a tag that is
// never closed, still ends in an error.
TEST(FolderListingTest, XmlEscapeAndRetry) {
  struct Case {
    std::string body;
    HRESULT result;
    std::u16string name;
  };
  const Case cases[] = {
      {"<file name=\"say \"hi\".mp3\"/>", S_OK, u"say \"hi\".mp3"},
      {"<file name='it's.mp3'/>", S_OK, u"it's.mp3"},
      {"<file name=\"a<b&c>.mp3\"/>", S_OK, u"a<b&c>.mp3"},
      {"<file name=\"x.mp3\"/><<", ORB_E_MALFORMED_ANSWER, u""},
      {"<file name=\"x.mp3\"", ORB_E_MALFORMED_ANSWER, u""},
      // More quotes than the loop mends.
      {"<file name=\"" + std::string(40, '"') + ".mp3\"/>", ORB_E_MALFORMED_ANSWER, u""},
  };
  for (const Case& c : cases) {
    std::vector<DeviceFolder> folders;
    std::vector<ListedFile> files;
    EXPECT_EQ(ParseFolderListing(Listing(c.body), u"E:", UtcPhone(), &folders, &files), c.result)
        << c.body;
    // The name is compared on success only, so the failing rows leave it empty.
    if (c.result == S_OK) {
      EXPECT_EQ(Names(files), std::vector<std::u16string>{c.name}) << c.body;
    }
  }
  std::vector<DeviceFolder> folders;
  std::vector<ListedFile> files;
  // 0xC3 opens a two-byte UTF-8 sequence, but "(" cannot continue one. The name cannot be decoded,
  // and the whole listing is refused rather than this one file skipped.
  EXPECT_EQ(ParseFolderListing(Listing("<file name=\"\xC3(.mp3\"/>"), u"E:", UtcPhone(), &folders,
                               &files),
            ORB_E_MALFORMED_ANSWER);
  EXPECT_EQ(ParseFolderListing("", u"E:", UtcPhone(), &folders, &files), ORB_E_MALFORMED_ANSWER);
}

// Binary listing pieces.
class Tree {
 public:
  // Writes a length byte and then the UTF-16 units, low byte first, without a terminator: "d"
  // becomes 01 64 00. The length counts units, not bytes, and must stay below 256 because the cast
  // keeps only its low byte.
  Tree& Name(std::u16string_view name) {
    out_.push_back(static_cast<BYTE>(name.size()));
    for (char16_t c : name) platform::coding::PutLE16(&out_, c);
    return *this;
  }
  // Writes seven bytes: the year in two, then March 4, 05:06:07 in one byte each. Tests therefore
  // expect Utc(year, 3, 4, 5, 6, 7).
  Tree& Stamp(std::uint16_t year) {
    platform::coding::PutLE16(&out_, year);
    for (BYTE b : {3, 4, 5, 6, 7}) out_.push_back(b);
    return *this;
  }
  // A folder entry's head up to its file count.
  Tree& Folder(std::u16string_view name, DWORD attributes, std::uint16_t files,
               bool memory = false) {
    // Nothing checks the counts, so the caller must follow with exactly as many File calls as
    // announced and then one Subfolders call. Otherwise the reader takes the next bytes for the
    // wrong field.
    Name(name).Name(u"short");
    out_.push_back(memory ? 1 : 0);
    // These 18 filler bytes exist only when the flag byte before them is 1. A reader that did not
    // step over them would read the stamp and all later fields from the wrong place.
    if (memory) out_.insert(out_.end(), 18, 0xEE);
    Stamp(2009);
    platform::coding::PutLE32(&out_, attributes);
    platform::coding::PutLE16(&out_, files);
    return *this;
  }
  // A file entry has no short name and no flag byte, unlike a folder. "a.mp3" takes 11 bytes of
  // name, 7 of stamp and 8 of attributes and size, 26 in total.
  Tree& File(std::u16string_view name, DWORD attributes = 0, DWORD size = 100,
             std::uint16_t year = 2009) {
    Name(name).Stamp(year);
    platform::coding::PutLE32(&out_, attributes);
    platform::coding::PutLE32(&out_, size);
    return *this;
  }
  // Ends the folder's own entry. The subfolders follow directly, each with its complete subtree
  // before the next sibling, so the order of the calls is the shape of the tree.
  Tree& Subfolders(std::uint16_t count) {
    platform::coding::PutLE16(&out_, count);
    return *this;
  }
  // Puts the version and a zero byte, three bytes in all, before the entries. It builds a copy and
  // leaves the tree as it was, so one tree can be sent under several versions.
  Bytes Answer(std::uint16_t version = 1) const {
    Bytes answer;
    platform::coding::PutLE16(&answer, version);
    answer.push_back(0);
    answer.insert(answer.end(), out_.begin(), out_.end());
    return answer;
  }

 private:
  // The entries only. The header is added by Answer().
  Bytes out_;
};

// E:\Music with songs, album art, a hidden folder whose subfolder is still read, a spotify
// folder, and a folder whose name tries to leave the tree.
Tree SampleTree() {
  // The counts describe the nesting: the three subfolders of "Music" are "Hidden", "spotify" and
  // "..", while "Inner" belongs to "Hidden" and "Deeper" to "..".
  Tree t;
  t.Folder(u"Music", 0, 6, true)
      .File(u"a.mp3")
      .File(u"folder.jpg")
      .File(u"AlbumArt_Small.jpg")
      .File(u"AlbumArt_Small.mp3", 1)
      .File(u"b.m")
      .File(u"old.jpg", 0, 7, 1970)
      .Subfolders(3);
  t.Folder(u"Hidden", 0x2, 1).File(u"h.mp3").Subfolders(1);
  t.Folder(u"Inner", 0, 2).File(u"i.mp3").File(u"sys.mp3", 0x4).Subfolders(0);
  t.Folder(u"spotify", 0, 1).File(u"s.mp3").Subfolders(0);
  t.Folder(u"..", 0, 1).File(u"up.mp3").Subfolders(1);
  t.Folder(u"Deeper", 0, 1).File(u"d.mp3").Subfolders(0);
  return t;
}

// The top entry stands for the path that was asked for. The album art rule applies to the pictures
// only, so "AlbumArt_Small.mp3" stays, while "b.m" goes for lack of a known type. "Hidden" is not
// reported but its child is. With "..", everything below it is dropped as well, so "Deeper" never
// appears.
TEST(BinaryListingTest, TreeAndRules) {
  std::vector<DeviceFolder> folders;
  ASSERT_EQ(ReadBinaryListing(SampleTree().Answer(), u"E:\\Music", UtcPhone(), &folders), S_OK);
  ASSERT_EQ(Paths(folders), (std::vector<std::u16string>{u"E:\\Music", u"E:\\Music\\Hidden\\Inner"}));
  ASSERT_EQ(Names(folders[0].files),
            (std::vector<std::u16string>{u"a.mp3", u"AlbumArt_Small.mp3", u"old.jpg"}));
  EXPECT_EQ(folders[0].files[0].permissions, kPermAll);
  // Attribute 1 marks the file read only. With attributes 0, as for the file before it, all
  // permissions are given.
  EXPECT_EQ(folders[0].files[1].permissions, kPermRead);
  EXPECT_EQ(folders[0].files[0].size, 100u);
  EXPECT_EQ(folders[0].files[0].modifiedTime, Utc(2009, 3, 4, 5, 6, 7));
  EXPECT_EQ(folders[0].files[2].modifiedTime, Utc(1980, 3, 4, 5, 6, 7));
  EXPECT_EQ(Names(folders[1].files), std::vector<std::u16string>{u"i.mp3"});
}

// "tagimages" under C:\Images is reported at platform level 24 and dropped from level 25. "Images"
// has no files of its own and is missing from both results, since a folder without files is not
// reported.
TEST(BinaryListingTest, PlatformExclusions) {
  Tree t;
  t.Folder(u"Images", 0, 0).Subfolders(1);
  t.Folder(u"tagimages", 0, 1).File(u"t.jpg").Subfolders(0);
  std::vector<DeviceFolder> folders;
  ASSERT_EQ(ReadBinaryListing(t.Answer(), u"C:\\Images", UtcPhone(true, 24), &folders), S_OK);
  EXPECT_EQ(Paths(folders), std::vector<std::u16string>{u"C:\\Images\\tagimages"});
  ASSERT_EQ(ReadBinaryListing(t.Answer(), u"C:\\Images", UtcPhone(true, 25), &folders), S_OK);
  EXPECT_TRUE(folders.empty());
}

TEST(BinaryListingTest, HeadersAndTruncation) {
  // Starts with one dummy entry, so that an empty list afterwards proves the call cleared it.
  std::vector<DeviceFolder> folders{DeviceFolder{}};
  // Ten bytes count as an empty listing whatever they contain, even though 0xFFFF would not be a
  // supported version.
  EXPECT_EQ(ReadBinaryListing(Bytes(10, 0xFF), u"E:", UtcPhone(), &folders), S_OK);
  EXPECT_TRUE(folders.empty());
  EXPECT_EQ(ReadBinaryListing(SampleTree().Answer(5), u"E:", UtcPhone(), &folders),
            ORB_E_NOT_SUPPORTED);
  EXPECT_EQ(ReadBinaryListing(SampleTree().Answer(4), u"E:", UtcPhone(), &folders), S_OK);

  // Every cut of the answer runs past its end somewhere.
  const Bytes whole = SampleTree().Answer();
  // Starts at 11 because ten bytes still succeed as an empty listing.
  for (std::size_t size = 11; size < whole.size(); ++size) {
    folders = {DeviceFolder{}};
    EXPECT_EQ(ReadBinaryListing(std::span(whole).first(size), u"E:", UtcPhone(), &folders),
              ORB_E_UNMAPPED_RESULT)
        << size;
    // A failed read leaves the caller's list alone: the dummy entry is still there, and no folder
    // read before the cut was added.
    EXPECT_EQ(folders.size(), 1u);
  }
  // A count that lies about what follows.
  Tree lying;
  // Announces 65535 files and supplies one. The reader must notice the end of the data instead of
  // relying on the count.
  lying.Folder(u"Music", 0, 0xFFFF).File(u"a.mp3");
  EXPECT_EQ(ReadBinaryListing(lying.Answer(), u"E:", UtcPhone(), &folders),
            ORB_E_UNMAPPED_RESULT);
}

// Guards against both deep recursion and endless paths. Going too deep is not an error: the part
// below the limit is left out and the call still succeeds.
TEST(BinaryListingTest, DeepTreesStopAtTheLongestPath) {
  // A chain of 5000 folders "d", each with one subfolder; a song at depth 10 and at the
  // bottom, where the path would pass 1000 characters.
  Tree t;
  constexpr int kDepth = 5000;
  for (int depth = 0; depth < kDepth; ++depth) {
    // The bottom folder is at depth 4999, where the path would have 2 + 4999 * 2 = 10000
    // characters, so its song must not show up.
    const bool song = depth == 10 || depth == kDepth - 1;
    t.Folder(u"d", 0, song ? 1 : 0);
    if (song) t.File(u"s.mp3");
    t.Subfolders(depth == kDepth - 1 ? 0 : 1);
  }
  std::vector<DeviceFolder> folders;
  ASSERT_EQ(ReadBinaryListing(t.Answer(), u"E:", UtcPhone(), &folders), S_OK);
  ASSERT_EQ(folders.size(), 1u);
  // The first "d" stands for "E:" itself and adds nothing. Depth 10 therefore means ten times "\d"
  // after the two characters of the drive, 22 in all.
  EXPECT_EQ(folders[0].path.size(), 2u + 10 * 2);
}

// The command needs the path to end in a backslash, and the function adds it.
TEST(BinaryListingTest, CommandText) {
  EXPECT_EQ(BinaryListingCommand(u"E:\\Music"), u"LISTP:-:E:\\Music\\");
}

// A phone of folders for the tree walk: each path has subfolders and a result.
class FakeSource final : public FolderListingSource {
 public:
  // Full paths of the direct subfolders, keyed by the path of their parent.
  std::map<std::u16string, std::vector<std::u16string>> children;
  std::map<std::u16string, std::vector<HRESULT>> xmlResults;  // consumed front to back
  // Unlike the XML results these are not used up: a path gives the same answer on every call, and
  // S_OK if it has no entry.
  std::map<std::u16string, HRESULT> binaryResults;
  // Both kinds of request go into one list, so the order between XML and binary requests can be
  // checked.
  std::vector<std::u16string> calls;
  HRESULT progress = S_OK;

  HRESULT ReportProgress() override { return progress; }
  HRESULT ListFolder(std::u16string_view path, std::vector<DeviceFolder>* subfolders) override {
    const std::u16string key(path);
    calls.push_back(u"xml " + key);
    // Once the script for a path is used up, further calls succeed. {E_FAIL, S_OK} and {E_FAIL}
    // thus both mean one failure followed by success.
    auto& results = xmlResults[key];
    if (!results.empty()) {
      const HRESULT hr = results.front();
      results.erase(results.begin());
      // Returns before the output is touched, as a failed listing has no subfolders to offer.
      if (FAILED(hr)) return hr;
    }
    subfolders->clear();
    for (const std::u16string& child : children[key]) {
      DeviceFolder folder;
      folder.path = child;
      subfolders->push_back(folder);
    }
    return S_OK;
  }
  HRESULT ListFolderTreeBinary(std::u16string_view path) override {
    calls.push_back(u"bin " + std::u16string(path));
    auto found = binaryResults.find(std::u16string(path));
    return found == binaryResults.end() ? S_OK : found->second;
  }
};

// The root is read as XML and its subfolders by the binary command. "A" succeeds and needs nothing
// more. "B" does not support the command, so it is read as XML and the binary command is tried
// again on its child. "C" fails both ways and is passed over without failing the walk.
TEST(ListFolderTreeTest, BinaryPerSubfolderWithFallback) {
  FakeSource source;
  source.children[u"E:"] = {u"E:\\A", u"E:\\B", u"E:\\C"};
  source.children[u"E:\\B"] = {u"E:\\B\\X"};
  source.binaryResults[u"E:\\B"] = ORB_E_NOT_SUPPORTED;
  source.binaryResults[u"E:\\C"] = ORB_E_UNMAPPED_RESULT;
  source.xmlResults[u"E:\\C"] = {ORB_E_UNMAPPED_RESULT};
  bool cancelled = false;
  EXPECT_EQ(ListFolderTree(source, UtcPhone(true), u"E:", nullptr, &cancelled), S_OK);
  EXPECT_EQ(source.calls, (std::vector<std::u16string>{u"xml E:", u"bin E:\\A", u"bin E:\\B",
                                                       u"xml E:\\B", u"bin E:\\B\\X",
                                                       u"bin E:\\C", u"xml E:\\C"}));
  source.calls.clear();
  // A lost connection is different from a folder that cannot be read: it ends the walk at once,
  // with no XML attempt, and is not reported as a cancel.
  source.binaryResults[u"E:\\A"] = ORB_E_NO_CONNECTION;
  EXPECT_EQ(ListFolderTree(source, UtcPhone(true), u"E:", nullptr, &cancelled),
            ORB_E_NO_CONNECTION);
  EXPECT_FALSE(cancelled);
}

// Without the metadata command the binary form is never tried. A failed folder gets exactly one
// more attempt, and a folder that is still not found is skipped, so the walk succeeds.
TEST(ListFolderTreeTest, XmlRetriesOnceAndCancels) {
  FakeSource source;
  source.children[u"E:"] = {u"E:\\A", u"E:\\B"};
  source.xmlResults[u"E:\\A"] = {E_FAIL, S_OK};
  source.xmlResults[u"E:\\B"] = {ORB_E_FOLDER_NOT_FOUND, ORB_E_FOLDER_NOT_FOUND};
  bool cancelled = false;
  PendingPlaylistFolder playlist{u"E:\\B", true};
  EXPECT_EQ(ListFolderTree(source, UtcPhone(false, 1), u"E:", &playlist, &cancelled), S_OK);
  EXPECT_EQ(source.calls, (std::vector<std::u16string>{u"xml E:", u"xml E:\\A", u"xml E:\\A",
                                                       u"xml E:\\B", u"xml E:\\B"}));
  // The walk has reached the playlist folder's path, so it no longer counts as pending, although
  // the folder was not found.
  EXPECT_FALSE(playlist.pending);

  source.calls.clear();
  // Two failures in a row exhaust the retry. Unlike a missing folder, E_FAIL then becomes the
  // result of the whole walk.
  source.xmlResults[u"E:\\A"] = {E_FAIL, E_FAIL};
  EXPECT_EQ(ListFolderTree(source, UtcPhone(false, 1), u"E:", nullptr, &cancelled), E_FAIL);

  // The walk asks ReportProgress() for permission to go on. Its cancel code is returned unchanged,
  // and the flag lets the caller tell a cancel from other failures.
  source.progress = ORB_E_CANCELLED;
  EXPECT_EQ(ListFolderTree(source, UtcPhone(false, 1), u"E:", nullptr, &cancelled),
            ORB_E_CANCELLED);
  EXPECT_TRUE(cancelled);
}

// The root refresh over scripted root listings.
struct RootPhone {
  std::vector<DeviceFolder> roots;
  std::vector<std::u16string> listed;
  // Paths without an entry succeed. Entries stay in force for later refreshes until a test changes
  // them.
  std::map<std::u16string, HRESULT> treeResults;

  // The callbacks hold a pointer to this phone, so it must outlive the returned Refresh. They read
  // roots and treeResults when called, which lets a test change them between refreshes.
  CRootFolders::Refresh Refresh(DWORD options, bool full = false) {
    CRootFolders::Refresh r;
    r.options = options;
    r.fullListing = full;
    r.rootListing = [this](std::vector<DeviceFolder>* out) {
      *out = roots;
      return S_OK;
    };
    r.listTree = [this](std::u16string_view path) {
      listed.emplace_back(path);
      auto found = treeResults.find(std::u16string(path));
      return found == treeResults.end() ? S_OK : found->second;
    };
    return r;
  }
};

DeviceFolder Root(std::u16string path) {
  DeviceFolder root;
  root.path = std::move(path);
  root.attributes = kPermRead | kFolderAttrRoot;
  return root;
}

// With unchanged roots the first refresh lists both, the next three list none and the fifth lists
// both again, which gives 2, 0, 0, 0, 2 and so on.
TEST(RootFoldersTest, UnchangedRootsListedEveryFourthRefresh) {
  RootPhone phone;
  phone.roots = {Root(u"C:"), Root(u"E:")};
  CRootFolders roots;
  std::vector<int> listedCounts;
  for (int i = 0; i < 9; ++i) {
    phone.listed.clear();
    ASSERT_EQ(roots.RefreshRootFolders(phone.Refresh(1), UtcPhone(), nullptr), S_OK);
    listedCounts.push_back(static_cast<int>(phone.listed.size()));
  }
  EXPECT_EQ(listedCounts, (std::vector<int>{2, 0, 0, 0, 2, 0, 0, 0, 2}));
  EXPECT_EQ(roots.roots().at({CRootFolders::KeyOf(u"C:"), u"C:"}).state, kRootListed);

  // An option word without its low byte lists every root every time, as does a full
  // listing; a bumped change marker relists its root only.
  phone.listed.clear();
  ASSERT_EQ(roots.RefreshRootFolders(phone.Refresh(0x100), UtcPhone(), nullptr), S_OK);
  EXPECT_EQ(phone.listed.size(), 2u);
  phone.listed.clear();
  ASSERT_EQ(roots.RefreshRootFolders(phone.Refresh(1, true), UtcPhone(), nullptr), S_OK);
  EXPECT_EQ(phone.listed.size(), 2u);
  phone.listed.clear();
  // The path lies below the root, and the marker goes to the root that contains it. Everything was
  // listed just before, so without the bump this refresh would list nothing.
  roots.BumpChangeMarker(u"E:\\Playlists", 12345);
  ASSERT_EQ(roots.RefreshRootFolders(phone.Refresh(1), UtcPhone(), nullptr), S_OK);
  EXPECT_EQ(phone.listed, std::vector<std::u16string>{u"E:"});
}

// A root whose tree fails with E_FAIL does not fail the refresh. It stays marked as still to be
// listed, so the failure is not taken for a finished listing.
TEST(RootFoldersTest, VanishedFailedAndStopping) {
  RootPhone phone;
  phone.roots = {Root(u"C:"), Root(u"E:")};
  CRootFolders roots;
  phone.treeResults[u"E:"] = E_FAIL;
  ASSERT_EQ(roots.RefreshRootFolders(phone.Refresh(1), UtcPhone(), nullptr), S_OK);
  EXPECT_EQ(roots.roots().at({CRootFolders::KeyOf(u"E:"), u"E:"}).state, kRootToList);

  // The card is gone: its root is forgotten.
  phone.roots = {Root(u"C:")};
  ASSERT_EQ(roots.RefreshRootFolders(phone.Refresh(1), UtcPhone(), nullptr), S_OK);
  EXPECT_EQ(roots.roots().size(), 1u);

  // Not listing roots keeps them, marked as kept.
  CRootFolders::Refresh noRoots = phone.Refresh(1);
  noRoots.listRoots = false;
  ASSERT_EQ(roots.RefreshRootFolders(noRoots, UtcPhone(), nullptr), S_OK);
  EXPECT_EQ(roots.roots().at({CRootFolders::KeyOf(u"C:"), u"C:"}).state, kRootKept);

  phone.roots = {Root(u"C:"), Root(u"E:"), Root(u"F:")};
  phone.treeResults[u"E:"] = ORB_E_CANCELLED;
  phone.listed.clear();
  EXPECT_EQ(roots.RefreshRootFolders(phone.Refresh(0), UtcPhone(), nullptr), ORB_E_CANCELLED);
  // The cancel on "E:" ends the refresh, so "F:" is not asked for.
  EXPECT_EQ(phone.listed, (std::vector<std::u16string>{u"C:", u"E:"}));
}

// Two roots share drive C:, so the drive alone cannot identify a root, and the path is part of the
// key. They are listed in path order, "music" before "pictures", not in the order the phone gave
// them.
TEST(RootFoldersTest, RootsOfOneDrive) {
  RootPhone phone;
  phone.roots = {Root(u"C:\\sp\\pictures"), Root(u"C:\\sp\\music"), Root(u"E:")};
  CRootFolders roots;
  ASSERT_EQ(roots.RefreshRootFolders(phone.Refresh(1), UtcPhone(), nullptr), S_OK);
  EXPECT_EQ(phone.listed, (std::vector<std::u16string>{u"C:\\sp\\music", u"C:\\sp\\pictures",
                                                       u"E:"}));
  phone.listed.clear();
  // Only the root that contains the path is affected. "C:\sp\music" is on the same drive and is
  // left alone.
  roots.BumpChangeMarker(u"C:\\sp\\pictures\\Lists", 12345);
  ASSERT_EQ(roots.RefreshRootFolders(phone.Refresh(1), UtcPhone(), nullptr), S_OK);
  EXPECT_EQ(phone.listed, std::vector<std::u16string>{u"C:\\sp\\pictures"});
}

// A phone without the metadata command, here at level 1, gets its playlist folder listed
// separately after the roots, even though the pending flag starts out false.
TEST(RootFoldersTest, PlaylistFolderOfOldPhones) {
  RootPhone phone;
  phone.roots = {Root(u"C:"), Root(u"E:")};
  CRootFolders roots;
  PendingPlaylistFolder playlist{u"E:\\Playlists", false};
  ASSERT_EQ(roots.RefreshRootFolders(phone.Refresh(1), UtcPhone(false, 1), &playlist), S_OK);
  EXPECT_EQ(phone.listed, (std::vector<std::u16string>{u"C:", u"E:", u"E:\\Playlists"}));
  // Kept roots still list the playlist folder.
  phone.listed.clear();
  ASSERT_EQ(roots.RefreshRootFolders(phone.Refresh(1), UtcPhone(false, 1), &playlist), S_OK);
  EXPECT_EQ(phone.listed, std::vector<std::u16string>{u"E:\\Playlists"});
}

}  // namespace
}  // namespace orbpim
