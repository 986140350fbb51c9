// Waiting in tests for something another thread or process does, on the platform clock, so a
// test that runs the clock faster waits less real time for the same clock time.
#pragma once

#include <functional>
#include <utility>

#include "platform/clock.h"

namespace orbtest {

// Polls `done` (about every millisecond of real time) until it holds, or `clockMs` clock
// milliseconds have passed; true when it holds. `done` is asked once more at the time-out.
bool WaitUntil(const std::function<bool()>& done, DWORD clockMs);

// The same for a state guarded by a lock: waits on `changed`, which whoever changes the state
// notifies, with `lock` held (as std::condition_variable::wait_until does, `done` is asked
// with it held). True when `done` holds.
template <class Condition, class Lock, class Done>
bool WaitUntil(Condition& changed, Lock& lock, DWORD clockMs, Done done) {
  return changed.wait_until(lock, platform::RealDeadlineAfter(clockMs), std::move(done));
}

}  // namespace orbtest
