/*
 * Checks how a service finds the interactive user, acts as that user and settles on the data
 * folder to use, including the cache and the folders for single devices. Each test starts with a
 * scripted platform that knows a service, Alice and Bob, and with Alice's explorer.exe in the one
 * active session; it then changes the script and calls the session object. Three observations
 * carry most checks: the number of process lists shows whether the cache answered, the acting user
 * shows whether impersonation ended, and the recorded directories show who made them. Folders are
 * real ones below a temporary folder.
 */
#include "runtime/user_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orbpim/result_codes.h"
#include "platform/registry.h"
#include "runtime/testing/scripted_session_platform.h"
#include "runtime/testing/temp_folder.h"
#include "runtime/testing/test_thread.h"

namespace orbpim {
namespace {

namespace fs = std::filesystem;
using test_support::ScriptedProcess;
using test_support::ScriptedSessionPlatform;
using test_support::ScriptedUser;
using test_support::TempFolder;
using test_support::TestThread;

constexpr std::uint32_t kService = 0;  // the process's own identity
constexpr std::uint32_t kAlice = 1000;
constexpr std::uint32_t kBob = 1001;

class UserSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Puts the registry below the temporary folder, so a shell value on the machine or from
    // another test does not change the search.
    ASSERT_EQ(PlatformRegistrySetDirectory((temp_.Path() / "registry").c_str()), ERROR_SUCCESS);
    platform_ = std::make_unique<ScriptedSessionPlatform>(ScriptedUser{
        kService, 0, u"service", temp_.U16("service/data"), temp_.U16("service/state")});
    platform_->AddUser({kAlice, 100, u"alice", temp_.U16("alice/data"), temp_.U16("alice/state")});
    platform_->AddUser({kBob, 100, u"bob", temp_.U16("bob/data"), temp_.U16("bob/state")});
    // Only the all-users folder exists beforehand. The users' folders are left out, so tests can
    // see that a lookup makes them.
    fs::create_directories(temp_.Path() / "common");
    platform_->SetCommonFolder(temp_.U16("common"));
    platform_->SetSessions(std::vector<TerminalSession>{{1, true}});
    platform_->SetProcesses({{100, 1, u"explorer.exe", kAlice}});
    session_ = std::make_unique<CUserSession>(*platform_);
  }
  // Runs before the fixture's members are destroyed, so temp_ still exists when the registry
  // leaves its folder.
  void TearDown() override { PlatformRegistrySetDirectory(nullptr); }

  // Writes the Winlogon shell value that the search reads. For REG_DWORD the text is ignored and
  // four bytes of a number are stored. The assertions return from this helper only, so the calling
  // test goes on after a failure.
  void SetShellValue(DWORD type, const std::u16string& text) {
    platform::RegKey key;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE,
                              u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon", 0,
                              nullptr, 0, KEY_WRITE, nullptr, key.put(), nullptr),
              ERROR_SUCCESS);
    DWORD number = 7;
    const BYTE* data = type == REG_DWORD ? reinterpret_cast<const BYTE*>(&number)
                                         : reinterpret_cast<const BYTE*>(text.c_str());
    // The size is in bytes and includes the terminating NUL: "MyShell.exe" has 11 units, so (11 +
    // 1) * 2 = 24.
    DWORD size = type == REG_DWORD ? 4 : static_cast<DWORD>((text.size() + 1) * 2);
    ASSERT_EQ(RegSetValueExW(key.get(), u"Shell", 0, type, data, size), ERROR_SUCCESS);
  }

  // Data folders end in a slash, so tests can append a device name directly.
  std::u16string DataFolderOf(const std::string& base) const {
    return temp_.U16(base + "/Deskmate/");
  }

  TempFolder temp_;
  std::unique_ptr<ScriptedSessionPlatform> platform_;
  // Declared after platform_, which it works on, and therefore destroyed before it.
  std::unique_ptr<CUserSession> session_;
};

