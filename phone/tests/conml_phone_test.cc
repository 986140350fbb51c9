// The phone's ConML side, command by command, against hand-built bytes: what each "SYNC:"
// command answers, the change lists across sessions, answers cut for GetRestOfData, batches
// inline and as files with their polls, per-item results, status bytes, and faults.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "connectivity/layer_codes.h"
#include "phone/sim_phone.h"

namespace {

using connectivity::PhoneAnswer;
using connectivity::PhoneRequest;
using Bytes = std::vector<BYTE>;

// ---- Hand-built bytes -----------------------------------------------------------------------

Bytes U8(std::uint8_t v) { return {v}; }
Bytes U16(std::uint16_t v) { return {static_cast<BYTE>(v), static_cast<BYTE>(v >> 8)}; }
Bytes U32(std::uint32_t v) {
  return {static_cast<BYTE>(v), static_cast<BYTE>(v >> 8), static_cast<BYTE>(v >> 16),
          static_cast<BYTE>(v >> 24)};
}
Bytes I32(std::int32_t v) { return U32(static_cast<std::uint32_t>(v)); }
Bytes Str(std::string_view s) { return {s.begin(), s.end()}; }
// Counted texts, built byte by byte (GCC's -O3 bounds warnings misread a vector insert here).
Bytes T16(std::string_view s) {  // u16 count and the bytes
  Bytes out = U16(static_cast<std::uint16_t>(s.size()));
  for (char c : s) out.push_back(static_cast<BYTE>(c));
  return out;
}
Bytes T32(std::string_view s) {
  Bytes out = U32(static_cast<std::uint32_t>(s.size()));
  for (char c : s) out.push_back(static_cast<BYTE>(c));
  return out;
}
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes Ids(std::initializer_list<std::uint32_t> ids) {
  Bytes out = U32(static_cast<std::uint32_t>(ids.size()));
  for (auto id : ids) out = Cat({out, U32(id)});
  return out;
}
// An item of an items answer: length, id, result and, on success, the fields.
Bytes Item(std::uint32_t id, std::uint32_t parent, std::string_view mime, const Bytes& content) {
  const Bytes body = Cat({U32(id), I32(0), U8(0), U32(parent), T16(mime), T16(""),
                          U32(static_cast<std::uint32_t>(content.size())), content});
  return Cat({U32(static_cast<std::uint32_t>(body.size())), body});
}
Bytes FailedItem(std::uint32_t id, std::int32_t result) {
  return Cat({U32(8), U32(id), I32(result)});
}
Bytes Lists(std::initializer_list<std::initializer_list<std::uint32_t>> lists) {
  Bytes out;
  for (const auto& l : lists) out = Cat({out, Ids(l)});
  return out;
}

// ---- The phone --------------------------------------------------------------------------------

constexpr char kProfile[] = R"({
  "identity": {"deviceId": "1", "model": "T", "manufacturer": "M", "softwareVersion": "1"},
  "conml": {"answerLimit": 64, "itemsPerPoll": 2},
  "drives": [{"path": "C:", "folders": [{"name": "Data"}]}, {"path": "E:"}],
  "stores": [
    {"name": "Notes", "type": 4, "provider": "0x101F8612", "rootParent": "0x80000000",
     "mime": "text/plain",
     "items": [{"id": 1, "parent": "0x80000000", "mime": "text/plain", "content": "one"},
               {"id": 2, "parent": "0x80000000", "mime": "text/plain", "content": "two"}],
     "itemResults": [{"command": "delete", "id": 2, "result": -22, "times": 1},
                     {"command": "read", "id": 9, "result": -1},
                     {"command": "create", "nth": 2, "result": -21}]},
    {"name": "Books", "type": "0x20", "provider": "0x102751BA", "rootParent": "0xFFFFFFFF",
     "mime": "text/x-vbookmark",
     "items": [{"id": 100, "parent": "0xFFFFFFFF", "mime": "application/vnd.omads-folder+xml",
                "content": "<Folder><name>F</name></Folder>"},
               {"id": 101, "parent": 100, "mime": "text/x-vbookmark", "content": "bk"}]},
    {"name": "MmsSyncLocalDbV2", "type": "0x10", "provider": "0x101FB0E9", "statusByte": true,
     "rootParent": "0x80000000", "fixedFolders": ["0x1002"], "formatWanted": true,
     "mime": "application/vnd.wap.mms-message",
     "items": [{"id": 40, "parent": "0x1002", "mime": "application/vnd.wap.mms-message",
                "status": 1, "content": "pdu"}]},
    {"name": "C:Contacts.cdb", "type": 1, "provider": "0x101F6DDD",
     "format": {"displayName": "Contacts", "formats": [{"mime": "text/x-vcard", "version": "2.1"}]}}
  ]
})";

