// WaitForSingleObject and WaitForMultipleObjects.
//
// A wait checks and takes its objects under WaitLock() in one step, so nothing can change
// between seeing an object signalled and taking it. While it has to block, the waiter is
// registered with each of its objects, which wake it when their state changes. Only the
// cross-process part of a named object (a mutex's file lock, an event's shared state)
// cannot wake anyone: while that stands in the way, the waiter also checks again after the
// shortest CrossProcessPollMs() of those objects.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "kernel_object.h"
#include "platform/clock.h"
#include "thread_record.h"

namespace platform::sync {
namespace {

using std::chrono::steady_clock;
using Objects = std::vector<std::shared_ptr<KernelObject>>;

// On a very fast clock the poll would spin; a real millisecond bounds it.
constexpr auto kMinRealPoll = std::chrono::milliseconds(1);

// Requires WaitLock(). The wait's result if it can be satisfied now; otherwise nullopt,
// with *pollMs lowered to the poll interval of each object that another process (or the
// state only another process can change) stopped. `marks` holds each object's WaitMark.
std::optional<DWORD> TryOnce(const Objects& objects, const std::vector<std::uint64_t>& marks,
                             bool all, DWORD tid, ThreadRecord* self, DWORD* pollMs) {
  const auto n = static_cast<DWORD>(objects.size());
  if (!all) {
    for (DWORD i = 0; i < n; ++i) {
      KernelObject& o = *objects[i];
      if (!o.ReadyFor(tid)) continue;
      if (!o.Reserve(tid, marks[i])) {
        *pollMs = std::min(*pollMs, o.CrossProcessPollMs());
        continue;
      }
      return (o.Take(tid, self) ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + i;
    }
    return std::nullopt;
  }
  for (const auto& o : objects) {
    if (!o->ReadyFor(tid)) return std::nullopt;
  }
  for (DWORD i = 0; i < n; ++i) {
    if (!objects[i]->Reserve(tid, marks[i])) {
      for (DWORD j = 0; j < i; ++j) objects[j]->Unreserve();
      *pollMs = std::min(*pollMs, objects[i]->CrossProcessPollMs());
      return std::nullopt;
    }
  }
  std::optional<DWORD> abandoned;
  for (DWORD i = 0; i < n; ++i) {
    if (objects[i]->Take(tid, self) && !abandoned) abandoned = i;
  }
  return abandoned ? WAIT_ABANDONED_0 + *abandoned : WAIT_OBJECT_0;
}

// Keeps a waiter registered with the objects of its wait; requires WaitLock() throughout.
class Registration {
 public:
  Registration(const Objects& objects, Waiter* waiter) : objects_(objects), waiter_(waiter) {}
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration() {
    for (std::size_t i = 0; i < added_; ++i) objects_[i]->RemoveWaiter(waiter_);
  }
  void AddAll() {
    for (; added_ < objects_.size(); ++added_) objects_[added_]->AddWaiter(waiter_);
  }

 private:
  const Objects& objects_;
  Waiter* waiter_;
  std::size_t added_ = 0;
};

// The wait holds `objects` (references) until it returns, so closing their handles meanwhile
// frees nothing it uses.
DWORD Wait(const Objects& objects, bool all, DWORD ms) {
  const auto deadline = platform::RealDeadlineAfter(ms);
  ThreadRecord* self = ThreadRecord::Current();
  const DWORD tid = ThreadRecord::CurrentId();
  Waiter waiter;
  std::unique_lock lock(WaitLock());
  std::vector<std::uint64_t> marks;
  marks.reserve(objects.size());
  for (const auto& o : objects) marks.push_back(o->WaitMark());
  Registration registration(objects, &waiter);
  for (;;) {
    DWORD pollMs = INFINITE;
    if (auto result = TryOnce(objects, marks, all, tid, self, &pollMs)) return *result;
    const auto now = steady_clock::now();
    if (now >= deadline) return WAIT_TIMEOUT;
    registration.AddAll();
    auto until = deadline;
    if (pollMs != INFINITE) {
      until = std::min(until, std::max(platform::RealDeadlineAfter(pollMs), now + kMinRealPoll));
    }
    if (until == steady_clock::time_point::max()) {
      waiter.wake.wait(lock);
    } else {
      waiter.wake.wait_until(lock, until);
    }
  }
}

DWORD Failed(DWORD error) {
  SetLastError(error);
  return WAIT_FAILED;
}

}  // namespace
}  // namespace platform::sync

DWORD WaitForSingleObject(HANDLE h, DWORD ms) { return WaitForMultipleObjects(1, &h, FALSE_, ms); }

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD ms) {
  using namespace platform::sync;
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr)
    return Failed(ERROR_INVALID_PARAMETER);
  return NoThrow(WAIT_FAILED, [&] {
    Objects objects;
    objects.reserve(count);
    for (DWORD i = 0; i < count; ++i) {
      auto o = ObjectFromHandle(handles[i]);
      if (!o) return Failed(ERROR_INVALID_HANDLE);
      objects.push_back(std::move(o));
    }
    if (waitAll) {
      // Waiting for all of one object twice could never be satisfied by one take.
      for (DWORD i = 0; i < count; ++i) {
        for (DWORD j = i + 1; j < count; ++j) {
          if (objects[i] == objects[j]) return Failed(ERROR_INVALID_PARAMETER);
        }
      }
    }
    return Wait(objects, waitAll != FALSE_, ms);
  });
}
