// UTF-8 / UTF-16 conversion with replacement of bad input, and the small text helpers.
#include "platform/text.h"

#include <gtest/gtest.h>

namespace {

using platform::Utf16ToUtf8;
using platform::Utf8ToUtf16;

// Holds views and not C strings, so a row can give its length and contain a NUL.
struct Utf8Case {
  const char* name;
  std::string_view utf8;
  std::u16string_view utf16;
};

// A malformed sequence gives one U+FFFD, not one per byte: the three bytes ED A0 80 become a
// single mark. Decoding resumes at the first byte that cannot continue the sequence, so E2 82
// followed by 'b' keeps the 'b'.
TEST(TextTest, Utf8ToUtf16) {
  // Literals such as "\x80" "b" are split because a hex escape would otherwise take the 'b' as
  // another digit.
  const Utf8Case cases[] = {
      {"empty", "", u""},
      {"ascii", "abc", u"abc"},
      {"embedded NUL", std::string_view("a\0b", 3), std::u16string_view(u"a\0b", 3)},
      {"two and three bytes", "\xC3\xA9\xE2\x82\xAC", u"\u00E9\u20AC"},
      {"four bytes make a pair", "\xF0\x9F\x98\x80", u"\U0001F600"},
      {"stray continuation byte", "a\x80" "b", u"a\uFFFDb"},
      {"truncated at the end", "a\xE2\x82", u"a\uFFFD"},
      {"truncated in the middle", "\xE2\x82" "b", u"\uFFFDb"},
      {"overlong slash", "\xC0\xAF", u"\uFFFD"},
      {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD"},
      {"invalid lead byte", "\xFF" "x", u"\uFFFDx"},
  };
  for (const Utf8Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Utf8ToUtf16(c.utf8), c.utf16);
  }
}

struct Utf16Case {
  const char* name;
  std::u16string_view utf16;
  std::string_view utf8;
};

// An unpaired surrogate becomes EF BF BD, the UTF-8 form of U+FFFD. In the last row the first lead
// is replaced alone and the second still pairs with the trail.
TEST(TextTest, Utf16ToUtf8) {
  const Utf16Case cases[] = {
      {"empty", u"", ""},
      {"ascii and NUL", std::u16string_view(u"a\0", 2), std::string_view("a\0", 2)},
      {"bmp", u"\u00E9\u20AC", "\xC3\xA9\xE2\x82\xAC"},
      {"pair", u"\U0001F600", "\xF0\x9F\x98\x80"},
      {"lead at the end", u"a\xD83D", "a\xEF\xBF\xBD"},
      {"lead before a non-trail", u"\xD83Dx", "\xEF\xBF\xBDx"},
      {"lone trail", u"\xDE00y", "\xEF\xBF\xBDy"},
      {"two leads then a trail", u"\xD83D\xD83D\xDE00", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
  };
  for (const Utf16Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Utf16ToUtf8(c.utf16), c.utf8);
  }
}

TEST(TextTest, RoundTripOfEveryPlane) {
  // Picks the edges where the encoded length changes, such as U+07FF (two bytes) and U+0800
  // (three), and both neighbours of the surrogate range.
  std::u16string text = u"A\u0100\u07FF\u0800\uD7FF\uE000\uFFFD\U00010000\U0010FFFF";
  EXPECT_EQ(Utf8ToUtf16(Utf16ToUtf8(text)), text);
}

TEST(TextTest, LengthAndView) {
  // Null counts as empty text, here and in ViewOf.
  EXPECT_EQ(platform::Utf16Length(nullptr), 0u);
  EXPECT_EQ(platform::Utf16Length(u""), 0u);
  EXPECT_EQ(platform::Utf16Length(u"abc"), 3u);
  EXPECT_TRUE(platform::ViewOf(nullptr).empty());
  EXPECT_EQ(platform::ViewOf(u"xy"), u"xy");
}

TEST(TextTest, AsciiCaseInsensitiveComparison) {
  using platform::AsciiCompareNoCase;
  using platform::AsciiEqualsNoCase;
  EXPECT_TRUE(AsciiEqualsNoCase(u"CLSID\\{ABC}", u"clsid\\{abc}"));
  EXPECT_FALSE(AsciiEqualsNoCase(u"abc", u"abcd"));
  EXPECT_FALSE(AsciiEqualsNoCase(u"\u00C9", u"\u00E9"));  // only ASCII letters fold
  EXPECT_FALSE(AsciiEqualsNoCase(u"[", u"{"));             // 'Z'+1 and 'z'+1 stay apart
  EXPECT_LT(AsciiCompareNoCase(u"Apple", u"banana"), 0);
  EXPECT_GT(AsciiCompareNoCase(u"b", u"A"), 0);
  // Compared raw, 'a' is above 'A' and the result would be positive. With case folded the texts
  // agree for two characters, and the shorter one sorts first.
  EXPECT_LT(AsciiCompareNoCase(u"ab", u"ABC"), 0);
  EXPECT_EQ(AsciiCompareNoCase(u"", u""), 0);
}

TEST(TextTest, FromAscii) {
  EXPECT_EQ(platform::FromAscii("SYNC:"), u"SYNC:");
  // A byte above 127 is replaced and not read as Latin-1, which would give U+00E9.
  EXPECT_EQ(platform::FromAscii("a\xE9"), u"a\uFFFD");
}

// The strict forms refuse what the lenient ones would repair, and pass good text unchanged.
TEST(TextTest, StrictConversionsRefuseMalformedText) {
  EXPECT_EQ(platform::TryUtf8ToUtf16("Gr\xC3\xBC\xC3\x9F"), std::u16string(u"Gr\u00FC\u00DF"));
  EXPECT_EQ(platform::TryUtf8ToUtf16("a\xC3"), std::nullopt);
  EXPECT_EQ(platform::TryUtf8ToUtf16("\xED\xA0\x80"), std::nullopt);  // an encoded surrogate
  EXPECT_EQ(platform::TryUtf16ToUtf8(u"\U0001F600"), std::string("\xF0\x9F\x98\x80"));
  const char16_t lone[] = {u'a', 0xD800, u'b'};
  EXPECT_EQ(platform::TryUtf16ToUtf8(std::u16string_view(lone, 3)), std::nullopt);
  EXPECT_FALSE(platform::IsWellFormedUtf16(std::u16string_view(lone, 3)));
  const char16_t trail[] = {0xDC00};
  EXPECT_FALSE(platform::IsWellFormedUtf16(std::u16string_view(trail, 1)));
  EXPECT_TRUE(platform::IsWellFormedUtf16(u"\U0001F600x"));
}

}  // namespace
