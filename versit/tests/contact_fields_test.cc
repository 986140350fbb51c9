// What a contact's and a group's vCard turn into.
#include "contact_fields.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace versit {
namespace {

// Each test here builds a card through Parse, hands it to ContactFields or GroupFields, and reads
// the resulting lists back through Text and Parts. Parse puts END right behind `body`, so each
// body line has to bring its own CRLF; without one, END would become part of the last value. A
// document that does not parse fails the test but still yields an empty Card, because a function
// that returns a value cannot use ASSERT.
Card Parse(std::string_view version, std::string_view body) {
  std::string doc = "BEGIN:VCARD\r\nVERSION:" + std::string(version) + "\r\n" + std::string(body) +
                    "END:VCARD\r\n";
  auto card = ParseSingleCard(doc);
  EXPECT_TRUE(card) << doc;
  return card ? *card : Card{};
}

// Fits the phone and plain entries, whose value is a NUL-terminated UTF-16 text. The cast is
// unchecked, so entries of the structured list must go through Parts instead.
std::u16string Text(const VcListEntry& e) { return static_cast<const char16_t*>(e.value); }

std::vector<std::u16string> Parts(const VcListEntry& e) {
  const auto* v = static_cast<const VcStructuredValue*>(e.value);
  EXPECT_EQ(v->size, sizeof(VcStructuredValue));
  std::vector<std::u16string> parts;
  // A null part reads as empty, so the expected lists need not tell a missing component from an
  // empty one.
  for (const char16_t* p : v->parts) parts.emplace_back(p ? p : u"");
  return parts;
}

TEST(ContactFields, FillsTheThreeLists) {
  Card card = Parse("2.1",
                    "N:Doe;John;Richter\\, James;Mr.;Sr.\r\n"
                    "FN:John Doe\r\n"
                    "ORG:IBM;Accounting;Dungeon\r\n"
                    "ADR;WORK:;TheOffice;123 Main St;Austin;TX;12345;USA;extra\r\n"
                    "TEL;CELL;PREF:+49 1\r\n"
                    "TEL;WORK;FAX:2\r\n"
                    "TEL;TYPE=VOICE,MSG,WORK:3\r\n"
                    "TEL;HOME:4\r\n"
                    "TEL;VALUE=uri:tel:+1-418\r\n"
                    "EMAIL;INTERNET;HOME:j@x.org\r\n"
                    "PHOTO;ENCODING=BASE64;JPEG:/9j/4AAQ\r\n"
                    "X-AIM:johnny\r\n"
                    "PRODID:not a field\r\n");
  ContactFields f(card);

  // ASSERT rather than EXPECT, since the lines below index the list and would read past its end if
  // it were shorter.
  ASSERT_EQ(f.structured().size(), 3u);
  EXPECT_EQ(f.structured()[0].fieldSubtype, kVcName);
  // The N line gives five components; the last two of the seven slots have nothing to hold and
  // compare as empty. The escaped comma in the third one is resolved.
  EXPECT_EQ(Parts(f.structured()[0]),
            (std::vector<std::u16string>{u"Doe", u"John", u"Richter, James", u"Mr.", u"Sr.", u"",
                                         u""}));
  EXPECT_EQ(f.structured()[1].fieldSubtype, kVcOrganization);
  EXPECT_EQ(f.structured()[2].fieldSubtype, kVcAddress);
  EXPECT_EQ(f.structured()[2].fieldType, kVcLocationWork);
  // Components past the seventh join the seventh.
  EXPECT_EQ(Parts(f.structured()[2]),
            (std::vector<std::u16string>{u"", u"TheOffice", u"123 Main St", u"Austin", u"TX",
                                         u"12345", u"USA;extra"}));

  struct Phone {
    std::uint32_t type, subtype;
    std::u16string number;
  };
  // One row for each TEL line, in document order. CELL;PREF names no place, so the location stays
  // none; HOME alone names no kind, so the phone counts as voice. In the last row the first ':'
  // ends the header and leaves "tel:+1-418" as the value, of which only the number is expected.
  const Phone phones[] = {
      {kVcLocationNone, kVcPhoneCell, u"+49 1"}, {kVcLocationWork, kVcPhoneFax, u"2"},
      {kVcLocationWork, kVcPhoneVoice, u"3"},    {kVcLocationHome, kVcPhoneVoice, u"4"},
      {kVcLocationNone, kVcPhoneVoice, u"+1-418"},
  };
  ASSERT_EQ(f.phones().size(), std::size(phones));
  for (std::size_t i = 0; i < std::size(phones); ++i) {
    EXPECT_EQ(f.phones()[i].fieldType, phones[i].type) << i;
    EXPECT_EQ(f.phones()[i].fieldSubtype, phones[i].subtype) << i;
    EXPECT_EQ(Text(f.phones()[i]), phones[i].number) << i;
  }

  ASSERT_EQ(f.plain().size(), 4u);  // FN, EMAIL, PHOTO, X-AIM; PRODID is no field
  EXPECT_EQ(f.plain()[0].fieldSubtype, kVcFormattedName);
  EXPECT_EQ(Text(f.plain()[0]), u"John Doe");
  EXPECT_EQ(f.plain()[1].fieldSubtype, kVcEmail);
  EXPECT_EQ(f.plain()[1].fieldType, kVcLocationHome);
  EXPECT_EQ(f.plain()[2].fieldSubtype, kVcPhoto);
  // BASE64 is passed on as text, not decoded to bytes.
  EXPECT_EQ(Text(f.plain()[2]), u"/9j/4AAQ");
  EXPECT_EQ(f.plain()[3].fieldSubtype, kVcExtension);
}

TEST(ContactFields, KeepsAtMostOneListFull) {
  std::string body;
  for (int i = 0; i < 300; ++i) body += "TEL:" + std::to_string(i) + "\r\n";
  // The card is a temporary that is gone after this line, so the entries read below must not point
  // into it.
  ContactFields f(Parse("3.0", body));
  EXPECT_EQ(f.phones().size(), kVcMaxListEntries);
  // Numbering starts at 0, so a last entry of 254 means the first 255 lines were kept and 255 to
  // 299 were dropped.
  EXPECT_EQ(Text(f.phones().back()), u"254");
}

TEST(GroupFields, NameAndMembers) {
  // N stands before FN, yet FN gives the name. Of the four member lines "not-a-number" is left
  // out, which makes three.
  GroupFields g(Parse("3.0",
                      "N:Ignored;x\r\n"
                      "FN:Friends\r\n"
                      "MEMBER:urn:uuid:5\r\n"
                      "X-ADDRESSBOOKSERVER-MEMBER:258\r\n"
                      "MEMBER:not-a-number\r\n"
                      "X-MEMBER:-1\r\n"));
  ASSERT_NE(g.name(), nullptr);
  EXPECT_EQ(std::u16string(g.name()), u"Friends");
  ASSERT_EQ(g.members().size(), 3u);
  const std::uint8_t five[8] = {0, 0, 0, 0, 0, 0, 0, 5};
  // 258 is 1 * 256 + 2, so the last two bytes are 1 and 2.
  const std::uint8_t big[8] = {0, 0, 0, 0, 0, 0, 1, 2};
  EXPECT_EQ(std::memcmp(g.members()[0].uidBigEndian, five, 8), 0);
  EXPECT_EQ(std::memcmp(g.members()[1].uidBigEndian, big, 8), 0);
  // -1 in two's complement has every bit set.
  for (std::uint8_t b : g.members()[2].uidBigEndian) EXPECT_EQ(b, 0xFF);

  GroupFields fromN(Parse("2.1", "N:;Family\r\n"));
  EXPECT_EQ(std::u16string(fromN.name()), u"Family");
  GroupFields unnamed(Parse("2.1", "NOTE:x\r\n"));
  // A group without FN and N has a null name, not an empty one.
  EXPECT_EQ(unnamed.name(), nullptr);
  EXPECT_TRUE(unnamed.members().empty());
}

TEST(GroupFields, MemberUids) {
  struct Case {
    std::u16string_view text;
    std::optional<std::int64_t> uid;
  };
  // The signed 64-bit limits are accepted, while one past the maximum is refused instead of
  // wrapping. The number must fill the whole text after any prefix, so "1a", "urn:" and a lone "-"
  // give nothing.
  const Case cases[] = {
      {u"17", 17},
      {u"urn:uuid:17", 17},
      {u"-9223372036854775808", INT64_MIN},
      {u"9223372036854775807", INT64_MAX},
      {u"9223372036854775808", std::nullopt},
      {u"99999999999999999999", std::nullopt},
      {u"", std::nullopt},
      {u"urn:", std::nullopt},
      {u"1a", std::nullopt},
      {u"-", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(MemberUid(c.text), c.uid) << std::string(c.text.begin(), c.text.end());
}

}  // namespace
}  // namespace versit
