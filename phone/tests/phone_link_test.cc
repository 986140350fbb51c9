// The simulated phone behind the connectivity layer, as the access handler meets it: once in
// the test's own process and once in a process of its own, reached over the socket. Both
// must look the same.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "connectivity/capability.h"
#include "connectivity/layer.h"
#include "connectivity/remote_phone_link.h"
#include "connectivity/testing/recording_handler.h"
#include "phone/sim_phone.h"
#include "server_process.h"
#include "platform/text.h"

namespace {

using conntest::RecordingHandler;
using platform::ComPtr;

// Given both to PlatformSetClockSpeed and to the server processes that must keep pace with the
// test, so that a time-out counts the same on either side of the socket.
constexpr double kClockSpeed = 20;
// The profile loaded in process and the server's own default must both report this id, so a change
// to the default profile shows up here first.
constexpr char16_t kDefaultId[] = u"354000000000022";

// The suite's parameter: it decides in SetUp which of the fixture's phone members are filled.
enum class Where { InProcess, OwnProcess };

// Gives the low byte first and adds no terminator: u"p" (0x0070) becomes 70 00.
std::vector<BYTE> Utf16Bytes(std::u16string_view text) {
  std::vector<BYTE> out;
  for (char16_t c : text) {
    out.push_back(static_cast<BYTE>(c));
    out.push_back(static_cast<BYTE>(c >> 8));
  }
  return out;
}

// Runs each test body against one phone attached to the layer. Either sim_ is set, or server_ and
// remote_ are, and never both; Inject and TearDown choose their way by that. The bodies themselves
// talk to handler_ and the layer, so they need no knowledge of where the phone runs.
class PhoneThroughLayer : public ::testing::TestWithParam<Where> {
 protected:
  void SetUp() override {
    // Set before the phone and the layer's attachment exist, so that no wait of theirs begins at
    // another speed.
    PlatformSetClockSpeed(kClockSpeed);
    std::shared_ptr<connectivity::PhoneLink> link;
    if (GetParam() == Where::InProcess) {
      std::string error;
      ASSERT_EQ(S_OK, phone::SimPhone::FromFile(
                          *phone::FindDefaultProfile(phone::ProfilesDirectory()), &sim_, &error))
          << error;
      link = sim_;
    } else {
      server_ = std::make_unique<phonetest::ServerProcess>(std::vector<std::string>{}, kClockSpeed);
      ASSERT_GT(server_->pid(), 0);
      // The fixture keeps this link as well as handing it to the layer: Inject sends its control
      // messages over the same connection that carries the commands.
      ASSERT_EQ(S_OK, connectivity::RemotePhoneLink::Connect(server_->socket(), 10000, &remote_));
      link = remote_;
    }
    handler_ = RecordingHandler::Create();
    ASSERT_EQ(S_OK,
              connectivity::AttachPhone(link, static_cast<ISLConnection2*>(handler_.get()), &id_));
    // The layer calls SetDevice on another thread, so AttachPhone may return first. Without this
    // wait Open could find no device yet.
    ASSERT_TRUE(handler_->WaitUntil([&] { return handler_->SetDevices() == 1; }));
  }

  void TearDown() override {
    // A test that drops or silences the phone ends with it already detached, and a second detach
    // is then not expected to succeed.
    if (connectivity::IsPhoneAttached(id_)) {
      EXPECT_EQ(S_OK, connectivity::DetachPhone(id_));
    }
    handler_->Forget();
    connectivity::ShutdownLayer();
    if (server_) {
      // The layer's link is gone; a new client tells the server to end.
      std::shared_ptr<connectivity::RemotePhoneLink> control;
      // A fresh connection is needed because remote_ may be dead by now, as it is after
      // SilentPhoneIsGoneAfterOneQueryTimeOut. If even this connect fails, the request is skipped
      // and the server object is still released below.
      if (SUCCEEDED(connectivity::RemotePhoneLink::Connect(server_->socket(), 10000, &control)))
        control->Control(R"({"shutdown": true})", nullptr);
      // The control connection is closed before the server object goes away.
      control.reset();
      server_.reset();
    }
    // The speed belongs to the whole test process, so it must not leak into tests outside this
    // fixture.
    PlatformSetClockSpeed(1);
  }

