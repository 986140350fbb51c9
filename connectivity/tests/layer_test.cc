// The layer's device, connection and session objects against a scripted phone: what the
// access handler sees, on which threads, and how commands end.
#include <gtest/gtest.h>

#include "connectivity/capability.h"
#include "connectivity/layer.h"
#include "connectivity/testing/recording_handler.h"
#include "platform/text.h"

namespace {

using connectivity::PhoneAnswer;
using connectivity::PhoneRequest;
using conntest::RecordingHandler;
using platform::ComPtr;

// A phone that answers from a script and, when told to, holds a command until released.
class ScriptedLink final : public connectivity::PhoneLink {
 public:
  // The maker and version are fixed and the model is M1 unless given; the capability tests below
  // rely on these values.
  explicit ScriptedLink(std::u16string id, std::u16string model = u"M1")
      : identity_{std::move(id), std::move(model), u"Maker", u"1.0"} {}

  connectivity::PhoneIdentity Identity() const override { return identity_; }
  HRESULT Start(connectivity::LinkLostHandler onLost) override {
    std::lock_guard<std::mutex> hold(lock_);
    onLost_ = std::move(onLost);
    return S_OK;
  }
  void Close() override {
    std::lock_guard<std::mutex> hold(lock_);
    // Nothing sets this back, so a held command ends and each later Execute answers
    // CONN_E_DISCONNECTED.
    closed_ = true;
    changed_.notify_all();
  }
  HRESULT Query(const connectivity::CapabilityQuery& q,
                std::vector<std::u16string>* values) override {
    // A model value carries the device id, so a test can tell which phone was asked. Other queries
    // get their own name and field back, with "-" for a field that was not given.
    if (q.kind == connectivity::QueryKind::ModelValue) {
      *values = {u"model value of " + identity_.deviceId};
      return S_OK;
    }
    *values = {q.name, q.field.value_or(u"-")};
    return S_OK;
  }
  HRESULT OpenSession(DWORD, DWORD) override { return openResult_; }
  HRESULT EndSession() override {
    std::lock_guard<std::mutex> hold(lock_);
    ++endSessions_;
    return S_OK;
  }
  PhoneAnswer Execute(const PhoneRequest& request) override {
    std::unique_lock<std::mutex> hold(lock_);
    // Recorded before the wait, so Requests() shows a command that is still held.
    requests_.push_back(request);
    // WaitRunning looks for a value other than 0 here, so a command with the id 0 would pass for
    // no command at all.
    running_ = request.commandId;
    changed_.notify_all();
    // Without Hold the condition is true at once. A held command goes on when Hold(false), Close,
    // Lose or a Cancel of its own id comes; after 30000 ms it goes on anyway and gives the
    // scripted answer.
    orbtest::WaitUntil(changed_, hold, 30000, [&] {
      return !holding_ || closed_ || cancelled_ == request.commandId;
    });
    // Copied after the wait, so an answer set while the command is held still counts. The codes
    // below replace the scripted one, and as the cancel comes last, a command both closed and
    // cancelled ends with CONN_E_ABORTED.
    PhoneAnswer a = answer_;
    if (closed_) a.code = connectivity::CONN_E_DISCONNECTED;
    if (cancelled_ == request.commandId) a.code = connectivity::CONN_E_ABORTED;
    running_ = 0;
    return a;
  }
  void Cancel(std::uint32_t id) override {
    std::lock_guard<std::mutex> hold(lock_);
    // An id that is not running is ignored, so a cancel that comes too late cannot end the next
    // command.
    if (running_ == id) cancelled_ = id;
    changed_.notify_all();
  }

