// A process killed (SIGKILL) while it rewrites a state file, over and over with a record count
// that keeps changing: what it leaves always opens, and its header and records belong to the
// same rewrite. The writer is this test executable started again (testing/child_process.h).
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "access/state_file_format.h"
#include "orbpim/result_codes.h"
#include "platform/clock.h"
#include "runtime/testing/scripted_session_platform.h"
#include "runtime/testing/temp_folder.h"
#include "store/file_access.h"
#include "testing/child_process.h"

namespace orbpim {
namespace {

using test_support::ScriptedSessionPlatform;
using test_support::ScriptedUser;

constexpr char kDirVariable[] = "ORB_FILE_ACCESS_CRASH_DIR";
constexpr DWORD kPatient = 100000;  // clock ms
constexpr int kKills = 25;

std::unique_ptr<ScriptedSessionPlatform> Platform(const std::filesystem::path& dir) {
  auto u16 = [&](const char* relative) { return platform::Utf8ToUtf16((dir / relative).string()); };
  auto p = std::make_unique<ScriptedSessionPlatform>(
      ScriptedUser{0, 0, u"service", u16("service/data"), {}});
  p->AddUser({1000, 100, u"alice", u16("alice/data"), {}});
  p->SetSessions(std::nullopt);
  p->SetProcesses({{100, 0, u"explorer.exe", 1000}});
  p->SetCommonFolder(u16("common"));
  return p;
}

// Rewrite `n` leaves n % 7 * 40 records, each marked with n, and n in the header.
std::vector<SyncItemRecord> RecordsOf(DWORD n) {
  std::vector<SyncItemRecord> records(n % 7 * 40);
  for (std::size_t i = 0; i < records.size(); ++i) {
    records[i].luid = platform::Utf8ToUtf16(std::to_string(i + 1));
    records[i].word1 = n;
    records[i].data = std::vector<BYTE>(16 + i % 50, static_cast<BYTE>(n));
  }
  return records;
}

// The child's half: rewrites the state file until it is killed.
TEST(FileAccessCrashChild, RewriteForever) {
  if (!orbtest::IsChild()) GTEST_SKIP() << "runs only as the child of the crash test";
  const char* dir = std::getenv(kDirVariable);
  ASSERT_NE(dir, nullptr);
  auto platform = Platform(dir);
  CUserSession session(*platform);
  for (DWORD n = 1;; ++n) {
    CFileAccess file(session);
    ASSERT_EQ(file.Open(u"state.dat", kFileModeWrite, u"phone"), S_OK);
    SyncAnchorState header = statefile::NewFileHeader();
    header.sessionCounter = n;
    ASSERT_EQ(file.SetHeader(&header), S_OK);
    ASSERT_EQ(file.StoreRecords(RecordsOf(n)), S_OK);
    ASSERT_EQ(file.Close(), S_OK);
    if (n == 1) {
      ASSERT_TRUE(orbtest::WriteByte(orbtest::kChildOut, 'r'));
    }
  }
}

TEST(FileAccessCrash, AKilledRewriteLeavesOneWholeState) {
  test_support::TempFolder temp;
  auto platform = Platform(temp.Path());
  CUserSession session(*platform);
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<DWORD> after(0, 30);
  int records = 0;
  for (int kill = 0; kill < kKills; ++kill) {
    SCOPED_TRACE("kill " + std::to_string(kill));
    {
      orbtest::ChildProcess child("FileAccessCrashChild.RewriteForever",
                                  {std::string(kDirVariable) + "=" + temp.Path().string()});
      ASSERT_GT(child.pid(), 0);
      ASSERT_EQ(child.Receive(kPatient), 'r');
      Sleep(after(random));
      ASSERT_EQ(::kill(child.pid(), SIGKILL), 0);
      EXPECT_EQ(child.Wait(), -1);
    }
    CFileAccess file(session);
    ASSERT_EQ(file.Open(u"state.dat", kFileModeRead, u"phone"), S_OK);
    SyncAnchorState header;
    ASSERT_EQ(file.GetHeader(&header), S_OK);
    std::vector<SyncItemRecord> loaded;
    ASSERT_EQ(file.LoadRecords(&loaded), S_OK) << "rewrite " << header.sessionCounter;
    EXPECT_EQ(loaded, RecordsOf(header.sessionCounter));
    records += static_cast<int>(loaded.size());
    if (HasFailure()) break;
  }
  std::printf("state file crash campaign: %d rewriters killed, %d records checked\n", kKills,
              records);
  RecordProperty("records_checked", records);
}

}  // namespace
}  // namespace orbpim