  // A fault rule for the phone, wherever it runs.
  void Inject(const std::string& rule) {
    // In process the rule is parsed here and added to the phone directly. For the server the same
    // text becomes the value of a control message: {"nth": 1, "drop": true} is sent as {"inject":
    // {"nth": 1, "drop": true}}. A rule must therefore be a complete JSON object.
    if (sim_) {
      phone::FaultRule r;
      std::string error;
      ASSERT_EQ(S_OK, phone::ParseFaultRule(rule, &r, &error)) << error;
      sim_->faults().Add(r);
    } else {
      std::string reply;
      ASSERT_EQ(S_OK, remote_->Control("{\"inject\": " + rule + "}", &reply)) << reply;
    }
  }

  // Uses the device that SetDevice delivered and leaves a session in the handler for the commands.
  // It returns void because the ASSERT_ macros need that.
  void Open() {
    auto device = handler_->Device();
    ASSERT_TRUE(device);
    ASSERT_EQ(S_OK, device->Open(id_.c_str(), 0, 0, 0, 0));
    // Checked without waiting: the connect callback, though made on another thread, must have been
    // delivered by the time Open returns.
    ASSERT_EQ(1, handler_->Connects());
    ASSERT_TRUE(handler_->Session());
  }

  // Builds a request that names a file; the folder is not part of it and goes separately as the
  // command's target.
  ComPtr<IConmlRequest> FileRequest(std::u16string_view name) {
    auto r = conntest::MakeRequest({}, {});
    const auto bytes = Utf16Bytes(name);
    platform::Bstr b;
    // The name is allocated by byte count, not by characters: photo.jpg has 9 characters and gives
    // 18 bytes. Attach hands the new string to b, which frees it at the end of the method.
    b.Attach(SysAllocStringByteLen(reinterpret_cast<const char*>(bytes.data()),
                                   static_cast<UINT>(bytes.size())));
    r->SetName(b.get());
    return r;
  }

