/*
 * Keeps a parsed copy of each hive file and decides on every use whether that copy still matches
 * the disk. Reads go through Refresh to Load, which compares the file's identity with the
 * remembered one and parses again only when they differ. Changes go through Modify, which takes
 * the writers' lock, refreshes, runs the caller's change on the copy and lets Write replace the
 * file. In a transaction the lock is taken once by Begin, the copies change in memory beside a
 * saved original, and Commit or Rollback settles them. A copy that may no longer match its file is
 * dropped or put back, so the file stays the authority.
 */
#include "hive_store.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "../posix/posix_io.h"
#include "platform/clock.h"
#include "platform/sync.h"

namespace platform::registry {

namespace {

using posix::RobustClose;
using posix::RobustFlock;
using posix::RobustFsync;
using posix::RobustOpen;
using posix::RobustReadAll;
using posix::RobustWriteAll;
using posix::Win32ErrorFromErrno;

constexpr const char* kHiveFileNames[kHiveCount] = {
    "HKEY_CLASSES_ROOT.json", "HKEY_CURRENT_USER.json", "HKEY_LOCAL_MACHINE.json"};
constexpr char kLockFileName[] = "registry.lock";

// An absolute HOME wins; otherwise the password entry of the effective user is asked. A relative
// path from either source is ignored, and the result is empty when neither gives an absolute one.
std::string HomeFolder() {
  if (const char* h = std::getenv("HOME"); h && h[0] == '/') return h;
  // getpwuid_r puts the strings that pw points to in this buffer, so pw_dir has to be copied into
  // the returned string before the buffer goes.
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found &&
      found->pw_dir && found->pw_dir[0] == '/')
    return found->pw_dir;
  return {};
}

// Empty when no folder can be named (no home folder at all).
std::string DefaultFolder() {
  // A relative folder is accepted here and made absolute at once, so a later change of the current
  // directory does not move the registry.
  if (const char* d = std::getenv("ORB_REGISTRY_DIR"); d && *d) {
    std::error_code ec;
    auto abs = std::filesystem::absolute(d, ec);
    return ec ? std::string() : abs.string();
  }
  if (::geteuid() == 0) return "/var/lib/orbpim/registry";
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && x[0] == '/')
    return std::string(x) + "/orbpim/registry";
  std::string home = HomeFolder();
  return home.empty() ? home : home + "/.config/orbpim/registry";
}

// The shift drops any remainder: 1572864 bytes (1.5 MiB) shows as "1 MiB".
std::string MiB(std::uint64_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }

}  // namespace

// The writers' lock: an exclusive flock on the lock file, held while this object lives.
// Opened afresh for every write, so a forked child never shares the parent's lock.
class WriterLock {
 public:
  WriterLock() = default;
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;
  ~WriterLock() { RobustClose(fd_); }  // closing the last descriptor releases the flock

  // Polls with a non-blocking flock because a blocking one has no timeout. The pauses run 1, 2, 4,
  // 8, 16 and then stay at 16 ms, so a short write elsewhere is noticed quickly and a long one
  // costs little. On failure the descriptor stays in fd_ for the destructor to close.
  LONG Acquire(const std::string& path, DWORD timeoutMs) {
    fd_ = RobustOpen(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) return Win32ErrorFromErrno(errno);
    const ULONGLONG start = GetTickCount64();
    DWORD pause = 1;
    for (;;) {
      if (RobustFlock(fd_, LOCK_EX | LOCK_NB) == 0) return ERROR_SUCCESS;
      if (errno != EWOULDBLOCK) return Win32ErrorFromErrno(errno);
      // Tested after a try, so a timeout of 0 still makes one attempt.
      if (GetTickCount64() - start >= timeoutMs) {
        SetLastErrorText(ERROR_TIMEOUT, "another process held the registry's lock file " + path +
                                            " for longer than " +
                                            std::to_string(timeoutMs / 1000) + " s");
        return ERROR_TIMEOUT;
      }
      Sleep(pause);
      pause = std::min<DWORD>(pause * 2, 16);
    }
  }

 private:
  int fd_ = -1;
};

HiveStore::HiveStore() = default;

HiveStore::~HiveStore() {
  if (InTransaction()) Rollback();
  for (Cache& c : caches_) Drop(c);
}

