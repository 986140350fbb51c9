// The phone's file side request by request, against hand-built requests as the layer hands
// them over: listings (XML, malformed, binary), metadata answers, whole and partial reads,
// writes, deletes, probes and folders, hostile names, the media data store that follows the
// files, the files control message, generated media, and the tree kept across a restart.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>
#include <set>
#include <thread>

#include "connectivity/layer_codes.h"
#include "connectivity/remote_phone_link.h"
#include "phone/sim_phone.h"
#include "platform/coding.h"
#include "testing/phone_server_process.h"

namespace {

using connectivity::PhoneAnswer;
using connectivity::PhoneRequest;
using Bytes = std::vector<BYTE>;
using Json = nlohmann::json;

// Writes and folder requests get this code when the drive exists but a folder on the way to the
// name does not. A missing drive, or a missing file on a read or delete, gets CONN_E_NOT_FOUND
// instead.
constexpr HRESULT kFolderNotFound = MakeHResult(0x80500005);
constexpr char16_t kConml[] = u"application/vnd.kelto.conml+wbxml";

// A small phone: a card that can be taken out, a read-only file, names the XML must escape.
constexpr char kProfile[] = R"({
  "identity": {"deviceId": "1", "model": "T", "manufacturer": "M", "softwareVersion": "1"},
  "pieceSize": 100,
  "files": {"drives": [
    {"path": "C:", "folders": [{"name": "Data", "folders": [
      {"name": "Images", "files": [
        {"name": "big.jpg", "generate": "jpeg", "size": 5000, "metadata": {"width": 640}},
        {"name": "tiny.gif", "generate": "gif", "size": 80,
         "metadata": {"width": 16, "height": 8, "bitsPerPixel": 8}},
        {"name": "locked.jpg", "permissions": "R", "size": 10}]},
      {"name": "Docs", "files": [{"name": "a.txt", "content": "text"}]}]}]},
    {"path": "E:", "memory": "MMC", "folders": [
      {"name": "Music", "files": [
        {"name": "Rock & \"Roll\".mp3", "modified": "20231120T203000", "generate": "mp3",
         "size": 2000, "metadata": {"title": "Rock", "artist": "Pier", "durationMs": 1500}},
        {"name": "mix.m3u", "content": "#EXTM3U\r\nRock.mp3\r\nE:/Other/b.mp3\r\n"}]}]}
  ]},
  "stores": [{"name": "mediads", "type": "0x20000", "provider": "0x2001A9A1",
              "mime": "audio/x-mpegurl", "rootParent": "0xFFFFFFFF",
              "fixedFolders": [1, 2, 3, 10, 11], "fromFiles": true}]
})";

// Parses the JSON and starts the phone, so each test gets its own tree and stores. The parse is
// checked with EXPECT because gtest's ASSERT macros cannot be used in a function that returns a
// value; a bad profile is reported and the test goes on.
std::shared_ptr<phone::SimPhone> MakePhone(std::string json = kProfile) {
  phone::Profile profile;
  std::string error;
  EXPECT_EQ(S_OK, phone::ParseProfile(json, "", &profile, &error)) << error;
  auto p = std::make_shared<phone::SimPhone>(std::move(profile));
  p->Start(nullptr);
  return p;
}

// Turns each UTF-16 unit into two bytes, low byte first, so "a" becomes 0x61 0x00. No terminator
// is added; a caller that expects one appends u'\0' to the text first.
Bytes Units(std::u16string_view text) {
  Bytes out;
  for (char16_t c : text) platform::coding::PutLE16(&out, c);
  return out;
}

// A file request: a name as UTF-16 text in a target folder.
PhoneRequest FileRequest(DWORD operation, std::u16string_view target, std::u16string_view name,
                         Bytes body = {}) {
  // The operation decides whether this reads, writes, deletes or makes a folder. The body matters
  // for writes and stays empty by default. The content type is left unset, unlike in Command.
  PhoneRequest r;
  r.operation = operation;
  r.timeoutMs = 300000;
  r.target = target;
  r.name = Units(name);
  r.body = std::move(body);
  return r;
}

// A command of the file side, as the PC sends it: each unit's low byte.
PhoneRequest Command(std::u16string_view text) {
  // The name holds one byte for each character here, where FileRequest puts two. The target is a
  // fixed folder, because the command text carries its own path: the tests also ask about E:
  // through this helper.
  PhoneRequest r;
  r.operation = connectivity::kOpConmlCommand;
  r.timeoutMs = 300000;
  r.target = u"C:\\Data";
  r.contentType = kConml;
  for (char16_t c : text) r.name.push_back(static_cast<BYTE>(c));
  return r;
}

// Hands back the whole answer and not just its bytes, so that a test can check the code of a
// listing that must fail.
PhoneAnswer Listing(phone::SimPhone& p, std::u16string_view folder) {
  PhoneRequest r;
  r.operation = connectivity::kOpFolderListing;
  r.timeoutMs = 240000;
  r.target = folder;
  return p.Execute(r);
}

// name -> attributes of every entry of an XML listing.
std::map<std::string, std::map<std::string, std::string>> Entries(const Bytes& xml) {
  // A parse failure is recorded by the EXPECT and leaves no entries, so a later at() throws and
  // the test still fails. Entries are keyed by name, so two with the same name would merge and the
  // size checks would see one fewer.
  pugi::xml_document doc;
  EXPECT_TRUE(doc.load_buffer(xml.data(), xml.size()));
  std::map<std::string, std::map<std::string, std::string>> out;
  for (auto node : doc.document_element().children()) {
    auto& e = out[node.attribute("name").value()];
    // The element's own name is stored beside its attributes under "kind", which is how a test
    // tells a folder from a file.
    e["kind"] = node.name();
    for (auto a : node.attributes()) e[a.name()] = a.value();
  }
  return out;
}

