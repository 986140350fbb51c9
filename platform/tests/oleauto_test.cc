// BSTR layout, VARIANT ownership and SAFEARRAY bounds, element ownership and locking.
#include "platform/oleauto.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string_view>

#include "counting_unknown.h"

namespace {

using platform_test::CountingUnknown;

// The length comes from SysStringLen rather than a scan for a nul, so comparisons cover embedded
// nuls, and a null BSTR gives an empty view. The view borrows the string's memory, so it must not
// be used once b is freed or reallocated.
std::u16string_view View(BSTR b) { return {b, SysStringLen(b)}; }

// Reads the stored byte length directly, so the layout is checked independently of SysStringLen
// and SysStringByteLen. b must not be null, because the four bytes just before the text are read.
// memcpy keeps the read valid for memory accessed through a character pointer.
std::uint32_t PrefixOf(BSTR b) {
  std::uint32_t len;
  std::memcpy(&len, reinterpret_cast<const char*>(b) - 4, 4);
  return len;
}

// ---------------------------------------------------------------------------------------
// BSTR

TEST(BstrTest, LayoutIsBytePrefixTextAndTwoNuls) {
  BSTR b = SysAllocString(u"abc");
  ASSERT_NE(b, nullptr);
  // Three char16_t of two bytes each make 6; the terminator is not counted.
  EXPECT_EQ(PrefixOf(b), 6u);
  EXPECT_EQ(SysStringLen(b), 3u);
  EXPECT_EQ(SysStringByteLen(b), 6u);
  EXPECT_EQ(b[3], u'\0');
  SysFreeString(b);
}

TEST(BstrTest, OddByteLengthIsStillTerminatedByTwoNuls) {
  BSTR b = SysAllocStringByteLen("xyz", 3);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(PrefixOf(b), 3u);
  // Three bytes hold one whole two-byte character, and the odd byte is dropped from the character
  // count (3 / 2 = 1).
  EXPECT_EQ(SysStringLen(b), 1u);
  // With an odd length the terminator starts at byte 3, in the middle of a char16_t, so it has to
  // be checked byte by byte rather than as b[n].
  const char* bytes = reinterpret_cast<const char*>(b);
  EXPECT_EQ(std::string_view(bytes, 3), "xyz");
  EXPECT_EQ(bytes[3], 0);
  EXPECT_EQ(bytes[4], 0);
  SysFreeString(b);
}

TEST(BstrTest, LengthComesFromThePrefixSoEmbeddedNulsSurvive) {
  const char16_t text[] = {u'a', 0, u'b', 0, u'c'};
  BSTR b = SysAllocStringLen(text, 5);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(View(b), std::u16string_view(text, 5));
  SysFreeString(b);
}

TEST(BstrTest, NullIsTheEmptyString) {
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  EXPECT_EQ(SysStringByteLen(nullptr), 0u);
  EXPECT_EQ(SysAllocString(nullptr), nullptr);
  SysFreeString(nullptr);

  // Unlike a null source, an empty one gives a real allocation that has to be freed, although both
  // report length 0.
  BSTR empty = SysAllocString(u"");
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(SysStringLen(empty), 0u);
  SysFreeString(empty);
}

TEST(BstrTest, NullTextAllocatesZeroedCharacters) {
  BSTR b = SysAllocStringLen(nullptr, 4);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(View(b), std::u16string_view(u"\0\0\0\0", 4));
  SysFreeString(b);
}

TEST(BstrTest, ByteLengthBeyond32BitsIsRefused) {
  // 0x80000000 characters need 0x100000000 bytes, one more than the 32-bit prefix can hold. In
  // 32-bit arithmetic the size would wrap to 0, so the request has to fail before anything is
  // allocated.
  EXPECT_EQ(SysAllocStringLen(nullptr, 0x80000000u), nullptr);
}

TEST(BstrTest, ReAllocFromInsideTheOldString) {
  BSTR b = SysAllocString(u"hello world");
  // The source text lies inside the string being replaced, so the new text must be copied before
  // the old block is released. b + 6 skips "hello " and leaves "world".
  ASSERT_TRUE(SysReAllocString(&b, b + 6));
  EXPECT_EQ(View(b), u"world");
  // Now b is "world"; three characters from index 1 are "orl", again read out of the block that is
  // being replaced.
  ASSERT_TRUE(SysReAllocStringLen(&b, b + 1, 3));
  EXPECT_EQ(View(b), u"orl");
  SysFreeString(b);
}

TEST(BstrTest, ReAllocLenWithoutTextKeepsThePrefixAndZeroesTheRest) {
  BSTR b = SysAllocString(u"abc");
  // With no source text the old characters are kept up to the shorter of the two lengths: growing
  // from 3 to 5 adds two nuls, and the later call with 2 cuts the text to "ab".
  ASSERT_TRUE(SysReAllocStringLen(&b, nullptr, 5));
  EXPECT_EQ(View(b), std::u16string_view(u"abc\0\0", 5));
  ASSERT_TRUE(SysReAllocStringLen(&b, nullptr, 2));
  EXPECT_EQ(View(b), u"ab");
  SysFreeString(b);
}

TEST(BstrTest, ReAllocEdgeCases) {
  EXPECT_EQ(SysReAllocString(nullptr, u"x"), FALSE_);
  BSTR b = SysAllocString(u"abc");
  // Null text is a success that frees the old string and leaves b null. The next call then starts
  // from that null, so reallocation has to work without an old string too.
  ASSERT_TRUE(SysReAllocString(&b, nullptr));
  EXPECT_EQ(b, nullptr);
  ASSERT_TRUE(SysReAllocString(&b, u"new"));
  EXPECT_EQ(View(b), u"new");
  SysFreeString(b);
}

TEST(CoTaskMemTest, ReallocToZeroFrees) {
  // A zero-byte allocation still gives a real pointer, whereas a realloc to zero frees the block
  // and returns null.
  void* p = CoTaskMemAlloc(0);
  ASSERT_NE(p, nullptr);
  p = CoTaskMemRealloc(p, 16);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(CoTaskMemRealloc(p, 0), nullptr);  // ASan reports a leak if p was not freed
  CoTaskMemFree(nullptr);
}

// ---------------------------------------------------------------------------------------
// VARIANT

VARIANT BstrVariant(std::u16string_view text) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  // The explicit length keeps embedded nuls. The caller owns the new string and has to release it
  // with VariantClear.
  v.bstrVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  return v;
}