TEST_F(UserSessionTest, ServiceFindsTheLoggedOnUserAndCachesTheirFolder) {
  UserDataRecord record;
  // Any value that no process here has: the first lookup must replace it with 100 and the cached
  // one with 0.
  DWORD pid = 7;
  ASSERT_EQ(session_->GetUserDataFolderForProcess(&record, &pid), S_OK);
  EXPECT_EQ(record.dataFolder, DataFolderOf("alice/data"));
  EXPECT_EQ(record.userName, u"alice");
  EXPECT_EQ(pid, 100u);
  EXPECT_TRUE(fs::is_directory(temp_.Path() / "alice/data/Deskmate"));
  // Made as the user, and the thread is itself again.
  auto created = platform_->CreatedDirectories();
  ASSERT_FALSE(created.empty());
  // The parent alice/data is made by the folder query, which is not recorded, so the first entry
  // is the Deskmate folder.
  EXPECT_EQ(created.front().second, kAlice);
  EXPECT_EQ(platform_->ActingUserId(), kService);

  // The cache answers the next lookup: no process search, no process reported.
  const int queries = platform_->ProcessListQueries();
  UserDataRecord again;
  ASSERT_EQ(session_->GetUserDataFolderForProcess(&again, &pid), S_OK);
  EXPECT_EQ(again.dataFolder, record.dataFolder);
  EXPECT_EQ(again.userName, u"alice");
  EXPECT_EQ(pid, 0u);
  EXPECT_EQ(platform_->ProcessListQueries(), queries);
}

// One row of the search table. The defaults describe a failure, with no process id and the
// service's own identity, so failing rows can stop after the expected code.
struct SearchCase {
  const char* name;
  // nullopt makes the session query fail; an empty list would be a successful query without
  // sessions.
  std::optional<std::vector<TerminalSession>> sessions;
  std::vector<ScriptedProcess> processes;
  bool enumerationAvailable = true;
  bool snapshotFails = false;
  HRESULT expected = S_OK;
  // Stays 0 in the successful snapshot row too, since that path reports no process id.
  DWORD expectedPid = 0;
  std::uint32_t expectedUser = kService;
};

