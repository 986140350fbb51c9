/*
 * Checks the decoder, the encoder and the XML rendering of the binary store format a phone
 * reports, along with two built-in formats. Bytes appends fields in wire order, so a test can
 * spell out a valid layout or break it at a chosen spot. SampleFormat is the shared valid layout
 * and kSampleDocument the text it must render to. Where a refusal must leave the output alone, the
 * output is seeded before the call. ExpectWellFormed parses rendered documents with pugixml, as a
 * second check beside the comparisons of text.
 */
#include "syncml/store_format.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "orbpim/result_codes.h"

namespace orbpim {
namespace {

// Hand-built layouts: each call appends one field as the phone would send it.
class Bytes {
 public:
  Bytes& U8(std::uint8_t v) {
    b_.push_back(v);
    return *this;
  }
  // The low byte goes first: U16(0x0102) appends 02 01. Chained calls run from left to right, so
  // the order written is the order in the layout.
  Bytes& U16(std::uint16_t v) { return U8(v & 0xFF).U8(v >> 8); }
  // The low half goes first too, so U32(3) appends 03 00 00 00.
  Bytes& U32(std::uint32_t v) { return U16(v & 0xFFFF).U16(v >> 16); }
  // A text with the phone's byte after the count (any value; it is not read).
  Bytes& Text(std::string_view text, std::uint8_t tag = 0x5A) {
    // The count is in bytes and there is no terminator: Text("TEL") appends 3, 0, 0, 0, 0x5A, 'T',
    // 'E', 'L'.
    U32(static_cast<std::uint32_t>(text.size())).U8(tag);
    b_.insert(b_.end(), text.begin(), text.end());
    return *this;
  }
  // The store's part before the content formats.
  Bytes& Head(std::string_view displayName, std::uint16_t formats) {
    // None of the fixed numbers turns up in the decoded sample or its document. The last field is
    // a promise: the caller must append that many content formats.
    return U8(7).Text(displayName).U32(0xDEADBEEF).U16(1).U16(2).U16(3).U16(formats);
  }
  // A content format's part before its properties.
  Bytes& Content(std::string_view mime, std::string_view version, std::uint16_t properties) {
    // The caller must append as many properties as announced here and then one closing byte.
    // Without properties the closing byte follows at once.
    return U8(9).Text(mime).Text(version).U16(properties);
  }
  Bytes& Property(std::uint16_t maxSize, std::uint16_t maxOccur, std::string_view display,
                  std::string_view name, std::string_view type) {
    // Must be followed by a 16-bit value count with its texts, then a 16-bit parameter count with
    // its parameters. A property with neither is therefore followed by U16(0).U16(0).
    return U8(3).U16(maxSize).U16(maxOccur).U32(0x12345678).Text(display).Text(name).Text(type);
  }
  Bytes& Parameter(std::string_view display, std::string_view name, std::string_view type) {
    // Needs a 16-bit value count and its texts behind it, but no closing byte of its own.
    return U8(4).Text(display).Text(name).Text(type);
  }
  // A view into b_, not a copy: a later append may move the bytes, and the view ends with the
  // object. SampleFormat().span() works as an argument because the temporary lives until the whole
  // call expression is done.
  std::span<const BYTE> span() const { return b_; }
  std::size_t size() const { return b_.size(); }
  // Copies the first n bytes; n must not exceed size().
  std::vector<BYTE> prefix(std::size_t n) const { return {b_.begin(), b_.begin() + n}; }

