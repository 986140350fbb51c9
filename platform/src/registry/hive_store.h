// The hive files of one registry folder and this process's cached copy of each.
//
// Folder layout: "HKEY_CLASSES_ROOT.json", "HKEY_CURRENT_USER.json",
// "HKEY_LOCAL_MACHINE.json" (format in registry_tree.h), "registry.lock" (the writers' lock),
// and, while a writer runs, "<hive>.json.tmp". A change is written to the temp file, synced,
// and renamed over the hive file, all under an exclusive flock of the lock file, so writers
// of all processes are serialised and a reader opening the hive file always sees a whole
// one. A temp file left by a writer that died is never read; the next writer replaces it.
//
// Staleness: the cache remembers the identity (device, inode, size, mtime in ns) of the file
// it read and keeps that file open, so its inode cannot be reused by a later file while it
// is remembered; any write by anyone gives the path a new identity, which the next use here
// notices and answers by reading the file again. Writers re-check under the lock, so two
// processes never lose each other's changes.
//
// A hive file that exists but does not parse is "damaged": reads and writes of that hive
// give ERROR_BADDB until the file is repaired or removed, so a fault never silently wipes
// the user's data. A hive file larger than kRegMaxHiveBytes is not read at all
// (ERROR_FILE_TOO_LARGE), and a change that would make one is not written. Either refusal
// sets the thread's last-error text, naming the file and the cause. A missing file is an
// empty hive.
//
// Transactions: between Begin and Commit (or Rollback) the writers' lock stays held and
// Modify changes only this store's copy of a hive; Commit writes each hive whose content
// changed once, and none whose content came out the same (so registering what is already
// registered writes nothing). Other processes see a hive before the transaction or after
// it, never in between; a crash before Commit's rename leaves the old file. A transaction
// over several hives writes them one after another: each hive is changed whole or not at
// all, but a failure while writing the second leaves the first written.
//
// Not thread-safe: the registry serialises every call with its own mutex, and holds it for
// the whole of a transaction.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "registry_tree.h"

namespace platform::registry {

enum Hive : int { kClassesRoot = 0, kCurrentUser = 1, kLocalMachine = 2, kHiveCount = 3 };

// How long a writer waits for another process's write to finish, in clock ms.
constexpr DWORD kLockTimeoutMs = 30000;

class WriterLock;

class HiveStore {
 public:
  HiveStore();
  HiveStore(const HiveStore&) = delete;
  HiveStore& operator=(const HiveStore&) = delete;
  ~HiveStore();  // rolls back an open transaction

  // Switches to `folder` (absolute or relative to the current folder, created when
  // missing), or back to the default folder for an empty `folder` (resolved and created
  // when first needed). Every cached hive is dropped. ERROR_PATH_NOT_FOUND when `folder`
  // cannot be created; the current folder then stays. Not during a transaction.
  LONG SetFolder(const std::string& folder);

  // Brings the hive up to date and gives read access to it. ERROR_SUCCESS; ERROR_BADDB for a
  // damaged file; ERROR_FILE_TOO_LARGE for one over the bound; ERROR_ACCESS_DENIED and
  // similar when the file cannot be read. `*tree` stays valid until the next call on this
  // store. In a transaction: the hive as the transaction has made it so far.
  LONG Read(Hive hive, const Tree** tree);

  // Runs `change` on an up-to-date hive while holding the writers' lock, then writes the
  // hive when `change` set its `changed` flag. `change` returns ERROR_SUCCESS or an error,
  // and leaves the tree untouched when it fails. Blocks up to kLockTimeoutMs for the lock
  // (ERROR_TIMEOUT) plus the time of the write. A failed write leaves the file as it was and
  // drops the cached copy, so the change is not seen here either.
  // In a transaction: only the copy changes; a change that fails after changing something
  // dooms the transaction (every later Modify and the Commit give its error, and nothing of
  // it is written).
  LONG Modify(Hive hive, const std::function<LONG(Tree& tree, bool& changed)>& change);

  // Starts a transaction: waits for the writers' lock like Modify (ERROR_TIMEOUT).
  LONG Begin();
  // Writes what the transaction changed and ends it: ERROR_SUCCESS, the error that doomed it,
  // or the failure of a write (the hive whose write failed keeps its old file).
  LONG Commit();
  // Ends the transaction and forgets its changes.
  void Rollback();
  // Dooms the open transaction (a nested part of it gave up): its Commit will write nothing
  // and give ERROR_TRANSACTION_ALREADY_ABORTED.
  void Abandon() {
    if (InTransaction() && doomed_ == ERROR_SUCCESS) Doom(ERROR_TRANSACTION_ALREADY_ABORTED);
  }
  // The error that doomed the open transaction, or ERROR_SUCCESS.
  LONG Doomed() const { return doomed_; }
  bool InTransaction() const { return transaction_ != nullptr; }

 private:
  struct FileIdentity {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    long long mtimeNs = 0;
    bool operator==(const FileIdentity&) const = default;
  };
  enum class State { Unknown, Missing, Loaded, Refused };
  struct Cache {
    State state = State::Unknown;
    FileIdentity identity;
    int fd = -1;  // the file `identity` names, kept open (pins its inode)
    Tree tree;
    LONG refusal = ERROR_SUCCESS;  // State::Refused: the error, with `why` for the text
    std::string why;
    // In a transaction: read since it began (so not read again), and the hive as the file
    // holds it, kept from the first change on.
    bool touched = false;
    std::optional<Tree> original;
  };

  static FileIdentity IdentityOf(const struct stat& st);
  LONG EnsureFolder();
  LONG Refresh(Hive hive);
  LONG Load(Hive hive);
  LONG Refuse(Cache& c, LONG error, std::string why);
  LONG Write(Hive hive);
  LONG ModifyInTransaction(Hive hive,
                           const std::function<LONG(Tree& tree, bool& changed)>& change);
  void Doom(LONG error);
  void EndTransaction();
  std::string HivePath(Hive hive) const;
  void Drop(Cache& c);

  std::string folder_;  // empty: the default folder, not resolved yet
  std::array<Cache, kHiveCount> caches_;
  std::unique_ptr<WriterLock> transaction_;  // held while a transaction is open
  LONG doomed_ = ERROR_SUCCESS;
};

}  // namespace platform::registry
