/*
 * Runs CFileAccess on real files in a temporary folder, while a scripted platform supplies the
 * users and processes and can refuse chosen file operations. Open picks the device's folder under
 * the user's data, the header and records are then read or set, and Close puts a rewrite at its
 * path. Results are checked through CFileAccess itself and on disk, where the bytes must equal
 * what the statefile encoders give.
 */
#include "store/file_access.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "access/state_file_format.h"
#include "orbpim/result_codes.h"
#include "runtime/testing/scripted_session_platform.h"
#include "runtime/testing/temp_folder.h"

namespace orbpim {
namespace {

namespace fs = std::filesystem;
using test_support::ScriptedSessionPlatform;
using test_support::ScriptedUser;
using test_support::TempFolder;

constexpr std::uint32_t kService = 0;
constexpr std::uint32_t kAlice = 1000;

// A file that can't be opened gives an empty vector and no error, since the stream then has
// nothing to iterate over.
std::vector<BYTE> ReadBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<BYTE>(std::istreambuf_iterator<char>(in), {});
}

// Truncates first, so shorter content leaves no old tail; the stream's destructor flushes and
// closes the file before the return.
void WriteBytes(const fs::path& p, const std::vector<BYTE>& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

SyncItemRecord Record(std::u16string luid, std::vector<BYTE> data) {
  SyncItemRecord r;
  r.luid = std::move(luid);
  r.status = u"read";
  r.parentLuid = u"1";
  r.word1 = 7;
  r.data = std::move(data);
  return r;
}

// Member order matters: the platform's paths lie inside temp_ and the session is built on
// *platform_. Destruction runs backwards, so the session goes first and the folder last.
class FileAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform_ = std::make_unique<ScriptedSessionPlatform>(
        ScriptedUser{kService, 0, u"service", temp_.U16("service/data"), {}});
    platform_->AddUser({kAlice, 100, u"alice", temp_.U16("alice/data"), {}});
    // No session list is given, while explorer.exe is listed as a process of kAlice. The tests
    // therefore expect files under alice/data, not under service/data.
    platform_->SetSessions(std::nullopt);
    platform_->SetProcesses({{100, 0, u"explorer.exe", kAlice}});
    platform_->SetCommonFolder(temp_.U16("common"));
    session_ = std::make_unique<CUserSession>(*platform_);
  }

  // The device name passed to Open is the last folder here. This form is for looking at the disk;
  // StatePath gives UTF-16, to compare with Path() and to script failures.
  fs::path PhoneFolder() const { return temp_.Path() / "alice/data/Deskmate/phone"; }
  std::u16string StatePath() const { return temp_.U16("alice/data/Deskmate/phone/state.dat"); }

  TempFolder temp_;
  std::unique_ptr<ScriptedSessionPlatform> platform_;
  std::unique_ptr<CUserSession> session_;
};

