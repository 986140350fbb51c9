// Identity, reference counting, aggregation and module locks of the COM object base and the
// class factory.
#include "platform/com_object.h"

#include <gtest/gtest.h>

#include <atomic>
#include <new>

namespace {

// The test interfaces return plain numbers as their HRESULT, so a call that lands in the wrong
// method is noticed.
struct IFirst : IUnknown {
  virtual HRESULT First() = 0;
};
struct ISecond : IUnknown {
  virtual HRESULT Second() = 0;
};
// The IIDs differ only in their last group. IID_IOther belongs to no interface or class here and
// serves as the one that must be refused.
constexpr IID IID_IFirst = platform::MakeGuid("{11111111-2222-3333-4444-555555555555}");
constexpr IID IID_ISecond = platform::MakeGuid("{11111111-2222-3333-4444-666666666666}");
constexpr IID IID_IOther = platform::MakeGuid("{11111111-2222-3333-4444-777777777777}");
}  // namespace
// The macro is used at file scope, which is why the unnamed namespace is closed before it and
// reopened after it.
ORB_DECLARE_IID(IFirst, IID_IFirst);
ORB_DECLARE_IID(ISecond, IID_ISecond);

namespace {

// Counts live Thing objects only, through its constructor and destructor. Tests expect it to
// return to 0, so a leaked Thing would also upset the tests that run later.
std::atomic<int> g_alive{0};

// Never defined, since it only serves as a template argument that gives these tests their own
// ModuleLocks type.
struct TestModuleTag;
using TestModule = platform::ModuleLocks<TestModuleTag>;
template <class Self, class... Ifaces>
using TestObject = platform::ComObjectIn<TestModule, Self, Ifaces...>;

class Thing final : public TestObject<Thing, IFirst, ISecond> {
 public:
  static constexpr bool kAllowsAggregation = true;
  // What FinalConstruct answers. It is static because tests have no object to set it on before
  // creation; a test that changes it must put S_OK back, or every later creation of a Thing fails.
  static inline HRESULT constructResult = S_OK;
  static inline ULONG refsSeenInConstruct = 0;
  Thing() { ++g_alive; }
  ~Thing() { --g_alive; }
  HRESULT FinalConstruct() {
    // InternalAddRef returns the raised count, so subtracting 1 gives the count as it stood on
    // entry. The InternalRelease that follows restores it. CreationFailures expects to find 1
    // here.
    refsSeenInConstruct = InternalAddRef() - 1;
    InternalRelease();
    return constructResult;
  }
  HRESULT First() override { return 1; }
  HRESULT Second() override { return 2; }
};

// Refuses aggregation explicitly, whereas Shy below does so by not declaring the constant at all.
class Lonely final : public TestObject<Lonely, IFirst> {
 public:
  static constexpr bool kAllowsAggregation = false;
  HRESULT First() override { return 1; }
};

// An outer object that counts the references delegated to it.
struct Outer final : IUnknown {
  // Starts at 1 for the test's own reference. Release only counts and deletes nothing, because the
  // object lives on the stack.
  std::atomic<ULONG> refs{1};
  IUnknown* inner = nullptr;
  // Answers IUnknown with itself and passes every other IID to the inner object. inner must
  // therefore be set before anything but IUnknown is asked for.
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown) {
      AddRef();
      *ppv = this;
      return S_OK;
    }
    return inner->QueryInterface(riid, ppv);
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }
};

TEST(ComObject, QueryInterfaceTableAndIdentity) {
  IFirst* first = nullptr;
  ASSERT_EQ(platform::CreateComInstance<Thing>(nullptr, IID_IFirst, reinterpret_cast<void**>(&first)),
            S_OK);
  IUnknown* unk = nullptr;
  ISecond* second = nullptr;
  ASSERT_EQ(first->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unk)), S_OK);
  ASSERT_EQ(first->QueryInterface(IID_ISecond, reinterpret_cast<void**>(&second)), S_OK);
  // Thing has two IUnknown bases, one under each interface, so a pointer comparison needs a fixed
  // choice of which one is the identity. Asking through second must lead to the same pointer.
  EXPECT_EQ(static_cast<IUnknown*>(first), unk) << "the first interface is the identity";
  IUnknown* unk2 = nullptr;
  ASSERT_EQ(second->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unk2)), S_OK);
  EXPECT_EQ(unk, unk2);
  EXPECT_EQ(second->Second(), 2);

  // Starts as a non-null value so that the check for null proves the failed query wrote to it.
  void* other = reinterpret_cast<void*>(1);
  EXPECT_EQ(first->QueryInterface(IID_IOther, &other), E_NOINTERFACE);
  EXPECT_EQ(other, nullptr);
  EXPECT_EQ(first->QueryInterface(IID_IFirst, nullptr), E_POINTER);

  // Drops the three references gained by queries. The one from creation remains, so the object is
  // still alive until first is released.
  for (IUnknown* p : {static_cast<IUnknown*>(second), unk, unk2}) p->Release();
  EXPECT_EQ(g_alive.load(), 1);
  EXPECT_EQ(first->Release(), 0u);
  EXPECT_EQ(g_alive.load(), 0);
}

