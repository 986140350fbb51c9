// CUserSession: the person logged on at the console, and where their caches live.
//
// The component may run in a process whose account is not that of the logged-on person (a
// service). Their caches still belong to them: under their application data folder, in a
// folder named "Deskmate", one folder per phone inside it. This class finds the person's
// session and one of their processes, lets a thread act as that user for a while
// (impersonation), and works out and caches the data folder and the user name.
//
// One object per process serves the whole component (ProcessUserSession); tests make their
// own over a scripted platform. Every platform call goes through the ISessionPlatform the
// object was made with.
//
// Thread-safety: all operations may be called from any thread at once. The cache (user name
// and data folder) is guarded by a lock of its own that is never held across a platform
// call; two threads that resolve at the same time both do the work and the last one's
// answer stays. Impersonation belongs to the calling thread and lasts until that thread
// calls StopImpersonating (ImpersonationScope guarantees it, also for exceptions). No
// operation waits on anything but the file system and the process list.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include "platform/types.h"
#include "runtime/auto_lock.h"
#include "runtime/session_platform.h"

namespace orbpim {

// The folder inside the user's application data that holds every phone's caches.
inline constexpr std::u16string_view kDataFolderName = u"Deskmate";

// Process names whose owner counts as the interactive user, after the first candidate (the
// Winlogon "Shell" value). Compared as substrings of upper-cased image names.
inline constexpr std::u16string_view kStandardShell = u"EXPLORER.EXE";

// What GetUserDataFolder hands out; the caller owns it.
struct UserDataRecord {
  std::u16string userName;    // may be empty
  std::u16string dataFolder;  // ends in kPathSeparator
};

// True when `name` may be used as one folder or file name inside the data folder: not
// empty, not "." or "..", and free of "/", "\" and NUL. Device identifiers come from the
// phone; anything else could name a place outside the phone's own folder.
bool IsSafePathComponent(std::u16string_view name);

class CUserSession {
 public:
  // `platform` must outlive the object.
  explicit CUserSession(ISessionPlatform& platform) : platform_(platform) {}
  CUserSession(const CUserSession&) = delete;
  CUserSession& operator=(const CUserSession&) = delete;

  ISessionPlatform& Platform() const { return platform_; }

  // Makes the calling thread act as the interactive user: the owner of the first process of
  // the active terminal session (session 0 when none is active) whose image name contains,
  // in this order, the Winlogon "Shell" value, "EXPLORER.EXE", "DESKMATE.EXE",
  // "RUNDLL32.EXE", "DMSYNC2.EXE" or "KELTOMSERVER.EXE". When the process list with
  // sessions is not available, the first process of a snapshot that matches any of them,
  // in any session, is taken, and its id is reported as 0.
  // S_OK: the thread impersonates until StopImpersonating; `*token` (optional) receives the
  // token, `*processId` (optional) the process id (0 on failure). ORB_E_SYSTEM_CALL
  // (0x80100026) when no process is found, the snapshot fails or is empty, or the token
  // cannot be opened or impersonated; the thread then acts as itself.
  HRESULT ImpersonateInteractiveUser(UserToken* token, DWORD* processId);

  // Makes the calling thread act as the user of process `processId`; with id 0, or when
  // that process cannot be opened, as the interactive user (above). `*token` (optional) is
  // cleared first and receives the token on success. ORB_E_SYSTEM_CALL when the process's
  // token cannot be opened or impersonated (no fallback then), or the interactive user's
  // failure.
  HRESULT ImpersonateProcessUser(UserToken* token, DWORD processId);

  // The calling thread acts as itself again. S_OK, or ORB_E_SYSTEM_CALL when it could not.
  HRESULT StopImpersonating();
  // True when the calling thread runs as someone other than the interactive user it can
  // act as: a privileged process (root, a service) working for the desktop user, whose
  // files it must make and open as that user. False when it is that user, or when no
  // interactive user can be impersonated. Impersonates for a moment; the thread acts as
  // itself afterwards.
  bool ServesAnotherUser();

  // Resolves the data folder as the interactive user and fills the cache: the user's
  // roaming application data folder (else the local one, else the all-users one) +
  // "/Deskmate/", created when missing; the all-users folder + "/Deskmate/" instead when the
  // user's folder cannot be created or used. Impersonation ends before it returns.
  // S_OK, and `*processId` (optional) receives the impersonated process's id. The failure
  // of ImpersonateInteractiveUser, or of the last folder query (the cache is then not
  // touched); ORB_E_SYSTEM_CALL when the thread could not stop impersonating (the cache is
  // filled all the same).
  HRESULT ResolveUserDataFolder(DWORD* processId);

