/*
 * Checks how a folder document yields a folder name and how a folder in a list gets a new parent.
 * The parsing tests wrap XML fragments in a fixed prolog and root, pass them on as raw bytes, and
 * compare the result code with the outputs. Outputs are preset to marker values, so a failed call
 * that writes to them is noticed. The parent tests work on a small in-memory list in which one id
 * occurs twice.
 */
#include "conml/folder_help.h"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "orbpim/result_codes.h"
#include "platform/text.h"

namespace orbpim {
namespace {

// The span borrows the string's buffer, so the string must outlive its use. Passing the size
// explicitly keeps embedded NUL bytes in view.
std::span<const BYTE> Bytes(const std::string& text) {
  return {reinterpret_cast<const BYTE*>(text.data()), text.size()};
}

std::string FolderDocument(const std::string& inner) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE Folder PUBLIC \"-//OMA//DTD FOLDER 1.2//EN\" "
         "\"http://www.openmobilealliance.org/tech/DTD/OMA-DS-Folder-V1_2.dtd\">\n"
         "<Folder>" +
         inner + "</Folder>";
}

// Each case pins one rule. E_FAIL means the XML is well-formed but has no name or role directly
// below a Folder root; ORB_E_MALFORMED_ANSWER means it could not be parsed at all.
TEST(ConMLFolderHelpTest, ParseFolderDocument) {
  struct Case {
    const char* what;
    std::string document;
    HRESULT expected;
    std::u16string name;
  };
  // Cases with a NUL pass an explicit length, since building the string from the literal alone
  // would stop at that byte. In the "not UTF-8" case, 0xC3 opens a two-byte sequence but "("
  // cannot continue it.
  const std::vector<Case> cases = {
      {"name only", FolderDocument("<name>Travel</name><created>20240101T120000Z</created>"), S_OK,
       u"Travel"},
      {"role wins over name, wherever it stands",
       FolderDocument("<name>Saapuneet</name><role>inbox</role>"), S_OK, u"inbox"},
      {"an empty role still wins", FolderDocument("<name>Saved</name><role/>"), S_OK, u""},
      {"backslashes become underscores", FolderDocument("<name>Work\\Old\\2009</name>"), S_OK,
       u"Work_Old_2009"},
      {"UTF-8 names", FolderDocument("<name>K\xC3\xA4rnten \xE2\x82\xAC</name>"), S_OK,
       u"K\u00E4rnten \u20AC"},
      {"only what stands before a NUL byte",
       std::string("<Folder><name>A</name></Folder>\0<garbage", 41), S_OK, u"A"},
      {"neither node", FolderDocument("<created>20240101T120000Z</created>"), E_FAIL, u"-"},
      {"nodes below another root", "<Other><name>A</name></Other>", E_FAIL, u"-"},
      {"name not directly below the root", FolderDocument("<x><name>A</name></x>"), E_FAIL, u"-"},
      {"not well-formed", "<Folder><name>A</name>", ORB_E_MALFORMED_ANSWER, u"-"},
      {"mismatched tags", "<Folder><name>A</nam></Folder>", ORB_E_MALFORMED_ANSWER, u"-"},
      {"not UTF-8", FolderDocument("<name>\xC3(</name>"), ORB_E_MALFORMED_ANSWER, u"-"},
      {"a NUL before anything", std::string("\0<Folder/>", 10), ORB_E_MALFORMED_ANSWER, u"-"},
  };
  for (const auto& c : cases) {
    // The marker "-" tells an untouched output from one set to an empty string, as the empty role
    // case needs.
    std::u16string name = u"-";
    std::u16string text = u"-";
    EXPECT_EQ(CConMLFolderHelp::ParseFolderDocument(Bytes(c.document), &name, &text), c.expected)
        << c.what;
    EXPECT_EQ(name, c.name) << c.what;
    // Without a NUL, find returns npos and substr keeps the whole document.
    const std::string before = c.document.substr(0, c.document.find('\0'));
    EXPECT_EQ(text, c.expected == S_OK ? platform::Utf8ToUtf16(before) : u"-") << c.what;
  }
}

TEST(ConMLFolderHelpTest, ParseFolderDocumentArguments) {
  const std::string doc = FolderDocument("<name>A</name>");
  std::u16string name;
  EXPECT_EQ(CConMLFolderHelp::ParseFolderDocument({}, &name), ORB_E_MALFORMED_ANSWER);
  EXPECT_EQ(CConMLFolderHelp::ParseFolderDocument(Bytes(doc), nullptr), ORB_E_POINTER);
  // The document text is optional.
  EXPECT_EQ(CConMLFolderHelp::ParseFolderDocument(Bytes(doc), &name), S_OK);
  EXPECT_EQ(name, u"A");
  std::u16string text;
  ASSERT_EQ(CConMLFolderHelp::ParseFolderDocument(Bytes(doc), &name, &text), S_OK);
  // The sizes match only because this document is pure ASCII, one UTF-16 unit per byte.
  EXPECT_EQ(text.size(), doc.size());
  EXPECT_EQ(text.substr(text.size() - 9), u"</Folder>");
}

TEST(ConMLFolderHelpTest, ParseFolderDocumentTakesHostileDocuments) {
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "<Folder>";
  std::u16string name = u"-";
  EXPECT_EQ(CConMLFolderHelp::ParseFolderDocument(Bytes(deep), &name), ORB_E_MALFORMED_ANSWER);
  // Closing all 100000 elements makes the same input well-formed, so the result changes to E_FAIL:
  // the root holds only another Folder.
  for (int i = 0; i < 100000; ++i) deep += "</Folder>";
  EXPECT_EQ(CConMLFolderHelp::ParseFolderDocument(Bytes(deep), &name), E_FAIL);

  const std::string longName(4 * 1024 * 1024, 'n');
  const std::string doc = FolderDocument("<name a=\"" + std::string(4 * 1024 * 1024, 'a') + "\">" +
                                         longName + "</name>");
  ASSERT_EQ(CConMLFolderHelp::ParseFolderDocument(Bytes(doc), &name), S_OK);
  EXPECT_EQ(name.size(), longName.size());
}

// The id goes into word1 and the parent's id into word2, the field SetFolderParent changes.
SyncFolderInfo Folder(std::u16string name, DWORD id, DWORD parent) {
  SyncFolderInfo f;
  f.name = std::move(name);
  f.word1 = id;
  f.word2 = parent;
  return f;
}

TEST(ConMLFolderHelpTest, SetFolderParent) {
  CConMLFolderHelp help;
  std::vector<SyncFolderInfo> folders = {Folder(u"Inbox", 0x1002, 0), Folder(u"A", 7, 0),
                                         Folder(u"A again", 7, 0)};
  std::u16string name;
  ASSERT_EQ(help.SetFolderParent(&folders, 7, 0x1008, &name), S_OK);
  EXPECT_EQ(name, u"A");
  EXPECT_EQ(folders[1].word2, 0x1008u);
  EXPECT_EQ(folders[2].word2, 0u);  // only the first of that id

  // This snapshot is taken after the successful move, so the loop below shows that an unknown id
  // changes no parent.
  const auto before = folders;
  name = u"untouched";
  EXPECT_EQ(help.SetFolderParent(&folders, 8, 0x1002, &name), ORB_E_FOLDER_NOT_FOUND);
  EXPECT_EQ(name, u"untouched");
  ASSERT_EQ(folders.size(), before.size());
  for (std::size_t i = 0; i < folders.size(); ++i) EXPECT_EQ(folders[i].word2, before[i].word2);

  EXPECT_EQ(help.SetFolderParent(nullptr, 7, 0, &name), ORB_E_POINTER);
  EXPECT_EQ(help.SetFolderParent(&folders, 7, 0, nullptr), ORB_E_POINTER);
}

}  // namespace
}  // namespace orbpim
