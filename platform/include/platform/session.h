// ISessionPlatform: the operating-system calls behind the user session and the data folder.
// Terminal sessions, the process list and snapshot, process tokens and impersonation, the
// user name, the shell's special folders, the computer name, and the few file-system calls
// that the data folder lookups and the state files make. CUserSession (user_session.h)
// holds the rules; this interface only answers. Two implementations: SystemSessionPlatform()
// for this machine, and the scripted one of runtime/testing/scripted_session_platform.h for
// tests.
//
// Thread-safety: every call may come from any thread at any time. Impersonation belongs to
// the calling thread: ImpersonateLoggedOnUser and RevertToSelf change only that thread's
// identity, and the folder, user-name and directory calls act as whatever identity the
// calling thread has at that moment. Nothing here waits except on the file system. Calls
// report failures in their results; the only exception they let through is std::bad_alloc.
//
// Paths are UTF-16 texts with kPathSeparator between their components.
//
// On this machine (the Linux implementation):
// - A terminal session is a login recorded in the utmp file whose process is alive; its id
//   is that process's audit session id (/proc/<pid>/sessionid). A process outside any login
//   (a service) is in session 0. Every live login counts as active; utmp has no notion of
//   the foreground seat, so the first recorded one wins.
// - Processes come from /proc; the image name is the file name of the executable (of
//   /proc/<pid>/exe, or the kernel's short command name when that link cannot be read).
//   Enumeration and snapshot read the same list.
// - A process can be opened when the caller may signal it (same user, or privileged); its
//   token is its effective user and group.
// - Impersonation sets the calling thread's file-system identity (setfsuid/setfsgid); it
//   needs a privileged process unless the target user is the caller itself, which succeeds
//   without change. Supplementary groups stay the process's own.
// - The user name comes from the password database for the thread's file-system user.
// - Roaming application data is the acting user's XDG data home, local application data
//   its XDG state home ($XDG_DATA_HOME / $XDG_STATE_HOME and $HOME count only while the
//   thread acts as the process's own user; another user gets the defaults under the home
//   folder of the password database). The all-users folder is configured: the environment
//   variable ORB_COMMON_APPDATA, else the folder the component's settings name (handed over
//   with SetConfiguredCommonFolder: the layer knows no product), else /var/lib/orbpim for a process running
//   as root, else the process's own data home (an ordinary user's process cannot write a
//   system folder, and the caches must still land somewhere that user owns). Only absolute
//   paths are taken from the configuration.
// - Folders are created with mode 0700: they hold personal data.
// - Files are opened and made by descriptor: a link where a state file belongs is replaced,
//   never written through, and only regular files are read.
// - The computer name is the host name.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/types.h"

namespace platform {

// The separator of file-system paths. The data folder and every device folder end with it,
// so callers append names directly.
inline constexpr char16_t kPathSeparator = u'/';

struct TerminalSession {
  DWORD sessionId = 0;
  bool active = false;
};

struct ProcessEntry {
  DWORD processId = 0;
  DWORD sessionId = 0;  // 0 when the process belongs to no session
  std::u16string imageName;
};

// The identity a process's token carries. A plain value: closing a token is forgetting it.
struct UserToken {
  DWORD processId = 0;
  std::uint32_t userId = 0;
  std::uint32_t groupId = 0;
};

// An open file, closed when its owner goes. Its calls work on the descriptor, so a file
// opened while impersonating stays usable after the thread acts as itself again. Used by one
// thread at a time.
class FileHandle {
 public:
  FileHandle() = default;
  // Adopts the descriptor `fd` (>= 0).
  explicit FileHandle(int fd) : fd_(fd) {}
  FileHandle(FileHandle&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileHandle& operator=(FileHandle&& other) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle() { Close(); }

  bool IsOpen() const { return fd_ >= 0; }
  void Close();
  // The whole file from its start into `*bytes` (replaced). False on failure.
  bool ReadAll(std::vector<BYTE>* bytes);
  // Writes all of `bytes` at `offset`. False on failure.
  bool WriteAt(std::uint64_t offset, std::span<const BYTE> bytes);
  // Cuts or extends the file to `size` bytes. False on failure.
  bool Truncate(std::uint64_t size);

 private:
  int fd_ = -1;
};

enum class FileOpenMode {
  // An existing regular file, for reading (others may read it too).
  kReadExisting,
  // A file made anew for reading and writing, replacing what is there: a directory is
  // removed (when empty), a read-only file made writable (or deleted when that fails), and
  // a link or any other kind of entry replaced, never followed. An existing file keeps its
  // other permission bits and its owner; a new one gets the usual ones.
  kCreateAnew,
};

enum class SpecialFolder {
  kRoamingAppData,  // the user's roaming application data
  kLocalAppData,    // the user's local application data
  kCommonAppData,   // application data of all users
};

class ISessionPlatform {
 public:
  virtual ~ISessionPlatform() = default;

