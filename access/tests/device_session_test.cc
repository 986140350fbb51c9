// The device session against scripted layer objects: the connection events, the claim rules
// and the subscription, the completion of commands, the package and ConML transports with
// their waits on the fast clock.
#include "device_session.h"

#include <atomic>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "fake_layer.h"
#include "orbpim/result_codes.h"
#include "platform/clock.h"
#include "runtime/testing/test_thread.h"
#include "testing/wait.h"

namespace orbpim {
namespace {

using platform::ComPtr;
using test_support::Bytes;
using test_support::FakeConnection;
using test_support::FakeDevice;
using test_support::FakeObject;
using test_support::FakeRequest;
using test_support::FakeSession;
using test_support::MakeFake;
using test_support::RealMs;
using test_support::StreamOver;
using test_support::TestThread;

// Exercises a real CDeviceSession whose collaborators are scripted fakes. A call such as
// SendPackage, ReceivePackage or SendRequest sends a command to layer_, which answers through
// onCommand or waits for the test to call Complete. The completion travels through the owner's
// Subscriber into OnCommandEvent, and so ends the call that waits for it. Connect has to come
// first, because it makes the subscription on which those events travel. Calls that block until
// the test acts run through Start, and their results are read after joining the thread.
constexpr HRESULT Code(std::uint32_t v) { return MakeHResult(v); }
// Operation codes of the package send, the package receive and the partial read, used to script
// completions; the package test also compares the first two with what reached the layer.
constexpr DWORD kSend = 0x120;
constexpr DWORD kReceive = 0x130;
constexpr DWORD kPartial = 0x35;

// The access handler's side: events, the level, the package content type, and the
// subscriber that the layer's session calls.
class TestOwner final : public IDeviceSessionOwner {
 public:
  // All three are manual-reset events, so a signal stays until ResetEvent. `done` starts
  // signalled, which means no synchronisation is running; QueryBusy resets it to simulate one.
  // `ended` and `stop` start unsignalled, so a request does not end before a test sets `stop`.
  TestOwner() {
    done = CreateEventW(nullptr, TRUE_, TRUE_, nullptr);
    ended = CreateEventW(nullptr, TRUE_, FALSE_, nullptr);
    stop = CreateEventW(nullptr, TRUE_, FALSE_, nullptr);
  }
  // The handles outlive the session that uses them: the fixture declares owner_ before session_,
  // so the session is destroyed first.
  ~TestOwner() {
    for (HANDLE h : {done, ended, stop}) CloseHandle(h);
  }

  class Subscriber final : public FakeObject<IQexClientNotify> {
   public:
    HRESULT OnNotify2(DWORD, DWORD) override { return S_OK; }
    HRESULT OnNotify3(DWORD, DWORD, DWORD) override { return S_OK; }
    // Loads the pointer once, so the null check and the call use the same value even if TearDown
    // clears it from another thread in between. With no session, the event is answered S_OK and
    // dropped.
    HRESULT OnCommandEvent(DWORD op, DWORD event, HRESULT code, IUnknown* data) override {
      CDeviceSession* s = session.load();
      return s != nullptr ? s->OnCommandEvent(op, event, code, data) : S_OK;
    }
    std::atomic<CDeviceSession*> session{nullptr};
  };

  // Hands out a borrowed pointer without adding a reference; the owner's ComPtr keeps the object
  // alive.
  IUnknown* SubscriberUnknown() override { return subscriber->Unknown(); }
  bool IsLevelOne() override { return levelOne.load(); }
  // Empties the stored type as it returns it, so a content type applies to one package and the
  // next request falls back to the session's default.
  std::u16string TakePackageContentType() override { return std::exchange(contentType, {}); }
  HANDLE DoneEvent() override { return done; }
  HANDLE WorkerEndedEvent() override { return ended; }
  HANDLE StopEvent() override { return stop; }
  // Counts the calls and signals nothing, so a test sees that cancelling was requested without any
  // wait being released by it.
  void SetCancelEvent() override { ++cancels; }

