/*
 * Tests file work on the phone, meaning listings, reads, writes, deletes and playlist uploads,
 * against a scripted phone that records what it is sent. Replies come from a fixed script or from
 * a hook that looks at each request, and the checks cover both the results and the exact order,
 * targets and timeouts of the requests. The upload tests keep a small set of existing paths behind
 * the hook, so free-name searches, overwrites and renames see the effect of earlier writes and
 * deletes.
 */
#include "media/phone_files.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "conml/testing/session_doubles.h"
#include "orbpim/result_codes.h"
#include "platform/clock.h"
#include "store/text_crc.h"

namespace orbpim {
namespace {

using orbpim_test::Bytes;
using orbpim_test::Reply;
using orbpim_test::ScriptedPhone;
using orbpim_test::Sent;

// Writes UTF-16 units low byte first and adds no terminator, since the listing gives lengths
// separately.
Bytes Units(std::u16string_view text) {
  Bytes out;
  for (char16_t c : text) {
    out.push_back(static_cast<BYTE>(c));
    out.push_back(static_cast<BYTE>(c >> 8));
  }
  return out;
}
std::u16string NameOf(const Sent& s) {
  std::u16string name;
  // The inverse of Units: joins byte pairs into characters. The i + 1 bound leaves out a lone last
  // byte.
  for (std::size_t i = 0; i + 1 < s.name.size(); i += 2)
    name += static_cast<char16_t>(s.name[i] | (s.name[i + 1] << 8));
  return name;
}

CPhoneFiles MakeFiles(ScriptedPhone& phone) {
  // The returned object keeps using the phone passed in, as replies scripted later take effect, so
  // the phone has to outlive it.
  return CPhoneFiles(phone, orbpim_test::TestObjects().createRequest, 1);
}

TEST(PhoneFilesTest, BinaryListingRequest) {
  ScriptedPhone phone;
  // One folder with one song and no subfolders.
  const Bytes tree = orbpim_test::Cat(
      {orbpim_test::U16(1), {0}, {1}, Units(u"M"), {0}, {0}, orbpim_test::U16(2009),
       {1, 2, 3, 4, 5}, orbpim_test::U32(0), orbpim_test::U16(1), {5}, Units(u"a.mp3"),
       orbpim_test::U16(2009), {1, 2, 3, 4, 5}, orbpim_test::U32(0), orbpim_test::U32(42),
       orbpim_test::U16(0)});
  phone.Script("LISTP:", orbpim_test::Answer(tree));
  CPhoneFiles files = MakeFiles(phone);
  std::vector<DeviceFolder> posted;
  ListingPhone listing;
  listing.metadataCommand = true;
  ASSERT_EQ(ListFolderTreeBinary(files, u"E:\\Music", listing,
                                 [&](DeviceFolder&& f) { posted.push_back(std::move(f)); }),
            S_OK);
  ASSERT_EQ(phone.sent.size(), 1u);
  EXPECT_EQ(phone.sent[0].target, u"C:\\Data");
  EXPECT_EQ(phone.sent[0].operation, kConnMLOperationWithAnswer);
  EXPECT_EQ(phone.sent[0].timeoutMs, kFileRequestTimeoutMs);
  // The request always goes to C:\Data; the folder to list travels in the name, with a backslash
  // added at its end.
  EXPECT_EQ(phone.sent[0].name, orbpim_test::Chars("LISTP:-:E:\\Music\\"));
  ASSERT_EQ(posted.size(), 1u);
  // The path is the one asked for and does not use the "M" the answer gives for the top folder.
  EXPECT_EQ(posted[0].path, u"E:\\Music");
  ASSERT_EQ(posted[0].files.size(), 1u);
  EXPECT_EQ(posted[0].files[0].size, 42u);

  // An answer opening with 5 where the good one has 1 is reported as not supported. A lost
  // connection keeps its own code, so a caller can tell the two apart.
  phone.Script("LISTP:", orbpim_test::Answer(orbpim_test::Cat({orbpim_test::U16(5), Bytes(20)})));
  EXPECT_EQ(ListFolderTreeBinary(files, u"E:\\Music", listing, [](DeviceFolder&&) {}),
            ORB_E_NOT_SUPPORTED);
  phone.Script("LISTP:", orbpim_test::Fail(ORB_E_NO_CONNECTION));
  EXPECT_EQ(ListFolderTreeBinary(files, u"E:\\Music", listing, [](DeviceFolder&&) {}),
            ORB_E_NO_CONNECTION);
}

TEST(PhoneFilesTest, UploadUnderFreeNameCreatingTheFolder) {
  ScriptedPhone phone;
  const std::set<std::u16string> existing = {u"Mix.m3u", u"Mix (2).m3u"};
  bool folderMade = false;
  // Reads succeed only for the names in the set, and a missing file is answered with the
  // folder-not-found code. Writes fail with that same code until a folder probe has been sent,
  // which is what makes the uploader create the folder and try again.
  phone.hook = [&](const Sent& s) -> std::optional<Reply> {
    if (s.operation == kConnMLOperationWithAnswer)
      return existing.count(NameOf(s)) ? orbpim_test::Answer({'#'})
                                       : orbpim_test::Fail(ORB_E_FOLDER_NOT_FOUND);
    if (s.operation == kConnMLOperationFolderProbe) folderMade = true;
    if (s.operation == kConnMLOperationNoAnswer && !folderMade)
      return orbpim_test::Fail(ORB_E_FOLDER_NOT_FOUND);
    return Reply{};
  };
  CPhoneFiles files = MakeFiles(phone);
  WrittenPlaylist playlist;
  playlist.deviceFolder = u"E:\\Lists";
  playlist.fileName = u"Mix.m3u";
  playlist.file = {'#', 'E', 'X', 'T', 'M', '3', 'U', '\r', '\n'};
  ASSERT_EQ(UploadPlaylistFile(files, &playlist, true), S_OK);
  EXPECT_EQ(playlist.fileName, u"Mix (3).m3u");
  ULONGLONG id = 0;
  ASSERT_EQ(PathHash64(u"Mix (3).m3u", u"E:\\Lists", &id), S_OK);
  // The id is the hash of the final name and folder, so it must be computed after the free name is
  // chosen; a hash of "Mix.m3u" would belong to another file.
  EXPECT_EQ(playlist.itemId, id);

  std::vector<std::pair<DWORD, std::u16string>> requests;
  for (const Sent& s : phone.sent) requests.emplace_back(s.operation, s.target + u"|" + NameOf(s));
  // Names are tried by reading until one is missing, so the third read settles on "Mix (3)". The
  // first write fails, the folder is made by a probe of "Lists" in its parent "E:", and the write
  // is repeated under the same name without a new search.
  const std::vector<std::pair<DWORD, std::u16string>> expected = {
      {kConnMLOperationWithAnswer, u"E:\\Lists|Mix.m3u"},
      {kConnMLOperationWithAnswer, u"E:\\Lists|Mix (2).m3u"},
      {kConnMLOperationWithAnswer, u"E:\\Lists|Mix (3).m3u"},
      {kConnMLOperationNoAnswer, u"E:\\Lists|Mix (3).m3u"},
      {kConnMLOperationFolderProbe, u"E:|Lists"},
      {kConnMLOperationNoAnswer, u"E:\\Lists|Mix (3).m3u"},
  };
  EXPECT_EQ(requests, expected);
  EXPECT_EQ(phone.sent[3].body, playlist.file);
  EXPECT_EQ(phone.sent[4].timeoutMs, kFolderProbeTimeoutMs);

  // Without leave to create the folder the write's failure stands.
  folderMade = false;
  playlist.fileName = u"New.m3u";
  EXPECT_EQ(UploadPlaylistFile(files, &playlist, false), ORB_E_FOLDER_NOT_FOUND);
}

TEST(PhoneFilesTest, XmlListingRequests) {
  ScriptedPhone phone;
  phone.hook = [&](const Sent& s) -> std::optional<Reply> {
    if (s.operation != kConnMLOperationFolderListing) return orbpim_test::Fail(ORB_E_FOLDER_NOT_FOUND);
    // An empty target asks for the roots, which the phone answers with its drives; other targets
    // get a folder's content.
    if (s.target.empty())
      return orbpim_test::Answer(orbpim_test::Chars(
          "<folder-listing><folder name=\"E:\" mem-type=\"MMC\"/></folder-listing>"));
    return orbpim_test::Answer(orbpim_test::Chars(
        "<folder-listing><folder name=\"Sub\"/><file name=\"a.mp3\" size=\"9\"/>"
        "</folder-listing>"));
  };
  CPhoneFiles files = MakeFiles(phone);
  ListingPhone listing;
  std::vector<DeviceFolder> folders;
  std::vector<ListedFile> listed;
  ASSERT_EQ(ListFolder(files, u"", listing, &folders, &listed), S_OK);
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(folders[0].path, u"E:");
  ASSERT_EQ(ListFolder(files, u"E:", listing, &folders, &listed), S_OK);
  // Still one entry after the second call: the output lists are replaced on each call and not
  // appended to.
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(folders[0].path, u"E:\\Sub");
  ASSERT_EQ(listed.size(), 1u);
  ASSERT_EQ(phone.sent.size(), 2u);
  EXPECT_EQ(phone.sent[0].timeoutMs, kRootListingTimeoutMs);
  EXPECT_EQ(phone.sent[1].target, u"E:");
  EXPECT_EQ(phone.sent[1].timeoutMs, kFolderListingTimeoutMs);

  // The K70-3RD's roots are fixed; its memory card is found by a probe.
  phone.sent.clear();
  listing.model = u"K70-3RD";
  ASSERT_EQ(ListFolder(files, u"", listing, &folders, &listed), S_OK);
  ASSERT_EQ(folders.size(), 3u);
  EXPECT_EQ(folders[1].path, u"C:\\sp\\usr\\_phone\\_my_music");
  EXPECT_EQ(folders[1].attributes, 0x1100u);
  // Only the probe for the card was sent, no listing. The hook answers it with a failure, so the
  // three fixed roots remain.
  ASSERT_EQ(phone.sent.size(), 1u);
  EXPECT_EQ(phone.sent[0].operation, kConnMLOperationFolderProbe);
  EXPECT_EQ(NameOf(phone.sent[0]), u"E:");
  // Without the hook the probe no longer fails, and the memory card appears as a fourth root.
  phone.hook = nullptr;
  ASSERT_EQ(ListFolder(files, u"", listing, &folders, &listed), S_OK);
  ASSERT_EQ(folders.size(), 4u);
  EXPECT_EQ(folders[3].memory, u"MMC");
  EXPECT_EQ(folders[3].attributes, 0x1700u);
}

Bytes ItemContent(std::u16string_view text) {
  // Queued playlist text is UTF-16 closed by a two-byte terminator, unlike the bare names that
  // Units gives.
  Bytes out = Units(text);
  out.push_back(0);
  out.push_back(0);
  return out;
}

// A phone folder of playlists: reads find the names in `existing`, writes add to it.
struct PlaylistPhone {
  ScriptedPhone phone;
  std::set<std::u16string> existing;
  std::vector<std::string> reports;
  std::vector<std::u16string> posted;