  // Set for the in-process phone alone; Inject takes a non-null value as the sign to bypass the
  // socket.
  std::shared_ptr<phone::SimPhone> sim_;
  // Null for the in-process phone, which is how TearDown knows there is no process to end.
  std::unique_ptr<phonetest::ServerProcess> server_;
  // Shared with the layer, so when the layer's connection dies, control messages over this link
  // fail too.
  std::shared_ptr<connectivity::RemotePhoneLink> remote_;
  ComPtr<RecordingHandler> handler_;
  // Filled by AttachPhone, then used to open the device and to ask whether the phone is still
  // attached.
  std::u16string id_;
};

TEST_P(PhoneThroughLayer, AttachSetsTheDeviceAndOpenConnects) {
  EXPECT_EQ(kDefaultId, id_);
  // The id must reach the caller of AttachPhone and the handler alike, as Open passes the first to
  // the device that came with the second.
  EXPECT_EQ(kDefaultId, handler_->DeviceId());
  EXPECT_NE(std::this_thread::get_id(), handler_->SetDeviceThread());
  Open();
  EXPECT_NE(std::this_thread::get_id(), handler_->ConnectThread());
}

TEST_P(PhoneThroughLayer, CommandCompletesThroughNotifyOnAnotherThread) {
  Open();
  // S_OK here says that the command was started; its outcome comes later as an event. The last
  // argument is the time-out.
  ASSERT_EQ(S_OK, handler_->Session()->Command(connectivity::kOpSessionProbe, nullptr, 0, 4000));
  ASSERT_TRUE(handler_->WaitForEnd());
  const auto e = handler_->Events().at(0);
  EXPECT_EQ(connectivity::kOpSessionProbe, e.operation);
  EXPECT_EQ(connectivity::kEventCompleted, e.event);
  EXPECT_EQ(S_OK, e.code);
  EXPECT_NE(std::this_thread::get_id(), e.thread);
}

TEST_P(PhoneThroughLayer, CapabilityRequestAnswerIsReadByTheService) {
  Open();
  // The request starts with an empty body and the capability content type. The answer travels from
  // the phone into that body, and from there into the service, which picks out model and
  // manufacturer.
  auto request = conntest::MakeRequest({}, connectivity::kCapabilityContentType);
  ASSERT_EQ(S_OK, handler_->Session()->ConmlCommand(connectivity::kOpCapability, u"C:\\Data",
                                                    request.get(), 0, 20000));
  // The body may be read only after the end event, since the command writes to it while it runs.
  ASSERT_TRUE(handler_->WaitForEnd());
  ASSERT_EQ(connectivity::kEventCompleted, handler_->Events().at(0).event);
  // The answer replaced the request's body, as the ConML session reads it.
  platform::Variant answer;
  ASSERT_EQ(S_OK, request->GetBody(answer.put()));
  ComPtr<IDeviceCapabilityAnswer> service;
  ASSERT_EQ(S_OK, connectivity::CreateLayerObject(CLSID_DeviceCapabilityService,
                                                  IID_IDeviceCapabilityAnswer, service.put_void()));
  platform::Bstr model, manufacturer;
  ASSERT_EQ(S_OK, service->ReadCapabilityAnswer(*answer.get(), model.put(), manufacturer.put(),
                                                nullptr));
  EXPECT_EQ(u"N22", model.str());
  EXPECT_EQ(u"Tandemly", manufacturer.str());
}

TEST_P(PhoneThroughLayer, PartialReadArrivesInPiecesAndEndsWith0x202) {
  Open();
  auto request = FileRequest(u"photo.jpg");
  ASSERT_EQ(S_OK, handler_->Session()->ConmlCommand(connectivity::kOpPartialRead,
                                                    u"C:\\Data\\Images", request.get(), 0, 300000));
  ASSERT_TRUE(handler_->WaitForEnd());
  const auto events = handler_->Events();
  ASSERT_EQ(6u, events.size());  // 5 pieces of the profile's 8000 bytes, then the end
  std::size_t total = 0;
  // Five full pieces of 8000 bytes make the 40000 of the file. The end is an event of its own
  // without data, so a receiver must not take the last piece for the end.
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(connectivity::kEventPiece, events[i].event);
    EXPECT_EQ(8000u, events[i].data.size());
    total += events[i].data.size();
  }
  EXPECT_EQ(40000u, total);
  EXPECT_EQ(connectivity::kCodeEndOfData, events[5].code);
  EXPECT_FALSE(events[5].hasData);

  // A receiver that has its 16250 bytes stops the transfer; the end still comes.
  handler_->ClearEvents();
  // The limit falls inside a piece: after two pieces the handler has 16000 bytes, after the third
  // 24000, which passes 16250. Three pieces and the end make the 4 events expected below.
  handler_->StopPiecesAfter(16250);
  ASSERT_EQ(S_OK, handler_->Session()->ConmlCommand(connectivity::kOpPartialRead,
                                                    u"C:\\Data\\Images", request.get(), 0, 300000));
  ASSERT_TRUE(handler_->WaitForEnd());
  ASSERT_EQ(4u, handler_->Events().size());
  EXPECT_EQ(connectivity::kCodeEndOfData, handler_->Events().back().code);

  // A file the phone does not have.
  handler_->ClearEvents();
  auto missing = FileRequest(u"none.jpg");
  ASSERT_EQ(S_OK, handler_->Session()->ConmlCommand(connectivity::kOpPartialRead,
                                                    u"C:\\Data\\Images", missing.get(), 0, 300000));
  ASSERT_TRUE(handler_->WaitForEnd());
  // The failure is the very first event, so no piece was delivered before it.
  EXPECT_EQ(connectivity::kEventFailed, handler_->Events().at(0).event);
  EXPECT_EQ(connectivity::CONN_E_NOT_FOUND, handler_->Events().at(0).code);
}

