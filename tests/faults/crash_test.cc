// Crash consistency: `orbpim sync` of a phone with many contacts (one large cache batch, then
// the store's state file rewritten) killed with SIGKILL at random points of its run. What it
// leaves must open: the databases are sound, and the next run converges on the phone's items.
// Then the client's folder is emptied and the next trial starts from nothing again.
//
// Built twice: the short variant kills a few runs, the long one (ORB_FAULTS_LONG)
// many.
#include <gtest/gtest.h>

#include <random>

#include "campaign.h"
#include "platform/clock.h"

namespace orbfaults {
namespace {

#if ORB_FAULTS_LONG
constexpr int kKills = 24;
#else
constexpr int kKills = 3;
#endif
constexpr int kContacts = 400;

// The shipped profile with kContacts more contacts, written into `dir`.
std::string ProfileWithManyContacts(const std::string& profile, const fs::path& dir) {
  nlohmann::json p = nlohmann::json::parse(
      ReadText(std::string(ORB_PHONE_PROFILES_DIR) + "/" + profile + ".json"));
  p.erase("default");
  for (auto& store : p["stores"]) {
    if (store["type"] != 1) continue;
    const nlohmann::json parent = store["items"][0]["parent"];
    for (int i = 0; i < kContacts; ++i) {
      const std::string name = "Crowd" + std::to_string(i) + ";Many";
      store["items"].push_back(
          {{"id", 1000 + i},
           {"parent", parent},
           {"mime", "text/x-vcard"},
           {"content", "BEGIN:VCARD\r\nVERSION:2.1\r\nN:" + name + "\r\nTEL;CELL:+358555" +
                           std::to_string(1000 + i) + "\r\nEND:VCARD\r\n"}});
    }
  }
  fs::create_directories(dir);
  const fs::path file = dir / (profile + "-many.json");
  std::ofstream(file, std::ios::binary) << p.dump();
  return file.string();
}

class CrashConsistency : public ::testing::TestWithParam<CampaignPhone> {};

TEST_P(CrashConsistency, AKilledSyncLeavesACacheThatOpensAndConverges) {
  const CampaignPhone& c = GetParam();
  PlatformSetClockSpeed(kClockSpeed);
  const fs::path profiles =
      fs::temp_directory_path() / ("orbpim-crash-profiles-" + std::to_string(::getpid()));
  PhoneAndClient phone(std::string("crash-") + c.profile,
                       ProfileWithManyContacts(c.profile, profiles));
  ASSERT_TRUE(phone.started());
  const std::vector<std::string> sync{"sync", "--json", "contacts", c.otherStore};

  // A run without a kill tells how long one takes.
  std::string out;
  const ULONGLONG start = GetTickCount64();
  ASSERT_EQ(phone.Run(sync, &out), 0) << out << phone.Errors();
  const ULONGLONG length = GetTickCount64() - start;
  const Summaries contacts = phone.PhoneItems("1");
  ASSERT_GT(contacts.size(), static_cast<std::size_t>(kContacts));
  ASSERT_EQ(PhoneAndClient::Values(phone.ClientItems("contacts")), contacts);

  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::uniform_int_distribution<ULONGLONG> when(0, length);
  int killed = 0, databases = 0, items = 0;
  for (int trial = 0; trial < kKills; ++trial) {
    const ULONGLONG at = when(random);
    SCOPED_TRACE("trial " + std::to_string(trial) + ": killed after " + std::to_string(at) +
                 " of " + std::to_string(length) + " clock ms");
    fs::remove_all(phone.data());
    {
      orbtest::Program run(ORB_CLIENT_PATH, phone.Arguments(sync), phone.Options("killed"));
      ASSERT_TRUE(run.started());
      Sleep(static_cast<DWORD>(at));
      run.Kill();
      if (run.Wait() == -1) ++killed;
    }
    EXPECT_EQ(UnsoundDatabases(phone.data(), &databases), std::vector<std::string>{});
    ASSERT_EQ(phone.Run(sync, &out), 0) << out << phone.Errors();
    EXPECT_EQ(ExpectSameItems(phone, c), contacts);
    items += static_cast<int>(contacts.size());
    if (HasFailure()) break;
  }
  std::printf(
      "crash campaign %s: %d runs killed of %d trials, %d databases checked, %d items "
      "checked\n",
      c.profile, killed, kKills, databases, items);
  RecordProperty("runs_killed", killed);
  RecordProperty("items_checked", items);
  fs::remove_all(profiles);
}

INSTANTIATE_TEST_SUITE_P(Phones, CrashConsistency, ::testing::Values(kConMLPhone, kSyncMLPhone),
                         [](const ::testing::TestParamInfo<CampaignPhone>& info) {
                           return std::string(info.param.profile);
                         });

}  // namespace
}  // namespace orbfaults
