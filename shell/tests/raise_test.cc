// The raise-and-catch rule, the result-code family, and the component's COM object base bound
// to the component's module.
#include "orbpim/raise.h"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>

#include "orbpim/com_object.h"

namespace {

struct IProbe : IUnknown {
  virtual HRESULT Probe() = 0;
};
constexpr IID IID_IProbe = platform::MakeGuid("{11111111-2222-3333-4444-999999999999}");
}  // namespace
ORB_DECLARE_IID(IProbe, IID_IProbe);

namespace {

// Has no state and refuses aggregation; the test needs it only to exist and be released.
class Prober final : public orbpim::ComObject<Prober, IProbe> {
 public:
  static constexpr bool kAllowsAggregation = false;
  HRESULT Probe() override { return S_OK; }
};

TEST(ComponentObjects, EveryLiveObjectHoldsTheComponentModule) {
  // Taken before creation so that the test compares changes: plus one while a lives, back to the
  // start once its only reference goes.
  LONG before = orbpim::ModuleLockCount().load();
  IProbe* a = nullptr;
  ASSERT_EQ(orbpim::CreateComInstance<Prober>(nullptr, IID_IProbe, reinterpret_cast<void**>(&a)),
            S_OK);
  EXPECT_EQ(orbpim::ModuleLockCount().load(), before + 1);
  a->Release();
  EXPECT_EQ(orbpim::ModuleLockCount().load(), before);
}

TEST(RaiseRule, GuardReturnsRaisedCodesAndMapsEverythingElse) {
  using orbpim::Guard;
  EXPECT_EQ(Guard([] { orbpim::Raise(orbpim::ORB_E_NOT_FOUND); }), orbpim::ORB_E_NOT_FOUND);
  EXPECT_EQ(Guard([] { throw std::bad_alloc(); }), orbpim::ORB_E_UNEXPECTED);
  EXPECT_EQ(Guard([] { throw std::runtime_error("x"); }), orbpim::ORB_E_UNEXPECTED);
  // Neither a raised code nor a std::exception, so only a catch-all can map it.
  EXPECT_EQ(Guard([] { throw 42; }), orbpim::ORB_E_UNEXPECTED);
  EXPECT_EQ(Guard([] {}), S_OK);
  EXPECT_EQ(Guard([] { return S_FALSE; }), S_FALSE);
  // Check passes a non-failing code through unchanged, so S_FALSE is not flattened to S_OK.
  EXPECT_EQ(Guard([] { return orbpim::Check(S_FALSE); }), S_FALSE);
  EXPECT_EQ(Guard([] { orbpim::CheckPointer(static_cast<int*>(nullptr)); }), orbpim::ORB_E_POINTER);
}

TEST(ResultCodes, FamilyBoundsAreInclusive) {
  EXPECT_TRUE(orbpim::IsOwnFamily(MakeHResult(0x80100000)));
  EXPECT_TRUE(orbpim::IsOwnFamily(MakeHResult(0x80800000)));
  EXPECT_FALSE(orbpim::IsOwnFamily(MakeHResult(0x800FFFFF)));
  EXPECT_FALSE(orbpim::IsOwnFamily(MakeHResult(0x80800001)));
  // The failure bit alone does not make a code one of the family: this one has it but lies below
  // the lower bound 0x80100000.
  EXPECT_FALSE(orbpim::IsOwnFamily(MakeHResult(0x80043214)));
  EXPECT_FALSE(orbpim::IsOwnFamily(S_OK));
}

}  // namespace