  ComPtr<Subscriber> subscriber = MakeFake<Subscriber>();
  std::atomic<bool> levelOne{false};
  std::u16string contentType;  // set by the test before a package goes
  std::atomic<int> cancels{0};
  HANDLE done, ended, stop;
};

// A store callback of a ConML request.
class TestCallback final : public ConnMLTransferNotify {
 public:
  // The returned value is the store's verdict: a failure such as 0x80100020 tells the waiting
  // request to cancel, S_OK lets it go on.
  HRESULT ReportProgress(DWORD kind) override {
    ++reports;
    lastKind = kind;
    return progressResult.load();
  }
  // Records the length but not the bytes. The value written to `needed` decides whether the read
  // goes on: 0 is content with what has been collected, a larger number asks for that many bytes
  // in total.
  HRESULT ItemDataChunk(DWORD length, const BYTE*, DWORD* needed) override {
    ++chunks;
    chunkLength = length;
    *needed = wantMore.load();
    return S_OK;
  }
  std::atomic<int> reports{0};
  std::atomic<DWORD> lastKind{0};
  std::atomic<HRESULT> progressResult{S_OK};
  std::atomic<int> chunks{0};
  std::atomic<DWORD> chunkLength{0};
  std::atomic<DWORD> wantMore{0};
};

class DeviceSessionTest : public ::testing::Test {
 protected:
  // The subscriber gets its session before any test connects; without this, completions would be
  // dropped and the waiting commands would run into their time-outs.
  void SetUp() override {
    PlatformSetClockSpeed(50);
    owner_.subscriber->session.store(&session_);
  }
  // Cuts the link before the members are destroyed, since a layer object may still hold the
  // subscriber and a late event must not reach a session that is gone.
  void TearDown() override { owner_.subscriber->session.store(nullptr); }

  // Makes one fake request per command and keeps a second reference in requests_, so a test can
  // inspect the content type and body after the session has released its own. Detach passes a
  // counted reference to the caller.
  RequestObjectFactory Factory() {
    return [this](IUnknown** out) {
      ComPtr<FakeRequest> r = MakeFake<FakeRequest>();
      requests_.push_back(r);
      *out = ComPtr<IUnknown>(r->Unknown()).Detach();
      return S_OK;
    };
  }

  // The ASSERT macros return from this helper only, not from the calling test, so after a failure
  // here the test continues with an unconnected session.
  void ConnectPhone() {
    ASSERT_EQ(session_.SetDevice(platform::Bstr(u"3540001").get(), device_->Unknown()), S_OK);
    ASSERT_EQ(session_.Connect(1, connection_->Unknown()), S_OK);
  }

  // Runs `call` on a thread of its own (as the engine or the worker would) until the test
  // joins it.
  struct Background {
    // Starts as a failure, so a result read before the call has finished cannot pass for S_OK.
    std::atomic<HRESULT> result{E_FAIL};
    std::unique_ptr<TestThread> thread;
  };
  std::unique_ptr<Background> Start(std::function<HRESULT()> call) {
    auto b = std::make_unique<Background>();
    // The thread captures the heap address, which stays the same when the unique_ptr is returned;
    // a reference to the local `b` would dangle. The caller must keep the Background until the
    // thread has been joined.
    Background* raw = b.get();
    b->thread = std::make_unique<TestThread>([raw, call] { raw->result = call(); });
    return b;
  }
  // Waits until the layer's session has received `n` commands.
  bool WaitForCommands(std::size_t n) {
    // Counts every command the layer object has ever received, not those still open. Waiting for 1
    // therefore proves that a new command has arrived only while the layer is fresh.
    return orbtest::WaitUntil([&] { return layer_->CommandCount() >= n; }, RealMs(10000));
  }

