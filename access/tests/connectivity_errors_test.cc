#include "connectivity_errors.h"

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "orbpim/result_codes.h"

namespace orbpim {
namespace {

constexpr DWORD kSend = 0x120;
constexpr DWORD kReceive = 0x130;
constexpr DWORD kConml = 0x30;

struct Case {
  std::uint32_t code;
  DWORD operation;
  TransportCounters counters;
  std::uint32_t expected;
};

constexpr TransportCounters kNone{};
constexpr TransportCounters kFirstL1{1, 1, true};      // first package, level-1 phone
constexpr TransportCounters kLaterL1{2, 2, true};      // later package, level-1 phone
constexpr TransportCounters kFirstOther{1, 1, false};  // first package, another level
constexpr TransportCounters kLaterOther{2, 2, false};

std::string Describe(const Case& c) {
  char text[160];
  std::snprintf(text, sizeof(text), "code 0x%08X op 0x%X sent %u received %u level1 %d",
                c.code, c.operation, c.counters.sentCount, c.counters.receivedCount,
                c.counters.levelOne ? 1 : 0);
  return text;
}

// Rows whose result does not depend on the command or the counters.
TEST(TranslateConnectivityError, FixedRows) {
  const std::pair<std::uint32_t, std::uint32_t> rows[] = {
      {0x80043002, 0x80100013}, {0x80043003, 0x80100015}, {0x80043406, 0x80100020},
      {0x80043407, 0x80100010}, {0x80043408, 0x80200006}, {0x8004340C, 0x80100010},
      {0x8004340F, 0x80100022}, {0x80043410, 0x80100021}, {0x8004350C, 0x80100011},
      {0x8004350F, 0x80700002}, {0x80043510, 0x80100011}, {0x80043513, 0x80100011},
      {0x80043514, 0x80100011}, {0x80043515, 0x80100011}, {0x80043516, 0x80700001},
      {0x80043517, 0x80100011}, {0x80043518, 0x80100011}, {0x80043519, 0x80100011},
      {0x8004351A, 0x80100011}, {0x8004351C, 0x80100011}, {0x80043520, 0x80100011},
      {0x80043526, 0x80100011}, {0x8004351B, 0x80300001}, {0x80043524, 0x80300001},
      {0x8004351D, 0x80100023}, {0x8004351F, 0x80100023}, {0x80043523, 0x80100023},
      {0x80043521, 0x80700001}, {0x80043522, 0x80700001}, {0x80043525, 0x80700003},
      {0x80044207, 0x80100013}, {0x80044208, 0x80100013},
  };
  for (const auto& [code, expected] : rows) {
    for (DWORD op : {kSend, kReceive, kConml, kOpConnecting}) {
      for (const TransportCounters& c : {kNone, kFirstL1, kLaterOther}) {
        Case row{code, op, c, expected};
        EXPECT_EQ(static_cast<std::uint32_t>(
                      TranslateConnectivityError(MakeHResult(code), op, c)),
                  expected)
            << Describe(row);
      }
    }
  }
}

// The rows that tell the first package of an older phone apart from later failures.
TEST(TranslateConnectivityError, RowsThatDependOnTheSession) {
  const Case cases[] = {
      // 0x8004350E: level 1 first / later package; other commands and levels.
      {0x8004350E, kSend, kFirstL1, 0x80700000},
      {0x8004350E, kReceive, kFirstL1, 0x80700000},
      {0x8004350E, kSend, kLaterL1, 0x80100010},
      {0x8004350E, kReceive, {2, 1, true}, 0x80100010},  // the send count decides
      {0x8004350E, kSend, kFirstOther, 0x80100011},
      {0x8004350E, kConml, kFirstL1, 0x80100011},
      // 0x80043511: sends look at the level-1 first package, receives at other levels.
      {0x80043511, kSend, kFirstL1, 0x80700000},
      {0x80043511, kSend, kFirstOther, 0x80100010},
      {0x80043511, kSend, kLaterL1, 0x80100010},
      {0x80043511, kReceive, kFirstOther, 0x80700004},
      {0x80043511, kReceive, kFirstL1, 0x80100010},
      {0x80043511, kReceive, kLaterOther, 0x80100010},
      {0x80043511, kConml, kFirstOther, 0x80100011},
      // 0x80043512: the first received package of a level-1 phone; the ConML row of 0x41.
      {0x80043512, kReceive, kFirstL1, 0x80700000},
      {0x80043512, kReceive, kLaterL1, 0x80100010},
      {0x80043512, kSend, kFirstL1, 0x80100010},
      {0x80043512, kSend, kFirstOther, 0x80100011},
      {0x80043512, 0x41, kFirstL1, 0x80500005},
      {0x80043512, 0x41, kNone, 0x80500005},
      {0x80043512, kConml, kNone, 0x80100011},
      // 0x8004351E: phones of other levels.
      {0x8004351E, kSend, kFirstOther, 0x80700004},
      {0x8004351E, kSend, kLaterOther, 0x80100010},
      {0x8004351E, kSend, kFirstL1, 0x80100011},
      {0x8004351E, kReceive, kLaterOther, 0x80100010},
      {0x8004351E, kReceive, kFirstOther, 0x80100011},
      {0x8004351E, kReceive, kLaterL1, 0x80100011},
      {0x8004351E, kConml, kLaterOther, 0x80100011},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<std::uint32_t>(
                  TranslateConnectivityError(MakeHResult(c.code), c.operation, c.counters)),
              c.expected)
        << Describe(c);
  }
}

TEST(TranslateConnectivityError, SuccessOwnFamilyAndUnknownCodes) {
  EXPECT_EQ(TranslateConnectivityError(S_OK, kSend, kNone), S_OK);
  EXPECT_EQ(TranslateConnectivityError(S_FALSE, kSend, kNone), S_OK);
  EXPECT_EQ(TranslateConnectivityError(0x202, 0x35, kNone), S_OK);
  // The component's own family passes unchanged, both ends included.
  for (std::uint32_t own : {0x80100000u, 0x80700515u, 0x80800000u, 0x80200005u}) {
    EXPECT_EQ(static_cast<std::uint32_t>(
                  TranslateConnectivityError(MakeHResult(own), kReceive, kFirstL1)),
              own);
  }
  // Anything else is unexpected, also codes next to table rows and just outside the family.
  for (std::uint32_t other : {0x8004350Du, 0x80043001u, 0x80043411u, 0x80004005u, 0x800FFFFFu,
                              0x80800001u, 0x80043214u}) {
    EXPECT_EQ(static_cast<std::uint32_t>(
                  TranslateConnectivityError(MakeHResult(other), kConml, kNone)),
              0x80100010u)
        << std::hex << other;
  }
}

}  // namespace
}  // namespace orbpim
