// Events: manual-reset (stay set until ResetEvent) or auto-reset (taken by one wait).
#include "kernel_object.h"

namespace platform::sync {
namespace {

class EventObject final : public KernelObject {
 public:
  EventObject(std::u16string name, bool manualReset, bool initialState)
      : KernelObject(Kind::kEvent, std::move(name)),
        manualReset_(manualReset),
        set_(initialState) {}

  // All members below require WaitLock().
  bool ReadyFor(DWORD /*tid*/) const override { return set_; }
  // Waits check and take under one hold of WaitLock, so of several waiters woken by one
  // SetEvent only the first takes an auto-reset event; the others find it reset again.
  bool Take(DWORD /*tid*/, ThreadRecord* /*self*/) override {
    if (!manualReset_) set_ = false;
    return false;
  }
  void Set() {
    set_ = true;
    WakeWaiters();
  }
  void Reset() { set_ = false; }

 private:
  const bool manualReset_;
  bool set_;
};

}  // namespace
}  // namespace platform::sync

using platform::sync::EventObject;
using platform::sync::KernelObject;

HANDLE CreateEventW(void* /*securityAttributes*/, BOOL manualReset, BOOL initialState,
                    LPCOLESTR name) {
  return platform::sync::NoThrow(HANDLE{}, [&] {
    return platform::sync::CreateObject(
        KernelObject::Kind::kEvent, name, [manualReset, initialState](std::u16string key, DWORD*) {
          return std::shared_ptr<KernelObject>(std::make_shared<EventObject>(
              std::move(key), manualReset != FALSE_, initialState != FALSE_));
        });
  });
}

HANDLE OpenEventW(DWORD /*access*/, BOOL /*inherit*/, LPCOLESTR name) {
  return platform::sync::NoThrow(
      HANDLE{}, [&] { return platform::sync::OpenObject(KernelObject::Kind::kEvent, name); });
}

BOOL SetEvent(HANDLE h) {
  auto event = platform::sync::ObjectFromHandleAs<EventObject>(h, KernelObject::Kind::kEvent);
  if (!event) return FALSE_;
  std::lock_guard lock(platform::sync::WaitLock());
  event->Set();
  return TRUE_;
}

BOOL ResetEvent(HANDLE h) {
  auto event = platform::sync::ObjectFromHandleAs<EventObject>(h, KernelObject::Kind::kEvent);
  if (!event) return FALSE_;
  std::lock_guard lock(platform::sync::WaitLock());
  event->Reset();
  return TRUE_;
}
