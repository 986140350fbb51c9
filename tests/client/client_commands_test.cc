// orbpim's subcommands as a user runs them against a phone served by orbphone-server: phones,
// stores, export and import (a round trip into a fresh phone, hostile names from item data,
// refused files), Ctrl-C during a large synchronisation, the exit codes of usage errors and
// of a missing phone, and the help, manual page and completion naming every subcommand.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "connectivity/remote_phone_link.h"
#include "testing/phone_server_process.h"
#include "testing/program.h"
#include "testing/wait.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Given to the phone servers and the client alike, so that their clocks run at the same rate: 1000
// clock milliseconds take about 100 real ones.
constexpr double kClockSpeed = 10;

// Reads raw bytes, so NULs and line ends arrive unchanged. A file that cannot be opened gives an
// empty string, not a failure.
std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

json Profile(const std::string& name) {
  return json::parse(ReadText(fs::path(ORB_PHONE_PROFILES_DIR) / (name + ".json")));
}

// Finds the store whose type is a number or a string; base 0 lets std::stoi take "8" and "0x8"
// alike. The result refers into `profile`, so assigning to it changes the profile that is later
// written out. Without a match the test fails, and a shared null value keeps the reference valid.
json& StoreOfProfile(json& profile, int type) {
  for (json& s : profile["stores"]) {
    const json& t = s["type"];
    if ((t.is_number() && t.get<int>() == type) ||
        (t.is_string() && std::stoi(t.get<std::string>(), nullptr, 0) == type))
      return s;
  }
  ADD_FAILURE() << "no store of type " << type;
  static json none;
  return none;
}

struct ClientRun {
  int status;
  std::string out;
  std::string err;
};

// Each test has its own folder for the phones' state, the client's data, registry and
// configuration, and the output files. Runs that name the same `data` folder act as one client
// that remembers its earlier runs; another name gives a client with no data yet, though both share
// the registry, configuration and runtime folders.
class ClientCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time apart; the removal clears what
    // an earlier process with the same id may have left.
    root_ = fs::temp_directory_path() / ("orbpim-commands-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override {
    // The servers are stopped before their state folders go. Without Stop, the destructor would
    // wait up to 10 s of clock for a server that nobody told to end, and then kill it.
    for (auto& server : servers_) server->Stop();
    servers_.clear();
    fs::remove_all(root_);
  }

  // A phone server for `profile` (written into the test's folder), keeping its stores in
  // `state` across client runs.
  std::string StartPhone(const json& profile, const std::string& state,
                         const std::vector<std::string>& extra = {}) {
    // `state` names both the profile file and the state folder ("phone" gives phone.json and
    // phone/), so two phones in one test need different names.
    const fs::path file = root_ / (state + ".json");
    std::ofstream(file) << profile.dump();
    fs::create_directories(root_ / state);
    std::vector<std::string> args{"--profile", file.string(), "--state", (root_ / state).string()};
    args.insert(args.end(), extra.begin(), extra.end());
    servers_.push_back(
        std::make_unique<orbtest::PhoneServerProcess>(ORB_PHONE_SERVER_PATH, args, kClockSpeed));
    EXPECT_GT(servers_.back()->pid(), 0);
    return servers_.back()->socket();
  }

  // Each call names the same out and err files, which the next run truncates. A run that overlaps
  // another must therefore be given its own outPath.
  orbtest::ProgramOptions Options(const std::string& data) {
    orbtest::ProgramOptions options;
    options.env = {"ORB_CLOCK_SPEED=" + std::to_string(kClockSpeed),
                   "ORB_REGISTRY_DIR=" + (root_ / "registry").string(),
                   "ORB_COMMON_APPDATA=" + (root_ / data).string(),
                   "XDG_DATA_HOME=" + (root_ / data).string(),
                   "XDG_CONFIG_HOME=" + (root_ / "config").string(),
                   "ORB_RUNTIME_DIR=" + (root_ / "run").string()};
    options.outPath = (root_ / "out").string();
    options.errPath = (root_ / "err").string();
    return options;
  }

  std::vector<std::string> Args(const std::string& phone, const std::vector<std::string>& args) {
    std::vector<std::string> all{"--component", ORB_COMPONENT_PATH};
    // With an empty `phone` the option is left out altogether, so the client picks its default.
    if (!phone.empty()) {
      all.push_back("--phone");
      all.push_back(phone);
    }
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }

  // Runs orbpim with `args` against `phone` (a socket, a profile; empty: the default), with
  // its data in the folder `data`.
  ClientRun Run(const std::string& phone, const std::vector<std::string>& args,
                const std::string& data = "data") {
    // RunProgram returns only after the client has ended, so both files are complete when they are
    // read.
    const int status = orbtest::RunProgram(ORB_CLIENT_PATH, Args(phone, args), Options(data));
    return {status, ReadText(root_ / "out"), ReadText(root_ / "err")};
  }

  json RunJson(const std::string& phone, const std::vector<std::string>& args,
               const std::string& data = "data") {
    ClientRun run = Run(phone, args, data);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    // Parsing without exceptions turns bad output into a discarded value, so the check below can
    // fail with the output itself in the message.
    json j = json::parse(run.out, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << run.out;
    return j;
  }

  // A multiset keeps equal summaries apart: an item that arrived twice makes the comparison or the
  // count fail, where a set would hide it.
  std::multiset<std::string> Summaries(const std::string& phone, const std::string& store,
                                       const std::string& data) {
    std::multiset<std::string> out;
    const json list = RunJson(phone, {"list", store, "--json"}, data);
    for (const json& item : list["items"])
      out.insert(item["summary"].get<std::string>());
    return out;
  }

  // The result refers into `run`, which must outlive it. A store that is not listed gives null,
  // and looking up a key in that const null throws, so a missing store fails the test and does not
  // pass for one that was never synchronised.
  static const json& StoreOf(const json& run, const std::string& store) {
    for (const json& s : run["stores"])
      if (s["store"] == store) return s;
    static const json none;
    return none;
  }

  fs::path root_;
  std::vector<std::unique_ptr<orbtest::PhoneServerProcess>> servers_;
};