// Leaves `touched` and `original` alone: they belong to the transaction and are cleared by Commit,
// Rollback, Doom or EndTransaction.
void HiveStore::Drop(Cache& c) {
  RobustClose(c.fd);
  c.fd = -1;
  c.state = State::Unknown;
  c.identity = {};
  c.tree = Tree{};
  c.refusal = ERROR_SUCCESS;
  c.why.clear();
}

// The caller stores the descriptor and identity first. They tie the refusal to that one file, so
// it is repeated without reading again until the file changes.
LONG HiveStore::Refuse(Cache& c, LONG error, std::string why) {
  c.state = State::Refused;
  c.refusal = error;
  c.why = std::move(why);
  SetLastErrorText(error, c.why);
  return error;
}

// Seconds and nanoseconds are joined into one number: 5 s and 20 ns give 5000000020. Two writes
// within the same second thus still differ.
HiveStore::FileIdentity HiveStore::IdentityOf(const struct stat& st) {
  return FileIdentity{st.st_dev, st.st_ino, st.st_size,
                      static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec};
}

std::string HiveStore::HivePath(Hive hive) const { return folder_ + "/" + kHiveFileNames[hive]; }

LONG HiveStore::SetFolder(const std::string& folder) {
  if (InTransaction()) return ERROR_BUSY;
  std::string chosen;
  if (!folder.empty()) {
    std::error_code ec;
    auto abs = std::filesystem::absolute(folder, ec);
    if (ec) return ERROR_PATH_NOT_FOUND;
    std::filesystem::create_directories(abs, ec);
    if (ec || !std::filesystem::is_directory(abs, ec)) return ERROR_PATH_NOT_FOUND;
    chosen = abs.string();
  }
  // Reached only once the new folder is known to exist, so a failure above leaves the old folder
  // and its cached hives in use.
  for (Cache& c : caches_) Drop(c);
  folder_ = chosen;
  return ERROR_SUCCESS;
}

LONG HiveStore::EnsureFolder() {
  if (folder_.empty()) {
    folder_ = DefaultFolder();
    if (folder_.empty()) return ERROR_PATH_NOT_FOUND;
  }
  // Checked on every write: the folder may have been removed since it was chosen.
  std::error_code ec;
  std::filesystem::create_directories(folder_, ec);
  if (ec) return ERROR_PATH_NOT_FOUND;
  return ERROR_SUCCESS;
}

// The entry point for bringing a hive up to date; it adds the once-per-transaction rule to Load.
LONG HiveStore::Refresh(Hive hive) {
  Cache& c = caches_[hive];
  // A transaction reads each hive once: the lock it holds keeps the file as it was.
  if (c.touched) {
    if (c.state != State::Refused) return ERROR_SUCCESS;
    SetLastErrorText(c.refusal, c.why);
    return c.refusal;
  }
  LONG err = Load(hive);
  // A refusal counts as read, since the file will not change under the lock. Other errors, such as
  // a failed open, are not recorded, so the next call tries again.
  if (InTransaction() && (err == ERROR_SUCCESS || c.state == State::Refused)) c.touched = true;
  return err;
}