TEST(FilePhone, XmlListingsNameDrivesFoldersAndFiles) {
  auto p = MakePhone();
  const auto roots = Entries(Listing(*p, u"").bytes);
  ASSERT_EQ(2u, roots.size());
  // The profile gives C: no memory type, so DEV is what the phone reports by default; E: reports
  // the MMC it was given.
  EXPECT_EQ("DEV", roots.at("C:").at("mem-type"));
  EXPECT_EQ("MMC", roots.at("E:").at("mem-type"));

  const auto images = Entries(Listing(*p, u"C:\\Data\\Images").bytes);
  ASSERT_EQ(3u, images.size());
  EXPECT_EQ("5000", images.at("big.jpg").at("size"));
  EXPECT_EQ("R", images.at("locked.jpg").at("user-perm"));
  // The profile sets no time for big.jpg, so this is the time the phone gives a file by default.
  EXPECT_EQ("20240101T120000", images.at("big.jpg").at("modified"));
  // The folder is asked for as c:\DATA while the profile has C:\Data, so lookup must ignore case.
  EXPECT_EQ("folder", Entries(Listing(*p, u"c:\\DATA").bytes).at("Images").at("kind"));
  // Escaped names come back as they are.
  EXPECT_EQ(1u, Entries(Listing(*p, u"E:\\Music").bytes).count("Rock & \"Roll\".mp3"));
  EXPECT_EQ(connectivity::CONN_E_NOT_FOUND, Listing(*p, u"C:\\None").code);
}

// Phones of levels 15 to 19 name their roots by folder; their own memory C: is still there
// for what the phone writes itself, hidden.
TEST(FilePhone, RootsNamedByFolderAreListedAndUsedLikeDrives) {
  // The profile names two roots and neither is C:, so the third root in the listing is one the
  // phone adds by itself.
  auto p = MakePhone(R"({
    "identity": {"deviceId": "1", "model": "T", "manufacturer": "M", "softwareVersion": "1"},
    "files": {"drives": [{"path": "Audio clips", "files": [{"name": "a.mp3", "content": "a"}]},
                         {"path": "Memory card", "memory": ""}]}})");
  const auto roots = Entries(Listing(*p, u"").bytes);
  ASSERT_EQ(3u, roots.size());
  EXPECT_EQ("DEV", roots.at("Audio clips").at("mem-type"));
  EXPECT_EQ("", roots.at("Memory card").at("mem-type"));
  EXPECT_EQ("RWDH", roots.at("C:").at("user-perm"));
  EXPECT_EQ(Bytes{'a'},
            p->Execute(FileRequest(connectivity::kOpConmlCommand, u"Audio clips", u"a.mp3")).bytes);
  // Sent for a root that exists, the folder operation acts as a probe and succeeds. The write that
  // follows then goes straight into that root, with no drive letter or backslash in its target.
  EXPECT_EQ(S_OK, p->Execute(FileRequest(connectivity::kOpConmlNoAnswer2, u"", u"Memory card")).code);
  EXPECT_EQ(S_OK, p->Execute(FileRequest(connectivity::kOpConmlNoAnswer, u"Memory card", u"b.mp3",
                                         {'b'}))
                      .code);
  EXPECT_EQ(1u, Entries(Listing(*p, u"Memory card").bytes).count("b.mp3"));
}

TEST(FilePhone, MalformedListingsLeaveNamesUnescaped) {
  // The same profile is used with one switch changed, so the same awkward file name is seen both
  // unescaped and escaped.
  Json profile = Json::parse(kProfile);
  profile["files"]["malformedListings"] = true;
  auto p = MakePhone(profile.dump());
  const PhoneAnswer a = Listing(*p, u"E:\\Music");
  ASSERT_EQ(S_OK, a.code);
  const std::string text(a.bytes.begin(), a.bytes.end());
  EXPECT_NE(std::string::npos, text.find("name=\"Rock & \"Roll\".mp3\"")) << text;
  // The raw quote before Roll ends the name attribute too early, so a strict parser has to reject
  // the document. Without this check the phone could send well-formed XML and still pass the text
  // search.
  pugi::xml_document doc;
  EXPECT_FALSE(doc.load_buffer(a.bytes.data(), a.bytes.size()));
  // The switch is turned off (and on) while the phone runs.
  std::string reply;
  // The switch acts on the next listing, with no restart and no change to the files.
  ASSERT_EQ(S_OK, p->Control(R"({"files": {"malformedListings": false}})", &reply));
  EXPECT_EQ(1u, Entries(Listing(*p, u"E:\\Music").bytes).count("Rock & \"Roll\".mp3"));
}

