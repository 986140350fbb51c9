// Registration as clients meet it: several `orbpim` runs started together on one fresh
// registry, a registration killed part-way, a client run that finds the registration in
// place, and a damaged hive. Every client here is a process of its own with a registry
// folder of the test's own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/com.h"
#include "platform/guid.h"
#include "platform/module.h"
#include "platform/registry.h"
#include "platform/unknown.h"
#include "testing/program.h"


namespace {

namespace fs = std::filesystem;
using platform::MakeGuid;

constexpr CLSID kClsidAccess = MakeGuid("{03CEA99C-7CBF-4034-8AF5-59C2C679B23D}");
constexpr IID kIidAccess = MakeGuid("{0ADA15FF-C272-464D-BC04-17D6AA13E1D6}");
constexpr char kChildVariable[] = "ORB_REGISTRATION_CHILD";
constexpr int kSignalFd = 100;  // where a child tells its parent how far it got

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A folder of the test's own holding the registry, the runtime folder and a home for the
// clients it starts.
class Sandbox {
 public:
  Sandbox() {
    std::string tmpl = (fs::temp_directory_path() / "orb-registration-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    root_ = tmpl;
    for (const char* sub : {"registry", "run", "home", "out"}) fs::create_directories(root_ / sub);
  }
  ~Sandbox() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  fs::path registry() const { return root_ / "registry"; }
  fs::path hive() const { return registry() / "HKEY_CLASSES_ROOT.json"; }
  fs::path out() const { return root_ / "out"; }

  // What a child's environment holds over this process's.
  std::vector<std::string> Environment() const {
    const std::string home = (root_ / "home").string();
    return {"ORB_REGISTRY_DIR=" + registry().string(), "ORB_RUNTIME_DIR=" + (root_ / "run").string(),
            "HOME=" + home, "XDG_CONFIG_HOME=" + home + "/config", "XDG_DATA_HOME=" + home + "/data",
            "XDG_CACHE_HOME=" + home + "/cache"};
  }

 private:
  fs::path root_;
};

// One started process; its standard output and error go to files, and with `pipe` set, its
// descriptor kSignalFd is where it tells the parent how far it got.
class Process {
 public:
  Process(const std::vector<std::string>& args, std::vector<std::string> env,
          const fs::path& outFile, const fs::path& errFile, bool pipe = false)
      : program_(args.front(), std::vector<std::string>(args.begin() + 1, args.end()),
                 Options(std::move(env), outFile, errFile, pipe)),
        out_(outFile),
        err_(errFile) {}

  bool started() const { return program_.started(); }
  // One byte from the child's kSignalFd; -1 once it ended without writing one (after a
  // minute of clock at most).
  int ReadByte() { return program_.ReadSignal(60000); }
  void Kill() { program_.Kill(); }
  // The exit status; -1 when the process was killed by a signal.
  int Wait() { return program_.Wait(); }
  std::string Output() const { return ReadFile(out_); }
  std::string Errors() const { return ReadFile(err_); }

 private:
  static orbtest::ProgramOptions Options(std::vector<std::string> env, const fs::path& out,
                                         const fs::path& err, bool pipe) {
    orbtest::ProgramOptions o;
    o.env = std::move(env);
    o.outPath = out.string();
    o.errPath = err.string();
    if (pipe) o.signalFd = kSignalFd;
    return o;
  }

