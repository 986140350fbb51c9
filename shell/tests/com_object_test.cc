// Identity, reference counting and aggregation of the component's COM object base.
#include "orbpim/com_object.h"

#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <stdexcept>

#include "orbpim/raise.h"

namespace {

// First and Second sit in separate IUnknown branches and return different numbers, 1 and 2 in
// Thing, so a call shows which vtable a pointer reached.
struct IFirst : IUnknown {
  virtual HRESULT First() = 0;
};
struct ISecond : IUnknown {
  virtual HRESULT Second() = 0;
};
constexpr IID IID_IFirst = platform::MakeGuid("{11111111-2222-3333-4444-555555555555}");
constexpr IID IID_ISecond = platform::MakeGuid("{11111111-2222-3333-4444-666666666666}");
constexpr IID IID_IOther = platform::MakeGuid("{11111111-2222-3333-4444-777777777777}");
}  // namespace
ORB_DECLARE_IID(IFirst, IID_IFirst);
ORB_DECLARE_IID(ISecond, IID_ISecond);

namespace {

// Number of Thing objects in existence, raised and lowered by its constructor and destructor;
// Lonely objects are not counted here.
std::atomic<int> g_alive{0};

class Thing final : public orbpim::ComObject<Thing, IFirst, ISecond> {
 public:
  static constexpr bool kAllowsAggregation = true;
  // Static, because the test sets it before CreateComInstance makes the object and reads
  // refsSeenInConstruct after the failed object is gone.
  static inline HRESULT constructResult = S_OK;
  static inline ULONG refsSeenInConstruct = 0;
  Thing() { ++g_alive; }
  ~Thing() { --g_alive; }
  HRESULT FinalConstruct() {
    // InternalAddRef returns the raised count, so one less is what was held before: a return of 2
    // records 1. The InternalRelease below restores that count.
    refsSeenInConstruct = InternalAddRef() - 1;
    InternalRelease();
    return constructResult;
  }
  HRESULT First() override { return 1; }
  HRESULT Second() override { return 2; }
};

class Lonely final : public orbpim::ComObject<Lonely, IFirst> {
 public:
  static constexpr bool kAllowsAggregation = false;
  HRESULT First() override { return 1; }
};

// An outer object that counts the references delegated to it.
struct Outer final : IUnknown {
  // Starts at one for the test's own hold. Outer lives on the stack, so Release only counts and
  // deletes nothing at zero.
  std::atomic<ULONG> refs{1};
  IUnknown* inner = nullptr;
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown) {
      AddRef();
      *ppv = this;
      return S_OK;
    }
    // inner must be set before this is reached: the inner unknown looks up the interface, and the
    // pointer it returns counts its references on this object.
    return inner->QueryInterface(riid, ppv);
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }
};

TEST(ComObject, QueryInterfaceTableAndIdentity) {
  IFirst* first = nullptr;
  ASSERT_EQ(orbpim::CreateComInstance<Thing>(nullptr, IID_IFirst, reinterpret_cast<void**>(&first)),
            S_OK);
  IUnknown* unk = nullptr;
  ISecond* second = nullptr;
  ASSERT_EQ(first->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unk)), S_OK);
  ASSERT_EQ(first->QueryInterface(IID_ISecond, reinterpret_cast<void**>(&second)), S_OK);
  // Both interfaces derive from IUnknown separately, so a plain cast from second could give
  // another address; COM identity needs the same one from every query.
  EXPECT_EQ(static_cast<IUnknown*>(first), unk) << "the first interface is the identity";
  IUnknown* unk2 = nullptr;
  ASSERT_EQ(second->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unk2)), S_OK);
  EXPECT_EQ(unk, unk2);
  EXPECT_EQ(second->Second(), 2);

  void* other = reinterpret_cast<void*>(1);
  EXPECT_EQ(first->QueryInterface(IID_IOther, &other), E_NOINTERFACE);
  EXPECT_EQ(other, nullptr);
  EXPECT_EQ(first->QueryInterface(IID_IFirst, nullptr), E_POINTER);

  // Four references exist: the one from creation and three from queries. Releasing these three
  // leaves the object alive on first alone.
  for (IUnknown* p : {static_cast<IUnknown*>(second), unk, unk2}) p->Release();
  EXPECT_EQ(g_alive.load(), 1);
  EXPECT_EQ(first->Release(), 0u);
  EXPECT_EQ(g_alive.load(), 0);
}

