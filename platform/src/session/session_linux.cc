// The session platform of this machine: utmp and /proc for sessions and processes, the
// file-system identity of the calling thread for impersonation, the password database and
// the XDG base-directory conventions for user names and folders, and the file calls made
// as that identity. System calls that a signal can interrupt go through the robust helpers
// (platform/posix_io.h).
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <utmpx.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>

#include "platform/clock.h"
#include "platform/text.h"
#include "platform/session.h"
#include "../posix/posix_io.h"

namespace platform {
namespace {

using posix::RobustClose;
using posix::RobustFtruncate;
using posix::RobustOpen;
using posix::RobustPreadToEnd;
using posix::RobustPwriteAll;
using posix::Win32ErrorFromErrno;

constexpr std::uint32_t kNoAuditSession = 0xFFFFFFFFu;

// The thread's file-system identity. setfsuid/setfsgid with an id no user can have change
// nothing and report the current value.
uid_t CurrentFsUid() { return static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1))); }
gid_t CurrentFsGid() { return static_cast<gid_t>(setfsgid(static_cast<gid_t>(-1))); }

std::optional<std::string> ReadSmallFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

// The audit session of a process: 0 when it has none (a service, or no audit support).
DWORD AuditSessionOf(pid_t pid) {
  auto text = ReadSmallFile("/proc/" + std::to_string(pid) + "/sessionid");
  if (!text) return 0;
  char* end = nullptr;
  unsigned long value = std::strtoul(text->c_str(), &end, 10);
  if (end == text->c_str() || value >= kNoAuditSession) return 0;
  return static_cast<DWORD>(value);
}

std::u16string BaseName(std::string_view path) {
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.size() > kDeleted.size() && path.ends_with(kDeleted))
    path.remove_suffix(kDeleted.size());
  std::size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return platform::Utf8ToUtf16(path);
}

std::u16string ImageNameOf(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  char target[4096];
  ssize_t n = readlink((dir + "/exe").c_str(), target, sizeof target);
  if (n > 0 && static_cast<std::size_t>(n) < sizeof target) {
    return BaseName(std::string_view(target, static_cast<std::size_t>(n)));
  }
  auto comm = ReadSmallFile(dir + "/comm");
  if (!comm) return {};
  while (!comm->empty() && comm->back() == '\n') comm->pop_back();
  return platform::Utf8ToUtf16(*comm);
}

bool ListProcesses(std::vector<ProcessEntry>* processes) {
  processes->clear();
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return false;
  while (dirent* entry = readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || pid <= 0) continue;
    std::u16string image = ImageNameOf(static_cast<pid_t>(pid));
    if (image.empty()) continue;  // gone while we looked
    processes->push_back(
        {static_cast<DWORD>(pid), AuditSessionOf(static_cast<pid_t>(pid)), std::move(image)});
  }
  closedir(proc);
  return true;
}

