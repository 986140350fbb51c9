/*
 * Plays the session platform from scripted state, so that session code can be tested without other
 * users or privileges. Tests fill in users, sessions, processes and faults; the platform calls
 * then answer from the same fields, guarded by lock_. The acting identity is kept per thread and
 * decides which user's folders, name and faults a call sees. Creating, finding and opening paths
 * check for a scripted fault first and then go to the real system platform, so files really appear
 * on disk, but under the identity the process really has.
 */
#include "runtime/testing/scripted_session_platform.h"

#include <filesystem>
#include <system_error>

#include "platform/sync.h"
#include "platform/text.h"

namespace orbpim::test_support {

ScriptedSessionPlatform::ScriptedSessionPlatform(ScriptedUser self) : selfId_(self.userId) {
  // std::move is only a cast, so the key is still read from an intact user; the fields move in the
  // assignment that follows.
  users_[self.userId] = std::move(self);
}

// A user with an id already present is replaced, the process's own user included.
void ScriptedSessionPlatform::AddUser(ScriptedUser user) {
  CAutoLock lock(lock_);
  users_[user.userId] = std::move(user);
}

// nullopt makes EnumerateSessions fail, while an empty vector makes it succeed with no sessions.
void ScriptedSessionPlatform::SetSessions(std::optional<std::vector<TerminalSession>> sessions) {
  CAutoLock lock(lock_);
  sessions_ = std::move(sessions);
}

// The order counts: lists are handed out in it, and the open calls go by the first entry with a
// matching id.
void ScriptedSessionPlatform::SetProcesses(std::vector<ScriptedProcess> processes) {
  CAutoLock lock(lock_);
  processes_ = std::move(processes);
}

void ScriptedSessionPlatform::SetProcessEnumerationAvailable(bool available) {
  CAutoLock lock(lock_);
  enumerationAvailable_ = available;
}

void ScriptedSessionPlatform::SetSnapshotFails(bool fails) {
  CAutoLock lock(lock_);
  snapshotFails_ = fails;
}

void ScriptedSessionPlatform::SetImpersonationFails(bool fails) {
  CAutoLock lock(lock_);
  impersonationFails_ = fails;
}

// While this is set a thread keeps its impersonated identity, because RevertToSelf returns before
// it erases the entry.
void ScriptedSessionPlatform::SetRevertFails(bool fails) {
  CAutoLock lock(lock_);
  revertFails_ = fails;
}

void ScriptedSessionPlatform::SetCommonFolder(std::u16string folder) {
  CAutoLock lock(lock_);
  commonFolder_ = std::move(folder);
}

// The fault applies only to threads acting as userId, and it wins over any folder scripted for
// that user. A second call for the same user and folder replaces the code.
void ScriptedSessionPlatform::FailFolder(std::uint32_t userId, SpecialFolder folder, HRESULT hr) {
  CAutoLock lock(lock_);
  folderFaults_[{userId, folder}] = hr;
}

void ScriptedSessionPlatform::SetComputerName(std::optional<std::u16string> name) {
  CAutoLock lock(lock_);
  computerName_ = std::move(name);
}

// Faults for one path add up instead of replacing each other. The path is compared as exact text,
// so "a/b" and "a/b/" are different keys. Without onlyAs the fault hits every identity.
void ScriptedSessionPlatform::FailCreateDirectory(std::u16string path, LONG error,
                                                  std::optional<std::uint32_t> onlyAs) {
  CAutoLock lock(lock_);
  createFaults_.emplace(std::move(path), PathFault{error, onlyAs});
}

void ScriptedSessionPlatform::FailFindPath(std::u16string path, LONG error,
                                           std::optional<std::uint32_t> onlyAs) {
  CAutoLock lock(lock_);
  findFaults_.emplace(std::move(path), PathFault{error, onlyAs});
}

void ScriptedSessionPlatform::FailOpenFile(std::u16string path, LONG error,
                                           std::optional<std::uint32_t> onlyAs) {
  CAutoLock lock(lock_);
  openFaults_.emplace(std::move(path), PathFault{error, onlyAs});
}

std::uint32_t ScriptedSessionPlatform::ActingUserId() const {
  CAutoLock lock(lock_);
  return ActingLocked();
}

int ScriptedSessionPlatform::ProcessListQueries() const {
  CAutoLock lock(lock_);
  return processListQueries_;
}

std::vector<std::pair<std::u16string, std::uint32_t>> ScriptedSessionPlatform::CreatedDirectories()
    const {
  CAutoLock lock(lock_);
  return created_;
}

// The caller holds lock_. A thread with no entry acts as the process's own user.
std::uint32_t ScriptedSessionPlatform::ActingLocked() const {
  auto it = actingByThread_.find(GetCurrentThreadId());
  return it == actingByThread_.end() ? selfId_ : it->second;
}

// The pointer leads into users_, so it may be used only while lock_ is held; AddUser can overwrite
// the entry.
const ScriptedUser* ScriptedSessionPlatform::UserLocked(std::uint32_t userId) const {
  auto it = users_.find(userId);
  return it == users_.end() ? nullptr : &it->second;
}

// Returns the first fault, in the order added, that fits the acting user. With a fault limited to
// user 1000, a thread acting as 1000 gets its error, while one acting as 0 gets nullopt and goes
// on to the real call.
std::optional<LONG> ScriptedSessionPlatform::FaultLocked(
    const std::multimap<std::u16string, PathFault>& faults, std::u16string_view path) const {
  auto [first, last] = faults.equal_range(std::u16string(path));
  for (auto it = first; it != last; ++it) {
    if (!it->second.onlyAs || *it->second.onlyAs == ActingLocked()) return it->second.error;
  }
  return std::nullopt;
}

void ScriptedSessionPlatform::ListLocked(std::vector<ProcessEntry>* processes) {
  // Counts lists handed out by either process query; a query scripted to fail returns before it
  // gets here. Tests compare the count to tell a cached answer from a new search.
  ++processListQueries_;
  processes->clear();
  for (const ScriptedProcess& p : processes_) {
    processes->push_back({p.processId, p.sessionId, p.imageName});
  }
}

bool ScriptedSessionPlatform::EnumerateSessions(std::vector<TerminalSession>* sessions) {
  CAutoLock lock(lock_);
  // Cleared before the failure check, so a failed call leaves no sessions from an earlier one.
  sessions->clear();
  if (!sessions_) return false;
  *sessions = *sessions_;
  return true;
}

bool ScriptedSessionPlatform::EnumerateProcesses(std::vector<ProcessEntry>* processes) {
  CAutoLock lock(lock_);
  if (!enumerationAvailable_) return false;
  ListLocked(processes);
  return true;
}

bool ScriptedSessionPlatform::SnapshotProcesses(std::vector<ProcessEntry>* processes) {
  CAutoLock lock(lock_);
  if (snapshotFails_) return false;
  ListLocked(processes);
  // A snapshot knows nothing of sessions.
  for (ProcessEntry& p : *processes) p.sessionId = 0;
  return true;
}

bool ScriptedSessionPlatform::OpenProcess(DWORD processId) {
  CAutoLock lock(lock_);
  for (const ScriptedProcess& p : processes_) {
    if (p.processId == processId) return p.canOpen;
  }
  return false;
}

bool ScriptedSessionPlatform::OpenProcessToken(DWORD processId, UserToken* token) {
  CAutoLock lock(lock_);
  for (const ScriptedProcess& p : processes_) {
    if (p.processId != processId) continue;
    const ScriptedUser* user = UserLocked(p.userId);
    // A process whose user was never added fails just like one whose token does not open.
    if (!p.tokenOpens || user == nullptr) return false;
    *token = UserToken{processId, user->userId, user->groupId};
    return true;
  }
  return false;
}

bool ScriptedSessionPlatform::ImpersonateLoggedOnUser(const UserToken& token) {
  CAutoLock lock(lock_);
  if (impersonationFails_) return false;
  // Replaces an earlier impersonation instead of stacking on it, so a single revert leads back to
  // the process's own user.
  actingByThread_[GetCurrentThreadId()] = token.userId;
  return true;
}

bool ScriptedSessionPlatform::RevertToSelf() {
  CAutoLock lock(lock_);
  if (revertFails_) return false;
  // Erasing a missing entry does nothing, so reverting without an impersonation succeeds too.
  actingByThread_.erase(GetCurrentThreadId());
  return true;
}

bool ScriptedSessionPlatform::GetUserName(std::u16string* name) {
  CAutoLock lock(lock_);
  const ScriptedUser* user = UserLocked(ActingLocked());
  if (user == nullptr || user->name.empty()) return false;
  *name = user->name;
  return true;
}

HRESULT ScriptedSessionPlatform::GetFolderPath(SpecialFolder folder, bool create,
                                               std::u16string* path) {
  std::u16string found;
  {
    // The lock covers only the scripted state; the disk work below runs without it.
    CAutoLock lock(lock_);
    const std::uint32_t acting = ActingLocked();
    if (auto fault = folderFaults_.find({acting, folder}); fault != folderFaults_.end()) {
      return fault->second;
    }
    const ScriptedUser* user = UserLocked(acting);
    switch (folder) {
      case SpecialFolder::kRoamingAppData:
        if (user != nullptr) found = user->roamingFolder;
        break;
      case SpecialFolder::kLocalAppData:
        if (user != nullptr) found = user->localFolder;
        break;
      case SpecialFolder::kCommonAppData:
        found = commonFolder_;
        break;
    }
  }
  // Covers an unknown user as well as a folder scripted as empty.
  if (found.empty()) return E_FAIL;
  std::filesystem::path fsPath(platform::Utf16ToUtf8(found));
  std::error_code ec;
  if (create) {
    // An existing directory is no error here. Folders made this way do not show up in
    // CreatedDirectories, which records successful CreateDirectory calls only.
    std::filesystem::create_directories(fsPath, ec);
    if (ec) return HRESULT_FROM_WIN32(Win32ErrorFromErrno(ec.value()));
  } else if (!std::filesystem::is_directory(fsPath, ec)) {
    return E_FAIL;
  }
  *path = std::move(found);
  return S_OK;
}

bool ScriptedSessionPlatform::GetComputerName(std::u16string* name) {
  CAutoLock lock(lock_);
  if (!computerName_) return false;
  *name = *computerName_;
  return true;
}

LONG ScriptedSessionPlatform::CreateDirectory(std::u16string_view path) {
  std::uint32_t acting;
  {
    CAutoLock lock(lock_);
    if (auto fault = FaultLocked(createFaults_, path)) return *fault;
    // Taken under the same lock as the fault check, so the record names the identity that the
    // check used.
    acting = ActingLocked();
  }
  LONG result = SystemSessionPlatform().CreateDirectory(path);
  // A directory that already exists gives an error code and is not recorded.
  if (result == ERROR_SUCCESS) {
    CAutoLock lock(lock_);
    created_.emplace_back(path, acting);
  }
  return result;
}

LONG ScriptedSessionPlatform::FindPath(std::u16string_view path, bool* isDirectory) {
  {
    CAutoLock lock(lock_);
    if (auto fault = FaultLocked(findFaults_, path)) return *fault;
  }
  return SystemSessionPlatform().FindPath(path, isDirectory);
}

LONG ScriptedSessionPlatform::DeleteFile(std::u16string_view path) {
  return SystemSessionPlatform().DeleteFile(path);
}

LONG ScriptedSessionPlatform::OpenFile(std::u16string_view path, FileOpenMode mode,
                                       FileHandle* file) {
  {
    CAutoLock lock(lock_);
    if (auto fault = FaultLocked(openFaults_, path)) return *fault;
  }
  return SystemSessionPlatform().OpenFile(path, mode, file);
}

LONG ScriptedSessionPlatform::ReplaceFile(std::u16string_view from, std::u16string_view to) {
  return SystemSessionPlatform().ReplaceFile(from, to);
}

}  // namespace orbpim::test_support