std::shared_ptr<phone::SimPhone> MakePhone(const char* json = kProfile) {
  phone::Profile profile;
  std::string error;
  EXPECT_EQ(S_OK, phone::ParseProfile(json, "", &profile, &error)) << error;
  auto p = std::make_shared<phone::SimPhone>(std::move(profile));
  p->Start(nullptr);
  return p;
}

// A command as the PC sends it: the text, the parameters, one zero byte to an even length.
PhoneRequest Cmd(std::string_view text, const Bytes& params = {}, Bytes body = {},
                 DWORD operation = connectivity::kOpConmlCommand) {
  static std::uint32_t next = 1;
  PhoneRequest r;
  r.commandId = next++;
  r.operation = operation;
  r.timeoutMs = 300000;
  r.target = u"C:\\Data";
  r.contentType = u"application/vnd.kelto.conml+wbxml";
  r.name = Cat({Str(text), params});
  if (r.name.size() % 2 != 0) r.name.push_back(0);
  r.body = std::move(body);
  return r;
}

Bytes OpenParams(std::uint32_t provider, std::string_view name) {
  return Cat({U32(provider), U32(7), T16(name)});
}

PhoneAnswer Send(phone::SimPhone& p, const PhoneRequest& r) { return p.Execute(r); }

Bytes Ok(phone::SimPhone& p, const PhoneRequest& r) {
  const PhoneAnswer a = p.Execute(r);
  EXPECT_EQ(S_OK, a.code) << std::string(r.name.begin(), r.name.end());
  return a.bytes;
}

// Opens a store; the open answer's anchor.
std::string OpenStore(phone::SimPhone& p, std::uint32_t provider, std::string_view name) {
  const Bytes a = Ok(p, Cmd("SYNC: OpenStore: ", OpenParams(provider, name)));
  if (a.size() < 8) {
    ADD_FAILURE() << "open answer of " << a.size() << " bytes";
    return {};
  }
  EXPECT_EQ(Cat({U16(1), I32(0)}), Bytes(a.begin(), a.begin() + 6));
  return std::string(a.begin() + 8, a.end());
}