TEST(ComObject, EveryLiveObjectHoldsTheModule) {
  // Compared as a difference, so the check does not depend on locks taken elsewhere in the
  // process.
  LONG before = TestModule::Count().load();
  IFirst* a = nullptr;
  IFirst* b = nullptr;
  ASSERT_EQ(platform::CreateComInstance<Thing>(nullptr, IID_IFirst, reinterpret_cast<void**>(&a)), S_OK);
  ASSERT_EQ(platform::CreateComInstance<Lonely>(nullptr, IID_IFirst, reinterpret_cast<void**>(&b)), S_OK);
  EXPECT_EQ(TestModule::Count().load(), before + 2);
  a->Release();
  b->Release();
  EXPECT_EQ(TestModule::Count().load(), before);
}

TEST(ComObject, CreationFailures) {
  void* p = reinterpret_cast<void*>(1);
  EXPECT_EQ(platform::CreateComInstance<Thing>(nullptr, IID_IFirst, nullptr), E_POINTER);

  // A failing final construction destroys the object; the reference count was raised by one
  // while it ran.
  Thing::constructResult = E_UNEXPECTED;
  // The error from FinalConstruct reaches the caller unchanged, and the result pointer is set to
  // null.
  EXPECT_EQ(platform::CreateComInstance<Thing>(nullptr, IID_IFirst, &p), E_UNEXPECTED);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(Thing::refsSeenInConstruct, 1u);
  Thing::constructResult = S_OK;
  EXPECT_EQ(g_alive.load(), 0);

  // An interface the class lacks: destroyed, E_NOINTERFACE.
  p = reinterpret_cast<void*>(1);
  EXPECT_EQ(platform::CreateComInstance<Thing>(nullptr, IID_IOther, &p), E_NOINTERFACE);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(g_alive.load(), 0);
  // An absolute zero: both failed creations gave their module lock back, and no earlier test left
  // one behind.
  EXPECT_EQ(TestModule::Count().load(), 0);
}

TEST(ComObject, Aggregation) {
  Outer outer;
  void* p = reinterpret_cast<void*>(1);
  EXPECT_EQ(platform::CreateComInstance<Lonely>(&outer, IID_IUnknown, &p), CLASS_E_NOAGGREGATION);
  EXPECT_EQ(p, nullptr);
  // Thing allows aggregation, but an aggregated creation may ask only for IUnknown. The outer
  // object needs the inner unknown itself, as any other interface would already delegate its
  // references outwards.
  EXPECT_EQ(platform::CreateComInstance<Thing>(&outer, IID_IFirst, &p), CLASS_E_NOAGGREGATION);

  ASSERT_EQ(platform::CreateComInstance<Thing>(&outer, IID_IUnknown, &p), S_OK);
  outer.inner = static_cast<IUnknown*>(p);
  EXPECT_EQ(g_alive.load(), 1);

  // Interfaces reached through the outer object count their references there.
  ISecond* second = nullptr;
  ASSERT_EQ(outer.QueryInterface(IID_ISecond, reinterpret_cast<void**>(&second)), S_OK);
  // The test's own reference plus the one for second, which was counted on the outer object
  // although the inner one answered the query.
  EXPECT_EQ(outer.refs.load(), 2u);
  IUnknown* identity = nullptr;
  ASSERT_EQ(second->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)), S_OK);
  EXPECT_EQ(identity, static_cast<IUnknown*>(&outer)) << "aggregated identity is the outer one";
  EXPECT_EQ(outer.refs.load(), 3u);
  identity->Release();
  second->Release();
  EXPECT_EQ(outer.refs.load(), 1u);

  // The inner unknown answers for itself and owns the inner object's life.
  EXPECT_EQ(outer.inner->Release(), 0u);
  EXPECT_EQ(g_alive.load(), 0);
}

