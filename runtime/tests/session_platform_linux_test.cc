// The session platform of this machine. Runs as any user; the parts that need a privileged
// process (acting as another user) are skipped otherwise.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/text.h"
#include "runtime/session_platform.h"
#include "runtime/testing/temp_folder.h"
#include "runtime/testing/test_thread.h"

namespace orbpim {
namespace {

namespace fs = std::filesystem;
using test_support::TempFolder;
using test_support::TestThread;

// Serves as both user and group id of the other identity.
constexpr std::uint32_t kNobody = 65534;

ISessionPlatform& System() { return SystemSessionPlatform(); }

// Gives the largest uid_t value when the path cannot be read, so a missing file fails the
// comparison with an expected owner.
uid_t OwnerOf(const fs::path& p) {
  struct stat st {};
  return stat(p.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

// Sets an environment variable for one test (tests run one after another, before any
// thread of theirs starts).
class ScopedEnv {
 public:
  // Keeps the pointer to the name, not a copy, so the name must outlive the object. The old value
  // is copied because setenv may invalidate what getenv returned.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  // A variable that was not set before is removed, since an empty one is not the same as none.
  // Nested objects for one variable unwind in reverse order, each putting back what it found.
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(SessionPlatformLinuxTest, ListsThisProcessWithItsExecutablesName) {
  std::vector<ProcessEntry> processes;
  ASSERT_TRUE(System().EnumerateProcesses(&processes));
  // The link in /proc gives the name of the running test binary, so the test does not depend on
  // what that binary is called.
  const std::u16string own =
      platform::Utf8ToUtf16(fs::read_symlink("/proc/self/exe").filename().string());
  bool found = false;
  for (const ProcessEntry& p : processes) {
    if (p.processId == static_cast<DWORD>(getpid())) {
      found = true;
      EXPECT_EQ(p.imageName, own);
    }
  }
  EXPECT_TRUE(found);

  std::vector<TerminalSession> sessions;
  System().EnumerateSessions(&sessions);  // whatever this machine has; must not fail hard
  // An empty list passes as well, as on a machine where nobody is logged on.
  for (const TerminalSession& s : sessions) EXPECT_NE(s.sessionId, 0u);
}

TEST(SessionPlatformLinuxTest, OwnProcessOpensWithItsOwnToken) {
  const DWORD self = static_cast<DWORD>(getpid());
  EXPECT_TRUE(System().OpenProcess(self));
  EXPECT_FALSE(System().OpenProcess(0));
  UserToken token;
  ASSERT_TRUE(System().OpenProcessToken(self, &token));
  EXPECT_EQ(token.processId, self);
  // The token is held against the effective ids, which can differ from the real ones.
  EXPECT_EQ(token.userId, geteuid());
  EXPECT_EQ(token.groupId, getegid());

  // Acting as oneself changes nothing and succeeds, privileged or not.
  ASSERT_TRUE(System().ImpersonateLoggedOnUser(token));
  std::u16string name;
  ASSERT_TRUE(System().GetUserName(&name));
  passwd* pw = getpwuid(geteuid());
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(name, platform::Utf8ToUtf16(pw->pw_name));
  EXPECT_TRUE(System().RevertToSelf());
}

// Without root the test checks that a refused impersonation leaves the thread's identity alone. As
// root, two events hold the worker in its borrowed identity while the main thread creates a
// directory; the owners on disk then show who acted as whom.
TEST(SessionPlatformLinuxTest, ImpersonationChangesOnlyTheCallingThread) {
  TempFolder temp;
  // The worker creates entries here as another user, which needs write access for everybody.
  fs::permissions(temp.Path(), fs::perms::all);
  const UserToken nobody{0, kNobody, kNobody};
  if (geteuid() != 0) {
    // Must differ from the current user, since acting as oneself succeeds: a run as 65534 tries 1,
    // any other run tries 65534.
    const std::uint32_t other = geteuid() == kNobody ? 1 : kNobody;
    EXPECT_FALSE(System().ImpersonateLoggedOnUser(UserToken{0, other, other}));
    ASSERT_TRUE(fs::create_directory(temp.Path() / "mine"));
    EXPECT_EQ(OwnerOf(temp.Path() / "mine"), geteuid());
    return;
  }
  test_support::TestEvent impersonated, checked;
  bool impersonatedOk = false;
  // Starts as a value other than ERROR_SUCCESS, so a call that never ran cannot pass. The worker's
  // results are read only after Join.
  LONG made = -1;
  std::u16string name;
  TestThread worker([&] {
    impersonatedOk = System().ImpersonateLoggedOnUser(nobody);
    made = System().CreateDirectory(temp.U16("theirs"));
    System().GetUserName(&name);
    impersonated.Set();
    // Holds the impersonation until the main thread has made its directory; reverting earlier
    // would leave nothing to tell the threads apart.
    checked.WaitFor();
    EXPECT_TRUE(System().RevertToSelf());
    EXPECT_EQ(System().CreateDirectory(temp.U16("theirs-after")), ERROR_SUCCESS);
  });
  ASSERT_TRUE(impersonated.WaitFor());
  // While the worker acts as nobody, this thread is still itself.
  EXPECT_EQ(System().CreateDirectory(temp.U16("mine")), ERROR_SUCCESS);
  checked.Set();
  worker.Join();

  ASSERT_TRUE(impersonatedOk);
  EXPECT_EQ(made, ERROR_SUCCESS);
  EXPECT_EQ(OwnerOf(temp.Path() / "theirs"), kNobody);
  // This branch runs as root, hence owner 0 for the main thread and for the worker once it has
  // reverted.
  EXPECT_EQ(OwnerOf(temp.Path() / "mine"), 0u);
  EXPECT_EQ(OwnerOf(temp.Path() / "theirs-after"), 0u);
  // The account may be missing from the user database, so the name is compared only when there is
  // an entry.
  if (passwd* pw = getpwuid(kNobody)) {
    EXPECT_EQ(name, platform::Utf8ToUtf16(pw->pw_name));
  }
}

TEST(SessionPlatformLinuxTest, FoldersFollowTheBaseDirectoryConventions) {
  TempFolder temp;
  ScopedEnv data("XDG_DATA_HOME", (temp.Path() / "data").string());
  ScopedEnv state("XDG_STATE_HOME", (temp.Path() / "state").string());
  // The trailing slash is deliberate: the path returned below is expected without it.
  ScopedEnv common("ORB_COMMON_APPDATA", (temp.Path() / "common/").string());
  struct Case {
    SpecialFolder folder;
    std::string expected;
  };
  for (const Case& c :
       {Case{SpecialFolder::kRoamingAppData, "data"}, Case{SpecialFolder::kLocalAppData, "state"},
        Case{SpecialFolder::kCommonAppData, "common"}}) {
    SCOPED_TRACE(c.expected);
    std::u16string path = u"unchanged";
    // Each folder is asked for three times: missing and not to be made, which must leave the
    // output alone; made on request; then found without being made.
    EXPECT_EQ(System().GetFolderPath(c.folder, false, &path), E_FAIL);
    EXPECT_EQ(path, u"unchanged");
    ASSERT_EQ(System().GetFolderPath(c.folder, true, &path), S_OK);
    EXPECT_EQ(path, temp.U16(c.expected));
    EXPECT_TRUE(fs::is_directory(temp.Path() / c.expected));
    EXPECT_EQ(System().GetFolderPath(c.folder, false, &path), S_OK);
  }
  if (geteuid() == 0) {
    // Another user's folders come from their home folder, never from our environment.
    TestThread([&] {
      ASSERT_TRUE(System().ImpersonateLoggedOnUser(UserToken{0, kNobody, kNobody}));
      std::u16string path;
      // Does not ask for creation, so nothing is made in the other user's home. Failure is
      // acceptable; a success must just not give the folder from this process's environment.
      HRESULT hr = System().GetFolderPath(SpecialFolder::kRoamingAppData, false, &path);
      if (SUCCEEDED(hr)) {
        EXPECT_NE(path, temp.U16("data"));
      }
      EXPECT_TRUE(System().RevertToSelf());
    }).Join();
  }
}

// The layer knows no product: the all-users folder its settings name is handed over, and the
// environment still wins over it.
TEST(SessionPlatformLinuxTest, TheConfiguredCommonFolderServesUnlessTheEnvironmentNamesOne) {
  TempFolder temp;
  // A relative path in the environment does not count, so the configured folder is expected to
  // serve.
  ScopedEnv notAbsolute("ORB_COMMON_APPDATA", "not-absolute");
  std::u16string path;
  platform::SetConfiguredCommonFolder(temp.U16("configured"));
  ASSERT_EQ(System().GetFolderPath(SpecialFolder::kCommonAppData, true, &path), S_OK);
  EXPECT_EQ(path, temp.U16("configured"));
  {
    // When this scope ends the variable goes back to the relative value, not to being unset.
    ScopedEnv env("ORB_COMMON_APPDATA", (temp.Path() / "env").string());
    ASSERT_EQ(System().GetFolderPath(SpecialFolder::kCommonAppData, true, &path), S_OK);
    EXPECT_EQ(path, temp.U16("env"));
  }
  platform::SetConfiguredCommonFolder(u"relative");
  // With both settings relative, the machine decides what comes next, so only an absolute path is
  // asked for.
  if (SUCCEEDED(System().GetFolderPath(SpecialFolder::kCommonAppData, false, &path))) {
    EXPECT_NE(path, u"relative");
    EXPECT_EQ(path.front(), u'/');
  }
  // The setting belongs to the process and not to the test, so it is cleared for the tests that
  // follow.
  platform::SetConfiguredCommonFolder(u"");
}

TEST(SessionPlatformLinuxTest, DirectoryCalls) {
  TempFolder temp;
  { std::ofstream(temp.Path() / "file") << "x"; }
  // Starts as the opposite of the answer expected for the file, so the check below proves that the
  // call wrote it.
  bool isDirectory = true;
  EXPECT_EQ(System().FindPath(temp.U16("missing"), &isDirectory), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(System().FindPath(temp.U16("file"), &isDirectory), ERROR_SUCCESS);
  EXPECT_FALSE(isDirectory);
  // A trailing slash asks for a directory, so a plain file fails as a bad path, not as a missing
  // one.
  EXPECT_EQ(System().FindPath(temp.U16("file/"), &isDirectory), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(System().FindPath(temp.U16("file/below"), &isDirectory), ERROR_PATH_NOT_FOUND);

  EXPECT_EQ(System().CreateDirectory(temp.U16("dir")), ERROR_SUCCESS);
  EXPECT_EQ(System().CreateDirectory(temp.U16("dir")), ERROR_ALREADY_EXISTS);
  // Only the last level is made; a missing parent is an error.
  EXPECT_EQ(System().CreateDirectory(temp.U16("no/parent")), ERROR_FILE_NOT_FOUND);
  // Exactly the owner's three rights are set and none for group or others.
  EXPECT_EQ(fs::status(temp.Path() / "dir").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(System().FindPath(temp.U16("dir"), &isDirectory), ERROR_SUCCESS);
  EXPECT_TRUE(isDirectory);
  isDirectory = false;
  EXPECT_EQ(System().FindPath(temp.U16("dir/"), &isDirectory), ERROR_SUCCESS);
  EXPECT_TRUE(isDirectory);

  EXPECT_EQ(System().DeleteFile(temp.U16("file")), ERROR_SUCCESS);
  EXPECT_FALSE(fs::exists(temp.Path() / "file"));
  EXPECT_EQ(System().DeleteFile(temp.U16("file")), ERROR_FILE_NOT_FOUND);

  // Texts that would name another file never reach the system.
  const std::u16string withNul = temp.U16("dir") + std::u16string(1, u'\0') + u"x";
  const std::u16string unpaired = temp.U16("dir") + u"\xD800";
  // A C string would end at the NUL and name "dir" instead, and a lone surrogate has no valid
  // UTF-8 form. Both must be refused before any conversion could change which file is meant.
  for (const std::u16string& bad : {withNul, unpaired, std::u16string()}) {
    EXPECT_EQ(System().CreateDirectory(bad), 123);
    EXPECT_EQ(System().FindPath(bad, &isDirectory), 123);
    EXPECT_EQ(System().DeleteFile(bad), 123);
  }
}

TEST(SessionPlatformLinuxTest, ErrnoMapping) {
  struct Case {
    int error;
    LONG expected;
  };
  // EIO comes out as access denied too, so callers cannot tell a disk error from missing rights by
  // the code alone.
  for (const Case& c : {Case{0, ERROR_SUCCESS}, Case{ENOENT, ERROR_FILE_NOT_FOUND},
                        Case{ENOTDIR, ERROR_PATH_NOT_FOUND}, Case{EEXIST, ERROR_ALREADY_EXISTS},
                        Case{EACCES, ERROR_ACCESS_DENIED}, Case{EPERM, ERROR_ACCESS_DENIED},
                        Case{EIO, ERROR_ACCESS_DENIED}, Case{ENOMEM, ERROR_NOT_ENOUGH_MEMORY}}) {
    EXPECT_EQ(Win32ErrorFromErrno(c.error), c.expected) << c.error;
  }
}

TEST(SessionPlatformLinuxTest, ComputerNameIsTheHostName) {
  char host[256] = {};
  // One byte is held back and the buffer is zeroed, so the name stays terminated even if
  // gethostname cuts it off.
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  std::u16string name;
  ASSERT_TRUE(System().GetComputerName(&name));
  EXPECT_EQ(name, platform::Utf8ToUtf16(host));
}

}  // namespace
}  // namespace orbpim