// The effective id from a "Uid:" or "Gid:" line of /proc/<pid>/status (real, effective,
// saved, file-system).
std::optional<std::uint32_t> EffectiveIdFromStatus(const std::string& status,
                                                   std::string_view field) {
  std::istringstream lines(status);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.starts_with(field)) continue;
    std::istringstream ids(line.substr(field.size()));
    std::uint32_t real = 0, effective = 0;
    if (ids >> real >> effective) return effective;
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> PasswdField(uid_t uid, bool home) {
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 1024);
  passwd entry{};
  passwd* found = nullptr;
  int err;
  while ((err = getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
         buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  if (err != 0 || found == nullptr) return std::nullopt;
  const char* value = home ? found->pw_dir : found->pw_name;
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

std::optional<std::string> AbsoluteEnv(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return std::string(value);
}

// The XDG base folder `envName` (default `fallback` under the home folder) of the user the
// thread acts as.
std::optional<std::string> UserBaseFolder(const char* envName, std::string_view fallback) {
  const uid_t uid = CurrentFsUid();
  const bool self = uid == geteuid();
  if (self) {
    if (auto own = AbsoluteEnv(envName)) return own;
  }
  std::optional<std::string> home = self ? AbsoluteEnv("HOME") : std::nullopt;
  if (!home) home = PasswdField(uid, /*home=*/true);
  if (!home || (*home)[0] != '/') return std::nullopt;
  return *home + "/" + std::string(fallback);
}

// The folder SetConfiguredCommonFolder handed over. Never destroyed: threads may ask for
// folders while the process exits.
struct ConfiguredFolder {
  std::mutex mutex;
  std::u16string path;  // guarded by mutex
};
ConfiguredFolder& Configured() {
  static auto* configured = new ConfiguredFolder;
  return *configured;
}

std::optional<std::string> CommonFolder() {
  if (auto configured = AbsoluteEnv("ORB_COMMON_APPDATA")) return configured;
  std::u16string value;
  {
    std::lock_guard hold(Configured().mutex);
    value = Configured().path;
  }
  if (!value.empty() && value.front() == u'/') return FileSystemPath(value);
  if (geteuid() == 0) return std::string("/var/lib/orbpim");
  if (auto own = AbsoluteEnv("XDG_DATA_HOME")) return own;
  if (auto home = AbsoluteEnv("HOME")) return *home + "/.local/share";
  if (auto home = PasswdField(geteuid(), /*home=*/true)) return *home + "/.local/share";
  return std::nullopt;
}

// mkdir -p: every missing component of `path`, mode 0700.
LONG MakeDirectories(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) == 0)
    return S_ISDIR(st.st_mode) ? ERROR_SUCCESS : ERROR_ALREADY_EXISTS;
  for (std::size_t cut = path.find('/', 1);; cut = path.find('/', cut + 1)) {
    const std::string part = path.substr(0, cut);
    if (!part.empty() && part.back() != '/' && mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      return Win32ErrorFromErrno(errno);
    }
    if (cut == std::string::npos) break;
  }
  if (stat(path.c_str(), &st) != 0) return Win32ErrorFromErrno(errno);
  return S_ISDIR(st.st_mode) ? ERROR_SUCCESS : ERROR_ALREADY_EXISTS;
}


// Checks that `fd` is a regular file; closes it otherwise.
LONG KeepRegularFile(int fd, FileHandle* file) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    RobustClose(fd);
    return ERROR_ACCESS_DENIED;
  }
  *file = FileHandle(fd);
  return ERROR_SUCCESS;
}

LONG OpenExistingForReading(const std::string& path, FileHandle* file) {
  // Non-blocking, so that a FIFO put where the file belongs cannot hang the open; it is
  // refused right after.
  int fd = RobustOpen(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK, 0);
  if (fd < 0) return Win32ErrorFromErrno(errno);
  LONG err = KeepRegularFile(fd, file);
  if (err == ERROR_SUCCESS) fcntl(fd, F_SETFL, 0);
  return err;
}

LONG CreateAnew(const std::string& path, FileHandle* file) {
  constexpr int kFlags = O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
  struct stat old {};
  const bool existed = lstat(path.c_str(), &old) == 0;
  const bool oldFile = existed && S_ISREG(old.st_mode);
  if (existed && S_ISDIR(old.st_mode)) {
    if (rmdir(path.c_str()) != 0) return Win32ErrorFromErrno(errno);
  } else if (existed && !oldFile) {
    // A link (or stranger entry) is replaced, never followed: it could point anywhere.
    if (unlink(path.c_str()) != 0) return Win32ErrorFromErrno(errno);
  }
  int fd = RobustOpen(path.c_str(), kFlags, 0666);
  if (fd < 0 && errno == EACCES && oldFile && (old.st_mode & S_IWUSR) == 0) {
    // A read-only file: make it writable, or else delete it.
    if (chmod(path.c_str(), (old.st_mode & 07777) | S_IWUSR) != 0) unlink(path.c_str());
    fd = RobustOpen(path.c_str(), kFlags, 0666);
  }
  if (fd < 0) return Win32ErrorFromErrno(errno);
  if (oldFile) fchmod(fd, (old.st_mode & 07777) | S_IWUSR);
  LONG err = KeepRegularFile(fd, file);
  if (err == ERROR_SUCCESS) fcntl(fd, F_SETFL, 0);
  return err;
}

