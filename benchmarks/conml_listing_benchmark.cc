// A ConML synchronisation of the contacts store, end to end in this process: the access
// handler with the real sync session and ConML store, through the connectivity layer, to the
// simulated phone of the level-22 profile holding N contacts (three numbers each). Measured
// beside the SQLite floor of cache_store_benchmark.cc (same executable, same run):
//   - a full listing into an empty cache (no state file, no database);
//   - an incremental run with nothing changed on the phone, which must write nothing to the
//     cache (the database's data_version and its change log stay as they were).
// Each case reports the peak of the process's resident memory during its timed part
// (peak_MB) and how far it rose above what was resident when the part began (peak_rise_MB):
// the phone's own copy of its items is resident before that.
//
// The phone, the access handler and the attaching of the phone are outside the timed part.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "OrbPIMAccess.h"
#include "access/access_classes.h"
#include "bench_environment.h"
#include "conml/conml_handler.h"
#include "conml/conml_store.h"
#include "connectivity/layer.h"
#include "phone/profile.h"
#include "phone/sim_phone.h"
#include "platform/clock.h"
#include "platform/text.h"

namespace orbpim {
namespace {

namespace fs = std::filesystem;
using bench::Environment;

constexpr double kMegabyte = 1024.0 * 1024.0;

class StoreFactory final : public IStoreBackendFactory {
 public:
  std::unique_ptr<IConnMLStoreBackend> CreateConnMLStore() override {
    Environment& env = Environment::Get();
    auto store = std::make_unique<COrbPIMDataStoreConnML>(env.session(), env.platform());
    last = store.get();
    return store;
  }
  std::unique_ptr<ISyncMLStoreBackend> CreateSyncMLStore() override { return nullptr; }
  std::unique_ptr<IFileSystemHandler> CreateFileSystemHandler() override { return nullptr; }
  COrbPIMDataStoreConnML* last = nullptr;
};

// The level-22 phone whose contacts store holds `count` cards and nothing else.
std::shared_ptr<phone::SimPhone> MakePhone(int count) {
  phone::Profile profile;
  std::string error;
  if (FAILED(phone::LoadProfile(phone::ProfilesDirectory() + "/level22.json", &profile, &error)))
    return nullptr;
  for (phone::PhoneStore& store : profile.stores) {
    if (store.type != kStoreContacts) continue;
    store.items.clear();
    store.items.reserve(static_cast<std::size_t>(count));
    for (int i = 1; i <= count; ++i) {
      const std::string card = bench::ContactCard(i);
      phone::StoreItem item;
      item.id = static_cast<std::uint32_t>(i);
      item.parent = store.rootParent;
      item.mime = store.mime;
      item.content.assign(card.begin(), card.end());
      store.items.push_back(std::move(item));
    }
  }
  return std::make_shared<phone::SimPhone>(std::move(profile));
}

// A connection of our own that sees the cache's file change.
struct Watcher {
  explicit Watcher(const fs::path& file) {
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      sqlite3_close_v2(db);
      db = nullptr;
    }
  }
  ~Watcher() { sqlite3_close_v2(db); }
  long long Scalar(const char* sql) const {
    sqlite3_stmt* s = nullptr;
    long long v = -1;
    if (db != nullptr && sqlite3_prepare_v2(db, sql, -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW)
      v = sqlite3_column_int64(s, 0);
    sqlite3_finalize(s);
    return v;
  }
  sqlite3* db = nullptr;
};

const fs::path kContactsFile = platform::Utf16ToUtf8(DatabaseFileNameOf(kStoreContacts));

// The phone's folder of the last client session (its id is the phone's).
fs::path& PhoneFolder() {
  static fs::path folder;
  return folder;
}

// No cache and no state file of the phone: the next run is a first one. (The files are
// opened when the store's handler is made, so they go before it.)
void ForgetThePhone() {
  std::error_code ec;
  if (!PhoneFolder().empty()) fs::remove_all(PhoneFolder(), ec);
}

// One client session: an access handler with the phone attached and the contacts store's
// handler in hand.
class ClientSession {
 public:
  explicit ClientSession(const std::shared_ptr<phone::SimPhone>& phone) {
    static const HRESULT registered = connectivity::RegisterLayerClasses();
    if (FAILED(registered)) {
      Fail("registering the layer", registered);
      return;
    }
    factory_ = std::make_shared<StoreFactory>();
    BackendServices services;
    services.stores = factory_;
    services.connML = MakeConnMLSynchronizer();
    HRESULT hr = CreateAccessHandler(nullptr, IID_IOrbPIMAccessHandler, api_.put_void(),
                                     std::move(services));
    if (FAILED(hr)) {
      Fail("making the access handler", hr);
      return;
    }
    hr = connectivity::AttachPhone(phone, api_.get(), &deviceId_);
    if (FAILED(hr)) {
      Fail("attaching the phone", hr);
      return;
    }
    // The handler is there once the layer has announced the phone.
    platform::ComPtr<IUnknown> unknown;
    const ULONGLONG end = GetTickCount64() + 20000;
    while (FAILED(hr = api_->PIMGetDataStoreHandler(kStoreContacts, 0, unknown.put())) &&
           GetTickCount64() < end) {
      Sleep(5);
    }
    if (FAILED(hr)) {
      Fail("the contacts store's handler", hr);
      return;
    }
    if (unknown) unknown->QueryInterface(IID_IOrbPIMDataStoreHandler, handler_.put_void());
    PhoneFolder() = DeviceFolder();
  }
  ~ClientSession() {
    if (!deviceId_.empty() && connectivity::IsPhoneAttached(deviceId_))
      connectivity::DetachPhone(deviceId_);
    handler_.reset();
    api_.reset();
  }
  bool ready() const { return static_cast<bool>(handler_); }
  // What went wrong when not ready.
  const std::string& failure() const { return failure_; }
  fs::path DeviceFolder() const {
    return Environment::Get().dir() / "alice/Deskmate" / platform::Utf16ToUtf8(deviceId_);
  }

