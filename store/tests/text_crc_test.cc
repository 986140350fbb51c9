/*
 * Checks the text checksum against fixed values and against a standard CRC-32 table built here by
 * a separate routine. The table's order comes first, then the values for single texts, then the
 * two functions that build on them: PathHash64, which joins two checksums, and ComputerNameHash,
 * which continues from a given one.
 */
#include "store/text_crc.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "orbpim/result_codes.h"
#include "runtime/testing/scripted_session_platform.h"

namespace orbpim {
namespace {

// The ordinary reflected CRC-32 table of polynomial 0xEDB88320.
std::array<DWORD, 256> StandardTable() {
  std::array<DWORD, 256> table{};
  for (DWORD i = 0; i < 256; ++i) {
    DWORD c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}

// Entries 128 to 159 and 160 to 191 have changed places: table[130] must equal standard[162], and
// table[162] must equal standard[130].
TEST(TextCrcTest, TableHasItsTwoBlocksExchanged) {
  const auto standard = StandardTable();
  const auto& table = TextCrcTable();
  for (std::size_t i = 0; i < 256; ++i) {
    std::size_t from = i;
    if (i >= 128 && i < 160) from = i + 32;
    if (i >= 160 && i < 192) from = i - 32;
    EXPECT_EQ(table[i], standard[from]) << i;
  }
}

TEST(TextCrcTest, KnownValues) {
  struct Case {
    std::u16string text;
    DWORD expected;
  };
  // U+0100 feeds byte 0x01 and then 0x00. From 0 the first gives 0x77073096; the second looks up
  // entry 0x96, which is 150 and so holds standard entry 182, 0x220216B9. XORed with 0x00770730
  // that makes 0x22751189.
  for (const Case& c : {Case{u"abc", 0x5FE1BC72u}, Case{u"abc\\", 0x5FE1BC72u},
                        Case{u"\u0100", 0x22751189u}, Case{u"", 0u}}) {
    EXPECT_EQ(TextCrc(c.text), c.expected) << std::u16string(c.text).size();
  }
  // Only a backslash that ends the text is left out.
  EXPECT_NE(TextCrc(u"ab\\c"), TextCrc(u"abc"));
  // One of the two backslashes is dropped and the other is still fed, so the value differs from
  // that of "abc".
  EXPECT_NE(TextCrc(u"abc\\\\"), TextCrc(u"abc"));

  // The same letters through the standard table, to show the table is what makes the value.
  const auto standard = StandardTable();
  DWORD crc = 0;
  for (char c : std::string("abc"))
    crc = (crc >> 8) ^ standard[(crc ^ static_cast<BYTE>(c)) & 0xFF];
  EXPECT_EQ(crc, 0xCA6598D0u);
}

TEST(TextCrcTest, PathHash64JoinsNameAndPath) {
  ULONGLONG hash = 0;
  ASSERT_EQ(PathHash64(u"abc", u"\u0100", &hash), S_OK);
  // The path's value fills the upper 32 bits and the name's the lower, so swapping the arguments
  // would change the result.
  EXPECT_EQ(hash, 0x227511895FE1BC72ull);
  ASSERT_EQ(PathHash64(std::u16string_view(u"abc"), std::u16string_view(u"\u0100\\"), &hash), S_OK);
  EXPECT_EQ(hash, 0x227511895FE1BC72ull);

  const std::u16string longest(kMaxHashedTextChars, u'x');
  const std::u16string tooLong(kMaxHashedTextChars + 1, u'x');
  struct Case {
    const char16_t* name;
    const char16_t* path;
    HRESULT expected;
  };
  for (const Case& c :
       {Case{nullptr, u"p", ORB_E_POINTER}, Case{u"n", nullptr, ORB_E_POINTER},
        Case{u"", u"p", ORB_E_INVALID_ARGUMENT}, Case{u"n", u"", ORB_E_INVALID_ARGUMENT},
        Case{tooLong.c_str(), u"p", ORB_E_INVALID_ARGUMENT},
        Case{u"n", tooLong.c_str(), ORB_E_INVALID_ARGUMENT},
        Case{longest.c_str(), longest.c_str(), S_OK}}) {
    // A marker that a failing call must leave in place.
    hash = 42;
    EXPECT_EQ(PathHash64(c.name, c.path, &hash), c.expected);
    if (FAILED(c.expected)) {
      EXPECT_EQ(hash, 42u) << "never written on failure";
    }
  }
  EXPECT_EQ(PathHash64(u"n", u"p", nullptr), ORB_E_POINTER);
}

TEST(TextCrcTest, ComputerNameHashContinuesFromTheGivenValue) {
  test_support::ScriptedSessionPlatform platform(test_support::ScriptedUser{});
  // Repeats the expected feeding one unit at a time from the given start value, without going
  // through TextCrc, which would start at 0 and drop a final backslash.
  auto fed = [](DWORD crc, std::u16string_view text) {
    for (char16_t c : text) crc = TextCrcFeed(crc, c);
    return crc;
  };
  struct Case {
    std::optional<std::u16string> name;
    std::u16string fedText;
  };
  const std::u16string seventeen = u"ABCDEFGHIJKLMNOPQ";
  // A name of 17 characters counts with its first 16, and an empty or unavailable name counts as a
  // single NUL. That text is built with an explicit length because a plain u"\0" literal would
  // convert to an empty string.
  for (const Case& c :
       {Case{u"DESKTOP-\u0142X", u"DESKTOP-\u0142X"}, Case{seventeen, seventeen.substr(0, 16)},
        Case{u"", std::u16string(1, u'\0')}, Case{std::nullopt, std::u16string(1, u'\0')}}) {
    platform.SetComputerName(c.name);
    DWORD value = 1234;
    ASSERT_EQ(ComputerNameHash(&value, platform), S_OK);
    EXPECT_EQ(value, fed(1234, c.fedText));
  }
  EXPECT_EQ(ComputerNameHash(nullptr, platform), ORB_E_POINTER);
}

}  // namespace
}  // namespace orbpim
