// The SyncML exchange against a scripted phone: the peer is written with our own codec and
// plays the phone's side message by message; the store is a recording SyncCmdNotify.
#include "syncml_session.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <deque>
#include <functional>
#include <map>
#include <string>

#include "engine.h"
#include "platform/owners.h"
#include "syncengine/notification.h"
#include "syncengine/syncml_errors.h"
#include "syncengine/testing/test_sinks.h"
#include "syncengine/testing/wbxml_tool.h"
#include "syncml_text.h"
#include "platform/text.h"

namespace syncengine {
namespace {

using namespace syncml;
using syncengine_test::RecordingCommands;
using Bytes = std::vector<std::uint8_t>;
using QueueKind = syncengine::ChangeKind;
using WireKind = syncml::ChangeKind;

// Takes the length from the view, so a zero byte inside an explicitly sized view is kept, as the
// "not SyncML" case below needs. A plain C string ends at its terminator, which is not copied.
Bytes B(std::string_view s) { return {s.begin(), s.end()}; }

// Every message the engine writes must be read by the other side's tools too: XML by an
// XML parser, WBXML by libwbxml2's own converter, to the same document.
void ExpectReadableByTools(const Bytes& bytes, Encoding encoding, const Message& decoded) {
  // For XML a successful parse is enough, and `decoded` is not compared. The WBXML branch goes
  // further: it converts to XML, decodes that with our codec and compares the two messages as
  // values, so differences in byte layout do not matter.
  if (encoding == Encoding::kXml) {
    pugi::xml_document doc;
    EXPECT_TRUE(doc.load_buffer(bytes.data(), bytes.size()));
    return;
  }
#ifdef ORB_WBXML2XML_PATH
  Bytes xml;
  // A failed ASSERT returns from this helper and not from the test, so the session goes on and the
  // failure is still reported.
  ASSERT_TRUE(syncengine_test::Wbxml2Xml(ORB_WBXML2XML_PATH, bytes, xml));
  Message again;
  EXPECT_EQ(DecodeMessage(xml, Encoding::kXml, again), S_OK);
  EXPECT_EQ(again, decoded);
#else
  (void)decoded;
#endif
}

// The phone's side, message by message. Each step writes the phone's next message from
// what the engine has sent so far; the engine's messages are decoded and kept.
class ScriptedPeer final : public SyncPackageNotify {
 public:
  using Step = std::function<Bytes(ScriptedPeer&)>;

  // `notificationFirst` is set when the engine plays the server. The first package sent is then a
  // notification and not a SyncML message, and SendPackage must decode it differently.
  ScriptedPeer(Version version, Encoding encoding, bool notificationFirst)
      : version(version), encoding(encoding), notificationFirst(notificationFirst) {}

  // Records what the engine sends. `raw` and `finals` grow with each package, while `got` takes
  // only decoded SyncML messages. After a notification the indexes are therefore one apart:
  // `got[i]` was sent as `raw[i + 1]`. S_OK is returned even when decoding fails, so a bad message
  // shows up as a test failure and does not stop the engine.
  HRESULT SendPackage(DWORD length, const BYTE* bytes, DWORD final) override {
    raw.emplace_back(bytes, bytes + length);
    finals.push_back(final);
    if (notificationFirst && raw.size() == 1) {
      std::array<std::uint8_t, 16> digest{};
      EXPECT_EQ(DecodeNotification(raw.back(), notification, digest), S_OK);
      return S_OK;
    }
    Message m;
    EXPECT_EQ(DecodeMessage(raw.back(), encoding, m), S_OK) << "engine message " << raw.size();
    ExpectReadableByTools(raw.back(), encoding, m);
    got.push_back(std::move(m));
    return S_OK;
  }
  // Builds the phone's message at the moment the engine asks for it, so a step can look at what
  // the engine has just sent. The outputs are cleared first and stay zero and null when the script
  // is empty. On success the heap block is released to the caller, who then owns it.
  HRESULT ReceivePackage(DWORD* length, BYTE** bytes) override {
    *length = 0;
    *bytes = nullptr;
    if (steps.empty()) return E_FAIL;  // the phone has gone
    // The step is moved out before the pop, because pop_front destroys the element it removes.
    Step step = std::move(steps.front());
    steps.pop_front();
    Bytes message = step(*this);
    platform::HeapBlock block = platform::HeapBlockCopy(message.size(), message.data());
    *length = static_cast<DWORD>(message.size());
    *bytes = block.release();
    return S_OK;
  }

  // A new message of the phone.
  Message Next(bool final = true) {
    Message m;
    m.header.version = version;
    m.header.sessionId = sessionId;
    m.header.msgId = ++msgId;
    m.header.targetUri = targetUri;
    m.header.sourceUri = "IMEI:350000000000001";
    m.header.maxMsgSize = maxMsgSize;
    m.final = final;
    return m;
  }
  // An encoding error is recorded as a test failure, and whatever was written to `out` is still
  // returned.
  Bytes Encode(const Message& m) const {
    Bytes out;
    EXPECT_EQ(EncodeMessage(m, encoding, out), S_OK);
    return out;
  }
  // Needs at least one decoded message. The notification does not count, so the phone's opening
  // step in a server run must not call this or Answer.
  const Message& Last() const { return got.back(); }