// Takes its own reference, so the VariantClear that the caller owes is balanced and leaves the
// object's count where it was.
VARIANT UnknownVariant(IUnknown* unk) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_UNKNOWN;
  unk->AddRef();
  v.punkVal = unk;
  return v;
}

TEST(VariantTest, CopyOfBstrIsANewStringWithTheSameBytes) {
  VARIANT src = BstrVariant(std::u16string_view(u"a\0b", 3));
  VARIANT dst;
  VariantInit(&dst);
  ASSERT_EQ(VariantCopy(&dst, &src), S_OK);
  EXPECT_EQ(dst.vt, VT_BSTR);
  EXPECT_NE(dst.bstrVal, src.bstrVal);
  EXPECT_EQ(View(dst.bstrVal), View(src.bstrVal));
  // Clearing the source first shows that the copy has its own buffer: a shared one would already
  // be freed when it is read below.
  EXPECT_EQ(VariantClear(&src), S_OK);
  EXPECT_EQ(View(dst.bstrVal), std::u16string_view(u"a\0b", 3));  // independent of the source
  EXPECT_EQ(VariantClear(&dst), S_OK);
  EXPECT_EQ(dst.vt, VT_EMPTY);
}

TEST(VariantTest, CopyAddRefsAndClearReleasesUnknown) {
  CountingUnknown obj;
  VARIANT src = UnknownVariant(&obj);
  VARIANT dst;
  VariantInit(&dst);
  ASSERT_EQ(VariantCopy(&dst, &src), S_OK);
  EXPECT_EQ(dst.punkVal, &obj);
  // One reference comes from UnknownVariant and one from VariantCopy; each clear gives one back.
  EXPECT_EQ(obj.extra(), 2u);
  EXPECT_EQ(VariantClear(&src), S_OK);
  EXPECT_EQ(VariantClear(&dst), S_OK);
  EXPECT_EQ(obj.extra(), 0u);
}