// The binary listing read back: folder path -> (file name -> size, read-only).
struct Listed {
  std::map<std::u16string, std::pair<std::uint32_t, bool>> files;
};
// Reads one folder record and then calls itself for each subfolder. A record is two names, a
// memory byte, seven skipped bytes, attributes, a file count, the files, a folder count and the
// folders. It returns false at the first short or unexpected field, and by then the map may be
// partly filled.
bool ReadFolder(platform::coding::Reader& in, const std::u16string& path,
                std::map<std::u16string, Listed>* out) {
  // A name is one length byte counting UTF-16 units, then twice that many bytes. "Docs" takes 1 +
  // 8 = 9 bytes. A length of zero is valid and gives an empty name.
  const auto name = [&](std::u16string* text) {
    std::uint8_t n = 0;
    std::span<const BYTE> b;
    if (!in.U8(&n) || !in.Bytes(n * 2u, &b)) return false;
    text->clear();
    for (std::size_t i = 0; i < n; ++i)
      text->push_back(static_cast<char16_t>(platform::coding::DecodeLE16(b.data() + 2 * i)));
    return true;
  };
  std::u16string own, second;
  // Starts at 1, so that the test for zero below can pass only on a byte that was really read.
  std::uint8_t memory = 1;
  std::uint32_t attributes = 0;
  std::uint16_t files = 0, folders = 0;
  if (!name(&own) || !name(&second) || !in.U8(&memory) || memory != 0 || !in.Skip(7) ||
      !in.LE32(&attributes) || !in.LE16(&files))
    return false;
  // Indexing makes the entry even when the folder holds no files. C:\Data has only subfolders and
  // still counts in the size of the tree.
  Listed& listed = (*out)[path];
  for (std::uint16_t i = 0; i < files; ++i) {
    std::u16string file;
    std::uint32_t a = 0, size = 0;
    if (!name(&file) || !in.Skip(7) || !in.LE32(&a) || !in.LE32(&size)) return false;
    // Bit 0 of the attributes marks a read-only file; the other bits are ignored.
    listed.files[file] = {size, (a & 1) != 0};
  }
  if (!in.LE16(&folders)) return false;
  for (std::uint16_t i = 0; i < folders; ++i) {
    // The child's name is read inside; peek it through a copy of the reader.
    platform::coding::Reader peek = in;
    // The lambda captures the reader by reference, so reading the child's name moves the reader
    // itself. The saved copy then puts it back, because the nested call expects to read that name
    // again as the first field of its record.
    std::u16string child;
    if (!name(&child)) return false;
    in = peek;
    if (!ReadFolder(in, path + u"\\" + child, out)) return false;
  }
  return true;
}

TEST(FilePhone, BinaryListingHoldsTheWholeTree) {
  auto p = MakePhone();
  const PhoneAnswer a = p->Execute(Command(u"LISTP:-:C:\\Data\\"));
  ASSERT_EQ(S_OK, a.code);
  platform::coding::Reader in(a.bytes);
  std::uint16_t version = 0;
  std::uint8_t zero = 1;
  // A two-byte version and one more byte come before the first folder record, so they must be
  // consumed before ReadFolder starts.
  ASSERT_TRUE(in.LE16(&version) && in.U8(&zero));
  EXPECT_EQ(2, version);
  std::map<std::u16string, Listed> tree;
  ASSERT_TRUE(ReadFolder(in, u"C:\\Data", &tree));
  // No byte may be left over. Together with the successful walk, this shows that the counts and
  // the skipped lengths match what the phone wrote.
  EXPECT_EQ(0u, in.remaining());
  // The three folders are Data itself, Images and Docs.
  ASSERT_EQ(3u, tree.size());
  EXPECT_EQ((std::pair<std::uint32_t, bool>{5000, false}),
            tree[u"C:\\Data\\Images"].files.at(u"big.jpg"));
  EXPECT_TRUE(tree[u"C:\\Data\\Images"].files.at(u"locked.jpg").second);
  EXPECT_EQ(1u, tree[u"C:\\Data\\Docs"].files.count(u"a.txt"));

  EXPECT_EQ(connectivity::CONN_E_NOT_FOUND, p->Execute(Command(u"LISTP:-:C:\\None\\")).code);
  // A path that climbs above the drive gets the same answer as a folder that does not exist.
  EXPECT_EQ(connectivity::CONN_E_NOT_FOUND,
            p->Execute(Command(u"LISTP:-:C:\\Data\\..\\..\\")).code);
}

TEST(FilePhone, MetadataAnswersByKindOfFile) {
  auto p = MakePhone();
  // Status, then (200) kind, version and big-endian TLV entries.
  const auto tag = [](const Bytes& a, BYTE wanted) -> std::optional<Bytes> {
    // Entries start at byte 4, after the two status bytes, the kind and the version. Each is a tag
    // byte, a four-byte length and the value, so the artist "Pier" takes 1 + 4 + 4 = 9 bytes and
    // the search moves from 4 to 13. A length that runs past the end gives no value.
    for (std::size_t at = 4; at + 5 <= a.size();) {
      const std::uint32_t n = platform::coding::DecodeBE32(a.data() + at + 1);
      if (at + 5 + n > a.size()) return std::nullopt;
      if (a[at] == wanted) return Bytes(a.begin() + at + 5, a.begin() + at + 5 + n);
      at += 5 + n;
    }
    return std::nullopt;
  };
  // The kind, tag and value are compared only when the status is 200; the other rows leave them
  // zero or empty.
  struct Case {
    const char16_t* path;
    std::uint16_t status;
    BYTE kind;
    BYTE tag;
    Bytes value;
  };
  // The rows separate a file that exists but gets no metadata from the phone (409) from a path
  // that is missing or climbs out of its drive (404). The values also differ in form: the duration
  // 1500 comes as decimal text, while the GIF width 16 comes as a four-byte big-endian number.
  const Case cases[] = {
      {u"E:\\Music\\Rock & \"Roll\".mp3", 200, 1, 3, {'P', 'i', 'e', 'r'}},
      {u"E:\\Music\\Rock & \"Roll\".mp3", 200, 1, 18, {'1', '5', '0', '0'}},
      {u"C:\\Data\\Images\\tiny.gif", 200, 2, 26, {0, 0, 0, 16}},
      {u"C:\\Data\\Images\\big.jpg", 409, 0, 0, {}},  // the PC reads mid-size images itself
      {u"C:\\Data\\Docs\\a.txt", 409, 0, 0, {}},
      {u"C:\\Data\\Docs\\none.mp3", 404, 0, 0, {}},
      {u"C:\\..\\x.mp3", 404, 0, 0, {}},
  };
  for (const Case& c : cases) {
    const PhoneAnswer a = p->Execute(Command(std::u16string(u"METADATA:") + c.path));
    // The command itself succeeds in every row. The outcome is in the first two bytes of the
    // answer, which are little-endian although the entry lengths are big-endian.
    ASSERT_EQ(S_OK, a.code);
    ASSERT_GE(a.bytes.size(), 2u);
    EXPECT_EQ(c.status, platform::coding::DecodeLE16(a.bytes.data()));
    // Any other status is the whole answer, so the kind and version bytes read below would not be
    // there.
    if (c.status != 200) {
      EXPECT_EQ(2u, a.bytes.size());
      continue;
    }
    ASSERT_GE(a.bytes.size(), 4u);
    EXPECT_EQ(c.kind, a.bytes[2]);
    EXPECT_EQ(2, a.bytes[3]);
    EXPECT_EQ(c.value, tag(a.bytes, c.tag));
  }
}