TEST_F(FileAccessTest, WrittenStateReadsBack) {
  SyncAnchorState header = statefile::NewFileHeader();
  header.reserved1 = 11;
  header.reserved3 = 33;
  header.status = kSessionEndedWell;
  header.sessionCounter = 5;
  SetAnchorText(header.anchorA, u"20240101T000000Z");
  SetAnchorText(header.anchorB, u"B");
  SyncItemRecord folder = Record(u"1", {});
  folder.flags = kItemFolder;
  const std::vector<SyncItemRecord> records = {folder, Record(u"2", {1, 2, 3})};
  {
    CFileAccess file(*session_);
    ASSERT_EQ(file.Open(u"state.dat", kFileModeWrite, u"phone"), S_OK);
    EXPECT_EQ(file.Path(), StatePath());
    // A new state starts with the default header, and reaches the path only with Close.
    SyncAnchorState fresh;
    ASSERT_EQ(file.GetHeader(&fresh), S_OK);
    EXPECT_EQ(fresh, statefile::NewFileHeader());
    EXPECT_FALSE(fs::exists(PhoneFolder() / "state.dat"));

    ASSERT_EQ(file.SetHeader(&header), S_OK);
    ASSERT_EQ(file.StoreRecords(records), S_OK);
    ASSERT_EQ(file.Close(), S_OK);
    EXPECT_EQ(file.Mode(), kFileModeClosed);
  }
  CFileAccess file(*session_);
  ASSERT_EQ(file.Open(u"state.dat", kFileModeRead, u"phone"), S_OK);
  EXPECT_TRUE(file.IsOpen());
  SyncAnchorState read;
  ASSERT_EQ(file.GetHeader(&read), S_OK);
  // StoreRecords fills in the count itself: the header handed to SetHeader was not given one here,
  // yet 2 must come back, with the other fields unchanged.
  header.recordCount = 2;
  EXPECT_EQ(read, header);
  std::vector<SyncItemRecord> loaded;
  ASSERT_EQ(file.LoadRecords(&loaded), S_OK);
  EXPECT_EQ(loaded, records);
  EXPECT_EQ(platform_->ActingUserId(), kService);
}

// Stores twice through one open file, first two records with 500 bytes of data, then one with a
// single byte. LoadRecords before Close must already see just the second list.
TEST_F(FileAccessTest, RewritingWithFewerRecordsLeavesNoOldTail) {
  CFileAccess file(*session_);
  ASSERT_EQ(file.Open(u"state.dat", kFileModeWrite, u"phone"), S_OK);
  ASSERT_EQ(file.StoreRecords(std::vector<SyncItemRecord>{Record(u"1", std::vector<BYTE>(500, 1)),
                                                          Record(u"2", {})}),
            S_OK);
  const std::vector<SyncItemRecord> one = {Record(u"3", {9})};
  ASSERT_EQ(file.StoreRecords(one), S_OK);
  std::vector<SyncItemRecord> loaded;
  ASSERT_EQ(file.LoadRecords(&loaded), S_OK);
  EXPECT_EQ(loaded, one);
  ASSERT_EQ(file.Close(), S_OK);

  // Comparing the whole file, not just the loaded records, also shows leftover bytes that a reader
  // going by the header's count might pass over.
  std::vector<BYTE> expected;
  ASSERT_EQ(statefile::EncodeStateFile(statefile::NewFileHeader(), one, &expected), S_OK);
  EXPECT_EQ(ReadBytes(PhoneFolder() / "state.dat"), expected);
}

TEST_F(FileAccessTest, RefusedArguments) {
  struct Case {
    std::u16string name;
    DWORD mode;
    std::u16string device;
  };
  // Each case spoils one argument: a mode that is neither read nor write, an empty name or device,
  // or one holding ".." or a separator. Name and device are both checked, since both become parts
  // of the path.
  for (const Case& c :
       {Case{u"state.dat", 0, u"phone"}, Case{u"state.dat", 3, u"phone"}, Case{u"", 1, u"phone"},
        Case{u"state.dat", 2, u""}, Case{u"../state.dat", 2, u"phone"},
        Case{u"state.dat", 2, u".."}, Case{u"state.dat", 2, u"a\\b"}, Case{u"..", 2, u"phone"}}) {
    CFileAccess file(*session_);
    EXPECT_EQ(file.Open(c.name, c.mode, c.device), ORB_E_INVALID_ARGUMENT);
    EXPECT_FALSE(file.IsOpen());
  }
  EXPECT_FALSE(fs::exists(temp_.Path() / "alice")) << "nothing was looked up or made";

  // On a file that was never opened, a null pointer is still reported as a bad argument; with a
  // valid pointer, LoadRecords reports the missing Open instead.
  CFileAccess file(*session_);
  EXPECT_EQ(file.GetHeader(nullptr), ORB_E_INVALID_ARGUMENT);
  EXPECT_EQ(file.SetHeader(nullptr), ORB_E_INVALID_ARGUMENT);
  EXPECT_EQ(file.LoadRecords(nullptr), ORB_E_INVALID_ARGUMENT);
  EXPECT_EQ(file.StoreRecords({}), ORB_E_TOO_SHORT);
  std::vector<SyncItemRecord> loaded;
  EXPECT_EQ(file.LoadRecords(&loaded), ORB_E_UNEXPECTED);
}

