// The COM runtime against the fixture server, registered in a temporary registry.
#include "platform/com.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/guid.h"
#include "platform/module.h"
#include "platform/owners.h"
#include "platform/registry.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "test_server.h"

namespace {

// Both paths come from the build. kServer is the COM server under test; kPlain is a library that
// loads but has no DllGetClassObject.
const std::string kServer = ORB_TEST_SERVER_PATH;
const std::string kPlain = ORB_TEST_PLAIN_PATH;

// RTLD_NOLOAD returns a handle only if the library is already in the process, but that handle
// counts as a reference. Without the dlclose, asking the question would pin the library and every
// later check that it was unloaded would fail.
bool IsLoaded(const std::string& path) {
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (h != nullptr) dlclose(h);
  return h != nullptr;
}

// Creates the key if needed and sets its default value, the one with a null name. The size is in
// bytes and includes the terminating null: a text of 3 units is stored as 8 bytes. A failed ASSERT
// leaves only this helper, not the test that called it.
void SetDefault(const std::u16string& key, const std::u16string& value) {
  platform::RegKey k;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            k.put(), nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(
      RegSetValueExW(k.get(), nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                     static_cast<DWORD>((value.size() + 1) * 2)),
      ERROR_SUCCESS);
}

using ExportFn = HRESULT (*)();

// Calls one of the server's exports with a reference of our own, dropped afterwards.
HRESULT CallServerExport(const char* name) {
  // The Module drops its reference on return, so the call does not keep the server loaded. SetUp
  // relies on that when it asserts that the server is gone after registration.
  platform::Module server(LoadLibraryA(kServer.c_str()));
  if (!server) return E_FAIL;
  auto fn = reinterpret_cast<ExportFn>(GetProcAddress(server.get(), name));
  return fn != nullptr ? fn() : E_FAIL;
}

class ComTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run at the same time out of each other's
    // registry. Anything left in the directory is removed first.
    dir_ = std::filesystem::temp_directory_path() /
           ("orb_com_test_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    // The registry has to be redirected before the server registers itself, or its keys would not
    // land in the temporary directory.
    ASSERT_EQ(PlatformRegistrySetDirectory(dir_.c_str()), ERROR_SUCCESS);
    ASSERT_EQ(CallServerExport("DllRegisterServer"), S_OK);
    // Every test starts with the server unloaded, so a later IsLoaded tells what the runtime did.
    ASSERT_FALSE(IsLoaded(kServer));
  }
  // Runs after the test's local pointers have released their objects, so the server can be
  // unloaded here. The registry is turned away from the directory before the directory is deleted.
  void TearDown() override {
    CoFreeUnusedLibraries();
    PlatformRegistrySetDirectory(nullptr);
    std::filesystem::remove_all(dir_);
  }

  std::filesystem::path dir_;
};

TEST_F(ComTest, CreatesByClsidAndByProgId) {
  platform::ComPtr<ICounter> counter;
  ASSERT_EQ(CoCreateInstance(CLSID_Counter, nullptr, CLSCTX_INPROC_SERVER, IID_ICounter,
                             counter.put_void()),
            S_OK);
  LONG value = 0;
  EXPECT_EQ(counter->Increment(&value), S_OK);
  EXPECT_EQ(value, 1);

  for (const char16_t* progid : {kCounterProgId, kCounterVersionIndependentProgId}) {
    CLSID clsid{};
    ASSERT_EQ(CLSIDFromProgID(progid, &clsid), S_OK);
    EXPECT_EQ(clsid, CLSID_Counter);
    platform::ComPtr<IUnknown> unk;
    EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IUnknown, unk.put_void()), S_OK);
  }

  // The class object can also be fetched directly and then creates objects without another lookup
  // in the registry.
  platform::ComPtr<IClassFactory> factory;
  ASSERT_EQ(CoGetClassObject(CLSID_Counter, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                             factory.put_void()),
            S_OK);
  platform::ComPtr<ICounter> second;
  EXPECT_EQ(factory->CreateInstance(nullptr, IID_ICounter, second.put_void()), S_OK);
}