TEST_P(PhoneThroughLayer, CapabilityServiceAnswersForTheAttachedPhone) {
  // There is no Open in this test: the capability service finds the phone by its id and needs no
  // session.
  ComPtr<IDeviceCapabilityQuery> query;
  ASSERT_EQ(S_OK, connectivity::CreateLayerObject(CLSID_DeviceCapabilityService,
                                                  IID_IDeviceCapabilityQuery, query.put_void()));
  platform::Bstr manufacturer;
  ASSERT_EQ(S_OK, query->ReadDeviceValue(kDefaultId, u"Manufacturer", nullptr, manufacturer.put()));
  EXPECT_EQ(u"Tandemly", manufacturer.str());
  platform::SafeArrayPtr values;
  ASSERT_EQ(S_OK, query->QueryDeviceValues(kDefaultId, u"MOSA", nullptr, nullptr, nullptr, nullptr,
                                           u"Version", values.put()));
  std::vector<std::u16string> texts;
  ASSERT_EQ(S_OK, platform::ReadStringArray(values.get(), texts));
  EXPECT_EQ(std::vector<std::u16string>{u"2.2"}, texts);
  EXPECT_EQ(connectivity::CONN_E_NO_VALUE,
            query->QueryDeviceValues(kDefaultId, u"Radio", nullptr, nullptr, nullptr, nullptr,
                                     u"Version", values.put()));
  // The earlier query left an array in values; a query that fails must leave null there instead of
  // the old result.
  EXPECT_EQ(nullptr, values.get());
  ComPtr<IDeviceCapabilityService> service;
  // The same object also offers the service interface, reached by asking it rather than by
  // creating another.
  ASSERT_EQ(S_OK, query.As(&service));
  platform::Bstr generation;
  // This call takes model and id in one string, here N22;IMEI:354000000000022.
  ASSERT_EQ(S_OK, service->ReadModelValue((std::u16string(u"N22;IMEI:") + kDefaultId).c_str(),
                                          u"Generation", generation.put()));
  EXPECT_EQ(u"21.00", generation.str());
}

TEST_P(PhoneThroughLayer, InjectedFailureCompletesWithTheLayersCode) {
  Open();
  // Added after Open, so that nothing sent while connecting can count as the first command.
  Inject(R"({"nth": 1, "fail": "0x8004350E"})");
  auto session = handler_->Session();
  ASSERT_EQ(S_OK, session->Command(connectivity::kOpSessionProbe, nullptr, 0, 4000));
  ASSERT_TRUE(handler_->WaitForEnd());
  EXPECT_EQ(connectivity::kEventFailed, handler_->Events().at(0).event);
  EXPECT_EQ(connectivity::CONN_E_LINK_DATA_REFUSED, handler_->Events().at(0).code);
  handler_->ClearEvents();
  // The rule was meant for the first command alone, so the same probe now succeeds and the session
  // has survived the failure.
  ASSERT_EQ(S_OK, session->Command(connectivity::kOpSessionProbe, nullptr, 0, 4000));
  ASSERT_TRUE(handler_->WaitForEnd());
  EXPECT_EQ(S_OK, handler_->Events().at(0).code);
}

TEST_P(PhoneThroughLayer, TruncatedAnswerArrivesCut) {
  Open();
  // This rule selects by operation code instead of by count, and the command still completes, with
  // its data cut to 10 bytes.
  Inject(R"({"operation": "0x33", "truncateTo": 10})");
  auto request = conntest::MakeRequest({}, connectivity::kCapabilityContentType);
  ASSERT_EQ(S_OK, handler_->Session()->ConmlCommand(connectivity::kOpCapability, u"C:\\Data",
                                                    request.get(), 0, 20000));
  ASSERT_TRUE(handler_->WaitForEnd());
  EXPECT_EQ(10u, handler_->Events().at(0).data.size());
}

TEST_P(PhoneThroughLayer, SlowAnswerTimesOutOrIsAborted) {
  Open();
  Inject(R"({"nth": 1, "delayMs": 5000})");
  auto session = handler_->Session();
  // The phone would answer after 5000 ms but the command allows 1000, so the time-out wins.
  ASSERT_EQ(S_OK, session->Command(connectivity::kOpSessionProbe, nullptr, 0, 1000));
  ASSERT_TRUE(handler_->WaitForEnd(30000));
  EXPECT_EQ(connectivity::kEventFailed, handler_->Events().at(0).event);
  EXPECT_EQ(connectivity::CONN_E_TIMEOUT, handler_->Events().at(0).code);

  handler_->ClearEvents();
  Inject(R"({"nth": 1, "delayMs": 600000})");  // rules count from when they are added
  // The time-out is 10000 ms longer than the delay, so neither can end the command soon and the
  // abort must be what does.
  ASSERT_EQ(S_OK, session->Command(connectivity::kOpReceivePackage, nullptr, 0, 610000));
  // A session runs one command at a time. The second is refused by its return value and raises no
  // event, which is why the first event below is the abort.
  EXPECT_EQ(connectivity::CONN_E_COMMAND_RUNNING,
            session->Command(connectivity::kOpSessionProbe, nullptr, 0, 1000));
  EXPECT_EQ(S_OK, session->Abort(0, 0));
  ASSERT_TRUE(handler_->WaitForEnd(30000));
  EXPECT_EQ(connectivity::kEventAborted, handler_->Events().at(0).event);
}