// Every command's answer against the bytes it must be, in the order of a session.
TEST(ConmlPhone, AnswersEachCommandWithItsLayout) {
  auto p = MakePhone();
  struct Case {
    const char* what;
    PhoneRequest request;
    HRESULT code;
    Bytes answer;
  };
  const Case cases[] = {
      {"no store open yet", Cmd("SYNC: ListChanges"), connectivity::CONN_E_REFUSED, {}},
      {"list stores", Cmd("SYNC: ListStores"), S_OK,
       Cat({U32(4),
            U32(0x101F8612),
            T16("1.0"),
            T16("Notes"),
            U16(1),
            T16("text/plain"),
            U32(0x102751BA),
            T16("1.0"),
            T16("Books"),
            U16(1),
            T16("text/x-vbookmark"),
            U32(0x101FB0E9),
            T16("1.0"),
            T16("MmsSyncLocalDbV2"),
            U16(1),
            T16("application/vnd.wap.mms-message"),
            U32(0x101F6DDD),
            T16("1.0"),
            T16("C:Contacts.cdb"),
            U16(0)})},
      {"open of an unknown pair", Cmd("SYNC: OpenStore: ", OpenParams(0x101F8612, "notes")), S_OK,
       Cat({U16(1), I32(-1), U8(0), U8(0)})},
      {"open without anchor", Cmd("SYNC: OpenStore: ", OpenParams(0x101F8612, "Notes")), S_OK,
       Cat({U16(1), I32(0), U8(0), U8(0)})},
      {"open with the online domain",
       Cmd("SYNC: OpenStore: ", Cat({OpenParams(0x101F8612, "Notes"), U32(0), T16("x.com")})), S_OK,
       Cat({U16(1), I32(0), U8(0), U8(0)})},
      {"reset", Cmd("SYNC: ResetChangeInfo"), S_OK, {}},
      {"list after a reset", Cmd("SYNC: ListChanges"), S_OK, Lists({{1, 2}, {}, {}, {}, {}})},
      {"read", Cmd("SYNC: ReadItems: ", Ids({2, 7})), S_OK,
       Cat({U32(2), Item(2, 0x80000000, "text/plain", Str("two")), FailedItem(7, -12)})},
      {"read with the profile's result", Cmd("SYNC: ReadItems: ", Ids({9})), S_OK,
       Cat({U32(1), FailedItem(9, -1)})},
      {"commit", Cmd("SYNC: CommitChanges: ", Ids({1, 2})), S_OK, {}},
      {"parents", Cmd("SYNC: GetParents: ", Ids({1, 8})), S_OK,
       Cat({U32(2), U32(1), I32(0), U32(0x80000000), U32(8), I32(-12)})},
      {"delete once refused", Cmd("SYNC: DeleteItems: ", Ids({2, 8})), S_OK,
       Cat({U32(2), U32(2), I32(-22), U32(8), I32(-12)})},
      {"delete again", Cmd("SYNC: DeleteItems: ", Ids({2})), S_OK, Cat({U32(1), U32(2), I32(0)})},
      {"move", Cmd("SYNC: MoveItems", Cat({U32(2), U32(1), U32(0x80000000), U32(1), U32(5)})), S_OK,
       Cat({U32(2), U32(1), I32(0), U32(1), I32(-12)})},
      {"create inline",
       Cmd("SYNC: CreateItems", {},
           Cat({U32(2), U32(77), U32(0x80000000), T16("text/plain"), T16("1.0"), T32("new"),
                U32(78), U32(0x80000000), T16("text/plain"), T16("1.0"), T32("refused")}),
           connectivity::kOpConmlNoAnswer),
       S_OK,
       {}},
      {"create results", Cmd("SYNC: GetCreateItemsResponse"), S_OK,
       Cat({U32(2), U32(77), I32(0), U32(3), U32(78), I32(-21)})},
      {"replace inline",
       Cmd("SYNC: ReplaceItems", {},
           Cat({U32(2), U32(3), U32(0x80000000), U8(0), T32("newer"), U32(99), U32(0x80000000),
                U8(0), T32("x")}),
           connectivity::kOpConmlNoAnswer),
       S_OK,
       {}},
      {"replace results", Cmd("SYNC: GetReplaceItemsResponse"), S_OK,
       Cat({U32(2), U32(3), I32(0), U32(99), I32(-12)})},
      {"nothing left to give", Cmd("SYNC: GetRestOfData"), S_OK, {}},
      {"parameters where none belong",
       Cmd("SYNC: ListChanges", U32(1)),
       connectivity::CONN_E_REFUSED,
       {}},
      {"a count past the bytes",
       Cmd("SYNC: ReadItems: ", U32(5)),
       connectivity::CONN_E_REFUSED,
       {}},
      {"no such command", Cmd("SYNC: Format"), connectivity::CONN_E_REFUSED, {}},
      {"a longer word", Cmd("SYNC: CloseStores"), connectivity::CONN_E_REFUSED, {}},
  };
  for (const auto& c : cases) {
    const PhoneAnswer a = Send(*p, c.request);
    EXPECT_EQ(c.code, a.code) << c.what;
    EXPECT_EQ(c.answer, a.bytes) << c.what;
  }
  const auto three = p->stores().Item(u"Notes", 3);
  ASSERT_TRUE(three);
  EXPECT_EQ(Str("newer"), three->content);
  EXPECT_FALSE(p->stores().Item(u"Notes", 2));

  const Bytes anchor = Ok(*p, Cmd("SYNC: CloseStore"));
  EXPECT_EQ(14u, anchor.size());
  EXPECT_EQ(p->stores().Conml(u"Notes").anchor, std::string(anchor.begin(), anchor.end()));
  EXPECT_EQ(connectivity::CONN_E_REFUSED, Send(*p, Cmd("SYNC: CloseStore")).code);
}