TEST_F(ComTest, FailuresOfClassLookupAndLoading) {
  // Each CLSID gets one step further than the one before: no key at all, a key without
  // InprocServer32, an empty module path, a path to no file, and a library without the entry
  // point.
  constexpr CLSID kUnregistered = platform::MakeGuid("{00000000-1111-2222-3333-444444444444}");
  constexpr CLSID kNoServerKey = platform::MakeGuid("{00000001-1111-2222-3333-444444444444}");
  constexpr CLSID kEmptyPath = platform::MakeGuid("{00000002-1111-2222-3333-444444444444}");
  constexpr CLSID kMissingModule = platform::MakeGuid("{00000003-1111-2222-3333-444444444444}");
  constexpr CLSID kNoEntry = platform::MakeGuid("{00000004-1111-2222-3333-444444444444}");
  // Builds the registry path of a class, for example CLSID\{00000001-1111-2222-3333-444444444444}.
  auto clsid_key = [](REFCLSID c) { return u"CLSID\\" + platform::GuidToString(c); };
  SetDefault(clsid_key(kNoServerKey), u"No InprocServer32");
  SetDefault(clsid_key(kEmptyPath) + u"\\InprocServer32", u"");
  SetDefault(clsid_key(kMissingModule) + u"\\InprocServer32", u"/nonexistent/liborb_gone.so");
  SetDefault(clsid_key(kNoEntry) + u"\\InprocServer32", platform::Utf8ToUtf16(kPlain));

  struct Case {
    const char* what;
    CLSID clsid;
    DWORD clsctx;
    HRESULT expected;
  } cases[] = {
      {"unregistered", kUnregistered, CLSCTX_INPROC_SERVER, REGDB_E_CLASSNOTREG},
      {"no InprocServer32", kNoServerKey, CLSCTX_INPROC_SERVER, REGDB_E_CLASSNOTREG},
      {"empty module path", kEmptyPath, CLSCTX_INPROC_SERVER, REGDB_E_CLASSNOTREG},
      {"module missing", kMissingModule, CLSCTX_INPROC_SERVER, CO_E_DLLNOTFOUND},
      {"no DllGetClassObject", kNoEntry, CLSCTX_INPROC_SERVER, CO_E_ERRORINDLL},
      {"no in-process context", CLSID_Counter, CLSCTX_LOCAL_SERVER, REGDB_E_CLASSNOTREG},
  };
  // Both entry points must give the same error for the same cause. out starts as a non-null value
  // before each call, so the null check proves that the failing call cleared it.
  for (const Case& c : cases) {
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(CoCreateInstance(c.clsid, nullptr, c.clsctx, IID_IUnknown, &out), c.expected)
        << c.what;
    EXPECT_EQ(out, nullptr) << c.what;
    out = reinterpret_cast<void*>(1);
    EXPECT_EQ(CoGetClassObject(c.clsid, c.clsctx, nullptr, IID_IClassFactory, &out), c.expected)
        << c.what;
    EXPECT_EQ(out, nullptr) << c.what;
  }
  // A module without DllGetClassObject is not kept.
  EXPECT_FALSE(IsLoaded(kPlain));

  EXPECT_EQ(CoCreateInstance(CLSID_Counter, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, nullptr),
            E_POINTER);
  // The server's own answers pass through, with a null result.
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(CoCreateInstance(CLSID_Counter, nullptr, CLSCTX_INPROC_SERVER, IID_IStream, &out),
            E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  platform::ComPtr<ICounter> outer;
  ASSERT_EQ(CoCreateInstance(CLSID_Counter, nullptr, CLSCTX_INPROC_SERVER, IID_ICounter,
                             outer.put_void()),
            S_OK);
  out = reinterpret_cast<void*>(1);
  // Asks for IUnknown, the one interface an aggregated creation may request, so the refusal comes
  // from the class and not from the IID.
  EXPECT_EQ(CoCreateInstance(CLSID_Counter, outer.get(), CLSCTX_INPROC_SERVER, IID_IUnknown, &out),
            CLASS_E_NOAGGREGATION);
  EXPECT_EQ(out, nullptr);
}

TEST_F(ComTest, ProgIdFailures) {
  SetDefault(u"Orb.BadClsid\\CLSID", u"not a guid");
  SetDefault(u"Orb.NoClsid", u"a ProgID key without its CLSID");
  // The last entry has a backslash: used as it stands as a key name, it would lead into the CLSID
  // branch instead of naming a ProgID.
  for (const char16_t* progid : {u"Orb.Unknown.1", u"Orb.BadClsid", u"Orb.NoClsid", u"",
                                 u"CLSID\\{6AF7EF41-4914-4F7E-8052-2AAE7CDE3CED}"}) {
    // Preset to a real CLSID to show that a failed lookup leaves the output alone, unlike the
    // creation calls, which set theirs to null.
    CLSID clsid = CLSID_Counter;
    EXPECT_EQ(CLSIDFromProgID(progid, &clsid), CO_E_CLASSSTRING) << platform::Utf16ToUtf8(progid);
    EXPECT_EQ(clsid, CLSID_Counter);
  }
  CLSID clsid{};
  EXPECT_EQ(CLSIDFromProgID(nullptr, &clsid), E_INVALIDARG);
  EXPECT_EQ(CLSIDFromProgID(kCounterProgId, nullptr), E_INVALIDARG);
}

TEST_F(ComTest, FreeUnusedLibrariesHonoursDllCanUnloadNow) {
  platform::ComPtr<ICounter> counter;
  ASSERT_EQ(CoCreateInstance(CLSID_Counter, nullptr, CLSCTX_INPROC_SERVER, IID_ICounter,
                             counter.put_void()),
            S_OK);
  // Loaded and kept while the object lives.
  CoFreeUnusedLibraries();
  EXPECT_TRUE(IsLoaded(kServer));
  LONG value = 0;
  EXPECT_EQ(counter->Increment(&value), S_OK);

  // A locked server stays too, though no object is left.
  platform::ComPtr<IClassFactory> factory;
  ASSERT_EQ(CoGetClassObject(CLSID_Counter, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                             factory.put_void()),
            S_OK);
  // Once the counter is gone, this lock is what has to keep the server in memory.
  EXPECT_EQ(factory->LockServer(TRUE_), S_OK);
  counter.reset();
  CoFreeUnusedLibraries();
  EXPECT_TRUE(IsLoaded(kServer));
  EXPECT_EQ(factory->LockServer(FALSE_), S_OK);
  // The factory must be released before the libraries are freed. Its code lies in the server, so a
  // release after the unload would call into unmapped memory.
  factory.reset();

  CoFreeUnusedLibraries();
  EXPECT_FALSE(IsLoaded(kServer));

  // And it comes back on the next request.
  ASSERT_EQ(CoCreateInstance(CLSID_Counter, nullptr, CLSCTX_INPROC_SERVER, IID_ICounter,
                             counter.put_void()),
            S_OK);
  EXPECT_EQ(counter->Increment(&value), S_OK);
  // A new object starts its own count, so the increments made before the unload do not show.
  EXPECT_EQ(value, 1);
  counter.reset();
  CoFreeUnusedLibraries();
  EXPECT_FALSE(IsLoaded(kServer));
}

// The server answers "unused" and, before that answer is acted on, a new object comes to be:
// the server must stay.
TEST_F(ComTest, ObjectCreatedWhileTheServerIsAskedKeepsIt) {
  platform::ComPtr<ICounter> first;
  ASSERT_EQ(CoCreateInstance(CLSID_Counter, nullptr, CLSCTX_INPROC_SERVER, IID_ICounter,
                             first.put_void()),
            S_OK);
  first.reset();  // the server is loaded, recorded and idle
  // Points into the server's code, so it may be called only while the server is loaded. The Module
  // in the block below merely finds the export; after it the runtime's own reference keeps the
  // address valid.
  HoldCanUnloadNowFn hold = nullptr;
  {
    platform::Module server(LoadLibraryA(kServer.c_str()));
    hold = reinterpret_cast<HoldCanUnloadNowFn>(
        GetProcAddress(server.get(), "OrbTestServerHoldCanUnloadNow"));
  }  // the runtime's reference alone keeps it now
  ASSERT_NE(hold, nullptr);
  // Both events are manual-reset and start unsignalled, so a signal stays set even if it comes
  // before the other thread waits for it.
  HANDLE entered = CreateEventW(nullptr, TRUE_, FALSE_, nullptr);
  HANDLE release = CreateEventW(nullptr, TRUE_, FALSE_, nullptr);
  hold(entered, release);

  // From here to the join the test uses no ASSERT: returning early would destroy a joinable
  // std::thread, which terminates the process. Results are kept in variables and checked after the
  // cleanup.
  std::thread unloader([] { CoFreeUnusedLibraries(); });
  // Waits until the unloader is inside the server's answer. The wait is limited to 10 seconds, and
  // if it runs out the creation is skipped and recorded as E_FAIL.
  DWORD waited = WaitForSingleObject(entered, 10000);
  platform::ComPtr<ICounter> counter;
  HRESULT created = waited == WAIT_OBJECT_0
                        ? CoCreateInstance(CLSID_Counter, nullptr, CLSCTX_INPROC_SERVER,
                                           IID_ICounter, counter.put_void())
                        : E_FAIL;
  // Must come before the join, since the unloader is held in the server until this event is set.
  SetEvent(release);
  unloader.join();
  // Clears the hold before the events it refers to are closed. If the server was unloaded after
  // all, hold points at unmapped code and must not be called.
  if (IsLoaded(kServer)) hold(nullptr, nullptr);
  CloseHandle(entered);
  CloseHandle(release);
  ASSERT_EQ(waited, WAIT_OBJECT_0);
  ASSERT_EQ(created, S_OK);
  ASSERT_TRUE(IsLoaded(kServer));
  LONG value = 0;
  EXPECT_EQ(counter->Increment(&value), S_OK);

  counter.reset();
  CoFreeUnusedLibraries();
  EXPECT_FALSE(IsLoaded(kServer));
}

// Objects created while another thread keeps freeing unused libraries must never lose their
// server: a server that answered S_OK just before an object came to be is kept.
TEST_F(ComTest, CreationRacingWithFreeUnusedLibrariesKeepsTheServer) {
  constexpr int kThreads = 3;
  constexpr int kPerThread = 40;
  std::atomic<bool> stop{false};
  std::thread unloader([&] {
    while (!stop.load()) CoFreeUnusedLibraries();
  });
  // Sized before the threads start and never resized, and each thread appends only to its own
  // list, so no lock is needed.
  std::vector<std::vector<platform::ComPtr<ICounter>>> kept(kThreads);
  std::vector<std::thread> creators;
  for (int t = 0; t < kThreads; ++t) {
    creators.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        platform::ComPtr<ICounter> c;
        // A failed creation is just not stored; the length check after the joins reports it as a
        // list shorter than 40.
        if (CoCreateInstance(CLSID_Counter, nullptr, CLSCTX_INPROC_SERVER, IID_ICounter,
                             c.put_void()) == S_OK)
          kept[t].push_back(std::move(c));
      }
    });
  }
  // The creators finish first, so the unloader is still running during every creation. Only then
  // is it told to stop.
  for (auto& c : creators) c.join();
  stop = true;
  unloader.join();

  // One more pass with all 120 objects alive, which must leave the server loaded.
  CoFreeUnusedLibraries();
  ASSERT_TRUE(IsLoaded(kServer));
  for (auto& list : kept) {
    EXPECT_EQ(list.size(), static_cast<size_t>(kPerThread));
    for (auto& c : list) {
      LONG value = 0;
      EXPECT_EQ(c->Increment(&value), S_OK);
    }
    // The objects have to go before the last pass, both to make the server idle and because
    // releasing them runs its code.
    list.clear();
  }
  CoFreeUnusedLibraries();
  EXPECT_FALSE(IsLoaded(kServer));
}

TEST(ComInitTest, CountsPerThread) {
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  // The first call on a thread answers S_OK and further ones S_FALSE, even when made through the
  // other function.
  EXPECT_EQ(CoInitialize(nullptr), S_FALSE);
  // A new thread starts from zero: it gets S_OK although the main thread is initialized twice at
  // this point, and its CoUninitialize leaves the main thread's count alone.
  std::thread([] {
    EXPECT_EQ(CoInitialize(nullptr), S_OK);
    CoUninitialize();
  }).join();
  CoUninitialize();
  CoUninitialize();
  // S_OK again shows that the two calls above brought the count back to zero.
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  CoUninitialize();
  CoUninitialize();  // one too many does nothing
  // If the surplus call had taken the count below zero, this one would not be seen as the first.
  EXPECT_EQ(CoInitialize(nullptr), S_OK);
  CoUninitialize();
}

}  // namespace