  // The order matters: session_ holds a reference to owner_, and its factory writes to requests_,
  // so both are declared before it and are destroyed after it.
  TestOwner owner_;
  std::vector<ComPtr<FakeRequest>> requests_;
  CDeviceSession session_{owner_, Factory()};
  ComPtr<FakeSession> layer_ = MakeFake<FakeSession>();
  ComPtr<FakeConnection> connection_ = MakeFake<FakeConnection>(layer_);
  ComPtr<FakeDevice> device_ = MakeFake<FakeDevice>();
};

TEST_F(DeviceSessionTest, ConnectChecksItsArgumentsAndKeepsASubscription) {
  EXPECT_EQ(session_.Connect(1, nullptr), Code(0x80100012));
  ConnectPhone();
  EXPECT_EQ(layer_->Subscribes(), 1);
  // Another connection type leaves the subscription in place.
  EXPECT_EQ(session_.Connect(2, connection_->Unknown()), Code(0x80100024));
  EXPECT_TRUE(session_.IsSubscribed());
  // Used as a probe here and in later tests: claiming 0 succeeds while the session is subscribed
  // and no command runs. It answers 0x80200005 during a command and 0x80200006 without a
  // connection.
  EXPECT_EQ(session_.ClaimSession(0), S_OK);

  // A connection that refuses its session: the layer's code, translated.
  ComPtr<FakeConnection> refusing = MakeFake<FakeConnection>(layer_);
  refusing->getSessionResult = Code(0x8004351D);
  EXPECT_EQ(session_.Connect(1, refusing->Unknown()), Code(0x80100023));
  EXPECT_FALSE(session_.IsSubscribed());
  // 7 is the fixed cookie that the fake session hands out. The check follows without waiting for
  // the release thread, so a failing Connect must unsubscribe before it returns.
  EXPECT_EQ(layer_->Unsubscribed(), std::vector<DWORD>{7}) << "the old session is dropped";

  // An object that is no connection, and a session that refuses the subscriber.
  EXPECT_EQ(session_.Connect(1, device_->Unknown()), Code(0x80100010));
  layer_->subscribeResult = Code(0x80043407);
  EXPECT_EQ(session_.Connect(1, connection_->Unknown()), Code(0x80100010));
  EXPECT_FALSE(session_.IsSubscribed());
}

TEST_F(DeviceSessionTest, ConnectStartsTheCountersAgain) {
  ConnectPhone();
  owner_.levelOne = true;
  // Two packages sent; the second one's link failure is not the "first package" one.
  for (int i = 0; i < 2; ++i) {
    // The completion arrives inside the layer's command call, before that call returns.
    // SendPackage must therefore have claimed the session and be ready for the event before it
    // sends, or it would miss its own completion.
    layer_->onCommand = [this](const test_support::FakeCommand&) {
      layer_->Complete(kSend, 3, S_OK);
      return S_OK;
    };
    const BYTE b[1] = {1};
    ASSERT_EQ(session_.SendPackage(1, b, 0), S_OK);
  }
  EXPECT_EQ(session_.Counters().sentCount, 2u);
  ASSERT_EQ(session_.Connect(1, connection_->Unknown()), S_OK);
  EXPECT_EQ(session_.Counters().sentCount, 0u);
}

TEST_F(DeviceSessionTest, SetDeviceAndGetInfo) {
  // A missing id, an empty id or a missing object fails with the same code and leaves nothing
  // stored, not even the valid id of the third row. The accepted row stands last because the
  // checks after the loop need its device.
  struct Case {
    const char16_t* id;
    bool withObject;
    HRESULT expected;
    bool idKept;
  };
  const Case cases[] = {
      {nullptr, true, Code(0x80100013), false},
      {u"", true, Code(0x80100013), false},
      {u"3540001", false, Code(0x80100013), false},
      {u"3540001", true, S_OK, true},
  };
  for (const Case& c : cases) {
    platform::Bstr id;
    if (c.id != nullptr) id = platform::Bstr(c.id);
    EXPECT_EQ(session_.SetDevice(id.get(), c.withObject ? device_->Unknown() : nullptr),
              c.expected);
    EXPECT_EQ(session_.DeviceId().empty(), !c.idKept);
  }
  EXPECT_TRUE(session_.DeviceConnection());
  // An object that is no device connection: the id stays, the connection goes.
  EXPECT_EQ(session_.SetDevice(platform::Bstr(u"3540002").get(), connection_->Unknown()),
            Code(0x80100010));
  EXPECT_EQ(session_.DeviceId(), u"3540002");
  EXPECT_FALSE(session_.DeviceConnection());

  // Each output is optional, and a null pointer skips that value. The third value goes from 3 to 2
  // while a ConML session is active.
  EXPECT_EQ(session_.GetInfo(nullptr, nullptr, nullptr), S_OK);
  DWORD a = 0, b = 0, c = 0;
  EXPECT_EQ(session_.GetInfo(&a, &b, &c), S_OK);
  EXPECT_EQ((std::vector<DWORD>{a, b, c}), (std::vector<DWORD>{6, 1, 3}));
  session_.SetConnMLSessionActive(true);
  EXPECT_EQ(session_.GetInfo(nullptr, nullptr, &c), S_OK);
  EXPECT_EQ(c, 2u);
}

TEST_F(DeviceSessionTest, ClaimRulesAndTheReleaseThread) {
  EXPECT_EQ(session_.ClaimSession(1), Code(0x80200006)) << "not connected";
  ConnectPhone();
  // A claim of 2 is a command that expects an answer, 1 one that expects none. While either is
  // held, every further claim is refused, including the 0 that only probes.
  EXPECT_EQ(session_.ClaimSession(2), S_OK);
  EXPECT_EQ(session_.ClaimSession(1), Code(0x80200005));
  EXPECT_EQ(session_.ClaimSession(0), Code(0x80200005));
  // A failure that keeps the subscription only ends the command.
  EXPECT_EQ(session_.EndSessionUse(Code(0x80100011), false), S_OK);
  EXPECT_TRUE(session_.IsSubscribed());
  EXPECT_EQ(session_.ClaimSession(1), S_OK);
  // A lost connection drops it: the release thread unsubscribes and gives the connection up.
  EXPECT_EQ(session_.EndSessionUse(Code(0x80200006), false), S_OK);
  EXPECT_FALSE(session_.IsSubscribed());
  EXPECT_TRUE(session_.IsReleasePending());
  EXPECT_EQ(session_.ClaimSession(1), Code(0x80200006));
  EXPECT_EQ(session_.CheckSession(), Code(0x80200006));
  // The subscription counts as gone at once, but the unsubscribing and the giving up happen on
  // another thread, so the layer's records can be checked only after this wait.
  EXPECT_TRUE(session_.WaitForReleaseThread(RealMs(10000)));
  EXPECT_FALSE(session_.IsReleasePending());
  EXPECT_EQ(layer_->Unsubscribed(), std::vector<DWORD>{7});
  EXPECT_EQ(connection_->giveUps.load(), 1);
  EXPECT_EQ(connection_->givenUpWith.load(), 2u);
}

TEST_F(DeviceSessionTest, AConnMLSessionKeepsItsConnectionWhenTheSessionIsReleased) {
  ConnectPhone();
  session_.SetConnMLSessionActive(true);
  // A failure inside a ConML session keeps the subscription, unless it is a lost connection.
  ASSERT_EQ(session_.ClaimSession(2), S_OK);
  // Goes straight to the session instead of through the layer. S_OK here means that the event was
  // accepted; the failure it reports belongs to the command.
  EXPECT_EQ(session_.OnCommandEvent(0x30, 6, Code(0x80043513), nullptr), S_OK);
  EXPECT_TRUE(session_.IsSubscribed());
  EXPECT_EQ(session_.EndDeviceSession(), S_OK);
  EXPECT_EQ(device_->ends.load(), 1);
  EXPECT_TRUE(session_.WaitForReleaseThread(RealMs(10000)));
  EXPECT_EQ(layer_->Unsubscribed(), std::vector<DWORD>{7});
  // The claim test ends with one give-up after its release; here the active ConML session leaves
  // the connection open, though the subscription is dropped in the same way.
  EXPECT_EQ(connection_->giveUps.load(), 0);
}

TEST_F(DeviceSessionTest, CompletionsOfCommandsWithAndWithoutAnswer) {
  ConnectPhone();
  struct Case {
    DWORD state;
    DWORD event;
    HRESULT code;
    bool withData;
    HRESULT result;
    bool subscribedAfter;
  };
  const Case cases[] = {
      {2, 3, S_OK, true, S_OK, true},
      {2, 3, S_OK, false, Code(0x80100010), true},  // an answer was due
      {1, 3, S_OK, false, S_OK, true},
      {2, 4, S_OK, false, Code(0x80100010), true},
      {1, 6, S_OK, false, S_OK, true},
      {1, 6, Code(0x80043407), false, Code(0x80100010), false},  // outside a ConML session
  };
  for (const Case& c : cases) {
    // Reconnects without waiting for a release thread, unlike the loop in FailedPackages. That
    // works because the one row that drops the subscription stands last.
    ASSERT_EQ(session_.Connect(1, connection_->Unknown()), S_OK);
    ASSERT_EQ(session_.ClaimSession(c.state), S_OK);
    ComPtr<FakeRequest> answer = MakeFake<FakeRequest>(Bytes(3));
    EXPECT_EQ(session_.OnCommandEvent(0x30, c.event, c.code,
                                      c.withData ? answer->Unknown() : nullptr),
              S_OK);
    EXPECT_EQ(session_.IsSubscribed(), c.subscribedAfter) << c.event;
    // The command has ended either way.
    EXPECT_EQ(session_.ClaimSession(0), c.subscribedAfter ? S_OK : Code(0x80200006));
  }
}

TEST_F(DeviceSessionTest, PackagesCarryTheirContentTypeAndBytes) {
  ConnectPhone();
  // Plays a layer that completes every command at once. The answer object is local to the reply,
  // so the session must copy its bytes or take a reference during the event.
  layer_->onCommand = [this](const test_support::FakeCommand& c) {
    if (c.operation == kReceive) {
      ComPtr<FakeRequest> answer = MakeFake<FakeRequest>(Bytes(5, 0x40));
      layer_->Complete(kReceive, 3, S_OK, answer->Unknown());
    } else {
      layer_->Complete(c.operation, 3, S_OK);
    }
    return S_OK;
  };
  owner_.contentType = u"application/vnd.syncml+xml";
  // 300 bytes make the pattern wrap: byte 255 is 0xFF and byte 256 is 0 again, so the body is
  // checked past the range of one byte.
  const std::vector<BYTE> package = Bytes(300);
  EXPECT_EQ(session_.SendPackage(300, package.data(), 0), S_OK);
  DWORD length = 0;
  BYTE* bytes = nullptr;
  EXPECT_EQ(session_.ReceivePackage(&length, &bytes), S_OK);
  ASSERT_EQ(length, 5u);
  EXPECT_EQ(std::vector<BYTE>(bytes, bytes + length), Bytes(5, 0x40));
  EXPECT_TRUE(HeapFree(GetProcessHeap(), 0, bytes)) << "the answer is a process-heap block";

  ASSERT_EQ(requests_.size(), 2u);
  EXPECT_EQ(requests_[0]->ContentType(), u"application/vnd.syncml+xml");
  EXPECT_EQ(requests_[0]->Body(), package);
  EXPECT_EQ(requests_[0]->Length(), 300u);
  EXPECT_EQ(requests_[1]->ContentType(), u"application/vnd.syncml+wbxml") << "used once only";
  EXPECT_TRUE(requests_[1]->Body().empty());
  std::vector<test_support::FakeCommand> commands = layer_->Commands();
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0].operation, kSend);
  // The layer is given 600000 ms, while the session's own wait lasts at least 610000 ms, as the
  // last test shows. The layer thus has 10000 ms to report its own time-out first.
  EXPECT_EQ(commands[0].timeoutMs, 600000u);
  EXPECT_EQ(commands[1].operation, kReceive);
  EXPECT_EQ(session_.Counters().sentCount, 1u);
  EXPECT_EQ(session_.Counters().receivedCount, 1u);
}