TEST_F(ClientCommands, PhonesListsShippedAndConfiguredProfilesAndTheAttachedPhone) {
  // A copy of a shipped profile under its own device id, so that the listing can show which one it
  // came from. It is marked as not the default because level22 is expected to be.
  json mine = Profile("level20");
  mine["default"] = false;
  mine["identity"]["deviceId"] = "990000000000001";
  fs::create_directories(root_ / "config/orbpim/phones");
  std::ofstream(root_ / "config/orbpim/phones/mine.json") << mine.dump();
  // This is not valid JSON. The listing must still succeed and report the file as an entry with an
  // error, beside the good one.
  std::ofstream(root_ / "config/orbpim/phones/broken.json") << "{";

  const std::string socket = StartPhone(Profile("level22"), "phone");
  json phones = RunJson(socket, {"phones", "--json"});
  std::set<std::string> shipped;
  for (const json& p : phones["shipped"]) {
    shipped.insert(p["name"].get<std::string>());
    if (p["name"] == "level22") {
      EXPECT_TRUE(p["default"].get<bool>());
    }
  }
  EXPECT_TRUE(shipped.count("level20") && shipped.count("level22")) << phones.dump();
  ASSERT_EQ(phones["configured"].size(), 2u) << phones.dump();
  // The entries are expected in name order, with broken.json before mine.json.
  EXPECT_TRUE(phones["configured"][0].contains("error")) << "the broken one, listed first";
  EXPECT_EQ(phones["configured"][1]["deviceId"], "990000000000001");
  EXPECT_EQ(phones["attached"]["deviceId"], "354000000000022");
  EXPECT_EQ(phones["attached"]["model"], "N22");

  // A configured profile is found by its name, and is the phone attached.
  phones = RunJson("mine", {"phones", "--json"});
  EXPECT_EQ(phones["attached"]["deviceId"], "990000000000001") << phones.dump();

  ClientRun plain = Run(socket, {"phones"});
  EXPECT_EQ(plain.status, 0) << plain.err;
  EXPECT_NE(plain.out.find("(default)"), std::string::npos) << plain.out;
  EXPECT_NE(plain.out.find("attached: "), std::string::npos) << plain.out;
}