  void SetAnswer(PhoneAnswer a) {
    std::lock_guard<std::mutex> hold(lock_);
    answer_ = std::move(a);
  }
  void Hold(bool on) {
    std::lock_guard<std::mutex> hold(lock_);
    holding_ = on;
    changed_.notify_all();
  }
  // With a held command, Command returns while the phone is still busy, so tests wait here before
  // they abort the command or cut the link under it.
  bool WaitRunning() {
    std::unique_lock<std::mutex> hold(lock_);
    return orbtest::WaitUntil(changed_, hold, 10000, [&] { return running_ != 0; });
  }
  void Lose() {
    connectivity::LinkLostHandler onLost;
    {
      std::lock_guard<std::mutex> hold(lock_);
      onLost = onLost_;
      closed_ = true;
      changed_.notify_all();
    }
    // Called with lock_ released: the layer may call the link back from here, for example Close,
    // and that would deadlock on a mutex that is not recursive.
    onLost();
  }
  std::vector<PhoneRequest> Requests() {
    std::lock_guard<std::mutex> hold(lock_);
    return requests_;
  }
  int EndSessions() {
    std::lock_guard<std::mutex> hold(lock_);
    return endSessions_;
  }
  // OpenSession reads this without a lock, so a test sets it before it calls Open and not while an
  // Open is running.
  HRESULT openResult_ = S_OK;

 private:
  connectivity::PhoneIdentity identity_;
  std::mutex lock_;
  std::condition_variable changed_;
  connectivity::LinkLostHandler onLost_;
  PhoneAnswer answer_;
  bool holding_ = false;
  bool closed_ = false;
  std::uint32_t running_ = 0;
  std::uint32_t cancelled_ = 0;
  std::vector<PhoneRequest> requests_;
  int endSessions_ = 0;
};

std::vector<BYTE> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Gives each test one attached phone, DEV-1, and a handler that has already been told of it. The
// device connection is still closed; a test that needs a session calls Open first.
class LayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    link_ = std::make_shared<ScriptedLink>(u"DEV-1");
    handler_ = RecordingHandler::Create();
    ASSERT_EQ(S_OK, connectivity::AttachPhone(link_, static_cast<ISLConnection2*>(handler_.get()),
                                              &id_));
    // SetDevice comes on a thread of the layer, so it need not have happened when AttachPhone
    // returns. Without the wait, Device() could still be empty in the test.
    ASSERT_TRUE(handler_->WaitUntil([&] { return handler_->SetDevices() == 1; }));
  }
  void TearDown() override {
    // Some tests detach or lose the phone themselves, hence the check. The handler then lets go of
    // the layer's objects before the layer is shut down.
    if (connectivity::IsPhoneAttached(id_)) connectivity::DetachPhone(id_);
    handler_->Forget();
    connectivity::ShutdownLayer();
  }
  // Opens the device connection as the sync worker does.
  void Open() {
    auto device = handler_->Device();
    ASSERT_TRUE(device);
    ASSERT_EQ(S_OK, device->Open(id_.c_str(), 0, 0, 0, 0));
    // Needs no wait, because Connect has run on the handler by the time the device's Open returns.
    ASSERT_TRUE(handler_->Session());
  }

  std::shared_ptr<ScriptedLink> link_;
  ComPtr<RecordingHandler> handler_;
  std::u16string id_;
};

TEST_F(LayerTest, AttachAnnouncesTheDeviceOnALayerThread) {
  EXPECT_EQ(u"DEV-1", id_);
  EXPECT_EQ(u"DEV-1", handler_->DeviceId());
  EXPECT_NE(std::this_thread::get_id(), handler_->SetDeviceThread());
  auto device = handler_->Device();
  ASSERT_TRUE(device);
  ComPtr<IDeviceSessionControl> control;
  // The object announced through SetDevice must offer the session control as well as the device
  // connection.
  EXPECT_EQ(S_OK, device.As(&control));
  EXPECT_TRUE(connectivity::IsPhoneAttached(u"DEV-1"));
  // The same phone cannot be attached twice.
  EXPECT_EQ(connectivity::CONN_E_INVALID_ARG,
            connectivity::AttachPhone(link_, static_cast<ISLConnection2*>(handler_.get()), nullptr));
}

