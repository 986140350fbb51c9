// Named mutexes: one object per name in the process, exclusive across processes through a
// lock file in the runtime folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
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

const char16_t kSharedName[] = u"Global\\orb-named-mutex-test";

// Each test gets its own runtime folder (inside a temporary parent that should hold
// nothing else).
class NamedMutexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PlatformSetClockSpeed(50);
    char pattern[] = "/tmp/orb-named-mutex-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    parent_ = pattern;
    runtime_ = parent_ / "runtime";
    ::setenv("ORB_RUNTIME_DIR", runtime_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("ORB_RUNTIME_DIR");
    std::error_code ec;
    fs::remove_all(parent_, ec);
    PlatformSetClockSpeed(1);
  }

  std::set<std::string> RuntimeFiles() const {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(runtime_, ec))
      names.insert(e.path().filename().string());
    return names;
  }

  fs::path parent_;
  fs::path runtime_;
};

TEST_F(NamedMutexTest, TwoCreatesShareOneMutex) {
  SetLastError(ERROR_ACCESS_DENIED);
  Handle first(CreateMutexW(nullptr, TRUE_, kSharedName));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(GetLastError(), 0u);
  Handle second(CreateMutexW(nullptr, FALSE_, kSharedName));
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  Handle opened(OpenMutexW(0, FALSE_, kSharedName));
  ASSERT_NE(opened, nullptr);

  // Owned through the first handle: recursive through the others, closed to other threads.
  EXPECT_EQ(WaitForSingleObject(second.get(), 0), WAIT_OBJECT_0);
  std::thread([&] { EXPECT_EQ(WaitForSingleObject(opened.get(), kBrief), WAIT_TIMEOUT); }).join();
  EXPECT_EQ(ReleaseMutex(opened.get()), TRUE_);
  EXPECT_EQ(ReleaseMutex(first.get()), TRUE_);
  std::thread([&] {
    EXPECT_EQ(WaitForSingleObject(opened.get(), 0), WAIT_OBJECT_0);
    EXPECT_EQ(ReleaseMutex(second.get()), TRUE_);
  }).join();
}