TEST_F(ClientCommands, StoresShowCachedItemsAndEachStoresLastSynchronisation) {
  const std::string socket = StartPhone(Profile("level22"), "phone");
  json stores = RunJson(socket, {"stores", "--json"});
  EXPECT_EQ(stores["device"], "354000000000022");
  // The phone is already known by its device id here, but no store has been synchronised.
  EXPECT_TRUE(StoreOf(stores, "contacts")["lastSync"].is_null()) << stores.dump();

  // Only two stores are synchronised, so the calendar, checked below, shows that the last
  // synchronisation is kept for each store and not for the phone as a whole.
  RunJson(socket, {"sync", "--json", "contacts", "notes"});
  stores = RunJson(socket, {"stores", "--json"});
  const json& contacts = StoreOf(stores, "contacts");
  EXPECT_EQ(contacts["items"], 3) << stores.dump();
  EXPECT_TRUE(contacts["lastSync"]["ok"].get<bool>());
  EXPECT_EQ(contacts["lastSync"]["result"], "0x00000000");
  EXPECT_EQ(StoreOf(stores, "notes")["items"], 2);
  EXPECT_TRUE(StoreOf(stores, "calendar")["lastSync"].is_null()) << "not synchronised yet";
  EXPECT_EQ(StoreOf(stores, "sms")["folders"].get<int>() > 0, true) << stores.dump();

  ClientRun plain = Run(socket, {"stores"});
  EXPECT_EQ(plain.status, 0);
  EXPECT_NE(plain.out.find("never"), std::string::npos) << plain.out;
}

// show writes the item byte for byte; --json gives text as text (without the NUL a note
// carries) and anything else as hexadecimal.
TEST_F(ClientCommands, ShowGivesAnItemAsItIsOrAsJson) {
  const std::string socket = StartPhone(Profile("level22"), "phone");
  RunJson(socket, {"sync", "--json", "notes", "mms"});
  ClientRun raw = Run(socket, {"show", "notes", "20"});
  EXPECT_EQ(raw.status, 0) << raw.err;
  // The length is given because a string built from the literal alone would stop at the NUL: eight
  // characters and the NUL make 9 bytes. In the JSON form the text loses the NUL, but the size
  // still counts it.
  EXPECT_EQ(raw.out, std::string("Buy milk\0", 9));
  json note = RunJson(socket, {"show", "notes", "20", "--json"});
  EXPECT_EQ(note["text"], "Buy milk") << note.dump();
  EXPECT_EQ(note["size"], 9);
  json mms = RunJson(socket, {"show", "mms", "40", "--json"});
  EXPECT_EQ(mms["hex"], "8c84985431008d9296486f6c696461792070686f746f00") << mms.dump();
  EXPECT_EQ(mms["folder"], "Inbox");
  // An id that the store does not have is a failed run, exit 1, and not a usage error, exit 2.
  EXPECT_EQ(Run(socket, {"show", "notes", "999"}).status, 1);
}

