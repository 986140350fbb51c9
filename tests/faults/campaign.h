// What the fault campaign's tests share: a phone served by orbphone-server with a state folder,
// `orbpim` runs against it in a data folder of the test's own, the phone's control messages,
// and the checks every trial ends with (the cache's databases are sound, the client and the
// phone hold the same items).
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "connectivity/remote_phone_link.h"
#include "testing/phone_server_process.h"
#include "testing/program.h"

namespace orbfaults {

namespace fs = std::filesystem;

// The client and the phone run their clocks this much faster than real time: the access
// handler's pauses between stores are no part of what the campaign checks.
inline constexpr double kClockSpeed = 5;

// Results as `orbpim sync --json` gives them.
inline constexpr char kDone[] = "0x00000000";
inline constexpr char kWaiting[] = "0x80700537";
inline constexpr char kBusy[] = "0x80200005";

// A phone of the campaign: its profile, and the store synchronised beside the contacts, as
// orbpim names it and as the phone's control messages do (its type as a JSON value).
struct CampaignPhone {
  const char* profile;
  const char* otherStore;
  const char* otherType;
};
inline void PrintTo(const CampaignPhone& p, std::ostream* os) { *os << p.profile; }
// ConML: level 22, its SMS store with folders. SyncML: level 20, notes.
inline constexpr CampaignPhone kConMLPhone{"level22", "sms", "8"};
inline constexpr CampaignPhone kSyncMLPhone{"level20", "notes", "4"};

inline std::string ReadText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// An item's one-line summary as `orbpim list` gives it: a contact's formatted name or name,
// an entry's summary, a bookmark's address, else the first line.
inline std::string Summary(std::string_view text) {
  for (std::string_view field : {"\nFN:", "\nSUMMARY:", "\nN:", "\nSUBJECT:", "\nURL:"}) {
    const std::size_t at = text.find(field);
    if (at == std::string_view::npos) continue;
    const std::string_view rest = text.substr(at + field.size());
    return std::string(rest.substr(0, rest.find_first_of("\r\n")));
  }
  std::string out;
  for (char c : text.substr(0, text.find_first_of("\r\n")).substr(0, 60))
    out += (static_cast<unsigned char>(c) < 0x20) ? '.' : c;
  return out;
}

using Summaries = std::multiset<std::string>;

// `PRAGMA integrity_check` of every SQLite file below `dir`: the files that are not "ok"
// (with what SQLite said), and in *checked how many were looked at.
inline std::vector<std::string> UnsoundDatabases(const fs::path& dir, int* checked) {
  std::vector<std::string> bad;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    std::string head(16, '\0');
    std::ifstream(it->path(), std::ios::binary).read(head.data(), 16);
    if (head != std::string("SQLite format 3", 16)) continue;
    ++*checked;
    sqlite3* db = nullptr;
    std::string verdict;
    // Read-write, as the component opens it: a journal a killed writer left is played back.
    if (sqlite3_open_v2(it->path().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
        sqlite3_exec(
            db, "PRAGMA integrity_check",
            [](void* out, int, char** values, char**) {
              *static_cast<std::string*>(out) += values[0] != nullptr ? values[0] : "";
              return 0;
            },
            &verdict, nullptr) != SQLITE_OK) {
      verdict += sqlite3_errmsg(db);
    }
    sqlite3_close(db);
    if (verdict != "ok") bad.push_back(it->path().string() + ": " + verdict);
  }
  return bad;
}

// One phone (a shipped profile by name, or a profile file by path, served with a state
// folder) and one client data folder.
class PhoneAndClient {
 public:
  PhoneAndClient(const std::string& name, const std::string& profile)
      : root_(fs::temp_directory_path() /
              ("orbpim-faults-" + name + "-" + std::to_string(::getpid()))) {
    fs::remove_all(root_);
    fs::create_directories(root_ / "phone");
    server_ = std::make_unique<orbtest::PhoneServerProcess>(
        ORB_PHONE_SERVER_PATH,
        std::vector<std::string>{
            "--profile",
            profile.find('/') != std::string::npos
                ? profile
                : std::string(ORB_PHONE_PROFILES_DIR) + "/" + profile + ".json",
            "--state", (root_ / "phone").string()},
        kClockSpeed);
  }
  ~PhoneAndClient() {
    if (server_) server_->Stop();
    server_.reset();
    fs::remove_all(root_);
  }

