/*
 * Pins how ParseDecimalInt64 reads text: leading blanks and a sign are accepted, digits count up
 * to the first other character, no digits give 0, and values out of range stop at the nearer
 * LONGLONG limit.
 */
#include "orbpim/decimal_text.h"

#include <gtest/gtest.h>

namespace {

TEST(DecimalText, ReadsLeadingNumbersAndSaturates) {
  struct Case {
    std::u16string_view text;
    LONGLONG expected;
  };
  const Case cases[] = {
      {u"42", 42},
      {u"  \t-17abc", -17},
      {u"+5", 5},
      {u"", 0},
      {u"x12", 0},
      {u"-", 0},
      {u"9223372036854775807", 0x7FFFFFFFFFFFFFFFll},
      {u"9223372036854775808", 0x7FFFFFFFFFFFFFFFll},
      {u"99999999999999999999999", 0x7FFFFFFFFFFFFFFFll},
      {u"-9223372036854775808", -0x7FFFFFFFFFFFFFFFll - 1},
      {u"-99999999999999999999999", -0x7FFFFFFFFFFFFFFFll - 1},
  };
  for (const Case& c : cases) EXPECT_EQ(orbpim::ParseDecimalInt64(c.text), c.expected);
}

}  // namespace