// Contacts and calendar entries exported from one phone and imported into a fresh one arrive
// there as the same items, once each.
TEST_F(ClientCommands, ExportedItemsImportIntoAFreshPhoneAsTheSameItems) {
  const std::string first = StartPhone(Profile("level22"), "first");
  RunJson(first, {"sync", "--json", "contacts", "calendar"}, "data1");
  // The folder is not created here; export has to make it. Both exports use it, each writing files
  // named after its store.
  const fs::path dir = root_ / "export";
  json written = RunJson(first, {"export", "contacts", dir.string(), "--json"}, "data1");
  EXPECT_EQ(written["items"], 3) << written.dump();
  RunJson(first, {"export", "calendar", dir.string(), "--json"}, "data1");
  EXPECT_TRUE(fs::is_regular_file(dir / "contacts.vcf"));
  EXPECT_TRUE(fs::is_regular_file(dir / "calendar.vcs"));
  EXPECT_NE(ReadText(dir / "calendar.ics").find("BEGIN:VEVENT"), std::string::npos);

  // With both stores emptied, whatever the second phone shows later must have come through the
  // import. Its own device id makes it a different phone from the first.
  json empty = Profile("level22");
  StoreOfProfile(empty, 1)["items"] = json::array();
  StoreOfProfile(empty, 2)["items"] = json::array();
  empty["identity"]["deviceId"] = "354000000000099";
  const std::string second = StartPhone(empty, "second");
  // Import only stages the items in the client's data; the synchronisation below sends them. All
  // runs against the second phone therefore use "data2", or the staged items would not be found.
  json staged = RunJson(second, {"import", "contacts", (dir / "contacts.vcf").string(), "--json"}, "data2");
  EXPECT_EQ(staged["staged"], 3);
  staged = RunJson(second, {"import", "calendar", (dir / "calendar.ics").string(), "--json"}, "data2");
  EXPECT_EQ(staged["staged"], 3);
  json run = RunJson(second, {"sync", "--json", "contacts", "calendar"}, "data2");
  for (const char* store : {"contacts", "calendar"}) {
    SCOPED_TRACE(store);
    const json& sent = StoreOf(run, store)["sent"];
    ASSERT_EQ(sent.size(), 3u) << run.dump();
    for (const json& s : sent) EXPECT_TRUE(s["ok"].get<bool>()) << run.dump();
  }
  EXPECT_EQ(run["waiting"], 0);
  EXPECT_EQ(Summaries(second, "contacts", "data2"), Summaries(first, "contacts", "data1"));
  EXPECT_EQ(Summaries(second, "calendar", "data2"), Summaries(first, "calendar", "data1"));

  // Sent once: the next run sends nothing again.
  run = RunJson(second, {"sync", "--json", "contacts", "calendar"}, "data2");
  EXPECT_TRUE(StoreOf(run, "contacts")["sent"].empty()) << run.dump();
  // An item sent again or brought back as a new one would raise this above three.
  EXPECT_EQ(Summaries(second, "contacts", "data2").size(), 3u);
}

TEST_F(ClientCommands, FileNamesFromItemDataStayInsideTheExportFolder) {
  json profile = Profile("level22");
  json notes = json::array();
  int id = 20;
  // Each text tries one way to a bad file name: climbing out of the folder, separators, a leading
  // dot, a control character, names that differ only in case, nothing usable, and an absolute
  // path. The literal "\x01" is split from "ctl" because the c would otherwise be read as another
  // hexadecimal digit.
  for (const char* text : {"../../escape\nbody", "a/b\\c", ".hidden", "\x01" "ctl", "Same",
                           "same", "..", "/etc/passwd"})
    notes.push_back({{"id", id++}, {"parent", "0x80000000"}, {"mime", "text/plain"}, {"content", text}});
  StoreOfProfile(profile, 4)["items"] = notes;
  json& sms = StoreOfProfile(profile, 8);
  // A folder whose name climbs upwards, followed by a message with that folder's id, 90, as its
  // parent. The export names its SMS files after folders, so this name has to be cleaned too; it
  // is expected as MyFolders-up.
  sms["items"].push_back({{"id", 90}, {"parent", "0x1008"}, {"mime", "application/vnd.omads-folder+xml"},
                          {"content", "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Folder><name>../../up</name></Folder>"}});
  sms["items"].push_back({{"id", 91}, {"parent", 90}, {"mime", "text/x-vMessage"},
                          {"content", "BEGIN:VMSG\r\nVERSION:1.1\r\nX-IRMC-BOX:INBOX\r\nBEGIN:VENV\r\n"
                                      "BEGIN:VBODY\r\nDate:\r\nhostile\r\nEND:VBODY\r\nEND:VENV\r\nEND:VMSG\r\n"}});
  const std::string socket = StartPhone(profile, "phone");
  RunJson(socket, {"sync", "--json", "notes", "sms"});

  // The extra level "box" exists to catch escapes: "../../escape" used as it is from
  // box/export/notes would land in box, which is listed below and must hold nothing but export.
  const fs::path dir = root_ / "box" / "export";
  json written = RunJson(socket, {"export", "notes", dir.string(), "--json"});
  RunJson(socket, {"export", "sms", dir.string(), "--json"});
  std::set<std::string> names;
  for (const fs::directory_entry& e : fs::directory_iterator(dir / "notes"))
    names.insert(e.path().filename().string());
  // Eight notes must give eight names, so none overwrites another. "Same" and "same" count as a
  // clash, hence "same (2).txt", and "..", of which nothing usable remains, becomes "note.txt".
  EXPECT_EQ(names, (std::set<std::string>{"escape.txt", "a_b_c.txt", "hidden.txt", "ctl.txt",
                                          "note.txt", "Same.txt", "same (2).txt",
                                          "etc_passwd.txt"}))
      << written.dump();
  // Nothing beside the export folder, and every file in it is one the export reported.
  for (const fs::directory_entry& e : fs::directory_iterator(root_ / "box"))
    EXPECT_EQ(e.path().filename(), "export");
  std::size_t files = 0;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(dir)) {
    // symlink_status looks at the entry itself, while is_regular_file would follow a link and
    // count its target as an exported file.
    EXPECT_FALSE(fs::is_symlink(e.symlink_status()));
    if (e.is_regular_file()) ++files;
  }
  // Eight notes and two files for each of five SMS folders, the added one included, make 18.
  EXPECT_EQ(files, names.size() + 2 * 5) << "the notes, and a .txt and .vmg per SMS folder";
  EXPECT_TRUE(fs::is_regular_file(dir / "sms" / "MyFolders-up.txt"));
  EXPECT_NE(ReadText(dir / "sms" / "MyFolders-up.txt").find("hostile"), std::string::npos);
}