// The format the phone gives is the layout the PC's own built-in contacts format has (its 63
// bytes are these and 8 zero bytes).
TEST(ConmlPhone, StoreFormatAndFormatWanted) {
  auto p = MakePhone();
  OpenStore(*p, 0x101F6DDD, "C:Contacts.cdb");
  const Bytes contacts =
      Cat({I32(0), U8(1), U32(8), U8(32), Str("Contacts"), U32(0), U16(0), U16(0), U16(63), U16(1),
           U8(1), U32(12), U8(50), Str("text/x-vcard"), U32(3), U8(14), Str("2.1"), U16(0), U8(0)});
  EXPECT_EQ(contacts, Ok(*p, Cmd("SYNC: GetStoreFormat")));
  EXPECT_EQ(55u + 4, contacts.size());
  const Bytes mine = Cat({contacts, Bytes(8, 0)});
  EXPECT_EQ(
      S_OK,
      Send(*p, Cmd("SYNC: SetRemoteStoreFormat", {}, mine, connectivity::kOpConmlNoAnswer)).code);
  EXPECT_EQ(mine, p->stores().GetFile(u"C:\\System\\Formats\\00000001.fmt"));
  EXPECT_EQ(
      connectivity::CONN_E_REFUSED,
      Send(*p, Cmd("SYNC: SetRemoteStoreFormat", {}, {}, connectivity::kOpConmlNoAnswer)).code);

  // A store that wants the exchange says so in its open answer; one without a format of its
  // own gives one of its content type.
  const Bytes open = Ok(*p, Cmd("SYNC: OpenStore: ", OpenParams(0x101FB0E9, "MmsSyncLocalDbV2")));
  EXPECT_EQ(Cat({U16(1), I32(0), U8(1), U8(0)}), open);
  const Bytes mms = Ok(*p, Cmd("SYNC: GetStoreFormat"));
  const std::string mime = "application/vnd.wap.mms-message";
  EXPECT_EQ(
      Cat({I32(0), U8(1), U32(16), U8(64), Str("MmsSyncLocalDbV2"), U32(0), U16(0), U16(0), U16(63),
           U16(1), U8(1), U32(31), U8(126), Str(mime), U32(3), U8(14), Str("1.0"), U16(0), U8(0)}),
      mms);
}

// Sessions one after another: what each listing holds, what the PC did not commit comes
// again, the PC's own changes never do.
TEST(ConmlPhone, ChangeListsFollowTheAnchorAndTheCommits) {
  auto p = MakePhone();
  EXPECT_EQ("", OpenStore(*p, 0x102751BA, "Books"));
  Ok(*p, Cmd("SYNC: ResetChangeInfo"));
  EXPECT_EQ(Lists({{100, 101}, {}, {}, {}, {}}), Ok(*p, Cmd("SYNC: ListChanges")));
  Ok(*p, Cmd("SYNC: CommitChanges: ", Ids({100, 101})));
  const Bytes first = Ok(*p, Cmd("SYNC: CloseStore"));

  // Between the sessions: the user adds a folder and an item in it, replaces and moves.
  std::string reply;
  const auto control = [&](const std::string& json) {
    EXPECT_EQ(S_OK, p->Control(json, &reply)) << json << ": " << reply;
    return nlohmann::json::parse(reply);
  };
  const auto folder = control(R"({"change": {"store": "Books", "add": {"parent": 100,
      "mime": "application/vnd.omads-folder+xml", "content": "<Folder><name>G</name></Folder>"}}})");
  EXPECT_EQ(102, folder["id"]);
  control(R"({"change": {"store": "0x20", "add": {"parent": 102, "content": "in G"}}})");
  control(R"({"change": {"store": "Books", "move": {"id": 101, "parent": 102}}})");
  control(R"({"change": {"store": "Books", "replace": {"id": 100, "content": "<Folder/>"}}})");

  EXPECT_EQ(std::string(first.begin(), first.end()), OpenStore(*p, 0x102751BA, "Books"));
  EXPECT_EQ(Lists({{102, 103}, {100}, {101}, {}, {}}), Ok(*p, Cmd("SYNC: ListChanges")));
  // The PC reads and commits only the folder, and creates an item of its own.
  Ok(*p, Cmd("SYNC: CommitChanges: ", Ids({102})));
  Ok(*p, Cmd("SYNC: CreateItems", {},
             Cat({U32(1), U32(1), U32(102), T16("text/x-vbookmark"), T16("1.0"), T32("pc")}),
             connectivity::kOpConmlNoAnswer));
  EXPECT_EQ(Cat({U32(1), U32(1), I32(0), U32(104)}), Ok(*p, Cmd("SYNC: GetCreateItemsResponse")));
  Ok(*p, Cmd("SYNC: CloseStore"));

  control(R"({"change": {"store": "Books", "delete": 102}})");  // holds 101, 103 and 104
  OpenStore(*p, 0x102751BA, "Books");
  // 100 was listed as replaced and never committed: it stands there again.
  EXPECT_EQ(Lists({{}, {100}, {}, {101, 103, 104}, {102}}), Ok(*p, Cmd("SYNC: ListChanges")));
  Ok(*p, Cmd("SYNC: CloseStore"));  // nothing committed: all of it again next time
  OpenStore(*p, 0x102751BA, "Books");
  EXPECT_EQ(Lists({{}, {100}, {}, {101, 103, 104}, {102}}), Ok(*p, Cmd("SYNC: ListChanges")));
  // A session that does not list leaves the change information as it was.
  Ok(*p, Cmd("SYNC: CloseStore"));
  OpenStore(*p, 0x102751BA, "Books");
  Ok(*p, Cmd("SYNC: CloseStore"));
  OpenStore(*p, 0x102751BA, "Books");
  Ok(*p, Cmd("SYNC: ListChanges"));
  Ok(*p, Cmd("SYNC: CommitChanges: ", Ids({100, 101, 102, 103, 104})));
  Ok(*p, Cmd("SYNC: CloseStore"));
  OpenStore(*p, 0x102751BA, "Books");
  EXPECT_EQ(Lists({{}, {}, {}, {}, {}}), Ok(*p, Cmd("SYNC: ListChanges")));
}