TEST_F(UserSessionTest, ProcessSearch) {
  const std::vector<TerminalSession> inactive{{1, false}};
  // In most rows the wrong process comes first, so that taking the first one would fail. With
  // sessions 1 inactive, 2 and 3 active, session 2 counts, and process 101 there wins over 100 in
  // session 3. With rundll32.exe before DeskMate.exe, 101 wins because the candidate names are
  // tried in order. The snapshot row reverses this: the first process that matches any candidate
  // wins.
  const std::vector<SearchCase> cases = {
      {"no active session: only session 0 can match",
       inactive,
       {{100, 1, u"explorer.exe", kAlice}, {101, 0, u"explorer.exe", kBob}},
       true,
       false,
       S_OK,
       101,
       kBob},
      {"no active session and no candidate in session 0",
       inactive,
       {{100, 1, u"explorer.exe", kAlice}, {101, 0, u"bash", kBob}},
       true,
       false,
       ORB_E_SYSTEM_CALL},
      {"session enumeration fails: session 0",
       std::nullopt,
       {{100, 1, u"explorer.exe", kAlice}, {101, 0, u"explorer.exe", kBob}},
       true,
       false,
       S_OK,
       101,
       kBob},
      {"the first active session counts",
       std::vector<TerminalSession>{{1, false}, {2, true}, {3, true}},
       {{100, 3, u"explorer.exe", kAlice}, {101, 2, u"explorer.exe", kBob}},
       true,
       false,
       S_OK,
       101,
       kBob},
      {"candidate order before process order",
       std::nullopt,
       {{100, 0, u"rundll32.exe", kAlice}, {101, 0, u"DeskMate.exe", kBob}},
       true,
       false,
       S_OK,
       101,
       kBob},
      {"image names match as substrings in any case",
       std::nullopt,
       {{100, 0, u"bash", kAlice}, {101, 0, u"MyExplorer.EXE", kBob}},
       true,
       false,
       S_OK,
       101,
       kBob},
      {"a process that cannot be opened is passed over",
       std::nullopt,
       {{100, 0, u"explorer.exe", kAlice, /*canOpen=*/false}, {101, 0, u"dmsync2.exe", kBob}},
       true,
       false,
       S_OK,
       101,
       kBob},
      {"a token that cannot be opened fails",
       std::nullopt,
       {{100, 0, u"explorer.exe", kAlice, true, /*tokenOpens=*/false}},
       true,
       false,
       ORB_E_SYSTEM_CALL},
      {"snapshot: process order, any session, no id",
       std::nullopt,
       {{100, 5, u"keltomserver.exe", kAlice}, {101, 7, u"explorer.exe", kBob}},
       false,
       false,
       S_OK,
       0,
       kAlice},
      {"snapshot fails",
       std::nullopt,
       {{100, 0, u"explorer.exe", kAlice}},
       false,
       true,
       ORB_E_SYSTEM_CALL},
      {"snapshot is empty", std::nullopt, {}, false, false, ORB_E_SYSTEM_CALL},
  };
  for (const SearchCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one platform, so every setting is written each time; otherwise a failure
    // scripted in one row would carry over to the next.
    platform_->SetSessions(c.sessions);
    platform_->SetProcesses(c.processes);
    platform_->SetProcessEnumerationAvailable(c.enumerationAvailable);
    platform_->SetSnapshotFails(c.snapshotFails);
    UserToken token;
    // Matches no row, so a search that leaves the output unwritten is noticed, even where 0 is
    // expected.
    DWORD pid = 12345;
    EXPECT_EQ(session_->ImpersonateInteractiveUser(&token, &pid), c.expected);
    EXPECT_EQ(pid, c.expectedPid);
    EXPECT_EQ(platform_->ActingUserId(), c.expectedUser);
    if (SUCCEEDED(c.expected)) {
      EXPECT_EQ(token.userId, c.expectedUser);
    }
    // Also called after rows that failed: with no impersonation to end, it must still succeed.
    EXPECT_EQ(session_->StopImpersonating(), S_OK);
  }
}

TEST_F(UserSessionTest, WinlogonShellValueChoosesTheFirstCandidate) {
  // Both processes run in the active session, so the process id found tells which name was tried
  // first.
  platform_->SetProcesses({{100, 1, u"explorer.exe", kAlice}, {101, 1, u"myshell.exe", kBob}});
  struct Case {
    const char* name;
    DWORD type;
    std::u16string value;
    DWORD expectedPid;
  };
  // Only a usable string changes the order; the other rows fall back to explorer.exe and so to
  // process 100. The last value has 11 + 120 = 131 characters, and it must be passed over as a
  // whole.
  const std::vector<Case> cases = {
      {"another shell comes first", REG_SZ, u"MyShell.exe", 101},
      {"the standard shell in another case", REG_SZ, u"Explorer.exe", 100},
      {"an empty value", REG_SZ, u"", 100},
      {"a value of another type", REG_DWORD, u"", 100},
      {"a value longer than its buffer", REG_SZ, u"myshell.exe" + std::u16string(120, u' '), 100},
  };
  DWORD pid = 0;
  // Has to come before the loop, because the first SetShellValue creates the key. It also shows
  // that the token output may be null.
  ASSERT_EQ(session_->ImpersonateInteractiveUser(nullptr, &pid), S_OK) << "no Winlogon key";
  EXPECT_EQ(pid, 100u);
  session_->StopImpersonating();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Overwrites both type and data of the same value, so nothing from the previous row is left.
    SetShellValue(c.type, c.value);
    ASSERT_EQ(session_->ImpersonateInteractiveUser(nullptr, &pid), S_OK);
    EXPECT_EQ(pid, c.expectedPid);
    session_->StopImpersonating();
  }
}