  bool started() const { return server_->pid() > 0; }
  const fs::path& root() const { return root_; }
  fs::path data() const { return root_ / "data"; }

  // The options of one orbpim run: everything it keeps lives in this test's folder; its
  // output goes to out-<tag>, its errors to err-<tag>.
  orbtest::ProgramOptions Options(const std::string& tag) const {
    orbtest::ProgramOptions options;
    options.env = {"ORB_CLOCK_SPEED=" + std::to_string(kClockSpeed),
                   "ORB_REGISTRY_DIR=" + (root_ / "registry").string(),
                   "ORB_COMMON_APPDATA=" + data().string(), "XDG_DATA_HOME=" + data().string(),
                   "ORB_RUNTIME_DIR=" + (root_ / "run").string()};
    options.outPath = (root_ / ("out-" + tag)).string();
    options.errPath = (root_ / ("err-" + tag)).string();
    return options;
  }
  std::vector<std::string> Arguments(const std::vector<std::string>& args) const {
    std::vector<std::string> all{"--component", ORB_COMPONENT_PATH, "--phone", server_->socket()};
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }

  // Runs orbpim to its end: the exit status; its output in *out.
  int Run(const std::vector<std::string>& args, std::string* out, const std::string& tag = "1") {
    const int status = orbtest::RunProgram(ORB_CLIENT_PATH, Arguments(args), Options(tag));
    *out = ReadText(root_ / ("out-" + tag));
    return status;
  }
  std::string Errors(const std::string& tag = "1") const {
    return ReadText(root_ / ("err-" + tag));
  }

  // A control message to the phone: its reply, or "" when the phone refused it.
  std::string Control(const std::string& json) {
    std::shared_ptr<connectivity::RemotePhoneLink> link;
    if (connectivity::RemotePhoneLink::Connect(server_->socket(), 10000, &link) != S_OK) return "";
    std::string reply;
    const HRESULT hr = link->Control(json, &reply);
    link->Close();
    return hr == S_OK ? reply : "";
  }
  std::uint64_t CommandCount() {
    const auto reply = nlohmann::json::parse(Control(R"({"commandCount": true})"), nullptr, false);
    return reply.is_object() ? reply.value("commandCount", std::uint64_t{0}) : 0;
  }

  // The summaries of the items (not the folders) the phone holds in a store (`store`: its
  // type as a JSON value, 4 or "0x20").
  Summaries PhoneItems(const std::string& store) {
    Summaries out;
    const auto dump = nlohmann::json::parse(Control(R"({"dump": )" + store + "}"), nullptr, false);
    if (!dump.is_object()) return {"<no dump>"};
    for (const auto& item : dump["items"]) {
      if (item.value("mime", "") == "application/vnd.omads-folder+xml") continue;
      out.insert(Summary(item.value("content", std::string())));
    }
    return out;
  }
  // The summaries of the items the client's cache holds in `store` (its word), by LUID.
  std::map<std::string, std::string> ClientItems(const std::string& store) {
    std::string out;
    if (Run({"list", store, "--json"}, &out, "list") != 0) return {{"<list failed>", out}};
    const auto list = nlohmann::json::parse(out, nullptr, false);
    std::map<std::string, std::string> items;
    if (!list.is_object()) return {{"<not json>", out}};
    for (const auto& item : list["items"]) items[item["luid"]] = item["summary"];
    return items;
  }
  static Summaries Values(const std::map<std::string, std::string>& items) {
    Summaries out;
    for (const auto& [luid, summary] : items) out.insert(summary);
    return out;
  }

 private:
  fs::path root_;
  std::unique_ptr<orbtest::PhoneServerProcess> server_;
};

// Expects the client's cache and the phone to hold the same items in the contacts and in the
// phone's other store; the phone's contacts.
inline Summaries ExpectSameItems(PhoneAndClient& phone, const CampaignPhone& p) {
  const Summaries contacts = phone.PhoneItems("1");
  EXPECT_EQ(PhoneAndClient::Values(phone.ClientItems("contacts")), contacts);
  EXPECT_EQ(PhoneAndClient::Values(phone.ClientItems(p.otherStore)), phone.PhoneItems(p.otherType));
  return contacts;
}

}  // namespace orbfaults