TEST(VariantTest, CopyIntoALiveVariantFreesItsOldValue) {
  CountingUnknown obj;
  VARIANT dst = UnknownVariant(&obj);
  VARIANT src = BstrVariant(u"x");
  // dst still holds a reference to obj here. VariantCopy has to release that before it overwrites
  // the value, or the count would stay at 1.
  ASSERT_EQ(VariantCopy(&dst, &src), S_OK);
  EXPECT_EQ(obj.extra(), 0u);
  EXPECT_EQ(View(dst.bstrVal), u"x");
  VariantClear(&src);
  VariantClear(&dst);
}

TEST(VariantTest, CopyOfArrayIsDeep) {
  CountingUnknown obj;
  VARIANT src;
  VariantInit(&src);
  src.vt = VT_ARRAY | VT_UNKNOWN;
  src.parray = SafeArrayCreateVector(VT_UNKNOWN, 0, 2);
  // Only index 1 is filled; element 0 stays null, so the copy and both clears also have to cope
  // with a null interface pointer.
  LONG i = 1;
  ASSERT_EQ(SafeArrayPutElement(src.parray, &i, &obj), S_OK);
  VARIANT dst;
  VariantInit(&dst);
  ASSERT_EQ(VariantCopy(&dst, &src), S_OK);
  EXPECT_NE(dst.parray, src.parray);
  // One reference per array: storing the element added the first and the deep copy added the
  // second.
  EXPECT_EQ(obj.extra(), 2u);
  EXPECT_EQ(VariantClear(&src), S_OK);
  EXPECT_EQ(obj.extra(), 1u);
  EXPECT_EQ(VariantClear(&dst), S_OK);
  EXPECT_EQ(obj.extra(), 0u);
}

TEST(VariantTest, ByRefValuesAreNotOwned) {
  BSTR b = SysAllocString(u"mine");
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BYREF | VT_BSTR;
  v.pbstrVal = &b;
  VARIANT copy;
  VariantInit(&copy);
  // With VT_BYREF only the pointer is copied, so both variants refer to the local b. Clearing
  // either must not free the string, which is still read and freed here afterwards.
  ASSERT_EQ(VariantCopy(&copy, &v), S_OK);
  EXPECT_EQ(copy.pbstrVal, &b);
  EXPECT_EQ(VariantClear(&v), S_OK);
  EXPECT_EQ(VariantClear(&copy), S_OK);
  EXPECT_EQ(View(b), u"mine");
  SysFreeString(b);
}

TEST(VariantTest, UnknownTypesAreRefused) {
  // The list mixes unsupported base types with flag combinations that are refused, such as an
  // array with no element type (VT_ARRAY | VT_EMPTY) or a reference to a null (VT_BYREF |
  // VT_NULL).
  const VARTYPE bad[] = {VT_VARIANT, VT_RECORD, 0x7F, VT_I4 | 0x1000, VT_ARRAY | VT_EMPTY,
                         VT_BYREF | VT_NULL, 0x8000 | VT_I4};
  for (VARTYPE vt : bad) {
    SCOPED_TRACE(vt);
    VARIANT v;
    VariantInit(&v);
    v.vt = vt;
    EXPECT_EQ(VariantClear(&v), DISP_E_BADVARTYPE);
    // A refused clear leaves the type as it was instead of turning the variant into VT_EMPTY.
    EXPECT_EQ(v.vt, vt);
    // A live destination shows the order inside VariantCopy: the source type has to be checked
    // before the old value is freed, or a failed copy would lose "kept".
    VARIANT dst = BstrVariant(u"kept");
    EXPECT_EQ(VariantCopy(&dst, &v), DISP_E_BADVARTYPE);
    EXPECT_EQ(View(dst.bstrVal), u"kept");
    VariantClear(&dst);
  }
}