LONG HiveStore::Load(Hive hive) {
  Cache& c = caches_[hive];
  // Repeats the outcome already cached. The last-error text is set anew because it has to
  // accompany each failing call, not just the first.
  auto current = [&] {
    if (c.state != State::Refused) return ERROR_SUCCESS;
    SetLastErrorText(c.refusal, c.why);
    return c.refusal;
  };
  if (folder_.empty()) {
    folder_ = DefaultFolder();
    if (folder_.empty()) return ERROR_PATH_NOT_FOUND;
  }
  const std::string path = HivePath(hive);
  // A copy already marked Missing is kept as it is; any other is dropped, which leaves an empty
  // tree and closes the old file.
  auto missing = [&] {
    if (c.state != State::Missing) {
      Drop(c);
      c.state = State::Missing;
    }
    return ERROR_SUCCESS;
  };

  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return missing();
    return Win32ErrorFromErrno(errno);
  }
  // Only these two states have an identity backed by an open file; Unknown and Missing must go on
  // to the open.
  if ((c.state == State::Loaded || c.state == State::Refused) && c.identity == IdentityOf(st))
    return current();

  int fd = RobustOpen(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return missing();  // removed between the stat and the open
    return Win32ErrorFromErrno(errno);
  }
  std::string text;
  LONG err = ERROR_SUCCESS;
  bool tooLarge = false;
  // Asked again of the open descriptor: a writer may have renamed a new file into place since the
  // stat, and the identity must describe the file whose text is read.
  if (::fstat(fd, &st) != 0)
    err = Win32ErrorFromErrno(errno);
  else if (!S_ISREG(st.st_mode))
    err = ERROR_BADDB;  // something else took the hive file's name
  else if (static_cast<std::uint64_t>(st.st_size) > kRegMaxHiveBytes)
    tooLarge = true;  // not read: its size alone would cost memory many times over
  else if (!RobustReadAll(fd, text))
    err = Win32ErrorFromErrno(errno);
  // The old copy goes even when the read failed. Its state is then Unknown, so the next use starts
  // over instead of serving outdated keys.
  Drop(c);
  if (err != ERROR_SUCCESS) {
    RobustClose(fd);
    if (err == ERROR_BADDB)
      SetLastErrorText(err, "the registry hive " + path + " is not a regular file");
    return err;
  }
  // Stored before the size and parse checks, so that Refuse below has a file to be tied to.
  c.fd = fd;
  c.identity = IdentityOf(st);
  if (tooLarge)
    return Refuse(c, ERROR_FILE_TOO_LARGE,
                  "the registry hive " + path + " holds " + std::to_string(st.st_size) +
                      " bytes, more than the " + MiB(kRegMaxHiveBytes) +
                      " a hive may hold; it was left as it is");
  std::string why;
  std::optional<Tree> tree = TreeFromJson(text, &why);
  if (!tree)
    return Refuse(c, ERROR_BADDB,
                  "the registry hive " + path + " is damaged: " + why +
                      "; it was left as it is (repair or remove it)");
  c.tree = std::move(*tree);
  c.state = State::Loaded;
  return ERROR_SUCCESS;
}

LONG HiveStore::Read(Hive hive, const Tree** tree) {
  LONG err = Refresh(hive);
  if (err != ERROR_SUCCESS) return err;
  *tree = &caches_[hive].tree;
  return ERROR_SUCCESS;
}