// How a failed package ends, by the code its completion reports.
TEST_F(DeviceSessionTest, FailedPackages) {
  // The same completion code can end differently. 0x80043408 on a package sent with `final` 1 is a
  // success that keeps the subscription, but with 0 it is a lost connection. 0x8004350E at level
  // one gives 0x80700000 on the first package and 0x80100010 once one has been sent.
  struct Case {
    const char* what;
    bool levelOne;
    int packagesBefore;  // sent well before this one
    DWORD final;
    std::uint32_t completion;
    std::uint32_t result;
    bool released;  // the subscription is dropped and the release thread runs
  };
  const Case cases[] = {
      {"last package, phone hangs up", false, 1, 1, 0x80043408, 0, false},
      {"other package, phone hangs up", false, 1, 0, 0x80043408, 0x80200006, true},
      {"level 1, first package", true, 0, 0, 0x8004350E, 0x80700000, true},
      {"level 1, second package", true, 1, 0, 0x8004350E, 0x80100010, true},
      {"own family passes", false, 0, 0, 0x80700515, 0x80700515, true},
      {"unknown code", false, 0, 0, 0x8004350D, 0x80100010, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    owner_.levelOne = c.levelOne;
    // The previous row may have started a release; it has to finish before the new Connect, or it
    // could act on the new subscription.
    ASSERT_TRUE(session_.WaitForReleaseThread(RealMs(10000)));
    // Connecting also sets the sent counter back to 0, so "first package" is judged afresh in each
    // row.
    ASSERT_EQ(session_.Connect(1, connection_->Unknown()), S_OK);
    std::atomic<int> sent{0};
    layer_->onCommand = [&](const test_support::FakeCommand&) {
      // With packagesBefore 1, the first command compares 0 with 1 and completes with event 3; the
      // second compares 1 with 1 and fails with event 6.
      const bool fails = sent++ == c.packagesBefore;
      layer_->Complete(kSend, fails ? 6 : 3, fails ? Code(c.completion) : S_OK);
      return S_OK;
    };
    const BYTE b[2] = {1, 2};
    for (int i = 0; i < c.packagesBefore; ++i) ASSERT_EQ(session_.SendPackage(2, b, 0), S_OK);
    EXPECT_EQ(static_cast<std::uint32_t>(session_.SendPackage(2, b, c.final)), c.result);
    EXPECT_EQ(session_.IsReleasePending(), c.released);
  }
}

TEST_F(DeviceSessionTest, ASecondCommandIsRefusedUntranslatedWhileOneWaits) {
  ConnectPhone();
  auto receive = Start([this] {
    DWORD length = 0;
    BYTE* bytes = nullptr;
    HRESULT hr = session_.ReceivePackage(&length, &bytes);
    HeapFree(GetProcessHeap(), 0, bytes);
    return hr;
  });
  ASSERT_TRUE(WaitForCommands(1));
  const BYTE b[1] = {1};
  // The code of the refused claim comes back unchanged, and the refusal happens before anything is
  // counted or sent, so the waiting receive keeps its claim.
  EXPECT_EQ(session_.SendPackage(1, b, 0), Code(0x80200005));
  EXPECT_EQ(session_.Counters().sentCount, 0u);
  EXPECT_EQ(layer_->CommandCount(), 1u) << "nothing reached the layer";
  // The waiting command is untouched and completes normally.
  ComPtr<FakeRequest> answer = MakeFake<FakeRequest>(Bytes(4));
  layer_->Complete(kReceive, 3, S_OK, answer->Unknown());
  receive->thread->Join();
  EXPECT_EQ(receive->result.load(), S_OK);
  EXPECT_TRUE(session_.IsSubscribed());
}

TEST_F(DeviceSessionTest, ReadPartialHandsTheBytesToTheStoreOnce) {
  // The first piece gives 8192 bytes, below the 16250 expected; the second gives 16384, and the
  // store is called. If it asks for 0, the read stops there. If it asks for 30000, collecting goes
  // on through 24576 to 32768, the first total that reaches it, and the store is not called again.
  struct Case {
    DWORD wantMore;       // what ItemDataChunk asks for
    DWORD collected;      // bytes handed over in the end
  };
  // 40000 bytes in pieces of 8192; 16250 expected.
  const Case cases[] = {{0, 16384}, {30000, 32768}};
  for (const Case& c : cases) {
    ASSERT_TRUE(session_.WaitForReleaseThread(RealMs(10000)));
    ConnectPhone();
    TestCallback callback;
    callback.wantMore = c.wantMore;
    DWORD length = 0;
    BYTE* bytes = nullptr;
    auto read = Start([&] {
      return session_.ReadPartial(u"C:\\Data", nullptr, 300000, &callback, 16250, &length,
                                  &bytes, 0);
    });
    // Pieces may flow only once the command has reached the layer; before that, no read is waiting
    // to collect them.
    ASSERT_TRUE(WaitForCommands(1));
    // Act as the layer: stream the pieces until the store stops the read, then end it.
    const std::vector<BYTE> all = Bytes(40000);
    for (std::size_t sent = 0; sent < all.size();) {
      const std::size_t n = std::min<std::size_t>(8192, all.size() - sent);
      ComPtr<IStream> piece =
          StreamOver(std::vector<BYTE>(all.begin() + sent, all.begin() + sent + n));
      sent += n;
      // The subscriber's answer is the only stop signal the layer gets: 0x80100020 means that
      // enough bytes have been collected.
      if (layer_->Complete(kPartial, 7, S_OK, piece.get()) == Code(0x80100020)) break;
    }
    // An event 7 without data, carrying 0x202, closes the stream and lets the blocked read return.
    layer_->Complete(kPartial, 7, 0x202, nullptr);
    read->thread->Join();
    EXPECT_EQ(read->result.load(), S_OK);
    EXPECT_EQ(callback.chunks.load(), 1);
    EXPECT_EQ(callback.chunkLength.load(), 16384u);
    ASSERT_EQ(length, c.collected);
    EXPECT_EQ(std::vector<BYTE>(bytes, bytes + length),
              std::vector<BYTE>(all.begin(), all.begin() + length));
    HeapFree(GetProcessHeap(), 0, bytes);
    // A late piece reaches nobody.
    EXPECT_EQ(layer_->Complete(kPartial, 7, S_OK, StreamOver(Bytes(10)).get()), S_OK);
    EXPECT_EQ(callback.chunks.load(), 1);
    EXPECT_TRUE(session_.IsSubscribed());
    // A new layer starts with no commands, so WaitForCommands(1) cannot be satisfied by the
    // previous round's read. The connection is rebuilt with it because it holds the session it
    // hands out.
    layer_ = MakeFake<FakeSession>();
    connection_ = MakeFake<FakeConnection>(layer_);
  }
}

// The poll limits of a ConML request whose answer never comes, on a fast clock.
TEST_F(DeviceSessionTest, ConmlRequestsGiveUpAfterTheirPolls) {
  PlatformSetClockSpeed(4000);
  // A poll lasts 10000 ms, so 62 polls make 620000 ms. A callback that cancels does not end the
  // request at once: it is asked 65 times, 650000 ms in all, and then its own code is returned
  // instead of the time-out's.
  struct Case {
    const char* what;
    bool withCallback;
    HRESULT callbackResult;
    int polls;
    HRESULT result;
  };
  const Case cases[] = {
      {"no callback", false, S_OK, 62, Code(0x80100022)},
      {"callback well", true, S_OK, 62, Code(0x80100022)},
      {"callback cancels", true, Code(0x80100020), 65, Code(0x80100020)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(session_.WaitForReleaseThread(RealMs(10000)));
    ConnectPhone();
    owner_.cancels = 0;
    TestCallback callback;
    callback.progressResult = c.callbackResult;
    const ULONGLONG start = GetTickCount64();
    // Can run on the test's own thread, because no reply is scripted and only the request's poll
    // limit ends it.
    HRESULT hr = session_.SendRequest(u"C:\\Data", nullptr, 0x30, 300000,
                                      c.withCallback ? &callback : nullptr, nullptr, nullptr, 0,
                                      nullptr, 0);
    const ULONGLONG waited = GetTickCount64() - start;
    EXPECT_EQ(hr, c.result);
    EXPECT_GE(waited, c.polls * 10000ull);
    // Allows one more poll plus some real time for scheduling: 62 polls must end below 630000 ms
    // plus that slack.
    EXPECT_LT(waited, (c.polls + 1) * 10000ull + RealMs(2000));
    if (c.withCallback) {
      EXPECT_EQ(callback.reports.load(), c.polls);
      EXPECT_EQ(callback.lastKind.load(), 0x10000000u);
    }
    EXPECT_GE(owner_.cancels.load(), 1);
    EXPECT_TRUE(session_.IsSubscribed()) << "a time-out keeps the subscription";
    EXPECT_EQ(session_.ClaimSession(0), S_OK) << "and ends the command";
  }
}

TEST_F(DeviceSessionTest, ConmlRequestsEndWhenTheAccessHandlerStops) {
  ConnectPhone();
  auto request = Start([this] {
    DWORD length = 0;
    BYTE* answer = nullptr;
    return session_.SendRequest(u"C:\\Data", nullptr, 0x30, 300000, nullptr, &length, &answer,
                                0, nullptr, 0);
  });
  ASSERT_TRUE(WaitForCommands(1));
  // The request has no completion to wait for, so only this event can end it early. It ends with
  // the lost-connection code, which drops the subscription, unlike a time-out.
  SetEvent(owner_.stop);
  request->thread->Join();
  EXPECT_EQ(request->result.load(), Code(0x80200006));
  EXPECT_TRUE(session_.IsReleasePending()) << "the subscription went with it";
}

TEST_F(DeviceSessionTest, ConmlAnswersFollowTheRemainder) {
  ConnectPhone();
  layer_->onCommand = [this](const test_support::FakeCommand& c) {
    ComPtr<FakeRequest> answer = MakeFake<FakeRequest>(Bytes(4, 0x10));
    // Operation 0x22 completes without data and still succeeds, so the missing answer is no error
    // for it.
    layer_->Complete(c.operation, 3, S_OK, c.operation == 0x22 ? nullptr : answer->Unknown());
    return S_OK;
  };
  const BYTE remainder[3] = {0xA, 0xB, 0xC};
  DWORD length = 0;
  BYTE* answer = nullptr;
  ASSERT_EQ(session_.SendRequest(u"C:\\Data", nullptr, 0x30, 300000, nullptr, &length, &answer,
                                 3, remainder, 0),
            S_OK);
  // The 3 remainder bytes come first and the 4 answer bytes follow, 7 in one block that the caller
  // frees.
  EXPECT_EQ(std::vector<BYTE>(answer, answer + length),
            (std::vector<BYTE>{0xA, 0xB, 0xC, 0x10, 0x11, 0x12, 0x13}));
  HeapFree(GetProcessHeap(), 0, answer);
  // A command without answer completes with nothing to hand over.
  EXPECT_EQ(session_.SendRequest(u"C:\\Data", nullptr, 0x22, 300000, nullptr, nullptr, nullptr,
                                 0, nullptr, 0),
            S_OK);
  // A refusal of the layer is translated with the command's operation.
  layer_->onCommand = [](const test_support::FakeCommand&) { return Code(0x80043512); };
  EXPECT_EQ(session_.SendRequest(nullptr, nullptr, 0x41, 0, nullptr, nullptr, nullptr, 0,
                                 nullptr, 0),
            Code(0x80500005));
}

TEST_F(DeviceSessionTest, AbortSessionCommand) {
  // The argument is checked before the connection: a non-zero value gets its own code even though
  // there is no session yet.
  EXPECT_EQ(session_.AbortSessionCommand(1), Code(0x80100013));
  EXPECT_EQ(session_.AbortSessionCommand(0), Code(0x80100010)) << "no session";
  ConnectPhone();
  EXPECT_EQ(session_.AbortSessionCommand(0), Code(0x80100021)) << "no command runs";
  ASSERT_EQ(session_.ClaimSession(1), S_OK);
  // Keeps the claimed command running after an accepted abort, so that it can be aborted again
  // with another scripted result.
  layer_->abortCompletes = false;
  layer_->abortResult = Code(0x80043410);
  EXPECT_EQ(session_.AbortSessionCommand(0), Code(0x80100021)) << "translated";
  layer_->abortResult = S_OK;
  EXPECT_EQ(session_.AbortSessionCommand(0), S_OK);
  // The three calls refused earlier did not reach the layer; only the two made during a command
  // count.
  EXPECT_EQ(layer_->Aborts(), 2);
}

TEST_F(DeviceSessionTest, QueryBusy) {
  EXPECT_EQ(session_.QueryBusy(3, 0), Code(0x80100024));
  EXPECT_EQ(session_.QueryBusy(1, 0), S_OK);
  // From here on a synchronisation seems to be running, yet kind 2 reports busy only once the
  // session is subscribed.
  ResetEvent(owner_.done);
  EXPECT_EQ(session_.QueryBusy(2, 0), S_OK) << "not subscribed";
  ConnectPhone();
  const ULONGLONG start = GetTickCount64();
  EXPECT_EQ(session_.QueryBusy(2, 0), Code(0x80043214));
  EXPECT_LT(GetTickCount64() - start, 5000u) << "mode 0 does not wait";
  // Mode 2 waits for the synchronisation to end.
  TestThread finisher([this] {
    Sleep(2000);
    SetEvent(owner_.done);
  });
  EXPECT_EQ(session_.QueryBusy(2, 2), S_OK);
  ResetEvent(owner_.done);
  // Nobody signals `done` this time, so the wait runs out and the session is reported busy.
  EXPECT_EQ(session_.QueryBusy(2, 2), Code(0x80043214));
  // `start` was taken before the first busy query, so this lower bound covers all the calls since
  // then.
  EXPECT_GE(GetTickCount64() - start, 10000u);
}

TEST_F(DeviceSessionTest, DisconnectAbortsARunningCommand) {
  ConnectPhone();
  auto send = Start([this] {
    const BYTE b[1] = {1};
    return session_.SendPackage(1, b, 0);
  });
  ASSERT_TRUE(WaitForCommands(1));
  // The fake answers the abort with event 4 from inside the Abort call, which frees the blocked
  // SendPackage; Disconnect can then finish without reporting a running command.
  EXPECT_EQ(session_.Disconnect(), S_OK);
  send->thread->Join();
  EXPECT_EQ(send->result.load(), Code(0x80100020)) << "the aborted package";
  EXPECT_EQ(layer_->Aborts(), 1);
  EXPECT_FALSE(session_.IsSubscribed());
  ASSERT_TRUE(session_.WaitForReleaseThread(RealMs(10000)));
  EXPECT_FALSE(layer_->HasSubscriber());
  EXPECT_EQ(connection_->giveUps.load(), 1);

  // A command that does not end, whether the abort is refused or accepted without effect:
  // Disconnect reports it (after 50000 ms for an accepted abort) and disconnects all the same.
  PlatformSetClockSpeed(2000);
  for (bool accepted : {false, true}) {
    ASSERT_TRUE(session_.WaitForReleaseThread(RealMs(10000)));
    ASSERT_EQ(session_.Connect(1, connection_->Unknown()), S_OK);
    // A bare claim stands in for a running command. No thread waits on it and nothing completes
    // it, so Disconnect finds the session still in use.
    ASSERT_EQ(session_.ClaimSession(1), S_OK);
    layer_->abortResult = accepted ? S_OK : Code(0x80043410);
    layer_->abortCompletes = false;
    const ULONGLONG start = GetTickCount64();
    EXPECT_EQ(session_.Disconnect(), Code(0x80200005));
    // Only an accepted abort is worth waiting for; after a refused one no completion is expected,
    // so no lower bound is checked.
    if (accepted) {
      EXPECT_GE(GetTickCount64() - start, 50000u);
    }
    EXPECT_FALSE(session_.IsSubscribed());
  }
  EXPECT_EQ(session_.Disconnect(), S_OK) << "nothing left to end";
}

TEST_F(DeviceSessionTest, APackageWhoseCompletionNeverComes) {
  PlatformSetClockSpeed(4000);
  ConnectPhone();
  const BYTE b[1] = {1};
  const ULONGLONG start = GetTickCount64();
  EXPECT_EQ(session_.SendPackage(1, b, 0), Code(0x80100022));
  // 610000 ms is the 600000 ms given to the layer plus 10000 ms of the session's own.
  EXPECT_GE(GetTickCount64() - start, 610000u);
  EXPECT_TRUE(session_.IsSubscribed()) << "a time-out keeps the subscription";
  EXPECT_EQ(session_.ClaimSession(0), S_OK) << "and ends the command";
}

}  // namespace
}  // namespace orbpim