TEST(VariantTest, ClearOfALockedArrayFailsAndKeepsIt) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_ARRAY | VT_UI1;
  v.parray = SafeArrayCreateVector(VT_UI1, 0, 4);
  // Keeps the pointer apart from the variant, to compare it after the failed clear and to unlock
  // the array.
  SAFEARRAY* psa = v.parray;
  ASSERT_EQ(SafeArrayLock(psa), S_OK);
  EXPECT_EQ(VariantClear(&v), DISP_E_ARRAYISLOCKED);
  EXPECT_EQ(v.vt, VT_ARRAY | VT_UI1);
  EXPECT_EQ(v.parray, psa);
  ASSERT_EQ(SafeArrayUnlock(psa), S_OK);
  EXPECT_EQ(VariantClear(&v), S_OK);
}

TEST(VariantTest, NullArgumentsAreInvalid) {
  VARIANT v;
  VariantInit(&v);
  EXPECT_EQ(VariantClear(nullptr), E_INVALIDARG);
  EXPECT_EQ(VariantCopy(nullptr, &v), E_INVALIDARG);
  EXPECT_EQ(VariantCopy(&v, nullptr), E_INVALIDARG);
  // Copying a variant onto itself is a success, not an invalid argument.
  EXPECT_EQ(VariantCopy(&v, &v), S_OK);
}

// ---------------------------------------------------------------------------------------
// SAFEARRAY

struct ElementType {
  VARTYPE vt;
  UINT size;
  // Zero for types whose elements own nothing. The other types carry the flag that says how an
  // element has to be freed or released.
  USHORT ownerFlag;
};

TEST(SafeArrayTest, ElementTypesHaveTheirSizesAndFlags) {
  const ElementType types[] = {
      {VT_UI1, 1, 0}, {VT_I2, 2, 0}, {VT_BOOL, 2, 0}, {VT_I4, 4, 0}, {VT_UI4, 4, 0},
      {VT_ERROR, 4, 0}, {VT_I8, 8, 0}, {VT_R8, 8, 0}, {VT_BSTR, sizeof(BSTR), FADF_BSTR},
      {VT_UNKNOWN, sizeof(void*), FADF_UNKNOWN}, {VT_VARIANT, sizeof(VARIANT), FADF_VARIANT},
  };
  for (const ElementType& t : types) {
    SCOPED_TRACE(t.vt);
    SAFEARRAY* psa = SafeArrayCreateVector(t.vt, 0, 3);
    ASSERT_NE(psa, nullptr);
    EXPECT_EQ(SafeArrayGetElemsize(psa), t.size);
    EXPECT_EQ(SafeArrayGetDim(psa), 1u);
    // The mask leaves out other feature bits, so only the ownership flags are compared.
    EXPECT_EQ(psa->fFeatures & (FADF_BSTR | FADF_UNKNOWN | FADF_VARIANT), t.ownerFlag);
    VARTYPE vt = 0;
    EXPECT_EQ(SafeArrayGetVartype(psa, &vt), S_OK);
    EXPECT_EQ(vt, t.vt);
    EXPECT_EQ(SafeArrayDestroy(psa), S_OK);
  }
}

TEST(SafeArrayTest, UnsupportedCreationsGiveNull) {
  // One element with lower bound 0. The bound itself is valid, so each refusal below comes from
  // the type, the dimension count or the null pointer.
  SAFEARRAYBOUND bound{1, 0};
  EXPECT_EQ(SafeArrayCreate(VT_RECORD, 1, &bound), nullptr);
  EXPECT_EQ(SafeArrayCreate(VT_EMPTY, 1, &bound), nullptr);
  EXPECT_EQ(SafeArrayCreate(VT_I4, 0, &bound), nullptr);
  EXPECT_EQ(SafeArrayCreate(VT_I4, 1, nullptr), nullptr);
  // The upper bound would not fit in a LONG.
  EXPECT_EQ(SafeArrayCreateVector(VT_UI1, 0x7FFFFFFF, 2), nullptr);
}