// Needs the writers' lock, since all writers share one temp file name. On failure the hive file is
// unchanged but c.tree still holds the unwritten change; the callers drop it.
LONG HiveStore::Write(Hive hive) {
  Cache& c = caches_[hive];
  const std::string text = TreeToJson(c.tree);
  const std::string path = HivePath(hive);
  const std::string temp = path + ".tmp";
  if (text.size() > kRegMaxHiveBytes) {
    SetLastErrorText(ERROR_FILE_TOO_LARGE,
                     "the change would make the registry hive " + path + " " +
                         std::to_string(text.size()) + " bytes long, more than the " +
                         MiB(kRegMaxHiveBytes) + " a hive may hold; it was not written");
    return ERROR_FILE_TOO_LARGE;
  }

  // Whatever a writer that died left there is not ours to trust or keep.
  ::unlink(temp.c_str());
  // O_EXCL makes the open fail if the name exists again, so the text never goes into a file
  // someone else made.
  int fd = RobustOpen(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return Win32ErrorFromErrno(errno);
  struct stat st {};
  // The order matters. The data is synced before the rename, so a crash cannot leave the hive's
  // name on a half-written file, and fstat comes after the last write so that size and mtime are
  // final.
  if (!RobustWriteAll(fd, text) || !RobustFsync(fd) || ::fstat(fd, &st) != 0 ||
      ::rename(temp.c_str(), path.c_str()) != 0) {
    // Taken before the close and unlink, which may overwrite errno.
    LONG err = Win32ErrorFromErrno(errno);
    RobustClose(fd);
    ::unlink(temp.c_str());
    return err;
  }
  // Makes the rename itself durable. A folder that cannot be synced (some file systems
  // refuse) still holds the new file, so this is not a failure of the write.
  if (int dir = RobustOpen(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    RobustFsync(dir);
    RobustClose(dir);
  }
  RobustClose(c.fd);
  // The rename keeps the inode, so this descriptor and the identity taken before it now describe
  // the hive file, and the next Load finds the cache current.
  c.fd = fd;
  c.identity = IdentityOf(st);
  c.state = State::Loaded;
  return ERROR_SUCCESS;
}

LONG HiveStore::Modify(Hive hive, const std::function<LONG(Tree& tree, bool& changed)>& change) {
  // Must come before the lock is taken: flock treats a second open of the lock file as a rival
  // even within one process, so this would wait for itself until the timeout.
  if (InTransaction()) return ModifyInTransaction(hive, change);
  LONG err = EnsureFolder();
  if (err != ERROR_SUCCESS) return err;
  WriterLock lock;
  err = lock.Acquire(folder_ + "/" + kLockFileName, kLockTimeoutMs);
  if (err != ERROR_SUCCESS) return err;
  // Done under the lock, because another process may have written since the last look and its
  // change would otherwise be overwritten.
  err = Refresh(hive);
  if (err != ERROR_SUCCESS) return err;
  Cache& c = caches_[hive];
  try {
    bool changed = false;
    err = change(c.tree, changed);
    if (!changed) return err;
    if (err != ERROR_SUCCESS) {
      Drop(c);  // a change that failed half-way: forget it, the file still has the truth
      return err;
    }
    ++c.tree.generation;
    err = Write(hive);
    if (err != ERROR_SUCCESS) Drop(c);
    return err;
  } catch (...) {
    Drop(c);
    throw;
  }
}

LONG HiveStore::ModifyInTransaction(
    Hive hive, const std::function<LONG(Tree& tree, bool& changed)>& change) {
  if (doomed_ != ERROR_SUCCESS) return doomed_;
  LONG err = Refresh(hive);
  if (err != ERROR_SUCCESS) return err;
  Cache& c = caches_[hive];
  // Saved only once per transaction, so later changes do not replace the state the file holds.
  if (!c.original) c.original = c.tree;
  bool changed = false;
  try {
    err = change(c.tree, changed);
  } catch (...) {
    Doom(ERROR_NOT_ENOUGH_MEMORY);
    throw;
  }
  // A failure that changed nothing leaves the transaction usable. Deleting a key that does not
  // exist, for example, can be tolerated by the caller.
  if (changed && err != ERROR_SUCCESS) Doom(err);
  return err;
}

// Puts the copies back at once, so later reads see what the files hold and Commit finds no
// original to write. The lock stays held until the transaction is ended.
void HiveStore::Doom(LONG error) {
  doomed_ = error;
  for (Cache& c : caches_) {
    if (!c.original) continue;
    c.tree = std::move(*c.original);
    c.original.reset();
  }
}

LONG HiveStore::Begin() {
  if (InTransaction()) return ERROR_BUSY;
  LONG err = EnsureFolder();
  if (err != ERROR_SUCCESS) return err;
  auto lock = std::make_unique<WriterLock>();
  err = lock->Acquire(folder_ + "/" + kLockFileName, kLockTimeoutMs);
  if (err != ERROR_SUCCESS) return err;
  // Set only once the lock is held, so a failed Begin leaves InTransaction false.
  transaction_ = std::move(lock);
  doomed_ = ERROR_SUCCESS;
  return ERROR_SUCCESS;
}

LONG HiveStore::Commit() {
  if (!InTransaction()) return ERROR_TRANSACTION_NOT_ACTIVE;
  LONG err = doomed_;
  try {
    for (int h = 0; h < kHiveCount; ++h) {
      Cache& c = caches_[h];
      if (!c.original) continue;
      // After one failed write err stays set, so the remaining hives take the other branch and are
      // put back. If the second of three fails, the first stays written and the third is not
      // attempted.
      if (err == ERROR_SUCCESS && !SameContent(c.original->root, c.tree.root)) {
        // Rises once per commit: five Modify calls on one hive give one step and one write.
        ++c.tree.generation;
        err = Write(static_cast<Hive>(h));
        if (err != ERROR_SUCCESS) Drop(c);  // the file keeps the truth
      } else {
        // Unchanged, or not to be written: the copy goes back to what the file holds, with
        // the file's key ids, so handles opened before stay valid.
        c.tree = std::move(*c.original);
      }
      c.original.reset();
    }
  } catch (...) {
    Rollback();  // what was not written yet goes back; the transaction ends either way
    throw;
  }
  EndTransaction();
  return err;
}

void HiveStore::Rollback() {
  if (!InTransaction()) return;
  for (Cache& c : caches_) {
    if (!c.original) continue;
    c.tree = std::move(*c.original);
    c.original.reset();
  }
  EndTransaction();
}

void HiveStore::EndTransaction() {
  // Without this the next use would trust the copy without looking at the file, although other
  // processes may write again once the lock is released below.
  for (Cache& c : caches_) c.touched = false;
  transaction_.reset();
  doomed_ = ERROR_SUCCESS;
}

}  // namespace platform::registry