 private:
  std::vector<BYTE> b_;
};

// EXPECT is enough before the root is looked at: where no root was parsed, pugixml's null node has
// an empty name, so the second check just fails as well.
void ExpectWellFormed(const std::string& document) {
  pugi::xml_document doc;
  pugi::xml_parse_result parsed = doc.load_buffer(document.data(), document.size());
  EXPECT_TRUE(parsed) << parsed.description() << " at " << parsed.offset;
  EXPECT_STREQ(doc.document_element().name(), "DevInf");
}

// Two content formats; the first with a property of every optional field and one with three
// parameters, the second without properties.
Bytes SampleFormat() {
  Bytes b;
  b.Head("Phonebook", 2);
  b.Content("text/x-vcard", "2.1", 3);
  b.Property(0, 0, "", "", "");  // everything optional left out
  // No values and no parameters. This property renders as a lone empty DataType between its
  // Property tags.
  b.U16(0).U16(0);
  b.Property(40, 2, "Telephone", "TEL", "chr");
  // Three values are counted, the middle one empty. Decoding keeps all three, while the document
  // shows only HOME and WORK.
  b.U16(3).Text("HOME").Text("").Text("WORK");
  b.U16(0);
  b.Property(0, 1, "Name", "N", "");
  b.U16(0);
  // The parameter count, after the zero value count above. The second parameter has neither a
  // display name nor a name, so its part of the document is just its DataType.
  b.U16(3);
  b.Parameter("Kind", "TYPE", "").U16(2).Text("A").Text("B");
  b.Parameter("", "", "bool").U16(0);
  b.Parameter("Charset", "CHARSET", "chr").U16(1).Text("UTF-8");
  // Closes the first content format. Without it the next format's leading byte would be taken for
  // the closing byte, and every later field would be read one byte off.
  b.U8(0);
  b.Content("text/vcard", "3.0", 0);
  b.U8(0);
  return b;
}

// Only the first content format fills Rx-Pref and Tx-Pref, while both get a CTCap. A zero size or
// occurrence and an empty name or value drop their element, but an empty data type is still
// written as an empty DataType. The comparison is of whole texts, so the order of the elements and
// the CR LF line ends count too.
constexpr std::string_view kSampleDocument =
    "<DevInf>\r\n"
    "<VerDTD>1.2</VerDTD>\r\n"
    "<DataStore>\r\n"
    "<DisplayName>Phonebook</DisplayName>\r\n"
    "<SourceRef>Unknown</SourceRef>\r\n"
    "<MaxGUIDSize>8</MaxGUIDSize>\r\n"
    "<Rx-Pref>\r\n"
    "<CTType>text/x-vcard</CTType>\r\n"
    "<VerCT>2.1</VerCT>\r\n"
    "</Rx-Pref>\r\n"
    "<Tx-Pref>\r\n"
    "<CTType>text/x-vcard</CTType>\r\n"
    "<VerCT>2.1</VerCT>\r\n"
    "</Tx-Pref>\r\n"
    "<CTCap>\r\n"
    "<CTType>text/x-vcard</CTType>\r\n"
    "<VerCT>2.1</VerCT>\r\n"
    "<Property>\r\n"
    "<DataType />\r\n"
    "</Property>\r\n"
    "<Property>\r\n"
    "<PropName>TEL</PropName>\r\n"
    "<DataType>chr</DataType>\r\n"
    "<MaxSize>40</MaxSize>\r\n"
    "<MaxOccur>2</MaxOccur>\r\n"
    "<ValEnum>HOME</ValEnum>\r\n"
    "<ValEnum>WORK</ValEnum>\r\n"
    "<DisplayName>Telephone</DisplayName>\r\n"
    "</Property>\r\n"
    "<Property>\r\n"
    "<PropName>N</PropName>\r\n"
    "<DataType />\r\n"
    "<MaxOccur>1</MaxOccur>\r\n"
    "<DisplayName>Name</DisplayName>\r\n"
    "<PropParam>\r\n"
    "<ParamName>TYPE</ParamName>\r\n"
    "<DataType />\r\n"
    "<ValEnum>A</ValEnum>\r\n"
    "<ValEnum>B</ValEnum>\r\n"
    "<DisplayName>Kind</DisplayName>\r\n"
    "<DataType>bool</DataType>\r\n"
    "<ParamName>CHARSET</ParamName>\r\n"
    "<DataType>chr</DataType>\r\n"
    "<ValEnum>UTF-8</ValEnum>\r\n"
    "<DisplayName>Charset</DisplayName>\r\n"
    "</PropParam>\r\n"
    "</Property>\r\n"
    "</CTCap>\r\n"
    "<CTCap>\r\n"
    "<CTType>text/vcard</CTType>\r\n"
    "<VerCT>3.0</VerCT>\r\n"
    "</CTCap>\r\n"
    "</DataStore>\r\n"
    "</DevInf>\r\n";

TEST(StoreFormatTest, DecodesEveryField) {
  StoreFormat format;
  ASSERT_EQ(DecodeStoreFormat(SampleFormat().span(), &format), S_OK);
  // A property's members stand in this order: maximum size, maximum occurrence, display name,
  // name, type, values, parameters. Empty texts are compared as well, so losing the empty middle
  // value would fail here.
  const StoreFormat expected{
      "Phonebook",
      {{"text/x-vcard",
        "2.1",
        {{0, 0, "", "", "", {}, {}},
         {40, 2, "Telephone", "TEL", "chr", {"HOME", "", "WORK"}, {}},
         {0,
          1,
          "Name",
          "N",
          "",
          {},
          {{"Kind", "TYPE", "", {"A", "B"}}, {"", "", "bool", {}},
           {"Charset", "CHARSET", "chr", {"UTF-8"}}}}}},
       {"text/vcard", "3.0", {}}}};
  EXPECT_EQ(format, expected);
}

TEST(StoreFormatTest, RendersTheDocumentLineByLine) {
  std::string document;
  ASSERT_EQ(StoreFormatDocument(SampleFormat().span(), &document), S_OK);
  EXPECT_EQ(document, kSampleDocument);
  ExpectWellFormed(document);

  // Three parameters stand in one PropParam element.
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_buffer(document.data(), document.size()));
  pugi::xpath_node_set params = doc.select_nodes("//Property[PropName='N']/PropParam");
  ASSERT_EQ(params.size(), 1u);
  EXPECT_EQ(params.first().node().select_nodes("ParamName").size(), 2u)
      << "the unnamed parameter has no ParamName";
  // All three parameters count here, since an empty type is written as an element too.
  EXPECT_EQ(params.first().node().select_nodes("DataType").size(), 3u);
}

TEST(StoreFormatTest, FormatOfThePhonesAnswer) {
  // The answer starts with a four-byte result, low byte first, and the format follows. In the last
  // case 0, 0, 0, 1 is the result 0x01000000: a check of the first byte alone would take it for
  // success.
  struct Case {
    const char* what;
    std::vector<BYTE> answer;
    HRESULT expected;
  } cases[] = {
      {"result 0 and a format", {0, 0, 0, 0, 1, 2}, S_OK},
      {"result 0 and one byte", {0, 0, 0, 0, 9}, S_OK},
      {"result only", {0, 0, 0, 0}, ORB_E_UNEXPECTED},
      {"shorter than a result", {0, 0, 0}, ORB_E_UNEXPECTED},
      {"empty", {}, ORB_E_UNEXPECTED},
      {"phone failure", {0xFF, 0xFF, 0xFF, 0xFF, 1, 2}, ORB_E_UNEXPECTED},
      {"result in the high byte", {0, 0, 0, 1, 1, 2}, ORB_E_UNEXPECTED},
  };
  for (const Case& c : cases) {
    // A one-byte span of the test's own shows whether a refused answer left the output alone: it
    // must still point at marker.
    const BYTE marker = 0;
    std::span<const BYTE> format(&marker, 1);
    EXPECT_EQ(StoreFormatOfAnswer(c.answer, &format), c.expected) << c.what;
    if (c.expected == S_OK) {
      // The format is a view into the answer behind its four result bytes and not a copy, so the
      // answer has to outlive it.
      EXPECT_EQ(format.data(), c.answer.data() + 4) << c.what;
      EXPECT_EQ(format.size(), c.answer.size() - 4) << c.what;
    } else {
      EXPECT_EQ(format.data(), &marker) << c.what;
    }
  }
  // This answer would pass, so the error can only come from the null output.
  EXPECT_EQ(StoreFormatOfAnswer(std::vector<BYTE>{0, 0, 0, 0, 1}, nullptr), ORB_E_POINTER);
}

TEST(StoreFormatTest, BytesAfterTheLastFormatAreIgnored) {
  Bytes b = SampleFormat();
  // Five more bytes, which would read as a huge count if decoding went on. The built-in formats
  // below also have bytes after their last content format, eight zeros.
  b.U32(0xFFFFFFFF).U8(1);
  std::string document;
  ASSERT_EQ(StoreFormatDocument(b.span(), &document), S_OK);
  EXPECT_EQ(document, kSampleDocument);
}

// Every field is needed: a layout cut anywhere before its end is unusable, and nothing is
// written out.
TEST(StoreFormatTest, EveryShortLayoutIsRefused) {
  const Bytes whole = SampleFormat();
  // Stops one short of the whole layout. The last round lacks nothing but the closing byte of the
  // second content format, and even that is refused.
  for (std::size_t n = 0; n < whole.size(); ++n) {
    const std::vector<BYTE> cut = whole.prefix(n);
    StoreFormat format{"untouched", {}};
    EXPECT_EQ(DecodeStoreFormat(cut, &format), ORB_E_UNEXPECTED) << n;
    EXPECT_EQ(format.displayName, "untouched");
    std::string document = "untouched";
    EXPECT_EQ(StoreFormatDocument(cut, &document), ORB_E_UNEXPECTED) << n;
    EXPECT_EQ(document, "untouched");
  }
}

TEST(StoreFormatTest, LengthsAndCountsAreCheckedAgainstTheBytes) {
  // Counts are held against the bytes that are left. 0xFFFFFFFF added to a 32-bit offset would
  // wrap round to a small number and seem to fit, and a count of 3 with two bytes left probes the
  // exact edge.
  struct Case {
    const char* what;
    Bytes bytes;
    HRESULT expected;
  } cases[] = {
      {"display name longer than the data", Bytes().U8(1).U32(0xFFFFFFFF).U8(0).U8('x'),
       ORB_E_UNEXPECTED},
      {"text count just past the end",
       Bytes().U8(1).U32(3).U8(0).U8('a').U8('b'), ORB_E_UNEXPECTED},
      {"value text past the end",
       Bytes().Head("S", 1).Content("a", "1", 1).Property(0, 0, "", "p", "").U16(1).U32(
           0x7FFFFFFF),
       ORB_E_UNEXPECTED},
      {"no content format", Bytes().Head("S", 0), S_FALSE},
  };
  for (const Case& c : cases) {
    std::string document = "untouched";
    // S_FALSE passes a SUCCEEDED test, so the code is compared exactly. A store without content
    // formats is no error, yet it gives no document and leaves the output as it was.
    EXPECT_EQ(StoreFormatDocument(c.bytes.span(), &document), c.expected) << c.what;
    EXPECT_EQ(document, "untouched") << c.what;
  }
  EXPECT_EQ(DecodeStoreFormat(SampleFormat().span(), nullptr), ORB_E_POINTER);
  EXPECT_EQ(StoreFormatDocument(SampleFormat().span(), nullptr), ORB_E_POINTER);
}

// Every list holds up to 199 entries; with 200 the format is refused even though all its
// entries are there.
TEST(StoreFormatTest, ListsHoldAtMost199Entries) {
  struct Case {
    const char* what;
    // A plain function pointer is enough, as the lambdas capture nothing. Each returns a complete
    // layout whose list really has n entries.
    Bytes (*build)(std::uint16_t n);
  } cases[] = {
      {"content formats",
       [](std::uint16_t n) {
         Bytes b;
         b.Head("S", n);
         for (int i = 0; i < n; ++i) b.Content("a", "1", 0).U8(0);
         return b;
       }},
      {"properties",
       [](std::uint16_t n) {
         Bytes b;
         b.Head("S", 1).Content("a", "1", n);
         for (int i = 0; i < n; ++i) b.Property(0, 0, "", "p", "").U16(0).U16(0);
         return b.U8(0);
       }},
      {"property values",
       [](std::uint16_t n) {
         Bytes b;
         b.Head("S", 1).Content("a", "1", 1).Property(0, 0, "", "p", "").U16(n);
         for (int i = 0; i < n; ++i) b.Text("v");
         // After the n values come the property's parameter count and the content format's closing
         // byte.
         return b.U16(0).U8(0);
       }},
      {"parameters",
       [](std::uint16_t n) {
         Bytes b;
         b.Head("S", 1).Content("a", "1", 1).Property(0, 0, "", "p", "").U16(0).U16(n);
         for (int i = 0; i < n; ++i) b.Parameter("", "q", "").U16(0);
         return b.U8(0);
       }},
      {"parameter values",
       [](std::uint16_t n) {
         Bytes b;
         b.Head("S", 1).Content("a", "1", 1).Property(0, 0, "", "p", "").U16(0).U16(1);
         b.Parameter("", "q", "").U16(n);
         for (int i = 0; i < n; ++i) b.Text("v");
         return b.U8(0);
       }},
  };
  // The document's own length limit plays no part here: 199 values of 22 bytes each make only 4378
  // bytes. So 200 entries can fail only by their count.
  for (const Case& c : cases) {
    std::string document;
    EXPECT_EQ(StoreFormatDocument(c.build(199).span(), &document), S_OK) << c.what;
    ExpectWellFormed(document);
    document = "untouched";
    EXPECT_EQ(StoreFormatDocument(c.build(200).span(), &document), ORB_E_UNEXPECTED) << c.what;
    EXPECT_EQ(document, "untouched");
  }
}

// The phone's texts keep their bytes; markup is escaped and a zero byte ends a text.
TEST(StoreFormatTest, PhoneTextsStayWellFormed) {
  Bytes b;
  // The length is given by hand because a string_view made from the literal alone would stop at
  // the first zero. The ten bytes are "A&B", the zero and "hidden".
  b.Head(std::string_view("A&B\0hidden", 10), 1);
  b.Content("x<y>", "\"1\"", 1).Property(0, 0, "Caf\xE9", std::string_view("\0N", 2), "");
  // The first value is a single zero byte, so it counts as empty and gets no ValEnum. Only v&w is
  // left.
  b.U16(2).Text(std::string_view("\0", 1)).Text("v&w").U16(0).U8(0);
  std::string document;
  ASSERT_EQ(StoreFormatDocument(b.span(), &document), S_OK);
  EXPECT_NE(document.find("<DisplayName>A&amp;B</DisplayName>\r\n"), std::string::npos);
  EXPECT_NE(document.find("<CTType>x&lt;y&gt;</CTType>\r\n<VerCT>&quot;1&quot;</VerCT>\r\n"),
            std::string::npos);
  // One unbroken stretch of text, so it also proves that neither a PropName nor a second ValEnum
  // stands in between.
  EXPECT_NE(document.find("<Property>\r\n<DataType />\r\n<ValEnum>v&amp;w</ValEnum>\r\n"
                          "<DisplayName>Caf\xE9</DisplayName>\r\n</Property>"),
            std::string::npos)
      << "a name or value that starts with a zero byte is empty";
  EXPECT_EQ(document.find("hidden"), std::string::npos);
  EXPECT_EQ(document.find('\0'), std::string::npos);
  ExpectWellFormed(document);
}

TEST(StoreFormatTest, DocumentLongerThan65535BytesIsNotMade) {
  // Each value renders as 22 bytes; find the count of values at which the limit is crossed.
  auto withValues = [](int values) {
    Bytes b;
    b.Head("S", 1).Content("a", "1", 40);
    for (int p = 0; p < 40; ++p) {
      // Fills one property after the other up to the list limit: 500 values become 199, 199 and
      // 102, and the other 37 properties get none. There are 40 properties whatever the count, so
      // one more value makes the document longer by its own 22 bytes and nothing else.
      const int here = std::min(values, 199);
      values -= here;
      b.Property(0, 0, "", "", "").U16(static_cast<std::uint16_t>(here));
      for (int i = 0; i < here; ++i) b.Text("x");
      b.U16(0);
    }
    b.U8(0);
    return b;
  };
  auto render = [&](int values, std::string* document) {
    return StoreFormatDocument(withValues(values).span(), document);
  };
  // Largest value count whose document is still made.
  int low = 0, high = 40 * 199;
  std::string document;
  ASSERT_EQ(render(low, &document), S_OK);
  ASSERT_EQ(render(high, &document), ORB_E_UNEXPECTED);
  // Low stays renderable and high refused, so when they are neighbours low is the largest count
  // that fits. The first middle is 3980, whose values alone need 87560 bytes, and high drops to
  // it.
  while (high - low > 1) {
    const int mid = (low + high) / 2;
    (render(mid, &document) == S_OK ? low : high) = mid;
  }
  document.clear();
  ASSERT_EQ(render(low, &document), S_OK);
  EXPECT_LE(document.size(), kStoreFormatDocumentMaxBytes);
  // With the check above this pins the limit from both sides: the document fits, and the 22 bytes
  // of one more value would not.
  EXPECT_GT(document.size() + 22, kStoreFormatDocumentMaxBytes);
  ExpectWellFormed(document);
  document = "untouched";
  EXPECT_EQ(render(low + 1, &document), ORB_E_UNEXPECTED);
  EXPECT_EQ(document, "untouched");
}

TEST(StoreFormatTest, BuiltInContactsFormatByteForByte) {
  const std::vector<BYTE> expected = {
      1,                                                   // version
      8, 0, 0, 0, 32, 'C', 'o', 'n', 't', 'a', 'c', 't', 's',  // display name, 4 x 8
      0, 0, 0, 0,                                          // word
      0, 0, 0, 0, 63, 0,                                   // three words
      1, 0,                                                // one content format
      1,                                                   // its leading byte
      12, 0, 0, 0, 50, 't', 'e', 'x', 't', '/', 'x', '-', 'v', 'c', 'a', 'r', 'd',
      3, 0, 0, 0, 14, '2', '.', '1',
      0, 0,                     // no property
      0,                        // closing byte
      0, 0, 0, 0, 0, 0, 0, 0};  // end
  const std::span<const BYTE> bytes = BuiltInContactsStoreFormat();
  // Decoding reads neither the byte behind a text's count nor anything after the last content
  // format, so a wrong byte there would pass a decoding test. Comparing the bytes themselves
  // catches it.
  EXPECT_EQ(std::vector<BYTE>(bytes.begin(), bytes.end()), expected);
  EXPECT_EQ(bytes.size(), 63u);
}

TEST(StoreFormatTest, BuiltInCalendarFormat) {
  const std::span<const BYTE> bytes = BuiltInCalendarStoreFormat();
  // Has to hold before the head and the last nine bytes are cut out by iterator arithmetic.
  ASSERT_EQ(bytes.size(), 1614u);
  // The head and the first property as the phone reads them.
  const std::vector<BYTE> head = {
      1, 8, 0, 0, 0, 32, 'C', 'a', 'l', 'e', 'n', 'd', 'a', 'r', 0, 0, 0, 0, 0, 0, 0, 0, 63, 0,
      1, 0, 1, 16, 0, 0, 0, 66, 't', 'e', 'x', 't', '/', 'x', '-', 'v', 'c', 'a', 'l', 'e',
      'n', 'd', 'a', 'r', 3, 0, 0, 0, 14, '1', '.', '0', 30, 0,
      // property 1: leading 1, max size 256, max occurrence 0, word 0
      1, 0, 1, 0, 0, 0, 0, 0, 0,
      5, 0, 0, 0, 20, 'B', 'e', 'g', 'i', 'n', 5, 0, 0, 0, 22, 'B', 'E', 'G', 'I', 'N',
      0, 0, 0, 0, 2,  // empty data type
      3, 0, 9, 0, 0, 0, 38, 'V', 'C', 'A', 'L', 'E', 'N', 'D', 'A', 'R'};
  EXPECT_EQ(std::vector<BYTE>(bytes.begin(), bytes.begin() + head.size()), head);
  EXPECT_EQ(std::vector<BYTE>(bytes.end() - 9, bytes.end()),
            std::vector<BYTE>({0, 0, 0, 0, 0, 0, 0, 0, 0}))
      << "closing byte of the format, then eight zero bytes";

  StoreFormat format;
  ASSERT_EQ(DecodeStoreFormat(bytes, &format), S_OK);
  ASSERT_EQ(format.formats.size(), 1u);
  // Refers into format, which must stay alive and unchanged while props is in use.
  const std::vector<StoreFormatProperty>& props = format.formats[0].properties;
  // The checks below index up to props[29], so a shorter list must stop the test here.
  ASSERT_EQ(props.size(), 30u);
  EXPECT_EQ(props[8].parameters,
            std::vector<StoreFormatParameter>({{"Alarm type", "TYPE", "", {}}}));
  EXPECT_EQ(props[24].name, "ATTENDEE");
  EXPECT_EQ(props[24].parameters,
            std::vector<StoreFormatParameter>(
                {{"Type", "TYPE", "", {"ROLE", "STATUS", "X-CN", "X-ROLE", "X-SENTBY",
                                       "X-STATUS"}}}));
  EXPECT_EQ(props[29].displayName, "X-Hand Agenda Entry Type");
  EXPECT_EQ(props[29].name, "X-HANDAGENDAENTRYTYPE");
  // The occurrence of 0 is why the rendered property below has a MaxSize but no MaxOccur.
  for (const StoreFormatProperty& p : props) {
    EXPECT_EQ(p.maxSize, 256) << p.name;
    EXPECT_EQ(p.maxOccurrence, 0) << p.name;
  }

  std::string document;
  ASSERT_EQ(StoreFormatDocument(bytes, &document), S_OK);
  ExpectWellFormed(document);
  EXPECT_NE(document.find("<Property>\r\n"
                          "<PropName>AALARM</PropName>\r\n"
                          "<DataType />\r\n"
                          "<MaxSize>256</MaxSize>\r\n"
                          "<DisplayName>Aalarm</DisplayName>\r\n"
                          "<PropParam>\r\n"
                          "<ParamName>TYPE</ParamName>\r\n"
                          "<DataType />\r\n"
                          "<DisplayName>Alarm type</DisplayName>\r\n"
                          "</PropParam>\r\n"
                          "</Property>\r\n"),
            std::string::npos);
}

TEST(StoreFormatTest, EncodedFormatsReadBack) {
  StoreFormat format;
  ASSERT_EQ(DecodeStoreFormat(SampleFormat().span(), &format), S_OK);
  StoreFormat again;
  // The encoded bytes need not equal the sample's, since StoreFormat keeps neither the leading
  // bytes nor the skipped words nor the byte behind each count. What must survive is each decoded
  // field, the empty value among them.
  ASSERT_EQ(DecodeStoreFormat(EncodeStoreFormat(format), &again), S_OK);
  EXPECT_EQ(again, format);
}

}  // namespace
}  // namespace orbpim