// The PC's way of reading a cut answer: an item that runs past the bytes it has is completed
// with "SYNC: GetRestOfData", the remainder in front of what comes back; a field it cannot
// read ends the answer.
std::vector<Bytes> ReadAsThePcDoes(phone::SimPhone& p, Bytes answer, int* continuations) {
  std::vector<Bytes> items;
  if (answer.size() < 4) return items;
  const auto u32 = [](const Bytes& b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at] | b[at + 1] << 8 | b[at + 2] << 16 | b[at + 3] << 24);
  };
  const std::uint32_t count = u32(answer, 0);
  std::size_t at = 4;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (answer.size() - at < 4) return items;
    const std::uint32_t length = u32(answer, at);
    at += 4;
    for (int tries = 0; length != 0 && answer.size() - at < length; ++tries) {
      if (tries == 100) return items;
      Bytes rest(answer.begin() + static_cast<std::ptrdiff_t>(at), answer.end());
      const Bytes more = Ok(p, Cmd("SYNC: GetRestOfData"));
      if (more.empty()) return items;
      ++*continuations;
      answer = Cat({rest, more});
      at = 0;
    }
    items.emplace_back(answer.begin() + static_cast<std::ptrdiff_t>(at),
                       answer.begin() + static_cast<std::ptrdiff_t>(at + length));
    at += length;
  }
  return items;
}

TEST(ConmlPhone, LargeAnswersAreCutWhereThePcAsksForTheRest) {
  auto p = MakePhone();
  // Items of many sizes around the 64-byte piece, one that needs more than 100 pieces of
  // that size, and failed items (8 bytes) between them.
  std::vector<std::uint32_t> ids;
  for (std::size_t size : {0, 1, 30, 43, 44, 45, 60, 64, 100, 200, 9000}) {
    std::string content(size, 'a' + static_cast<char>(size % 26));
    std::uint32_t id = 0;
    ASSERT_EQ(S_OK, p->stores().Add(
                        u"Notes",
                        {0, 0x80000000, "text/plain", Bytes(content.begin(), content.end()), {}},
                        phone::Origin::User, &id));
    ids.push_back(id);
    ids.push_back(5000 + id);  // not there: an 8-byte item
  }
  OpenStore(*p, 0x101F8612, "Notes");
  Bytes params = U32(static_cast<std::uint32_t>(ids.size()));
  for (auto id : ids) params = Cat({params, U32(id)});
  const Bytes first = Ok(*p, Cmd("SYNC: ReadItems: ", params));
  // Pieces of the answer limit, a little more for the item that would need more than 100.
  EXPECT_LE(first.size(), 96u);
  int continuations = 0;
  const auto items = ReadAsThePcDoes(*p, first, &continuations);
  ASSERT_EQ(ids.size(), items.size());
  EXPECT_GT(continuations, 90);
  for (std::size_t i = 0; i < ids.size(); i += 2) {
    const auto item = p->stores().Item(u"Notes", ids[i]);
    // The profile answers id 9 with -1.
    const Bytes whole =
        ids[i] == 9 ? FailedItem(9, -1) : Item(ids[i], 0x80000000, "text/plain", item->content);
    EXPECT_EQ(Bytes(whole.begin() + 4, whole.end()), items[i]) << "item " << i;
    const Bytes failed = FailedItem(ids[i + 1], -12);
    EXPECT_EQ(Bytes(failed.begin() + 4, failed.end()), items[i + 1]);
  }
  // Another command drops what was left of the answer.
  Ok(*p, Cmd("SYNC: ReadItems: ", params));
  Ok(*p, Cmd("SYNC: ListChanges"));
  EXPECT_EQ(Bytes{}, Ok(*p, Cmd("SYNC: GetRestOfData")));
}