TEST_F(ClientCommands, ImportRefusesUnreadableDamagedAndForeignFilesAndStagesNothing) {
  const std::string socket = StartPhone(Profile("level22"), "phone");
  // Synchronised beforehand, so that anything sent by the last run of this test could only come
  // from an import that staged something.
  RunJson(socket, {"sync", "--json", "contacts", "calendar", "notes"});
  const std::string card = "BEGIN:VCARD\r\nVERSION:2.1\r\nN:Ok;Fine\r\nEND:VCARD\r\n";
  struct Case {
    const char* store;
    const char* file;
    std::string content;  // written unless the case names a missing file or a folder
  };
  // The files are unreadable, damaged, or meant for another store. cut.vcf begins with a complete
  // card, so it shows that one bad entry refuses the whole file rather than staging the good part.
  // The image gives its length, 16, because it contains NULs.
  const Case cases[] = {
      {"contacts", "image.vcf", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16)},
      {"contacts", "cut.vcf", card + "BEGIN:VCARD\r\nVERSION:2.1\r\nN:Cut;Off\r\n"},
      {"contacts", "noversion.vcf", "BEGIN:VCARD\r\nN:No;Version\r\nEND:VCARD\r\n"},
      {"contacts", "calendar.vcf", "BEGIN:VCALENDAR\r\nVERSION:1.0\r\nEND:VCALENDAR\r\n"},
      {"calendar", "card.vcs", card},
      {"calendar", "empty.ics", "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:x\r\nEND:VCALENDAR\r\n"},
      {"calendar", "v2.vcs", "BEGIN:VCALENDAR\r\nVERSION:3.5\r\nBEGIN:VEVENT\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n"},
      {"notes", "blank.txt", " \r\n"},
      {"notes", "card.txt", card},
      {"notes", "latin1.txt", "caf\xe9"},
      {"notes", "missing.txt", ""},
      {"contacts", "folder.vcf", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const fs::path file = root_ / c.file;
    // Two cases have no content to write: folder.vcf becomes a directory, and missing.txt is left
    // absent.
    if (std::string(c.file) == "folder.vcf") {
      fs::create_directories(file);
    } else if (std::string(c.file) != "missing.txt") {
      std::ofstream(file, std::ios::binary) << c.content;
    }
    ClientRun run = Run(socket, {"import", c.store, file.string()});
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_NE(run.err.find(file.string()), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("nothing staged"), std::string::npos) << run.err;
  }
  // The error text only claims that nothing was staged; this run proves it, since staged items
  // would appear as sent.
  json run = RunJson(socket, {"sync", "--json", "contacts", "calendar", "notes"});
  for (const char* store : {"contacts", "calendar", "notes"})
    EXPECT_TRUE(StoreOf(run, store)["sent"].empty()) << store << run.dump();
  EXPECT_EQ(Summaries(socket, "contacts", "data").size(), 3u);
}

