// A client's view of the component, written only against the platform layer: the interfaces
// are declared here again from their published slot tables, so a change of slot order or
// identifiers in the component shows up as a failure here.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "platform/com.h"
#include "platform/module.h"
#include "platform/oleauto.h"
#include "platform/registry.h"
#include "platform/unknown.h"

// The component's published interfaces, as a client declares them from the type library:
// under their published names and outside any unnamed namespace. (For a class with internal
// linkage the compiler may conclude that nothing overrides its pure methods and turn calls
// through it into pure-virtual traps; and the run-time type checks of the sanitizers know an
// interface by its name.)
struct IOrbPIMAccessHandler : IUnknown {
  // A client calls by table position, so this lands in the fourth slot, right after the three of
  // IUnknown. Swapping two declarations still compiles but sends the call to another method, so
  // order and parameter types here may change only together with the published interface.
  virtual HRESULT PIMGetSupportedDataStores(DWORD, DWORD*) = 0;
  virtual HRESULT PIMGetDataStoreHandler(DWORD, DWORD, IUnknown**) = 0;
  virtual HRESULT PIMSynchronize(DWORD, DWORD, DWORD, DWORD, VARIANT*) = 0;
};
struct IOrbPIMDataStoreHandler : IUnknown {
  virtual HRESULT GetFolderList(DWORD, VARIANT*) = 0;
  virtual HRESULT GetLUIDList(DWORD, BSTR, VARIANT*) = 0;
  virtual HRESULT GetDataItem(DWORD, BSTR, IUnknown**) = 0;
  virtual HRESULT GetData(BSTR, BSTR*, DWORD*, VARIANT*) = 0;
  virtual HRESULT GetDevInfo(DWORD, BSTR*) = 0;
  virtual HRESULT SetSlowSyncRequest(DWORD) = 0;
  virtual HRESULT DeleteItem(DWORD, BSTR, LONGLONG) = 0;
  virtual HRESULT AddItem(DWORD, BSTR, LONGLONG, FILETIME, VARIANT*, BSTR, LONGLONG*, LONGLONG*,
                          DWORD*, VARIANT*) = 0;
};
struct IOrbPIMDataStoreHandlerNotify : IUnknown {
  virtual HRESULT NotifySyncState(DWORD, DWORD, DWORD) = 0;
  virtual HRESULT NotifyAddedItem(BSTR, BSTR, DWORD, VARIANT*) = 0;
  virtual HRESULT NotifyReplacedItem(BSTR, BSTR, DWORD, VARIANT*) = 0;
  virtual HRESULT NotifyDeletedItem(BSTR, BSTR, DWORD, VARIANT*) = 0;
  virtual HRESULT NotifyMovedItem(BSTR, BSTR, BSTR, DWORD, VARIANT*) = 0;
};
struct IOrbPIMDataItem : IUnknown {
  virtual HRESULT GetDataItemID(BSTR*) = 0;
  virtual HRESULT GetData(BSTR*, BSTR*, DWORD*, VARIANT*) = 0;
  // The VARIANT goes by value, yet its array still belongs to the caller: the data item test
  // clears its own copy after the call.
  virtual HRESULT SetNewData(DWORD, BSTR, DWORD, VARIANT) = 0;
  virtual HRESULT GetCommandResult(DWORD*, BSTR*) = 0;
};
namespace {

using platform::MakeGuid;

constexpr CLSID kClsidAccess = MakeGuid("{03CEA99C-7CBF-4034-8AF5-59C2C679B23D}");
constexpr CLSID kClsidStore = MakeGuid("{A01951EE-E7AE-4DA6-B68C-68F7C1E56975}");
constexpr CLSID kClsidItem = MakeGuid("{CFFBB9D5-5FDF-410E-A0B4-7997D1360819}");
constexpr IID kIidAccess = MakeGuid("{0ADA15FF-C272-464D-BC04-17D6AA13E1D6}");
constexpr IID kIidStore = MakeGuid("{66B90A36-2225-4CFA-B92F-954879F0468B}");
constexpr IID kIidItem = MakeGuid("{54F20E01-0FAD-4FB4-B7E4-45E3FCB1D9C9}");
constexpr IID kIidNotify = MakeGuid("{B6AC80A0-1AC1-4100-9D26-3B925B428AB8}");
constexpr IID kIidItemInternal = MakeGuid("{A178F385-79F9-4C61-9547-25D9343B4910}");
constexpr IID kIidSLConnection2 = MakeGuid("{7DC1884A-E51C-40CC-9A21-A97B2B9C6A00}");
constexpr IID kIidQexClientNotify = MakeGuid("{3EE5ED97-5FA1-41E1-95E2-54848F059CB8}");
constexpr GUID kLibId = MakeGuid("{1D03B2D6-E4CA-4C1A-9F5D-62CE35A6987A}");
// These four codes have the top bit set, so they count as failures. The tests compare exact
// values, because a client has to tell one failure from another.
constexpr HRESULT kUninitialised = MakeHResult(0x80100010);
constexpr HRESULT kNotSupported = MakeHResult(0x80100024);
constexpr HRESULT kCommandPending = MakeHResult(0x80700537);
constexpr HRESULT kNoCommandExecuted = MakeHResult(0x80700534);

struct ClassInfo {
  const char* name;
  CLSID clsid;
  const char16_t* progId;
  const char16_t* versionIndependentProgId;
  // Selects the branch in AggregationRules: true expects creation under an outer object to work,
  // false expects CLASS_E_NOAGGREGATION and a null result.
  bool aggregatable;
};
const ClassInfo kClassesInfo[] = {
    {"access handler", kClsidAccess, u"OrbPIMAccess.OrbPIMAccessHandler.1",
     u"OrbPIMAccess.OrbPIMAccessHandler", true},
    {"data store handler", kClsidStore, u"OrbPIMAccess.OrbPIMDataStoreHandler.1",
     u"OrbPIMAccess.OrbPIMDataStoreHandler", true},
    {"data item", kClsidItem, u"OrbPIMAccess.OrbPIMDataItem.1", u"OrbPIMAccess.OrbPIMDataItem",
     false},
};

std::u16string Braced(const GUID& g) { return platform::GuidToString(g); }

bool KeyExists(HKEY root, const std::u16string& path) {
  platform::RegKey key;
  // Any error counts as absent, so a false result does not tell a missing key from one that could
  // not be opened.
  return RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, key.put()) == ERROR_SUCCESS;
}