// An object that keeps no module loaded, withholding one of its interfaces at run time, and
// answering its base interface through the extra hook.
struct IDerived : IFirst {
  virtual HRESULT Derived() = 0;
};
constexpr IID IID_IDerived = platform::MakeGuid("{11111111-2222-3333-4444-888888888888}");
}  // namespace
ORB_DECLARE_IID(IDerived, IID_IDerived);

namespace {

class Shy final : public platform::ComObject<Shy, IDerived, ISecond> {
 public:
  bool offerSecond = true;
  // Consulted at query time, so clearing offerSecond withholds ISecond from an object that has
  // already handed it out.
  bool OffersInterface(REFIID riid) const { return riid != IID_ISecond || offerSecond; }
  // IFirst is not in the class's interface list, only a base of IDerived, so the hook supplies it.
  // The hook adds no reference itself; the test still releases the result once and ends at a count
  // of 0.
  void* QueryExtraInterface(REFIID riid) {
    return riid == IID_IFirst ? static_cast<IDerived*>(this) : nullptr;
  }
  HRESULT First() override { return 1; }
  HRESULT Second() override { return 2; }
  HRESULT Derived() override { return 3; }
};

TEST(ComObject, UnlockedObjectsWithheldAndExtraInterfaces) {
  LONG before = TestModule::Count().load();
  IDerived* d = nullptr;
  ASSERT_EQ(platform::CreateComInstance<Shy>(nullptr, IID_IDerived, reinterpret_cast<void**>(&d)),
            S_OK);
  EXPECT_EQ(TestModule::Count().load(), before);
  void* p = nullptr;
  ASSERT_EQ(d->QueryInterface(IID_IFirst, &p), S_OK);
  EXPECT_EQ(p, static_cast<IFirst*>(d));
  static_cast<IUnknown*>(p)->Release();
  ASSERT_EQ(d->QueryInterface(IID_ISecond, &p), S_OK);
  static_cast<IUnknown*>(p)->Release();
  static_cast<Shy*>(d)->offerSecond = false;
  p = reinterpret_cast<void*>(1);
  EXPECT_EQ(d->QueryInterface(IID_ISecond, &p), E_NOINTERFACE);
  EXPECT_EQ(p, nullptr);
  // No kAllowsAggregation: never aggregated.
  Outer outer;
  EXPECT_EQ(platform::CreateComInstance<Shy>(&outer, IID_IUnknown, &p), CLASS_E_NOAGGREGATION);
  EXPECT_EQ(d->Release(), 0u);
}

// Gives the factory a plain function to call, with the class fixed to Thing.
HRESULT CreateThing(IUnknown* outer, REFIID riid, void** ppv) noexcept {
  return platform::CreateComInstance<Thing>(outer, riid, ppv);
}

TEST(ClassFactory, CreatesThroughItsFunctionAndLocksTheModule) {
  LONG before = TestModule::Count().load();
  IClassFactory* factory = nullptr;
  ASSERT_EQ(platform::ClassFactory<TestModule>::Create(&CreateThing, IID_IClassFactory,
                                                       reinterpret_cast<void**>(&factory)),
            S_OK);
  EXPECT_EQ(TestModule::Count().load(), before) << "a factory holds no lock of its own";
  IFirst* first = nullptr;
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IFirst, reinterpret_cast<void**>(&first)), S_OK);
  EXPECT_EQ(first->First(), 1);
  EXPECT_EQ(TestModule::Count().load(), before + 1);
  first->Release();
  // A lock and its unlock must cancel out, as the count is what tells whether the module is in
  // use.
  EXPECT_EQ(factory->LockServer(TRUE_), S_OK);
  EXPECT_EQ(TestModule::Count().load(), before + 1);
  EXPECT_EQ(factory->LockServer(FALSE_), S_OK);
  EXPECT_EQ(TestModule::Count().load(), before);
  void* p = reinterpret_cast<void*>(1);
  // The factory answers for its own interfaces, not for those of the objects it creates.
  EXPECT_EQ(factory->QueryInterface(IID_IFirst, &p), E_NOINTERFACE);
  EXPECT_EQ(factory->Release(), 0u);
}

}  // namespace