  orbtest::Program program_;
  fs::path out_, err_;
};

// Runs `orbpim` with `args` to its end.
struct ClientRun {
  int status;
  std::string out, err;
};
ClientRun RunClient(const Sandbox& box, const std::vector<std::string>& args, int n = 0) {
  std::vector<std::string> argv{ORB_CLIENT_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  const std::string tag = std::to_string(n);
  Process p(argv, box.Environment(), box.out() / ("out" + tag), box.out() / ("err" + tag));
  int status = p.Wait();
  return {status, p.Output(), p.Errors()};
}

// The keys and values the component's registration consists of; a registration is whole
// when all are there and gone when none is.
struct Entry {
  std::u16string key;
  const char16_t* value;  // the value's name; u"" the default value
};
std::vector<Entry> RegistrationEntries() {
  struct Class {
    const char16_t* clsid;
    const char16_t* progId;
    bool programmable;
  };
  const Class classes[] = {
      {u"{03CEA99C-7CBF-4034-8AF5-59C2C679B23D}", u"OrbPIMAccess.OrbPIMAccessHandler", true},
      {u"{A01951EE-E7AE-4DA6-B68C-68F7C1E56975}", u"OrbPIMAccess.OrbPIMDataStoreHandler", false},
      {u"{CFFBB9D5-5FDF-410E-A0B4-7997D1360819}", u"OrbPIMAccess.OrbPIMDataItem", false},
  };
  std::vector<Entry> entries;
  for (const Class& c : classes) {
    const std::u16string prog = c.progId, key = std::u16string(u"CLSID\\") + c.clsid;
    entries.push_back({prog + u".1", u""});
    entries.push_back({prog + u".1\\CLSID", u""});
    entries.push_back({prog, u""});
    entries.push_back({prog + u"\\CLSID", u""});
    entries.push_back({prog + u"\\CurVer", u""});
    entries.push_back({key, u""});
    entries.push_back({key + u"\\ProgID", u""});
    entries.push_back({key + u"\\VersionIndependentProgID", u""});
    entries.push_back({key + u"\\InprocServer32", u""});
    entries.push_back({key + u"\\InprocServer32", u"ThreadingModel"});
    entries.push_back({key + u"\\TypeLib", u""});
    if (c.programmable) entries.push_back({key + u"\\Programmable", nullptr});
  }
  entries.push_back({u"TypeLib\\{1D03B2D6-E4CA-4C1A-9F5D-62CE35A6987A}\\1.0", u""});
  return entries;
}

enum class Registration { None, Whole, Partial, Unreadable };

Registration StateOfRegistration(std::string* missing = nullptr) {
  int present = 0, absent = 0;
  for (const Entry& e : RegistrationEntries()) {
    platform::RegKey key;
    LONG err = RegOpenKeyExW(HKEY_CLASSES_ROOT, e.key.c_str(), 0, KEY_READ, key.put());
    if (err == ERROR_SUCCESS && e.value != nullptr)
      err = RegQueryValueExW(key.get(), e.value, nullptr, nullptr, nullptr, nullptr);
    if (err == ERROR_SUCCESS) {
      ++present;
    } else if (err == ERROR_FILE_NOT_FOUND) {
      ++absent;
      if (missing) *missing += " " + std::string(e.key.begin(), e.key.end());
    } else {
      return Registration::Unreadable;
    }
  }
  if (absent == 0) return Registration::Whole;
  return present == 0 ? Registration::None : Registration::Partial;
}

// Loads the component in this process, registers it and creates an access handler.
void RegisterAndCreateHere() {
  platform::Module module(LoadLibraryA(ORB_COMPONENT_PATH));
  ASSERT_TRUE(module);
  auto reg = reinterpret_cast<HRESULT (*)()>(GetProcAddress(module.get(), "DllRegisterServer"));
  ASSERT_NE(reg, nullptr);
  ASSERT_EQ(reg(), S_OK);
  EXPECT_EQ(StateOfRegistration(), Registration::Whole);
  IUnknown* handler = nullptr;
  ASSERT_EQ(CoCreateInstance(kClsidAccess, nullptr, CLSCTX_INPROC_SERVER, kIidAccess,
                             reinterpret_cast<void**>(&handler)),
            S_OK);
  handler->Release();
  CoFreeUnusedLibraries();
}

TEST(Registration, EightClientRunsOnAFreshRegistryAllSucceed) {
  constexpr int kRounds = 3, kClients = 8;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Sandbox box;
    std::vector<std::unique_ptr<Process>> runs;
    for (int i = 0; i < kClients; ++i) {
      const std::string tag = std::to_string(i);
      runs.push_back(std::make_unique<Process>(std::vector<std::string>{ORB_CLIENT_PATH},
                                               box.Environment(), box.out() / ("out" + tag),
                                               box.out() / ("err" + tag)));
      ASSERT_TRUE(runs.back()->started());
    }
    for (int i = 0; i < kClients; ++i)
      EXPECT_EQ(runs[i]->Wait(), 0) << "client " << i << ": " << runs[i]->Errors();
  }
}

// Helper for the test below: registers and unregisters the component until it is killed,
// after telling its parent that the first registration is done.
TEST(RegistrationChild, RegistersAndUnregistersUntilKilled) {
  if (std::getenv(kChildVariable) == nullptr) GTEST_SKIP() << "run by KilledRegistration";
  platform::Module module(LoadLibraryA(ORB_COMPONENT_PATH));
  ASSERT_TRUE(module);
  auto reg = reinterpret_cast<HRESULT (*)()>(GetProcAddress(module.get(), "DllRegisterServer"));
  auto unreg =
      reinterpret_cast<HRESULT (*)()>(GetProcAddress(module.get(), "DllUnregisterServer"));
  ASSERT_TRUE(reg && unreg);
  bool told = false;
  for (;;) {
    if (reg() != S_OK) std::_Exit(3);
    if (!told) {
      told = true;
      if (::write(kSignalFd, "r", 1) != 1) std::_Exit(4);
    }
    if (unreg() != S_OK) std::_Exit(5);
  }
}

// A registration killed at any moment leaves the whole registration or none of it, in a hive
// that reads; the next registration then succeeds and the class can be created.
TEST(Registration, KilledRegistrationLeavesAllOrNothing) {
  constexpr int kTrials = 12;
  std::mt19937 random(std::random_device{}());
  int whole = 0, none = 0;
  for (int trial = 0; trial < kTrials; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    Sandbox box;
    std::vector<std::string> env = box.Environment();
    env.push_back(std::string(kChildVariable) + "=1");
    Process child({"/proc/self/exe", "--gtest_filter=RegistrationChild.*"}, env,
                  box.out() / "child-out", box.out() / "child-err", /*pipe=*/true);
    ASSERT_TRUE(child.started());
    ASSERT_EQ(child.ReadByte(), 'r') << child.Errors();
    Sleep(std::uniform_int_distribution<DWORD>(0, 20)(random));
    child.Kill();
    EXPECT_EQ(child.Wait(), -1) << child.Errors();

    ASSERT_EQ(PlatformRegistrySetDirectory(box.registry().c_str()), ERROR_SUCCESS);
    std::string missing;
    Registration state = StateOfRegistration(&missing);
    EXPECT_TRUE(state == Registration::Whole || state == Registration::None)
        << "missing:" << missing;
    (state == Registration::Whole ? whole : none) += 1;
    RegisterAndCreateHere();
    PlatformRegistrySetDirectory(nullptr);
  }
  std::printf("killed with the registration whole %d times, absent %d times\n", whole, none);
}

// The client registers only what is missing or names another library; `orbpim register`
// and `orbpim unregister` do it on request.
TEST(Registration, ClientRegistersOnlyWhenNeeded) {
  Sandbox box;
  ClientRun first = RunClient(box, {}, 1);
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_NE(first.out.find("registered "), std::string::npos) << first.out;
  const std::string afterFirst = ReadFile(box.hive());

  ClientRun second = RunClient(box, {}, 2);
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.out.find("registered "), std::string::npos) << second.out;
  EXPECT_EQ(ReadFile(box.hive()), afterFirst) << "a run with the registration in place wrote it";

