// The byte coding of files and wire formats: each field's exact bytes, and that no read goes
// past its span (overruns, lying counts, truncated texts), for the free functions and the
// reader and writer objects alike.
#include "platform/coding.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "platform/guid.h"

namespace {

using platform::coding::Reader;
using platform::coding::TextCount;
using platform::coding::Writer;
using Bytes = std::vector<BYTE>;
namespace coding = platform::coding;

// The sample's bytes are all different, so a byte in the wrong place shows up in the comparison.
// kSampleBytes holds the first three groups of the text with their bytes reversed (00112233
// becomes 33 22 11 00, 4455 becomes 55 44, 6677 becomes 77 66) and the last eight bytes in text
// order.
constexpr GUID kSample = platform::MakeGuid("{00112233-4455-6677-8899-AABBCCDDEEFF}");
const Bytes kSampleBytes = {0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66,
                            0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};

// One fixed-width field: how to write it and read it back, and the bytes it must give.
struct FixedCase {
  const char* name;
  std::function<void(std::vector<BYTE>*)> put;
  // The value is widened to 64 bits so that one table can hold fields of every width.
  std::function<bool(std::span<const BYTE>*, std::uint64_t*)> get;
  Bytes bytes;
  std::uint64_t value;
};

// Adapts a typed getter to the common signature of FixedCase::get. The getter is a template
// argument, so each width gets its own plain function. *out is assigned only after Get succeeds,
// so a refused read leaves the caller's value as it was.
template <class T, bool (*Get)(std::span<const BYTE>*, T*)>
bool GetWide(std::span<const BYTE>* in, std::uint64_t* out) {
  T v{};
  if (!Get(in, &v)) return false;
  *out = v;
  return true;
}

// The table is built on the first call and shared by the round-trip test and the too-short test.
// Each multi-byte value reads differently when reversed, so mixing up the two byte orders cannot
// pass: 0x1234 must give 34 12 as LE16 and 12 34 as BE16.
const std::vector<FixedCase>& FixedCases() {
  static const std::vector<FixedCase> cases = {
      {"U8", [](Bytes* d) { coding::PutU8(d, 0xA5); }, GetWide<std::uint8_t, coding::GetU8>,
       {0xA5}, 0xA5},
      {"LE16", [](Bytes* d) { coding::PutLE16(d, 0x1234); },
       GetWide<std::uint16_t, coding::GetLE16>, {0x34, 0x12}, 0x1234},
      {"BE16", [](Bytes* d) { coding::PutBE16(d, 0x1234); },
       GetWide<std::uint16_t, coding::GetBE16>, {0x12, 0x34}, 0x1234},
      {"LE32", [](Bytes* d) { coding::PutLE32(d, 0x89ABCDEF); },
       GetWide<std::uint32_t, coding::GetLE32>, {0xEF, 0xCD, 0xAB, 0x89}, 0x89ABCDEF},
      {"BE32", [](Bytes* d) { coding::PutBE32(d, 0x89ABCDEF); },
       GetWide<std::uint32_t, coding::GetBE32>, {0x89, 0xAB, 0xCD, 0xEF}, 0x89ABCDEF},
      {"LE64", [](Bytes* d) { coding::PutLE64(d, 0x0123456789ABCDEFull); },
       GetWide<std::uint64_t, coding::GetLE64>,
       {0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01}, 0x0123456789ABCDEFull},
      {"BE64", [](Bytes* d) { coding::PutBE64(d, 0x0123456789ABCDEFull); },
       GetWide<std::uint64_t, coding::GetBE64>,
       {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}, 0x0123456789ABCDEFull},
  };
  return cases;
}

TEST(CodingTest, FixedWidthsHaveTheirByteOrderAndRoundTrip) {
  for (const FixedCase& c : FixedCases()) {
    SCOPED_TRACE(c.name);
    Bytes out = {0x77};  // appends after what is there
    c.put(&out);
    // Steps over the seed byte. A put that overwrote the vector instead of appending would leave
    // something other than c.bytes here.
    EXPECT_EQ(Bytes(out.begin() + 1, out.end()), c.bytes);

    Bytes input = c.bytes;
    input.push_back(0x99);  // a byte after the field stays unread
    std::span<const BYTE> in(input);
    std::uint64_t v = 0;
    ASSERT_TRUE(c.get(&in, &v));
    EXPECT_EQ(v, c.value);
    // Exactly the 0x99 is left, so the getter moved the span by the width of the field and no
    // further.
    EXPECT_EQ(in.size(), 1u);
  }
}

// Tries every length short of the field, from no bytes up to one too few (0 to 3 for LE32). A
// refused read must leave the span where it was, so that the caller can still see the input it
// could not decode.
TEST(CodingTest, AFixedWidthThatDoesNotFitConsumesNothing) {
  for (const FixedCase& c : FixedCases()) {
    SCOPED_TRACE(c.name);
    for (std::size_t have = 0; have < c.bytes.size(); ++have) {
      const Bytes input(c.bytes.begin(), c.bytes.begin() + static_cast<long>(have));
      std::span<const BYTE> in(input);
      std::uint64_t v = 42;
      EXPECT_FALSE(c.get(&in, &v)) << have << " bytes";
      EXPECT_EQ(in.size(), have);
      EXPECT_EQ(v, 42u);
    }
  }
}

TEST(CodingTest, InPlaceFormsMatchTheAppendingOnes) {
  // One buffer serves all the widths in turn; each check looks only at bytes its own encoder has
  // just written.
  BYTE b[8] = {};
  coding::EncodeLE16(b, 0xBEEF);
  EXPECT_EQ(coding::DecodeLE16(b), 0xBEEF);
  EXPECT_EQ(b[0], 0xEF);
  coding::EncodeBE32(b, 0xDEADBEEF);
  EXPECT_EQ(b[0], 0xDE);
  EXPECT_EQ(coding::DecodeBE32(b), 0xDEADBEEFu);
  // ~0ull - 1 is FF in every byte but the lowest, which is FE, so finding FE in b[0] proves that
  // the low byte comes first.
  coding::EncodeLE64(b, ~0ull - 1);
  EXPECT_EQ(coding::DecodeLE64(b), ~0ull - 1);
  EXPECT_EQ(b[0], 0xFE);
  coding::EncodeBE64(b, 0x8000000000000001ull);
  EXPECT_EQ(b[0], 0x80);
  EXPECT_EQ(coding::DecodeBE64(b), 0x8000000000000001ull);
  // Evaluated by the compiler, so this also requires DecodeLE32 to stay usable in constant
  // expressions. The temporary array lives until the end of the full expression, which keeps the
  // pointer from data() valid for the call.
  static_assert(coding::DecodeLE32(std::array<BYTE, 4>{1, 2, 3, 4}.data()) == 0x04030201u);
}

// Checks one layout through each way in and out: appending, encoding in place, decoding from a
// pointer and reading from a span. They have to agree, since bytes written by one form may be read
// by another.
TEST(CodingTest, GuidHasTheWindowsLayout) {
  Bytes out;
  coding::PutGuid(&out, kSample);
  EXPECT_EQ(out, kSampleBytes);
  BYTE raw[16];
  coding::EncodeGuid(raw, kSample);
  EXPECT_EQ(Bytes(raw, raw + 16), kSampleBytes);
  EXPECT_EQ(coding::DecodeGuid(kSampleBytes.data()), kSample);

  std::span<const BYTE> in(kSampleBytes);
  GUID g{};
  ASSERT_TRUE(coding::GetGuid(&in, &g));
  EXPECT_EQ(g, kSample);
  EXPECT_TRUE(in.empty());

  // One byte less than a GUID needs: the read fails and all 15 bytes stay unread.
  std::span<const BYTE> shortInput(kSampleBytes.data(), 15);
  EXPECT_FALSE(coding::GetGuid(&shortInput, &g));
  EXPECT_EQ(shortInput.size(), 15u);
}

// A text as each count writes it, and the inputs each must refuse.
struct TextCase {
  const char* name;
  TextCount count;
  Bytes bytes;  // u"Aé" counted
};

// The same two UTF-16 units under each count. Units16 and Units32 store the number of units, 2, in
// two or four bytes; Bytes32 stores the length in bytes, 4. The count and the units are both
// little-endian.
const std::vector<TextCase> kTextCases = {
    {"Units16", TextCount::Units16, {0x02, 0x00, 0x41, 0x00, 0xE9, 0x00}},
    {"Units32", TextCount::Units32, {0x02, 0x00, 0x00, 0x00, 0x41, 0x00, 0xE9, 0x00}},
    {"Bytes32", TextCount::Bytes32, {0x04, 0x00, 0x00, 0x00, 0x41, 0x00, 0xE9, 0x00}},
};

TEST(CodingTest, CountedTextsRoundTrip) {
  for (const TextCase& c : kTextCases) {
    SCOPED_TRACE(c.name);
    Bytes out;
    ASSERT_TRUE(coding::PutText(&out, c.count, u"A\u00e9"));
    EXPECT_EQ(out, c.bytes);

    std::span<const BYTE> in(c.bytes);
    // Starts non-empty to show that GetText replaces the old content and does not append to it.
    // The same variable must become empty again further down.
    std::u16string text = u"old";
    ASSERT_TRUE(coding::GetText(&in, c.count, &text));
    EXPECT_EQ(text, u"A\u00e9");
    EXPECT_TRUE(in.empty());

    // The empty text is a count of zero and nothing else.
    out.clear();
    ASSERT_TRUE(coding::PutText(&out, c.count, u""));
    EXPECT_EQ(out.size(), c.count == TextCount::Units16 ? 2u : 4u);
    std::span<const BYTE> empty(out);
    ASSERT_TRUE(coding::GetText(&empty, c.count, &text));
    EXPECT_EQ(text, u"");
  }
}

TEST(CodingTest, TruncatedTextsAndLyingCountsAreRefused) {
  for (const TextCase& c : kTextCases) {
    SCOPED_TRACE(c.name);
    // Every cut of a valid text: inside the count, inside a unit, one unit short.
    for (std::size_t have = 0; have < c.bytes.size(); ++have) {
      const Bytes input(c.bytes.begin(), c.bytes.begin() + static_cast<long>(have));
      std::span<const BYTE> in(input);
      std::u16string text = u"kept";
      EXPECT_FALSE(coding::GetText(&in, c.count, &text)) << have << " bytes";
      EXPECT_EQ(in.size(), have);
      EXPECT_EQ(text, u"kept");
    }
    // A count near its maximum over a few bytes: refused before anything is allocated.
    Bytes huge = {0xFF, 0xFF, 0xFF, 0xFE, 0x41, 0x00};
    // The two-byte count keeps only FF FF before the 41 00, so it claims 65535 units with one
    // present. The four-byte counts read 0xFEFFFFFF.
    if (c.count == TextCount::Units16) huge.erase(huge.begin() + 2, huge.begin() + 4);
    std::span<const BYTE> in(huge);
    std::u16string text;
    EXPECT_FALSE(coding::GetText(&in, c.count, &text));
    EXPECT_EQ(in.size(), huge.size());
  }
}

TEST(CodingTest, AnOddByteCountIsMalformed) {
  // The count says 3 bytes and 4 follow it, so the refusal cannot come from a lack of input: three
  // bytes simply do not make whole UTF-16 units.
  const Bytes input = {0x03, 0x00, 0x00, 0x00, 0x41, 0x00, 0x42, 0x00};
  std::span<const BYTE> in(input);
  std::u16string text;
  EXPECT_FALSE(coding::GetText(&in, TextCount::Bytes32, &text));
  EXPECT_EQ(in.size(), input.size());
}

TEST(CodingTest, ATextTooLongForItsCountIsNotWritten) {
  // One unit more than a 16-bit count can express. The failed call must not leave a count or part
  // of the text behind the two bytes already there, while substr(1), with 65535 units, is the
  // longest text that fits.
  const std::u16string tooLong(65536, u'x');
  Bytes out = {1, 2};
  EXPECT_FALSE(coding::PutText(&out, TextCount::Units16, tooLong));
  EXPECT_EQ(out, (Bytes{1, 2}));
  EXPECT_TRUE(coding::PutText(&out, TextCount::Units16, std::u16string_view(tooLong).substr(1)));
  // The 2 bytes from before, 2 for the count and 131070 for the units.
  EXPECT_EQ(out.size(), 2u + 2u + 2u * 65535u);
  EXPECT_EQ(coding::MaxTextUnits(TextCount::Units32), 0xFFFFFFFFu);
  // Bytes32 counts bytes at two per unit, so its limit is 0xFFFFFFFF / 2 rounded down.
  EXPECT_EQ(coding::MaxTextUnits(TextCount::Bytes32), 0x7FFFFFFFu);
}

TEST(CodingTest, GetBytesViewsTheInputAndRefusesAnOverrun) {
  const Bytes input = {1, 2, 3};
  std::span<const BYTE> in(input);
  std::span<const BYTE> got;
  EXPECT_FALSE(coding::GetBytes(&in, 4, &got));
  EXPECT_EQ(in.size(), 3u);
  ASSERT_TRUE(coding::GetBytes(&in, 2, &got));
  // The result points into the input itself and not at a copy, so it is valid only as long as the
  // input's storage.
  EXPECT_EQ(got.data(), input.data());
  EXPECT_EQ(got.size(), 2u);
  EXPECT_EQ(in.size(), 1u);
  // Asking for zero bytes succeeds with an empty view.
  ASSERT_TRUE(coding::GetBytes(&in, 0, &got));
  EXPECT_TRUE(got.empty());
}

TEST(CodingTest, WriterAppendsEveryFieldInOrder) {
  Bytes out = {0xAA};
  Writer w(&out);
  // The values are chosen so that the encoded bytes simply count upwards: LE16 0x0302 gives 02 03,
  // BE16 0x0405 gives 04 05, LE32 0x09080706 gives 06 to 09. A field in the wrong order or place
  // breaks the run.
  w.U8(1).LE16(0x0302).BE16(0x0405).LE32(0x09080706).BE32(0x0A0B0C0D).Guid(kSample);
  w.Text(TextCount::Units16, u"Z").Bytes(Bytes{0xEE, 0xFF}).LE64(1).BE64(2);
  EXPECT_TRUE(w.ok());
  Bytes expected = {0xAA, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0x0A, 0x0B, 0x0C, 0x0D};
  expected.insert(expected.end(), kSampleBytes.begin(), kSampleBytes.end());
  expected.insert(expected.end(), {1, 0, 0x5A, 0, 0xEE, 0xFF, 1, 0, 0, 0, 0, 0, 0, 0});
  expected.insert(expected.end(), {0, 0, 0, 0, 0, 0, 0, 2});
  EXPECT_EQ(out, expected);
  // size() covers the whole vector, including the 0xAA that was there before the writer.
  EXPECT_EQ(w.size(), expected.size());

  Reader r(out);
  std::uint8_t u8 = 0;
  std::uint16_t le16 = 0, be16 = 0;
  std::uint32_t le32 = 0, be32 = 0;
  std::uint64_t le64 = 0, be64 = 0;
  GUID g{};
  std::u16string text;
  std::span<const BYTE> tail;
  // && evaluates from left to right, so the fields are read in the order they were written and the
  // chain stops at the first failure. Skip(1) passes over the 0xAA.
  ASSERT_TRUE(r.Skip(1) && r.U8(&u8) && r.LE16(&le16) && r.BE16(&be16) && r.LE32(&le32) &&
              r.BE32(&be32) && r.Guid(&g) && r.Text(TextCount::Units16, &text) &&
              r.Bytes(2, &tail) && r.LE64(&le64) && r.BE64(&be64));
  EXPECT_TRUE(r.Done());
  EXPECT_EQ(u8, 1);
  EXPECT_EQ(le16, 0x0302);
  EXPECT_EQ(be16, 0x0405);
  EXPECT_EQ(le32, 0x09080706u);
  EXPECT_EQ(be32, 0x0A0B0C0Du);
  EXPECT_EQ(g, kSample);
  EXPECT_EQ(text, u"Z");
  EXPECT_EQ(Bytes(tail.begin(), tail.end()), (Bytes{0xEE, 0xFF}));
  EXPECT_EQ(le64, 1u);
  EXPECT_EQ(be64, 2u);
}

TEST(CodingTest, AWriterStaysFailedAfterATextTooLong) {
  Bytes out;
  Writer w(&out);
  // 70000 units exceed the 65535 that Units16 can count, so Text writes nothing and fails the
  // writer. The U8(2) after it is then dropped, which leaves only the first byte.
  w.U8(1).Text(TextCount::Units16, std::u16string(70000, u'x')).U8(2);
  EXPECT_FALSE(w.ok());
  EXPECT_EQ(out, Bytes{1});
}

TEST(CodingTest, AReaderStaysFailedAndNeverMovesPastItsSpan) {
  const Bytes input = {0x01, 0x02, 0x03, 0x04, 0x05};
  // Each way of running off the end, after one good read.
  const std::vector<std::pair<const char*, std::function<bool(Reader&)>>> overruns = {
      {"LE32", [](Reader& r) { std::uint32_t v; return r.LE32(&v); }},
      {"BE64", [](Reader& r) { std::uint64_t v; return r.BE64(&v); }},
      {"Guid", [](Reader& r) { GUID g; return r.Guid(&g); }},
      {"Bytes", [](Reader& r) { std::span<const BYTE> b; return r.Bytes(4, &b); }},
      {"Skip", [](Reader& r) { return r.Skip(4); }},
      {"Text", [](Reader& r) { std::u16string t; return r.Text(TextCount::Units16, &t); }},
  };
  // After the two-byte read 3 bytes remain, and each case needs more. Text is the subtle one: it
  // finds the count 03 04, that is 1027 units, with a single byte behind it. The position must
  // still be 2 afterwards, so the count is not consumed either.
  for (const auto& [name, overrun] : overruns) {
    SCOPED_TRACE(name);
    Reader r(input);
    std::uint16_t first = 0;
    ASSERT_TRUE(r.LE16(&first));
    EXPECT_EQ(first, 0x0201);
    EXPECT_FALSE(overrun(r));
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.position(), 2u);
    EXPECT_EQ(r.remaining(), 3u);
    // Failed for good: even a field that would fit is refused, its output untouched.
    std::uint8_t next = 0x55;
    EXPECT_FALSE(r.U8(&next));
    EXPECT_EQ(next, 0x55);
    EXPECT_FALSE(r.Done());
  }
}

TEST(CodingTest, AReaderFailedFromOutsideRefusesFurtherReads) {
  const Bytes input = {0x01, 0x00};
  Reader r(input);
  r.Fail();
  std::uint16_t v = 0;
  EXPECT_FALSE(r.LE16(&v));
  EXPECT_EQ(r.rest().size(), 2u);
  EXPECT_FALSE(r.Done());
  // With nothing to read and no failure, a reader is done from the start. The braces matter: with
  // parentheses the line would declare a function.
  Reader empty{std::span<const BYTE>()};
  EXPECT_TRUE(empty.Done());
}

}  // namespace