TEST_P(PhoneThroughLayer, DroppedConnectionDisconnects) {
  Open();
  Inject(R"({"nth": 1, "drop": true})");
  ASSERT_EQ(S_OK, handler_->Session()->Command(connectivity::kOpReceivePackage, nullptr, 0, 60000));
  ASSERT_TRUE(handler_->WaitForEnd());
  EXPECT_EQ(connectivity::kEventFailed, handler_->Events().at(0).event);
  // The loss is reported twice: first as the running command's failure, then as a disconnect of
  // the handler, which may come a little later and is waited for.
  EXPECT_EQ(connectivity::CONN_E_DISCONNECTED, handler_->Events().at(0).code);
  ASSERT_TRUE(handler_->WaitUntil([&] { return handler_->Disconnects() == 1; }));
  EXPECT_FALSE(connectivity::IsPhoneAttached(id_));
}

// A phone that stops answering is given one query time-out, not one per question: the link
// is then gone, the access handler hears of it, and nothing more waits on the phone.
TEST_P(PhoneThroughLayer, SilentPhoneIsGoneAfterOneQueryTimeOut) {
  if (GetParam() == Where::InProcess) GTEST_SKIP() << "a phone in process answers at once";
  // The rule applies to questions rather than commands, and repeat keeps it in force after the
  // first.
  Inject(R"({"on": "query", "repeat": true, "delayMs": 600000})");
  ComPtr<IDeviceCapabilityQuery> query;
  ASSERT_EQ(S_OK, connectivity::CreateLayerObject(CLSID_DeviceCapabilityService,
                                                  IID_IDeviceCapabilityQuery, query.put_void()));
  platform::Bstr value;
  EXPECT_EQ(connectivity::CONN_E_TIMEOUT,
            query->ReadDeviceValue(kDefaultId, u"Manufacturer", nullptr, value.put()));
  const HRESULT next = query->ReadDeviceValue(kDefaultId, u"Model", nullptr, value.put());
  // Either code is right, depending on whether the layer has already removed the phone or still
  // knows it with a dead link.
  EXPECT_TRUE(next == connectivity::CONN_E_DISCONNECTED ||
              next == connectivity::CONN_E_UNKNOWN_DEVICE)
      << std::hex << next;
  EXPECT_EQ(connectivity::CONN_E_DISCONNECTED, remote_->Control(R"({"queryCount": true})", nullptr));
  ASSERT_TRUE(handler_->WaitUntil([&] { return handler_->Disconnects() == 1; }));
  EXPECT_FALSE(connectivity::IsPhoneAttached(id_));
  // Only the first question reached the phone.
  std::shared_ptr<connectivity::RemotePhoneLink> control;
  // The server itself still runs, so a new connection can ask it for the count that the dead link
  // can no longer fetch.
  ASSERT_EQ(S_OK, connectivity::RemotePhoneLink::Connect(server_->socket(), 10000, &control));
  std::string count;
  ASSERT_EQ(S_OK, control->Control(R"({"queryCount": true})", &count));
  EXPECT_EQ(R"({"queryCount":1})", count);
}

INSTANTIATE_TEST_SUITE_P(Phone, PhoneThroughLayer,
                         ::testing::Values(Where::InProcess, Where::OwnProcess),
                         [](const auto& info) {
                           // The text ends each test's name, as in
                           // Phone/PhoneThroughLayer.TruncatedAnswerArrivesCut/OwnProcess.
                           return info.param == Where::InProcess ? "InProcess" : "OwnProcess";
                         });

