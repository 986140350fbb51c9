// ScriptedSessionPlatform: a session platform that answers from a script, for tests that
// must reach every branch of the user session without root and without a logged-on user:
// a fixed session table and process list, users with their folders, and failures of any
// call. Impersonation is only recorded (per thread); the file-system calls reach the real
// file system (tests point the users' folders into a temporary folder), with scripted
// failures that may apply to one identity only.
//
// Thread-safety: every method may be called from any thread; the script may be changed while
// the code under test runs.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/auto_lock.h"
#include "runtime/session_platform.h"

namespace orbpim::test_support {

struct ScriptedUser {
  std::uint32_t userId = 0;
  std::uint32_t groupId = 0;
  std::u16string name;
  std::u16string roamingFolder;  // empty: the user has none
  std::u16string localFolder;    // empty: the user has none
};

struct ScriptedProcess {
  DWORD processId = 0;
  DWORD sessionId = 0;
  std::u16string imageName;
  std::uint32_t userId = 0;
  bool canOpen = true;     // OpenProcess succeeds
  bool tokenOpens = true;  // OpenProcessToken succeeds
};

class ScriptedSessionPlatform final : public ISessionPlatform {
 public:
  // The process runs as `self`, which is also a known user.
  explicit ScriptedSessionPlatform(ScriptedUser self);

  // --- the script ---
  void AddUser(ScriptedUser user);
  // Sessions in their order; nullopt: the enumeration fails.
  void SetSessions(std::optional<std::vector<TerminalSession>> sessions);
  void SetProcesses(std::vector<ScriptedProcess> processes);
  // When false, EnumerateProcesses reports "not available" and callers fall back to the
  // snapshot.
  void SetProcessEnumerationAvailable(bool available);
  void SetSnapshotFails(bool fails);
  void SetImpersonationFails(bool fails);
  void SetRevertFails(bool fails);
  // The all-users folder; empty: there is none.
  void SetCommonFolder(std::u16string folder);
  // GetFolderPath of `folder` fails with `hr` while acting as `userId`.
  void FailFolder(std::uint32_t userId, SpecialFolder folder, HRESULT hr);
  // nullopt: GetComputerName fails.
  void SetComputerName(std::optional<std::u16string> name);
  // CreateDirectory / FindPath of exactly `path` fail with `error`; with `onlyAs`, only while
  // acting as that user.
  void FailCreateDirectory(std::u16string path, LONG error,
                           std::optional<std::uint32_t> onlyAs = std::nullopt);
  void FailFindPath(std::u16string path, LONG error,
                    std::optional<std::uint32_t> onlyAs = std::nullopt);
  void FailOpenFile(std::u16string path, LONG error,
                    std::optional<std::uint32_t> onlyAs = std::nullopt);

  // --- what happened ---
  // The user the calling thread acts as.
  std::uint32_t ActingUserId() const;
  // How often the process list was asked for (enumeration or snapshot).
  int ProcessListQueries() const;
  // Every directory that CreateDirectory made, with the identity it was made as.
  std::vector<std::pair<std::u16string, std::uint32_t>> CreatedDirectories() const;

  // --- ISessionPlatform ---
  bool EnumerateSessions(std::vector<TerminalSession>* sessions) override;
  bool EnumerateProcesses(std::vector<ProcessEntry>* processes) override;
  bool SnapshotProcesses(std::vector<ProcessEntry>* processes) override;
  bool OpenProcess(DWORD processId) override;
  bool OpenProcessToken(DWORD processId, UserToken* token) override;
  bool ImpersonateLoggedOnUser(const UserToken& token) override;
  bool RevertToSelf() override;
  bool GetUserName(std::u16string* name) override;
  HRESULT GetFolderPath(SpecialFolder folder, bool create, std::u16string* path) override;
  bool GetComputerName(std::u16string* name) override;
  LONG CreateDirectory(std::u16string_view path) override;
  LONG FindPath(std::u16string_view path, bool* isDirectory) override;
  LONG DeleteFile(std::u16string_view path) override;
  LONG OpenFile(std::u16string_view path, FileOpenMode mode, FileHandle* file) override;
  LONG ReplaceFile(std::u16string_view from, std::u16string_view to) override;

 private:
  struct PathFault {
    LONG error;
    std::optional<std::uint32_t> onlyAs;
  };

  std::uint32_t ActingLocked() const;
  const ScriptedUser* UserLocked(std::uint32_t userId) const;
  std::optional<LONG> FaultLocked(const std::multimap<std::u16string, PathFault>& faults,
                                  std::u16string_view path) const;
  void ListLocked(std::vector<ProcessEntry>* processes);

  mutable CCriticalSection lock_;  // guards everything below
  std::uint32_t selfId_;
  std::map<std::uint32_t, ScriptedUser> users_;
  std::optional<std::vector<TerminalSession>> sessions_ = std::vector<TerminalSession>{};
  std::vector<ScriptedProcess> processes_;
  bool enumerationAvailable_ = true;
  bool snapshotFails_ = false;
  bool impersonationFails_ = false;
  bool revertFails_ = false;
  std::u16string commonFolder_;
  std::map<std::pair<std::uint32_t, SpecialFolder>, HRESULT> folderFaults_;
  std::optional<std::u16string> computerName_ = u"SCRIPTED-PC";
  std::multimap<std::u16string, PathFault> createFaults_;
  std::multimap<std::u16string, PathFault> findFaults_;
  std::multimap<std::u16string, PathFault> openFaults_;
  std::map<DWORD, std::uint32_t> actingByThread_;  // threads that impersonate
  int processListQueries_ = 0;
  std::vector<std::pair<std::u16string, std::uint32_t>> created_;
};

}  // namespace orbpim::test_support