TEST(FilePhone, ReadsWholeAndInPieces) {
  auto p = MakePhone();
  const auto whole =
      p->Execute(FileRequest(connectivity::kOpConmlCommand, u"C:\\Data\\Docs", u"a.txt"));
  ASSERT_EQ(S_OK, whole.code);
  EXPECT_EQ(Bytes({'t', 'e', 'x', 't'}), whole.bytes);
  // The target ends in a backslash here and has none in the read above; both forms must reach the
  // folder.
  const auto piece =
      p->Execute(FileRequest(connectivity::kOpPartialRead, u"C:\\Data\\Images\\", u"big.jpg"));
  ASSERT_EQ(S_OK, piece.code);
  // Execute hands over all 5000 bytes at once and gives the profile's piece size of 100 beside
  // them. The answer is not cut to one piece.
  EXPECT_EQ(5000u, piece.bytes.size());
  EXPECT_EQ(100u, piece.pieceSize);
  // A partial read may also carry the full path in its name, and must give the same bytes as a
  // whole read by folder and name.
  EXPECT_EQ(whole.bytes,
            p->Execute(FileRequest(connectivity::kOpPartialRead, u"", u"C:\\Data\\Docs\\a.txt"))
                .bytes);
  EXPECT_EQ(connectivity::CONN_E_NOT_FOUND,
            p->Execute(FileRequest(connectivity::kOpConmlCommand, u"C:\\Data\\Docs", u"b.txt"))
                .code);
}

TEST(FilePhone, WritesDeletesProbesAndFolders) {
  auto p = MakePhone();
  // Only the code is kept; the tests that need the content call Execute directly.
  const auto run = [&](DWORD op, std::u16string_view target, std::u16string_view name,
                       Bytes body = {}) { return p->Execute(FileRequest(op, target, name, body)).code; };
  // One operation both makes a folder and probes a drive, and the operation that carries commands
  // also reads a file when the name is UTF-16. The short names below say which use is meant.
  constexpr DWORD kWrite = connectivity::kOpConmlNoAnswer, kDelete = 0x20,
                  kFolder = connectivity::kOpConmlNoAnswer2, kRead = connectivity::kOpConmlCommand;
  EXPECT_EQ(S_OK, run(kWrite, u"E:\\Music", u"new.m3u", {'#'}));
  EXPECT_EQ(Bytes({'#'}), p->Execute(FileRequest(kRead, u"E:\\music", u"NEW.M3U")).bytes);
  EXPECT_EQ(S_OK, run(kWrite, u"E:\\Music", u"new.m3u", {'#', '#'}));  // a rewrite
  // A write never makes the folder it needs: the same request fails here and succeeds after
  // Playlists has been made.
  EXPECT_EQ(kFolderNotFound, run(kWrite, u"E:\\Playlists", u"p.m3u", {'#'}));
  EXPECT_EQ(S_OK, run(kFolder, u"E:", u"Playlists"));
  EXPECT_EQ(S_OK, run(kFolder, u"E:", u"Playlists"));  // already there
  EXPECT_EQ(S_OK, run(kWrite, u"E:\\Playlists", u"p.m3u", {'#'}));
  // Only the last folder of a path is made, so a missing parent is an error.
  EXPECT_EQ(kFolderNotFound, run(kFolder, u"E:\\No", u"Deeper"));
  // The "R" permission from the profile blocks both rewriting and deleting the file.
  EXPECT_EQ(E_ACCESSDENIED, run(kWrite, u"C:\\Data\\Images", u"locked.jpg", {1}));
  EXPECT_EQ(E_ACCESSDENIED, run(kDelete, u"C:\\Data\\Images", u"locked.jpg"));
  EXPECT_EQ(E_ACCESSDENIED, run(kWrite, u"C:\\Data", u"Images", {1}));  // a folder's name
  EXPECT_EQ(S_OK, run(kDelete, u"E:\\Playlists", u"p.m3u"));
  // A second delete is reported as not found, so a repeated request can be told from the first.
  EXPECT_EQ(connectivity::CONN_E_NOT_FOUND, run(kDelete, u"E:\\Playlists", u"p.m3u"));
  EXPECT_EQ(connectivity::CONN_E_NOT_FOUND, run(kWrite, u"F:\\Data", u"x.mp3", {1}));

  // The card: probed, taken out (gone from the listing, unreadable), put back.
  EXPECT_EQ(S_OK, run(kFolder, u"", u"E:"));
  std::string reply;
  ASSERT_EQ(S_OK, p->Control(R"({"files": {"drive": {"path": "E:", "present": false}}})", &reply));
  // With the card out, E: answers like a drive that never existed, also for writes, which get the
  // drive's code and not the missing folder's.
  EXPECT_EQ(connectivity::CONN_E_NOT_FOUND, run(kFolder, u"", u"E:"));
  EXPECT_EQ(1u, Entries(Listing(*p, u"").bytes).size());
  EXPECT_EQ(connectivity::CONN_E_NOT_FOUND, run(kRead, u"E:\\Music", u"new.m3u"));
  EXPECT_EQ(connectivity::CONN_E_NOT_FOUND, run(kWrite, u"E:\\Music", u"x.m3u", {1}));
  ASSERT_EQ(S_OK, p->Control(R"({"files": {"drive": {"path": "E:", "present": true}}})", &reply));
  // Taking the card out hides its files without dropping them: the playlist written earlier in the
  // test is readable again.
  EXPECT_EQ(S_OK, run(kRead, u"E:\\Music", u"new.m3u"));
}