TEST_F(FileAccessTest, UnreadableFilesForReading) {
  const statefile::FileStart good = statefile::EncodeFileStart(statefile::NewFileHeader());
  std::vector<BYTE> wrongMarker(good.begin(), good.end());
  wrongMarker[16] = 47;
  std::vector<BYTE> wrongSignature(good.begin(), good.end());
  wrongSignature[0] ^= 1;
  struct Case {
    const char* name;
    std::optional<std::vector<BYTE>> content;  // nullopt: no file
    HRESULT expected;
  };
  // The short file keeps the first 287 bytes of a good start, so its signature is right and its
  // length is what gets it refused.
  const std::vector<Case> cases = {
      {"missing", std::nullopt, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)},
      {"shorter than the header", std::vector<BYTE>(good.begin(), good.begin() + 287),
       ORB_E_TOO_SHORT},
      {"empty", std::vector<BYTE>{}, ORB_E_TOO_SHORT},
      {"another signature", wrongSignature, ORB_E_WRONG_FORMAT},
      {"another header marker", wrongMarker, ORB_E_WRONG_FORMAT},
  };
  ASSERT_TRUE(fs::create_directories(PhoneFolder()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(PhoneFolder() / "state.dat");
    if (c.content) WriteBytes(PhoneFolder() / "state.dat", *c.content);
    CFileAccess file(*session_);
    EXPECT_EQ(file.Open(u"state.dat", kFileModeRead, u"phone"), c.expected);
    EXPECT_FALSE(file.IsOpen());
    EXPECT_EQ(file.Mode(), kFileModeClosed);
    EXPECT_EQ(platform_->ActingUserId(), kService);
  }

  // A record list that does not hold what the header counts.
  SyncAnchorState header = statefile::NewFileHeader();
  header.recordCount = 2;
  std::vector<BYTE> bytes;
  ASSERT_EQ(
      statefile::EncodeStateFile(header, std::vector<SyncItemRecord>{Record(u"1", {})}, &bytes),
      S_OK);
  // Writes a start that counts 2 over the encoded bytes, which hold one record. LoadRecords then
  // returns the record it could decode together with an error, so callers must check the result
  // before using the list.
  statefile::FileStart start = statefile::EncodeFileStart(header);
  std::copy(start.begin(), start.end(), bytes.begin());
  WriteBytes(PhoneFolder() / "state.dat", bytes);
  CFileAccess file(*session_);
  ASSERT_EQ(file.Open(u"state.dat", kFileModeRead, u"phone"), S_OK);
  std::vector<SyncItemRecord> loaded;
  EXPECT_EQ(file.LoadRecords(&loaded), ORB_E_TOO_SHORT);
  EXPECT_EQ(loaded.size(), 1u);
  EXPECT_EQ(file.StoreRecords(loaded), ORB_E_UNEXPECTED) << "read-only";
}