TEST(SafeArrayTest, NonZeroLowerBound) {
  SAFEARRAY* psa = SafeArrayCreateVector(VT_I4, -2, 5);  // indices -2 .. 2
  ASSERT_NE(psa, nullptr);
  LONG lb = 0, ub = 0;
  EXPECT_EQ(SafeArrayGetLBound(psa, 1, &lb), S_OK);
  EXPECT_EQ(SafeArrayGetUBound(psa, 1, &ub), S_OK);
  EXPECT_EQ(lb, -2);
  EXPECT_EQ(ub, 2);
  for (LONG i = -2; i <= 2; ++i) {
    LONG value = i * 10;
    ASSERT_EQ(SafeArrayPutElement(psa, &i, &value), S_OK);
  }
  // Index -2 is the first element of the data.
  EXPECT_EQ(static_cast<const LONG*>(psa->pvData)[0], -20);
  LONG out = 0, i = 2;
  EXPECT_EQ(SafeArrayGetElement(psa, &i, &out), S_OK);
  EXPECT_EQ(out, 20);
  // The nearest indices outside each end of -2 .. 2, to catch an off-by-one error in either bound
  // check.
  for (LONG bad : {-3, 3}) {
    EXPECT_EQ(SafeArrayGetElement(psa, &bad, &out), DISP_E_BADINDEX);
    EXPECT_EQ(SafeArrayPutElement(psa, &bad, &out), DISP_E_BADINDEX);
  }
  // Dimensions are numbered from 1, so for this vector both 0 and 2 are out of range.
  EXPECT_EQ(SafeArrayGetLBound(psa, 0, &lb), DISP_E_BADINDEX);
  EXPECT_EQ(SafeArrayGetUBound(psa, 2, &ub), DISP_E_BADINDEX);
  EXPECT_EQ(SafeArrayDestroy(psa), S_OK);
}

TEST(SafeArrayTest, EmptyArrayHasUpperBoundBelowLowerAndUsableData) {
  SAFEARRAY* psa = SafeArrayCreateVector(VT_BSTR, 1, 0);
  ASSERT_NE(psa, nullptr);
  LONG ub = 0;
  EXPECT_EQ(SafeArrayGetUBound(psa, 1, &ub), S_OK);
  // The upper bound is lower + count - 1, here 1 + 0 - 1 = 0.
  EXPECT_EQ(ub, 0);
  void* data = nullptr;
  EXPECT_EQ(SafeArrayAccessData(psa, &data), S_OK);
  EXPECT_NE(data, nullptr);
  EXPECT_EQ(SafeArrayUnaccessData(psa), S_OK);
  // Even the lower bound is not a valid index when there are no elements.
  LONG i = 1;
  BSTR b = nullptr;
  EXPECT_EQ(SafeArrayGetElement(psa, &i, &b), DISP_E_BADINDEX);
  EXPECT_EQ(SafeArrayDestroy(psa), S_OK);
}

TEST(SafeArrayTest, LockedArrayCannotBeDestroyedOrResized) {
  SAFEARRAY* psa = SafeArrayCreateVector(VT_BSTR, 0, 2);
  void* data = nullptr;
  ASSERT_EQ(SafeArrayAccessData(psa, &data), S_OK);
  // SafeArrayAccessData and SafeArrayLock add to the same lock count, which is now 2. Destroying
  // or resizing is refused until both are undone.
  ASSERT_EQ(SafeArrayLock(psa), S_OK);
  SAFEARRAYBOUND bigger{4, 0};
  EXPECT_EQ(SafeArrayDestroy(psa), DISP_E_ARRAYISLOCKED);
  EXPECT_EQ(SafeArrayDestroyData(psa), DISP_E_ARRAYISLOCKED);
  EXPECT_EQ(SafeArrayRedim(psa, &bigger), DISP_E_ARRAYISLOCKED);
  EXPECT_EQ(psa->pvData, data);
  EXPECT_EQ(SafeArrayUnlock(psa), S_OK);
  EXPECT_EQ(SafeArrayDestroy(psa), DISP_E_ARRAYISLOCKED);  // still accessed
  EXPECT_EQ(SafeArrayUnaccessData(psa), S_OK);
  // The count is already 0, so one more unlock is an error and must not make it negative.
  EXPECT_EQ(SafeArrayUnlock(psa), E_UNEXPECTED);
  EXPECT_EQ(SafeArrayDestroy(psa), S_OK);
}