TEST_F(UserSessionTest, ImpersonateProcessUser) {
  platform_->SetProcesses({{100, 1, u"explorer.exe", kAlice},
                           {200, 1, u"client", kBob},
                           {300, 1, u"locked", kBob, true, /*tokenOpens=*/false}});
  struct Case {
    const char* name;
    DWORD pid;
    HRESULT expected;
    std::uint32_t expectedUser;
  };
  // The two failures are treated differently. Process 999 does not exist, so the interactive user
  // serves instead. Process 300 exists but its token does not open; falling back there would mean
  // acting as Alice for a process of Bob's.
  const std::vector<Case> cases = {
      {"that process's user", 200, S_OK, kBob},
      {"id 0: the interactive user", 0, S_OK, kAlice},
      {"a process that cannot be opened: the interactive user", 999, S_OK, kAlice},
      {"a token that cannot be opened: no fallback", 300, ORB_E_SYSTEM_CALL, kService},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Filled with nonzero values, so the failing row shows that the token is reset and not left as
    // it was.
    UserToken token{1, 2, 3};
    EXPECT_EQ(session_->ImpersonateProcessUser(&token, c.pid), c.expected);
    EXPECT_EQ(platform_->ActingUserId(), c.expectedUser);
    EXPECT_EQ(token.userId, SUCCEEDED(c.expected) ? c.expectedUser : 0u);
    session_->StopImpersonating();
  }
}

TEST_F(UserSessionTest, ImpersonationScopeEndsWithItsScope) {
  {
    ImpersonationScope scope(*session_);
    EXPECT_EQ(scope.Result(), S_OK);
    EXPECT_EQ(scope.Token().userId, kAlice);
    EXPECT_EQ(platform_->ActingUserId(), kAlice);
  }
  EXPECT_EQ(platform_->ActingUserId(), kService);
  platform_->SetProcesses({{100, 1, u"explorer.exe", kAlice}, {200, 1, u"client", kBob}});
  {
    // Naming process 200 selects Bob, although Alice is still the interactive user.
    ImpersonationScope scope(*session_, 200);
    EXPECT_EQ(platform_->ActingUserId(), kBob);
  }
  EXPECT_EQ(platform_->ActingUserId(), kService);
}

// An inner scope's end must not end the outer scope's impersonation: code that acts as the
// user calls helpers that impersonate on their own.
TEST_F(UserSessionTest, NestedScopesKeepTheOuterIdentity) {
  {
    ImpersonationScope outer(*session_);
    {
      ImpersonationScope inner(*session_);
      EXPECT_EQ(inner.Result(), S_OK);
      EXPECT_EQ(platform_->ActingUserId(), kAlice);
    }
    // The scripted platform keeps one identity per thread and a revert erases it. Had the inner
    // scope reverted, the service's id would show up here.
    EXPECT_EQ(platform_->ActingUserId(), kAlice);
  }
  EXPECT_EQ(platform_->ActingUserId(), kService);
  // An outer scope that failed leaves an inner one free to try.
  platform_->SetImpersonationFails(true);
  // Lives until the end of the test, so the scope below is really nested in one that failed.
  ImpersonationScope failed(*session_);
  EXPECT_NE(failed.Result(), S_OK);
  platform_->SetImpersonationFails(false);
  {
    ImpersonationScope inner(*session_);
    EXPECT_EQ(platform_->ActingUserId(), kAlice);
  }
  // The inner scope did the impersonating here, so it is the one that has to end it, even with the
  // failed outer scope still alive.
  EXPECT_EQ(platform_->ActingUserId(), kService);
}

TEST_F(UserSessionTest, ServesAnotherUserWhenTheInteractiveUserIsSomeoneElse) {
  EXPECT_TRUE(session_->ServesAnotherUser());
  // Asking the question must not leave the thread acting as Alice.
  EXPECT_EQ(platform_->ActingUserId(), kService);
  // The name bash matches no candidate, so the search ends without a user.
  platform_->SetProcesses({{100, 0, u"bash", kAlice}});
  EXPECT_FALSE(session_->ServesAnotherUser()) << "no interactive user to act for";
}

