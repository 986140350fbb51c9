#include "platform/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "testing/child_process.h"

namespace {

using std::chrono::steady_clock;

class ClockTest : public ::testing::Test {
 protected:
  void TearDown() override { PlatformSetClockSpeed(1); }
};

TEST_F(ClockTest, SpeedChangesKeepTheClockContinuous) {
  Sleep(200);  // gives the clock a past that a restart at the new speed would rescale
  ULONGLONG before = GetTickCount64();
  PlatformSetClockSpeed(1000);
  ULONGLONG fast = GetTickCount64();
  EXPECT_GE(fast, before);
  // Only the real time between the two readings counts at the new speed.
  EXPECT_LT(fast - before, 100000u);
  PlatformSetClockSpeed(1);
  ULONGLONG slow = GetTickCount64();
  EXPECT_GE(slow, fast);
  EXPECT_LT(slow - fast, 100000u);
}

TEST_F(ClockTest, NonPositiveSpeedsAreIgnored) {
  PlatformSetClockSpeed(20);
  PlatformSetClockSpeed(0);
  PlatformSetClockSpeed(-3);
  EXPECT_EQ(PlatformGetClockSpeed(), 20);
}

TEST_F(ClockTest, SleepTakesClockTimeOnTheFastClock) {
  PlatformSetClockSpeed(50);
  auto realStart = steady_clock::now();
  ULONGLONG tickStart = GetTickCount64();
  FILETIME ftStart;
  GetSystemTimeAsFileTime(&ftStart);
  Sleep(5000);
  ULONGLONG ticks = GetTickCount64() - tickStart;
  FILETIME ftEnd;
  GetSystemTimeAsFileTime(&ftEnd);
  EXPECT_GE(ticks, 4999u);
  // 100 ms of real time at this speed; 5 s would mean the speed was not applied.
  EXPECT_LT(steady_clock::now() - realStart, std::chrono::seconds(3));
  // Wall time advances with the clock, not with real time.
  LONGLONG wallMs = (platform::FileTimeToInt64(ftEnd) - platform::FileTimeToInt64(ftStart)) / 10000;
  EXPECT_GE(wallMs, 4999);
}

TEST_F(ClockTest, TickCountIsTheLow32BitsOfTheTick64) {
  DWORD low = GetTickCount();
  ULONGLONG full = GetTickCount64();
  // Unsigned 32-bit difference, as callers measure intervals: small and not negative.
  EXPECT_LT(static_cast<DWORD>(full) - low, 1000u);
}

TEST_F(ClockTest, RealDeadlinesScaleWithTheSpeed) {
  PlatformSetClockSpeed(100);
  auto now = steady_clock::now();
  auto deadline = platform::RealDeadlineAfter(10000);
  EXPECT_GE(deadline - now, std::chrono::milliseconds(99));
  EXPECT_LT(deadline - now, std::chrono::seconds(2));
  EXPECT_EQ(platform::RealDeadlineAfter(INFINITE), steady_clock::time_point::max());
}

TEST_F(ClockTest, NowFileTimeMatchesGetSystemTimeAsFileTime) {
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  LONGLONG now = platform::NowFileTime();
  EXPECT_GE(now, platform::FileTimeToInt64(ft));
  EXPECT_LT(now - platform::FileTimeToInt64(ft), 10000000);  // within a second
}

struct CivilCase {
  LONGLONG fileTime;
  SYSTEMTIME st;  // year, month, day of week, day, hour, minute, second, ms
};

const CivilCase kCivilCases[] = {
    {0, {1601, 1, 1, 1, 0, 0, 0, 0}},
    {platform::kFileTimeUnixEpoch, {1970, 1, 4, 1, 0, 0, 0, 0}},
    {platform::kFileTimeUnixEpoch - 10000, {1969, 12, 3, 31, 23, 59, 59, 999}},
    {126227808000000000LL, {2001, 1, 1, 1, 0, 0, 0, 0}},
    {125962560000000000LL, {2000, 2, 2, 29, 0, 0, 0, 0}},  // a leap day of a 400-year leap year
    {125963424000000000LL, {2000, 3, 3, 1, 0, 0, 0, 0}},
    {132539328000000000LL, {2021, 1, 5, 1, 0, 0, 0, 0}},
    {132539328000000000LL + 457890123LL * 10000 + 4567, {2021, 1, 3, 6, 7, 11, 30, 123}},
    {9223149887999990000LL, {30827, 12, 5, 31, 23, 59, 59, 999}},  // the last representable ms
};

TEST(CivilTimeTest, ConvertsBothWays) {
  for (const auto& c : kCivilCases) {
    SCOPED_TRACE(testing::Message() << c.st.wYear << "-" << c.st.wMonth << "-" << c.st.wDay);
    SYSTEMTIME st{};
    FILETIME ft = platform::FileTimeFromInt64(c.fileTime);
    ASSERT_EQ(FileTimeToSystemTime(&ft, &st), TRUE_);
    EXPECT_EQ(st.wYear, c.st.wYear);
    EXPECT_EQ(st.wMonth, c.st.wMonth);
    EXPECT_EQ(st.wDayOfWeek, c.st.wDayOfWeek);
    EXPECT_EQ(st.wDay, c.st.wDay);
    EXPECT_EQ(st.wHour, c.st.wHour);
    EXPECT_EQ(st.wMinute, c.st.wMinute);
    EXPECT_EQ(st.wSecond, c.st.wSecond);
    EXPECT_EQ(st.wMilliseconds, c.st.wMilliseconds);
    FILETIME back{};
    ASSERT_EQ(SystemTimeToFileTime(&c.st, &back), TRUE_);
    // Below a millisecond is lost in SYSTEMTIME.
    EXPECT_EQ(platform::FileTimeToInt64(back), c.fileTime - c.fileTime % 10000);
  }
}

TEST(CivilTimeTest, RejectsValuesOutOfRange) {
  const SYSTEMTIME bad[] = {
      {1600, 12, 0, 31, 23, 59, 59, 999}, {30828, 1, 0, 1, 0, 0, 0, 0},
      {1900, 2, 0, 29, 0, 0, 0, 0},       {2001, 2, 0, 29, 0, 0, 0, 0},
      {2001, 0, 0, 1, 0, 0, 0, 0},        {2001, 13, 0, 1, 0, 0, 0, 0},
      {2001, 4, 0, 31, 0, 0, 0, 0},       {2001, 4, 0, 0, 0, 0, 0, 0},
      {2001, 4, 0, 1, 24, 0, 0, 0},       {2001, 4, 0, 1, 0, 60, 0, 0},
      {2001, 4, 0, 1, 0, 0, 60, 0},       {2001, 4, 0, 1, 0, 0, 0, 1000},
  };
  for (const auto& st : bad) {
    SCOPED_TRACE(testing::Message()
                 << st.wYear << "-" << st.wMonth << "-" << st.wDay << " " << st.wHour << ":"
                 << st.wMinute << ":" << st.wSecond << "." << st.wMilliseconds);
    FILETIME ft{};
    EXPECT_EQ(SystemTimeToFileTime(&st, &ft), FALSE_);
  }
  // Past the end of 30827, and the negative half of the 64-bit range.
  const LONGLONG outside[] = {9223149887999990000LL + 10000,
                              static_cast<LONGLONG>(0x8000000000000000ull), -1};
  for (LONGLONG v : outside) {
    FILETIME ft = platform::FileTimeFromInt64(v);
    SYSTEMTIME st{};
    EXPECT_EQ(FileTimeToSystemTime(&ft, &st), FALSE_) << v;
  }
}

TEST(CivilTimeTest, SystemTimeMatchesTheFileTime) {
  SYSTEMTIME st{};
  GetSystemTime(&st);
  FILETIME fromSt{};
  ASSERT_EQ(SystemTimeToFileTime(&st, &fromSt), TRUE_);
  LONGLONG diff = platform::NowFileTime() - platform::FileTimeToInt64(fromSt);
  EXPECT_GE(diff, 0);
  EXPECT_LT(diff, 10000000);
}

// The helper a child runs: reports the speed it read from its environment as its exit code.
TEST(ClockChild, ReportSpeed) {
  if (!orbtest::IsChild())
    GTEST_SKIP() << "runs only as the child of ClockTest.SpeedComesFromTheEnvironment";
  std::exit(static_cast<int>(PlatformGetClockSpeed()));
}

TEST_F(ClockTest, SpeedComesFromTheEnvironment) {
  const struct {
    const char* value;
    int speed;
  } cases[] = {{"25", 25}, {"2.5e1", 25}, {"0", 1}, {"-4", 1}, {"fast", 1}, {"7x", 1}, {"", 1}};
  for (const auto& c : cases) {
    orbtest::ChildProcess child("ClockChild.ReportSpeed",
                                {std::string("ORB_CLOCK_SPEED=") + c.value});
    ASSERT_GT(child.pid(), 0);
    EXPECT_EQ(child.Wait(), c.speed) << "ORB_CLOCK_SPEED=" << c.value;
  }
}

}  // namespace