  // The synchronisation and the cache's writing of what it brought.
  bool Synchronize() {
    VARIANT none{};
    if (api_->PIMSynchronize(kStoreContacts, 0, 1, 0, &none) != S_OK) return false;
    COrbPIMDataStoreConnML* store = factory_->last;
    return store != nullptr && store->GetSyncStatus() == kSessionEndedWell;
  }
  // Waits until the cache holds `count` contacts: one flush and wait covers every write
  // posted before it.
  bool AllWritten(long long count) {
    COrbPIMDataStoreConnML* store = factory_->last;
    if (store == nullptr || FAILED(store->FlushAndWait())) return false;
    return Watcher(DeviceFolder() / kContactsFile).Scalar("select count(*) from contacts_data") ==
           count;
  }
  std::size_t KnownItems() const { return factory_->last ? factory_->last->KnownItemCount() : 0; }

 private:
  std::shared_ptr<StoreFactory> factory_;
  platform::ComPtr<IOrbPIMAccessHandler> api_;
  std::u16string deviceId_;
  platform::ComPtr<IOrbPIMDataStoreHandler> handler_;
  std::string failure_;

  void Fail(const char* what, HRESULT hr) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
    failure_ = std::string(what) + " failed: " + code;
  }
};

struct Peak {
  double peak = 0, rise = 0;
  void Begin(std::size_t* base) {
    bench::ResetPeakMemory();
    *base = bench::ResidentMemory();
  }
  void End(std::size_t base) {
    const std::size_t now = bench::PeakMemory();
    peak = std::max(peak, now / kMegabyte);
    rise = std::max(rise, (now > base ? now - base : 0) / kMegabyte);
  }
  void Report(benchmark::State& state) const {
    state.counters["peak_MB"] = peak;
    state.counters["peak_rise_MB"] = rise;
  }
};

// A run lists at most 12,000 items (100 batches of 120 ids); the phone reports the rest in
// the runs after it. The full listing of more is that many runs, each a client session.
constexpr int kItemsPerRun = 12000;

void BM_ConnMLContacts_FullListing(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const int runs = (count + kItemsPerRun - 1) / kItemsPerRun;
  Environment::Get();
  auto phone = MakePhone(count);
  if (!phone) {
    state.SkipWithError("the profile did not load");
    return;
  }
  Peak peak;
  for (auto _ : state) {
    state.PauseTiming();
    ForgetThePhone();
    bool ok = true;
    for (int run = 1; ok && run <= runs; ++run) {
      ClientSession client(phone);
      if (!client.ready()) {
        state.SkipWithError(client.failure().c_str());
        ok = false;
        break;
      }
      std::size_t base = 0;
      peak.Begin(&base);
      state.ResumeTiming();
      const long long expected = std::min<long long>(count, 1LL * run * kItemsPerRun);
      ok = client.Synchronize() && client.AllWritten(expected);
      state.PauseTiming();
      peak.End(base);
      ok = ok && client.KnownItems() == static_cast<std::size_t>(expected);
      if (!ok) state.SkipWithError("the full listing did not end with every contact in the cache");
    }
    if (!ok) break;
    state.ResumeTiming();
  }
  peak.Report(state);
  state.counters["runs"] = runs;
  state.SetItemsProcessed(state.iterations() * count);
}

void BM_ConnMLContacts_Unchanged(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  Environment::Get();
  auto phone = MakePhone(count);
  if (!phone) {
    state.SkipWithError("the profile did not load");
    return;
  }
  {
    ForgetThePhone();
    ClientSession client(phone);
    if (!client.ready()) {
      state.SkipWithError(client.failure().c_str());
      return;
    }
    if (!client.Synchronize() || !client.AllWritten(count)) {
      state.SkipWithError("the first, full listing failed");
      return;
    }
  }
  Peak peak;
  for (auto _ : state) {
    state.PauseTiming();
    std::size_t base = 0;
    bool ok = false;
    {
      ClientSession client(phone);
      if (!client.ready()) {
        state.SkipWithError(client.failure().c_str());
        break;
      }
      Watcher watcher(client.DeviceFolder() / kContactsFile);
      const long long version = watcher.Scalar("pragma data_version");
      const long long changes = watcher.Scalar("select count(*) from changelog_data_ex");
      peak.Begin(&base);
      state.ResumeTiming();
      ok = client.Synchronize() && client.AllWritten(count);
      state.PauseTiming();
      peak.End(base);
      ok = ok && version >= 0 && watcher.Scalar("pragma data_version") == version &&
           watcher.Scalar("select count(*) from changelog_data_ex") == changes;
    }
    if (!ok) {
      state.SkipWithError("the unchanged run wrote to the cache");
      break;
    }
    state.ResumeTiming();
  }
  peak.Report(state);
  state.SetItemsProcessed(state.iterations() * count);
}

// The session's work runs on the access handler's and the cache's threads: wall-clock time.
BENCHMARK(BM_ConnMLContacts_FullListing)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ConnMLContacts_Unchanged)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
// Memory that stays bounded: ten times the items (nine runs), once.
BENCHMARK(BM_ConnMLContacts_FullListing)
    ->Arg(100000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace orbpim
