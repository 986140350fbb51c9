// The one clock of the whole project. Every wait, sleep, tick and time stamp goes through it.
//
// The clock runs at real time unless a test speeds it up: with speed S, one real millisecond
// counts as S clock milliseconds, so a wait of 10000 ms takes 10000/S real ms and the tick
// count advances S times faster. The speed is read once from the environment variable
// ORB_CLOCK_SPEED (a positive number) at first use, so a child process can be run at the
// same speed as its test, and a test may set it with PlatformSetClockSpeed. Changing the
// speed keeps the clock continuous (it never jumps back). All functions are thread-safe.
#pragma once

#include <chrono>

#include "platform/types.h"

// Sets the clock speed (clock ms per real ms). Values <= 0 are ignored. Waits already in
// progress keep the real deadline they computed when they began.
ORB_API void PlatformSetClockSpeed(double speed);
ORB_API double PlatformGetClockSpeed();

// Milliseconds on the clock since an arbitrary start; never decreases.
ORB_API ULONGLONG GetTickCount64();
// The low 32 bits of GetTickCount64: wraps after about 49.7 days of clock time. Code that
// measures intervals with it subtracts as unsigned 32-bit values.
ORB_API DWORD GetTickCount();
// Sleeps `ms` clock milliseconds (INFINITE sleeps for ever). Sleep(0) yields.
ORB_API void Sleep(DWORD ms);

// Wall time: the real time at the clock's start plus the clock time elapsed since then.
ORB_API void GetSystemTimeAsFileTime(FILETIME* ft);

struct SYSTEMTIME {
  WORD wYear;
  WORD wMonth;
  WORD wDayOfWeek;
  WORD wDay;
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
};
// UTC conversions; FALSE_ for values out of range (years 1601 to 30827).
ORB_API BOOL FileTimeToSystemTime(const FILETIME* ft, SYSTEMTIME* st);
ORB_API BOOL SystemTimeToFileTime(const SYSTEMTIME* st, FILETIME* ft);
ORB_API void GetSystemTime(SYSTEMTIME* st);

namespace platform {
// 100 ns intervals between 1601-01-01 and 1970-01-01.
constexpr LONGLONG kFileTimeUnixEpoch = 116444736000000000LL;

constexpr LONGLONG FileTimeToInt64(const FILETIME& ft) {
  return static_cast<LONGLONG>((static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
}
constexpr FILETIME FileTimeFromInt64(LONGLONG v) {
  auto u = static_cast<ULONGLONG>(v);
  return FILETIME{static_cast<DWORD>(u & 0xFFFFFFFFu), static_cast<DWORD>(u >> 32)};
}
// Unix time in nanoseconds <-> FILETIME ticks (precision: 100 ns, rounded toward -inf).
constexpr LONGLONG FileTimeFromUnixNanos(LONGLONG ns) {
  LONGLONG q = ns / 100, r = ns % 100;
  if (r < 0) --q;
  return q + kFileTimeUnixEpoch;
}
constexpr LONGLONG UnixNanosFromFileTime(LONGLONG ft) { return (ft - kFileTimeUnixEpoch) * 100; }

// The current FILETIME value (clock time) as one integer.
LONGLONG NowFileTime();

// The real steady-clock deadline of a wait of `ms` clock milliseconds from now, or
// time_point::max() for INFINITE. For implementations of waits in this layer and its fakes.
std::chrono::steady_clock::time_point RealDeadlineAfter(DWORD ms);
}  // namespace platform