// A client that breaks the framing is dropped by the server, which then serves the next.
TEST(PhoneServerProcess, HostileClientsAreDropped) {
  phonetest::ServerProcess server({}, 1);
  ASSERT_GT(server.pid(), 0);
  namespace wire = connectivity::wire;
  struct Case {
    std::vector<BYTE> bytes;
    bool whole;  // a whole frame: the server hangs up by itself
  };
  // A frame is a length of four bytes, low byte first, then a type byte and the rest. The length
  // does not count itself: 5 covers the type and four more bytes, and 9 covers four beyond those.
  const Case hostile[] = {
      {{0xFF, 0xFF, 0xFF, 0x7F}, true},                    // a length beyond the limit
      {{5, 0, 0, 0, 0x42, 1, 0, 0, 0}, true},              // an unknown type
      {{9, 0, 0, 0, 0x05, 1, 0, 0, 0, 1, 0, 0, 0}, true},  // a command cut after a field
      {wire::EncodeCode(wire::Type::OpenReply, 1, S_OK), true},  // a reply, from the client
      {{20, 0, 0, 0, 0x01}, false},                        // a frame that never ends
  };
  for (const auto& c : hostile) {
    connectivity::SocketChannel channel;
    ASSERT_EQ(S_OK, channel.Connect(server.socket(), 10000));
    ASSERT_TRUE(channel.SendFrame(c.bytes));
    // The unfinished frame is not waited on, as the server would hold it until the stall time-out.
    // The channel simply goes out of scope.
    if (c.whole) {
      wire::Frame f;
      EXPECT_EQ(connectivity::SocketChannel::ReadResult::Closed, channel.ReadFrame(&f));
    }
  }
  std::shared_ptr<connectivity::RemotePhoneLink> good;
  ASSERT_EQ(S_OK, connectivity::RemotePhoneLink::Connect(server.socket(), 10000, &good));
  EXPECT_EQ(kDefaultId, good->Identity().deviceId);
  EXPECT_EQ(S_OK, good->Control(R"({"shutdown": true})", nullptr));
}

// A client of the server that speaks bytes, not frames.
class RawClient {
 public:
  // A failed connect leaves fd_ at -1, which connected() reports; callers must check it before
  // sending. Since addr starts zeroed and the copy stops one byte short, the path stays
  // terminated.
  explicit RawClient(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  // A copy would close the same descriptor a second time.
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return fd_ >= 0; }
  bool Send(const std::vector<BYTE>& bytes) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a signal that
    // would end the test process. A partial send counts as failure.
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  // True when the server hangs up within `ms` clock ms.
  bool HungUpWithin(DWORD ms) {
    const DWORD start = GetTickCount();
    for (;;) {
      // Each poll waits up to 10 real ms, while the limit is measured with the test's clock.
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 10) > 0) {
        BYTE b;
        // End of stream and a receive error both count as hung up. A byte that does arrive is
        // thrown away and the wait goes on.
        if (::recv(fd_, &b, 1, 0) <= 0) return true;
      }
      // The unsigned difference stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10 is
      // 32.
      if (GetTickCount() - start > ms) return false;
    }
  }

 private:
  int fd_ = -1;
};

