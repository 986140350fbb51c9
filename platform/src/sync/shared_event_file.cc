#include "shared_event_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "file_lock.h"

namespace platform::sync {
namespace {

constexpr std::uint32_t kMagic = 0x4542524F;  // "ORBE"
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
  for (;;) {
    if (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) == 0) return true;
    if (errno != EINTR) return false;
  }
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

bool ReadAll(int fd, unsigned char* buf, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    ssize_t r = ::pread(fd, buf + done, n - done, static_cast<off_t>(done));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    done += static_cast<std::size_t>(r);
  }
  return true;
}

bool WriteAll(int fd, const unsigned char* buf, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    ssize_t r = ::pwrite(fd, buf + done, n - done, static_cast<off_t>(done));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    done += static_cast<std::size_t>(r);
  }
  return true;
}

void PutU32(unsigned char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
void PutU64(unsigned char* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
std::uint32_t GetU32(const unsigned char* p) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
std::uint64_t GetU64(const unsigned char* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Requires the state lock. Nullopt for a short file or a foreign one.
std::optional<State> ReadState(int fd) {
  unsigned char buf[16];
  if (!ReadAll(fd, buf, sizeof buf) || GetU32(buf) != kMagic || buf[4] > 1 || buf[5] > 1)
    return std::nullopt;
  return State{buf[4] == 1, buf[5] == 1, GetU64(buf + 8)};
}

// Requires the state lock.
bool WriteState(int fd, const State& s) {
  unsigned char buf[16] = {};
  PutU32(buf, kMagic);
  buf[4] = s.manualReset ? 1 : 0;
  buf[5] = s.set ? 1 : 0;
  PutU64(buf + 8, s.generation);
  return WriteAll(fd, buf, sizeof buf);
}

}  // namespace

std::unique_ptr<SharedEventFile> SharedEventFile::Open(std::u16string_view name, bool create,
                                                       bool* manualReset, bool initialState,
                                                       bool* existed, DWORD* error) {
  int fd = OpenRuntimeFile(ObjectFileName("event-", name), create, error);
  if (fd < 0) return nullptr;
  auto fail = [&](DWORD e) {
    ::close(fd);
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

SharedEventFile::~SharedEventFile() { ::close(fd_); }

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
