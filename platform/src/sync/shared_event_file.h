// The cross-process state of a named event: a 16-byte file <runtime folder>/event-<encoded
// name>, shared by every process that has the event open.
//
// Layout (little-endian):
//   0  u32  magic "ORBE" (0x4542524F)
//   4  u8   1 for a manual-reset event, 0 for auto-reset
//   5  u8   1 while the event is set
//   6  u16  0
//   8  u64  generation: how many times the event has been set
//
// Locks (open-file-description record locks, so they belong to this one descriptor and not to
// the whole process, and they go when a process dies):
//   byte 0: presence. Every process that has the event open holds a shared lock on it for as
//           long as it does; whoever can take it exclusively knows that no other process has
//           the event, so the file's state is stale (left by processes that ended) and is
//           made anew.
//   byte 1: state. Held exclusively (and by one thread of this process at a time) for each read-modify-write of the state, and around the
//           presence test, so that a creator and an opener never see each other half done.
//
// Why a generation: a waiter in another process only sees the state when it looks again
// (it polls). A manual-reset event set and reset again between two looks (one process's
// watcher resets what it handled while the others have not looked yet) must still release
// every waiter that was waiting when it was set; a waiter remembers the generation at the
// start of its wait and counts any later one as the event having been set.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "platform/types.h"

namespace platform::sync {

class SharedEventFile {
 public:
  // The generation mark of a wait that could not read it: only the set flag then counts.
  static constexpr std::uint64_t kUnknownMark = ~std::uint64_t{0};

  // Opens the file of event `name`. With `create`, makes it if needed; when no other process
  // has the event open, its state becomes {manualReset, initialState} and *existed is false;
  // otherwise *existed is true and the state is left as it is. Without `create`, opens only
  // an event some other process has open (else null with ERROR_FILE_NOT_FOUND). In both
  // cases *manualReset receives the kind the event really has. Null with *error on failure.
  // Blocks only while another process holds the state lock (a few file operations).
  static std::unique_ptr<SharedEventFile> Open(std::u16string_view name, bool create,
                                               bool* manualReset, bool initialState,
                                               bool* existed, DWORD* error);

  SharedEventFile(const SharedEventFile&) = delete;
  SharedEventFile& operator=(const SharedEventFile&) = delete;
  ~SharedEventFile();  // closing the descriptor drops this process's presence

  // SetEvent and ResetEvent; false when the file cannot be written. Block as Open does.
  bool Set();
  bool Reset();

  // The current generation, for the start of a wait; kUnknownMark when the state lock is
  // busy or the file cannot be read. Never blocks.
  std::uint64_t Generation();

  // Whether a wait that began at generation `mark` is satisfied now: the event is set, or
  // (manual-reset only) it has been set since `mark`. An auto-reset event that is set is
  // taken (reset) by this call. False also when the state lock is busy or the file cannot be
  // read; the waiter looks again later. Never blocks.
  bool TryTake(std::uint64_t mark);

  // Gives back what TryTake took from an auto-reset event (sets it again).
  void Untake();

 private:
  SharedEventFile(int fd, bool manualReset) : fd_(fd), manualReset_(manualReset) {}
  const int fd_;
  const bool manualReset_;
  // The record locks belong to the descriptor, which all threads of this process share, so
  // they do not keep two threads here apart: this does. Taken after WaitLock when both are.
  std::mutex threads_;
};

}  // namespace platform::sync