TEST(SafeArrayTest, BstrElementsAreCopiedInAndOut) {
  SAFEARRAY* psa = SafeArrayCreateVector(VT_BSTR, 0, 2);
  BSTR mine = SysAllocString(u"text");
  LONG i = 0;
  // A BSTR element is passed as the BSTR itself, not as a pointer to it, while SafeArrayGetElement
  // takes the address of a BSTR to fill.
  ASSERT_EQ(SafeArrayPutElement(psa, &i, mine), S_OK);
  BSTR stored = static_cast<BSTR*>(psa->pvData)[0];
  EXPECT_NE(stored, mine);
  SysFreeString(mine);
  ASSERT_EQ(SafeArrayPutElement(psa, &i, nullptr), S_OK);  // the null BSTR replaces; old one freed
  EXPECT_EQ(static_cast<BSTR*>(psa->pvData)[0], nullptr);
  BSTR two = SysAllocString(u"two");
  ASSERT_EQ(SafeArrayPutElement(psa, &i, two), S_OK);
  BSTR out = nullptr;
  ASSERT_EQ(SafeArrayGetElement(psa, &i, &out), S_OK);
  // The string handed out is a separate copy that the caller frees; freeing it must not touch the
  // stored element.
  EXPECT_NE(out, static_cast<BSTR*>(psa->pvData)[0]);
  EXPECT_EQ(View(out), u"two");
  SysFreeString(out);
  SysFreeString(two);
  EXPECT_EQ(SafeArrayDestroy(psa), S_OK);  // ASan reports the element if it leaked
}

TEST(SafeArrayTest, UnknownElementsAreAddRefedAndReleased) {
  CountingUnknown a, b;
  SAFEARRAY* psa = SafeArrayCreateVector(VT_UNKNOWN, 0, 2);
  LONG i = 0;
  ASSERT_EQ(SafeArrayPutElement(psa, &i, &a), S_OK);
  // Putting the same object over itself nets to one reference: a new one is taken and the old one
  // released.
  ASSERT_EQ(SafeArrayPutElement(psa, &i, &a), S_OK);  // the same object again
  EXPECT_EQ(a.extra(), 1u);
  IUnknown* out = nullptr;
  ASSERT_EQ(SafeArrayGetElement(psa, &i, &out), S_OK);
  EXPECT_EQ(out, &a);
  EXPECT_EQ(a.extra(), 2u);
  // Gives back the reference that SafeArrayGetElement added for the caller.
  out->Release();
  ASSERT_EQ(SafeArrayPutElement(psa, &i, &b), S_OK);
  EXPECT_EQ(a.extra(), 0u);
  i = 1;
  ASSERT_EQ(SafeArrayPutElement(psa, &i, &b), S_OK);
  // Slots 0 and 1 each hold their own reference to b, and destroying the array releases both.
  EXPECT_EQ(b.extra(), 2u);
  EXPECT_EQ(SafeArrayDestroy(psa), S_OK);
  EXPECT_EQ(b.extra(), 0u);
}

TEST(SafeArrayTest, VariantElementsAreClearedOnDestroy) {
  CountingUnknown obj;
  SAFEARRAY* psa = SafeArrayCreateVector(VT_VARIANT, 0, 2);
  VARIANT v = UnknownVariant(&obj);
  LONG i = 1;
  // A VARIANT element is passed by address and copied, so v keeps its own reference and still has
  // to be cleared.
  ASSERT_EQ(SafeArrayPutElement(psa, &i, &v), S_OK);
  VariantClear(&v);
  EXPECT_EQ(obj.extra(), 1u);
  VARIANT out;
  ASSERT_EQ(SafeArrayGetElement(psa, &i, &out), S_OK);  // `out` need not be initialised
  EXPECT_EQ(out.vt, VT_UNKNOWN);
  EXPECT_EQ(obj.extra(), 2u);
  VariantClear(&out);
  EXPECT_EQ(SafeArrayDestroy(psa), S_OK);
  EXPECT_EQ(obj.extra(), 0u);
}