TEST_F(UserSessionTest, NoUserProcessGivesTheAllUsersFolderWithoutCachingIt) {
  platform_->SetProcesses({{100, 0, u"bash", kAlice}});
  UserDataRecord record;
  DWORD pid = 7;
  // Finding no user is not an error for this lookup; it succeeds with an empty user name and
  // process id 0.
  ASSERT_EQ(session_->GetUserDataFolderForProcess(&record, &pid), S_OK);
  EXPECT_EQ(record.dataFolder, DataFolderOf("common"));
  EXPECT_EQ(record.userName, u"");
  EXPECT_EQ(pid, 0u);
  EXPECT_TRUE(fs::is_directory(temp_.Path() / "common/Deskmate"));

  // The next lookup tries the user's folder again and now finds it.
  platform_->SetProcesses({{100, 1, u"explorer.exe", kAlice}});
  ASSERT_EQ(session_->GetUserDataFolder(&record), S_OK);
  EXPECT_EQ(record.dataFolder, DataFolderOf("alice/data"));
}

// Runs each way in which the user's own folder can drop out, and checks where the lookup ends up
// and whether that answer is kept. An answer that is not kept shows as another process search on
// the second lookup.
TEST_F(UserSessionTest, FolderFallbacks) {
  struct Case {
    const char* name;
    // Adds faults to a fresh platform before the session object exists.
    std::function<void(ScriptedSessionPlatform&, const TempFolder&)> script;
    std::string expectedBase;
    bool cached;
  };
  const std::vector<Case> cases = {
      {"no roaming folder: the local one (which is not made when missing)",
       [](auto& p, const TempFolder& t) {
         p.FailFolder(kAlice, SpecialFolder::kRoamingAppData, E_FAIL);
         // The local folder is not made on demand, so without this line the row would end in the
         // all-users folder.
         fs::create_directories(t.Path() / "alice/state");
       },
       "alice/state", true},
      {"no folder of the user's: the all-users one",
       [](auto& p, auto&) {
         p.FailFolder(kAlice, SpecialFolder::kRoamingAppData, E_FAIL);
         p.FailFolder(kAlice, SpecialFolder::kLocalAppData, E_FAIL);
       },
       "common", true},
      {"the user's folder cannot be made (not found afterwards)",
       [](auto& p, const TempFolder& t) {
         // Faults match by exact text: creation uses the path without a trailing slash, while the
         // check afterwards, as in the next row, uses it with one.
         p.FailCreateDirectory(t.U16("alice/data/Deskmate"), ERROR_ACCESS_DENIED);
       },
       "common", true},
      {"the user's folder cannot be listed",
       [](auto& p, const TempFolder& t) {
         p.FailFindPath(t.U16("alice/data/Deskmate/"), ERROR_ACCESS_DENIED);
       },
       "common", true},
      {"no folder at all: the all-users one, not cached",
       [](auto& p, auto&) {
         for (auto f : {SpecialFolder::kRoamingAppData, SpecialFolder::kLocalAppData,
                        SpecialFolder::kCommonAppData}) {
           // Limited to Alice, so the all-users folder can still be resolved under the service's
           // own identity. That is the answer expected here, and it is not kept.
           p.FailFolder(kAlice, f, E_FAIL);
         }
       },
       "common", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Scripted faults cannot be taken back and the session object caches, so each row gets its own
    // folder, platform and session.
    TempFolder temp;
    fs::create_directories(temp.Path() / "common");
    ScriptedSessionPlatform platform(
        ScriptedUser{kService, 0, u"service", temp.U16("service/data"), {}});
    platform.AddUser({kAlice, 100, u"alice", temp.U16("alice/data"), temp.U16("alice/state")});
    platform.SetCommonFolder(temp.U16("common"));
    platform.SetProcesses({{100, 0, u"explorer.exe", kAlice}});
    c.script(platform, temp);
    CUserSession session(platform);

    UserDataRecord record;
    ASSERT_EQ(session.GetUserDataFolder(&record), S_OK);
    EXPECT_EQ(record.dataFolder, temp.U16(c.expectedBase + "/Deskmate/"));
    EXPECT_TRUE(fs::is_directory(temp.Path() / c.expectedBase / "Deskmate"));
    const int queries = platform.ProcessListQueries();
    ASSERT_EQ(session.GetUserDataFolder(&record), S_OK);
    // An unchanged count means that the second lookup was answered from the cache, which must
    // agree with the row.
    EXPECT_EQ(platform.ProcessListQueries() == queries, c.cached);
    EXPECT_EQ(platform.ActingUserId(), kService);
  }
}

TEST_F(UserSessionTest, AllUsersFolderTheUserMayNotWriteIsMadeAsTheService) {
  platform_->FailCreateDirectory(temp_.U16("alice/data/Deskmate"), ERROR_ACCESS_DENIED);
  // Fails only while acting as Alice, so a second attempt under the service's identity gets
  // through.
  platform_->FailCreateDirectory(temp_.U16("common/Deskmate"), ERROR_ACCESS_DENIED, kAlice);
  UserDataRecord record;
  ASSERT_EQ(session_->GetUserDataFolder(&record), S_OK);
  EXPECT_EQ(record.dataFolder, DataFolderOf("common"));
  auto created = platform_->CreatedDirectories();
  // Refused attempts are not recorded, so the one entry is the attempt that worked.
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].first, temp_.U16("common/Deskmate"));
  EXPECT_EQ(created[0].second, kService);
  EXPECT_EQ(platform_->ActingUserId(), kService);
}

