// The converter library's loader: the reference count, the watcher and its two global events.
#include "versit_converter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "contact_groups_handler.h"
#include "contacts_handler.h"
#include "cache_test_support.h"
#include "orbpim/result_codes.h"
#include "platform/sync.h"
#include "testing/child_process.h"
#include "testing/wait.h"

namespace orbpim {
namespace {

using test::Bytes;
using test::CacheTest;

constexpr char16_t kUnload[] = u"Global\\9D14093C-8B2C-49aa-A328-35C1BDB2BC15";
constexpr char16_t kReload[] = u"Global\\8427ACED-9495-4cb7-A13D-B98012DF6654";
constexpr DWORD kPatient = 500000;  // clock ms: 10 s real at speed 50

const std::string kCard = "BEGIN:VCARD\r\nVERSION:2.1\r\nN:Doe;John\r\nEND:VCARD\r\n";

bool HasEventFiles(const std::filesystem::path& runtime) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(runtime, ec))
    if (e.path().filename().string().rfind("event-", 0) == 0) return true;
  return false;
}

TEST_F(CacheTest, OneLoadForAllHandlers) {
  EXPECT_EQ(VcTerminate(0), ORB_E_NOT_READY);
  MOSAContactsDBHandler contacts;
  MOSAContactGroupsDBHandler groups;
  ASSERT_EQ(contacts.Open(Path("c.db").c_str()), S_OK);
  ASSERT_EQ(groups.Open(Path("g.db").c_str()), S_OK);
  EXPECT_TRUE(VcIsLoaded());
  EXPECT_EQ(VcReferenceCount(), 2u);
  EXPECT_EQ(contacts.Close(), S_OK);
  EXPECT_TRUE(VcIsLoaded());
  EXPECT_EQ(contacts.Close(), ORB_E_NOT_READY);  // its reference is already given back
  EXPECT_EQ(VcReferenceCount(), 1u);
  EXPECT_EQ(groups.Close(), S_OK);
  EXPECT_FALSE(VcIsLoaded());
  // With "Options" bit 0 set (the fixture's default) there is no watcher and no event.
  EXPECT_FALSE(VcWatcherRunning());
  EXPECT_FALSE(HasEventFiles(dir_ / "runtime"));
  EXPECT_EQ(VcValidate(kVcContentContact, nullptr), ORB_E_NOT_READY);
}

// Signals one of the converter's events from another process.
TEST(VersitEventChild, Signal) {
  if (!orbtest::IsChild()) GTEST_SKIP() << "runs only as the child of a converter test";
  HANDLE h = OpenEventW(0, FALSE_, std::getenv("ORB_TEST_EVENT")[0] == 'u' ? kUnload : kReload);
  orbtest::WriteByte(orbtest::kChildOut, h != nullptr && SetEvent(h) ? 'S' : 'N');
  if (h) CloseHandle(h);
}

class WatcherTest : public test::CacheTest {
 protected:
  void SetUp() override {
    CacheTest::SetUp();
    test::SetRegistryDword(u"Options", 0);
    ASSERT_EQ(contacts_.Open(Path("MOSAContact.db").c_str()), S_OK);
    ASSERT_TRUE(VcWatcherRunning());
  }
  void TearDown() override {
    EXPECT_EQ(contacts_.Close(), S_OK);
    EXPECT_FALSE(VcWatcherRunning());
    CacheTest::TearDown();
  }
  HRESULT Insert(LONGLONG uid) {
    std::vector<BYTE> bytes = Bytes(kCard);
    ItemRecord r = test::Item(uid, 0, bytes);
    return contacts_.InsertItem(uid, &r);
  }
  // Inserts until the result is `expected` (the watcher acts on its own thread).
  bool InsertUntil(HRESULT expected) {
    LONGLONG uid = 1000;
    return orbtest::WaitUntil([&] { return Insert(uid++) == expected; }, kPatient);
  }
  static char SignalFromAnotherProcess(const char* which) {
    orbtest::ChildProcess child("VersitEventChild.Signal",
                                {std::string("ORB_TEST_EVENT=") + which, "ORB_CLOCK_SPEED=50"});
    return static_cast<char>(child.Receive(kPatient));
  }

  MOSAContactsDBHandler contacts_;
};

TEST_F(WatcherTest, UnloadAndReloadWhileADatabaseIsOpen) {
  ASSERT_EQ(Insert(1), S_OK);
  HANDLE unload = CreateEventW(nullptr, TRUE_, FALSE_, kUnload);
  ASSERT_NE(unload, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));  // the watcher's
  ASSERT_EQ(SetEvent(unload), TRUE_);
  CloseHandle(unload);
  ASSERT_TRUE(InsertUntil(ORB_E_NOT_READY));
  EXPECT_FALSE(VcIsLoaded());
  EXPECT_EQ(VcReferenceCount(), 1u);  // the reference stays
  // Reloaded by another program's signal.
  ASSERT_EQ(SignalFromAnotherProcess("reload"), 'S');
  ASSERT_TRUE(InsertUntil(S_OK));
  // And unloaded again the same way.
  ASSERT_EQ(SignalFromAnotherProcess("unload"), 'S');
  ASSERT_TRUE(InsertUntil(ORB_E_NOT_READY));
  ASSERT_EQ(SignalFromAnotherProcess("reload"), 'S');
  ASSERT_TRUE(InsertUntil(S_OK));
}

// Handlers opening, using and closing on several threads while the watcher unloads and
// reloads: every call returns, nothing is freed under a call, and the count ends at one.
TEST_F(WatcherTest, ConcurrentUseWhileTheWatcherWorks) {
  HANDLE unload = CreateEventW(nullptr, TRUE_, FALSE_, kUnload);
  HANDLE reload = CreateEventW(nullptr, TRUE_, FALSE_, kReload);
  std::atomic<bool> done{false};
  std::thread toggler([&] {
    while (!done) {
      SetEvent(unload);
      Sleep(30);
      SetEvent(reload);
      Sleep(30);
    }
  });
  std::vector<std::thread> users;
  for (int t = 0; t < 3; ++t) {
    users.emplace_back([&, t] {
      std::vector<BYTE> bytes = Bytes(kCard);
      VcInputDescriptor in{sizeof(VcInputDescriptor), 0, static_cast<std::uint32_t>(bytes.size()),
                           bytes.data()};
      for (int i = 0; i < 100; ++i) {
        HRESULT init = VcInitialize(kConverterFlags, 0);
        HRESULT v = VcValidate(kVcContentContact, &in);
        // A call already under way when the watcher terminates the library gets the
        // library's own answer to that.
        EXPECT_TRUE(v == S_OK || v == ORB_E_NOT_READY || v == VC_E_NOT_INITIALIZED) << std::hex << v;
        VcResult result;
        HRESULT c = VcConvertFrom(kVcContentContact, &in, &result);
        EXPECT_TRUE(c == S_OK || c == ORB_E_NOT_READY || c == VC_E_NOT_INITIALIZED) << std::hex << c;
        if (c == S_OK) {
          EXPECT_EQ(result.contact().structuredCount, 1) << t;
        }
        EXPECT_EQ(result.Reset(), S_OK);
        if (SUCCEEDED(init)) {
          EXPECT_EQ(VcTerminate(0), S_OK);
        }
      }
    });
  }
  for (auto& u : users) u.join();
  done = true;
  toggler.join();
  CloseHandle(unload);
  CloseHandle(reload);
  EXPECT_EQ(VcReferenceCount(), 1u);
}

}  // namespace
}  // namespace orbpim
