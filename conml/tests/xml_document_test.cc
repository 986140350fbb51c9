/*
 * Loads XML texts into XmlDocument and reads them back through XPath, checking result codes,
 * selected text and error offsets. The tests rely on a load always coming first: it either
 * replaces the held document or leaves the object empty, and later selections show which. S_FALSE
 * means that nothing matched, which is kept apart from a bad query and from a malformed document.
 */
#include "conml/xml_document.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orbpim/result_codes.h"

namespace orbpim {
namespace {

TEST(XmlDocumentTest, SelectsTextOfElementsAndAttributes) {
  XmlDocument doc;
  // The first name yields "  In ", "and", " <out> " and then the ampersand with the two decoded
  // characters. Only the outer ends are trimmed, so the spaces inside these pieces are what
  // separates the words.
  ASSERT_EQ(doc.LoadUtf8("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n"
                         "<!DOCTYPE Folder SYSTEM \"http://example.invalid/folder.dtd\">\n"
                         "<Folder id=\"7\">\n  <name>  In <b>and</b><![CDATA[ <out> ]]>&amp; "
                         "&#x263A;\xC3\xA9  </name>\n  <name>second</name>\n</Folder>"),
            S_OK);
  EXPECT_FALSE(doc.ErrorOffset().has_value());
  struct Case {
    std::u16string xpath;
    HRESULT expected;
    std::u16string text;
  };
  const std::vector<Case> cases = {
      // Descendant text joined in order, outer whitespace trimmed, the declared encoding
      // ignored (the bytes are UTF-8).
      {u"/Folder/name", S_OK, u"In and <out> & \u263A\u00E9"},
      {u"/Folder/@id", S_OK, u"7"},
      {u"/Folder/name[2]/text()", S_OK, u"second"},
      {u"/Folder/role", S_FALSE, u"unchanged"},
      {u"/Other/name", S_FALSE, u"unchanged"},
      {u"/Folder/[", E_INVALIDARG, u"unchanged"},
  };
  for (const auto& c : cases) {
    // The preset text shows that a query that finds nothing, or can't be parsed, does not write to
    // the output.
    std::u16string text = u"unchanged";
    EXPECT_EQ(doc.SelectText(c.xpath, &text), c.expected)
        << std::string(c.xpath.begin(), c.xpath.end());
    EXPECT_EQ(text, c.text);
  }
  EXPECT_EQ(doc.SelectText(u"/Folder", nullptr), ORB_E_POINTER);
}

TEST(XmlDocumentTest, RefusesWhatIsNotOneWellFormedDocument) {
  struct Case {
    std::string text;
    std::size_t offset;
  };
  // Offsets are zero-based bytes. A second root is reported at its name, so "<Folder/><Folder/>"
  // gives 10 although the tag opens at 9, while stray text is reported at its first byte, 9. A
  // text without any root gives its full length, such as 4 for three spaces and a newline.
  const std::vector<Case> cases = {
      {"", 0},
      {"   \n", 4},
      {"just text", 0},
      {"<Folder><name>A</Folder>", 17},
      {"<Folder><name>A</name>", 21},
      {"<Folder a=b/>", 10},
      {"<Folder/><Folder/>", 10},
      {"<Folder/>trailing", 9},
      {"<?xml version=\"1.0\"?><!-- only a comment -->", 44},
  };
  for (const auto& c : cases) {
    XmlDocument doc;
    EXPECT_EQ(doc.LoadUtf8(c.text), ORB_E_MALFORMED_ANSWER) << c.text;
    // Must stop the test when no offset was kept, since the next line dereferences it.
    ASSERT_TRUE(doc.ErrorOffset().has_value()) << c.text;
    EXPECT_EQ(*doc.ErrorOffset(), c.offset) << c.text;
    std::u16string text;
    EXPECT_EQ(doc.SelectText(u"/Folder", &text), S_FALSE) << c.text;
  }
}

TEST(XmlDocumentTest, AFailedLoadForgetsTheEarlierDocument) {
  XmlDocument doc;
  ASSERT_EQ(doc.LoadUtf8("<Folder><name>A</name></Folder>"), S_OK);
  EXPECT_EQ(doc.LoadUtf8("<Folder>"), ORB_E_MALFORMED_ANSWER);
  std::u16string text;
  EXPECT_EQ(doc.SelectText(u"/Folder/name", &text), S_FALSE);
  ASSERT_EQ(doc.LoadUtf8("<Folder><name>B</name></Folder>"), S_OK);
  EXPECT_FALSE(doc.ErrorOffset().has_value());
  EXPECT_EQ(doc.SelectText(u"/Folder/name", &text), S_OK);
  EXPECT_EQ(text, u"B");
}

TEST(XmlDocumentTest, HostileDocumentsAreReadWithoutRecursionOrExpansion) {
  // Nesting far deeper than any stack would take one frame per level.
  constexpr int kDepth = 200000;
  std::string deep = "<Folder><name>";
  for (int i = 0; i < kDepth; ++i) deep += "<a>";
  deep += "x";
  for (int i = 0; i < kDepth; ++i) deep += "</a>";
  deep += "</name></Folder>";
  XmlDocument doc;
  ASSERT_EQ(doc.LoadUtf8(deep), S_OK);
  std::u16string text;
  ASSERT_EQ(doc.SelectText(u"/Folder/name", &text), S_OK);
  EXPECT_EQ(text, u"x");

  // A huge attribute beside the name.
  const std::string huge(16 * 1024 * 1024, 'v');
  ASSERT_EQ(doc.LoadUtf8("<Folder junk=\"" + huge + "\"><name>n</name></Folder>"), S_OK);
  ASSERT_EQ(doc.SelectText(u"/Folder/name", &text), S_OK);
  EXPECT_EQ(text, u"n");

  // Entities of an internal subset are never expanded (no exponential growth).
  const std::string laughs =
      "<?xml version=\"1.0\"?><!DOCTYPE Folder [<!ENTITY a \"aaaaaaaaaa\">"
      "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\"><!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;\">"
      "<!ENTITY ext SYSTEM \"file:///etc/passwd\">]><Folder><name>&c;&ext;</name></Folder>";
  // The load itself succeeds: the references stay in the name as literal text, so neither the
  // nested entities nor the external file are resolved.
  ASSERT_EQ(doc.LoadUtf8(laughs), S_OK);
  ASSERT_EQ(doc.SelectText(u"/Folder/name", &text), S_OK);
  EXPECT_EQ(text, u"&c;&ext;");
}

}  // namespace
}  // namespace orbpim
