// Events: manual-reset (stay set until ResetEvent) or auto-reset (taken by one wait).
//
// An unnamed event keeps its state here. A named event keeps it in its shared file
// (shared_event_file.h), so every process that has it open sees one event; this process's
// own waiters are still woken at once by a SetEvent here, and look at the file again every
// kSharedPollMs for a SetEvent made elsewhere.
#include <memory>

#include "kernel_object.h"
#include "shared_event_file.h"

namespace platform::sync {
namespace {

// Clock ms between two looks at a named event's file; what an event set by another process
// may wait before it is seen.
constexpr DWORD kSharedPollMs = 50;

class EventObject final : public KernelObject {
 public:
  EventObject(std::u16string name, bool manualReset, bool initialState,
              std::unique_ptr<SharedEventFile> shared)
      : KernelObject(Kind::kEvent, std::move(name)),
        manualReset_(manualReset),
        set_(initialState),
        shared_(std::move(shared)) {}

  // All members below require WaitLock().
  // A named event may have been set by another process: only Reserve can tell.
  bool ReadyFor(DWORD /*tid*/) const override { return shared_ ? true : set_; }
  std::uint64_t WaitMark() override { return shared_ ? shared_->Generation() : 0; }
  bool Reserve(DWORD /*tid*/, std::uint64_t mark) override {
    return shared_ ? shared_->TryTake(mark) : true;
  }
  void Unreserve() override {
    if (shared_ && !manualReset_) shared_->Untake();
  }
  DWORD CrossProcessPollMs() const override { return kSharedPollMs; }
  // Waits check and take under one hold of WaitLock, so of several waiters woken by one
  // SetEvent only the first takes an auto-reset event; the others find it reset again.
  // (A named event was already taken by Reserve.)
  bool Take(DWORD /*tid*/, ThreadRecord* /*self*/) override {
    if (!shared_ && !manualReset_) set_ = false;
    return false;
  }

  // Not under WaitLock: a named event's file is written first, then Wake is called.
  bool Set() {
    if (shared_) return shared_->Set();
    set_ = true;
    return true;
  }
  bool Reset() {
    if (shared_) return shared_->Reset();
    set_ = false;
    return true;
  }
  bool named() const { return shared_ != nullptr; }

 private:
  const bool manualReset_;
  bool set_;  // unnamed events only; requires WaitLock()
  const std::unique_ptr<SharedEventFile> shared_;
};

}  // namespace
}  // namespace platform::sync

using platform::sync::EventObject;
using platform::sync::KernelObject;
using platform::sync::SharedEventFile;
using platform::sync::WaitLock;

HANDLE CreateEventW(void* /*securityAttributes*/, BOOL manualReset, BOOL initialState,
                    LPCOLESTR name) {
  return platform::sync::NoThrow(HANDLE{}, [&] {
    return platform::sync::CreateObject(
        KernelObject::Kind::kEvent, name,
        [manualReset, initialState](std::u16string key, DWORD* lastError) {
          bool manual = manualReset != FALSE_;
          std::unique_ptr<SharedEventFile> shared;
          if (!key.empty()) {
            bool existed = false;
            shared = SharedEventFile::Open(key, true, &manual, initialState != FALSE_, &existed,
                                           lastError);
            if (!shared) return std::shared_ptr<KernelObject>();
            // As for a second create in this process: another process's event is kept.
            if (existed) *lastError = ERROR_ALREADY_EXISTS;
          }
          return std::shared_ptr<KernelObject>(std::make_shared<EventObject>(
              std::move(key), manual, initialState != FALSE_, std::move(shared)));
        });
  });
}

HANDLE OpenEventW(DWORD /*access*/, BOOL /*inherit*/, LPCOLESTR name) {
  return platform::sync::NoThrow(HANDLE{}, [&] {
    const platform::sync::ObjectFactory elsewhere = [](std::u16string key, DWORD* lastError) {
      bool manual = false, existed = false;
      auto shared = SharedEventFile::Open(key, false, &manual, false, &existed, lastError);
      if (!shared) return std::shared_ptr<KernelObject>();
      return std::shared_ptr<KernelObject>(
          std::make_shared<EventObject>(std::move(key), manual, false, std::move(shared)));
    };
    return platform::sync::OpenObject(KernelObject::Kind::kEvent, name, &elsewhere);
  });
}

BOOL SetEvent(HANDLE h) {
  auto event = platform::sync::ObjectFromHandleAs<EventObject>(h, KernelObject::Kind::kEvent);
  if (!event) return FALSE_;
  std::unique_lock lock(WaitLock(), std::defer_lock);
  if (!event->named()) lock.lock();  // an unnamed event's state is guarded by WaitLock
  if (!event->Set()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE_;
  }
  if (!lock.owns_lock()) lock.lock();
  event->WakeWaiters();
  return TRUE_;
}

BOOL ResetEvent(HANDLE h) {
  auto event = platform::sync::ObjectFromHandleAs<EventObject>(h, KernelObject::Kind::kEvent);
  if (!event) return FALSE_;
  std::unique_lock lock(WaitLock(), std::defer_lock);
  if (!event->named()) lock.lock();
  if (!event->Reset()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE_;
  }
  return TRUE_;
}
