// Named events across processes: one event per name for every process that has it open.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "platform/clock.h"
#include "platform/sync.h"
#include "testing/child_process.h"

namespace {

namespace fs = std::filesystem;

constexpr DWORD kPatient = 500000;  // clock ms: 10 s real at speed 50
constexpr DWORD kBrief = 2000;      // clock ms: 40 ms real, for waits meant to time out

using Handle = platform::UniqueHandle;

const char16_t kManual[] = u"Global\\orb-named-event-test-manual";
const char16_t kAuto[] = u"Global\\orb-named-event-test-auto";

class NamedEventTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PlatformSetClockSpeed(50);
    char pattern[] = "/tmp/orb-named-event-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    runtime_ = pattern;
    ::setenv("ORB_RUNTIME_DIR", runtime_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("ORB_RUNTIME_DIR");
    std::error_code ec;
    fs::remove_all(runtime_, ec);
    PlatformSetClockSpeed(1);
  }

  static std::unique_ptr<orbtest::ChildProcess> StartChild(const char* mode) {
    return std::make_unique<orbtest::ChildProcess>(
        "NamedEventChild.Run",
        std::vector<std::string>{std::string("ORB_TEST_EVENT_MODE=") + mode, "ORB_CLOCK_SPEED=50"});
  }

  fs::path runtime_;
};

// The helper a child runs. ORB_TEST_EVENT_MODE:
//   "hold":  creates both events (manual: not set, auto: not set) and sends 'H'; then for
//            each command byte: 'S' sets the manual one, 'R' resets it, 'A' sets the auto
//            one, 'w' waits for the manual one and 'a' for the auto one (answering 'Y' or
//            'N'); ends when its input closes.
//   "open":  sends 'Y' if OpenEventW finds the manual event, else 'N'.
TEST(NamedEventChild, Run) {
  if (!orbtest::IsChild()) GTEST_SKIP() << "runs only as the child of NamedEventTest";
  const std::string mode = std::getenv("ORB_TEST_EVENT_MODE");
  if (mode == "open") {
    HANDLE h = OpenEventW(0, FALSE_, kManual);
    orbtest::WriteByte(orbtest::kChildOut, h != nullptr ? 'Y' : 'N');
    if (h) CloseHandle(h);
    return;
  }
  HANDLE manual = CreateEventW(nullptr, TRUE_, FALSE_, kManual);
  HANDLE autoReset = CreateEventW(nullptr, FALSE_, FALSE_, kAuto);
  ASSERT_NE(manual, nullptr);
  ASSERT_NE(autoReset, nullptr);
  orbtest::WriteByte(orbtest::kChildOut, 'H');
  for (int c; (c = orbtest::ReadByte(orbtest::kChildIn, kPatient)) >= 0;) {
    switch (c) {
      case 'S': SetEvent(manual); break;
      case 'R': ResetEvent(manual); break;
      case 'A': SetEvent(autoReset); break;
      case 'w':
      case 'a': {
        DWORD r = WaitForSingleObject(c == 'w' ? manual : autoReset, kPatient);
        orbtest::WriteByte(orbtest::kChildOut, r == WAIT_OBJECT_0 ? 'Y' : 'N');
        break;
      }
      default: break;
    }
    orbtest::WriteByte(orbtest::kChildOut, '.');  // the command is done
  }
  CloseHandle(manual);
  CloseHandle(autoReset);
}

// Sends one command and waits until the child has done it.
void Command(orbtest::ChildProcess& child, char c) {
  ASSERT_TRUE(child.Send(c));
  if (c == 'w' || c == 'a') return;  // the answer comes when the wait ends
  ASSERT_EQ(child.Receive(kPatient), '.');
}

