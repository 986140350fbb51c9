// Two store objects in two processes create the same phone's fresh database and write it at
// the same time: the
// database mutex, named after the device folder and the file, keeps their batches apart and
// nothing is lost. The second process is this test executable started again
// (testing/child_process.h).
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "access/store_ids.h"
#include "cache/db_common.h"
#include "db_common_test_support.h"
#include "orbpim/result_codes.h"
#include "platform/registry.h"
#include "testing/child_process.h"

namespace orbpim {
namespace {

using test::DBCommonTest;
using test::kPhone;
using test::Peer;

constexpr int kBursts = 12;
constexpr int kPerBurst = 25;
constexpr LONGLONG kChildFirstUid = 100001;
// Both processes run their clocks at this speed. Not faster: the two really contend for the
// database, and the busy rule's waits must stay long enough in real time for a loaded
// machine to let the other process finish its transaction.
constexpr double kClockSpeed = 5;
constexpr DWORD kPatient = 1000000;  // clock ms: 200 s real at kClockSpeed
constexpr char kDirVariable[] = "ORB_DB_COMMON_TEST_DIR";

std::string Event(LONGLONG uid) {
  return "BEGIN:VCALENDAR\r\nVERSION:1.0\r\nBEGIN:VEVENT\r\nSUMMARY:Item " + std::to_string(uid) +
         "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

// Posts bursts of items with uids from `first` on, each burst flushed and one item read back.
void WriteBursts(CMOSADBCommon& store, LONGLONG first) {
  LONGLONG uid = first;
  for (int burst = 0; burst < kBursts; ++burst) {
    for (int i = 0; i < kPerBurst; ++i, ++uid) {
      const std::string text = Event(uid);
      ASSERT_EQ(store.PostItem(uid, 0, std::vector<BYTE>(text.begin(), text.end()), 0, false),
                S_OK);
    }
    ASSERT_EQ(store.FlushAndWait(), S_OK);
    DWORD folder = 0, length = 0;
    HeapBlock data;
    ASSERT_EQ(store.ReadItem(uid - 1, &folder, &length, &data, nullptr), S_OK);
  }
}

// The child's half: started by the test below, skipped in ordinary runs.
TEST(DBCommonChild, Write) {
  if (!orbtest::IsChild()) GTEST_SKIP() << "runs only as the child of TwoProcessesLoseNothing";
  const char* dir = std::getenv(kDirVariable);
  ASSERT_NE(dir, nullptr);
  const test::fs::path folder(dir);
  ASSERT_EQ(PlatformRegistrySetDirectory((folder / "registry").c_str()), ERROR_SUCCESS);
  auto platform = test::AliceSession(folder);
  CUserSession session(*platform);
  {
    CMOSADBCommon store(session);
    ASSERT_EQ(store.InitStore(kStoreCalendar, kPhone, false, false, 0), S_OK);
    ASSERT_TRUE(orbtest::WriteByte(orbtest::kChildOut, 'r'));
    ASSERT_EQ(orbtest::ReadByte(orbtest::kChildIn, kPatient), 'g');
    ASSERT_EQ(store.EnsureOpen(0), S_OK);
    WriteBursts(store, kChildFirstUid);
  }
  ASSERT_TRUE(orbtest::WriteByte(orbtest::kChildOut, 'd'));
  PlatformRegistrySetDirectory(nullptr);
}

TEST_F(DBCommonTest, TwoProcessesLoseNothing) {
  PlatformSetClockSpeed(kClockSpeed);
  // No database yet: both processes create the same fresh file at the same moment, then write.
  orbtest::ChildProcess child(
      "DBCommonChild.Write",
      {std::string(kDirVariable) + "=" + dir_.string(),
       "ORB_CLOCK_SPEED=" + std::to_string(kClockSpeed)});
  ASSERT_GT(child.pid(), 0);
  {
    ASSERT_EQ(child.Receive(kPatient), 'r');
    ASSERT_TRUE(child.Send('g'));
    auto store = MakeStore(kStoreCalendar);
    WriteBursts(*store, 1);
    ASSERT_EQ(child.Receive(kPatient), 'd');
    store.reset();
  }
  EXPECT_EQ(child.Wait(), 0);

  Peer peer = PeerOf(kStoreCalendar);
  EXPECT_EQ(peer.Rows("pragma integrity_check"), std::vector<std::string>{"ok"});
  std::set<std::string> expected;
  for (int i = 0; i < kBursts * kPerBurst; ++i) {
    expected.insert(std::to_string(1 + i));
    expected.insert(std::to_string(kChildFirstUid + i));
  }
  const auto rows = peer.Rows("select uid from calendar_data");
  EXPECT_EQ(std::set<std::string>(rows.begin(), rows.end()), expected);
  const auto logged = peer.Rows("select uid from changelog_data_ex where operation=1 and item=4");
  EXPECT_EQ(std::set<std::string>(logged.begin(), logged.end()), expected);
  EXPECT_EQ(logged.size(), expected.size());
  // Every item's bytes as written.
  EXPECT_EQ(
      peer.Count("select uid from calendar_data where binary_data_length != length(binary_data)"),
      0);
}

}  // namespace
}  // namespace orbpim