TEST_F(NamedMutexTest, RuntimeFolderIsPrivate) {
  Handle m(CreateMutexW(nullptr, FALSE_, kSharedName));
  ASSERT_NE(m, nullptr);
  struct stat st {};
  ASSERT_EQ(::lstat(runtime_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(NamedMutexTest, RuntimeFolderThatIsALinkIsRefused) {
  fs::create_directory(parent_ / "elsewhere");
  fs::create_directory_symlink(parent_ / "elsewhere", runtime_);
  SetLastError(0);
  EXPECT_EQ(CreateMutexW(nullptr, FALSE_, kSharedName), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_TRUE(fs::is_empty(parent_ / "elsewhere"));
  Handle unnamed(CreateMutexW(nullptr, FALSE_, nullptr));  // needs no folder
  EXPECT_NE(unnamed, nullptr);
}

TEST_F(NamedMutexTest, EveryNameGetsItsOwnFileInsideTheRuntimeFolder) {
  const std::u16string longName(1000, u'x');
  const std::u16string names[] = {
      u"../escape",
      u"..\\..\\escape",
      u"/etc/passwd",
      u"a/b",
      u"a\\b",
      u"a%005Cb",
      u"a_b",
      u"..",
      u".",
      u"\u00e9t\u00e9",
      longName,
      longName + u"y",
      u"Local\\orbpim\\device 1\\contacts.db",
  };
  std::vector<Handle> held;
  for (const auto& name : names) {
    held.emplace_back(CreateMutexW(nullptr, FALSE_, name.c_str()));
    ASSERT_NE(held.back(), nullptr);
  }
  std::set<std::string> files = RuntimeFiles();
  EXPECT_EQ(files.size(), std::size(names));  // no two names share a lock file
  for (const auto& f : files) {
    EXPECT_EQ(f.rfind("mutex-", 0), 0u) << f;
    EXPECT_LE(f.size(), 255u) << f;
  }
  // Nothing was made beside the runtime folder.
  std::set<std::string> besides;
  for (const auto& e : fs::directory_iterator(parent_))
    besides.insert(e.path().filename().string());
  EXPECT_EQ(besides, std::set<std::string>{"runtime"});
}

// The helper a child runs. ORB_TEST_MUTEX_MODE:
//   "hold": takes the mutex, sends 'H', then on 'R' releases it (sends 'r'); ends, still
//           holding it unless told to release, when its input closes.
//   "probe": sends 'Y' if it could take the mutex at once, else 'N'.
TEST(NamedMutexChild, Run) {
  if (!orbtest::IsChild()) GTEST_SKIP() << "runs only as the child of NamedMutexTest";
  const char* mode = std::getenv("ORB_TEST_MUTEX_MODE");
  ASSERT_NE(mode, nullptr);
  HANDLE m = CreateMutexW(nullptr, FALSE_, kSharedName);
  ASSERT_NE(m, nullptr);
  if (std::string(mode) == "probe") {
    orbtest::WriteByte(orbtest::kChildOut, WaitForSingleObject(m, 0) == WAIT_OBJECT_0 ? 'Y' : 'N');
    return;
  }
  ASSERT_EQ(WaitForSingleObject(m, kPatient), WAIT_OBJECT_0);
  orbtest::WriteByte(orbtest::kChildOut, 'H');
  while (orbtest::ReadByte(orbtest::kChildIn, kPatient) == 'R') {
    ReleaseMutex(m);
    orbtest::WriteByte(orbtest::kChildOut, 'r');
  }
}

class CrossProcessTest : public NamedMutexTest {
 protected:
  static std::unique_ptr<orbtest::ChildProcess> StartChild(const char* mode) {
    return std::make_unique<orbtest::ChildProcess>(
        "NamedMutexChild.Run",
        std::vector<std::string>{std::string("ORB_TEST_MUTEX_MODE=") + mode, "ORB_CLOCK_SPEED=50"});
  }
  static char Probe() {
    auto child = StartChild("probe");
    return static_cast<char>(child->Receive(kPatient));
  }
};

TEST_F(CrossProcessTest, ChildHoldsTheMutexUntilItEnds) {
  auto child = StartChild("hold");
  ASSERT_GT(child->pid(), 0);
  ASSERT_EQ(child->Receive(kPatient), 'H');
  Handle m(CreateMutexW(nullptr, FALSE_, kSharedName));
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(GetLastError(), 0u);  // a new object in this process
  EXPECT_EQ(WaitForSingleObject(m.get(), kBrief), WAIT_TIMEOUT);
  // The child ends without releasing it; its file lock goes with it, so this process sees
  // a free mutex, not an abandoned one.
  child->CloseInput();
  EXPECT_EQ(child->Wait(), 0);
  EXPECT_EQ(WaitForSingleObject(m.get(), kPatient), WAIT_OBJECT_0);
  EXPECT_EQ(ReleaseMutex(m.get()), TRUE_);
}

TEST_F(CrossProcessTest, WaiterGetsTheMutexWhenTheChildReleasesIt) {
  auto child = StartChild("hold");
  ASSERT_EQ(child->Receive(kPatient), 'H');
  Handle m(CreateMutexW(nullptr, FALSE_, kSharedName));
  ASSERT_NE(m, nullptr);
  ASSERT_TRUE(child->Send('R'));
  EXPECT_EQ(WaitForSingleObject(m.get(), kPatient), WAIT_OBJECT_0);
  EXPECT_EQ(child->Receive(kPatient), 'r');
  EXPECT_EQ(ReleaseMutex(m.get()), TRUE_);
}

TEST_F(CrossProcessTest, InitialOwnershipIsRefusedWhileAnotherProcessHoldsIt) {
  auto child = StartChild("hold");
  ASSERT_EQ(child->Receive(kPatient), 'H');
  Handle m(CreateMutexW(nullptr, TRUE_, kSharedName));
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_EQ(ReleaseMutex(m.get()), FALSE_);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_OWNER));
}

TEST_F(CrossProcessTest, OwnerInThisProcessExcludesOtherProcesses) {
  Handle m(CreateMutexW(nullptr, FALSE_, kSharedName));
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(Probe(), 'Y');
  // Owned by another thread of this process, then recursively by this one.
  Handle taken(CreateEventW(nullptr, TRUE_, FALSE_, nullptr)),
      done(CreateEventW(nullptr, TRUE_, FALSE_, nullptr));
  std::thread owner([&] {
    WaitForSingleObject(m.get(), 0);
    SetEvent(taken.get());
    WaitForSingleObject(done.get(), kPatient);
    ReleaseMutex(m.get());
  });
  ASSERT_EQ(WaitForSingleObject(taken.get(), kPatient), WAIT_OBJECT_0);
  EXPECT_EQ(Probe(), 'N');
  SetEvent(done.get());
  owner.join();
  EXPECT_EQ(Probe(), 'Y');
  ASSERT_EQ(WaitForSingleObject(m.get(), 0), WAIT_OBJECT_0);
  ASSERT_EQ(WaitForSingleObject(m.get(), 0), WAIT_OBJECT_0);
  EXPECT_EQ(ReleaseMutex(m.get()), TRUE_);
  EXPECT_EQ(Probe(), 'N');  // one level still owned
  EXPECT_EQ(ReleaseMutex(m.get()), TRUE_);
  EXPECT_EQ(Probe(), 'Y');
  // A thread that ends owning it abandons it in this process and frees it for the others.
  std::thread([&] { WaitForSingleObject(m.get(), 0); }).join();
  EXPECT_EQ(Probe(), 'Y');
  EXPECT_EQ(WaitForSingleObject(m.get(), 0), WAIT_ABANDONED_0);
  EXPECT_EQ(ReleaseMutex(m.get()), TRUE_);
}

}  // namespace