// A batch sent as a file is processed a few entries per poll; the remaining count counts the
// entries not processed yet.
TEST(ConmlPhone, FileBatchesAreProcessedOverThePolls) {
  auto p = MakePhone();
  OpenStore(*p, 0x101F8612, "Notes");
  Bytes batch = U32(5);
  for (std::uint32_t key = 1; key <= 5; ++key)
    batch = Cat({batch, U32(key), U32(0x80000000), T16("text/plain"), T16("1.0"),
                 T32(std::string(1, static_cast<char>('A' + key)))});
  const auto file = [&](std::u16string target, std::u16string name, Bytes body) {
    PhoneRequest r;
    r.commandId = 900;
    r.operation = connectivity::kOpConmlNoAnswer;
    r.timeoutMs = 300000;
    r.target = std::move(target);
    for (char16_t c : name) r.name = Cat({r.name, U16(c)});
    r.body = std::move(body);
    return p->Execute(r).code;
  };
  EXPECT_EQ(connectivity::CONN_E_NOT_FOUND, file(u"D:\\Data", u"DataFile0.tmp", batch));
  EXPECT_EQ(connectivity::CONN_E_NOT_FOUND, file(u"C:\\Data", u"..\\DataFile0.tmp", batch));
  ASSERT_EQ(S_OK, file(u"E:", u"DataFile0.tmp", batch));
  const Bytes path = T32("E:\\DataFile0.tmp");
  // The second create of the store is refused by the profile.
  EXPECT_EQ(Cat({U32(3), U32(2), U32(1), I32(0), U32(3), U32(2), I32(-21)}),
            Ok(*p, Cmd("SYNC: GetCreateItems: ", path)));
  EXPECT_EQ(connectivity::CONN_E_REFUSED, Send(*p, Cmd("SYNC: GetReplaceItems: ", path)).code);
  EXPECT_EQ(Cat({U32(1), U32(2), U32(3), I32(0), U32(4), U32(4), I32(0), U32(5)}),
            Ok(*p, Cmd("SYNC: GetCreateItems: ", path)));
  EXPECT_EQ(Cat({U32(0), U32(1), U32(5), I32(0), U32(6)}),
            Ok(*p, Cmd("SYNC: GetCreateItems: ", path)));
  EXPECT_FALSE(p->stores().GetFile(u"E:\\DataFile0.tmp"));  // done: the file is gone
  EXPECT_EQ(connectivity::CONN_E_NOT_FOUND, Send(*p, Cmd("SYNC: GetCreateItems: ", path)).code);

  // Replaces the same way; a cancel ends the batch.
  Bytes replaces = U32(3);
  for (std::uint32_t id : {3, 4, 5}) replaces = Cat({replaces, U32(id), U32(0), U8(0), T32("r")});
  ASSERT_EQ(S_OK, file(u"C:\\Data", u"DataFile1.tmp", replaces));
  const Bytes rpath = T32("C:\\Data\\DataFile1.tmp");
  EXPECT_EQ(Cat({U32(1), U32(2), U32(3), I32(0), U32(4), I32(0)}),
            Ok(*p, Cmd("SYNC: GetReplaceItems: ", rpath)));
  EXPECT_EQ(Cat({U32(0), U32(0)}), Ok(*p, Cmd("SYNC: Cancel")));
  EXPECT_FALSE(p->stores().GetFile(u"C:\\Data\\DataFile1.tmp"));
  EXPECT_EQ(Str("r"), p->stores().Item(u"Notes", 4)->content);
  EXPECT_EQ(Str("E"), p->stores().Item(u"Notes", 5)->content);

  // A file that is no batch is refused at its first poll and dropped.
  ASSERT_EQ(S_OK, file(u"C:\\Data", u"DataFile2.tmp", U32(9)));
  EXPECT_EQ(connectivity::CONN_E_REFUSED,
            Send(*p, Cmd("SYNC: GetCreateItems: ", T32("C:\\Data\\DataFile2.tmp"))).code);
  EXPECT_FALSE(p->stores().GetFile(u"C:\\Data\\DataFile2.tmp"));
}

TEST(ConmlPhone, StatusBytesTravelInFrontOfTheContent) {
  auto p = MakePhone();
  OpenStore(*p, 0x101FB0E9, "MmsSyncLocalDbV2");
  EXPECT_EQ(
      Cat({U32(1), Item(40, 0x1002, "application/vnd.wap.mms-message", Cat({U8(1), Str("pdu")}))}),
      Ok(*p, Cmd("SYNC: ReadItems: ", Ids({40}))));
  // One byte changes only the flag; more bytes are the flag and the new content.
  Ok(*p, Cmd("SYNC: ReplaceItems", {},
             Cat({U32(1), U32(40), U32(0x1002), U8(0), T32(std::string(1, '\0'))}),
             connectivity::kOpConmlNoAnswer));
  EXPECT_EQ(Cat({U32(1), U32(40), I32(0)}), Ok(*p, Cmd("SYNC: GetReplaceItemsResponse")));
  auto item = p->stores().Item(u"MmsSyncLocalDbV2", 40);
  EXPECT_EQ(0, item->status.value());
  EXPECT_EQ(Str("pdu"), item->content);
  Ok(*p, Cmd("SYNC: CreateItems", {},
             Cat({U32(1), U32(9), U32(0x1002), T16("application/vnd.wap.mms-message"), T16("1.0"),
                  T32(std::string("\x01new", 4))}),
             connectivity::kOpConmlNoAnswer));
  EXPECT_EQ(Cat({U32(1), U32(9), I32(0), U32(41)}), Ok(*p, Cmd("SYNC: GetCreateItemsResponse")));
  item = p->stores().Item(u"MmsSyncLocalDbV2", 41);
  EXPECT_EQ(1, item->status.value());
  EXPECT_EQ(Str("new"), item->content);
}