TEST_F(LayerTest, OpenCallsConnectBeforeItReturns) {
  auto device = handler_->Device();
  // A wrong or null id is refused before the handler hears of it, which is why the count is still
  // 0 below and exactly 1 after the real Open.
  EXPECT_EQ(connectivity::CONN_E_UNKNOWN_DEVICE, device->Open(u"OTHER", 0, 0, 0, 0));
  EXPECT_EQ(connectivity::CONN_E_UNKNOWN_DEVICE, device->Open(nullptr, 0, 0, 0, 0));
  EXPECT_EQ(0, handler_->Connects());
  Open();
  EXPECT_EQ(1, handler_->Connects());
  EXPECT_EQ(1u, handler_->ConnectType());
  EXPECT_NE(std::this_thread::get_id(), handler_->ConnectThread());
}

TEST_F(LayerTest, OpenGivesThePhonesKeepOpenAnswer) {
  // S_FALSE is a success code, so only an exact comparison shows that Open passes it on and does
  // not turn it into S_OK. The failure code after it must come through unchanged too.
  link_->openResult_ = S_FALSE;
  EXPECT_EQ(S_FALSE, handler_->Device()->Open(id_.c_str(), 1, 2, 0, 0));
  link_->openResult_ = connectivity::CONN_E_LINK_DATA_REFUSED;
  EXPECT_EQ(connectivity::CONN_E_LINK_DATA_REFUSED, handler_->Device()->Open(id_.c_str(), 1, 2, 0, 0));
}

TEST_F(LayerTest, CommandCompletesOnAnotherThreadWithItsAnswer) {
  Open();
  // The last value is the piece size; with 0 the whole answer comes in the single completion
  // event.
  link_->SetAnswer({S_OK, Bytes("package"), 0});
  auto request = conntest::MakeRequest("", connectivity::kSyncmlContentType);
  ASSERT_EQ(S_OK, handler_->Session()->Command(connectivity::kOpReceivePackage, request.get(), 0,
                                               600000));
  ASSERT_TRUE(handler_->WaitForEnd());
  const auto events = handler_->Events();
  ASSERT_EQ(1u, events.size());
  EXPECT_EQ(connectivity::kOpReceivePackage, events[0].operation);
  EXPECT_EQ(connectivity::kEventCompleted, events[0].event);
  EXPECT_EQ(S_OK, events[0].code);
  EXPECT_EQ(Bytes("package"), events[0].data);
  EXPECT_NE(std::this_thread::get_id(), events[0].thread);
  // The phone saw the request as it was made, with its time-out.
  const auto seen = link_->Requests();
  ASSERT_EQ(1u, seen.size());
  EXPECT_EQ(u"application/vnd.syncml+wbxml", seen[0].contentType);
  EXPECT_EQ(600000u, seen[0].timeoutMs);
}

TEST_F(LayerTest, ConmlCommandSendsNameTargetAndBodyAndPutsTheAnswerInTheRequest) {
  Open();
  link_->SetAnswer({S_OK, Bytes("<Capability/>"), 0});
  // A command name is 8-bit text with binary parameters, padded to an even length.
  const std::string name("SYNC: CloseStore", 16);
  // MakeRequest states a length of 10 for these bytes. Lowering it to 4 afterwards leaves the
  // stored body alone, but the phone gets just "0123".
  const std::vector<BYTE> body = Bytes("0123456789");
  auto request = conntest::MakeRequest(name, connectivity::kConmlContentType, body);
  request->SetLength(4);  // only the stated length goes out
  ASSERT_EQ(S_OK, handler_->Session()->ConmlCommand(connectivity::kOpCapability, u"C:\\Data",
                                                    request.get(), 0x81, 300000));
  ASSERT_TRUE(handler_->WaitForEnd());
  const auto seen = link_->Requests();
  ASSERT_EQ(1u, seen.size());
  EXPECT_EQ(std::vector<BYTE>(name.begin(), name.end()), seen[0].name);
  EXPECT_EQ(u"C:\\Data", seen[0].target);
  EXPECT_EQ(Bytes("0123"), seen[0].body);
  EXPECT_EQ(0x81u, seen[0].flags);
  // The same request object now holds the phone's answer in place of the body that was sent, so it
  // is read only after the command has ended.
  EXPECT_EQ(Bytes("<Capability/>"), conntest::ReadData(request.get()));
}

