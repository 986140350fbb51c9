#include "media/phone_files.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "conml/testing/session_doubles.h"
#include "orbpim/result_codes.h"
#include "store/text_crc.h"

namespace orbpim {
namespace {

using orbpim_test::Bytes;
using orbpim_test::Reply;
using orbpim_test::ScriptedPhone;
using orbpim_test::Sent;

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
  for (std::size_t i = 0; i + 1 < s.name.size(); i += 2)
    name += static_cast<char16_t>(s.name[i] | (s.name[i + 1] << 8));
  return name;
}

CPhoneFiles MakeFiles(ScriptedPhone& phone) {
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
  EXPECT_EQ(phone.sent[0].operation, kOperationCommand);
  EXPECT_EQ(phone.sent[0].timeoutMs, kFileRequestTimeoutMs);
  EXPECT_EQ(phone.sent[0].name, orbpim_test::Chars("LISTP:-:E:\\Music\\"));
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].path, u"E:\\Music");
  ASSERT_EQ(posted[0].files.size(), 1u);
  EXPECT_EQ(posted[0].files[0].size, 42u);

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
  phone.hook = [&](const Sent& s) -> std::optional<Reply> {
    if (s.operation == kOperationCommand)
      return existing.count(NameOf(s)) ? orbpim_test::Answer({'#'})
                                       : orbpim_test::Fail(ORB_E_FOLDER_NOT_FOUND);
    if (s.operation == kOperationFolderProbe) folderMade = true;
    if (s.operation == kOperationFileWrite && !folderMade)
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
  EXPECT_EQ(playlist.itemId, id);

  std::vector<std::pair<DWORD, std::u16string>> requests;
  for (const Sent& s : phone.sent) requests.emplace_back(s.operation, s.target + u"|" + NameOf(s));
  const std::vector<std::pair<DWORD, std::u16string>> expected = {
      {kOperationCommand, u"E:\\Lists|Mix.m3u"},
      {kOperationCommand, u"E:\\Lists|Mix (2).m3u"},
      {kOperationCommand, u"E:\\Lists|Mix (3).m3u"},
      {kOperationFileWrite, u"E:\\Lists|Mix (3).m3u"},
      {kOperationFolderProbe, u"E:|Lists"},
      {kOperationFileWrite, u"E:\\Lists|Mix (3).m3u"},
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
    if (s.operation != kOperationFolderListing) return orbpim_test::Fail(ORB_E_FOLDER_NOT_FOUND);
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
  ASSERT_EQ(phone.sent.size(), 1u);
  EXPECT_EQ(phone.sent[0].operation, kOperationFolderProbe);
  EXPECT_EQ(NameOf(phone.sent[0]), u"E:");
  phone.hook = nullptr;
  ASSERT_EQ(ListFolder(files, u"", listing, &folders, &listed), S_OK);
  ASSERT_EQ(folders.size(), 4u);
  EXPECT_EQ(folders[3].memory, u"MMC");
  EXPECT_EQ(folders[3].attributes, 0x1700u);
}

TEST(PhoneFilesTest, NamesStayInTheirFolder) {
  ScriptedPhone phone;
  CPhoneFiles files = MakeFiles(phone);
  std::vector<BYTE> bytes;
  EXPECT_EQ(files.ReadFile(u"E:\\Lists", u"..\\System\\x.m3u", &bytes), ORB_E_INVALID_ARGUMENT);
  EXPECT_EQ(files.WriteFile(u"E:\\Lists", u"a/b.m3u", bytes), ORB_E_INVALID_ARGUMENT);
  EXPECT_EQ(files.DeleteFile(u"E:\\Lists", u".."), ORB_E_INVALID_ARGUMENT);
  EXPECT_EQ(files.CreateFolder(u"Lists"), ORB_E_INVALID_ARGUMENT);
  EXPECT_TRUE(phone.sent.empty());
  ASSERT_EQ(files.DeleteFile(u"E:\\Lists", u"old.m3u"), S_OK);
  ASSERT_EQ(phone.sent.size(), 1u);
  EXPECT_EQ(phone.sent[0].operation, kOperationFileDelete);
}

}  // namespace
}  // namespace orbpim