  PlaylistPhone() {
    // The hook keeps a pointer to this object, so a PlaylistPhone has to stay where it was built:
    // a copy or a move would leave the hook working on the old set.
    phone.hook = [this](const Sent& s) -> std::optional<Reply> {
      const std::u16string path = s.target + u"\\" + NameOf(s);
      if (s.operation == kConnMLOperationWithAnswer)
        return existing.count(path) ? orbpim_test::Answer({'#'})
                                    : orbpim_test::Fail(ORB_E_FOLDER_NOT_FOUND);
      if (s.operation == kConnMLOperationNoAnswer) existing.insert(path);
      if (s.operation == kConnMLOperationFileDelete) existing.erase(path);
      return Reply{};
    };
  }
  PlaylistUploads Uploads(bool folderNamePaths = false) {
    PlaylistUploads uploads;
    uploads.paths.folderNamePaths = folderNamePaths;
    uploads.playlistFolder = u"E:\\Playlists";
    uploads.platformLevel = 22;
    uploads.report = [this](ULONGLONG queued, ULONGLONG id, HRESULT hr) {
      // Packs a report into one string: the queued id, then + if the phone file has an id or - if
      // it is zero, then the result in hex. "1+00000000" means item 1 was stored.
      reports.push_back(std::to_string(queued) + (id != 0 ? "+" : "-") + orbpim_test::Hex(hr));
      return S_OK;
    };
    uploads.post = [this](WrittenPlaylist&& w) { posted.push_back(w.deviceFolder + u"|" + w.fileName); };
    uploads.knownFile = [](ULONGLONG id, std::u16string* folder, std::u16string* name) {
      // Only id 77 stands for a file already known, Old.m3u; other ids are answered with false and
      // leave the outputs alone.
      if (id != 77) return false;
      *folder = u"E:\\Playlists";
      *name = u"Old.m3u";
      return true;
    };
    return uploads;
  }
};

TEST(PlaylistUploadTest, NewPlaylistsUnderFreeNames) {
  PlaylistPhone p;
  p.existing = {u"E:\\Playlists\\Mix.m3u", u"E:\\Playlists\\Mix (2).m3u"};
  CPhoneFiles files = MakeFiles(p.phone);
  // The first item names no drive, so it goes into the playlist folder, where "Mix" and "Mix (2)"
  // are taken. The second has no content and is passed over without a report. The third names an
  // .mp3 and is refused, yet the run goes on. The fourth brings a folder of its own, which is used
  // in place of the default.
  const std::vector<QueuedPlaylist> queued = {
      {1, ItemContent(u"#EXTURL:\\Mix.m3u\r\nE:\\a.mp3\r\n")},
      {2, {}},
      {3, ItemContent(u"#EXTURL:E:\\x.mp3\r\n")},
      {4, ItemContent(u"#EXTURL:E:\\Lists\\Road.m3u\r\n")},
  };
  ASSERT_EQ(UploadNewPlaylists(files, queued, p.Uploads()), S_OK);
  EXPECT_EQ(p.reports, (std::vector<std::string>{"1+00000000", "3-80100010", "4+00000000"}));
  EXPECT_EQ(p.posted, (std::vector<std::u16string>{u"E:\\Playlists|Mix (3).m3u",
                                                   u"E:\\Lists|Road.m3u"}));
  EXPECT_TRUE(p.existing.count(u"E:\\Playlists\\Mix (3).m3u"));

  PlaylistUploads noFolder = p.Uploads();
  // With no playlist folder set, a path without a drive has nowhere to go. That item is reported
  // as failed while the call itself still returns S_OK.
  noFolder.playlistFolder.clear();
  p.reports.clear();
  ASSERT_EQ(UploadNewPlaylists(files, {queued[0]}, noFolder), S_OK);
  EXPECT_EQ(p.reports, std::vector<std::string>{"1-80100023"});

  PlaylistUploads cancelling = p.Uploads();
  // The report's return value steers the run: a failure from it ends the upload and becomes the
  // result.
  cancelling.report = [](ULONGLONG, ULONGLONG, HRESULT) { return ORB_E_CANCELLED; };
  EXPECT_EQ(UploadNewPlaylists(files, queued, cancelling), ORB_E_CANCELLED);
}

TEST(PlaylistUploadTest, ChangedAndRenamedPlaylists) {
  const double speed = PlatformGetClockSpeed();
  // Changes the clock speed for this test alone; the earlier value is put back at the end.
  PlatformSetClockSpeed(1000);
  PlaylistPhone p;
  p.existing = {u"E:\\Playlists\\Old.m3u", u"E:\\Playlists\\Same.m3u"};
  CPhoneFiles files = MakeFiles(p.phone);
  CRootFolders roots;
  DeviceFolder card;
  card.path = u"E:";
  // Roots are keyed by a derived key together with the path itself, so an entry has to be inserted
  // with both parts.
  roots.roots().emplace(std::pair(CRootFolders::KeyOf(u"E:"), std::u16string(u"E:")), card);

  ULONGLONG sameId = 0;
  // The first item's id must equal the hash of the path in its #EXTURL line. That match is what
  // marks it as the same file, to be overwritten without looking for a free name.
  ASSERT_EQ(PathHash64(u"Same.m3u", u"E:\\Playlists", &sameId), S_OK);
  const std::vector<QueuedPlaylist> queued = {
      // Changed in place: written over its own name.
      {sameId, ItemContent(u"#EXTURL:E:\\Playlists\\Same.m3u\r\nE:\\b.mp3\r\n")},
      // Renamed by its title: a new file, the old one deleted.
      {77, ItemContent(u"#EXTURL:E:\\Playlists\\Old.m3u\r\n#EXTTITLE:New\r\n")},
  };
  ASSERT_EQ(UploadChangedPlaylists(files, queued, p.Uploads(), roots), S_OK);
  EXPECT_EQ(p.reports, (std::vector<std::string>{std::to_string(sameId) + "+00000000",
                                                 "77+00000000"}));
  // Only the renamed playlist is posted, since the one written in place keeps its path and id.
  EXPECT_EQ(p.posted, std::vector<std::u16string>{u"E:\\Playlists|New.m3u"});
  EXPECT_EQ(p.existing, (std::set<std::u16string>{u"E:\\Playlists\\New.m3u",
                                                  u"E:\\Playlists\\Same.m3u"}));
  // Both playlists lie under E:, the single root in the table, and the upload updates that root's
  // change marker.
  EXPECT_EQ(roots.roots().begin()->second.changeMarker[0], 12345u);

  // Phones with folder-name paths get the file deleted before it is written again.
  p.phone.sent.clear();
  ASSERT_EQ(UploadChangedPlaylists(files, {queued[0]}, p.Uploads(true), roots), S_OK);
  // Exactly two requests: no read comes first to look for a free name, as the file is meant to
  // take its old one.
  ASSERT_EQ(p.phone.sent.size(), 2u);
  EXPECT_EQ(p.phone.sent[0].operation, kConnMLOperationFileDelete);
  EXPECT_EQ(p.phone.sent[1].operation, kConnMLOperationNoAnswer);
  // The write must wait at least 2000 ticks after the delete.
  EXPECT_GE(p.phone.sent[1].tick - p.phone.sent[0].tick, 2000u);
  PlatformSetClockSpeed(speed);
}

TEST(PhoneFilesTest, NamesStayInTheirFolder) {
  ScriptedPhone phone;
  CPhoneFiles files = MakeFiles(phone);
  std::vector<BYTE> bytes;
  // A name must be a single path component. Separators of either kind and ".." are refused,
  // because joined to the folder they would point somewhere else.
  EXPECT_EQ(files.ReadFile(u"E:\\Lists", u"..\\System\\x.m3u", &bytes), ORB_E_INVALID_ARGUMENT);
  EXPECT_EQ(files.WriteFile(u"E:\\Lists", u"a/b.m3u", bytes), ORB_E_INVALID_ARGUMENT);
  EXPECT_EQ(files.DeleteFile(u"E:\\Lists", u".."), ORB_E_INVALID_ARGUMENT);
  // A folder to be created needs a parent, as in E:\Lists, because the request splits into parent
  // and last component.
  EXPECT_EQ(files.CreateFolder(u"Lists"), ORB_E_INVALID_ARGUMENT);
  // The refusals happen before anything is sent, so a bad name costs no traffic and changes
  // nothing on the phone.
  EXPECT_TRUE(phone.sent.empty());
  // A plain name still goes through, which shows that the empty list above came from the checks
  // and not from a phone that records nothing.
  ASSERT_EQ(files.DeleteFile(u"E:\\Lists", u"old.m3u"), S_OK);
  ASSERT_EQ(phone.sent.size(), 1u);
  EXPECT_EQ(phone.sent[0].operation, kConnMLOperationFileDelete);
}

}  // namespace
}  // namespace orbpim
