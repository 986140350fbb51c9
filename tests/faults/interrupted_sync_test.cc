// Synchronisations interrupted at every command: the phone fails, or drops the connection at,
// the Nth command of one `orbpim sync` of the contacts (with an add, a replace and a delete
// from the client) and of a second store the phone changed meanwhile, for N = 1, 2, ... past
// the last command. After each trial the cache's databases are sound, every client change
// has a result (done, or still waiting), and a synchronisation without faults that hands the
// unfinished changes in again converges: the client and the phone hold the same items, no
// client change lost and none applied twice.
//
// Built twice: the short variant tries the first, a middle and the last command; the long
// one (ORB_FAULTS_LONG) tries them all.
#include <gtest/gtest.h>

#include <algorithm>

#include "campaign.h"

namespace orbfaults {
namespace {

// A message into the folder the phone's user made, "Work" (id 30).
std::string NewMessage(int n) {
  return R"({"change": {"store": 8, "add": {"parent": 30, "mime": "text/x-vMessage", )"
         R"("content": "BEGIN:VMSG\r\nVERSION:1.1\r\nX-IRMC-STATUS:READ\r\nX-IRMC-BOX:INBOX\r\n)"
         R"(BEGIN:VCARD\r\nVERSION:2.1\r\nTEL:+3585550123\r\nEND:VCARD\r\nBEGIN:VENV\r\n)"
         R"(BEGIN:VBODY\r\nDate:20240301T081500Z\r\nTrial )" +
         std::to_string(n) + R"(\r\nEND:VBODY\r\nEND:VENV\r\nEND:VMSG\r\n"}}})";
}
std::string NewNote(int n) {
  return R"({"change": {"store": 4, "add": {"content": "Note of trial )" + std::to_string(n) +
         R"("}}})";
}

struct FaultCase {
  const char* name;
  std::string (*rule)(std::uint64_t nth);
};

std::string FailRule(std::uint64_t nth) {
  return R"({"inject": {"on": "command", "nth": )" + std::to_string(nth) +
         R"(, "fail": "0x80043407"}})";
}
std::string DropRule(std::uint64_t nth) {
  return R"({"inject": {"on": "command", "nth": )" + std::to_string(nth) + R"(, "drop": true}})";
}

struct Case {
  CampaignPhone phone;
  // A change the phone's user makes in the other store before trial `n`.
  std::string (*phoneChange)(int n);
  FaultCase fault;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.phone.profile << "/" << c.fault.name; }

// One client change handed to `orbpim sync`.
struct ClientChange {
  std::string option;   // --add, --replace or --delete
  std::string luid;     // replace and delete
  std::string summary;  // add and replace: the name the contact gets
  std::string gone;     // replace and delete: the name the contact had
};