// The component registered into a registry of the test's own.
class ComponentClient : public ::testing::Test {
 protected:
  // Runs once for the whole suite, so the tests share one loaded module and one registration. The
  // registry folder has to be set before DllRegisterServer runs, or the entries would go to
  // whatever registry was in effect before.
  static void SetUpTestSuite() {
    // The process id keeps test programs running at the same time out of each other's registry.
    registryDir_ = new std::string(std::filesystem::temp_directory_path() /
                                   ("orbpim-client-test-" + std::to_string(::getpid())));
    // Process ids are reused, so a folder left by a run that ended early could bring old entries
    // into this one.
    std::filesystem::remove_all(*registryDir_);
    ASSERT_EQ(PlatformRegistrySetDirectory(registryDir_->c_str()), ERROR_SUCCESS);
    module_ = LoadLibraryA(ORB_COMPONENT_PATH);
    ASSERT_NE(module_, nullptr) << ORB_COMPONENT_PATH;
    auto reg = reinterpret_cast<HRESULT (*)()>(GetProcAddress(module_, "DllRegisterServer"));
    ASSERT_NE(reg, nullptr);
    ASSERT_EQ(reg(), S_OK);
  }
  // Undoes the set-up in order: the library goes first, then the folder it was registered in, and
  // then the registry setting that named that folder. The null check covers a set-up that failed
  // to load the module.
  static void TearDownTestSuite() {
    if (module_ != nullptr) FreeLibrary(module_);
    module_ = nullptr;
    std::filesystem::remove_all(*registryDir_);
    PlatformRegistrySetDirectory(nullptr);
    delete registryDir_;
  }
  // Serves as the tests' leak check: S_FALSE while an object or server lock is outstanding, S_OK
  // once none is. A missing export gives E_FAIL, which matches neither expectation and so fails
  // the test.
  static HRESULT CanUnloadNow() {
    auto fn = reinterpret_cast<HRESULT (*)()>(GetProcAddress(module_, "DllCanUnloadNow"));
    return fn != nullptr ? fn() : E_FAIL;
  }
  // The cast is unchecked, so this suits only exports that take no arguments and return an
  // HRESULT.
  static HRESULT Export(const char* name) {
    auto fn = reinterpret_cast<HRESULT (*)()>(GetProcAddress(module_, name));
    return fn != nullptr ? fn() : E_FAIL;
  }

  static inline HMODULE module_ = nullptr;
  static inline std::string* registryDir_ = nullptr;
};