TEST_F(LayerTest, OneCommandAtATime) {
  Open();
  // Set before the first command, which could otherwise be over before the second is tried, and
  // then nothing would be refused.
  link_->Hold(true);
  auto session = handler_->Session();
  ASSERT_EQ(S_OK, session->Command(connectivity::kOpSessionProbe, nullptr, 0, 4000));
  ASSERT_TRUE(link_->WaitRunning());
  EXPECT_EQ(connectivity::CONN_E_COMMAND_RUNNING,
            session->Command(connectivity::kOpSessionHold, nullptr, 0, 3000));
  link_->Hold(false);
  ASSERT_TRUE(handler_->WaitForEnd());
  // Once the first has completed, the next is accepted.
  handler_->ClearEvents();
  EXPECT_EQ(S_OK, session->Command(connectivity::kOpSessionHold, nullptr, 0, 3000));
  // WaitForEnd looks through all recorded events, so without the ClearEvents above it would return
  // at once on the end of the first command.
  ASSERT_TRUE(handler_->WaitForEnd());
  EXPECT_EQ(connectivity::kEventCompleted, handler_->Events().at(0).event);
}

TEST_F(LayerTest, AbortEndsTheRunningCommandWithEvent4) {
  Open();
  auto session = handler_->Session();
  // Has to come before any command is started, since it checks the code for an abort with nothing
  // to abort.
  EXPECT_EQ(connectivity::CONN_E_NO_COMMAND, session->Abort(0, 0));
  link_->Hold(true);
  ASSERT_EQ(S_OK, session->Command(connectivity::kOpReceivePackage, nullptr, 0, 600000));
  // The phone must be busy with the command first, because ScriptedLink ignores a cancel for an id
  // that is not running.
  ASSERT_TRUE(link_->WaitRunning());
  EXPECT_EQ(S_OK, session->Abort(0, 0));
  ASSERT_TRUE(handler_->WaitForEnd());
  // An aborted receive brings no pieces, so its end is the first event recorded.
  const auto e = handler_->Events().at(0);
  EXPECT_EQ(connectivity::kEventAborted, e.event);
  EXPECT_EQ(connectivity::CONN_E_ABORTED, e.code);
  EXPECT_FALSE(e.hasData);
}

TEST_F(LayerTest, FailedCommandCompletesWithEvent6AndThePhonesCode) {
  Open();
  // The phone itself reports the failure here. The layer marks it with its own event, distinct
  // from that of an abort, and passes the code on as it is.
  link_->SetAnswer({connectivity::CONN_E_LINK_VERSION_MISMATCH, {}, 0});
  ASSERT_EQ(S_OK, handler_->Session()->Command(connectivity::kOpSendPackage, nullptr, 0, 1000));
  ASSERT_TRUE(handler_->WaitForEnd());
  const auto e = handler_->Events().at(0);
  EXPECT_EQ(connectivity::kEventFailed, e.event);
  EXPECT_EQ(connectivity::CONN_E_LINK_VERSION_MISMATCH, e.code);
}

