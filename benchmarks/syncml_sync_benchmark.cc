// A slow sync of 10,000 contacts over SyncML 1.2 WBXML, end to end in one process: the
// level-20 phone with its SyncML engine and the contacts in its store model, the connectivity
// layer, and the component loaded as a client loads it (access handler, package transport,
// sync engine, SyncML store, cache). Also a second run with nothing changed. The same binary
// holds the local store's benchmark, so its SQLite floor (BM_Contacts_SqliteFloor, the same
// cards) is measured in the same run:
//   syncml_sync_benchmark --benchmark_filter='Contacts_SqliteFloor|SyncML'
//
// Each synchronisation case runs in a fresh child process (this program again, with
// "--sync-case"), with a registry, data folder and phone of its own: every run starts from a
// never-synchronised phone and an empty cache, and the peak memory (VmHWM) is the case's.
// Setting up the phone (its SyncML engine loaded, as a phone has it running: reported as
// "phone_start_ms") and loading the component are outside the timed part.
//
// The timed run goes with the platform clock at kTimedSpeed: the access handler's fixed
// pauses around a run of this phone (1000 ms after a level-20 run, the store's 5 ms at the
// end) are behaviour, not work, and shrink to 1/kTimedSpeed of themselves; every figure is
// converted back to real time. Beside the whole run each case reports the share the
// simulated phone spent on packages (its SyncML engine, which the PC waits for) and the PC's
// share without it ("pc_ms"): the phone's engine is not ours to speed up.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "OrbPIMAccess.h"
#include "bench_cards.h"
#include "cache/db_common.h"
#include "connectivity/layer.h"
#include "phone/sim_phone.h"
#include "phone/syncml_side.h"
#include "platform/clock.h"
#include "platform/com.h"
#include "platform/module.h"
#include "platform/owners.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "testing/program.h"