// Returns a reference the caller must release, or null when the interface is refused. The result
// passes through void* with no adjustment, so T must be the interface that iid names, or IUnknown,
// whose slots begin every COM interface.
template <class T>
T* Query(IUnknown* unk, const IID& iid) {
  void* p = nullptr;
  return unk->QueryInterface(iid, &p) == S_OK ? static_cast<T*>(p) : nullptr;
}

TEST_F(ComponentClient, CreatesEveryClassByClsidAndByProgId) {
  for (const ClassInfo& c : kClassesInfo) {
    SCOPED_TRACE(c.name);
    for (const char16_t* progId : {c.progId, c.versionIndependentProgId}) {
      CLSID clsid{};
      ASSERT_EQ(CLSIDFromProgID(progId, &clsid), S_OK);
      EXPECT_EQ(clsid, c.clsid);
    }
    IUnknown* unk = nullptr;
    ASSERT_EQ(CoCreateInstance(c.clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                               reinterpret_cast<void**>(&unk)),
              S_OK);
    // One live object is enough to hold the library. It is released before the next class is
    // tried, so the S_OK expected after the loop proves that none of the classes left a reference
    // behind.
    EXPECT_EQ(CanUnloadNow(), S_FALSE);
    unk->Release();
  }
  EXPECT_EQ(CanUnloadNow(), S_OK);
}

TEST_F(ComponentClient, AccessHandlerIdentityTable) {
  IUnknown* unk = nullptr;
  ASSERT_EQ(CoCreateInstance(kClsidAccess, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                             reinterpret_cast<void**>(&unk)),
            S_OK);
  // The first entry of the table is the identity.
  auto* sl = Query<IUnknown>(unk, kIidSLConnection2);
  ASSERT_NE(sl, nullptr);
  EXPECT_EQ(sl, unk);
  auto* access = Query<IOrbPIMAccessHandler>(unk, kIidAccess);
  auto* cpc = Query<IConnectionPointContainer>(unk, IID_IConnectionPointContainer);
  auto* qex = Query<IUnknown>(unk, kIidQexClientNotify);
  ASSERT_NE(access, nullptr);
  ASSERT_NE(cpc, nullptr);
  ASSERT_NE(qex, nullptr);
  // Starting from a non-null value shows that a refused query writes null itself; with a null
  // start the check below would pass even if the output were never touched.
  void* p = reinterpret_cast<void*>(1);
  EXPECT_EQ(unk->QueryInterface(kIidStore, &p), E_NOINTERFACE);
  EXPECT_EQ(p, nullptr);

  // No connection points, for any IID.
  for (const IID& iid : {kIidAccess, kIidStore, IID_IUnknown, GUID_NULL}) {
    IConnectionPoint* cp = reinterpret_cast<IConnectionPoint*>(1);
    EXPECT_EQ(cpc->FindConnectionPoint(iid, &cp), CONNECT_E_NOCONNECTION);
    EXPECT_EQ(cp, nullptr);
  }
  IEnumConnectionPoints* e = nullptr;
  ASSERT_EQ(cpc->EnumConnectionPoints(&e), S_OK);
  IConnectionPoint* cp = nullptr;
  // Starts at 7 so that the zero expected below must have been written by Next. An empty
  // enumerator answers S_FALSE, not an error, when asked for one element.
  ULONG fetched = 7;
  EXPECT_EQ(e->Next(1, &cp, &fetched), S_FALSE);
  EXPECT_EQ(fetched, 0u);
  e->Release();

  // Without a phone the model is not known, which gives the stores of an unknown model.
  DWORD stores = 0;
  EXPECT_EQ(access->PIMGetSupportedDataStores(0, &stores), S_OK);
  EXPECT_EQ(stores, 0x2001Fu);

  // Each of the four successful queries added a reference, including sl, although it is the same
  // pointer as unk. Releasing all four leaves only the one from creation, so the last Release must
  // return 0.
  for (IUnknown* i : {static_cast<IUnknown*>(access), static_cast<IUnknown*>(cpc), qex, sl})
    i->Release();
  EXPECT_EQ(unk->Release(), 0u);
  EXPECT_EQ(CanUnloadNow(), S_OK);
}