// No request naming "..", a separator or a control character reaches outside the folder it
// names: each is refused and the tree stays as it was.
TEST(FilePhone, HostileNamesAreRefusedAndChangeNothing) {
  auto p = MakePhone();
  std::string before;
  // The dump is the tree as text, taken before and after, so one comparison covers content, added
  // names and removed names.
  ASSERT_EQ(S_OK, p->Control(R"({"files": {"dump": true}})", &before));
  // Each name is bad in itself, so it must fail even in a good folder. The last one is the full
  // path of a file that exists, and would be found if the phone ignored the target and took the
  // name alone.
  const std::u16string names[] = {u"..",       u".",        u"..\\a.txt", u"a/b.txt",
                                  u"x\\..\\y", u"a\u0001b", u"C:",        u"",
                                  u"E:\\Music\\mix.m3u"};
  // The first target is a real folder, which leaves the name as the only reason to refuse. The
  // others climb, use a forward slash or hold an empty part.
  const std::u16string targets[] = {u"C:\\Data\\Docs", u"C:\\Data\\..\\..", u"C:\\..",
                                    u"..\\C:",         u"C:\\Data/Docs",    u"C:\\\\Data"};
  // Every operation meets every pair, 5 x 6 x 9 = 270 requests. EXPECT is used inside so that one
  // failure does not hide the rest.
  for (DWORD op : {connectivity::kOpConmlNoAnswer, DWORD{0x20}, connectivity::kOpConmlNoAnswer2,
                   connectivity::kOpConmlCommand, connectivity::kOpPartialRead}) {
    for (const auto& target : targets) {
      for (const auto& name : names) {
        const HRESULT hr = p->Execute(FileRequest(op, target, name, {'x'})).code;
        EXPECT_TRUE(FAILED(hr)) << op << " " << std::string(target.begin(), target.end());
      }
    }
  }
  std::string after;
  ASSERT_EQ(S_OK, p->Control(R"({"files": {"dump": true}})", &after));
  EXPECT_EQ(before, after);
}

TEST(FilePhone, TheMediaStoreFollowsTheFiles) {
  auto p = MakePhone();
  // A function and not a saved list, because the store changes during the test and each call must
  // see its present items.
  const auto items = [&] { return p->stores().Items(u"mediads"); };
  ASSERT_EQ(2u, items().size());  // one song, one playlist
  std::set<std::uint32_t> parents;
  // The song sits under parent 1 and the playlist under parent 2. The images and the text file on
  // C: have no item.
  for (const auto& i : items()) parents.insert(i.parent);
  EXPECT_EQ((std::set<std::uint32_t>{1, 2}), parents);
  for (const auto& i : items()) {
    if (i.parent != 2) {
      EXPECT_EQ(1, i.content[0]);
      EXPECT_EQ(3, i.content[1]);
      continue;
    }
    // UTF-16LE: the playlist's path, its name, its entries with full paths.
    std::u16string text;
    // Joins two bytes into one unit, low byte first. The bound k + 1 keeps the last read inside
    // the content if its length is odd.
    for (std::size_t k = 0; k + 1 < i.content.size(); k += 2)
      text.push_back(static_cast<char16_t>(i.content[k] | (i.content[k + 1] << 8)));
    // The #EXTM3U line is dropped, Rock.mp3 gets the playlist's own folder, and E:/Other/b.mp3
    // gets backslashes. Neither file is in the profile, so entries are kept without checking that
    // they exist. The text ends with one zero unit.
    EXPECT_EQ(std::u16string(u"#EXTURL:E:\\Music\\mix.m3u\r\n#EXTTITLE:mix\r\n"
                             u"E:\\Music\\Rock.mp3\r\nE:\\Other\\b.mp3\r\n") + u'\0',
              text);
  }

  // Taken before any change, so both later calls to ChangesSince count from the same point.
  const std::uint64_t before = p->stores().Sequence(u"mediads");
  std::string reply;
  ASSERT_EQ(S_OK, p->Control(R"({"files": {"put": {"path": "E:\\Music\\b.mp3", "generate": "mp3"}}})",
                             &reply))
      << reply;
  EXPECT_EQ(3u, items().size());
  const auto changes = p->stores().ChangesSince(u"mediads", before, phone::Origin::ConML);
  EXPECT_EQ(1u, changes.added.size());
  // A write by the PC replaces the playlist's item; the card out deletes the card's items.
  ASSERT_EQ(S_OK, p->Execute(FileRequest(connectivity::kOpConmlNoAnswer, u"E:\\Music", u"mix.m3u",
                                         {'#', '\n', 'b', '.', 'm', 'p', '3', '\n'}))
                      .code);
  // The write came from the PC, yet the replaced item is still reported to the ConML side. The
  // song added before stays under added and does not count here.
  EXPECT_EQ(1u, p->stores().ChangesSince(u"mediads", before, phone::Origin::ConML).replaced.size());
  // A UCS-2 playlist as the PC writes it: UTF-16LE without byte-order mark.
  ASSERT_EQ(S_OK, p->Execute(FileRequest(connectivity::kOpConmlNoAnswer, u"E:\\Music", u"w.m3u",
                                         Units(u"#EXTM3U\r\nE:\\Music\\b.mp3\r\n")))
                      .code);
  // The items are searched by content, because the test does not know the id or the position of
  // the new one.
  bool found = false;
  for (const auto& i : items())
    found |= i.content == Units(std::u16string(u"#EXTURL:E:\\Music\\w.m3u\r\n#EXTTITLE:w\r\n"
                                               u"E:\\Music\\b.mp3\r\n") + u'\0');
  EXPECT_TRUE(found);
  // An item a sync peer made stays, whatever happens to the files.
  phone::PhoneItem peers;
  // This item has the same parent and type as the playlists made from files, but it names a
  // playlist that is not in the tree.
  peers.parent = 2;
  peers.mime = "audio/x-mpegurl";
  peers.content = Units(u"#EXTURL:E:\\Playlists\\pc.m3u\r\n");
  std::uint32_t id = 0;
  ASSERT_EQ(S_OK, p->stores().Add(u"mediads", peers, phone::Origin::ConML, &id));
  ASSERT_EQ(S_OK, p->Control(R"({"files": {"drive": {"path": "E:", "present": false}}})", &reply));
  // Before the card goes out there are five items: two songs, two playlists and the peer's. The
  // four made from files on E: go and the peer's stays, with the id it was given.
  ASSERT_EQ(1u, items().size());
  EXPECT_EQ(id, items()[0].id);
}