class LinuxSessionPlatform final : public ISessionPlatform {
 public:
  bool EnumerateSessions(std::vector<TerminalSession>* sessions) override {
    sessions->clear();
    // The utmp file is read as a whole: getutxent keeps process-wide state and is not safe
    // for several threads.
    auto bytes = ReadSmallFile(UTMPX_FILE);
    if (!bytes) return false;
    for (std::size_t at = 0; at + sizeof(utmpx) <= bytes->size(); at += sizeof(utmpx)) {
      utmpx entry;
      std::memcpy(&entry, bytes->data() + at, sizeof entry);
      if (entry.ut_type != USER_PROCESS || entry.ut_pid <= 0) continue;
      if (kill(entry.ut_pid, 0) != 0 && errno != EPERM) continue;  // login process gone
      DWORD id = AuditSessionOf(entry.ut_pid);
      if (id == 0) continue;
      bool known = false;
      for (const auto& s : *sessions) known = known || s.sessionId == id;
      if (!known) sessions->push_back({id, true});
    }
    return true;
  }

  bool EnumerateProcesses(std::vector<ProcessEntry>* processes) override {
    return RecentProcesses(processes);
  }

  bool SnapshotProcesses(std::vector<ProcessEntry>* processes) override {
    return RecentProcesses(processes);
  }

  bool OpenProcess(DWORD processId) override {
    if (processId == 0 || processId > 0x7FFFFFFFu) return false;
    return kill(static_cast<pid_t>(processId), 0) == 0;
  }

  bool OpenProcessToken(DWORD processId, UserToken* token) override {
    if (processId == 0 || processId > 0x7FFFFFFFu) return false;
    auto status = ReadSmallFile("/proc/" + std::to_string(processId) + "/status");
    if (!status) return false;
    auto uid = EffectiveIdFromStatus(*status, "Uid:");
    auto gid = EffectiveIdFromStatus(*status, "Gid:");
    if (!uid || !gid) return false;
    *token = UserToken{processId, *uid, *gid};
    return true;
  }

  bool ImpersonateLoggedOnUser(const UserToken& token) override {
    if (token.userId == geteuid()) return RevertToSelf();
    setfsgid(static_cast<gid_t>(token.groupId));
    setfsuid(static_cast<uid_t>(token.userId));
    if (CurrentFsUid() == token.userId && CurrentFsGid() == token.groupId) return true;
    RevertToSelf();
    return false;
  }

  bool RevertToSelf() override {
    setfsuid(geteuid());
    setfsgid(getegid());
    return CurrentFsUid() == geteuid() && CurrentFsGid() == getegid();
  }

  bool GetUserName(std::u16string* name) override {
    auto user = PasswdField(CurrentFsUid(), /*home=*/false);
    if (!user) return false;
    *name = platform::Utf8ToUtf16(*user);
    return true;
  }