TEST(SafeArrayTest, CopyIsDeep) {
  SAFEARRAY* psa = SafeArrayCreateVector(VT_BSTR, 3, 2);
  // With lower bound 3 and two elements the valid indices are 3 and 4, so index 4 is data position
  // 1, which is compared below.
  LONG i = 4;
  BSTR b = SysAllocString(u"deep");
  SafeArrayPutElement(psa, &i, b);
  SysFreeString(b);
  SAFEARRAY* copy = nullptr;
  ASSERT_EQ(SafeArrayCopy(psa, &copy), S_OK);
  ASSERT_NE(copy, nullptr);
  LONG lb = 0;
  SafeArrayGetLBound(copy, 1, &lb);
  EXPECT_EQ(lb, 3);
  EXPECT_NE(static_cast<BSTR*>(copy->pvData)[1], static_cast<BSTR*>(psa->pvData)[1]);
  EXPECT_EQ(SafeArrayDestroy(psa), S_OK);
  BSTR out = nullptr;
  ASSERT_EQ(SafeArrayGetElement(copy, &i, &out), S_OK);
  EXPECT_EQ(View(out), u"deep");
  SysFreeString(out);
  EXPECT_EQ(SafeArrayDestroy(copy), S_OK);

  // copy still holds the address of the array just destroyed, so the null source must overwrite it
  // with null instead of leaving it alone.
  EXPECT_EQ(SafeArrayCopy(nullptr, &copy), S_OK);
  EXPECT_EQ(copy, nullptr);
  EXPECT_EQ(SafeArrayCopy(nullptr, nullptr), E_INVALIDARG);
}

TEST(SafeArrayTest, RedimKeepsElementsFreesCutOnesAndZeroesNewOnes) {
  CountingUnknown obj;
  SAFEARRAY* psa = SafeArrayCreateVector(VT_UNKNOWN, 0, 3);
  for (LONG i = 0; i < 3; ++i) SafeArrayPutElement(psa, &i, &obj);
  // A bound gives the count first, then the lower bound: one element, numbered 10. Elements keep
  // their position in the data, not their old index, so the former index 0 becomes 10.
  SAFEARRAYBOUND smaller{1, 10};
  ASSERT_EQ(SafeArrayRedim(psa, &smaller), S_OK);
  // Three references were stored; the two elements cut off are released and the first keeps its
  // own.
  EXPECT_EQ(obj.extra(), 1u);
  LONG ub = 0;
  SafeArrayGetUBound(psa, 1, &ub);
  EXPECT_EQ(ub, 10);
  SAFEARRAYBOUND bigger{4, 10};
  ASSERT_EQ(SafeArrayRedim(psa, &bigger), S_OK);
  auto* elements = static_cast<IUnknown**>(psa->pvData);
  // Growing back to four keeps the surviving element and nulls the rest, so the pointers released
  // earlier do not come back and the final destroy releases obj just once.
  EXPECT_EQ(elements[0], &obj);
  EXPECT_EQ(elements[1], nullptr);
  EXPECT_EQ(elements[3], nullptr);
  EXPECT_EQ(SafeArrayDestroy(psa), S_OK);
  EXPECT_EQ(obj.extra(), 0u);
}

