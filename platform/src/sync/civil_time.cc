// FILETIME <-> SYSTEMTIME in UTC on the proleptic Gregorian calendar, years 1601 to 30827.
#include <chrono>

#include "platform/clock.h"
#include "platform/sync.h"

namespace {

using std::chrono::day;
using std::chrono::days;
using std::chrono::month;
using std::chrono::sys_days;
using std::chrono::year;
using std::chrono::year_month_day;

constexpr LONGLONG kTicksPerMs = 10000;
constexpr LONGLONG kTicksPerDay = 86400000LL * kTicksPerMs;
constexpr int kFirstYear = 1601;
constexpr int kLastYear = 30827;
constexpr sys_days kFileTimeEpoch = sys_days(year(kFirstYear) / 1 / 1);

BOOL Fail() {
  SetLastError(ERROR_INVALID_PARAMETER);
  return FALSE_;
}

}  // namespace

// Splits the tick count into whole days, which give the date, and a remainder, which gives the
// time of day. On failure `st` is left untouched.
BOOL FileTimeToSystemTime(const FILETIME* ft, SYSTEMTIME* st) {
  if (ft == nullptr || st == nullptr) return Fail();
  LONGLONG ticks = platform::FileTimeToInt64(*ft);
  // Division truncates toward zero, so a negative count would give a negative time of day.
  if (ticks < 0) return Fail();
  sys_days date = kFileTimeEpoch + days(ticks / kTicksPerDay);
  year_month_day ymd(date);
  // A 63-bit tick count reaches into the year 30828, which SystemTimeToFileTime would refuse to
  // convert back.
  if (static_cast<int>(ymd.year()) > kLastYear) return Fail();
  // Ticks below a millisecond are dropped, so a round trip can lose up to 9999 of them.
  LONGLONG msOfDay = (ticks % kTicksPerDay) / kTicksPerMs;
  st->wYear = static_cast<WORD>(static_cast<int>(ymd.year()));
  st->wMonth = static_cast<WORD>(static_cast<unsigned>(ymd.month()));
  st->wDay = static_cast<WORD>(static_cast<unsigned>(ymd.day()));
  // Counts from Sunday as 0; the epoch day, a Monday, gives 1.
  st->wDayOfWeek = static_cast<WORD>(std::chrono::weekday(date).c_encoding());
  st->wHour = static_cast<WORD>(msOfDay / 3600000);
  // For 3723004 ms, 62 whole minutes leave 2 beside the hour; the result is 01:02:03.004.
  st->wMinute = static_cast<WORD>(msOfDay / 60000 % 60);
  st->wSecond = static_cast<WORD>(msOfDay / 1000 % 60);
  st->wMilliseconds = static_cast<WORD>(msOfDay % 1000);
  return TRUE_;
}

// wDayOfWeek is not read, as the date alone fixes it.
BOOL SystemTimeToFileTime(const SYSTEMTIME* st, FILETIME* ft) {
  if (st == nullptr || ft == nullptr) return Fail();
  if (st->wYear < kFirstYear || st->wYear > kLastYear) return Fail();
  if (st->wHour > 23 || st->wMinute > 59 || st->wSecond > 59 || st->wMilliseconds > 999) {
    return Fail();
  }
  year_month_day ymd(year(st->wYear), month(st->wMonth), day(st->wDay));
  // Must come before the sys_days conversion, which would turn 30 February into a day in March
  // instead of failing.
  if (!ymd.ok()) return Fail();
  LONGLONG dayNumber = (sys_days(ymd) - kFileTimeEpoch).count();
  LONGLONG ms = ((static_cast<LONGLONG>(st->wHour) * 60 + st->wMinute) * 60 + st->wSecond) * 1000 +
                st->wMilliseconds;
  *ft = platform::FileTimeFromInt64(dayNumber * kTicksPerDay + ms * kTicksPerMs);
  return TRUE_;
}

void GetSystemTime(SYSTEMTIME* st) {
  if (st == nullptr) return;
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  FileTimeToSystemTime(&ft, st);
}
