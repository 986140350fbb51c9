// An addition `import` staged whose answer never arrives: the phone cuts the answer of the
// Nth command of the synchronisation short (it did the command all the same) or drops the
// connection there, for every N in turn. The change stays waiting, and the next run must not
// send it again once the phone holds it: afterwards the phone and the cache hold the contact
// exactly once, and nothing waits any more.
#include <gtest/gtest.h>

#include "campaign.h"

namespace orbfaults {
namespace {

struct Case {
  CampaignPhone phone;
  const char* name;
  std::string (*rule)(std::uint64_t nth);
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.phone.profile << "/" << c.name; }

std::string CutRule(std::uint64_t nth) {
  return R"({"inject": {"on": "command", "nth": )" + std::to_string(nth) +
         R"(, "truncateTo": 0}})";
}
std::string DropRule(std::uint64_t nth) {
  return R"({"inject": {"on": "command", "nth": )" + std::to_string(nth) + R"(, "drop": true}})";
}

constexpr char kRefused[] = "0x8004600D";

class UnansweredAdd : public ::testing::TestWithParam<Case> {};

TEST_P(UnansweredAdd, IsNotSentAgainOnceThePhoneHoldsIt) {
  const Case& c = GetParam();
  PhoneAndClient phone(std::string("unanswered-") + c.phone.profile + "-" + c.name,
                       c.phone.profile);
  ASSERT_TRUE(phone.started());
  std::string out;
  // The contact of every trial is already on the phone once, as a user's own: a duplicate
  // the user made is no answer that was lost.
  const std::string card = "BEGIN:VCARD\r\nVERSION:2.1\r\nN:Twice;Known\r\nEND:VCARD\r\n";
  const fs::path twin = phone.root() / "twin.vcf";
  std::ofstream(twin, std::ios::binary) << card;
  ASSERT_EQ(phone.Run({"sync", "--json", "contacts", "--add", "contacts=" + twin.string()}, &out),
            0)
      << out << phone.Errors();

  const std::uint64_t before = phone.CommandCount();
  ASSERT_EQ(phone.Run({"sync", "--json", "contacts"}, &out), 0) << out << phone.Errors();
  // A synchronisation that sends one change takes at least this many commands.
  const std::uint64_t commands = phone.CommandCount() - before + 2;

  int lostAnswers = 0;
  for (std::uint64_t nth = 1; nth <= commands; ++nth) {
    SCOPED_TRACE("command " + std::to_string(nth));
    const fs::path file = phone.root() / "new.vcf";
    std::ofstream(file, std::ios::binary) << card;
    ASSERT_EQ(phone.Run({"import", "contacts", file.string()}, &out), 0) << out << phone.Errors();
    const Summaries held = phone.PhoneItems("1");

    ASSERT_FALSE(phone.Control(c.rule(nth)).empty());
    const int status = phone.Run({"sync", "--json", "contacts"}, &out);
    ASSERT_FALSE(phone.Control(R"({"clearFaults": true})").empty());
    EXPECT_TRUE(status == 0 || status == 1) << status << out << phone.Errors();
    const auto first = nlohmann::json::parse(out, nullptr, false);
    ASSERT_TRUE(first.is_object()) << out << phone.Errors();
    const Summaries afterFault = phone.PhoneItems("1");
    const std::string faulted = out;
    if (first["waiting"] == 1 && afterFault.count("Twice;Known") > held.count("Twice;Known"))
      ++lostAnswers;

    // A SyncML phone may still hold the session the drop cut off and refuse the next one
    // (0x8004600D) for a while: that refusal alone is tried again.
    int next = phone.Run({"sync", "--json", "contacts"}, &out);
    for (int again = 0; again < 5 && next == 1 && out.find(kRefused) != std::string::npos;
         ++again)
      next = phone.Run({"sync", "--json", "contacts"}, &out);
    ASSERT_EQ(next, 0) << out << phone.Errors();
    const auto second = nlohmann::json::parse(out, nullptr, false);
    ASSERT_TRUE(second.is_object()) << out;
    EXPECT_EQ(second["waiting"], 0) << out;
    const Summaries now = phone.PhoneItems("1");
    EXPECT_EQ(now.count("Twice;Known"), held.count("Twice;Known") + 1) << faulted << out;
    EXPECT_EQ(PhoneAndClient::Values(phone.ClientItems("contacts")), now) << faulted << out;
    if (HasFatalFailure()) break;
  }
  // The trials did reach the case: at least one answer was lost after the phone did the change.
  if (std::string(c.name) == "cut") {
    EXPECT_GT(lostAnswers, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, UnansweredAdd,
    ::testing::Values(Case{kConMLPhone, "cut", CutRule}, Case{kConMLPhone, "drop", DropRule},
                      Case{kSyncMLPhone, "cut", CutRule}, Case{kSyncMLPhone, "drop", DropRule}),
    [](const ::testing::TestParamInfo<Case>& info) {
      return std::string(info.param.phone.profile) + "_" + info.param.name;
    });

}  // namespace
}  // namespace orbfaults