class InterruptedSync : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    const Case& c = GetParam();
    phone_ = std::make_unique<PhoneAndClient>(std::string(c.phone.profile) + "-" + c.fault.name,
                                              c.phone.profile);
    ASSERT_TRUE(phone_->started());
  }

  std::string CardFile(const std::string& name) {
    const fs::path file = phone_->root() / (name + ".vcf");
    std::ofstream(file, std::ios::binary) << "BEGIN:VCARD\r\nVERSION:2.1\r\nN:" << name
                                          << "\r\nTEL;CELL:+3585550199\r\nEND:VCARD\r\n";
    return file.string();
  }

  std::vector<std::string> SyncArguments(const std::vector<ClientChange>& changes) {
    std::vector<std::string> args{"sync", "--json", "contacts", GetParam().phone.otherStore};
    for (const ClientChange& c : changes) {
      args.push_back(c.option);
      if (c.option == "--add") args.push_back("contacts=" + CardFile(c.summary));
      if (c.option == "--replace") args.push_back("contacts:" + c.luid + "=" + CardFile(c.summary));
      if (c.option == "--delete") args.push_back("contacts:" + c.luid);
    }
    return args;
  }

  // The results of the client changes in a run's output, in the order they were given.
  static std::vector<std::string> Results(const nlohmann::json& run) {
    std::vector<std::string> out;
    if (!run.is_object()) return out;
    for (const auto& store : run["stores"])
      if (store["store"] == "contacts")
        for (const auto& sent : store["sent"]) out.push_back(sent["result"]);
    return out;
  }

  // The changes of trial `n`: a new contact, and of the contacts the campaign added earlier
  // one replaced and one deleted.
  std::vector<ClientChange> ChangesOf(int n) {
    std::vector<ClientChange> changes{{"--add", "", "Trial" + std::to_string(n) + ";Added", ""}};
    std::vector<std::pair<std::string, std::string>> ours;
    for (const auto& [luid, summary] : phone_->ClientItems("contacts"))
      if (summary.rfind("Trial", 0) == 0) ours.emplace_back(luid, summary);
    if (ours.size() >= 2) {
      changes.push_back(
          {"--replace", ours[0].first, "Trial" + std::to_string(n) + ";Replaced", ours[0].second});
      changes.push_back({"--delete", ours[1].first, "", ours[1].second});
    }
    return changes;
  }

  // Runs one trial: the fault at command `nth` (0: none). What the phone and the client must
  // both hold afterwards follows from `expected`, which it updates.
  void Trial(int n, std::uint64_t nth, Summaries* expectedContacts) {
    SCOPED_TRACE("trial " + std::to_string(n) + ", command " + std::to_string(nth));
    const Case& c = GetParam();
    ASSERT_FALSE(phone_->Control(c.phoneChange(n)).empty());
    std::vector<ClientChange> changes = ChangesOf(n);
    for (const ClientChange& change : changes) {
      if (!change.gone.empty()) expectedContacts->erase(expectedContacts->find(change.gone));
      if (!change.summary.empty()) expectedContacts->insert(change.summary);
    }

    const std::uint64_t before = phone_->CommandCount();
    if (nth != 0) {
      ASSERT_FALSE(phone_->Control(c.fault.rule(nth)).empty());
    }
    std::string out;
    const int status = phone_->Run(SyncArguments(changes), &out);
    ASSERT_FALSE(phone_->Control(R"({"clearFaults": true})").empty());
    const std::uint64_t ran = phone_->CommandCount() - before;
    if (nth != 0 && ran >= nth) ++faultsInjected_;
    if (nth == 0) lastCommandCount_ = ran;
    ++trials_;

    EXPECT_TRUE(status == 0 || status == 1) << status << out << phone_->Errors();
    const nlohmann::json run = nlohmann::json::parse(out, nullptr, false);
    ASSERT_TRUE(run.is_object()) << out << phone_->Errors();
    std::vector<std::string> results = Results(run);
    ASSERT_EQ(results.size(), changes.size()) << out;
    // Every change has its result; one not done is handed in again.
    std::vector<ClientChange> again;
    for (std::size_t i = 0; i < changes.size(); ++i) {
      EXPECT_TRUE(results[i] == kDone || results[i] == kWaiting)
          << changes[i].option << " " << results[i] << "\n"
          << out;
      if (results[i] != kDone) again.push_back(changes[i]);
    }
    if (nth == 0) {
      EXPECT_TRUE(again.empty()) << out;
    }

    int databases = 0;
    EXPECT_EQ(UnsoundDatabases(phone_->data(), &databases), std::vector<std::string>{});
    EXPECT_GT(databases, 0);

    // With the phone well again, a run without changes brings what the phone holds. A
    // change still waiting may have been done all the same (the phone did it, its answer was
    // lost): what the cache now shows tells, as it would tell a user. The rest go in again.
    ASSERT_EQ(phone_->Run(SyncArguments({}), &out), 0) << out << phone_->Errors();
    for (int attempt = 0; attempt < 2 && !again.empty(); ++attempt) {
      const auto cached = phone_->ClientItems("contacts");
      std::vector<ClientChange> left;
      for (const ClientChange& change : again) {
        const auto held = cached.find(change.luid);
        bool done = false;
        if (change.option == "--add")
          done = PhoneAndClient::Values(cached).count(change.summary) != 0;
        else if (change.option == "--replace")
          done = held != cached.end() && held->second == change.summary;
        else
          done = held == cached.end();
        if (done) {
          ++doneUnanswered_;
        } else {
          left.push_back(change);
        }
      }
      if (left.empty()) {
        again.clear();
        break;
      }
      ASSERT_EQ(phone_->Run(SyncArguments(left), &out), 0) << out << phone_->Errors();
      results = Results(nlohmann::json::parse(out, nullptr, false));
      ASSERT_EQ(results.size(), left.size()) << out;
      again.clear();
      for (std::size_t i = 0; i < left.size(); ++i)
        if (results[i] != kDone) again.push_back(left[i]);
    }
    EXPECT_TRUE(again.empty()) << out;
    // One more run brings what the phone still had to say.
    ASSERT_EQ(phone_->Run(SyncArguments({}), &out), 0) << out << phone_->Errors();

    const Summaries phoneContacts = ExpectSameItems(*phone_, c.phone);
    EXPECT_EQ(phoneContacts, *expectedContacts);
    itemsChecked_ += static_cast<int>(phoneContacts.size());
  }

  std::unique_ptr<PhoneAndClient> phone_;
  int trials_ = 0;
  int faultsInjected_ = 0;
  int itemsChecked_ = 0;
  int doneUnanswered_ = 0;  // changes left waiting that the phone had done
  std::uint64_t lastCommandCount_ = 0;
};