TEST_F(LayerTest, PartialReadStreamsPiecesAndEndsWith0x202) {
  Open();
  std::vector<BYTE> file(20000);
  // The cast keeps the low byte, so the pattern repeats every 256 bytes. As 6000 is no multiple of
  // 256, pieces that were swapped or sent twice would show up when the joined bytes are compared.
  for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<BYTE>(i);
  link_->SetAnswer({S_OK, file, 6000});
  auto request = conntest::MakeRequest("a", {});
  ASSERT_EQ(S_OK, handler_->Session()->ConmlCommand(connectivity::kOpPartialRead, u"C:\\Data",
                                                    request.get(), 0, 300000));
  ASSERT_TRUE(handler_->WaitForEnd());
  const auto events = handler_->Events();
  ASSERT_EQ(5u, events.size());  // 6000, 6000, 6000, 2000, end
  std::vector<BYTE> joined;
  // Joined in the order of arrival. The fifth event only marks the end and has no bytes to add.
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(connectivity::kEventPiece, events[i].event);
    EXPECT_EQ(S_OK, events[i].code);
    joined.insert(joined.end(), events[i].data.begin(), events[i].data.end());
  }
  EXPECT_EQ(file, joined);
  EXPECT_EQ(connectivity::kEventPiece, events[4].event);
  EXPECT_EQ(connectivity::kCodeEndOfData, events[4].code);
  EXPECT_FALSE(events[4].hasData);
}

TEST_F(LayerTest, PartialReadStopsWhenTheReceiverHasEnough) {
  Open();
  link_->SetAnswer({S_OK, std::vector<BYTE>(40000, 7), 8000});
  // The limit lies between two pieces (16000) and three (24000), so the handler refuses the third.
  // Unstopped, the 40000 bytes would make five pieces and an end, six events in all.
  handler_->StopPiecesAfter(16250);
  auto request = conntest::MakeRequest("a", {});
  ASSERT_EQ(S_OK, handler_->Session()->ConmlCommand(connectivity::kOpPartialRead, u"C:\\Data",
                                                    request.get(), 0, 300000));
  ASSERT_TRUE(handler_->WaitForEnd());
  const auto events = handler_->Events();
  ASSERT_EQ(4u, events.size());  // 8000, 8000, 8000 (16250 reached), end
  // A receiver that stops early still gets the normal end of data, not an abort or a failure.
  EXPECT_EQ(connectivity::kCodeEndOfData, events.back().code);
}

TEST_F(LayerTest, RefusedCommandsGiveTheirCodeAndNoEvent) {
  Open();
  // Kept in a local variable because Forget empties the handler's own pointer, and the last
  // command needs the session after that.
  auto session = handler_->Session();
  // ConmlCommand needs a request object. Command takes a null one in other tests, but refuses it
  // here, where the third argument is 1 and not 0.
  EXPECT_EQ(connectivity::CONN_E_INVALID_ARG,
            session->ConmlCommand(connectivity::kOpConmlCommand, u"C:\\Data", nullptr, 0, 100));
  EXPECT_EQ(connectivity::CONN_E_INVALID_ARG,
            session->Command(connectivity::kOpSessionProbe, nullptr, 1, 100));
  // Without a subscriber there is nobody to complete to.
  handler_->Forget();
  EXPECT_EQ(connectivity::CONN_E_NOT_SUBSCRIBED,
            session->Command(connectivity::kOpSessionProbe, nullptr, 0, 100));
  EXPECT_TRUE(handler_->Events().empty());
}

