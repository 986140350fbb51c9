// GUID text forms: strict parsing, upper-case output, and the binary layout.
#include "platform/guid.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Checks one sample GUID from both sides: its sixteen bytes in memory and its braced text, written
// and parsed by the COM-style calls and the platform helpers. Its byte pairs all differ, so a
// swapped or lost byte shows. The failure cases also check that output targets keep what they
// held.
constexpr GUID kSample = platform::MakeGuid("{00112233-4455-6677-8899-AABBCCDDEEFF}");

TEST(GuidTest, BinaryLayoutHasLittleEndianFirstFields) {
  unsigned char bytes[16];
  std::memcpy(bytes, &kSample, 16);
  // The first three fields are stored low byte first, so 00112233 becomes 33 22 11 00 and 4455
  // becomes 55 44. The last eight bytes keep their text order.
  const unsigned char expected[16] = {0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66,
                                      0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
  EXPECT_EQ(std::memcmp(bytes, expected, 16), 0);
}

TEST(GuidTest, TextRoundTripIsUpperCase) {
  OLECHAR buffer[39];
  // The count includes the terminator: 38 characters plus one null make 39.
  ASSERT_EQ(StringFromGUID2(kSample, buffer, 39), 39);
  EXPECT_EQ(std::u16string(buffer), u"{00112233-4455-6677-8899-AABBCCDDEEFF}");
  GUID parsed{};
  ASSERT_EQ(CLSIDFromString(buffer, &parsed), S_OK);
  EXPECT_EQ(parsed, kSample);
  EXPECT_EQ(platform::GuidToString(kSample), u"{00112233-4455-6677-8899-AABBCCDDEEFF}");
  EXPECT_EQ(platform::GuidToUtf8(kSample), "{00112233-4455-6677-8899-AABBCCDDEEFF}");
  EXPECT_EQ(platform::GuidFromUtf8("{00112233-4455-6677-8899-aabbccddeeff}"), kSample);
}

TEST(GuidTest, BufferTooSmall) {
  // The marker shows that a refused call writes nothing; 38 units would hold the text but not its
  // terminator.
  OLECHAR buffer[39] = {u'x'};
  EXPECT_EQ(StringFromGUID2(kSample, buffer, 38), 0);
  EXPECT_EQ(buffer[0], u'x');
  EXPECT_EQ(StringFromGUID2(kSample, nullptr, 39), 0);
}

TEST(GuidTest, MalformedTextIsRefusedAndLeavesTheTargetAlone) {
  const char16_t* bad[] = {
      u"",
      u"00112233-4455-6677-8899-AABBCCDDEEFF",      // no braces
      u"{00112233-4455-6677-8899-AABBCCDDEEFF",     // no closing brace
      u"{00112233-4455-6677-8899-AABBCCDDEEFF}x",   // trailing text
      u" {00112233-4455-6677-8899-AABBCCDDEEFF}",   // leading space
      u"{0011223-34455-6677-8899-AABBCCDDEEFF}",    // dash out of place
      u"{00112233-4455-6677-8899-AABBCCDDEEFG}",    // not a hex digit
      u"{00112233-4455-6677-8899-AABBCCDDEE\uFF26F}",  // full-width letter
      u"{00112233+4455-6677-8899-AABBCCDDEEFF}",
  };
  for (const char16_t* text : bad) {
    SCOPED_TRACE(std::u16string_view(text).size());
    GUID g = GUID_NULL;
    // A non-zero field reveals a parser that clears or partly fills its target before it fails.
    g.Data1 = 7;
    EXPECT_EQ(CLSIDFromString(text, &g), CO_E_CLASSSTRING);
    EXPECT_EQ(IIDFromString(text, &g), CO_E_CLASSSTRING);
    EXPECT_EQ(g.Data1, 7u);
    EXPECT_FALSE(platform::GuidFromString(text).has_value());
  }
  GUID g{};
  EXPECT_EQ(CLSIDFromString(nullptr, &g), CO_E_CLASSSTRING);
  EXPECT_EQ(IIDFromString(u"{00112233-4455-6677-8899-AABBCCDDEEFF}", nullptr), E_INVALIDARG);
}

TEST(GuidTest, IidFromStringParsesLikeClsid) {
  IID iid{};
  // The lower-case c is accepted here too.
  ASSERT_EQ(IIDFromString(u"{0000000C-0000-0000-c000-000000000046}", &iid), S_OK);
  EXPECT_EQ(iid.Data1, 0x0Cu);
  EXPECT_EQ(iid.Data4[0], 0xC0);
  EXPECT_EQ(iid.Data4[7], 0x46);
}

}  // namespace
