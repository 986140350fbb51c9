// The process-wide clock: real steady time scaled by a speed factor.
//
// The clock is kept as a piecewise-linear function of the real steady clock: from the real
// instant `baseReal` on it reads baseClockNs + (real - baseReal) * speed. Changing the speed
// starts a new piece at the current value, so the clock stays continuous. Readings are also
// clamped to the last one returned, so rounding can never make it step back.
#include "platform/clock.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <thread>

#include "no_destructor.h"

namespace platform::sync {
namespace {

using std::chrono::nanoseconds;
using std::chrono::steady_clock;
using std::chrono::system_clock;

// ORB_CLOCK_SPEED as a positive finite number, else real time.
double SpeedFromEnvironment() {
  const char* text = std::getenv("ORB_CLOCK_SPEED");
  if (text == nullptr || *text == '\0') return 1.0;
  char* end = nullptr;
  double v = std::strtod(text, &end);
  if (end == text || *end != '\0' || !std::isfinite(v) || v <= 0) return 1.0;
  return v;
}

class Clock {
 public:
  Clock()
      : speed_(SpeedFromEnvironment()),
        baseReal_(steady_clock::now()),
        // Start the ticks at the real steady clock's reading (time since boot, as ticks are
        // elsewhere) rather than at 0, so no caller mistakes an early tick for "unset".
        baseClockNs_(baseReal_.time_since_epoch().count()),
        lastNs_(baseClockNs_),
        startClockNs_(baseClockNs_),
        startUnixNs_(std::chrono::duration_cast<nanoseconds>(system_clock::now().time_since_epoch())
                         .count()) {}

  // Clock time in nanoseconds on the tick scale.
  long long NowNs() {
    std::lock_guard lock(mutex_);
    return NowNsLocked(steady_clock::now());
  }

  long long NowUnixNs() { return startUnixNs_ + (NowNs() - startClockNs_); }

  void SetSpeed(double speed) {
    if (!(speed > 0) || !std::isfinite(speed)) return;
    std::lock_guard lock(mutex_);
    auto now = steady_clock::now();
    baseClockNs_ = NowNsLocked(now);
    baseReal_ = now;
    speed_ = speed;
  }

  double Speed() {
    std::lock_guard lock(mutex_);
    return speed_;
  }

  steady_clock::time_point DeadlineAfter(DWORD ms) {
    if (ms == INFINITE) return steady_clock::time_point::max();
    auto now = steady_clock::now();
    double realNs = static_cast<double>(ms) * 1e6 / Speed();
    // Far beyond any real wait: treat as for ever rather than overflow the time point.
    constexpr double kMaxNs = 1e18;
    if (!(realNs < kMaxNs)) return steady_clock::time_point::max();
    return now + nanoseconds(static_cast<long long>(std::ceil(realNs)));
  }

 private:
  long long NowNsLocked(steady_clock::time_point now) {
    auto realNs = std::chrono::duration_cast<nanoseconds>(now - baseReal_).count();
    auto v = baseClockNs_ + std::llround(static_cast<double>(realNs) * speed_);
    if (v < lastNs_) v = lastNs_;
    lastNs_ = v;
    return v;
  }

  std::mutex mutex_;  // guards every member below except the two start values
  double speed_;
  steady_clock::time_point baseReal_;
  long long baseClockNs_;
  long long lastNs_;
  const long long startClockNs_;
  const long long startUnixNs_;
};

Clock& TheClock() {
  static NoDestructor<Clock> clock;
  return clock.get();
}

}  // namespace
}  // namespace platform::sync

using platform::sync::TheClock;

void PlatformSetClockSpeed(double speed) { TheClock().SetSpeed(speed); }

double PlatformGetClockSpeed() { return TheClock().Speed(); }

ULONGLONG GetTickCount64() { return static_cast<ULONGLONG>(TheClock().NowNs() / 1000000); }

DWORD GetTickCount() { return static_cast<DWORD>(GetTickCount64()); }

void Sleep(DWORD ms) {
  if (ms == 0) {
    std::this_thread::yield();
    return;
  }
  auto deadline = TheClock().DeadlineAfter(ms);
  if (deadline == std::chrono::steady_clock::time_point::max()) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::this_thread::sleep_until(deadline);
}

void GetSystemTimeAsFileTime(FILETIME* ft) {
  if (ft == nullptr) return;
  *ft = platform::FileTimeFromInt64(platform::NowFileTime());
}

namespace platform {

LONGLONG NowFileTime() { return FileTimeFromUnixNanos(TheClock().NowUnixNs()); }

std::chrono::steady_clock::time_point RealDeadlineAfter(DWORD ms) {
  return TheClock().DeadlineAfter(ms);
}

}  // namespace platform
