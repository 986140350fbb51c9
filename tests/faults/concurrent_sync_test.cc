// Two `orbpim sync` processes on the same phone and the same data folder at once, each with a
// contact of its own to add: both finish, or one of them reports busy for a store (its
// change still waiting); nothing is lost, nothing arrives twice, nobody hangs (the test's time
// limit is the deadlock's symptom).
#include <gtest/gtest.h>

#include "campaign.h"

namespace orbfaults {
namespace {

#if ORB_FAULTS_LONG
constexpr int kRounds = 12;
#else
// Each round adds two contacts, so this build ends with 4 more on the phone than it began with,
// the long one with 24.
constexpr int kRounds = 2;
#endif

class TwoClients : public ::testing::TestWithParam<CampaignPhone> {};

TEST_P(TwoClients, BothFinishOrOneIsBusyAndNothingIsLost) {
  const CampaignPhone& c = GetParam();
  // The profile in the name gives each parameter its own root folder, so the two instances never
  // share a cache.
  PhoneAndClient phone(std::string("two-") + c.profile, c.profile);
  ASSERT_TRUE(phone.started());
  std::string out;
  // Both clients start from a filled cache, and the phone's contacts after this run are the
  // baseline that `expected` grows from.
  ASSERT_EQ(phone.Run({"sync", "contacts", c.otherStore}, &out), 0) << out << phone.Errors();
  Summaries expected = phone.PhoneItems("1");

  // The name doubles as file name and N field, and Summary() cuts that field at the line end, so
  // "First0;Client" comes back unchanged and can go straight into `expected`.
  auto addOf = [&](const std::string& name) {
    const fs::path file = phone.root() / (name + ".vcf");
    std::ofstream(file, std::ios::binary)
        << "BEGIN:VCARD\r\nVERSION:2.1\r\nN:" << name << "\r\nEND:VCARD\r\n";
    return std::vector<std::string>{"sync",       "--json", "contacts",
                                    c.otherStore, "--add",  "contacts=" + file.string()};
  };
  int finished = 0, busy = 0, items = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string names[2] = {"First" + std::to_string(round) + ";Client",
                                  "Second" + std::to_string(round) + ";Client"};
    int status[2];
    {
      // The tags differ because both runs share one root and would otherwise overwrite each
      // other's output; data, registry and run folders stay common, which is the contention under
      // test.
      orbtest::Program first(ORB_CLIENT_PATH, phone.Arguments(addOf(names[0])), phone.Options("a"));
      orbtest::Program second(ORB_CLIENT_PATH, phone.Arguments(addOf(names[1])),
                              phone.Options("b"));
      ASSERT_TRUE(first.started() && second.started());
      // Waiting in turn does not serialise the runs: both processes were started above.
      status[0] = first.Wait();
      status[1] = second.Wait();
    }
    for (int i = 0; i < 2; ++i) {
      const std::string tag = i == 0 ? "a" : "b";
      SCOPED_TRACE("client " + tag);
      // Counted before the result is known, since a change left waiting is handed in again below
      // and must be on the phone by the end of the round either way.
      expected.insert(names[i]);
      const std::string text = ReadText(phone.root() / ("out-" + tag));
      EXPECT_TRUE(status[i] == 0 || status[i] == 1) << status[i] << phone.Errors(tag);
      const auto run = nlohmann::json::parse(text, nullptr, false);
      ASSERT_TRUE(run.is_object()) << text << phone.Errors(tag);
      std::string added;
      for (const auto& store : run["stores"]) {
        const std::string result = store["result"];
        EXPECT_TRUE(result == kDone || result == kBusy) << text;
        // Counts stores, not clients: one round can add up to 4.
        if (result == kBusy) ++busy;
        if (store["store"] == "contacts" && store["sent"].size() == 1)
          added = store["sent"][0]["result"];
      }
      EXPECT_TRUE(added == kDone || added == kWaiting) << text;
      // The rerun writes to the default tag "1", so out-b is still intact when the loop reaches
      // the second client.
      if (added == kDone) {
        ++finished;
      } else {
        // Still waiting: the client hands it in again, alone.
        ASSERT_EQ(phone.Run(addOf(names[i]), &out), 0) << out << phone.Errors();
      }
    }
    // A store that was busy may not have been synchronised yet, and the comparison below covers
    // both stores.
    ASSERT_EQ(phone.Run({"sync", "contacts", c.otherStore}, &out), 0) << out << phone.Errors();
    int databases = 0;
    EXPECT_EQ(UnsoundDatabases(phone.data(), &databases), std::vector<std::string>{});
    const Summaries onPhone = ExpectSameItems(phone, c);
    // Multisets compare counts too, so a contact that arrived twice fails as surely as a lost one.
    EXPECT_EQ(onPhone, expected);
    items += static_cast<int>(onPhone.size());
    if (HasFailure()) break;
  }
  std::printf(
      "two clients %s: %d rounds, %d changes done at once, %d stores busy, %d items "
      "checked\n",
      c.profile, kRounds, finished, busy, items);
  RecordProperty("changes_done_at_once", finished);
  RecordProperty("stores_busy", busy);
}

INSTANTIATE_TEST_SUITE_P(Phones, TwoClients, ::testing::Values(kConMLPhone, kSyncMLPhone),
                         [](const ::testing::TestParamInfo<CampaignPhone>& info) {
                           return std::string(info.param.profile);
                         });

}  // namespace
}  // namespace orbfaults
