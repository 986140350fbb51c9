#include "testing/wait.h"

namespace orbtest {

bool WaitUntil(const std::function<bool()>& done, DWORD clockMs) {
  const ULONGLONG end = GetTickCount64() + clockMs;
  while (!done()) {
    if (GetTickCount64() >= end) return done();
    // One real millisecond between looks: a fast clock must not turn this into a spin.
    const double poll = PlatformGetClockSpeed();
    Sleep(poll < 1 ? 1 : static_cast<DWORD>(poll));
  }
  return true;
}

}  // namespace orbtest