TEST_F(FileAccessTest, CreatingReplacesWhatLiesAtThePath) {
  ASSERT_TRUE(fs::create_directories(PhoneFolder()));
  const fs::path state = PhoneFolder() / "state.dat";
  const fs::path outside = temp_.Path() / "outside";
  WriteBytes(outside, {1, 2, 3});
  const std::vector<BYTE> fresh = [] {
    auto start = statefile::EncodeFileStart(statefile::NewFileHeader());
    return std::vector<BYTE>(start.begin(), start.end());
  }();
  struct Case {
    const char* name;
    std::function<void()> prepare;
  };
  const std::vector<Case> cases = {
      {"a read-only file",
       [&] {
         WriteBytes(state, std::vector<BYTE>(1000, 0xAB));
         // The old file must be replaced, not written into: the owner_write check below would fail
         // if it stayed with its permissions.
         fs::permissions(state, fs::perms::owner_read | fs::perms::group_read);
       }},
      {"an empty directory", [&] { fs::create_directory(state); }},
      {"a link to a file elsewhere", [&] { fs::create_symlink(outside, state); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // fs::remove takes the entry itself: a file, an empty directory, or a link without its target.
    // So each preparation finds the path free.
    fs::remove(state);
    c.prepare();
    CFileAccess file(*session_);
    ASSERT_EQ(file.Open(u"state.dat", kFileModeWrite, u"phone"), S_OK);
    ASSERT_EQ(file.Close(), S_OK);
    // symlink_status does not follow links, so a link left in place would fail here even though
    // its target is a regular file.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(state)));
    EXPECT_NE(fs::status(state).permissions() & fs::perms::owner_write, fs::perms::none);
    EXPECT_EQ(ReadBytes(state), fresh);
  }
  EXPECT_EQ(ReadBytes(outside), (std::vector<BYTE>{1, 2, 3})) << "the link's target is untouched";
}

TEST_F(FileAccessTest, StepsThatFailAsTheCallerAreRetriedAsTheUser) {
  // The service may neither make the phone's folder nor open the file; the user may.
  UserDataRecord record;
  ASSERT_EQ(session_->GetUserDataFolder(&record), S_OK);
  // The refusal is tied to kService, so Open can get past it by acting as kAlice, and it must
  // switch back before it returns.
  platform_->FailCreateDirectory(temp_.U16("alice/data/Deskmate/phone"), ERROR_ACCESS_DENIED,
                                 kService);
  // A rewrite is written beside the state file until Close puts it in place.
  platform_->FailOpenFile(StatePath() + u".new", ERROR_ACCESS_DENIED, kService);
  CFileAccess file(*session_);
  ASSERT_EQ(file.Open(u"state.dat", kFileModeWrite, u"phone"), S_OK);
  EXPECT_EQ(platform_->ActingUserId(), kService);
  bool madeAsUser = false;
  for (const auto& [path, user] : platform_->CreatedDirectories()) {
    madeAsUser = madeAsUser || (path == temp_.U16("alice/data/Deskmate/phone") && user == kAlice);
  }
  EXPECT_TRUE(madeAsUser);
  ASSERT_EQ(file.Close(), S_OK);

  // Refused to both: the system's error.
  platform_->FailOpenFile(StatePath(), ERROR_ACCESS_DENIED);
  CFileAccess refused(*session_);
  EXPECT_EQ(refused.Open(u"state.dat", kFileModeRead, u"phone"), E_ACCESSDENIED);
  EXPECT_EQ(platform_->ActingUserId(), kService);
}

TEST_F(FileAccessTest, RecordsThatCouldNotBeReadBackAreNotWritten) {
  CFileAccess file(*session_);
  ASSERT_EQ(file.Open(u"state.dat", kFileModeWrite, u"phone"), S_OK);
  ASSERT_EQ(file.StoreRecords(std::vector<SyncItemRecord>{Record(u"1", {5})}), S_OK);
  const std::vector<BYTE> before = ReadBytes(PhoneFolder() / "state.dat");
  // The good record comes first and the one with an empty luid second, so the whole list has to be
  // checked before anything is replaced. The earlier count of 1 must survive.
  EXPECT_EQ(file.StoreRecords(std::vector<SyncItemRecord>{Record(u"2", {}), Record(u"", {})}),
            ORB_E_EMPTY_LUID);
  EXPECT_EQ(ReadBytes(PhoneFolder() / "state.dat"), before);
  SyncAnchorState header;
  ASSERT_EQ(file.GetHeader(&header), S_OK);
  EXPECT_EQ(header.recordCount, 1u);
}

}  // namespace
}  // namespace orbpim