// The most memory the process has held so far, in KiB.
long PeakMemoryKiB(pid_t pid) {
  // Linux keeps the peak resident size on the VmHWM line, and stol skips the blanks before the
  // number and stops at the unit. The result is -1 if the line is not found.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// Clients that stay quiet, stall inside a frame or announce a huge one hold up no other
// client; the stalled ones are dropped after the stall time-out, and an announced length
// costs no memory before its bytes arrive.
TEST(PhoneServerProcess, StalledClientsHoldUpNoOne) {
  PlatformSetClockSpeed(kClockSpeed);
  {
    // The inner block ends the clients and then the server before the clock speed is put back.
    phonetest::ServerProcess server({}, kClockSpeed);
    ASSERT_GT(server.pid(), 0);
    std::shared_ptr<connectivity::RemotePhoneLink> first;
    ASSERT_EQ(S_OK, connectivity::RemotePhoneLink::Connect(server.socket(), 10000, &first));
    // Measured with one client already served, so that the cost of starting up and of a first
    // connection is not blamed on the stalled ones.
    const long peakBefore = PeakMemoryKiB(server.pid());
    ASSERT_GT(peakBefore, 0);

    RawClient quiet(server.socket());
    RawClient half(server.socket());
    RawClient huge(server.socket());
    ASSERT_TRUE(quiet.connected() && half.connected() && huge.connected());
    ASSERT_TRUE(half.Send({20, 0, 0, 0, 0x01}));
    ASSERT_TRUE(huge.Send({0, 0, 0, 4, 0x05, 1, 0, 0, 0, 0}));  // 64 MiB announced, 6 sent

    // Served while the others hang: the first client and a new one.
    std::string reply;
    EXPECT_EQ(S_OK, first->Control(R"({"commandCount": true})", &reply));
    std::shared_ptr<connectivity::RemotePhoneLink> next;
    ASSERT_EQ(S_OK, connectivity::RemotePhoneLink::Connect(server.socket(), 10000, &next));
    EXPECT_EQ(S_OK, next->Control(R"({"commandCount": true})", &reply));

    // Both stall periods run side by side, so much of the second wait has passed when the first
    // ends. The factor of 3 leaves room for a busy machine.
    EXPECT_TRUE(half.HungUpWithin(3 * connectivity::wire::kFrameStallMs));
    EXPECT_TRUE(huge.HungUpWithin(3 * connectivity::wire::kFrameStallMs));
    // 16 MiB is a quarter of the announced 64 MiB, which leaves room for ordinary growth. Being a
    // peak, the figure also shows a buffer that was filled and already given back.
    EXPECT_LT(PeakMemoryKiB(server.pid()) - peakBefore, 16 * 1024);
    // Between frames a client may stay quiet: it is still connected.
    EXPECT_FALSE(quiet.HungUpWithin(100));
    EXPECT_EQ(S_OK, next->Control(R"({"shutdown": true})", nullptr));
    // The shutdown ends every connection.
    EXPECT_TRUE(quiet.HungUpWithin(20000));
  }
  PlatformSetClockSpeed(1);
}

}  // namespace

namespace {

// A ConML command as the PC sends it (name bytes padded to an even length).
connectivity::PhoneRequest ConmlCommand(std::string_view text, std::vector<BYTE> params = {}) {
  connectivity::PhoneRequest r;
  // One fixed id is enough because each Execute here returns its answer before the next command is
  // sent.
  r.commandId = 77;
  r.operation = connectivity::kOpConmlCommand;
  r.timeoutMs = 300000;
  r.target = u"C:\\Data";
  // Text and parameters follow each other with nothing between, one byte per character, so a
  // command with parameters must bring its own colon and blank.
  for (char c : text) r.name.push_back(static_cast<BYTE>(c));
  for (BYTE b : params) r.name.push_back(b);
  // "SYNC: ResetChangeInfo" has 21 bytes and gets one zero, making 22.
  if (r.name.size() % 2 != 0) r.name.push_back(0);
  return r;
}

// The parameters of OpenStore, with numbers low byte first. The name has 13 bytes, so the whole is
// 4 + 4 + 2 + 13 = 23. The high byte of the count is fixed at 0, so a name must stay below 256
// bytes.
std::vector<BYTE> OpenNotes() {
  const std::string name = "c:Notepad.dat";
  // Data provider 0x101F8612, context 0, the name as a u16 count and its bytes.
  std::vector<BYTE> p{0x12, 0x86, 0x1F, 0x10, 0, 0, 0, 0, static_cast<BYTE>(name.size()), 0};
  for (char c : name) p.push_back(static_cast<BYTE>(c));
  return p;
}

}  // namespace