  // A registration that names another library is taken over.
  ASSERT_EQ(PlatformRegistrySetDirectory(box.registry().c_str()), ERROR_SUCCESS);
  {
    platform::RegKey key;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT,
                            u"CLSID\\{A01951EE-E7AE-4DA6-B68C-68F7C1E56975}\\InprocServer32", 0,
                            KEY_ALL_ACCESS, key.put()),
              ERROR_SUCCESS);
    const std::u16string other = u"/elsewhere/libOrbPIMAccess.so";
    ASSERT_EQ(RegSetValueExW(key.get(), nullptr, 0, REG_SZ,
                             reinterpret_cast<const BYTE*>(other.c_str()),
                             static_cast<DWORD>((other.size() + 1) * 2)),
              ERROR_SUCCESS);
  }
  ClientRun third = RunClient(box, {}, 3);
  ASSERT_EQ(third.status, 0) << third.err;
  EXPECT_NE(third.out.find("registered "), std::string::npos) << third.out;
  EXPECT_EQ(platform::RegReadString(HKEY_CLASSES_ROOT,
                                    u"CLSID\\{A01951EE-E7AE-4DA6-B68C-68F7C1E56975}\\InprocServer32",
                                    u""),
            platform::RegReadString(HKEY_CLASSES_ROOT,
                                    u"CLSID\\{03CEA99C-7CBF-4034-8AF5-59C2C679B23D}\\InprocServer32",
                                    u""));

  ClientRun unregister = RunClient(box, {"unregister"}, 4);
  ASSERT_EQ(unregister.status, 0) << unregister.err;
  EXPECT_EQ(StateOfRegistration(), Registration::None);
  ClientRun reg = RunClient(box, {"register"}, 5);
  ASSERT_EQ(reg.status, 0) << reg.err;
  EXPECT_EQ(StateOfRegistration(), Registration::Whole);
  EXPECT_EQ(reg.out.find("created the access handler"), std::string::npos)
      << "register only registers: " << reg.out;
  PlatformRegistrySetDirectory(nullptr);
}

// A damaged hive is refused and left as it is, and the client says which file and why.
TEST(Registration, DamagedHiveMessageNamesTheFile) {
  Sandbox box;
  const std::string damaged = "{\"format\": \"orbpim-registry\", \"version\": 1,";
  std::ofstream(box.hive(), std::ios::binary) << damaged;
  for (const std::vector<std::string>& args : {std::vector<std::string>{},
                                               std::vector<std::string>{"register"}}) {
    SCOPED_TRACE(args.empty() ? "run" : args[0]);
    ClientRun run = RunClient(box, args);
    EXPECT_NE(run.status, 0);
    EXPECT_NE(run.err.find("0x800703F1"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(box.hive().string()), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("damaged"), std::string::npos) << run.err;
    EXPECT_EQ(ReadFile(box.hive()), damaged);
  }
}

}  // namespace