TEST(FilePhone, ControlMessagesAddChangeAndRemoveFiles) {
  auto p = MakePhone();
  std::string reply;
  const auto control = [&](const std::string& json) { return p->Control(json, &reply); };
  const auto file = [&](std::u16string_view path) { return p->stores().Files().File(path); };
  // A put by control message makes the missing folders New and Deep on its way, which a write by
  // the PC does not.
  ASSERT_EQ(S_OK, control(R"({"files": {"put": {"path": "C:\\New\\Deep\\a.mp3", "content": "x",
                                                 "modified": "20250101T000000"}}})"))
      << reply;
  ASSERT_TRUE(file(u"C:\\New\\Deep\\a.mp3"));
  // A change keeps what it does not name.
  ASSERT_EQ(S_OK, control(R"({"files": {"put": {"path": "C:\\New\\Deep\\a.mp3", "permissions": "R"}}})"));
  // The last put named only the permissions, so the content and the time must be those of the
  // first.
  EXPECT_EQ(Bytes{'x'}, file(u"C:\\New\\Deep\\a.mp3")->content);
  EXPECT_EQ("20250101T000000", file(u"C:\\New\\Deep\\a.mp3")->modified);
  EXPECT_EQ(u"R", file(u"C:\\New\\Deep\\a.mp3")->permissions);
  ASSERT_EQ(S_OK, control(R"({"files": {"put": {"path": "C:\\New\\Deep\\a.mp3", "contentBase64": "eXo="}}})"));
  // Replacing the content works although the file is now "R": that permission binds the PC's
  // requests and not the control message.
  EXPECT_EQ(Bytes({'y', 'z'}), file(u"C:\\New\\Deep\\a.mp3")->content);
  EXPECT_EQ(S_OK, control(R"({"files": {"remove": "C:\\New\\Deep\\a.mp3"}})"));
  EXPECT_FALSE(file(u"C:\\New\\Deep\\a.mp3"));
  EXPECT_EQ(connectivity::CONN_E_NOT_FOUND, control(R"({"files": {"remove": "C:\\New\\a.mp3"}})"));
  EXPECT_EQ(S_OK, control(R"({"files": {"folder": "E:\\A\\B"}})"));
  EXPECT_TRUE(p->stores().Files().HasFolder(u"E:\\A\\B"));
  // The folder still holds B, so it need not be empty to be removed.
  EXPECT_EQ(S_OK, control(R"({"files": {"removeFolder": "E:\\A"}})"));
  EXPECT_FALSE(p->stores().Files().HasFolder(u"E:\\A"));

  // Each message breaks one rule: a path that climbs, content taken from somewhere other than the
  // message, an unknown drive, forward slashes, a folder given as a drive, and an unknown key.
  for (const char* refused : {
           R"({"files": {"put": {"path": "C:\\..\\x.mp3", "content": "x"}}})",
           R"({"files": {"put": {"path": "C:\\x.mp3", "contentFile": "/etc/passwd"}}})",
           R"({"files": {"put": {"path": "C:\\x.mp3", "sample": "a"}}})",
           R"({"files": {"put": {"path": "G:\\x.mp3", "content": "x"}}})",
           R"({"files": {"remove": "C:/Data"}})",
           R"({"files": {"drive": {"path": "C:\\Data", "present": false}}})",
           R"({"files": {"explode": true}})"})
    EXPECT_TRUE(FAILED(control(refused))) << refused;
}