// The phone in its own process: a store changed and dumped by control messages, and a ConML
// session's outcome, are still there after the server is restarted on the same state folder.
TEST(PhoneServerProcess, StoresSurviveARestartWithTheirState) {
  char dir[] = "/tmp/orbphone-state-XXXXXX";
  // mkdtemp writes the real name over the X's, so dir must be a writable array and args may be
  // built only afterwards.
  ASSERT_NE(nullptr, ::mkdtemp(dir));
  const std::vector<std::string> args{"--state", dir};
  std::string anchor;
  {
    phonetest::ServerProcess server(args, kClockSpeed);
    std::shared_ptr<connectivity::RemotePhoneLink> link;
    ASSERT_EQ(S_OK, connectivity::RemotePhoneLink::Connect(server.socket(), 10000, &link));
    ASSERT_EQ(S_OK, link->Start(nullptr));
    std::string reply;
    ASSERT_EQ(S_OK, link->Control(
                        R"({"change": {"store": "c:Notepad.dat", "add": {"content": "kept"}}})",
                        &reply))
        << reply;
    // The notes already hold 20 and 21, so the new one gets 22, the id that the session below must
    // list and commit.
    EXPECT_EQ(R"({"id":22})", reply);
    EXPECT_EQ(connectivity::CONN_E_NOT_FOUND,
              link->Control(R"({"change": {"store": 4, "delete": 999}})", &reply));
    // A whole ConML session on the notes: open, list from scratch, commit, close.
    auto open = link->Execute(ConmlCommand("SYNC: OpenStore: ", OpenNotes()));
    ASSERT_EQ(S_OK, open.code);
    ASSERT_EQ(8u, open.bytes.size());  // no anchor yet
    // Forgets what was reported before, so the next list names all three notes.
    EXPECT_EQ(S_OK, link->Execute(ConmlCommand("SYNC: ResetChangeInfo")).code);
    auto lists = link->Execute(ConmlCommand("SYNC: ListChanges"));
    ASSERT_EQ(S_OK, lists.code);
    // The answer has a fixed part of 20 bytes and then 4 for each id: 32 here.
    EXPECT_EQ(20u + 3 * 4, lists.bytes.size());  // 20, 21 and 22 to read
    // The parameters are a count of 3 and then the three ids, four bytes each. Once committed,
    // they no longer appear as changes.
    EXPECT_EQ(S_OK, link->Execute(ConmlCommand("SYNC: CommitChanges: ",
                                               {3, 0, 0, 0, 20, 0, 0, 0, 21, 0, 0, 0, 22, 0, 0, 0}))
                        .code);
    auto close = link->Execute(ConmlCommand("SYNC: CloseStore"));
    ASSERT_EQ(S_OK, close.code);
    // The answer to CloseStore is the new anchor. It is kept as plain bytes and compared with what
    // the restarted server returns.
    anchor.assign(close.bytes.begin(), close.bytes.end());
    EXPECT_EQ(S_OK, link->Control(R"({"shutdown": true})", nullptr));
  }
  {
    phonetest::ServerProcess server(args, kClockSpeed);
    std::shared_ptr<connectivity::RemotePhoneLink> link;
    ASSERT_EQ(S_OK, connectivity::RemotePhoneLink::Connect(server.socket(), 10000, &link));
    ASSERT_EQ(S_OK, link->Start(nullptr));
    std::string dump;
    ASSERT_EQ(S_OK, link->Control(R"({"dump": "c:Notepad.dat"})", &dump)) << dump;
    EXPECT_NE(std::string::npos, dump.find(R"("content":"kept")")) << dump;
    auto open = link->Execute(ConmlCommand("SYNC: OpenStore: ", OpenNotes()));
    ASSERT_EQ(S_OK, open.code);
    // The anchor follows the 8 bytes that were the whole answer at the first open.
    EXPECT_EQ(anchor, std::string(open.bytes.begin() + 8, open.bytes.end()));
    EXPECT_EQ(1, open.bytes[7]);  // the anchor is there
    // No ResetChangeInfo this time, so the list covers just what changed after the commit.
    auto lists = link->Execute(ConmlCommand("SYNC: ListChanges"));
    // The parentheses matter: they make 20 zero bytes, the fixed part with no ids, where braces
    // would make the two bytes 20 and 0.
    EXPECT_EQ(std::vector<BYTE>(20, 0), lists.bytes);  // nothing changed since
    EXPECT_EQ(S_OK, link->Control(R"({"shutdown": true})", nullptr));
  }
  std::filesystem::remove_all(dir);
}