TEST_F(LayerTest, GivingUpTheConnectionClosesTheSession) {
  Open();
  auto session = handler_->Session();
  ComPtr<IConnectionControl> control;
  // Taken from the connection that the handler was given in Connect, so the control acts on the
  // session opened above.
  ASSERT_EQ(S_OK, handler_->Connection().As(&control));
  link_->Hold(true);
  ASSERT_EQ(S_OK, session->Command(connectivity::kOpReceivePackage, nullptr, 0, 600000));
  ASSERT_TRUE(link_->WaitRunning());
  // The refused call must leave the session open and the command held; it is GiveUp(2) that ends
  // both.
  EXPECT_EQ(connectivity::CONN_E_INVALID_ARG, control->GiveUp(1));
  EXPECT_EQ(S_OK, control->GiveUp(2));
  ASSERT_TRUE(handler_->WaitForEnd());
  EXPECT_EQ(connectivity::CONN_E_DISCONNECTED, handler_->Events().at(0).code);
  EXPECT_EQ(1, link_->EndSessions());
  // Pointers from before stay callable after the session is closed, but they answer
  // CONN_E_DISCONNECTED and do not open it again.
  EXPECT_EQ(connectivity::CONN_E_DISCONNECTED,
            session->Command(connectivity::kOpSessionProbe, nullptr, 0, 100));
  ComPtr<IConnection> connection;
  ASSERT_EQ(S_OK, handler_->Connection().As(&connection));
  ComPtr<IUnknown> again;
  EXPECT_EQ(connectivity::CONN_E_DISCONNECTED, connection->GetSession(4, again.put()));
  EXPECT_EQ(S_OK, control->GiveUp(2));  // twice is fine
  // The next open makes a new session and calls Connect again.
  Open();
  // The phone stayed attached throughout, so the same handler is connected a second time without a
  // new SetDevice.
  EXPECT_EQ(2, handler_->Connects());
}

TEST_F(LayerTest, EndDeviceSessionClosesTheSession) {
  Open();
  ComPtr<IDeviceSessionControl> control;
  // This control comes from the device object, while GiveUp belongs to the connection; both close
  // the session.
  ASSERT_EQ(S_OK, handler_->Device().As(&control));
  EXPECT_EQ(S_OK, control->EndDeviceSession());
  EXPECT_EQ(connectivity::CONN_E_DISCONNECTED,
            handler_->Session()->Command(connectivity::kOpSessionProbe, nullptr, 0, 100));
  EXPECT_EQ(S_OK, control->EndDeviceSession());  // nothing open: still fine
  // The second call found no open session, so the phone was told just once.
  EXPECT_EQ(1, link_->EndSessions());
}

TEST_F(LayerTest, LostLinkFailsTheCommandAndDisconnects) {
  Open();
  link_->Hold(true);
  ASSERT_EQ(S_OK,
            handler_->Session()->Command(connectivity::kOpReceivePackage, nullptr, 0, 600000));
  ASSERT_TRUE(link_->WaitRunning());
  link_->Lose();
  // The end of the command and the Disconnect may come in either order, so each has its own wait.
  ASSERT_TRUE(handler_->WaitUntil([&] { return handler_->Disconnects() == 1; }));
  ASSERT_TRUE(handler_->WaitForEnd());
  EXPECT_EQ(connectivity::CONN_E_DISCONNECTED, handler_->Events().at(0).code);
  EXPECT_FALSE(connectivity::IsPhoneAttached(id_));
  // Disconnect drops the recorder's device, so Device() can be empty here and Open could not be
  // called through it; the expected code then takes the place of the call.
  EXPECT_EQ(connectivity::CONN_E_DISCONNECTED, handler_->Device()
                                                   ? handler_->Device()->Open(id_.c_str(), 0, 0, 0, 0)
                                                   : connectivity::CONN_E_DISCONNECTED);
}

TEST_F(LayerTest, DetachDisconnects) {
  Open();
  EXPECT_EQ(S_OK, connectivity::DetachPhone(id_));
  // Read without a wait, because DetachPhone calls Disconnect before it returns, unlike the loss
  // of a link above.
  EXPECT_EQ(1, handler_->Disconnects());
  EXPECT_FALSE(connectivity::IsPhoneAttached(id_));
  EXPECT_EQ(connectivity::CONN_E_UNKNOWN_DEVICE, connectivity::DetachPhone(id_));
}