// The injected faults act on these commands as on any other.
TEST(ConmlPhone, FaultsStillApply) {
  auto p = MakePhone();
  OpenStore(*p, 0x101F8612, "Notes");
  phone::FaultRule cut;
  cut.truncateTo = 6;
  p->faults().Add(cut);
  EXPECT_EQ(Cat({U32(2), U16(1)}), Ok(*p, Cmd("SYNC: ListChanges")));
  phone::FaultRule fail;
  fail.fail = connectivity::CONN_E_LINK_FAILED;
  p->faults().Add(fail);
  EXPECT_EQ(connectivity::CONN_E_LINK_FAILED, Send(*p, Cmd("SYNC: CloseStore")).code);
  // The failed close changed nothing: the store is still open.
  EXPECT_EQ(14u, Ok(*p, Cmd("SYNC: CloseStore")).size());
}

TEST(ConmlPhone, APhoneWithoutConmlRefusesItsRequests) {
  std::string json = kProfile;
  json.replace(json.find("\"conml\": {"), 10, "\"conml\": {\"served\": false, ");
  auto p = MakePhone(json.c_str());
  EXPECT_EQ(connectivity::CONN_E_REFUSED,
            Send(*p, Cmd("SYNC: OpenStore: ", OpenParams(0x101F8612, "Notes"))).code);
  PhoneRequest capability;
  capability.operation = connectivity::kOpCapability;
  capability.timeoutMs = 1000;
  EXPECT_EQ(connectivity::CONN_E_REFUSED, p->Execute(capability).code);
}

TEST(ConmlPhone, ControlMessagesChangeAndDumpStores) {
  auto p = MakePhone();
  struct Case {
    const char* what;
    const char* message;
    HRESULT code;
  };
  const Case cases[] = {
      {"add", R"({"change": {"store": "Notes", "add": {"content": "three"}}})", S_OK},
      {"add by type with an id", R"({"change": {"store": 4, "add": {"id": 50, "content": "x"}}})",
       S_OK},
      {"replace", R"({"change": {"store": "Notes", "replace": {"id": 1, "content": "uno"}}})",
       S_OK},
      {"status", R"({"change": {"store": "MmsSyncLocalDbV2", "status": {"id": 40, "status": 0}}})",
       S_OK},
      {"move", R"({"change": {"store": "Books", "move": {"id": 101, "parent": "0xFFFFFFFF"}}})",
       S_OK},
      {"delete", R"({"change": {"store": "Notes", "delete": 2}})", S_OK},
      {"delete what is gone", R"({"change": {"store": "Notes", "delete": 2}})",
       connectivity::CONN_E_NOT_FOUND},
      {"no such store", R"({"change": {"store": "Radio", "delete": 2}})", E_INVALIDARG},
      {"two changes", R"({"change": {"store": "Notes", "delete": 1, "move": {}}})", E_INVALIDARG},
      {"no host files", R"({"change": {"store": "Notes", "add": {"contentFile": "/etc/passwd"}}})",
       E_INVALIDARG},
      {"unknown change", R"({"change": {"store": "Notes", "rename": 1}})", E_INVALIDARG},
  };
  for (const auto& c : cases) {
    std::string reply;
    EXPECT_EQ(c.code, p->Control(c.message, &reply)) << c.what << ": " << reply;
  }
  std::string dump;
  ASSERT_EQ(S_OK, p->Control(R"({"dump": "Notes"})", &dump));
  const auto j = nlohmann::json::parse(dump);
  EXPECT_EQ("Notes", j["name"]);
  ASSERT_EQ(3u, j["items"].size());
  EXPECT_EQ("uno", j["items"][0]["content"]);
  EXPECT_EQ(3, j["items"][1]["id"]);
  EXPECT_EQ(0x80000000u, j["items"][1]["parent"]);
  EXPECT_EQ("text/plain", j["items"][1]["mime"]);
  EXPECT_EQ(50, j["items"][2]["id"]);
  EXPECT_EQ(0, p->stores().Item(u"MmsSyncLocalDbV2", 40)->status.value());
  EXPECT_EQ(0xFFFFFFFFu, p->stores().Item(u"Books", 101)->parent);
  EXPECT_EQ(E_INVALIDARG, p->Control(R"({"dump": "Radio"})", &dump));
}