TEST_F(ClientCommands, UsageErrorsAndAMissingPhoneHaveTheirExitCodes) {
  const std::string socket = StartPhone(Profile("level22"), "phone");
  // A phone is attached for these, so the exit code 2 can come only from the arguments and not
  // from a missing phone, which gives 3. The list mixes unknown names, missing operands, a store
  // that import does not take, and an --add without a file.
  const std::vector<std::vector<std::string>> usage = {
      {"frobnicate"},
      {"list", "nosuchstore"},
      {"show", "contacts"},
      {"export", "nosuchstore", "dir"},
      {"export", "contacts"},
      {"import", "sms", "file.vmg"},
      {"import", "contacts"},
      {"sync", "--json", "nosuchstore"},
      {"sync", "--add", "contacts"},
      {"stores", "--nosuchoption"},
  };
  for (const std::vector<std::string>& args : usage) {
    SCOPED_TRACE(args[0] + " " + (args.size() > 1 ? args[1] : ""));
    EXPECT_EQ(Run(socket, args).status, 2);
  }
  // A valid card, so that the import below has no reason to fail except the missing phone.
  std::ofstream(root_ / "card.vcf") << "BEGIN:VCARD\r\nVERSION:2.1\r\nN:A;B\r\nEND:VCARD\r\n";
  // The empty entry runs the client without a subcommand, which needs a phone as well.
  const std::vector<std::vector<std::string>> needPhone = {
      {},
      {"phones"},
      {"stores"},
      {"sync"},
      {"list", "contacts"},
      {"show", "contacts", "1"},
      {"export", "contacts", (root_ / "never").string()},
      {"import", "contacts", (root_ / "card.vcf").string()},
  };
  // The phone is missing in two ways: a path where no socket exists, and a name that no profile
  // has.
  for (const std::string& phone : {(root_ / "gone.sock").string(), std::string("nosuchprofile")}) {
    for (const std::vector<std::string>& args : needPhone) {
      SCOPED_TRACE(phone + " " + (args.empty() ? "" : args[0]));
      ClientRun run = Run(phone, args);
      EXPECT_EQ(run.status, 3) << run.out << run.err;
    }
  }
  // The export must look for the phone before it creates its folder.
  EXPECT_FALSE(fs::exists(root_ / "never"));
  EXPECT_FALSE(fs::exists(root_ / "data" / "orbpim" / "phones")) << "nothing staged without a phone";
}

// Every subcommand answers --help, and the manual page and the completion name it.
TEST_F(ClientCommands, HelpManualAndCompletionNameEverySubcommand) {
  ClientRun help = Run("", {"--help"});
  ASSERT_EQ(help.status, 0);
  const std::size_t at = help.out.find("Subcommands:");
  ASSERT_NE(at, std::string::npos) << help.out;
  std::vector<std::string> commands;
  std::istringstream lines(help.out.substr(at));
  std::string line;
  // Drops the "Subcommands:" heading, so that the loop starts at the first command.
  std::getline(lines, line);
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string word;
    // The list ends at the first line that is empty or not indented. The first word of each
    // indented line is taken as a command, so a description wrapped onto a line of its own would
    // be taken for one too.
    if (line.empty() || line[0] != ' ' || !(words >> word)) break;
    commands.push_back(word);
  }
  // Guards the loop below, which would pass without checking anything if the help text changed its
  // layout and no command were found.
  EXPECT_GE(commands.size(), 9u) << help.out;
  const std::string manual = ReadText(ORB_CLIENT_MANUAL);
  // The completion's list of commands: the words of its `commands="..."` line.
  std::set<std::string> completed;
  {
    const std::string completion = ReadText(ORB_CLIENT_COMPLETION);
    const std::size_t start = completion.find("commands=\"");
    ASSERT_NE(start, std::string::npos);
    // The 10 is the length of `commands="`, so the search for the closing quote starts after the
    // opening one, and the same offset cuts the words out.
    const std::size_t end = completion.find('"', start + 10);
    std::istringstream words(completion.substr(start + 10, end - start - 10));
    for (std::string w; words >> w;) completed.insert(w);
  }
  for (const std::string& command : commands) {
    SCOPED_TRACE(command);
    ClientRun sub = Run("", {command, "--help"});
    EXPECT_EQ(sub.status, 0);
    EXPECT_NE(sub.out.find("Usage"), std::string::npos) << sub.out;
    // The manual names a command either at the start of a .BR line with more text after it or
    // alone on a .B line. The leading newline ties the match to the start of a line.
    EXPECT_TRUE(manual.find("\n.BR " + command + " ") != std::string::npos ||
                manual.find("\n.B " + command + "\n") != std::string::npos)
        << "not in orbpim.1";
    EXPECT_EQ(completed.count(command), 1u) << "not in the completion";
  }
  for (const std::string code : {".B 0", ".B 1", ".B 2", ".B 3", ".B 4"})
    EXPECT_NE(manual.find(code), std::string::npos) << code;
}

