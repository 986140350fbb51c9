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
// the user's data. A missing file is an empty hive.
//
// Not thread-safe: the registry serialises every call with its own mutex.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <array>
#include <functional>
#include <string>

#include "registry_tree.h"

namespace platform::registry {

enum Hive : int { kClassesRoot = 0, kCurrentUser = 1, kLocalMachine = 2, kHiveCount = 3 };

// How long a writer waits for another process's write to finish, in clock ms.
constexpr DWORD kLockTimeoutMs = 30000;

class HiveStore {
 public:
  HiveStore() = default;
  HiveStore(const HiveStore&) = delete;
  HiveStore& operator=(const HiveStore&) = delete;
  ~HiveStore();

  // Switches to `folder` (absolute or relative to the current folder, created when
  // missing), or back to the default folder for an empty `folder` (resolved and created
  // when first needed). Every cached hive is dropped. ERROR_PATH_NOT_FOUND when `folder`
  // cannot be created; the current folder then stays.
  LONG SetFolder(const std::string& folder);

  // Brings the hive up to date and gives read access to it. ERROR_SUCCESS; ERROR_BADDB for a
  // damaged file; ERROR_ACCESS_DENIED and similar when the file cannot be read. `*tree` stays
  // valid until the next call on this store.
  LONG Read(Hive hive, const Tree** tree);

  // Runs `change` on an up-to-date hive while holding the writers' lock, then writes the
  // hive when `change` set its `changed` flag. `change` returns ERROR_SUCCESS or an error,
  // and leaves the tree untouched when it fails. Blocks up to kLockTimeoutMs for the lock
  // (ERROR_TIMEOUT) plus the time of the write. A failed write leaves the file as it was and
  // drops the cached copy, so the change is not seen here either.
  LONG Modify(Hive hive, const std::function<LONG(Tree& tree, bool& changed)>& change);

 private:
  struct FileIdentity {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    long long mtimeNs = 0;
    bool operator==(const FileIdentity&) const = default;
  };
  enum class State { Unknown, Missing, Loaded, Damaged };
  struct Cache {
    State state = State::Unknown;
    FileIdentity identity;
    int fd = -1;  // the file `identity` names, kept open (pins its inode)
    Tree tree;
  };

  static FileIdentity IdentityOf(const struct stat& st);
  LONG EnsureFolder();
  LONG Refresh(Hive hive);
  LONG Write(Hive hive);
  std::string HivePath(Hive hive) const;
  void Drop(Cache& c);

  std::string folder_;  // empty: the default folder, not resolved yet
  std::array<Cache, kHiveCount> caches_;
};

}  // namespace platform::registry