  // The cached data folder and user name, resolved first when the cache is empty. When
  // resolving fails the all-users folder + "/Deskmate/" is returned (and created), without
  // being cached, so the next lookup tries the user's folder again.
  // S_OK with `*record` filled; ORB_E_POINTER (0x80100012) for a null record; the failure of
  // the all-users folder query when even that fails (`*record` then unchanged).
  HRESULT GetUserDataFolder(UserDataRecord* record);
  // As GetUserDataFolder; `*processId` (optional) receives the id of the process whose
  // user was impersonated, 0 when the cache answered or no process was found.
  HRESULT GetUserDataFolderForProcess(UserDataRecord* record, DWORD* processId);

  // Empties the cache: the next lookup resolves again.
  void ForgetUserDataFolder();

  // The phone's own folder inside the data folder: data folder + `name` + "/", created
  // (with the data folder) when `create` is set. When GetUserDataFolder fails, the calling
  // thread's roaming (else local, else all-users) application data folder + "/Deskmate" is
  // the data folder. Something other than a directory in the way is deleted.
  // S_OK with `*path`; ORB_E_POINTER for a null `path`; ORB_E_FOLDER_NOT_FOUND (0x80500005)
  // for a name that is not IsSafePathComponent, for a missing folder without `create`, or a
  // folder that cannot be made; ORB_E_NO_APPDATA_FOLDER (0x80500008) when no application
  // data folder exists; ORB_E_OUT_OF_MEMORY (0x80100015) when the path cannot be built.
  // `*path` is changed only on success.
  HRESULT GetDeviceDataFolder(std::u16string* path, std::u16string_view name, bool create);

 private:
  DWORD ActiveSession();
  std::u16string FirstCandidate();
  HRESULT FindUserProcess(DWORD session, DWORD* found, DWORD* reported);
  HRESULT Resolve(DWORD* processId, std::u16string* folder, std::u16string* userName);
  std::u16string DataFolderBelow(std::u16string base) const;

  ISessionPlatform& platform_;
  CCriticalSection cacheLock_;  // guards the two fields below; taken after any other lock
  std::u16string cachedUserName_;
  std::u16string cachedDataFolder_;
};

// The process-wide session over this machine's platform. Created on first use; its cache is
// freed when the component is unloaded.
CUserSession& ProcessUserSession();

// Acts as a user for one scope: constructed, the thread impersonates the interactive user
// (or the user of a process); destroyed, the token is forgotten and the thread acts as
// itself again, whether or not the impersonation succeeded. Used on one thread. Scopes nest:
// one made while an outer scope of the thread acts as a user keeps that identity (Result
// S_OK) and leaves the thread acting as it when it ends.
class ImpersonationScope {
 public:
  explicit ImpersonationScope(CUserSession& session);
  ImpersonationScope(CUserSession& session, DWORD processId);
  ImpersonationScope(const ImpersonationScope&) = delete;
  ImpersonationScope& operator=(const ImpersonationScope&) = delete;
  ~ImpersonationScope();

  // The result of the impersonation (S_OK while acting as the user).
  HRESULT Result() const { return result_; }
  // Empty for a scope inside another that acts as a user.
  const UserToken& Token() const { return token_; }

 private:
  CUserSession& session_;
  UserToken token_;
  // Inside a scope of the same thread that already acts as a user: this one changes
  // nothing, so that its end does not end the outer one's impersonation.
  bool nested_;
  bool acting_ = false;  // counted in the thread's depth of acting scopes
  HRESULT result_;
};

// The access handler's rule for the cache: a lookup more than 4000 ms after the previous
// successful one resolves the folder again. Tick values come from the platform clock
// (GetTickCount) and are compared as unsigned 32-bit differences. Thread-safe.
class CDataFolderCheck {
 public:
  static constexpr DWORD kCacheLifetimeMs = 4000;

  // Forgets `session`'s cache when no lookup was marked yet or the last one is more than
  // 4000 ms before `now`.
  void ForgetIfStale(CUserSession& session, DWORD now);
  // Records a successful lookup at `now`.
  void MarkChecked(DWORD now);

 private:
  std::atomic<DWORD> lastCheck_{0};
  std::atomic<bool> checked_{false};
};

}  // namespace orbpim