TEST(FilePhone, GeneratedMediaHaveTheirStructureAndSize) {
  // No phone is started, because parsing the profile already fills in the generated content.
  phone::Profile profile;
  std::string error;
  ASSERT_EQ(S_OK, phone::ParseProfile(R"({
    "identity": {"deviceId": "1", "model": "T", "manufacturer": "M", "softwareVersion": "1"},
    "files": {"drives": [{"path": "C:", "files": [
      {"name": "a.jpg", "generate": "jpeg", "size": 3000,
       "metadata": {"make": "Tandemly", "model": "N22", "width": 320, "height": 200}},
      {"name": "a.png", "generate": "png", "size": 300, "metadata": {"width": 7, "height": 9}},
      {"name": "a.gif", "generate": "gif", "size": 700},
      {"name": "a.mp3", "generate": "mp3", "size": 1000, "seed": 3, "metadata": {"title": "T"}},
      {"name": "b.mp3", "generate": "mp3", "size": 1000, "seed": 4, "metadata": {"title": "T"}}]}]}
  })", "", &profile, &error))
      << error;
  // Returns a copy. Each caller stores it once, so the begin and end iterators used below belong
  // to the same buffer.
  const auto bytes = [&](const char16_t* path) { return phone::FindFile(profile, path)->content; };
  const Bytes jpeg = bytes(u"C:\\a.jpg");
  EXPECT_EQ(3000u, jpeg.size());
  // A JPEG opens with its start marker, followed here by the APP1 segment that holds the Exif
  // data, and closes with the end marker. Any filling up to 3000 bytes must therefore lie between
  // them.
  EXPECT_EQ(Bytes({0xFF, 0xD8, 0xFF, 0xE1}), Bytes(jpeg.begin(), jpeg.begin() + 4));
  EXPECT_EQ(Bytes({0xFF, 0xD9}), Bytes(jpeg.end() - 2, jpeg.end()));
  const std::string text(jpeg.begin(), jpeg.end());
  EXPECT_NE(std::string::npos, text.find("Exif"));
  EXPECT_NE(std::string::npos, text.find("Tandemly"));
  // SOF0: 8 bits, height 200, width 320.
  const auto sof = text.find("\xFF\xC0");
  ASSERT_NE(std::string::npos, sof);
  // After the two marker bytes come a two-byte length and one byte of precision, so the height is
  // at 5 and the width at 7.
  EXPECT_EQ(200, platform::coding::DecodeBE16(jpeg.data() + sof + 5));
  EXPECT_EQ(320, platform::coding::DecodeBE16(jpeg.data() + sof + 7));

  const Bytes png = bytes(u"C:\\a.png");
  EXPECT_EQ(300u, png.size());
  // The width follows the 8-byte signature and the length and type of the first chunk, 8 + 4 + 4 =
  // 16.
  EXPECT_EQ(7u, platform::coding::DecodeBE32(png.data() + 16));
  // The last chunk has no data, so its checksum is always these four bytes and the file must end
  // with them.
  EXPECT_EQ(Bytes({'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82}), Bytes(png.end() - 8, png.end()));
  const Bytes gif = bytes(u"C:\\a.gif");
  EXPECT_EQ(700u, gif.size());
  EXPECT_EQ(Bytes({'G', 'I', 'F', '8', '9', 'a'}), Bytes(gif.begin(), gif.begin() + 6));
  EXPECT_EQ(0x3B, gif.back());
  const Bytes mp3 = bytes(u"C:\\a.mp3");
  EXPECT_EQ(1000u, mp3.size());
  EXPECT_EQ(Bytes({'I', 'D', '3', 3}), Bytes(mp3.begin(), mp3.begin() + 4));
  // The tag size is stored in four bytes of seven bits each and leaves out the 10-byte header.
  // Bytes 0, 0, 1, 5 would mean 128 + 5 = 133, which puts the first audio frame at 143.
  const std::size_t tag = 10 + ((mp3[6] << 21) | (mp3[7] << 14) | (mp3[8] << 7) | mp3[9]);
  EXPECT_EQ(Bytes({0xFF, 0xFB}), Bytes(mp3.begin() + tag, mp3.begin() + tag + 2));
  // Size and title are the same in both files, so this shows that the seed changes the bytes.
  EXPECT_NE(mp3, bytes(u"C:\\b.mp3"));  // another seed

  // An unknown kind, a size too small for a JPEG, content given twice over, and a sample that
  // cannot be used must each fail the whole profile.
  for (const char* bad : {R"("generate": "bmp")", R"("generate": "jpeg", "size": 10)",
                          R"("generate": "mp3", "content": "x")", R"("sample": "x.jpg")"}) {
    const std::string json =
        std::string(R"({"identity": {"deviceId": "1", "model": "T", "manufacturer": "M",
        "softwareVersion": "1"}, "files": {"drives": [{"path": "C:", "files": [{"name": "a", )") +
        bad + "}]}]}}";
    EXPECT_EQ(E_INVALIDARG, phone::ParseProfile(json, "", &profile, &error)) << bad;
  }
}

// The phone's user changes files while the PC lists and reads them: every answer is whole,
// and the media data store ends in step with the tree.
TEST(FilePhone, FilesChangeWhileThePcReadsThem) {
  auto p = MakePhone();
  // Shared by both threads, so it is atomic; the user thread sets it as its last step.
  std::atomic<bool> done{false};
  std::thread user([&] {
    std::string reply;
    for (int i = 0; i < 200; ++i) {
      // The four backslashes are two in the string and one after the JSON is parsed. The names
      // repeat after seven rounds, so later puts also replace files that exist.
      const std::string path = "E:\\\\Music\\\\u" + std::to_string(i % 7) + ".mp3";
      EXPECT_EQ(S_OK, p->Control(R"({"files": {"put": {"path": ")" + path +
                                     R"(", "generate": "mp3"}}})",
                                 &reply));
      // Rounds 0, 3, up to 198 remove the file just put, 67 in all. This thread alone changes
      // files, so the removal must find it.
      if (i % 3 == 0) {
        EXPECT_EQ(S_OK, p->Control(R"({"files": {"remove": ")" + path + R"("}})", &reply));
      }
    }
    done = true;
  });
  while (!done) {
    const PhoneAnswer listing = Listing(*p, u"E:\\Music");
    ASSERT_EQ(S_OK, listing.code);
    pugi::xml_document doc;
    EXPECT_TRUE(doc.load_buffer(listing.bytes.data(), listing.bytes.size()));
    EXPECT_EQ(S_OK, p->Execute(Command(u"LISTP:-:E:\\")).code);
    // The result is not checked, because u1.mp3 may or may not exist at this moment.
    p->Execute(FileRequest(connectivity::kOpConmlCommand, u"E:\\Music", u"u1.mp3"));
  }
  // The count below must wait for this, or the tree and the store could be read at different
  // moments.
  user.join();
  std::size_t songs = 0;
  for (const auto& f : p->stores().Files().AllFiles())
    if (f.path.size() > 4 && f.path.substr(f.path.size() - 4) == u".mp3") ++songs;
  EXPECT_EQ(songs + 1, p->stores().Items(u"mediads").size());  // and the playlist
}

#ifdef ORB_PHONE_SERVER_PATH
constexpr double kClockSpeed = 20.0;

// The phone in its own process with --state DIR: a file written by the PC and one put by a
// control message are there after a restart; hostile names wrote nothing outside DIR.
TEST(FilePhoneServer, TheTreeSurvivesARestartAndStaysInItsFolder) {
  // A writable array is needed, since mkdtemp replaces the six X characters in place.
  char base[] = "/tmp/orbphone-files-XXXXXX";
  ASSERT_NE(nullptr, ::mkdtemp(base));
  // The state folder lies one level below the new folder, so a file that climbs out by one step
  // lands where the end of the test looks for it.
  const std::string dir = std::string(base) + "/state";
  const std::vector<std::string> args{"--state", dir};
  {
    orbtest::PhoneServerProcess server(ORB_PHONE_SERVER_PATH, args, kClockSpeed);
    std::shared_ptr<connectivity::RemotePhoneLink> link;
    ASSERT_EQ(S_OK, connectivity::RemotePhoneLink::Connect(server.socket(), 10000, &link));
    ASSERT_EQ(S_OK, link->Start(nullptr));
    // The two changes reach the tree by different ways, a write request and a control message, and
    // both must be saved.
    ASSERT_EQ(S_OK, link->Execute(FileRequest(connectivity::kOpConmlNoAnswer, u"E:\\Music",
                                              u"kept.m3u", {'#'}))
                        .code);
    std::string reply;
    ASSERT_EQ(S_OK, link->Control(R"({"files": {"put": {"path": "C:\\Data\\put.txt", "content": "p"}}})",
                                  &reply))
        << reply;
    for (const char16_t* name : {u"..\\..\\..\\escaped", u"../../escaped", u"..", u"\u0001"})
      EXPECT_TRUE(FAILED(link->Execute(FileRequest(connectivity::kOpConmlNoAnswer, u"C:\\Data",
                                                   name, {'x'}))
                             .code));
    EXPECT_TRUE(FAILED(link->Execute(FileRequest(connectivity::kOpConmlNoAnswer,
                                                 u"C:\\..\\..\\..", u"escaped", {'x'}))
                           .code));
    // The phone is asked to stop and must confirm it before the next block starts a second process
    // on the same folder.
    EXPECT_EQ(S_OK, link->Control(R"({"shutdown": true})", nullptr));
  }
  {
    // The arguments are the same and nothing is written again, so what is read below can only come
    // from the saved state.
    orbtest::PhoneServerProcess server(ORB_PHONE_SERVER_PATH, args, kClockSpeed);
    std::shared_ptr<connectivity::RemotePhoneLink> link;
    ASSERT_EQ(S_OK, connectivity::RemotePhoneLink::Connect(server.socket(), 10000, &link));
    ASSERT_EQ(S_OK, link->Start(nullptr));
    EXPECT_EQ(Bytes{'#'}, link->Execute(FileRequest(connectivity::kOpConmlCommand, u"E:\\Music",
                                                    u"kept.m3u"))
                              .bytes);
    EXPECT_EQ(Bytes{'p'}, link->Execute(FileRequest(connectivity::kOpConmlCommand, u"C:\\Data",
                                                    u"put.txt"))
                              .bytes);
    EXPECT_EQ(S_OK, link->Control(R"({"shutdown": true})", nullptr));
  }
  std::set<std::string> entries;
  for (const auto& e : std::filesystem::directory_iterator(base))
    entries.insert(e.path().filename().string());
  EXPECT_EQ(std::set<std::string>{"state"}, entries);
  // Looks through the saved tree too, since a refused file could have been stored under its own
  // name inside the state folder. The check is on the whole path, so a folder of that name would
  // count as well.
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
    EXPECT_EQ(std::string::npos, e.path().string().find("escaped")) << e.path();
  // Reached only if no ASSERT has ended the test early; otherwise the folder stays on disk.
  std::filesystem::remove_all(base);
}
#endif

}  // namespace