// A client's sink for store notifications; counts its references.
struct Sink final : IOrbPIMDataStoreHandlerNotify {
  // Starts at 1 for the test itself. Release only counts and never deletes, because sinks live on
  // the stack; a sink must therefore outlive any connection point that still holds it.
  ULONG refs = 1;
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    *ppv = nullptr;
    if (riid != IID_IUnknown && riid != kIidNotify) return E_NOINTERFACE;
    *ppv = this;
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }
  HRESULT NotifySyncState(DWORD, DWORD, DWORD) override { return S_OK; }
  HRESULT NotifyAddedItem(BSTR, BSTR, DWORD, VARIANT*) override { return S_OK; }
  HRESULT NotifyReplacedItem(BSTR, BSTR, DWORD, VARIANT*) override { return S_OK; }
  HRESULT NotifyDeletedItem(BSTR, BSTR, DWORD, VARIANT*) override { return S_OK; }
  HRESULT NotifyMovedItem(BSTR, BSTR, BSTR, DWORD, VARIANT*) override { return S_OK; }
};

// A handler a client makes itself is never initialised: every store method answers
// 0x80100010, but its connection point takes sinks.
TEST_F(ComponentClient, StoreHandlerFromTheClassFactoryTakesSinksButServesNothing) {
  auto getClassObject = reinterpret_cast<HRESULT (*)(REFCLSID, REFIID, void**)>(
      GetProcAddress(module_, "DllGetClassObject"));
  ASSERT_NE(getClassObject, nullptr);
  IClassFactory* factory = nullptr;
  ASSERT_EQ(getClassObject(kClsidStore, IID_IClassFactory, reinterpret_cast<void**>(&factory)),
            S_OK);
  IOrbPIMDataStoreHandler* store = nullptr;
  ASSERT_EQ(factory->CreateInstance(nullptr, kIidStore, reinterpret_cast<void**>(&store)), S_OK);
  factory->Release();

  // The arguments below are placeholders, several of them null: the uninitialised answer has to
  // come ahead of any complaint about them.
  VARIANT v;
  VariantInit(&v);
  BSTR text = nullptr;
  DWORD status = 0;
  IUnknown* unk = nullptr;
  LONGLONG uid = 0, folder = 0;
  DWORD needed = 0;
  EXPECT_EQ(store->GetFolderList(0, &v), kUninitialised);
  EXPECT_EQ(store->GetLUIDList(1, nullptr, &v), kUninitialised);
  EXPECT_EQ(store->GetDataItem(1, nullptr, &unk), kUninitialised);
  EXPECT_EQ(store->GetData(nullptr, &text, &status, &v), kUninitialised);
  EXPECT_EQ(store->GetDevInfo(0, &text), kUninitialised);
  EXPECT_EQ(store->SetSlowSyncRequest(0), kUninitialised);
  EXPECT_EQ(store->DeleteItem(0, nullptr, 0), kUninitialised);
  EXPECT_EQ(store->AddItem(0, nullptr, 0, FILETIME{}, &v, nullptr, &uid, &folder, &needed, &v),
            kUninitialised);

  auto* cpc = Query<IConnectionPointContainer>(store, IID_IConnectionPointContainer);
  ASSERT_NE(cpc, nullptr);
  IConnectionPoint* cp = reinterpret_cast<IConnectionPoint*>(1);
  EXPECT_EQ(cpc->FindConnectionPoint(kIidStore, &cp), CONNECT_E_NOCONNECTION);
  EXPECT_EQ(cp, nullptr);
  ASSERT_EQ(cpc->FindConnectionPoint(kIidNotify, &cp), S_OK);
  IID iid{};
  ASSERT_EQ(cp->GetConnectionInterface(&iid), S_OK);
  EXPECT_EQ(iid, kIidNotify);
  // The container handed back carries its own reference, hence the Release after the comparison.
  // Without it the counts at the end of the test would be one too high.
  IConnectionPointContainer* back = nullptr;
  ASSERT_EQ(cp->GetConnectionPointContainer(&back), S_OK);
  EXPECT_EQ(back, cpc);
  back->Release();

  Sink first, second;
  DWORD cookie1 = 0, cookie2 = 0;
  ASSERT_EQ(cp->Advise(&first, &cookie1), S_OK);
  ASSERT_EQ(cp->Advise(&second, &cookie2), S_OK);
  EXPECT_EQ(cookie1, 1u);
  EXPECT_EQ(cookie2, 2u);
  EXPECT_EQ(first.refs, 2u) << "the point holds one reference per sink";
  IEnumConnections* e = nullptr;
  ASSERT_EQ(cp->EnumConnections(&e), S_OK);
  // Asking for three when two are connected makes Next return S_FALSE with fetched at 2, so the
  // count and not the return value tells how many entries are valid.
  CONNECTDATA data[3] = {};
  ULONG fetched = 0;
  EXPECT_EQ(e->Next(3, data, &fetched), S_FALSE);
  ASSERT_EQ(fetched, 2u);
  EXPECT_EQ(data[1].dwCookie, 2u);
  // Each entry holds a reference that now belongs to the caller. For the first sink the count goes
  // 1, 2 after Advise, 3 after Next, and back to 2 here; only then can Unadvise bring it to the 1
  // expected below.
  for (ULONG i = 0; i < fetched; ++i) data[i].pUnk->Release();
  e->Release();
  ASSERT_EQ(cp->Unadvise(cookie1), S_OK);
  EXPECT_EQ(first.refs, 1u);
  // A cookie is spent once used, so a second Unadvise finds no connection.
  EXPECT_EQ(cp->Unadvise(cookie1), CONNECT_E_NOCONNECTION);

  // The point keeps the handler alive: releasing the handler's own references first is fine.
  cpc->Release();
  // The 1 that remains is the reference held through cp. The second sink is left connected on
  // purpose, so that the final Release of cp has a sink to let go.
  EXPECT_EQ(store->Release(), 1u);
  EXPECT_EQ(CanUnloadNow(), S_FALSE);
  EXPECT_EQ(cp->Release(), 0u);
  EXPECT_EQ(second.refs, 1u) << "a released handler releases its sinks";
  EXPECT_EQ(CanUnloadNow(), S_OK);
}