namespace orbpim {
namespace {

namespace fs = std::filesystem;

constexpr int kPhoneContacts = 10000;
constexpr char16_t kContactsStore[] = u"C:Contacts.cdb";
constexpr DWORD kMediumCable = 1;
constexpr DWORD kAnnounceWait = 10000;  // clock ms
// Past the access handler's window (30,000 ms) in which a repeat is answered at once.
constexpr DWORD kLaterRun = 31000;  // clock ms
// Longer than the sync worker's pause after a run of this phone (2,700 ms).
constexpr DWORD kCoolDown = 3000;  // clock ms
// What the access handler answers for a store while it knows no phone yet.
constexpr HRESULT kNoDevice = ORB_E_INVALID_ARGUMENT;
// Clock speed of the timed run: a 1000 ms pause takes 20 real ms, the transport's package
// time-out (600,000 ms) still 12 real seconds.
constexpr double kTimedSpeed = 50.0;

// ---- the child: one case ----

long PeakKilobytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

// The rows of the contacts table in the one contacts database under `root`.
long long CachedContacts(const fs::path& root) {
  const std::string name = platform::Utf16ToUtf8(DatabaseFileNameOf(kStoreContacts));
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(root, ec)) {
    if (entry.path().filename() != name) continue;
    sqlite3* db = nullptr;
    long long rows = -1;
    if (sqlite3_open_v2(entry.path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt* s = nullptr;
      if (sqlite3_prepare_v2(db, "select count(*) from contacts_data", -1, &s, nullptr) ==
              SQLITE_OK &&
          sqlite3_step(s) == SQLITE_ROW)
        rows = sqlite3_column_int64(s, 0);
      sqlite3_finalize(s);
    }
    sqlite3_close_v2(db);
    return rows;
  }
  return -1;
}

int Fail(const char* what, HRESULT hr) {
  std::printf("failed %s 0x%08X\n", what, static_cast<unsigned>(hr));
  return 1;
}

// Loads and registers the component as the client does, attaches the phone and synchronises
// the contacts once (slow sync) or twice (the second run timed). Prints "seconds
// phone-seconds kilobytes rows engine-start-seconds" on success.
int RunCase(const std::string& which, const fs::path& root) {
  const bool unchanged = which == "unchanged";
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  platform::Module component(LoadLibraryA(ORB_COMPONENT_PATH));
  if (!component) return Fail("loading the component", E_FAIL);
  auto registerServer =
      reinterpret_cast<HRESULT (*)()>(GetProcAddress(component.get(), "DllRegisterServer"));
  if (registerServer == nullptr) return Fail("finding DllRegisterServer", E_FAIL);
  if (HRESULT hr = registerServer(); FAILED(hr)) return Fail("registering", hr);
  if (HRESULT hr = connectivity::RegisterLayerClasses(); FAILED(hr))
    return Fail("registering the layer", hr);

  std::shared_ptr<phone::SimPhone> sim;
  std::string error;
  if (HRESULT hr = phone::SimPhone::FromFile(ORB_PHONE_PROFILES_DIR "/level20.json", &sim,
                                             &error);
      FAILED(hr))
    return Fail("opening the phone", hr);
  for (int i = 1; i <= kPhoneContacts; ++i) {
    const std::string card = ContactCard(i);
    phone::PhoneItem item;
    item.mime = "text/x-vcard";
    item.content.assign(card.begin(), card.end());
    if (HRESULT hr = sim->stores().Add(kContactsStore, std::move(item), phone::Origin::User,
                                       nullptr);
        FAILED(hr))
      return Fail("adding a contact to the phone", hr);
  }
  auto syncml = std::make_shared<phone::SyncMLSide>();
  sim->AddHandler(syncml);
  // The phone is up before the PC comes, its SyncML engine loaded: that load is the phone's
  // start, not the synchronisation's, and is reported on its own.
  const ULONGLONG bootStart = GetTickCount64();
  if (HRESULT hr = syncml->StartEngine(*sim); FAILED(hr)) return Fail("starting the phone's engine", hr);
  const double bootSeconds = static_cast<double>(GetTickCount64() - bootStart) / 1000.0;

  HRESULT result = S_OK;
  double seconds = 0;
  double phoneSeconds = 0;
  {
    platform::ComPtr<IOrbPIMAccessHandler> access;
    if (HRESULT hr = CoCreateInstance(CLSID_OrbPIMAccessHandler, nullptr, CLSCTX_INPROC_SERVER,
                                      IID_IOrbPIMAccessHandler, access.put_void());
        FAILED(hr))
      return Fail("creating the access handler", hr);
    std::u16string deviceId;
    if (HRESULT hr = connectivity::AttachPhone(sim, access.get(), &deviceId); FAILED(hr))
      return Fail("attaching the phone", hr);
    platform::ComPtr<IUnknown> store;
    const ULONGLONG start = GetTickCount64();
    while (access->PIMGetDataStoreHandler(kStoreContacts, 0, store.put()) == kNoDevice) {
      if (GetTickCount64() - start > kAnnounceWait) return Fail("waiting for the phone", E_FAIL);
      Sleep(20);
    }
    if (!store) return Fail("getting the contacts handler", E_FAIL);
    auto sync = [&] {
      VARIANT none{};  // no client changes
      none.vt = VT_EMPTY;
      return access->PIMSynchronize(kStoreContacts, 0, kMediumCable, 0, &none);
    };
    if (unchanged) {
      result = sync();
      // The second run comes later, as a user's would: after the sync worker's cool-down
      // (a wait already under way keeps its pace) and past the handler's window in which a
      // repeat is answered without running (time passes fast meanwhile).
      Sleep(kCoolDown);
      PlatformSetClockSpeed(1000.0);
      Sleep(kLaterRun);
      PlatformSetClockSpeed(1.0);
    }
    if (SUCCEEDED(result)) {
      PlatformSetClockSpeed(kTimedSpeed);
      const ULONGLONG phoneBefore = syncml->BusyMilliseconds();
      const ULONGLONG begin = GetTickCount64();
      result = sync();
      const ULONGLONG elapsed = GetTickCount64() - begin;
      PlatformSetClockSpeed(1.0);
      seconds = static_cast<double>(elapsed) / kTimedSpeed / 1000.0;
      phoneSeconds =
          static_cast<double>(syncml->BusyMilliseconds() - phoneBefore) / kTimedSpeed / 1000.0;
    }
    connectivity::DetachPhone(deviceId);
  }
  connectivity::ShutdownLayer();
  if (FAILED(result)) return Fail("synchronising", result);
  std::printf("%.6f %.6f %ld %lld %.6f\n", seconds, phoneSeconds, PeakKilobytes(),
              CachedContacts(root), bootSeconds);
  return 0;
}

// ---- the parent: one child per iteration ----

void SyncInChild(benchmark::State& state, const char* which) {
  const fs::path self = fs::read_symlink("/proc/self/exe");
  const char* parent = std::getenv("ORB_BENCH_DIR");
  double peakMb = 0;
  double phoneMs = 0;
  double pcMs = 0;
  double bootMs = 0;
  for (auto _ : state) {
    std::string pattern = std::string(parent != nullptr ? parent : "/tmp") + "/orb-sync-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      state.SkipWithError("no temporary folder");
      break;
    }
    const fs::path root = pattern;
    orbtest::ProgramOptions options;
    options.env = {"ORB_REGISTRY_DIR=" + (root / "registry").string(),
                   "ORB_COMMON_APPDATA=" + (root / "data").string(),
                   "XDG_DATA_HOME=" + (root / "data").string(),
                   "ORB_RUNTIME_DIR=" + (root / "run").string()};
    options.outPath = (root / "out.txt").string();
    options.errPath = (root / "err.txt").string();
    const int status =
        orbtest::RunProgram(self.string(), {"--sync-case", which, root.string()}, options);
    std::ifstream out(options.outPath);
    std::string text((std::istreambuf_iterator<char>(out)), {});
    double seconds = 0;
    double phoneSeconds = 0;
    long kilobytes = 0;
    long long rows = 0;
    double bootSeconds = 0;
    std::istringstream fields(text);
    if (status != 0 || !(fields >> seconds >> phoneSeconds >> kilobytes >> rows >> bootSeconds)) {
      std::fprintf(stderr, "sync case %s: status %d: %s(see %s)\n", which, status, text.c_str(),
                   options.errPath.c_str());
      state.SkipWithError("the synchronisation failed");
      break;
    }
    // The phone's two starting contacts come as well.
    if (rows < kPhoneContacts) {
      state.SkipWithError("not every contact reached the cache");
      break;
    }
    state.SetIterationTime(seconds);
    peakMb = std::max(peakMb, static_cast<double>(kilobytes) / 1024.0);
    phoneMs += phoneSeconds * 1000.0;
    pcMs += (seconds - phoneSeconds) * 1000.0;
    bootMs += bootSeconds * 1000.0;
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  state.counters["peak_MB"] = peakMb;
  // Means over the iterations, in real milliseconds.
  const double runs = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  state.counters["phone_ms"] = phoneMs / runs;
  state.counters["pc_ms"] = pcMs / runs;
  // Outside the timed run: loading the phone's engine when the phone starts.
  state.counters["phone_start_ms"] = bootMs / runs;
  state.SetItemsProcessed(state.iterations() * kPhoneContacts);
}

void BM_SyncML_SlowSync(benchmark::State& s) { SyncInChild(s, "slow"); }
void BM_SyncML_Unchanged(benchmark::State& s) { SyncInChild(s, "unchanged"); }

// A few seconds a run: a handful of iterations is enough.
BENCHMARK(BM_SyncML_SlowSync)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_SyncML_Unchanged)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace
}  // namespace orbpim

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--sync-case")
    return orbpim::RunCase(argv[2], argv[3]);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