// The simulated phone of the client's own process keeps its stores between runs; two runs at
// once on the same profile take turns, so neither run's changes overwrite the other's.
// A SyncML phone simulated inside the client's process: its engine's session reports stay
// out of what the user sees.
TEST_F(ClientCommands, ASimulatedSyncMLPhoneKeepsItsEngineReportsOutOfTheOutput) {
#ifndef ORB_CLIENT_PHONE_SYNCML
  GTEST_SKIP() << "this build's client simulates no SyncML phone in its own process";
#endif
  for (const char* phone : {"level01", "level20"}) {
    SCOPED_TRACE(phone);
    const std::string profile = (fs::path(ORB_PHONE_PROFILES_DIR) / (std::string(phone) + ".json")).string();
    // The profile is given as a file rather than a socket, so the client simulates the phone
    // itself. The phone's name also serves as the data folder, which keeps the two phones' client
    // data apart.
    ClientRun run = Run(profile, {"sync", "contacts"}, phone);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.err.find("SYSYNC"), std::string::npos) << run.err;
    EXPECT_EQ(run.out.find("SYSYNC"), std::string::npos) << run.out;
  }
}

TEST_F(ClientCommands, TwoRunsOnOneSimulatedPhoneKeepBothRunsChanges) {
  json profile = Profile("level22");
  profile["default"] = false;
  // Slow commands, so that the runs overlap.
  profile["faults"] = json::array({{{"on", "command"}, {"repeat", true}, {"delayMs", 100}}});
  const fs::path file = root_ / "slow.json";
  std::ofstream(file) << profile.dump();
  std::ofstream(root_ / "first.txt") << "First run's note";
  std::ofstream(root_ / "second.txt") << "Second run's note";
  // The second run, started through Run, writes to the usual output file while the first is still
  // going, so the first gets a file of its own.
  orbtest::ProgramOptions first = Options("data");
  first.outPath = (root_ / "first.out").string();
  orbtest::Program one(ORB_CLIENT_PATH,
                       Args(file.string(), {"sync", "notes", "--add", "notes=" + (root_ / "first.txt").string()}),
                       first);
  ASSERT_TRUE(one.started());
  // Run blocks until the second client has ended, while the first works in the background; only
  // then is the first waited for.
  ClientRun two = Run(file.string(), {"sync", "notes", "--add", "notes=" + (root_ / "second.txt").string()});
  EXPECT_EQ(two.status, 0) << two.out << two.err;
  EXPECT_EQ(one.Wait(), 0) << ReadText(root_ / "first.out");

  // The phone has both (its saved state holds contents in hexadecimal).
  const std::string phone =
      ReadText(root_ / "data/orbpim/simulated/slow-354000000000022/phone-state.json");
  // Gives two lower-case digits for each byte, so "Fi" becomes "4669". The loop variable is
  // unsigned because a negative char would be widened to more than two digits.
  auto hex = [](const std::string& text) {
    std::string out;
    char two[3];
    for (unsigned char c : text) {
      std::snprintf(two, sizeof(two), "%02x", c);
      out += two;
    }
    return out;
  };
  EXPECT_NE(phone.find(hex("First run's note")), std::string::npos) << phone;
  EXPECT_NE(phone.find(hex("Second run's note")), std::string::npos) << phone;
  // One more run brings the phone's notes into the client's cache, so the list below shows what
  // both earlier runs left there.
  RunJson(file.string(), {"sync", "--json", "notes"});
  const std::multiset<std::string> notes = Summaries(file.string(), "notes", "data");
  EXPECT_EQ(notes.count("First run's note"), 1u);
  EXPECT_EQ(notes.count("Second run's note"), 1u);
  // The profile's two notes and one from each run: neither run lost or repeated a note.
  EXPECT_EQ(notes.size(), 4u);
}