  // Statuses for the header and every command of the engine's last message; a change's
  // code comes from `codeOf` (200 when none is given).
  void Answer(Message& reply, std::function<std::uint32_t(const Change&)> codeOf = nullptr) {
    const Message& m = Last();
    // Status IDs start at 101, clear of the IDs the tests give their own commands in the same
    // message (1 to 3 for alerts and changes, 50 for a Sync, 60, 90 and 99 for others).
    std::uint32_t id = 100;
    Status hdr;
    hdr.cmdId = ++id;
    hdr.msgRef = m.header.msgId;
    hdr.cmd = "SyncHdr";
    hdr.code = 200;
    reply.body.emplace_back(hdr);
    auto status = [&](std::uint32_t cmdRef, const char* cmd, std::uint32_t code) {
      Status s;
      s.cmdId = ++id;
      s.msgRef = m.header.msgId;
      s.cmdRef = cmdRef;
      s.cmd = cmd;
      s.code = code;
      reply.body.emplace_back(s);
    };
    for (const Command& c : m.body) {
      if (auto* a = std::get_if<Alert>(&c)) status(a->cmdId, "Alert", 200);
      if (auto* d = std::get_if<DevInfCommand>(&c)) status(d->cmdId, "Put", 200);
      if (auto* mp = std::get_if<Map>(&c)) status(mp->cmdId, "Map", 200);
      if (auto* s = std::get_if<Sync>(&c)) {
        status(s->cmdId, "Sync", 200);
        for (const Change& ch : s->changes) {
          std::uint32_t code = codeOf ? codeOf(ch) : 200;
          // A piece with more to come is answered 213 whatever `codeOf` says, so the chosen code
          // takes effect only on the last piece of a split item. `front()` relies on the change
          // having at least one item.
          if (ch.items.front().moreData) code = 213;
          status(ch.cmdId, "Add", code);
        }
      }
    }
  }

  Version version;
  Encoding encoding;
  bool notificationFirst;
  // Must agree with the session ID the engine uses, or the run ends as out of order. Server tests
  // keep 77; client tests set 5 before running.
  std::string sessionId = "77";
  std::string targetUri = "PC-SERVER";
  std::uint32_t msgId = 0;
  // Announced in the header of each phone message. The split test lowers it to 2500 to force the
  // engine to cut an item into pieces.
  std::uint64_t maxMsgSize = 20000;
  std::deque<Step> steps;
  std::vector<Bytes> raw;
  // The flag passed along with each package, which marks the end of the session. It is not the
  // same as `Message::final`: package 2 has that set in the message while its flag here is 0.
  std::vector<DWORD> finals;
  std::vector<Message> got;
  Notification notification;
};

// The phone's message that only answers the engine's last one.
ScriptedPeer::Step AnswerOnly() {
  // The lambda keeps no state and reads the last message when it runs, so the same step can be
  // queued several times and answers something new each time.
  return [](ScriptedPeer& p) {
    Message m = p.Next();
    p.Answer(m);
    return p.Encode(m);
  };
}

// The phone's message that answers the engine's last one and adds `command`.
ScriptedPeer::Step AnswerWith(Command command) {
  // The command is owned by the closure and copied into the message, after the statuses. It keeps
  // its own command ID, which must not clash with those Answer hands out.
  return [command = std::move(command)](ScriptedPeer& p) {
    Message m = p.Next();
    p.Answer(m);
    m.body.push_back(command);
    return p.Encode(m);
  };
}

// The target is the store on our side and the source the phone's. Command ID 1 is fixed, and tests
// look for it as the `cmdRef` of the engine's status for this Alert.
Alert PeerAlert(std::uint32_t code, std::string target, std::string source, std::string last,
                std::string next) {
  Alert a;
  a.cmdId = 1;
  a.code = code;
  Item item;
  item.targetUri = std::move(target);
  item.sourceUri = std::move(source);
  item.meta = Meta{};
  item.meta->anchor = Anchor{std::move(last), std::move(next)};
  a.items.push_back(std::move(item));
  return a;
}

// The LUID goes into the source URI by default, as for an item the phone names itself. With
// `asTarget` it goes into the target URI, naming an item by our ID. A delete carries no data at
// all, while another kind with no `data` argument carries an empty value.
Change PeerChange(WireKind kind, std::uint32_t cmdId, std::string luid,
                  std::string data = {}, bool asTarget = false) {
  Change c;
  c.kind = kind;
  c.cmdId = cmdId;
  c.meta = Meta{};
  c.meta->type = "text/x-vcard";
  Item item;
  (asTarget ? item.targetUri : item.sourceUri) = std::move(luid);
  if (kind != WireKind::kDelete) item.data = B(data);
  c.items.push_back(std::move(item));
  return c;
}

// The default ID 50 stays clear of the small IDs the tests give to the changes inside, as the Sync
// and its changes are answered by separate statuses.
Sync PeerSync(std::vector<Change> changes, std::uint32_t cmdId = 50) {
  Sync s;
  s.cmdId = cmdId;
  s.targetUri = "Contacts";
  s.sourceUri = "./contacts";
  s.changes = std::move(changes);
  return s;
}

// Returns the first command of type T at the top level of the body, or null. The pointer leads
// into `m` and is good only while that message's body is alive and unchanged.
template <class T>
const T* Find(const Message& m) {
  for (const Command& c : m.body)
    if (auto* t = std::get_if<T>(&c)) return t;
  return nullptr;
}

// Copies the statuses whose command name matches, in message order. Filtering by name matters: a
// reply to an add, a replace and a delete holds just one status under "Add".
std::vector<Status> StatusesOf(const Message& m, std::string_view cmd) {
  std::vector<Status> out;
  for (const Command& c : m.body)
    if (auto* s = std::get_if<Status>(&c); s && s->cmd == cmd) out.push_back(*s);
  return out;
}

// The engine is given the address of such a record and writes its item ID there. The ID starts at
// 0, so a value other than 0 shows that the item was accepted.
struct PendingRecord {
  DWORD engineItemId = 0;
};

const char kCard[] = "BEGIN:VCARD\r\nVERSION:2.1\r\nN:Doe;Jane\r\nEND:VCARD\r\n";

// Runs a real engine and session between two test doubles: the scripted phone on the wire side and
// the recording store on the other. The order is Open, then Queue and the phone's steps, then one
// Run, after which the recorded messages and store calls are checked. The parameter is the
// encoding, so each test covers XML and WBXML.
class SessionTest : public ::testing::TestWithParam<Encoding> {
 protected:
  // `server` only tells the peer whether to expect a notification; the engine itself is given just
  // `version`. The two must fit together: the tests pair 4 with true, and 1 or 2 with false.
  // Failed ASSERTs leave Open but not the calling test.
  void Open(LONG version, Encoding encoding, bool server) {
    options_.firstEncoding = encoding;
    store_ = std::make_unique<RecordingCommands>();
    // The factory reads `options_` through `this` when the engine calls it, so the options have to
    // be set beforehand and must outlive the engine.
    engine_ = std::make_unique<SyncEngine>(
        [this] { return std::make_unique<SyncMLSession>(options_); });
    ASSERT_EQ(engine_->Initialize(kSyncEngineVersion, 0), S_OK);
    ASSERT_EQ(engine_->CreateSession(u"IMEI:350000000000001", u"TX-210", u"Kelto", 23, &session_),
              S_OK);
    ASSERT_EQ(engine_->OpenDatastore(session_, version, u"PC-SERVER", u"./contacts", u"Contacts",
                                     u"text/x-vcard", u"Contacts", &datastore_),
              S_OK);
    // Maps the datastore's version number to the protocol version: 1 is SyncML 1.0, 2 is 1.1, and
    // other values, such as the 4 used here, mean 1.2.
    const Version v = version == 1 ? Version::k10 : version == 2 ? Version::k11 : Version::k12;
    peer_ = std::make_unique<ScriptedPeer>(v, encoding, server);
    ASSERT_EQ(engine_->StartListening(session_, peer_.get()), S_OK);
    ASSERT_EQ(engine_->StartListening(session_, store_.get()), S_OK);
  }
  void TearDown() override {
    // The engine holds plain pointers to the peer and the store, and members are destroyed in
    // reverse order, which takes those two before the engine. Shutting down here happens while
    // they still exist. The check covers tests that have already reset the engine.
    if (engine_) engine_->Shutdown();
  }
  // Queues a change on our side and returns the engine's ID for it, which the store's later calls
  // carry as `code`. A move always goes to the parent "f1", whatever `parent` says. The data
  // pointer leads into this call's own string and is dead once the call returns.
  DWORD Queue(QueueKind kind, const char16_t* luid, std::string data = {},
              const char16_t* parent = nullptr) {
    records_.emplace_back();
    EXPECT_EQ(engine_->Queue(datastore_, kind, luid, kind == QueueKind::kMove ? u"f1" : parent,
                             u"text/x-vcard", nullptr, nullptr,
                             reinterpret_cast<const BYTE*>(data.data()),
                             static_cast<DWORD>(data.size()), &records_.back()),
              S_OK);
    return records_.back().engineItemId;
  }
  // Drives the whole session and returns when it is over, so the phone's steps must be queued
  // first. The same text is passed for both anchor arguments. The counter shows up in our own
  // Alert: 4 gives the anchors "4" and "5".
  HRESULT Run(DWORD lastStatus = 200, const char16_t* anchor = u"a1", DWORD counter = 4) {
    return engine_->Run(session_, datastore_, lastStatus, counter, anchor, anchor, u"/tmp/c.xml");
  }