TEST_F(LayerTest, CapabilityServiceAsksThePhoneOfTheDeviceId) {
  // There is no Open in this test: the query finds an attached phone by its id and needs no
  // session.
  ComPtr<IDeviceCapabilityQuery> query;
  ASSERT_EQ(S_OK, connectivity::CreateLayerObject(CLSID_DeviceCapabilityService,
                                                  IID_IDeviceCapabilityQuery, query.put_void()));
  platform::SafeArrayPtr values;
  ASSERT_EQ(S_OK, query->QueryDeviceValues(u"DEV-1", u"MOSA", nullptr, nullptr, nullptr, nullptr,
                                           u"Version", values.put()));
  std::vector<std::u16string> texts;
  ASSERT_EQ(S_OK, platform::ReadStringArray(values.get(), texts));
  // ScriptedLink echoes the name and the field, so this shows that both arguments reached the
  // phone.
  EXPECT_EQ((std::vector<std::u16string>{u"MOSA", u"Version"}), texts);
  EXPECT_EQ(connectivity::CONN_E_UNKNOWN_DEVICE,
            query->QueryDeviceValues(u"NOPE", u"MOSA", nullptr, nullptr, nullptr, nullptr,
                                     u"Version", values.put()));
  // Here texts serves only as a pointer that is not null, for an argument that has to be null.
  EXPECT_EQ(E_INVALIDARG, query->QueryDeviceValues(u"DEV-1", u"MOSA", nullptr, nullptr, nullptr,
                                                   &texts, u"Version", values.put()));
  // Must match the maker in the identity that ScriptedLink reports.
  EXPECT_EQ(S_OK, query->LoadManufacturerData(u"Maker"));
  EXPECT_EQ(connectivity::CONN_E_NO_VALUE, query->LoadManufacturerData(u"Other"));
}

TEST_F(LayerTest, ModelKeySelectsThePhone) {
  // Has the same model, M1, as the first phone, so only the device id in the key can tell them
  // apart.
  auto second = std::make_shared<ScriptedLink>(u"DEV-2");
  auto handler2 = RecordingHandler::Create();
  ASSERT_EQ(S_OK, connectivity::AttachPhone(second, static_cast<ISLConnection2*>(handler2.get()),
                                            nullptr));
  ComPtr<IDeviceCapabilityService> service;
  ASSERT_EQ(S_OK, connectivity::CreateLayerObject(CLSID_DeviceCapabilityService,
                                                  IID_IDeviceCapabilityService, service.put_void()));
  struct Case {
    const char16_t* key;
    HRESULT result;
    const char16_t* value;
  };
  const Case cases[] = {
      {u"M1;IMEI:DEV-2", S_OK, u"model value of DEV-2"},
      {u"M1;IMEI:DEV-1", S_OK, u"model value of DEV-1"},
      {u"M2;IMEI:DEV-1", connectivity::CONN_E_NO_VALUE, nullptr},  // another model
      {u"M1;IMEI:DEV-9", connectivity::CONN_E_NO_VALUE, nullptr},  // not attached
      {u"M9", connectivity::CONN_E_NO_VALUE, nullptr},
  };
  for (const auto& c : cases) {
    platform::Bstr value;
    EXPECT_EQ(c.result, service->ReadModelValue(c.key, u"Generation", value.put()))
        << platform::Utf16ToUtf8(c.key);
    // A case without a value expects a failure, so there is no text to compare.
    if (c.value != nullptr) {
      EXPECT_EQ(c.value, value.str());
    }
  }
  // Without a device id any phone of the model answers.
  platform::Bstr any;
  // Either phone may answer, so only the code is checked and not the value.
  EXPECT_EQ(S_OK, service->ReadModelValue(u"M1", u"Generation", any.put()));
  // TearDown detaches only the phone in id_, so the second one is detached here and its handler
  // lets go before the layer is shut down.
  EXPECT_EQ(S_OK, connectivity::DetachPhone(u"DEV-2"));
  handler2->Forget();
}

}  // namespace