// Ctrl-C during the synchronisation of a large store cancels it through the component (its
// cancel code, exit 4); a client change staged for it that was not sent waits for the next
// run, which brings every item and sends the change once.
TEST_F(ClientCommands, CtrlCCancelsALargeSynchronisationAndTheNextOneConverges) {
  constexpr int kContacts = 3000;
  json profile = Profile("level22");
  json items = json::array();
  // The numbered names let the last checks look for the first and the last contact, N1 and N3000,
  // by summary.
  for (int i = 1; i <= kContacts; ++i)
    items.push_back({{"id", i}, {"parent", "0x80000000"}, {"mime", "text/x-vcard"},
                     {"content", "BEGIN:VCARD\r\nVERSION:2.1\r\nN:Person;N" + std::to_string(i) +
                                     "\r\nEND:VCARD\r\n"}});
  StoreOfProfile(profile, 1)["items"] = items;
  // At 10 items a poll, 3000 contacts take about 300 polls, which leaves ample time to interrupt
  // the run.
  profile["conml"] = {{"itemsPerPoll", 10}};
  // Every command of the phone takes a while, so the run is still under way when Ctrl-C comes.
  const std::string socket =
      StartPhone(profile, "phone", {"--fault", R"({"on": "command", "repeat": true, "delayMs": 100})"});
  std::ofstream(root_ / "new.vcf") << "BEGIN:VCARD\r\nVERSION:2.1\r\nN:Staged;Once\r\nEND:VCARD\r\n";
  // Staged before the run that is interrupted, in the same data folder, so the change has to
  // survive the cancellation.
  ASSERT_EQ(Run(socket, {"import", "contacts", (root_ / "new.vcf").string()}).status, 0);

  orbtest::ProgramOptions options = Options("data");
  // Started as a Program and not through Run, because the test needs the pid while the client is
  // still working.
  orbtest::Program sync(ORB_CLIENT_PATH, Args(socket, {"sync", "contacts"}), options);
  ASSERT_TRUE(sync.started());
  // The plain progress lines show that the synchronisation runs.
  ASSERT_TRUE(orbtest::WaitUntil(
      [&] { return ReadText(root_ / "out").find("contacts: ") != std::string::npos; }, 60000))
      << ReadText(root_ / "err");
  // Sent only after progress has been seen: a client that did not yet handle SIGINT would be ended
  // by it, and Wait would then return -1 instead of 4.
  ASSERT_EQ(::kill(sync.pid(), SIGINT), 0);
  EXPECT_EQ(sync.Wait(), 4) << ReadText(root_ / "out") << ReadText(root_ / "err");
  const std::string out = ReadText(root_ / "out");
  EXPECT_NE(out.find("contacts: cancelled (0x80100020)"), std::string::npos) << out;

  // Uses the same data folder as the cancelled run, so it continues from whatever that run left
  // and must still end complete.
  json run = RunJson(socket, {"sync", "--json", "contacts"});
  EXPECT_TRUE(StoreOf(run, "contacts")["ok"].get<bool>()) << run.dump();
  EXPECT_EQ(run["waiting"], 0) << run.dump();
  const std::multiset<std::string> cached = Summaries(socket, "contacts", "data");
  // The phone's 3000 contacts and the staged one make 3001; a contact lost or stored twice by the
  // cancelled run would change the number.
  EXPECT_EQ(cached.size(), static_cast<std::size_t>(kContacts) + 1);
  EXPECT_EQ(cached.count("Staged;Once"), 1u);
  EXPECT_EQ(cached.count("Person;N1"), 1u);
  EXPECT_EQ(cached.count("Person;N3000"), 1u);
}

}  // namespace