  // The terminal sessions of this machine in their order. False when they cannot be
  // enumerated (`*sessions` is then empty).
  virtual bool EnumerateSessions(std::vector<TerminalSession>* sessions) = 0;
  // The processes with their session ids, in the system's order. False when this kind of
  // enumeration is not available; callers then take a snapshot.
  virtual bool EnumerateProcesses(std::vector<ProcessEntry>* processes) = 0;
  // A snapshot of the system's processes (session ids are not to be relied on). False when
  // it cannot be taken.
  virtual bool SnapshotProcesses(std::vector<ProcessEntry>* processes) = 0;

  // True when the process exists and may be opened with all access rights.
  virtual bool OpenProcess(DWORD processId) = 0;
  // The identity of the process's token. False when the process is gone or its token cannot
  // be opened (`*token` unchanged).
  virtual bool OpenProcessToken(DWORD processId, UserToken* token) = 0;
  // The calling thread acts as the token's user from now on. False on failure; the thread
  // then keeps the identity it had.
  virtual bool ImpersonateLoggedOnUser(const UserToken& token) = 0;
  // The calling thread goes back to the process's own identity (also when it was not
  // impersonating). False when it could not.
  virtual bool RevertToSelf() = 0;
  // The name of the user the calling thread acts as. False when it is not known.
  virtual bool GetUserName(std::u16string* name) = 0;

  // The special folder for the user the calling thread acts as (the all-users one is the
  // same for every user), without a trailing separator. With `create` a missing folder is
  // made, with every missing parent. S_OK; E_FAIL when it does not exist and `create` is
  // not set, or no such folder is known; HRESULT_FROM_WIN32 of a failed creation.
  virtual HRESULT GetFolderPath(SpecialFolder folder, bool create, std::u16string* path) = 0;

  // The computer name. False when it cannot be read.
  virtual bool GetComputerName(std::u16string* name) = 0;

  // Directory calls, as the calling thread's identity; Win32 error codes.
  // Makes one directory (its parent must exist): ERROR_SUCCESS, ERROR_ALREADY_EXISTS when
  // something is there already, or the failure.
  virtual LONG CreateDirectory(std::u16string_view path) = 0;
  // Looks a path up, as a find-first would. A path ending in kPathSeparator names the
  // directory's contents: it is found when the directory can be listed. ERROR_SUCCESS (and
  // `*isDirectory`), ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, ERROR_ACCESS_DENIED, ...
  virtual LONG FindPath(std::u16string_view path, bool* isDirectory) = 0;
  // Deletes a file (not a directory).
  virtual LONG DeleteFile(std::u16string_view path) = 0;
  // Opens a file (see FileOpenMode) into `*file`. ERROR_SUCCESS, or the failure
  // (ERROR_ACCESS_DENIED also for something that is not a regular file).
  virtual LONG OpenFile(std::u16string_view path, FileOpenMode mode, FileHandle* file) = 0;
  // Puts the file at `from` in the place of `to` in one step (a rename within one folder):
  // whoever opens `to`, also after this process was killed, finds the old file or the new
  // one, whole. An empty directory at `to` is replaced too, a link is replaced, never
  // followed. ERROR_SUCCESS, or the failure (`from` is then left where it is).
  virtual LONG ReplaceFile(std::u16string_view from, std::u16string_view to) = 0;
};

// The implementation for this machine. Lives as long as the process; its one setting is the
// configured all-users folder below.
ISessionPlatform& SystemSessionPlatform();

// The all-users folder as the product's own settings name it, handed over by whoever reads
// them (the component, before it asks for folders). Only an absolute path counts; an empty
// one configures none. Kept for the process; thread-safe.
void SetConfiguredCommonFolder(std::u16string_view path);


// The form of `path` that the file-system calls take (UTF-8). Nullopt for a path that is
// empty, holds a NUL or is not well-formed UTF-16: no such text may reach a system call,
// where it would name some other file.
std::optional<std::string> FileSystemPath(std::u16string_view path);

}  // namespace platform
