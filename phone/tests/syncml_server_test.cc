// The phone's SyncML engine in its own process (orbphone-server), reached over the socket as
// the component reaches it; this is how the sanitizer suites meet libsynthesis.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "connectivity/remote_phone_link.h"
#include "phone/profile.h"
#include "testing/phone_server_process.h"
#include "syncml_sessions.h"

namespace phonetest {
namespace {

struct RunningPhone {
  explicit RunningPhone(const std::string& state)
      : server(ORB_PHONE_SERVER_PATH, {"--profile", phone::ProfilesDirectory() + "/level20.json", "--state", state}, 1) {
    EXPECT_GT(server.pid(), 0);
    EXPECT_EQ(connectivity::RemotePhoneLink::Connect(server.socket(), 10000, &link), S_OK);
    if (link) {
      EXPECT_EQ(link->Start(nullptr), S_OK);
    }
  }
  ~RunningPhone() {
    if (link) {
      link->Control(R"({"shutdown": true})", nullptr);
      link->Close();
    }
  }
  orbtest::PhoneServerProcess server;
  std::shared_ptr<connectivity::RemotePhoneLink> link;
};

// Two sessions of the level-20 phone, the server restarted between them with the same state
// folder: the phone's contacts arrive byte for byte, the PC's add is mapped, and the second
// session is a two-way one that moves nothing until the phone's user adds a contact.
TEST(SyncMLServer, SessionsAcrossRestartsOverTheSocket) {
  const auto state = std::filesystem::temp_directory_path() /
                     ("orbphone-syncml-server-" + std::to_string(::getpid()));
  std::filesystem::remove_all(state);
  const std::string pcCard = "BEGIN:VCARD\r\nVERSION:2.1\r\nN:Nyberg;Cai\r\nEND:VCARD\r\n";
  std::string firstNext;
  {
    RunningPhone p(state.string());
    ASSERT_TRUE(p.link);
    auto first = ClientSession(*p.link, sm::kAlertSlowSync, std::nullopt, "pc-1",
                               {{sm::ChangeKind::kAdd, "pc-tmp-1", pcCard}});
    EXPECT_EQ(first.phoneAlert, sm::kAlertSlowSync);
    ASSERT_EQ(first.phoneChanges.size(), 2u);
    std::vector<std::string> data;
    for (const auto& c : first.phoneChanges)
      data.emplace_back(c.items[0].data->begin(), c.items[0].data->end());
    EXPECT_EQ(data[0], "BEGIN:VCARD\r\nVERSION:2.1\r\nN:Lind;Ada\r\nTEL;CELL:+3581234567\r\nEND:VCARD\r\n");
    ASSERT_EQ(first.map.size(), 1u);
    EXPECT_EQ(first.map[0].targetUri, "pc-tmp-1");
    firstNext = first.phoneNext;
  }
  {
    RunningPhone p(state.string());
    ASSERT_TRUE(p.link);
    auto second = ClientSession(*p.link, sm::kAlertTwoWay, "pc-1", "pc-2", {});
    EXPECT_EQ(second.phoneAlert, sm::kAlertTwoWay);
    EXPECT_EQ(second.phoneLast, firstNext);
    EXPECT_TRUE(second.phoneChanges.empty());

    // The phone's user adds a contact (a control message, as a person at the phone would);
    // the next session carries it, and only it.
    const std::string added = "BEGIN:VCARD\r\nVERSION:2.1\r\nN:Oja;Dana\r\nEND:VCARD\r\n";
    std::string reply;
    ASSERT_EQ(p.link->Control(R"({"change": {"store": "C:Contacts.cdb", "add": {"content": )" +
                                  nlohmann::json(added).dump() + "}}}",
                              &reply),
              S_OK)
        << reply;
    auto third = ClientSession(*p.link, sm::kAlertTwoWay, "pc-2", "pc-3", {});
    ASSERT_EQ(third.phoneChanges.size(), 1u);
    EXPECT_EQ(third.phoneChanges[0].kind, sm::ChangeKind::kAdd);
    EXPECT_EQ(std::string(third.phoneChanges[0].items[0].data->begin(),
                          third.phoneChanges[0].items[0].data->end()),
              added);
  }
  // The engine's console output went to the log in the state folder, not to ours.
  EXPECT_TRUE(std::filesystem::exists(state / "orbphone.log"));
  std::filesystem::remove_all(state);
}

}  // namespace
}  // namespace phonetest