TEST_F(UserSessionTest, ResolveFailures) {
  // Every folder query fails, for the user and for the service itself.
  for (auto user : {kAlice, kService}) {
    platform_->FailFolder(user, SpecialFolder::kRoamingAppData, E_FAIL);
    platform_->FailFolder(user, SpecialFolder::kLocalAppData, E_FAIL);
    // Uses a different code from the other two, so the test can tell that the all-users query's
    // error is the one reported.
    platform_->FailFolder(user, SpecialFolder::kCommonAppData, E_ACCESSDENIED);
  }
  // The output may be null here, whereas GetUserDataFolder refuses a null record, as checked at
  // the end.
  EXPECT_EQ(session_->ResolveUserDataFolder(nullptr), E_ACCESSDENIED);
  UserDataRecord record{u"keep", u"keep"};
  EXPECT_EQ(session_->GetUserDataFolder(&record), E_ACCESSDENIED);
  // A failed lookup leaves the caller's record as it was.
  EXPECT_EQ(record.dataFolder, u"keep");
  EXPECT_EQ(platform_->ActingUserId(), kService);

  EXPECT_EQ(session_->GetUserDataFolder(nullptr), ORB_E_POINTER);
}

TEST_F(UserSessionTest, ThreadThatCannotStopImpersonatingIsReported) {
  platform_->SetRevertFails(true);
  // The folder itself can be resolved, but the failed revert decides the result: the thread would
  // otherwise carry on as Alice without the caller knowing.
  EXPECT_EQ(session_->ResolveUserDataFolder(nullptr), ORB_E_SYSTEM_CALL);
  EXPECT_EQ(session_->StopImpersonating(), ORB_E_SYSTEM_CALL);
  platform_->SetRevertFails(false);
  // The identity was still in place after the failed attempts, so a later call can end it.
  EXPECT_EQ(session_->StopImpersonating(), S_OK);
}