TEST_F(ComponentClient, DataItemFromCoCreateInstanceStagesACommand) {
  IOrbPIMDataItem* item = nullptr;
  ASSERT_EQ(CoCreateInstance(kClsidItem, nullptr, CLSCTX_INPROC_SERVER, kIidItem,
                             reinterpret_cast<void**>(&item)),
            S_OK);
  IUnknown* internal = Query<IUnknown>(item, kIidItemInternal);
  ASSERT_NE(internal, nullptr);
  internal->Release();

  BSTR id = nullptr;
  ASSERT_EQ(item->GetDataItemID(&id), S_OK);
  // SysStringLen gives 0 for a null BSTR as well, so either a null or an empty string passes.
  EXPECT_EQ(SysStringLen(id), 0u) << "no back-end named it";
  SysFreeString(id);
  // The 7 shows that GetCommandResult resets the command to 0 even when it returns a failure.
  DWORD command = 7;
  BSTR luid = nullptr;
  EXPECT_EQ(item->GetCommandResult(&command, &luid), kNoCommandExecuted);
  EXPECT_EQ(command, 0u);

  VARIANT none;
  VariantInit(&none);
  EXPECT_EQ(item->SetNewData(4, nullptr, 0, none), kNotSupported) << "nothing to replace";
  SAFEARRAY* bytes = SafeArrayCreateVector(VT_UI1, 0, 2);
  ASSERT_NE(bytes, nullptr);
  VARIANT content;
  VariantInit(&content);
  content.vt = VT_ARRAY | VT_UI1;
  // From here the VARIANT owns the array, and VariantClear frees it; a separate SafeArrayDestroy
  // would free it twice.
  content.parray = bytes;
  EXPECT_EQ(item->SetNewData(1, nullptr, 0, content), S_OK);
  VariantClear(&content);
  // SetNewData only stages the command, so its result reads as pending. The caller's content is
  // already cleared by now, and the staged command must not depend on it.
  EXPECT_EQ(item->GetCommandResult(&command, &luid), kCommandPending);
  EXPECT_EQ(item->Release(), 0u);
  EXPECT_EQ(CanUnloadNow(), S_OK);
}

// An outer object that holds an aggregated inner object.
struct Outer final : IUnknown {
  // Lives on the stack like Sink, so its count reaching zero frees nothing. It answers IUnknown
  // itself and passes other interfaces to the inner object, which keeps a single identity for the
  // pair.
  ULONG refs = 1;
  IUnknown* inner = nullptr;
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown) {
      *ppv = this;
      AddRef();
      return S_OK;
    }
    return inner != nullptr ? inner->QueryInterface(riid, ppv) : E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }
};

