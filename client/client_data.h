// The client's own data folder: $XDG_DATA_HOME/orbpim (else ~/.local/share/orbpim), with one
// folder per phone named by its device id (made a safe name: the id is the phone's text). It
// keeps what the component does not: when each store last synchronised and how it ended, and
// the client changes `import` staged for the next `sync`. The client writes nowhere else but
// the paths the user names.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/sync.h"
#include "platform/types.h"

namespace orbclient {

// A lock shared by every orbpim process on the machine, by name; held from a successful Take
// until Release or destruction. A hold its last owner died with is taken over.
class NamedLock {
 public:
  NamedLock() = default;
  NamedLock(const NamedLock&) = delete;
  NamedLock& operator=(const NamedLock&) = delete;
  ~NamedLock() { Release(); }
  // Waits up to `timeoutMs` (platform clock) for the lock `name`; false when it was not had.
  bool Take(const std::string& name, DWORD timeoutMs);
  void Release();
  bool held() const { return static_cast<bool>(handle_); }

 private:
  platform::UniqueHandle handle_;
};

std::filesystem::path ClientDataFolder();
std::filesystem::path DeviceFolder(const std::u16string& deviceId);

struct LastSync {
  std::string time;    // UTC, "2026-12-25T04:30:00Z"
  std::string result;  // "0x00000000"
  bool ok = false;
};
// By store word; empty when nothing was recorded or the record cannot be read.
std::map<std::string, LastSync> ReadLastSyncs(const std::filesystem::path& deviceFolder);
// Records the end of one store's synchronisation now. False, with the reason in *why.
bool RecordLastSync(const std::filesystem::path& deviceFolder, const std::string& store,
                    HRESULT result, std::string* why);

// One client change waiting for a synchronisation.
struct StagedChange {
  std::string store;   // store word
  DWORD command = 0;   // data item command (add 1, delete 2, replace 4)
  std::string luid;    // replace and delete
  std::vector<BYTE> data;
  std::string source;  // the file it came from, for messages
  // Sent, and its answer never came back (0x80700537): the phone may have done it all the
  // same. An addition of this kind is sent again only when the cache, synchronised first,
  // holds no more items of its content than the `sameBefore` it held when the answer was lost.
  bool unanswered = false;
  std::size_t sameBefore = 0;
};

// Stages `changes` as one batch: all of them or, on failure, none. False, with the reason.
bool StageChanges(const std::filesystem::path& deviceFolder,
                  const std::vector<StagedChange>& changes, std::string* why);

// The staged changes a synchronisation takes: claimed by this process while it runs, so a
// second `sync` at the same time does not send them again; what a run leaves waiting goes
// back into the queue. Claims of a process that died return to the queue on the next claim.
class StagedQueue {
 public:
  explicit StagedQueue(std::filesystem::path deviceFolder);
  // Gives back whatever was not settled (still waiting).
  ~StagedQueue();

  // Claims every staged batch; the changes of `stores` (store words) are returned, the rest
  // go back untouched when the queue is settled.
  std::vector<StagedChange> Claim(const std::vector<std::string>& stores);
  // Ends the claim: `waiting` (a subset of what Claim returned) is staged again together with
  // the changes of other stores; everything else is done with.
  void Settle(const std::vector<StagedChange>& waiting);

 private:
  std::filesystem::path folder_;
  std::vector<std::filesystem::path> claimed_;
  std::vector<StagedChange> others_;
  std::vector<StagedChange> taken_;
  bool settled_ = true;
};

}  // namespace orbclient
