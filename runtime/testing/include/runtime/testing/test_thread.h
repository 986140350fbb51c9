// Threads and events for the runtime tests, on the platform layer. Waits that only guard
// against a stuck test are bounded in real time, so a stuck test fails instead of hanging.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <utility>

#include "platform/clock.h"
#include "platform/sync.h"

namespace orbpim::test_support {

// Clock milliseconds that last about `realMs` real milliseconds at the current clock speed:
// the bound for waits that only guard against a stuck test.
inline DWORD RealMs(double realMs) {
  double ms = realMs * PlatformGetClockSpeed();
  return ms >= 0xFFFFFFFEu ? 0xFFFFFFFEu : static_cast<DWORD>(ms);
}

class TestThread {
 public:
  explicit TestThread(std::function<void()> body) : body_(std::move(body)) {
    handle_ = CreateThread(nullptr, 0, &TestThread::Entry, this, 0, nullptr);
    EXPECT_NE(handle_, nullptr);
  }
  TestThread(const TestThread&) = delete;
  TestThread& operator=(const TestThread&) = delete;
  ~TestThread() { Join(); }

  // Waits for the function to return (at most about 10 s real time); true when it has.
  bool Join() {
    if (handle_ == nullptr) return true;
    if (WaitForSingleObject(handle_, RealMs(10000)) != WAIT_OBJECT_0) {
      ADD_FAILURE() << "test thread did not end";
      return false;
    }
    CloseHandle(handle_);
    handle_ = nullptr;
    return true;
  }

 private:
  static DWORD Entry(void* self) {
    static_cast<TestThread*>(self)->body_();
    return 0;
  }

  std::function<void()> body_;
  HANDLE handle_ = nullptr;
};

// A manual-reset event owned by a test.
class TestEvent {
 public:
  TestEvent() : h_(CreateEventW(nullptr, TRUE_, FALSE_, nullptr)) {}
  ~TestEvent() { CloseHandle(h_); }
  TestEvent(const TestEvent&) = delete;
  TestEvent& operator=(const TestEvent&) = delete;
  void Set() { SetEvent(h_); }
  // True when set within `timeout` clock ms (default: about 10 s real time).
  bool WaitFor(DWORD timeout) { return WaitForSingleObject(h_, timeout) == WAIT_OBJECT_0; }
  bool WaitFor() { return WaitFor(RealMs(10000)); }

 private:
  HANDLE h_;
};

}  // namespace orbpim::test_support