TEST_F(NamedEventTest, SetInOneProcessIsSeenInTheOther) {
  auto child = StartChild("hold");
  ASSERT_EQ(child->Receive(kPatient), 'H');

  SetLastError(0);
  Handle manual(CreateEventW(nullptr, FALSE_, TRUE_, kManual));  // its arguments no longer count
  ASSERT_NE(manual, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_EQ(WaitForSingleObject(manual.get(), kBrief), WAIT_TIMEOUT);
  Command(*child, 'S');
  EXPECT_EQ(WaitForSingleObject(manual.get(), kPatient), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(manual.get(), 0), WAIT_OBJECT_0);  // manual: stays set
  Command(*child, 'R');
  EXPECT_EQ(WaitForSingleObject(manual.get(), kBrief), WAIT_TIMEOUT);

  // And the other way round: the child waits, this process sets.
  ASSERT_TRUE(child->Send('w'));
  Sleep(kBrief);
  ASSERT_EQ(SetEvent(manual.get()), TRUE_);
  EXPECT_EQ(child->Receive(kPatient), 'Y');
  EXPECT_EQ(child->Receive(kPatient), '.');
}

TEST_F(NamedEventTest, ManualEventSetAndResetAtOnceStillReleasesWaitersElsewhere) {
  auto child = StartChild("hold");
  ASSERT_EQ(child->Receive(kPatient), 'H');
  Handle manual(OpenEventW(0, FALSE_, kManual));
  ASSERT_NE(manual, nullptr);
  // The child is waiting (it looks at the file only now and then); a set followed at once by
  // a reset happens between two of its looks, and must release it all the same.
  ASSERT_TRUE(child->Send('w'));
  Sleep(kBrief);
  ASSERT_EQ(SetEvent(manual.get()), TRUE_);
  ASSERT_EQ(ResetEvent(manual.get()), TRUE_);
  EXPECT_EQ(child->Receive(kPatient), 'Y');
  EXPECT_EQ(child->Receive(kPatient), '.');
}

TEST_F(NamedEventTest, AutoResetEventIsTakenByOneWaiterOnly) {
  auto child = StartChild("hold");
  ASSERT_EQ(child->Receive(kPatient), 'H');
  Handle autoReset(OpenEventW(0, FALSE_, kAuto));
  ASSERT_NE(autoReset, nullptr);
  Command(*child, 'A');
  EXPECT_EQ(WaitForSingleObject(autoReset.get(), kPatient), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(autoReset.get(), kBrief), WAIT_TIMEOUT);  // taken
  // Taken by the child: this process's wait-any then finds it reset.
  Command(*child, 'A');
  ASSERT_TRUE(child->Send('a'));
  EXPECT_EQ(child->Receive(kPatient), 'Y');
  EXPECT_EQ(child->Receive(kPatient), '.');
  EXPECT_EQ(WaitForSingleObject(autoReset.get(), kBrief), WAIT_TIMEOUT);
}

TEST_F(NamedEventTest, NameIsFreeOnceEveryProcessHasClosedIt) {
  {
    auto child = StartChild("hold");
    ASSERT_EQ(child->Receive(kPatient), 'H');
    Command(*child, 'S');
    EXPECT_EQ(StartChild("open")->Receive(kPatient), 'Y');
    child->CloseInput();
    EXPECT_EQ(child->Wait(), 0);
  }
  // The child's file is still there, but nobody has the event open: not found, and a new
  // create starts afresh with its own arguments.
  SetLastError(0);
  EXPECT_EQ(OpenEventW(0, FALSE_, kManual), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(StartChild("open")->Receive(kPatient), 'N');
  Handle fresh(CreateEventW(nullptr, TRUE_, FALSE_, kManual));
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(GetLastError(), 0u);
  EXPECT_EQ(WaitForSingleObject(fresh.get(), 0), WAIT_TIMEOUT);  // not the old set state
  EXPECT_EQ(StartChild("open")->Receive(kPatient), 'Y');
}

TEST_F(NamedEventTest, WaitAnyMixesThisProcessAndOthers) {
  auto child = StartChild("hold");
  ASSERT_EQ(child->Receive(kPatient), 'H');
  Handle stop(CreateEventW(nullptr, TRUE_, FALSE_, nullptr));
  Handle manual(OpenEventW(0, FALSE_, kManual));
  Handle autoReset(OpenEventW(0, FALSE_, kAuto));
  HANDLE all[] = {stop.get(), manual.get(), autoReset.get()};
  Command(*child, 'A');
  EXPECT_EQ(WaitForMultipleObjects(3, all, FALSE_, kPatient), WAIT_OBJECT_0 + 2);
  std::thread setter([&] {
    Sleep(kBrief);
    SetEvent(stop.get());
  });
  EXPECT_EQ(WaitForMultipleObjects(3, all, FALSE_, kPatient), WAIT_OBJECT_0);
  setter.join();
}

}  // namespace