TEST_F(UserSessionTest, LookupsWithin4000MsUseTheCache) {
  CDataFolderCheck check;
  UserDataRecord record;
  // The order matters: a stale entry is dropped before the lookup, and the time is noted after it.
  // The time is noted after cached answers too, so the age runs from the last lookup and not from
  // the last search.
  auto lookup = [&](DWORD now) {
    check.ForgetIfStale(*session_, now);
    ASSERT_EQ(session_->GetUserDataFolder(&record), S_OK);
    check.MarkChecked(now);
  };
  struct Step {
    DWORD now;
    bool resolves;
  };
  // At 17000 the last search is 7000 ms old, but the last lookup, at 13000, only 4000, so the
  // cache still serves. In the last step unsigned subtraction gives 0x100 - 0xFFFFFF00 = 0x200, a
  // small age despite the smaller tick count.
  const std::vector<Step> steps = {
      {10000, true},         // never checked
      {13000, false},        // 3000 ms later
      {17000, false},        // 4000 ms later: not more than 4000
      {22000, true},         // 5000 ms later
      {0xFFFFFF00u, true},   // long after
      {0x00000100u, false},  // 512 ms later, across the wrap of the tick count
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.now);
    const int before = platform_->ProcessListQueries();
    lookup(s.now);
    // More process lists than before the lookup means that the folder was searched for again.
    EXPECT_EQ(platform_->ProcessListQueries() > before, s.resolves);
  }
}

TEST_F(UserSessionTest, DeviceFolderNames) {
  struct Case {
    std::u16string name;
    HRESULT expected;
  };
  // A name must stay a single path component: separators of both kinds, the two dot names, an
  // empty name and an embedded NUL are refused, while colons, spaces and letters beyond ASCII
  // pass. The NUL case gives its length explicitly, because the string would otherwise end after
  // the "a".
  const std::vector<Case> cases = {
      {u"004401234567890", S_OK},
      {u"IMEI:3565 80 ü", S_OK},
      {u"", ORB_E_FOLDER_NOT_FOUND},
      {u".", ORB_E_FOLDER_NOT_FOUND},
      {u"..", ORB_E_FOLDER_NOT_FOUND},
      {u"../escape", ORB_E_FOLDER_NOT_FOUND},
      {u"a/b", ORB_E_FOLDER_NOT_FOUND},
      {u"..\\escape", ORB_E_FOLDER_NOT_FOUND},
      {std::u16string(u"a\0b", 3), ORB_E_FOLDER_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::Utf16ToUtf8(c.name));
    std::u16string path = u"unchanged";
    EXPECT_EQ(session_->GetDeviceDataFolder(&path, c.name, true), c.expected);
    if (SUCCEEDED(c.expected)) {
      EXPECT_EQ(path, DataFolderOf("alice/data") + c.name + u"/");
      EXPECT_TRUE(fs::is_directory(platform::Utf16ToUtf8(path)));
    } else {
      // A refused name must leave the output untouched.
      EXPECT_EQ(path, u"unchanged");
    }
  }
  // Nothing but the data folder and the two good device folders was made.
  std::vector<std::string> made;
  // Leaves out the registry folder and the entries directly in it, which the fixture brings along.
  for (const auto& e : fs::recursive_directory_iterator(temp_.Path())) {
    if (e.path().filename() != "registry" && e.path().parent_path().filename() != "registry")
      made.push_back(fs::relative(e.path(), temp_.Path()).string());
  }
  // Directory iteration has no defined order, so the names are sorted before they are compared.
  std::sort(made.begin(), made.end());
  EXPECT_EQ(made, (std::vector<std::string>{"alice", "alice/data", "alice/data/Deskmate",
                                            "alice/data/Deskmate/004401234567890",
                                            "alice/data/Deskmate/IMEI:3565 80 ü", "common"}));
}