  HRESULT GetFolderPath(SpecialFolder folder, bool create, std::u16string* path) override {
    std::optional<std::string> found;
    switch (folder) {
      case SpecialFolder::kRoamingAppData:
        found = UserBaseFolder("XDG_DATA_HOME", ".local/share");
        break;
      case SpecialFolder::kLocalAppData:
        found = UserBaseFolder("XDG_STATE_HOME", ".local/state");
        break;
      case SpecialFolder::kCommonAppData:
        found = CommonFolder();
        break;
    }
    if (!found) return E_FAIL;
    while (found->size() > 1 && found->back() == '/') found->pop_back();
    if (create) {
      LONG err = MakeDirectories(*found);
      if (err != ERROR_SUCCESS) return HRESULT_FROM_WIN32(err);
    } else {
      struct stat st {};
      if (stat(found->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return E_FAIL;
    }
    *path = platform::Utf8ToUtf16(*found);
    return S_OK;
  }

  bool GetComputerName(std::u16string* name) override {
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0) return false;
    *name = platform::Utf8ToUtf16(host);
    return true;
  }

  LONG CreateDirectory(std::u16string_view path) override {
    auto fsPath = FileSystemPath(path);
    if (!fsPath) return ERROR_INVALID_NAME;
    return mkdir(fsPath->c_str(), 0700) == 0 ? ERROR_SUCCESS : Win32ErrorFromErrno(errno);
  }

  LONG FindPath(std::u16string_view path, bool* isDirectory) override {
    auto fsPath = FileSystemPath(path);
    if (!fsPath) return ERROR_INVALID_NAME;
    *isDirectory = false;
    if (fsPath->size() > 1 && fsPath->back() == '/') {
      DIR* dir = opendir(fsPath->c_str());
      if (dir == nullptr) return Win32ErrorFromErrno(errno);
      closedir(dir);
      *isDirectory = true;
      return ERROR_SUCCESS;
    }
    struct stat st {};
    if (stat(fsPath->c_str(), &st) != 0) return Win32ErrorFromErrno(errno);
    *isDirectory = S_ISDIR(st.st_mode);
    return ERROR_SUCCESS;
  }

  LONG DeleteFile(std::u16string_view path) override {
    auto fsPath = FileSystemPath(path);
    if (!fsPath) return ERROR_INVALID_NAME;
    return unlink(fsPath->c_str()) == 0 ? ERROR_SUCCESS : Win32ErrorFromErrno(errno);
  }

  LONG OpenFile(std::u16string_view path, FileOpenMode mode, FileHandle* file) override {
    auto fsPath = FileSystemPath(path);
    if (!fsPath) return ERROR_INVALID_NAME;
    file->Close();
    return mode == FileOpenMode::kReadExisting ? OpenExistingForReading(*fsPath, file)
                                               : CreateAnew(*fsPath, file);
  }

  LONG ReplaceFile(std::u16string_view from, std::u16string_view to) override {
    auto fsFrom = FileSystemPath(from);
    auto fsTo = FileSystemPath(to);
    if (!fsFrom || !fsTo) return ERROR_INVALID_NAME;
    if (rename(fsFrom->c_str(), fsTo->c_str()) == 0) return ERROR_SUCCESS;
    // As a file made anew does, the new one takes the place of an empty directory.
    if ((errno == EISDIR || errno == EEXIST || errno == ENOTEMPTY) && rmdir(fsTo->c_str()) == 0 &&
        rename(fsFrom->c_str(), fsTo->c_str()) == 0) {
      return ERROR_SUCCESS;
    }
    return Win32ErrorFromErrno(errno);
  }

 private:
  // Every store that opens files as the desktop user looks for the user's process, several
  // times in one synchronisation: each walk of /proc costs three system calls per process.
  // A list read a moment ago answers instead; a process that started since is found by the
  // next walk.
  static constexpr ULONGLONG kProcessListReuseMs = 500;

  bool RecentProcesses(std::vector<ProcessEntry>* processes) {
    std::lock_guard lock(processesLock_);
    const ULONGLONG now = GetTickCount64();
    if (!haveProcesses_ || now - processesRead_ >= kProcessListReuseMs) {
      if (!ListProcesses(&processes_)) {
        haveProcesses_ = false;
        return false;
      }
      haveProcesses_ = true;
      processesRead_ = now;
    }
    *processes = processes_;
    return true;
  }

  std::mutex processesLock_;
  std::vector<ProcessEntry> processes_;
  ULONGLONG processesRead_ = 0;
  bool haveProcesses_ = false;
};

}  // namespace

ISessionPlatform& SystemSessionPlatform() {
  // Never destroyed: other objects' destructors may still stop an impersonation at exit.
  static LinuxSessionPlatform* const platform = new LinuxSessionPlatform();
  return *platform;
}

void SetConfiguredCommonFolder(std::u16string_view path) {
  std::u16string copy(path);
  std::lock_guard hold(Configured().mutex);
  Configured().path.swap(copy);
}

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void FileHandle::Close() {
  RobustClose(fd_);
  fd_ = -1;
}

bool FileHandle::ReadAll(std::vector<BYTE>* bytes) {
  bytes->clear();
  return fd_ >= 0 && RobustPreadToEnd(fd_, 0, bytes);
}

bool FileHandle::WriteAt(std::uint64_t offset, std::span<const BYTE> bytes) {
  return fd_ >= 0 && RobustPwriteAll(fd_, bytes, static_cast<off_t>(offset));
}

bool FileHandle::Truncate(std::uint64_t size) {
  return fd_ >= 0 && RobustFtruncate(fd_, static_cast<off_t>(size));
}


std::optional<std::string> FileSystemPath(std::u16string_view path) {
  if (path.empty() || path.find(u'\0') != std::u16string_view::npos) return std::nullopt;
  return platform::TryUtf16ToUtf8(path);
}

}  // namespace platform