TEST(SafeArrayTest, TwoDimensionsFirstVariesFastestAndRedimChangesTheLast) {
  const SAFEARRAYBOUND bounds[] = {{2, 1}, {3, 0}};  // dimension 1: 1..2, dimension 2: 0..2
  SAFEARRAY* psa = SafeArrayCreate(VT_I4, 2, bounds);
  ASSERT_NE(psa, nullptr);
  LONG lb = 0, ub = 0;
  SafeArrayGetLBound(psa, 1, &lb);
  SafeArrayGetUBound(psa, 1, &ub);
  EXPECT_EQ(lb, 1);
  EXPECT_EQ(ub, 2);
  SafeArrayGetUBound(psa, 2, &ub);
  EXPECT_EQ(ub, 2);
  for (LONG j = 0; j < 3; ++j)
    for (LONG i = 1; i <= 2; ++i) {
      // Indices are given with dimension 1 first. An element's position in the data is (i - 1) + 2
      // * j, so {1, 1} is at position 2.
      LONG at[] = {i, j};
      // The value encodes both indices, so a swapped order would show: j = 1, i = 1 gives 11,
      // which is expected at data[2].
      LONG value = 10 * j + i;
      ASSERT_EQ(SafeArrayPutElement(psa, at, &value), S_OK);
    }
  const auto* data = static_cast<const LONG*>(psa->pvData);
  EXPECT_EQ(data[0], 1);
  EXPECT_EQ(data[1], 2);
  EXPECT_EQ(data[2], 11);
  // The second index is valid and the first is one past its upper bound of 2, so every dimension
  // has to be checked separately.
  LONG outside[] = {3, 0};
  LONG out = 0;
  EXPECT_EQ(SafeArrayGetElement(psa, outside, &out), DISP_E_BADINDEX);
  // Only the last dimension grows, from 3 to 4. As it varies slowest, existing elements keep their
  // place: {2, 2} stays at position 5 with value 22, and {2, 3} is the new, zeroed position 7.
  SAFEARRAYBOUND rows{4, 0};
  ASSERT_EQ(SafeArrayRedim(psa, &rows), S_OK);
  LONG kept[] = {2, 2}, added[] = {2, 3};
  ASSERT_EQ(SafeArrayGetElement(psa, kept, &out), S_OK);
  EXPECT_EQ(out, 22);
  ASSERT_EQ(SafeArrayGetElement(psa, added, &out), S_OK);
  EXPECT_EQ(out, 0);
  EXPECT_EQ(SafeArrayDestroy(psa), S_OK);
}

TEST(SafeArrayTest, DestroyDataKeepsTheDescriptor) {
  SAFEARRAY* psa = SafeArrayCreateVector(VT_BSTR, 0, 1);
  LONG i = 0;
  BSTR b = SysAllocString(u"gone");
  SafeArrayPutElement(psa, &i, b);
  SysFreeString(b);
  // Frees the element and the data block but not the descriptor, which can still be queried and
  // must be destroyed separately.
  ASSERT_EQ(SafeArrayDestroyData(psa), S_OK);
  EXPECT_EQ(psa->pvData, nullptr);
  BSTR out = nullptr;
  // The index is within the bounds, so the error reported is the missing data, not a bad index.
  EXPECT_EQ(SafeArrayGetElement(psa, &i, &out), E_INVALIDARG);
  EXPECT_EQ(SafeArrayDestroy(psa), S_OK);
}

TEST(SafeArrayTest, NullArguments) {
  LONG i = 0, v = 0;
  VARTYPE vt;
  // Destroying a null array succeeds, as with freeing a null pointer, but destroying only its data
  // is an error.
  EXPECT_EQ(SafeArrayDestroy(nullptr), S_OK);
  EXPECT_EQ(SafeArrayDestroyData(nullptr), E_INVALIDARG);
  // This call returns a plain count with no error code, so null is reported as 0 dimensions.
  EXPECT_EQ(SafeArrayGetDim(nullptr), 0u);
  EXPECT_EQ(SafeArrayLock(nullptr), E_INVALIDARG);
  EXPECT_EQ(SafeArrayGetVartype(nullptr, &vt), E_INVALIDARG);
  EXPECT_EQ(SafeArrayGetElement(nullptr, &i, &v), E_INVALIDARG);
  SAFEARRAY* psa = SafeArrayCreateVector(VT_I4, 0, 1);
  // Index 0 exists in this one-element array, so each failure from here on is due to the null
  // argument alone.
  EXPECT_EQ(SafeArrayGetElement(psa, nullptr, &v), E_INVALIDARG);
  EXPECT_EQ(SafeArrayGetElement(psa, &i, nullptr), E_INVALIDARG);
  // For VT_I4 the argument points to the value, so null is refused; for VT_BSTR null is itself a
  // valid value to store.
  EXPECT_EQ(SafeArrayPutElement(psa, &i, nullptr), E_INVALIDARG);
  EXPECT_EQ(SafeArrayGetLBound(psa, 1, nullptr), E_INVALIDARG);
  EXPECT_EQ(SafeArrayDestroy(psa), S_OK);
}

}  // namespace
