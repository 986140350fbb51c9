// The vCard reader against hand-made documents and the real-world samples.
#include "vcard_parser.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace versit {
namespace {

// `body` has to end its own last line, since END:VCARD is put directly after it: without a closing
// line end the two would run together. `version` goes in unchecked, which lets a case ask for one
// that must be refused, such as "5.0".
std::string Card(std::string_view version, std::string_view body) {
  return "BEGIN:VCARD\r\nVERSION:" + std::string(version) + "\r\n" + std::string(body) +
         "END:VCARD\r\n";
}

// Gives the first property of that exact name, case included, or null when there is none. The
// pointer leads into `card`, so the card must outlive it. The type is written versit::Card because
// plain Card here finds the helper function above.
const Property* Find(const versit::Card& card, std::string_view name) {
  for (const Property& p : card.properties)
    if (p.name == name) return &p;
  return nullptr;
}

// Only acceptance is checked, not what was read, so a document meant to be refused should be wrong
// in a single respect; otherwise it could pass for another reason.
TEST(VcardParser, AcceptsAndRejects) {
  struct Case {
    const char* what;
    std::string doc;
    bool accepted;
  };
  // Card() already writes a VERSION line, so a body of "VERSION:3.0" makes the second one. The NUL
  // case gives its length, 8, because a std::string built from the bare literal would stop at the
  // NUL and leave "FN:A".
  const Case cases[] = {
      {"plain 2.1", Card("2.1", "N:Doe;John\r\n"), true},
      {"3.0 with LF ends", "BEGIN:VCARD\nVERSION:3.0\nFN:A\nEND:VCARD\n", true},
      {"CR ends and lower case", "begin:vcard\rversion:3.0\rfn:A\rend:vcard", true},
      {"byte order mark and blank lines", "\xEF\xBB\xBF\r\n\r\n" + Card("3.0", "FN:A\r\n") + "\r\n",
       true},
      {"4.0", Card("4.0", "FN:A\r\n"), true},
      {"CR CR LF ends with a folded line",
       "BEGIN:VCARD\r\r\nVERSION:3.0\r\r\nFN:A\r\r\n b\r\r\nEND:VCARD\r\r\n", true},
      {"nested AGENT card", Card("2.1", "AGENT:\r\nBEGIN:VCARD\r\nVERSION:2.1\r\nN:B\r\nEND:VCARD\r\n"),
       true},
      {"empty document", "", false},
      {"only white space", " \r\n\t\r\n", false},
      {"no VERSION", "BEGIN:VCARD\r\nFN:A\r\nEND:VCARD\r\n", false},
      {"unknown VERSION", Card("5.0", "FN:A\r\n"), false},
      {"two VERSIONs", Card("3.0", "VERSION:3.0\r\n"), false},
      {"no END", "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:A\r\n", false},
      {"END of another kind", "BEGIN:VCARD\r\nVERSION:3.0\r\nEND:VCALENDAR\r\n", false},
      {"a calendar", "BEGIN:VCALENDAR\r\nVERSION:1.0\r\nEND:VCALENDAR\r\n", false},
      {"text before BEGIN", "hello\r\n" + Card("3.0", "FN:A\r\n"), false},
      {"text after END", Card("3.0", "FN:A\r\n") + "trailing\r\n", false},
      {"line without colon", Card("3.0", "FN A\r\n"), false},
      {"empty property name", Card("3.0", ":A\r\n"), false},
      {"bad character in name", Card("3.0", "F N:A\r\n"), false},
      {"unterminated quote", Card("3.0", "TEL;TYPE=\"work:1\r\n"), false},
      {"NUL byte", Card("3.0", std::string("FN:A\0B\r\n", 8)), false},
      {"bad quoted-printable", Card("2.1", "NOTE;ENCODING=QUOTED-PRINTABLE:a=ZZb\r\n"), false},
      {"bad BASE64", Card("2.1", "PHOTO;ENCODING=BASE64:ab*d\r\n"), false},
      {"BASE64 padding inside", Card("3.0", "PHOTO;ENCODING=b:ab==cd\r\n"), false},
      {"unknown encoding", Card("3.0", "NOTE;ENCODING=rot13:abc\r\n"), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseSingleCard(c.doc).has_value(), c.accepted) << c.what;
  }
}

// The same text goes to both entry points: a second card makes ParseSingleCard return nothing,
// while ParseCards returns both.
TEST(VcardParser, TwoCardsAreNotOne) {
  std::string two = Card("3.0", "FN:A\r\n") + Card("3.0", "FN:B\r\n");
  EXPECT_FALSE(ParseSingleCard(two));
  auto cards = ParseCards(two);
  ASSERT_TRUE(cards);
  EXPECT_EQ(cards->size(), 2u);
}

// Three ways of joining lines in one card. In NOTE, =0D=0A becomes a real line end inside the
// value, while "sec=" and "ond" join with nothing between. The "=" after "ond" takes up the blank
// line, so the value ends there and EMAIL starts afresh. The fold in EMAIL loses its one blank,
// and the one in PHOTO all four.
TEST(VcardParser, UnfoldsAndJoinsSoftLineBreaks) {
  auto card = ParseSingleCard(Card("2.1",
                                   "NOTE;ENCODING=QUOTED-PRINTABLE:first=0D=0Asec=\r\n"
                                   "ond=\r\n"
                                   "\r\n"
                                   "EMAIL;TYPE=INTERNET:john.\r\n"
                                   " doe@example.com\r\n"
                                   "PHOTO;ENCODING=BASE64;JPEG:/9j/\r\n"
                                   "    4AAQ\r\n"
                                   "\r\n"));
  ASSERT_TRUE(card);
  ASSERT_NE(Find(*card, "NOTE"), nullptr);
  EXPECT_EQ(Find(*card, "NOTE")->value, "first\r\nsecond");
  EXPECT_EQ(Find(*card, "EMAIL")->value, "john.doe@example.com");
  const Property* photo = Find(*card, "PHOTO");
  ASSERT_NE(photo, nullptr);
  EXPECT_TRUE(photo->base64);
  // The value is still the BASE64 text, with its lines joined; `base64` is what tells a caller
  // that it has yet to be decoded.
  EXPECT_EQ(photo->value, "/9j/4AAQ");
  EXPECT_TRUE(photo->HasType("jpeg"));
}

// A soft line break ("=" at a line's end) goes on with the next physical line as it stands:
// a blank at its start is text, not a fold. Folding still applies where no soft break is.
TEST(VcardParser, SoftLineBreaksAndFoldedLinesTogether) {
  struct Case {
    const char* what;
    const char* version;
    std::string lines;  // the NOTE property's content lines
    std::string value;
  };
  // Folds are undone before escapes are read: "ab=4" and " 1" join to "ab=41", which gives "abA".
  // Whether a closing "=" is a soft break depends on the property's encoding: under
  // quoted-printable "ab=" and " cd" give "ab cd", but in a plain value the "=" is text and the
  // blank belongs to the fold, giving "ab=cd".
  const Case cases[] = {
      {"soft break, next line begins with a blank", "2.1",
       "NOTE;ENCODING=QUOTED-PRINTABLE:ab=\r\n cd\r\n", "ab cd"},
      {"soft break, next line begins with a tab", "2.1",
       "NOTE;ENCODING=QUOTED-PRINTABLE:ab=\r\n\tcd\r\n", "ab\tcd"},
      {"soft break, next line begins with text", "2.1",
       "NOTE;ENCODING=QUOTED-PRINTABLE:ab=\r\ncd\r\n", "abcd"},
      {"soft break before an escape", "2.1", "NOTE;QUOTED-PRINTABLE:ab=\r\n=41\r\n", "abA"},
      {"soft break with LF ends", "2.1", "NOTE;ENCODING=QUOTED-PRINTABLE:ab=\n cd\n", "ab cd"},
      {"soft break, blank line ends the value", "2.1",
       "NOTE;ENCODING=QUOTED-PRINTABLE:ab=\r\n\r\n", "ab"},
      {"two soft breaks", "2.1", "NOTE;ENCODING=QUOTED-PRINTABLE:a=\r\n b=\r\n c\r\n",
       "a b c"},
      {"fold without a soft break", "2.1", "NOTE;ENCODING=QUOTED-PRINTABLE:ab\r\n cd\r\n",
       "abcd"},
      {"fold inside an escape", "2.1", "NOTE;ENCODING=QUOTED-PRINTABLE:ab=4\r\n 1\r\n", "abA"},
      {"fold after a soft break's line", "2.1",
       "NOTE;ENCODING=QUOTED-PRINTABLE:ab=\r\ncd\r\n ef\r\n", "abcdef"},
      {"folded parameters, then a soft break", "2.1",
       "NOTE;ENCODING=\r\n QUOTED-PRINTABLE:ab=\r\n cd\r\n", "ab cd"},
      {"3.0 reads soft breaks alike", "3.0", "NOTE;ENCODING=QUOTED-PRINTABLE:ab=\r\n cd\r\n",
       "ab cd"},
      {"plain value: the blank of a fold is dropped", "2.1", "NOTE:ab=\r\n cd\r\n", "ab=cd"},
  };
  for (const Case& c : cases) {
    // The FN line after the NOTE is there to catch a join that runs too far: it would be swallowed
    // into the note's value, and the last check of the loop would not find it.
    auto card = ParseSingleCard(Card(c.version, c.lines + "FN:A\r\n"));
    ASSERT_TRUE(card) << c.what;
    const Property* note = Find(*card, "NOTE");
    ASSERT_NE(note, nullptr) << c.what;
    EXPECT_EQ(note->value, c.value) << c.what;
    EXPECT_NE(Find(*card, "FN"), nullptr) << c.what << ": the next property is its own";
  }
}

// Quotes do not treat all separators alike. The comma in "work,voice" still parts two types, but
// the colon and semicolon in "a:b;c" are kept as text, so the value starts only at the colon after
// the closing quote. Types match whatever their case, and a bare parameter such as HOME counts as
// a type.
TEST(VcardParser, ReadsGroupsAndParameters) {
  auto card = ParseSingleCard(Card("3.0",
                                   "item1.TEL;type=\"work,voice\";PREF=1:+1 555\r\n"
                                   "TEL;HOME;VOICE:2\r\n"
                                   "X-LABEL;X-Q=\"a:b;c\":v\r\n"));
  ASSERT_TRUE(card);
  ASSERT_EQ(card->properties.size(), 3u);
  const Property& work = card->properties[0];
  EXPECT_EQ(work.group, "item1");
  EXPECT_EQ(work.name, "TEL");
  EXPECT_TRUE(work.HasType("WORK"));
  EXPECT_TRUE(work.HasType("voice"));
  EXPECT_EQ(work.ParamValue("PREF"), "1");
  EXPECT_EQ(work.value, "+1 555");
  EXPECT_TRUE(card->properties[1].HasType("HOME"));
  EXPECT_EQ(card->properties[2].ParamValue("X-Q"), "a:b;c");
  EXPECT_EQ(card->properties[2].value, "v");
}

// The parser leaves bytes in `value`, and DecodeValue turns them into UTF-16 by the property's
// CHARSET: C3 91 is one character in UTF-8, E9 one in ISO-8859-1. A missing or unknown charset is
// no error; the text is still decoded.
TEST(VcardParser, DecodesCharsetsAndEscapes) {
  auto card = ParseSingleCard(Card("2.1",
                                   "N;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:=C3=91;x\r\n"
                                   "FN;CHARSET=ISO-8859-1;ENCODING=QUOTED-PRINTABLE:Jos=E9\r\n"
                                   "NOTE:caf\xE9\r\n"  // 8-bit text without a charset
                                   "TITLE;CHARSET=no-such-charset:plain\r\n"));
  ASSERT_TRUE(card);
  EXPECT_EQ(DecodeValue(*Find(*card, "N")), u"\u00D1;x");
  EXPECT_EQ(DecodeValue(*Find(*card, "FN")), u"Jos\u00E9");
  EXPECT_EQ(DecodeValue(*Find(*card, "NOTE")), u"caf\u00E9");
  EXPECT_EQ(DecodeValue(*Find(*card, "TITLE")), u"plain");

  // Both \n and \N become a line feed, and a backslash before a character with no escape meaning,
  // as in \x, stays in the text.
  EXPECT_EQ(Unescape(u"a\\,b\\;c\\\\d\\ne\\Nf\\x"), u"a,b;c\\d\ne\nf\\x");
  // Escaped separators do not split, and they come out unescaped. Empty components are kept, also
  // at the end, so the positions hold: the two closing semicolons bring the count to five.
  EXPECT_EQ(SplitComponents(u"Doe;John;Richter\\, James;;"),
            (std::vector<std::u16string>{u"Doe", u"John", u"Richter, James", u"", u""}));
  // A lone backslash at the very end has nothing to escape and is kept.
  EXPECT_EQ(SplitComponents(u"a\\;b;c\\"), (std::vector<std::u16string>{u"a;b", u"c\\"}));
  // Empty text gives one empty component, not an empty list.
  EXPECT_EQ(SplitComponents(u""), (std::vector<std::u16string>{u""}));
}

// Binary mode keeps the line ends as they are in the file, which matters as the parser is tested
// on CR, LF and CR LF alike. A file that can't be opened yields an empty string, not an error.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every sample of versions 2.1 and 3.0 (and the 4.0 ones) reads without complaint.
TEST(VcardParser, ReadsEveryRealWorldSample) {
  const std::filesystem::path dir = ORB_VCARD_SAMPLES_DIR;
  // Without the samples the test is skipped, not failed.
  if (!std::filesystem::is_directory(dir)) GTEST_SKIP() << "no samples at " << dir;
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    // The match is exact, so ".VCF" is passed over, and subdirectories are not entered.
    if (entry.path().extension() != ".vcf") continue;
    ++files;
    // ParseCards, not ParseSingleCard, so that a sample may hold several cards.
    auto cards = ParseCards(ReadFile(entry.path()));
    ASSERT_TRUE(cards) << entry.path();
    for (const versit::Card& card : *cards) EXPECT_FALSE(card.properties.empty()) << entry.path();
  }
  // Keeps the test from passing on a nearly empty directory, where the loop would check little or
  // nothing; at least 11 samples are needed.
  EXPECT_GT(files, 10);
}

}  // namespace
}  // namespace versit
