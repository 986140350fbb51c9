#include "shared_event_file.h"

#include <fcntl.h>

#include "../posix/posix_io.h"
#include "file_lock.h"
#include "platform/coding.h"

namespace platform::sync {
namespace {

constexpr std::uint32_t kMagic = 0x4542524F;  // "ORBE"
constexpr std::size_t kStateBytes = 16;
constexpr off_t kPresenceByte = 0;
constexpr off_t kStateByte = 1;

struct State {
  bool manualReset = false;
  bool set = false;
  std::uint64_t generation = 0;
};

// F_OFD_SETLK(W) on one byte; `type` F_RDLCK, F_WRLCK or F_UNLCK. True when it was done.
bool LockByte(int fd, off_t byte, short type, bool wait) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = byte;
  fl.l_len = 1;
  return posix::RobustLockControl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) == 0;
}

// Holds the state lock for one read-modify-write.
class StateLock {
 public:
  StateLock(int fd, bool wait) : fd_(fd), held_(LockByte(fd, kStateByte, F_WRLCK, wait)) {}
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;
  ~StateLock() {
    if (held_) LockByte(fd_, kStateByte, F_UNLCK, false);
  }
  bool held() const { return held_; }

 private:
  int fd_;
  bool held_;
};

// Requires the state lock. Nullopt for a short file or a foreign one.
std::optional<State> ReadState(int fd) {
  BYTE buf[kStateBytes];
  if (!posix::RobustPreadExact(fd, buf, sizeof buf, 0) || coding::DecodeLE32(buf) != kMagic ||
      buf[4] > 1 || buf[5] > 1)
    return std::nullopt;
  return State{buf[4] == 1, buf[5] == 1, coding::DecodeLE64(buf + 8)};
}

// Requires the state lock.
bool WriteState(int fd, const State& s) {
  BYTE buf[kStateBytes] = {};
  coding::EncodeLE32(buf, kMagic);
  buf[4] = s.manualReset ? 1 : 0;
  buf[5] = s.set ? 1 : 0;
  coding::EncodeLE64(buf + 8, s.generation);
  return posix::RobustPwriteAll(fd, buf, 0);
}

}  // namespace

std::unique_ptr<SharedEventFile> SharedEventFile::Open(std::u16string_view name, bool create,
                                                       bool* manualReset, bool initialState,
                                                       bool* existed, DWORD* error) {
  int fd = OpenRuntimeFile(ObjectFileName("event-", name), create, error);
  if (fd < 0) return nullptr;
  auto fail = [&](DWORD e) {
    posix::RobustClose(fd);
    *error = e;
    return nullptr;
  };
  StateLock lock(fd, true);
  if (!lock.held()) return fail(ERROR_ACCESS_DENIED);
  // Nobody else has it open when the presence byte can be taken exclusively.
  const bool alone = LockByte(fd, kPresenceByte, F_WRLCK, false);
  std::optional<State> state = alone ? std::nullopt : ReadState(fd);
  if (!alone && !state) {
    // Held open elsewhere but unreadable: a file we cannot trust is not this event's.
    return fail(ERROR_INVALID_HANDLE);
  }
  if (alone) {
    if (!create) {
      LockByte(fd, kPresenceByte, F_UNLCK, false);
      return fail(ERROR_FILE_NOT_FOUND);
    }
    State fresh{*manualReset, initialState, 0};
    // A stale file keeps counting its generation, so no waiter can mistake old for new.
    if (auto old = ReadState(fd)) fresh.generation = old->generation;
    if (!WriteState(fd, fresh)) return fail(ERROR_ACCESS_DENIED);
    state = fresh;
  }
  // Shared presence for as long as this descriptor is open (an atomic downgrade when alone).
  if (!LockByte(fd, kPresenceByte, F_RDLCK, false)) return fail(ERROR_ACCESS_DENIED);
  *existed = !alone;
  *manualReset = state->manualReset;
  return std::unique_ptr<SharedEventFile>(new SharedEventFile(fd, state->manualReset));
}

SharedEventFile::~SharedEventFile() { posix::RobustClose(fd_); }

bool SharedEventFile::Set() {
  std::lock_guard threads(threads_);
  StateLock lock(fd_, true);
  if (!lock.held()) return false;
  std::optional<State> s = ReadState(fd_);
  if (!s) return false;
  s->set = true;
  ++s->generation;
  return WriteState(fd_, *s);
}

bool SharedEventFile::Reset() {
  std::lock_guard threads(threads_);
  StateLock lock(fd_, true);
  if (!lock.held()) return false;
  std::optional<State> s = ReadState(fd_);
  if (!s) return false;
  if (!s->set) return true;
  s->set = false;
  return WriteState(fd_, *s);
}

std::uint64_t SharedEventFile::Generation() {
  std::lock_guard threads(threads_);
  StateLock lock(fd_, false);
  if (!lock.held()) return kUnknownMark;
  std::optional<State> s = ReadState(fd_);
  return s ? s->generation : kUnknownMark;
}

bool SharedEventFile::TryTake(std::uint64_t mark) {
  std::lock_guard threads(threads_);
  StateLock lock(fd_, false);
  if (!lock.held()) return false;
  std::optional<State> s = ReadState(fd_);
  if (!s) return false;
  if (manualReset_) return s->set || (mark != kUnknownMark && s->generation != mark);
  if (!s->set) return false;
  s->set = false;
  return WriteState(fd_, *s);
}

void SharedEventFile::Untake() {
  std::lock_guard threads(threads_);
  StateLock lock(fd_, true);
  if (!lock.held()) return;
  if (std::optional<State> s = ReadState(fd_)) {
    s->set = true;
    WriteState(fd_, *s);
  }
}

}  // namespace platform::sync