  // The phone's first package as a client of the PC: Alert, its device information, a
  // request for ours.
  void ScriptClientInit(std::uint32_t alert = 200) {
    // This opening message has no statuses, because no engine message has been decoded yet that it
    // could answer. The Alert has ID 1 and the Get ID 2.
    peer_->steps.push_back([alert](ScriptedPeer& p) {
      Message m = p.Next();
      m.body.emplace_back(PeerAlert(alert, "Contacts", "./contacts", "a1", "a2"));
      DevInfCommand get;
      get.kind = DevInfCommandKind::kGet;
      get.cmdId = 2;
      get.meta = Meta{};
      get.meta->type = kDevInfXmlType;
      Item target;
      target.targetUri = "./devinf12";
      get.items.push_back(target);
      m.body.emplace_back(get);
      return p.Encode(m);
    });
  }

  SyncMLOptions options_;
  std::unique_ptr<SyncEngine> engine_;
  std::unique_ptr<ScriptedPeer> peer_;
  std::unique_ptr<RecordingCommands> store_;
  DWORD session_ = 0, datastore_ = 0;
  // A deque, because the engine is given the address of each record and adding at the end of a
  // deque does not move earlier ones. A vector could reallocate and leave those pointers dangling.
  std::deque<PendingRecord> records_;
};

// ---------------------------------------------------------------------------------------
// SyncML 1.2, the PC as server.

TEST_P(SessionTest, ServerTwoWayCarriesBothSidesChangesAndTheirAnswers) {
  Open(4, GetParam(), true);
  const DWORD add = Queue(QueueKind::kAdd, u"tmp1", kCard);
  const DWORD replace = Queue(QueueKind::kReplace, u"7", kCard);
  const DWORD remove = Queue(QueueKind::kDelete, u"8");
  const DWORD move = Queue(QueueKind::kMove, u"9");
  // Differs on purpose from the name the datastore was opened with, to show which of the two the
  // engine then uses as its source.
  peer_->targetUri = "http://pc.local/sync";
  ScriptClientInit();
  peer_->steps.push_back(AnswerWith(PeerSync({PeerChange(WireKind::kAdd, 1, "p1", kCard),
                                  PeerChange(WireKind::kReplace, 2, "p2", "X"),
                                  PeerChange(WireKind::kDelete, 3, "p3")})));
  peer_->steps.push_back([](ScriptedPeer& p) {
    Message m = p.Next();
    // One code per kind, so that a mix-up between answers would show: 420 for the replace, 404 for
    // the delete, and 201 for the add and the move.
    p.Answer(m, [](const Change& c) -> std::uint32_t {
      return c.kind == WireKind::kReplace ? 420 : c.kind == WireKind::kDelete ? 404 : 201;
    });
    Map map;
    map.cmdId = 90;
    map.targetUri = "Contacts";
    map.sourceUri = "./contacts";
    // A map item names our temporary LUID first and the phone's own second. The store gets them as
    // `extra` "tmp1" and `luid` "p9".
    map.items.push_back(MapItem{"tmp1", "p9"});
    m.body.emplace_back(map);
    return p.Encode(m);
  });
  EXPECT_EQ(Run(), S_OK);

  // The notification names us and our store.
  EXPECT_EQ(peer_->notification.serverId, "PC-SERVER");
  ASSERT_EQ(peer_->notification.syncs.size(), 1u);
  EXPECT_EQ(peer_->notification.syncs[0].serverUri, "Contacts");
  ASSERT_EQ(peer_->got.size(), 3u);
  // Package 2: the header status, the Alert's status with the store's answer, our Alert
  // with our anchors, and our device information as Results.
  const Message& init = peer_->got[0];
  EXPECT_EQ(init.header.sessionId, "77");
  EXPECT_EQ(init.header.targetUri, "IMEI:350000000000001");
  // We answer under the name the phone calls us by.
  EXPECT_EQ(init.header.sourceUri, "http://pc.local/sync");
  EXPECT_EQ(init.header.msgId, 1u);
  ASSERT_EQ(StatusesOf(init, "Alert").size(), 1u);
  EXPECT_EQ(StatusesOf(init, "Alert")[0].code, 200u);
  EXPECT_EQ(StatusesOf(init, "Alert")[0].msgRef, 1u);
  EXPECT_EQ(StatusesOf(init, "Alert")[0].cmdRef, 1u);
  const Alert* ours = Find<Alert>(init);
  ASSERT_NE(ours, nullptr);
  EXPECT_EQ(ours->code, 200u);
  EXPECT_EQ(ours->items[0].meta->anchor->last, "4");
  EXPECT_EQ(ours->items[0].meta->anchor->next, "5");
  ASSERT_NE(Find<DevInfCommand>(init), nullptr);
  EXPECT_EQ(Find<DevInfCommand>(init)->kind, DevInfCommandKind::kResults);
  EXPECT_TRUE(init.final);
  // Package 4: our Sync with the four changes and their count.
  const Sync* sync = Find<Sync>(peer_->got[1]);
  ASSERT_NE(sync, nullptr);
  EXPECT_EQ(sync->numberOfChanges, 4u);
  ASSERT_EQ(sync->changes.size(), 4u);
  // An add is new to the phone and goes out under our LUID as source, while a replace names an
  // item the phone already has and goes out under its LUID as target.
  EXPECT_EQ(sync->changes[0].items[0].sourceUri, "tmp1");
  EXPECT_EQ(sync->changes[1].items[0].targetUri, "7");
  EXPECT_EQ(sync->changes[3].kind, WireKind::kMove);
  EXPECT_EQ(sync->changes[3].items[0].targetParentUri, "f1");
  EXPECT_EQ(StatusesOf(peer_->got[1], "Add").size(), 1u);
  // Package 6 closes the session.
  EXPECT_EQ(StatusesOf(peer_->got[2], "Map").size(), 1u);
  EXPECT_EQ(peer_->finals.back(), 1u);

  // `Calls(n)` picks the recorded calls of one store slot. As used here, 2 is the sync type, 3, 4
  // and 5 are the phone's add, delete and replace, 8, 12, 13 and 14 are its answers to our add,
  // delete, replace and move, and 9 is a mapping.
  auto syncType = store_->Calls(2);
  ASSERT_EQ(syncType.size(), 1u);
  EXPECT_EQ(syncType[0].code, 200u);
  EXPECT_EQ(syncType[0].lastAnchor, u"a1");
  EXPECT_EQ(syncType[0].extra, u"a2");
  ASSERT_EQ(store_->Calls(3).size(), 1u);
  EXPECT_EQ(store_->Calls(3)[0].luid, u"p1");
  EXPECT_EQ(store_->Calls(3)[0].data, B(kCard));
  EXPECT_EQ(store_->Calls(3)[0].mimeType, u"text/x-vcard");
  EXPECT_EQ(store_->Calls(5)[0].luid, u"p2");
  EXPECT_EQ(store_->Calls(4)[0].luid, u"p3");
  ASSERT_EQ(store_->Calls(8).size(), 1u);
  EXPECT_EQ(store_->Calls(8)[0].code, add);
  EXPECT_EQ(store_->Calls(8)[0].status, 201u);
  EXPECT_EQ(store_->Calls(13)[0].code, replace);
  EXPECT_EQ(store_->Calls(13)[0].status, 420u);
  EXPECT_EQ(store_->Calls(12)[0].code, remove);
  EXPECT_EQ(store_->Calls(12)[0].status, 404u);
  EXPECT_EQ(store_->Calls(14)[0].code, move);
  ASSERT_EQ(store_->Calls(9).size(), 1u);
  EXPECT_EQ(store_->Calls(9)[0].code, add);
  EXPECT_EQ(store_->Calls(9)[0].luid, u"p9");
  EXPECT_EQ(store_->Calls(9)[0].extra, u"tmp1");
  EXPECT_EQ(store_->EndResults(), std::vector<HRESULT>{S_OK});
}

// The phone's failing statuses reach the store's slots as they came.

// A child whose folder is one of this session's adds names the folder by our temporary
// LUID as its SourceParent; a folder the phone knows is the TargetParent.
TEST_P(SessionTest, ServerNamesAFolderOfThisSessionAsSourceParent) {
  Open(4, GetParam(), true);
  Queue(QueueKind::kAdd, u"tmpF", "folder");
  Queue(QueueKind::kAdd, u"tmpC", kCard, u"tmpF");
  Queue(QueueKind::kAdd, u"tmpD", kCard, u"p7");
  ScriptClientInit();
  // The phone sends no Sync of its own in this script, and the run is still expected to end with
  // S_OK.
  peer_->steps.push_back(AnswerOnly());
  peer_->steps.push_back(AnswerOnly());
  EXPECT_EQ(Run(), S_OK);
  ASSERT_GE(peer_->got.size(), 2u);
  const Sync* sync = Find<Sync>(peer_->got[1]);
  ASSERT_NE(sync, nullptr);
  ASSERT_EQ(sync->changes.size(), 3u);
  EXPECT_EQ(sync->changes[0].items[0].sourceParentUri, "");
  EXPECT_EQ(sync->changes[0].items[0].targetParentUri, "");
  EXPECT_EQ(sync->changes[1].items[0].sourceParentUri, "tmpF");
  EXPECT_EQ(sync->changes[1].items[0].targetParentUri, "");
  EXPECT_EQ(sync->changes[2].items[0].sourceParentUri, "");
  EXPECT_EQ(sync->changes[2].items[0].targetParentUri, "p7");
}
TEST_P(SessionTest, ThePhonesStatusesArePassedThrough) {
  Open(4, GetParam(), true);
  const std::uint32_t kCodes[] = {404, 410, 413, 416, 420, 500};
  // Two views of the same cases: `codeOf` is keyed by LUID for the phone's replies, `expected` by
  // the engine's item ID for what the store should see. Code 404, for example, belongs to the LUID
  // "r404".
  std::map<std::string, std::uint32_t> codeOf;
  std::map<DWORD, std::uint32_t> expected;
  for (std::uint32_t code : kCodes) {
    const std::u16string luid = u"r" + platform::FromAscii(std::to_string(code));
    expected[Queue(QueueKind::kReplace, luid.c_str(), kCard)] = code;
    codeOf["r" + std::to_string(code)] = code;
  }
  const DWORD add = Queue(QueueKind::kAdd, u"tmp1", kCard);
  expected[add] = 416;
  codeOf["tmp1"] = 416;
  ScriptClientInit();
  peer_->steps.push_back(AnswerWith(PeerSync({})));
  peer_->steps.push_back([&codeOf](ScriptedPeer& p) {
    Message m = p.Next();
    p.Answer(m, [&](const Change& c) {
      // Replaces are looked up by target URI, the add by its source URI "tmp1". An unknown LUID
      // would make the map insert and return 0, which would then be sent as the status.
      return codeOf[FirstOf(c.items[0].targetUri, c.items[0].sourceUri)];
    });
    return p.Encode(m);
  });
  EXPECT_EQ(Run(), S_OK);
  std::map<DWORD, std::uint32_t> seen;
  for (const auto& call : store_->Calls(13)) seen[call.code] = call.status;
  for (const auto& call : store_->Calls(8)) seen[call.code] = call.status;
  EXPECT_EQ(seen, expected);
  // The add was refused with 416, so no mapping may be reported for it.
  EXPECT_TRUE(store_->Calls(9).empty());
}

// A child the store held back until its folder was mapped is queued from inside the Map's
// slot. The Map ends the phone's part of the session: nothing is sent after it but the
// closing package, and the child waits for the next run.
TEST_P(SessionTest, HeldBackChildrenWaitForTheNextRun) {
  Open(4, GetParam(), true);
  const DWORD folder = Queue(QueueKind::kAdd, u"tmpF", "<Folder><name>A</name></Folder>");
  DWORD child = 0;
  // Runs inside Run, while the engine is handling the phone's Map, so this covers queueing from
  // within a store call. The child names its folder by the phone's LUID "pF", which is known from
  // this point on.
  store_->onMapItem = [&](DWORD itemId) {
    if (itemId == folder) child = Queue(QueueKind::kAdd, u"tmpC", kCard, u"pF");
    return S_OK;
  };
  ScriptClientInit();
  peer_->steps.push_back(AnswerWith(PeerSync({})));
  peer_->steps.push_back([](ScriptedPeer& p) {
    Message m = p.Next();
    p.Answer(m);
    Map map;
    map.cmdId = 90;
    map.items.push_back(MapItem{"tmpF", "pF"});
    m.body.emplace_back(map);
    return p.Encode(m);
  });
  EXPECT_EQ(Run(), S_OK);
  ASSERT_NE(child, 0u);
  ASSERT_EQ(store_->Calls(9).size(), 1u);
  // Package 2, our Sync with the folder, the close: no Sync after the Map.
  ASSERT_EQ(peer_->got.size(), 3u);
  EXPECT_EQ(Find<Sync>(peer_->got[2]), nullptr);
  // Four flags stand against three decoded messages because the notification is the first 0.
  EXPECT_EQ(peer_->finals, (std::vector<DWORD>{0, 0, 0, 1}));
}

TEST_P(SessionTest, ServerSlowSyncAndRefreshRequired) {
  const struct {
    const char* name;
    std::uint32_t phoneAlert;
    DWORD storeStatus;
    HRESULT storeResult;
    std::uint32_t alertStatus;
    std::uint32_t ourAlert;
  } kCases[] = {
      {"slow sync", 201, 0, S_OK, 200, 201},
      {"anchor mismatch", 200, 508, MakeHResult(0x8020000C), 508, 201},
      {"other code kept", 203, 0, S_OK, 200, 203},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Open(4, GetParam(), true);
    // Set after Open, which creates a new store for each case. A store status of 0 leads to a 200
    // for the phone's Alert. With 508 and a failing result the phone is sent 508, our Alert turns
    // from 200 to 201, and the run still succeeds.
    store_->syncTypeStatus = c.storeStatus;
    store_->syncTypeResult = c.storeResult;
    ScriptClientInit(c.phoneAlert);
    peer_->steps.push_back(AnswerWith(PeerSync({PeerChange(WireKind::kAdd, 1, "p1", kCard)})));
    peer_->steps.push_back(AnswerOnly());
    EXPECT_EQ(Run(), S_OK);
    ASSERT_EQ(store_->Calls(2).size(), 1u);
    EXPECT_EQ(store_->Calls(2)[0].code, c.phoneAlert);
    ASSERT_FALSE(peer_->got.empty());
    EXPECT_EQ(StatusesOf(peer_->got[0], "Alert")[0].code, c.alertStatus);
    EXPECT_EQ(Find<Alert>(peer_->got[0])->code, c.ourAlert);
    // The phone's items of the slow sync reach the store all the same.
    EXPECT_EQ(store_->Calls(3).size(), 1u);
    // The engine has to go before the next Open, which replaces the store first while the old
    // engine would still point to it.
    engine_->Shutdown();
    engine_.reset();
  }
}

TEST_P(SessionTest, ServerSplitsALargeItemByThePeersMaxMsgSize) {
  Open(4, GetParam(), true);
  std::string big;
  // Numbered lines make every stretch of the text different, so lost, repeated or swapped pieces
  // cannot join up to the same bytes.
  for (int i = 0; big.size() < 12000; ++i) big += "NOTE:line " + std::to_string(i) + "\r\n";
  const DWORD add = Queue(QueueKind::kAdd, u"tmp1", big);
  peer_->maxMsgSize = 2500;
  ScriptClientInit();
  peer_->steps.push_back(AnswerWith(PeerSync({})));
  // The phone answers each piece with 213 and asks for the next with Alert 222.
  for (int i = 0; i < 20; ++i) {
    peer_->steps.push_back([](ScriptedPeer& p) {
      const Sync* s = Find<Sync>(p.Last());
      const bool more = s && !s->changes.empty() && s->changes.back().items[0].moreData;
      // While the item is unfinished the phone's message is not final and asks for the next one.
      // After the last piece it is final and maps the add.
      Message m = p.Next(!more);
      p.Answer(m);
      if (more) {
        Alert next;
        next.cmdId = 99;
        next.code = kAlertNextMessage;
        m.body.emplace_back(next);
      } else {
        Map map;
        map.cmdId = 90;
        map.items.push_back(MapItem{"tmp1", "p9"});
        m.body.emplace_back(map);
      }
      return p.Encode(m);
    });
  }
  EXPECT_EQ(Run(), S_OK);
  Bytes joined;
  std::size_t pieces = 0;
  for (std::size_t i = 0; i < peer_->got.size(); ++i) {
    // `raw[0]` is the notification, hence the shift by one.
    EXPECT_LE(peer_->raw[i + 1].size(), 2500u);
    const Sync* s = Find<Sync>(peer_->got[i]);
    if (s == nullptr || s->changes.empty()) continue;
    const Item& item = s->changes[0].items[0];
    if (pieces++ == 0) {
      ASSERT_TRUE(item.meta && item.meta->size);
      EXPECT_EQ(*item.meta->size, big.size());
    }
    joined.insert(joined.end(), item.data->begin(), item.data->end());
    EXPECT_EQ(peer_->got[i].final, !item.moreData);
  }
  EXPECT_GT(pieces, 3u);
  EXPECT_EQ(joined, B(big));
  ASSERT_EQ(store_->Calls(9).size(), 1u);
  EXPECT_EQ(store_->Calls(9)[0].code, add);
  // The pieces' 213 answers are not the item's status.
  EXPECT_EQ(store_->Calls(8).size(), 1u);
}

TEST_P(SessionTest, ServerJoinsThePhonesChunkedItem) {
  Open(4, GetParam(), true);
  const std::string card(kCard);
  // The card has 49 bytes, so the pieces are 10, 20 and 19 long.
  const std::string parts[] = {card.substr(0, 10), card.substr(10, 20), card.substr(30)};
  ScriptClientInit();
  for (int i = 0; i < 3; ++i) {
    peer_->steps.push_back([&parts, i, size = card.size()](ScriptedPeer& p) {
      Message m = p.Next(i == 2);
      p.Answer(m);
      Change add = PeerChange(WireKind::kAdd, 1, "p1", parts[i]);
      add.items[0].moreData = i < 2;
      if (i == 0) {
        // The new Meta replaces the one PeerChange filled in, so the first piece announces the
        // full size and no type. The later pieces keep the type and announce no size.
        add.items[0].meta = Meta{};
        add.items[0].meta->size = size;
      }
      m.body.emplace_back(PeerSync({add}));
      return p.Encode(m);
    });
  }
  peer_->steps.push_back(AnswerOnly());
  EXPECT_EQ(Run(), S_OK);
  ASSERT_EQ(store_->Calls(3).size(), 1u);
  EXPECT_EQ(store_->Calls(3)[0].data, B(card));
  // Each piece but the last is answered 213 in a message that asks for the next (222).
  ASSERT_GE(peer_->got.size(), 4u);
  // `got[0]` is package 2, so the first two pieces are answered in `got[1]` and `got[2]`, and the
  // last in `got[3]`.
  for (int i = 1; i <= 2; ++i) {
    EXPECT_EQ(StatusesOf(peer_->got[i], "Add")[0].code, 213u);
    EXPECT_EQ(Find<Alert>(peer_->got[i])->code, kAlertNextMessage);
  }
  EXPECT_EQ(StatusesOf(peer_->got[3], "Add")[0].code, 200u);
}

// A joined item whose size is not the announced one, or larger than we take, is answered
// and never reaches the store.
TEST_P(SessionTest, AJoinedItemOfTheWrongSizeIsRefused) {
  const struct {
    const char* name;
    std::uint64_t declared;
    std::uint32_t code;
  } kCases[] = {{"size mismatch", 99, 424}, {"larger than MaxObjSize", 1u << 30, 413}};
  // Two pieces of 5 bytes join to 10, not the declared 99, which gives 424. The other case
  // declares 1073741824 bytes and gives 413. Both codes come with the answer to the last piece,
  // and the run itself still ends with S_OK.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Open(4, GetParam(), true);
    ScriptClientInit();
    for (int i = 0; i < 2; ++i) {
      peer_->steps.push_back([i, declared = c.declared](ScriptedPeer& p) {
        Message m = p.Next(i == 1);
        p.Answer(m);
        Change add = PeerChange(WireKind::kAdd, 1, "p1", "piece");
        add.items[0].moreData = i == 0;
        if (i == 0) {
          add.items[0].meta = Meta{};
          add.items[0].meta->size = declared;
        }
        m.body.emplace_back(PeerSync({add}));
        return p.Encode(m);
      });
    }
    peer_->steps.push_back(AnswerOnly());
    EXPECT_EQ(Run(), S_OK);
    EXPECT_TRUE(store_->Calls(3).empty());
    ASSERT_GE(peer_->got.size(), 3u);
    EXPECT_EQ(StatusesOf(peer_->got[2], "Add")[0].code, c.code);
    engine_->Shutdown();
    engine_.reset();
  }
}

// A message of the phone that is malformed, truncated or out of order ends the run with a
// clear code, and none of its commands reaches the store (each holds an Add after the
// fault's place).
TEST_P(SessionTest, BrokenPeerMessagesEndTheRunAndApplyNothing) {
  const struct {
    const char* name;
    std::function<Bytes(ScriptedPeer&)> second;
    HRESULT code;
  } kCases[] = {
      {"not SyncML", [](ScriptedPeer&) { return B(std::string_view("\x02\x0e\x6a\x00\x71\xc3\x01\x01\x01", 9)); },
       SYNCML_E_MALFORMED},
      {"truncated",
       [](ScriptedPeer& p) {
         Message m = p.Next();
         p.Answer(m);
         m.body.emplace_back(PeerSync({PeerChange(WireKind::kAdd, 1, "p1", kCard)}));
         Bytes b = p.Encode(m);
         // Here the Add begins before the damage, as only the last 8 bytes are cut off. Applying
         // commands while still reading the message would let it through to the store.
         b.resize(b.size() - 8);
         return b;
       },
       SYNCML_E_TRUNCATED},
      {"another session",
       [](ScriptedPeer& p) {
         Message m = p.Next();
         m.header.sessionId = "78";
         m.body.emplace_back(PeerSync({PeerChange(WireKind::kAdd, 1, "p1", kCard)}));
         return p.Encode(m);
       },
       SYNCML_E_OUT_OF_ORDER},
      {"a MsgID skipped",
       [](ScriptedPeer& p) {
         // The opening message was 1. This raises the counter to 2 and Next raises it to 3, so the
         // engine sees 3 where 2 is due.
         ++p.msgId;
         Message m = p.Next();
         m.body.emplace_back(PeerSync({PeerChange(WireKind::kAdd, 1, "p1", kCard)}));
         return p.Encode(m);
       },
       SYNCML_E_OUT_OF_ORDER},
      {"a status for nothing we sent",
       [](ScriptedPeer& p) {
         Message m = p.Next();
         m.body.emplace_back(PeerSync({PeerChange(WireKind::kAdd, 1, "p1", kCard)}));
         Status stray;
         stray.cmdId = 60;
         stray.msgRef = 1;
         // The stray status comes after the Add in the body, so the references have to be checked
         // before the first command is applied.
         stray.cmdRef = 42;
         stray.cmd = "Add";
         stray.code = 200;
         m.body.emplace_back(stray);
         return p.Encode(m);
       },
       SYNCML_E_OUT_OF_ORDER},
      {"a chunk that is not continued",
       [](ScriptedPeer& p) {
         Message m = p.Next();
         Change first = PeerChange(WireKind::kAdd, 1, "p0", "half");
         // The item "p0" is left open, and the next change in the same Sync starts "p1" instead of
         // continuing it.
         first.items[0].moreData = true;
         m.body.emplace_back(
             PeerSync({first, PeerChange(WireKind::kAdd, 2, "p1", kCard)}));
         return p.Encode(m);
       },
       SYNCML_E_OUT_OF_ORDER},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Open(4, GetParam(), true);
    ScriptClientInit();
    peer_->steps.push_back(c.second);
    EXPECT_EQ(Run(), c.code);
    EXPECT_TRUE(store_->Calls(3).empty());
    // The store is told of the end exactly once, with the same code that Run returns.
    EXPECT_EQ(store_->EndResults(), std::vector<HRESULT>{c.code});
    engine_->Shutdown();
    engine_.reset();
  }
}

TEST_P(SessionTest, ASyncBeforeTheAlertIsOutOfOrder) {
  Open(4, GetParam(), true);
  // Session and message ID are right here; the one thing wrong is that a Sync comes with no Alert
  // before it. The store is not even asked for a sync type.
  peer_->steps.push_back([](ScriptedPeer& p) {
    Message m = p.Next();
    m.body.emplace_back(PeerSync({PeerChange(WireKind::kAdd, 1, "p1", kCard)}));
    return p.Encode(m);
  });
  EXPECT_EQ(Run(), SYNCML_E_OUT_OF_ORDER);
  EXPECT_TRUE(store_->Calls(2).empty());
  EXPECT_TRUE(store_->Calls(3).empty());
}

// ---------------------------------------------------------------------------------------
// SyncML 1.0 and 1.1, the PC as client.

TEST_P(SessionTest, ClientTwoWayNamesItsAddsAndMapsThePhones) {
  // No notification is sent in this role, so `got`, `raw` and `finals` share the same indexes.
  for (LONG version : {1, 2}) {
    SCOPED_TRACE(version);
    Open(version, GetParam(), false);
    const DWORD add = Queue(QueueKind::kAdd, u"tmp1", kCard, u"f2");
    const DWORD replace = Queue(QueueKind::kReplace, u"7", kCard);
    const DWORD move = Queue(QueueKind::kMove, u"9");
    peer_->sessionId = "5";
    // Package 2: the phone's statuses, its Alert, no Sync yet.
    peer_->steps.push_back(AnswerWith(PeerAlert(200, "Contacts", "./contacts", "s1", "s2")));
    // Package 4: statuses for our changes and the phone's own.
    peer_->steps.push_back([](ScriptedPeer& p) {
      Message m = p.Next();
      p.Answer(m, [](const Change& c) -> std::uint32_t {
        return c.kind == WireKind::kReplace ? 500 : 201;
      });
      // The phone names its new item by its own ID "srv5", but the deleted one by target URI, as
      // the item "3" on our side.
      m.body.emplace_back(PeerSync({PeerChange(WireKind::kAdd, 1, "srv5", kCard),
                                    PeerChange(WireKind::kDelete, 2, "3", {}, true)}));
      return p.Encode(m);
    });
    peer_->steps.push_back(AnswerOnly());
    EXPECT_EQ(Run(200, u"a1", 4), S_OK);

    ASSERT_EQ(peer_->got.size(), 3u);
    const Message& first = peer_->got[0];
    EXPECT_EQ(first.header.sessionId, "5");
    EXPECT_EQ(first.header.sourceUri, "PC-SERVER");
    EXPECT_EQ(Find<Alert>(first)->code, 200u);
    EXPECT_EQ(Find<DevInfCommand>(first)->kind, DevInfCommandKind::kPut);
    const Sync* sync = Find<Sync>(peer_->got[1]);
    ASSERT_NE(sync, nullptr);
    // Before 1.2 a folder rides in the LUID, and there is no Move.
    ASSERT_EQ(sync->changes.size(), 2u);
    EXPECT_EQ(sync->changes[0].items[0].sourceUri, "f2/tmp1");
    // The move is left out of the Sync, yet its item is not left without an answer: the store gets
    // 406 for it, a code the phone never sent.
    EXPECT_EQ(store_->Calls(14)[0].code, move);
    EXPECT_EQ(store_->Calls(14)[0].status, 406u);
    // The phone keeps our LUID: the mapping names it twice.
    ASSERT_EQ(store_->Calls(9).size(), 1u);
    EXPECT_EQ(store_->Calls(9)[0].code, add);
    EXPECT_EQ(store_->Calls(9)[0].luid, u"f2/tmp1");
    EXPECT_EQ(store_->Calls(9)[0].extra, u"tmp1");
    EXPECT_EQ(store_->Calls(13)[0].code, replace);
    EXPECT_EQ(store_->Calls(13)[0].status, 500u);
    EXPECT_EQ(store_->Calls(3)[0].luid, u"srv5");
    EXPECT_EQ(store_->Calls(4)[0].luid, u"3");
    // Package 5: the Map of the phone's add, our last package.
    const Map* map = Find<Map>(peer_->got[2]);
    ASSERT_NE(map, nullptr);
    // Only the phone's add needs a mapping; its delete does not appear in the Map.
    ASSERT_EQ(map->items.size(), 1u);
    EXPECT_EQ(map->items[0], (MapItem{"srv5", "srv5"}));
    EXPECT_EQ(peer_->finals[2], 1u);
    EXPECT_EQ(store_->EndResults(), std::vector<HRESULT>{S_OK});
    engine_->Shutdown();
    engine_.reset();
  }
}

TEST_P(SessionTest, ClientAsksForASlowSyncWhenTheStoreWantsOne) {
  Open(2, GetParam(), false);
  peer_->sessionId = "5";
  // The script ends after this one answer, so the next read fails and Run returns E_FAIL. What was
  // exchanged before that is enough for the checks.
  peer_->steps.push_back(AnswerWith(PeerAlert(201, "Contacts", "./contacts", "", "s2")));
  EXPECT_EQ(Run(201, u"a1", 4), E_FAIL);  // the phone goes after its answer
  ASSERT_FALSE(peer_->got.empty());
  EXPECT_EQ(Find<Alert>(peer_->got[0])->code, 201u);
  bool asked = false;
  // Walks the whole body because Find stops at the first device information command, which may be
  // our own Put, with the Get behind it.
  for (const Command& c : peer_->got[0].body)
    if (auto* d = std::get_if<DevInfCommand>(&c)) asked |= d->kind == DevInfCommandKind::kGet;
  EXPECT_TRUE(asked);
  ASSERT_EQ(store_->Calls(2).size(), 1u);
  EXPECT_EQ(store_->Calls(2)[0].code, 201u);
}

// Each test above runs once per encoding. The names become part of the test's name, for which
// googletest accepts only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Encodings, SessionTest, ::testing::Values(Encoding::kXml, Encoding::kWbxml),
                         [](const auto& info) {
                           return info.param == Encoding::kXml ? "Xml" : "Wbxml";
                         });

}  // namespace
}  // namespace syncengine