TEST_P(InterruptedSync, EveryCommandFailedOrDroppedLosesNothing) {
  std::string out;
  ASSERT_EQ(phone_->Run({"sync", "--json", "contacts", GetParam().phone.otherStore}, &out), 0)
      << out << phone_->Errors();
  Summaries expected = phone_->PhoneItems("1");
  // Runs without faults: the contacts to replace and delete come to exist, and the last,
  // with all three kinds of change, tells how many commands a trial's synchronisation takes.
  for (int clean = 0; clean < 3; ++clean) Trial(clean, 0, &expected);
  const std::uint64_t commands = lastCommandCount_;
  ASSERT_GT(commands, 0u);

  std::vector<std::uint64_t> at;
#if ORB_FAULTS_LONG
  for (std::uint64_t nth = 1; nth <= commands + 1; ++nth) at.push_back(nth);
#else
  at = {1, (commands + 1) / 2, commands};
#endif
  int n = 3;
  for (std::uint64_t nth : at) {
    Trial(n++, nth, &expected);
    if (HasFatalFailure()) break;
  }
  const std::string figures =
      std::to_string(trials_) + " trials, " + std::to_string(faultsInjected_) +
      " faults injected, " + std::to_string(itemsChecked_) + " items checked, " +
      std::to_string(doneUnanswered_) + " changes the phone did without its answer arriving";
  std::printf("fault campaign %s/%s: %s (%llu commands a synchronisation)\n",
              GetParam().phone.profile, GetParam().fault.name, figures.c_str(),
              static_cast<unsigned long long>(commands));
  RecordProperty("trials", trials_);
  RecordProperty("faults_injected", faultsInjected_);
  RecordProperty("items_checked", itemsChecked_);
  RecordProperty("done_unanswered", doneUnanswered_);
}

const FaultCase kFail{"fail", FailRule};
const FaultCase kDrop{"drop", DropRule};

INSTANTIATE_TEST_SUITE_P(
    Faults, InterruptedSync,
    ::testing::Values(Case{kConMLPhone, NewMessage, kFail}, Case{kConMLPhone, NewMessage, kDrop},
                      Case{kSyncMLPhone, NewNote, kFail}, Case{kSyncMLPhone, NewNote, kDrop}),
    [](const ::testing::TestParamInfo<Case>& info) {
      return std::string(info.param.phone.profile) + "_" + info.param.fault.name;
    });

}  // namespace
}  // namespace orbfaults
