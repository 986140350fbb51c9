// The phone's SyncML engine (libsynthesis) against a PC written as a script.
#include "phone/syncml_side.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "scripted_pc.h"

namespace phonetest {
namespace {

constexpr char kAda[] = "BEGIN:VCARD\r\nVERSION:2.1\r\nN:Lind;Ada\r\nEND:VCARD\r\n";
constexpr char kPcCard[] =
    "BEGIN:VCARD\r\nVERSION:2.1\r\nN:M\xC3\xBCller;Anna & <Bob>\r\n"
    "NOTE;ENCODING=QUOTED-PRINTABLE:a=0D=0Ab\r\nEND:VCARD\r\n";

std::string ProfileJson(const std::string& version, const std::string& encoding,
                        const std::string& failures = "[]") {
  return R"({"identity": {"deviceId": "354000000000099", "model": "T99", "manufacturer": "Tandemly",
             "softwareVersion": "099.001"},
    "stores": [{"name": "C:Contacts.cdb", "type": 1, "items": [
      {"id": 1, "mime": "text/x-vcard", "content": "BEGIN:VCARD\r\nVERSION:2.1\r\nN:Lind;Ada\r\nEND:VCARD\r\n"}]}],
    "syncml": {"version": ")" + version + R"(", "encoding": ")" + encoding + R"(",
      "maxMsgSize": 20000,
      "stores": [{"name": "Contacts", "type": "text/x-vcard", "version": "2.1",
                  "seedFrom": "C:Contacts.cdb"},
                 {"name": "Notes", "type": "text/plain", "version": "1.0"}],
      "failures": )" + failures + "}}";
}

struct Phone {
  explicit Phone(const std::string& json, std::string state = {}) {
    phone::Profile profile;
    std::string error;
    EXPECT_EQ(phone::ParseProfile(json, "", &profile, &error), S_OK) << error;
    sim = std::make_shared<phone::SimPhone>(profile);
    side = std::make_shared<phone::SyncMLSide>(std::move(state));
    side->Attach(sim->profile());
    sim->AddHandler(side);
    EXPECT_EQ(sim->Start(nullptr), S_OK);
  }
  std::shared_ptr<phone::SimPhone> sim;
  std::shared_ptr<phone::SyncMLSide> side;
};

sm::Item AnchorItem(const std::string& target, const std::string& source,
                    std::optional<std::string> last, const std::string& next) {
  sm::Item item;
  item.targetUri = target;
  item.sourceUri = source;
  item.meta = sm::Meta{};
  item.meta->anchor = sm::Anchor{std::move(last), next};
  return item;
}

sm::Change AddChange(std::uint32_t cmdId, const std::string& source, const std::string& data) {
  sm::Change add;
  add.kind = sm::ChangeKind::kAdd;
  add.cmdId = cmdId;
  add.meta = sm::Meta{};
  add.meta->type = "text/x-vcard";
  sm::Item item;
  item.sourceUri = source;
  item.data = Bytes(data);
  add.items.push_back(item);
  return add;
}

// SyncML 1.1: the PC is the client and opens the session with its Alert.
TEST(SyncMLSide, ServerSessionWithThePcAsClient) {
  Phone p(ProfileJson("1.1", "xml"));
  ScriptedPc pc(*p.sim, sm::Version::k11, sm::Encoding::kXml);
  pc.targetUri = "IMEI:354000000000099";

  sm::Message first;
  sm::Alert alert;
  alert.cmdId = pc.NextCmd();
  alert.code = sm::kAlertSlowSync;
  alert.items.push_back(AnchorItem("Contacts", "./contacts", std::nullopt, "1"));
  first.body.emplace_back(alert);
  sm::DevInfCommand put;
  put.kind = sm::DevInfCommandKind::kPut;
  put.cmdId = pc.NextCmd();
  put.meta = sm::Meta{};
  put.meta->type = sm::kDevInfXmlType;
  sm::Item devinf;
  devinf.sourceUri = "./devinf11";
  devinf.data = Bytes(kPcDevInf);
  put.items.push_back(devinf);
  first.body.emplace_back(put);
  first.final = true;
  sm::Message answer = pc.Exchange(first);
  ASSERT_FALSE(answer.body.empty()) << Show(answer);
  std::printf("%s\n", Show(answer).c_str());

  sm::Message second = pc.Reply();
  sm::Sync sync;
  sync.cmdId = pc.NextCmd();
  sync.targetUri = "Contacts";
  sync.sourceUri = "./contacts";
  sync.changes.push_back(AddChange(pc.NextCmd(), "pc-1", kPcCard));
  second.body.emplace_back(sync);
  answer = pc.Exchange(second);
  std::printf("%s\n", Show(answer).c_str());
  const sm::Sync* phoneSync = FindSync(answer, "./contacts");
  ASSERT_NE(phoneSync, nullptr) << Show(answer);

  sm::Message third = pc.Reply();
  answer = pc.Exchange(third);
  std::printf("%s\n", Show(answer).c_str());

  const auto items = p.side->Items("Contacts");
  bool found = false;
  for (const auto& [luid, data] : items) found = found || data == kPcCard;
  EXPECT_TRUE(found);
  EXPECT_EQ(items.size(), 2u);
}

}  // namespace
}  // namespace phonetest