// The user changes the phone while sessions run: every item added shows up in some listing
// and none is lost between a listing and the close after it.
TEST(ConmlPhone, ChangesMadeDuringSessionsAreNeverLost) {
  auto p = MakePhone();
  constexpr int kAdds = 150;
  std::atomic<bool> done{false};
  std::set<std::uint32_t> added;
  std::thread user([&] {
    for (int i = 0; i < kAdds; ++i) {
      std::string reply;
      if (p->Control(R"({"change": {"store": "Notes", "add": {"content": "x"}}})", &reply) == S_OK)
        added.insert(nlohmann::json::parse(reply)["id"].get<std::uint32_t>());
    }
    done = true;
  });
  std::set<std::uint32_t> seen;
  bool first = true;
  for (bool last = false; !last;) {
    last = done;
    OpenStore(*p, 0x101F8612, "Notes");
    if (first) Ok(*p, Cmd("SYNC: ResetChangeInfo"));
    first = false;
    const Bytes lists = Ok(*p, Cmd("SYNC: ListChanges"));
    ASSERT_GE(lists.size(), 4u);
    const std::uint32_t n = lists[0] | lists[1] << 8 | lists[2] << 16 | lists[3] << 24;
    ASSERT_GE(lists.size(), 4u + 4u * n);
    Bytes commit = U32(n);
    for (std::uint32_t i = 0; i < n; ++i) {
      const std::size_t at = 4 + 4 * i;
      seen.insert(lists[at] | lists[at + 1] << 8 | lists[at + 2] << 16 | lists[at + 3] << 24);
      commit = Cat({commit, Bytes(lists.begin() + static_cast<std::ptrdiff_t>(at),
                                  lists.begin() + static_cast<std::ptrdiff_t>(at + 4))});
    }
    Ok(*p, Cmd("SYNC: CommitChanges: ", commit));
    Ok(*p, Cmd("SYNC: CloseStore"));
  }
  user.join();
  EXPECT_EQ(static_cast<std::size_t>(kAdds), added.size());
  for (std::uint32_t id : added) EXPECT_EQ(1u, seen.count(id)) << id;
}

// A state folder is read before the phone is used; one that does not fit is refused and
// the phone keeps its profile's items.
TEST(ConmlPhone, AStateThatDoesNotFitIsRefused) {
  char dir[] = "/tmp/orbphone-badstate-XXXXXX";
  ASSERT_NE(nullptr, ::mkdtemp(dir));
  const auto file = std::filesystem::path(dir) / "phone-state.json";
  struct Case {
    const char* what;
    const char* text;
  };
  const Case cases[] = {
      {"not JSON", "{"},
      {"another version", R"({"version": 7, "stores": []})"},
      {"a store the profile lacks",
       R"({"version": 1, "stores": [{"name": "Radio", "seq": 0, "nextId": 1, "items": [],
           "deleted": [], "conml": {}}]})"},
  };
  for (const auto& c : cases) {
    std::ofstream(file, std::ios::trunc) << c.text;
    auto p = MakePhone();
    std::string error;
    EXPECT_EQ(E_INVALIDARG, p->KeepStateIn(dir, &error)) << c.what;
    EXPECT_FALSE(error.empty()) << c.what;
    EXPECT_EQ(2u, p->stores().Items(u"Notes").size()) << c.what;
    EXPECT_TRUE(p->stateDirectory().empty()) << c.what;
  }
  // A good one: what a phone saved, the next one starts from.
  std::filesystem::remove(file);
  {
    auto p = MakePhone();
    ASSERT_EQ(S_OK, p->KeepStateIn(dir, nullptr));
    std::string reply;
    ASSERT_EQ(S_OK, p->Control(R"({"change": {"store": "Notes", "delete": 1}})", &reply));
  }
  auto p = MakePhone();
  ASSERT_EQ(S_OK, p->KeepStateIn(dir, nullptr));
  EXPECT_FALSE(p->stores().Item(u"Notes", 1));
  EXPECT_EQ(dir, p->stateDirectory());
  std::filesystem::remove_all(dir);
}

}  // namespace