TEST_F(ComponentClient, AggregationRules) {
  for (const ClassInfo& c : kClassesInfo) {
    SCOPED_TRACE(c.name);
    Outer outer;
    void* p = reinterpret_cast<void*>(1);
    // COM allows only IID_IUnknown when creating an aggregated object. What comes back is the
    // inner object's own unknown, which does not forward to the outer one.
    HRESULT hr = CoCreateInstance(c.clsid, &outer, CLSCTX_INPROC_SERVER, IID_IUnknown, &p);
    if (!c.aggregatable) {
      EXPECT_EQ(hr, CLASS_E_NOAGGREGATION);
      EXPECT_EQ(p, nullptr);
      continue;
    }
    ASSERT_EQ(hr, S_OK);
    outer.inner = static_cast<IUnknown*>(p);
    // The inner object's interfaces count their references on the outer object and give the
    // outer identity.
    IUnknown* viaOuter = Query<IUnknown>(&outer, IID_IConnectionPointContainer);
    ASSERT_NE(viaOuter, nullptr);
    // One reference is the test's own and one came through viaOuter, although the inner object
    // handed that interface out.
    EXPECT_EQ(outer.refs, 2u);
    IUnknown* identity = Query<IUnknown>(viaOuter, IID_IUnknown);
    EXPECT_EQ(identity, static_cast<IUnknown*>(&outer));
    identity->Release();
    viaOuter->Release();
    EXPECT_EQ(outer.refs, 1u);
    EXPECT_EQ(CanUnloadNow(), S_FALSE);
    // This Release acts on the inner object's own count, so it returns 0 and destroys it while
    // outer still stands at 1.
    EXPECT_EQ(outer.inner->Release(), 0u);
  }
  EXPECT_EQ(CanUnloadNow(), S_OK);
}

TEST_F(ComponentClient, ClassObjectsAndLockServer) {
  auto getClassObject = reinterpret_cast<HRESULT (*)(REFCLSID, REFIID, void**)>(
      GetProcAddress(module_, "DllGetClassObject"));
  ASSERT_NE(getClassObject, nullptr);
  void* p = reinterpret_cast<void*>(1);
  // An interface identifier is passed where a class identifier belongs, so no class can match.
  EXPECT_EQ(getClassObject(kIidAccess, IID_IClassFactory, &p), CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(getClassObject(kClsidAccess, IID_IClassFactory, nullptr), E_POINTER);

  IClassFactory* a = nullptr;
  IClassFactory* b = nullptr;
  ASSERT_EQ(getClassObject(kClsidItem, IID_IClassFactory, reinterpret_cast<void**>(&a)), S_OK);
  ASSERT_EQ(getClassObject(kClsidItem, IID_IClassFactory, reinterpret_cast<void**>(&b)), S_OK);
  EXPECT_EQ(a, b) << "the class factory is cached";
  EXPECT_EQ(a->CreateInstance(nullptr, kIidItem, nullptr), E_POINTER);
  // Two factory references are still held here, yet the library may unload. A client that keeps
  // only a factory must call LockServer, as the next lines do.
  EXPECT_EQ(CanUnloadNow(), S_OK) << "a factory alone keeps nothing loaded";
  EXPECT_EQ(a->LockServer(TRUE_), S_OK);
  EXPECT_EQ(CanUnloadNow(), S_FALSE);
  EXPECT_EQ(a->LockServer(FALSE_), S_OK);
  EXPECT_EQ(CanUnloadNow(), S_OK);
  // Both pointers name the same factory, but each DllGetClassObject call added a reference, so
  // both are released.
  a->Release();
  b->Release();
}

// Runs last in this file: it takes the registration away.
TEST_F(ComponentClient, ZZUnregisterLeavesOnlyTheSharedClsidKey) {
  const std::u16string libKey = u"TypeLib\\" + Braced(kLibId);
  EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, libKey + u"\\1.0"));
  ASSERT_EQ(Export("DllUnregisterServer"), S_OK);
  // The CLSID key is the parent of other components' classes too, so unregistering may remove only
  // this component's subkeys.
  EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, u"CLSID"));
  for (const ClassInfo& c : kClassesInfo) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, u"CLSID\\" + Braced(c.clsid)));
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, c.progId));
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, c.versionIndependentProgId));
    CLSID clsid{};
    EXPECT_EQ(CLSIDFromProgID(c.progId, &clsid), CO_E_CLASSSTRING);
  }
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, libKey + u"\\1.0"));
  // Registering again restores everything.
  ASSERT_EQ(Export("DllRegisterServer"), S_OK);
  // Programmable is checked both ways: the access handler has the key and the data item must not
  // gain it.
  EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, u"CLSID\\" + Braced(kClsidAccess) + u"\\Programmable"));
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, u"CLSID\\" + Braced(kClsidItem) + u"\\Programmable"));
}

}  // namespace
