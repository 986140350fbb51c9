// The simulated phone on its own: the answers to the capability questions the component
// asks, the built-in requests, and every kind of fault.
#include <gtest/gtest.h>

#include <thread>

#include "connectivity/capability.h"
#include "connectivity/layer.h"
#include "phone/sim_phone.h"
#include "platform/clock.h"
#include "platform/owners.h"
#include "platform/text.h"
#include "testing/wait.h"

namespace {

using connectivity::CapabilityQuery;
using connectivity::PhoneRequest;
using connectivity::QueryKind;

// Each test gets its own phone, so command counts and fault rules start afresh. It comes back
// already started; the null argument means nobody is told when the link is lost. The load is
// checked with EXPECT because gtest's ASSERT macros can't be used in a function that returns a
// value.
std::shared_ptr<phone::SimPhone> DefaultPhone() {
  std::shared_ptr<phone::SimPhone> p;
  std::string error;
  EXPECT_EQ(S_OK, phone::SimPhone::FromFile(
                      *phone::FindDefaultProfile(phone::ProfilesDirectory()), &p, &error))
      << error;
  p->Start(nullptr);
  return p;
}

// The arguments narrow the question from left to right: an object, an element in it, an attribute
// with the value that picks the entry, and the field to read there. Text Messages, Ext, XNam,
// SyncProfile, XVal thus reads the XVal values of the Ext whose XNam is SyncProfile. A nullopt
// leaves that step out of the question.
CapabilityQuery Values(std::u16string object, std::optional<std::u16string> element,
                       std::optional<std::u16string> attribute,
                       std::optional<std::u16string> value, std::optional<std::u16string> field) {
  CapabilityQuery q;
  q.kind = QueryKind::DeviceValues;
  q.name = std::move(object);
  q.element = std::move(element);
  q.attribute = std::move(attribute);
  q.attributeValue = std::move(value);
  q.field = std::move(field);
  return q;
}

// The sub-name is for values with a two-part name, such as SW and Version.
CapabilityQuery Single(QueryKind kind, std::u16string name,
                       std::optional<std::u16string> sub = std::nullopt) {
  CapabilityQuery q;
  q.kind = kind;
  q.name = std::move(name);
  q.subName = std::move(sub);
  return q;
}

// Ids come from one counter for the whole test process, so a Cancel by id can only meet the
// request it was meant for. The counter is not atomic: build requests on the test's own thread,
// not in the helper threads.
PhoneRequest Request(DWORD operation, DWORD timeoutMs = 60000) {
  static std::uint32_t next = 1;
  PhoneRequest r;
  r.commandId = next++;
  r.operation = operation;
  r.timeoutMs = timeoutMs;
  return r;
}

// The questions of the device configuration reader, in the forms it asks them.
TEST(SimPhone, AnswersTheCapabilityQuestions) {
  auto p = DefaultPhone();
  const auto none = std::nullopt;
  struct Case {
    const char* name;
    CapabilityQuery query;
    HRESULT result;
    std::vector<std::u16string> values;
  };
  // Values are compared in order as well as content: the four folders are expected by name, not by
  // their numbers. The last three cases name a missing object, entry and value, and all must give
  // the same code.
  const Case cases[] = {
      {"manufacturer", Single(QueryKind::DeviceValue, u"Manufacturer"), S_OK, {u"Tandemly"}},
      {"model", Single(QueryKind::DeviceValue, u"Model"), S_OK, {u"N22"}},
      {"software", Single(QueryKind::DeviceValue, u"SW", u"Version"), S_OK, {u"022.010"}},
      {"other value", Single(QueryKind::DeviceValue, u"HW", u"Version"), S_OK, {u"1.0"}},
      {"key", Single(QueryKind::DeviceKeyValue, u"DEV"), S_OK, {u"354000000000022"}},
      {"model value", Single(QueryKind::ModelValue, u"KMX_UCS2_playlist"), S_OK, {u"1"}},
      {"MOSA", Values(u"MOSA", none, none, none, u"Version"), S_OK, {u"2.2"}},
      {"service", Values(u"Service Controllers", none, none, none, u"Version"), S_OK, {u"1.50"}},
      {"sync profile", Values(u"Text Messages", u"Ext", u"XNam", u"SyncProfile", u"XVal"), S_OK,
       {u"HostAddress=Deskmate Data Sync", u"Database=sms"}},
      {"folders", Values(u"Multimedia Messages", u"Ext", u"XNam", u"Databases", u"XVal"), S_OK,
       {u"Drafts=8194", u"Inbox=8192", u"Outbox=8195", u"SentItems=8193"}},
      {"media data store", Values(u"MediaDs", u"Ext", u"XNam", none, none), S_OK, {u"MediaDs"}},
      {"browsing folder", Values(u"Folder-Browsing", u"Ext", u"XNam", u"Music", u"XVal"), S_OK,
       {u"Folder=E:\\Music"}},
      {"notification",
       Values(u"SyncML", u"Object", u"Type", u"application/vnd.syncml+wbxml", u"Ext"), S_OK,
       {u"ServerAlertedNotificationType=application/vnd.syncml.ds.notification;Version=1.2"}},
      {"no such object", Values(u"Radio", none, none, none, u"Version"),
       connectivity::CONN_E_NO_VALUE, {}},
      {"no such entry", Values(u"Text Messages", u"Ext", u"XNam", u"Nothing", u"XVal"),
       connectivity::CONN_E_NO_VALUE, {}},
      {"no such value", Single(QueryKind::DeviceValue, u"Colour"), connectivity::CONN_E_NO_VALUE,
       {}},
  };
  for (const auto& c : cases) {
    std::vector<std::u16string> values;
    EXPECT_EQ(c.result, p->Query(c.query, &values)) << c.name;
    // On a failed query only the code is checked; what is left in the vector is not part of this
    // test.
    if (SUCCEEDED(c.result)) {
      EXPECT_EQ(c.values, values) << c.name;
    }
  }
}

TEST(SimPhone, CapabilityRequestAnswersADocumentTheLayerReads) {
  auto p = DefaultPhone();
  const auto answer = p->Execute(Request(connectivity::kOpCapability));
  ASSERT_EQ(S_OK, answer.code);
  platform::ComPtr<IDeviceCapabilityAnswer> reader;
  // The answer is read back through the layer's own reader object, so the phone's document and the
  // layer's parser are tested against each other.
  ASSERT_EQ(S_OK, connectivity::CreateLayerObject(CLSID_DeviceCapabilityService,
                                                  IID_IDeviceCapabilityAnswer, reader.put_void()));
  platform::Variant v;
  ASSERT_EQ(S_OK, platform::MakeByteArrayVariant(answer.bytes, v));
  platform::Bstr model, manufacturer, software;
  ASSERT_EQ(S_OK, reader->ReadCapabilityAnswer(*v.get(), model.put(), manufacturer.put(),
                                               software.put()));
  EXPECT_EQ(u"N22", model.str());
  EXPECT_EQ(u"Tandemly", manufacturer.str());
  EXPECT_EQ(u"022.010", software.str());
}

TEST(SimPhone, BuiltInRequests) {
  auto p = DefaultPhone();
  EXPECT_EQ(S_OK, p->Execute(Request(connectivity::kOpSessionProbe)).code);
  EXPECT_EQ(S_OK, p->Execute(Request(connectivity::kOpSessionHold)).code);
  // Until its handler is added the SyncML side is not served.
  EXPECT_EQ(connectivity::CONN_E_NOT_SERVED, p->Execute(Request(connectivity::kOpSendPackage)).code);

  PhoneRequest read = Request(connectivity::kOpPartialRead);
  read.target = u"C:\\Data\\Images\\";
  const std::u16string name = u"photo.jpg";
  // The name travels as UTF-16 with the low byte first and no terminator: 'p' becomes 70 00, and
  // the nine characters make 18 bytes.
  for (char16_t c : name) {
    read.name.push_back(static_cast<BYTE>(c));
    read.name.push_back(static_cast<BYTE>(c >> 8));
  }
  const auto file = p->Execute(read);
  EXPECT_EQ(S_OK, file.code);
  EXPECT_EQ(40000u, file.bytes.size());
  // The piece size is reported beside the whole content, so 40000 bytes stand for five pieces of
  // 8000.
  EXPECT_EQ(8000u, file.pieceSize);
  // Two bytes are one UTF-16 unit, which leaves a well-formed name that matches no file.
  read.name.resize(2);  // "p"
  EXPECT_EQ(connectivity::CONN_E_NOT_FOUND, p->Execute(read).code);
  // Probe, hold, package and two reads make five. Refused requests count too, and so does the
  // second read although it reuses its command id.
  EXPECT_EQ(5u, p->ReceivedCommands().size());
  EXPECT_EQ(S_OK, p->OpenSession(0, 0));
}

// A handler of a later part plugs in front of the built-in ones.
TEST(SimPhone, AddedHandlersAreTriedFirst) {
  struct Echo : phone::RequestHandler {
    std::optional<connectivity::PhoneAnswer> Handle(const PhoneRequest& r,
                                                    phone::PhoneContext&) override {
      // Returning nullopt passes the request on to the next handler, while an answer ends the
      // search.
      if (r.operation != connectivity::kOpSendPackage) return std::nullopt;
      return connectivity::PhoneAnswer{S_OK, r.body, 0};
    }
  };
  auto p = DefaultPhone();
  p->AddHandler(std::make_shared<Echo>());
  PhoneRequest r = Request(connectivity::kOpSendPackage);
  r.body = {1, 2, 3};
  // Without the added handler this request ends in CONN_E_NOT_SERVED, so getting the body back
  // shows that Echo was asked.
  EXPECT_EQ(r.body, p->Execute(r).bytes);
}

TEST(SimPhone, FaultsFailTruncateDelayAndDrop) {
  auto p = DefaultPhone();
  phone::FaultRule fail;
  // The two rules count separately. The first capability request is number 1 for both, so only the
  // cut applies; the probe is number 2 for this rule and fails; the third request meets two spent
  // rules and comes back whole.
  fail.nth = 2;
  fail.fail = connectivity::CONN_E_LINK_DATA_REFUSED;
  p->faults().Add(fail);
  phone::FaultRule cut;
  cut.operation = connectivity::kOpCapability;
  cut.truncateTo = 10;
  p->faults().Add(cut);
  EXPECT_EQ(10u, p->Execute(Request(connectivity::kOpCapability)).bytes.size());
  EXPECT_EQ(connectivity::CONN_E_LINK_DATA_REFUSED, p->Execute(Request(connectivity::kOpSessionProbe)).code);
  EXPECT_GT(p->Execute(Request(connectivity::kOpCapability)).bytes.size(), 10u);

  phone::FaultRule open;
  // A rule acts on requests unless a target is set. This one touches only OpenSession, and only
  // once, so the second open succeeds.
  open.target = phone::FaultRule::Target::Open;
  open.fail = MakeHResult(0x80200005);
  p->faults().Add(open);
  EXPECT_EQ(MakeHResult(0x80200005), p->OpenSession(0, 0));
  EXPECT_EQ(S_OK, p->OpenSession(0, 0));

  phone::FaultRule query;
  query.target = phone::FaultRule::Target::Query;
  query.fail = connectivity::CONN_E_FAILED;
  p->faults().Add(query);
  std::vector<std::u16string> model;
  EXPECT_EQ(connectivity::CONN_E_FAILED, p->Query(Single(QueryKind::DeviceValue, u"Model"), &model));
  EXPECT_EQ(S_OK, p->Query(Single(QueryKind::DeviceValue, u"Model"), &model));
  // The query that the fault made fail is counted as well.
  EXPECT_EQ(2u, p->QueryCount());

  int lost = 0;
  p->Start([&] { ++lost; });
  phone::FaultRule drop;
  drop.nth = 1;
  drop.drop = true;
  // Clearing first leaves the drop as the only rule. Its nth of 1 means the next request, although
  // three were executed before it.
  p->faults().Clear();
  p->faults().Add(drop);
  EXPECT_EQ(connectivity::CONN_E_DISCONNECTED,
            p->Execute(Request(connectivity::kOpSessionProbe)).code);
  // There is no wait here: the callback must have run by the time Execute returns.
  EXPECT_EQ(1, lost);
  std::vector<std::u16string> v;
  EXPECT_EQ(connectivity::CONN_E_DISCONNECTED,
            p->Query(Single(QueryKind::DeviceValue, u"Model"), &v));
  // Attached again, the phone is back.
  p->Start(nullptr);
  EXPECT_EQ(S_OK, p->Execute(Request(connectivity::kOpSessionProbe)).code);
}

TEST(SimPhone, DelaysEndByTimeOutCancelOrClose) {
  // The clock runs 50 times faster, so a delay of 2000 ms takes about 40 ms of real time. The
  // setting holds for the whole process and is put back at the end. The checks are EXPECTs so that
  // a failure still reaches the joins and the reset; leaving with an unjoined std::thread would
  // end the process.
  PlatformSetClockSpeed(50);
  auto p = DefaultPhone();
  phone::FaultRule slow;
  // Without repeat the rule would be spent on the first probe and the second would not time out.
  slow.repeat = true;
  slow.delayMs = 2000;
  p->faults().Add(slow);
  // Answered late, within the time-out.
  EXPECT_EQ(S_OK, p->Execute(Request(connectivity::kOpSessionProbe, 5000)).code);
  // Not within it.
  EXPECT_EQ(connectivity::CONN_E_TIMEOUT,
            p->Execute(Request(connectivity::kOpSessionProbe, 1000)).code);
  // Cancelled while it waits.
  PhoneRequest r = Request(connectivity::kOpSessionProbe, 600000);
  // Delay and time-out are now equally long, so only the other thread can end the request early.
  slow.delayMs = 600000;
  p->faults().Clear();
  p->faults().Add(slow);
  std::thread canceller([&] {
    // Two probes came before, so a count of 3 means that this request has arrived. A command is
    // counted before its delay begins, which is what makes the wait work; cancelling sooner could
    // miss it.
    orbtest::WaitUntil([&] { return p->ReceivedCommands().size() >= 3; }, 30000);
    p->Cancel(r.commandId);
  });
  EXPECT_EQ(connectivity::CONN_E_ABORTED, p->Execute(r).code);
  canceller.join();
  // Closed while it waits.
  PhoneRequest r2 = Request(connectivity::kOpSessionProbe, 600000);
  std::thread closer([&] {
    // The cancelled request stays in the count, so the next one is the fourth.
    orbtest::WaitUntil([&] { return p->ReceivedCommands().size() >= 4; }, 30000);
    p->Close();
  });
  EXPECT_EQ(connectivity::CONN_E_DISCONNECTED, p->Execute(r2).code);
  closer.join();
  // A query the phone stays silent on ends when the phone is closed.
  p->Start(nullptr);
  phone::FaultRule silent;
  silent.target = phone::FaultRule::Target::Query;
  silent.delayMs = 600000;
  p->faults().Add(silent);
  std::thread queryCloser([&] {
    // Unsigned subtraction keeps the elapsed time right when the tick count wraps. After 30000 ms
    // of clock the phone is closed anyway, so the query can't hang the test.
    const DWORD start = GetTickCount();
    while (p->QueryCount() < 1 && GetTickCount() - start < 30000) Sleep(1);
    p->Close();
  });
  std::vector<std::u16string> v;
  EXPECT_EQ(connectivity::CONN_E_DISCONNECTED,
            p->Query(Single(QueryKind::DeviceValue, u"Model"), &v));
  queryCloser.join();
  PlatformSetClockSpeed(1);
}

TEST(SimPhone, ControlMessages) {
  auto p = DefaultPhone();
  std::string reply;
  EXPECT_EQ(S_OK, p->Control(R"({"inject": {"nth": 1, "fail": "0x80043512"}})", &reply));
  // The code written as a hexadecimal string in the message comes back as the request's result.
  EXPECT_EQ(connectivity::CONN_E_LINK_NO_ENDPOINT, p->Execute(Request(connectivity::kOpSessionProbe)).code);
  EXPECT_EQ(S_OK, p->Control(R"({"commandCount": true})", &reply));
  // Replies are compared as text, so spacing matters. The count is 1 because a request failed by a
  // fault is still received.
  EXPECT_EQ(R"({"commandCount":1})", reply);
  EXPECT_EQ(S_OK, p->Control(R"({"queryCount": true})", &reply));
  EXPECT_EQ(R"({"queryCount":0})", reply);
  EXPECT_EQ(S_OK, p->Control(R"({"clearFaults": true})", &reply));
  // Counting starts at 1, so an nth of 0 is refused rather than taken as a rule that can't fire.
  // An unknown key and unreadable text give the same code.
  EXPECT_EQ(E_INVALIDARG, p->Control(R"({"inject": {"nth": 0}})", &reply));
  EXPECT_EQ(E_INVALIDARG, p->Control(R"({"reboot": true})", &reply));
  EXPECT_EQ(E_INVALIDARG, p->Control("not json", &reply));
}

}  // namespace