TEST_F(UserSessionTest, DeviceFolderWalk) {
  std::u16string path;
  // Without permission to create, a missing folder is reported and the output is not usable.
  EXPECT_EQ(session_->GetDeviceDataFolder(&path, u"phone", false), ORB_E_FOLDER_NOT_FOUND);
  EXPECT_EQ(session_->GetDeviceDataFolder(nullptr, u"phone", true), ORB_E_POINTER);

  // A file where the phone's folder belongs gives way to the folder.
  { std::ofstream(temp_.Path() / "alice/data/Deskmate/phone") << "x"; }
  ASSERT_EQ(session_->GetDeviceDataFolder(&path, u"phone", true), S_OK);
  EXPECT_EQ(path, DataFolderOf("alice/data") + u"phone/");
  EXPECT_TRUE(fs::is_directory(temp_.Path() / "alice/data/Deskmate/phone"));
  // Now that the folder exists, the lookup succeeds without being allowed to create.
  ASSERT_EQ(session_->GetDeviceDataFolder(&path, u"phone", false), S_OK);

  // A folder that cannot be made.
  platform_->FailCreateDirectory(DataFolderOf("alice/data") + u"other", ERROR_ACCESS_DENIED);
  // The fault's path has no slash at the end, because that is the form in which the folder is
  // created.
  EXPECT_EQ(session_->GetDeviceDataFolder(&path, u"other", true), ORB_E_FOLDER_NOT_FOUND);
}

TEST_F(UserSessionTest, DeviceFolderWithoutTheUsersDataFolder) {
  // The lookup of the user's folder fails outright: the calling thread's own folder serves.
  for (auto user : {kAlice, kService}) {
    // With the all-users folder failing under both identities, no fallback is left for the user's
    // lookup.
    platform_->FailFolder(user, SpecialFolder::kCommonAppData, E_FAIL);
  }
  platform_->FailFolder(kAlice, SpecialFolder::kRoamingAppData, E_FAIL);
  platform_->FailFolder(kAlice, SpecialFolder::kLocalAppData, E_FAIL);
  std::u16string path;
  ASSERT_EQ(session_->GetDeviceDataFolder(&path, u"phone", true), S_OK);
  // The service's roaming folder was not scripted to fail, so it is the one used.
  EXPECT_EQ(path, DataFolderOf("service/data") + u"phone/");

  platform_->FailFolder(kService, SpecialFolder::kRoamingAppData, E_FAIL);
  platform_->FailFolder(kService, SpecialFolder::kLocalAppData, E_FAIL);
  // The same session object succeeded just before, so this also shows that the service's folder
  // was not kept as an answer.
  EXPECT_EQ(session_->GetDeviceDataFolder(&path, u"phone", true), ORB_E_NO_APPDATA_FOLDER);
}

// Four threads look up folders on one session object while the cache is dropped again and again.
// Every answer must be complete and the same, whether it comes from the cache or from a new
// search.
TEST_F(UserSessionTest, ThreadsShareTheCache) {
  const std::u16string expected = DataFolderOf("alice/data");
  std::vector<std::unique_ptr<TestThread>> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value, since the loop changes it while the thread runs; the rest is shared
    // by reference.
    threads.push_back(std::make_unique<TestThread>([&, t] {
      for (int i = 0; i < 40; ++i) {
        UserDataRecord record;
        std::u16string device;
        EXPECT_EQ(session_->GetUserDataFolder(&record), S_OK);
        EXPECT_EQ(record.dataFolder, expected);
        EXPECT_EQ(session_->GetDeviceDataFolder(&device, u"phone", true), S_OK);
        EXPECT_EQ(device, expected + u"phone/");
        // Spreads the drops over the rounds: thread 0 forgets at i = 0, 7, 14 and so on, thread 1
        // at i = 6, 13, 20.
        if ((i + t) % 7 == 0) session_->ForgetUserDataFolder();
        // The identity is kept per thread, so another thread's impersonation must not show up
        // here.
        EXPECT_EQ(platform_->ActingUserId(), kService);
      }
    }));
  }
  // Destroying the TestThread objects waits for their threads while the expected text and the
  // fixture are still there.
  threads.clear();
}

}  // namespace
}  // namespace orbpim