TEST(ComObject, EveryLiveObjectHoldsTheModule) {
  LONG before = orbpim::ModuleLockCount().load();
  IFirst* a = nullptr;
  IFirst* b = nullptr;
  ASSERT_EQ(orbpim::CreateComInstance<Thing>(nullptr, IID_IFirst, reinterpret_cast<void**>(&a)), S_OK);
  ASSERT_EQ(orbpim::CreateComInstance<Lonely>(nullptr, IID_IFirst, reinterpret_cast<void**>(&b)), S_OK);
  // Compared with the count before, so objects held elsewhere do not matter: one Thing and one
  // Lonely add two.
  EXPECT_EQ(orbpim::ModuleLockCount().load(), before + 2);
  a->Release();
  b->Release();
  EXPECT_EQ(orbpim::ModuleLockCount().load(), before);
}

TEST(ComObject, CreationFailures) {
  void* p = reinterpret_cast<void*>(1);
  EXPECT_EQ(orbpim::CreateComInstance<Thing>(nullptr, IID_IFirst, nullptr), E_POINTER);

  // A failing final construction destroys the object; the reference count was raised by one
  // while it ran.
  Thing::constructResult = orbpim::ORB_E_UNEXPECTED;
  EXPECT_EQ(orbpim::CreateComInstance<Thing>(nullptr, IID_IFirst, &p), orbpim::ORB_E_UNEXPECTED);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(Thing::refsSeenInConstruct, 1u);
  // Put back at once, since the static would make later Thing creations fail.
  Thing::constructResult = S_OK;
  EXPECT_EQ(g_alive.load(), 0);

  // An interface the class lacks: destroyed, E_NOINTERFACE.
  p = reinterpret_cast<void*>(1);
  EXPECT_EQ(orbpim::CreateComInstance<Thing>(nullptr, IID_IOther, &p), E_NOINTERFACE);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(g_alive.load(), 0);
  // An absolute zero, unlike the relative counts above: it holds only while no other counted
  // object in the process is alive.
  EXPECT_EQ(orbpim::ModuleLockCount().load(), 0);
}

TEST(ComObject, Aggregation) {
  Outer outer;
  void* p = reinterpret_cast<void*>(1);
  EXPECT_EQ(orbpim::CreateComInstance<Lonely>(&outer, IID_IUnknown, &p), CLASS_E_NOAGGREGATION);
  EXPECT_EQ(p, nullptr);
  // Thing allows aggregation but is still refused here: with an outer object, COM lets creation
  // ask for IUnknown alone.
  EXPECT_EQ(orbpim::CreateComInstance<Thing>(&outer, IID_IFirst, &p), CLASS_E_NOAGGREGATION);

  ASSERT_EQ(orbpim::CreateComInstance<Thing>(&outer, IID_IUnknown, &p), S_OK);
  // inner takes over the reference that creation returned; no AddRef is made.
  outer.inner = static_cast<IUnknown*>(p);
  EXPECT_EQ(g_alive.load(), 1);

  // Interfaces reached through the outer object count their references there.
  ISecond* second = nullptr;
  ASSERT_EQ(outer.QueryInterface(IID_ISecond, reinterpret_cast<void**>(&second)), S_OK);
  // One for the test's own hold plus one for second; the identity query below makes it three.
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

TEST(RaiseRule, GuardReturnsRaisedCodesAndMapsEverythingElse) {
  using orbpim::Guard;
  EXPECT_EQ(Guard([] { orbpim::Raise(orbpim::ORB_E_NOT_FOUND); }), orbpim::ORB_E_NOT_FOUND);
  EXPECT_EQ(Guard([] { throw std::bad_alloc(); }), orbpim::ORB_E_UNEXPECTED);
  EXPECT_EQ(Guard([] { throw std::runtime_error("x"); }), orbpim::ORB_E_UNEXPECTED);
  EXPECT_EQ(Guard([] { throw 42; }), orbpim::ORB_E_UNEXPECTED);
  EXPECT_EQ(Guard([] {}), S_OK);
  EXPECT_EQ(Guard([] { return S_FALSE; }), S_FALSE);
  EXPECT_EQ(Guard([] { return orbpim::Check(S_FALSE); }), S_FALSE);
  EXPECT_EQ(Guard([] { orbpim::CheckPointer(static_cast<int*>(nullptr)); }), orbpim::ORB_E_POINTER);
}

// The family runs from 0x80100000 to 0x80800000 with both ends in it; the values one below and one
// above are out, as is S_OK.
TEST(ResultCodes, FamilyBoundsAreInclusive) {
  EXPECT_TRUE(orbpim::IsOwnFamily(MakeHResult(0x80100000)));
  EXPECT_TRUE(orbpim::IsOwnFamily(MakeHResult(0x80800000)));
  EXPECT_FALSE(orbpim::IsOwnFamily(MakeHResult(0x800FFFFF)));
  EXPECT_FALSE(orbpim::IsOwnFamily(MakeHResult(0x80800001)));
  EXPECT_FALSE(orbpim::IsOwnFamily(MakeHResult(0x80043214)));
  EXPECT_FALSE(orbpim::IsOwnFamily(S_OK));
}

}  // namespace
