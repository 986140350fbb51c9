// The RAII owners and the byte / text array helpers.
#include "platform/owners.h"

#include <gtest/gtest.h>

#include <utility>

#include "counting_unknown.h"

namespace {

using platform::Bstr;
using platform::ComPtr;
using platform::SafeArrayPtr;
using platform::Variant;
using platform_test::CountingUnknown;

// The object lives on the stack and extra() reads 0 once no owner is left, so each expected value
// is the number of ComPtr objects that hold it at that point.
TEST(ComPtrTest, CountsItsReferences) {
  CountingUnknown obj;
  {
    ComPtr<IUnknown> a(&obj);
    EXPECT_EQ(obj.extra(), 1u);
    ComPtr<IUnknown> b = a;
    EXPECT_EQ(obj.extra(), 2u);
    // A move hands b's reference to c without counting it again: b is empty, a and c hold the
    // object, and the count stays 2.
    ComPtr<IUnknown> c = std::move(b);
    EXPECT_FALSE(b);
    EXPECT_EQ(obj.extra(), 2u);
    a = c;  // same object: no change
    EXPECT_EQ(obj.extra(), 2u);
    c = nullptr;
    EXPECT_EQ(obj.extra(), 1u);
  }
  EXPECT_EQ(obj.extra(), 0u);
}

TEST(ComPtrTest, AttachDetachAndOutParameters) {
  CountingUnknown obj;
  obj.AddRef();  // a reference handed to us
  ComPtr<IUnknown> p;
  // Attach takes over the reference from AddRef above without adding one, so the count is still 1.
  p.Attach(&obj);
  EXPECT_EQ(obj.extra(), 1u);
  // Detach gives the pointer up without releasing it. The reference then belongs to raw, and
  // without its Release the count for q below would be 2.
  IUnknown* raw = p.Detach();
  EXPECT_EQ(obj.extra(), 1u);
  raw->Release();

  ComPtr<IUnknown> q(&obj);
  // The count goes from 1 to 0 and back to 1; overwriting the pointer without a release would
  // leave 2.
  ASSERT_EQ(obj.QueryInterface(IID_IUnknown, q.put_void()), S_OK);  // put releases the old one
  EXPECT_EQ(obj.extra(), 1u);
  IUnknown* copy = nullptr;
  // CopyTo adds a reference for the receiver, which has to release it itself.
  q.CopyTo(&copy);
  EXPECT_EQ(obj.extra(), 2u);
  copy->Release();
  *q.put() = nullptr;
  // put() had already dropped q's reference before giving out its slot, so storing null there
  // leaves no owner.
  EXPECT_EQ(obj.extra(), 0u);
}

TEST(ComPtrTest, AsQueriesByInterfaceId) {
  CountingUnknown obj;
  ComPtr<IUnknown> p(&obj);
  ComPtr<IUnknown> same = p.As<IUnknown>();
  EXPECT_EQ(same.get(), &obj);
  EXPECT_EQ(obj.extra(), 2u);
  ComPtr<IStream> stream;
  // The form with an out parameter reports why the query failed, while the form that returns a
  // pointer can only come back empty.
  EXPECT_EQ(p.As(&stream), E_NOINTERFACE);
  EXPECT_FALSE(stream);
  EXPECT_FALSE(p.As<IStream>());
  ComPtr<IUnknown> empty;
  // An empty pointer has no object to ask, so the answer is E_POINTER and not E_NOINTERFACE.
  EXPECT_EQ(empty.As(&stream), E_POINTER);
}

TEST(BstrOwnerTest, OwnsItsTextWithEmbeddedNuls) {
  // The length 3 is given explicitly because a view built from the literal alone would end at the
  // first NUL, after one character.
  const std::u16string_view text(u"a\0b", 3);
  Bstr b(text);
  EXPECT_EQ(b.str(), text);
  EXPECT_EQ(b.length(), 3u);
  Bstr copy = b;
  // Each owner frees its own BSTR, so a copy needs a separate allocation; a shared one would be
  // freed twice.
  EXPECT_NE(copy.get(), b.get());
  EXPECT_EQ(copy.str(), text);
  Bstr moved = std::move(copy);
  EXPECT_EQ(copy.get(), nullptr);
  EXPECT_TRUE(copy.empty());
  EXPECT_EQ(moved.str(), text);
}

TEST(BstrOwnerTest, EmptyTextIsANonNullBstrAndNullIsEmpty) {
  Bstr empty(u"");
  // empty() is true for both an empty and a null BSTR; only get() tells them apart.
  EXPECT_NE(empty.get(), nullptr);
  EXPECT_TRUE(empty.empty());
  Bstr none;
  EXPECT_EQ(none.str(), u"");
  // Copying a null owner gives null again and does not allocate an empty string.
  EXPECT_EQ(none.Copy(), nullptr);
}

TEST(BstrOwnerTest, OutParameterAndHandOver) {
  Bstr b(u"old");
  *b.put() = SysAllocString(u"new");  // the old text is freed (ASan would report it)
  EXPECT_EQ(b.str(), u"new");
  // The copy belongs to the caller, hence the SysFreeString below, while b keeps its own text for
  // the Detach that follows.
  BSTR out = b.Copy();
  EXPECT_EQ(std::u16string_view(out, SysStringLen(out)), u"new");
  SysFreeString(out);
  BSTR raw = b.Detach();
  EXPECT_EQ(b.get(), nullptr);
  b.Attach(raw);
  EXPECT_EQ(b.get(), raw);
}

TEST(VariantOwnerTest, OwnsAndCopiesDeeply) {
  CountingUnknown obj;
  {
    Variant v = Variant::FromUnknown(&obj);
    EXPECT_EQ(v.vt(), VT_UNKNOWN);
    EXPECT_EQ(obj.extra(), 1u);
    // Copying a VT_UNKNOWN value shares the object and adds a reference to it.
    Variant copy = v;
    EXPECT_EQ(obj.extra(), 2u);
    // Assignment has to clear the old value first, which releases the copy's reference and takes
    // the count from 2 to 1.
    copy = Variant::FromString(u"text");
    EXPECT_EQ(obj.extra(), 1u);
    EXPECT_EQ(copy.get()->vt, VT_BSTR);
  }
  EXPECT_EQ(obj.extra(), 0u);
}

TEST(VariantOwnerTest, DetachHandsTheValueOver) {
  Variant v = Variant::FromString(u"out");
  // The value leaves with its BSTR, and v turns VT_EMPTY so that its destructor does not free what
  // out now holds.
  VARIANT out = v.Detach();
  EXPECT_EQ(v.vt(), VT_EMPTY);
  EXPECT_EQ(out.vt, VT_BSTR);
  Variant again;
  again.Attach(out);  // owned again, cleared by the destructor
  EXPECT_EQ(Variant::FromInt32(-5).get()->lVal, -5);
}

TEST(VariantOwnerTest, CopyOfAnUnknownTypeThrows) {
  Variant bad;
  VARIANT raw;
  VariantInit(&raw);
  raw.vt = VT_RECORD;
  // Attach accepts the type unchecked; the refusal comes only when a copy is made.
  bad.Attach(raw);
  EXPECT_THROW(Variant{bad}, std::invalid_argument);
  *bad.get() = VARIANT{};  // VT_EMPTY, so the destructor has nothing to refuse
}

TEST(SafeArrayPtrTest, DestroysItsArray) {
  CountingUnknown obj;
  {
    SafeArrayPtr psa(SafeArrayCreateVector(VT_UNKNOWN, 0, 1));
    LONG i = 0;
    // Putting an interface pointer into the array adds a reference, which destroying the array
    // must release again.
    SafeArrayPutElement(psa.get(), &i, &obj);
    EXPECT_EQ(obj.extra(), 1u);
    SafeArrayPtr moved = std::move(psa);
    EXPECT_FALSE(psa);
  }
  EXPECT_EQ(obj.extra(), 0u);
}

TEST(ArrayHelpersTest, BytesRoundTrip) {
  const BYTE bytes[] = {0, 1, 0xFF, 0};
  Variant v;
  ASSERT_EQ(platform::MakeByteArrayVariant(bytes, v), S_OK);
  EXPECT_EQ(v.vt(), VT_ARRAY | VT_UI1);
  // Starting at -1 shows whether the call really wrote the bound.
  LONG lb = -1;
  SafeArrayGetLBound(v.get()->parray, 1, &lb);
  EXPECT_EQ(lb, 0);
  std::vector<BYTE> out;
  ASSERT_EQ(platform::ReadByteArrayVariant(*v, out), S_OK);
  EXPECT_EQ(out, std::vector<BYTE>(std::begin(bytes), std::end(bytes)));

  // v still holds the four-byte array and out its bytes, so this also shows that both are replaced
  // and not appended to.
  ASSERT_EQ(platform::MakeByteArrayVariant({}, v), S_OK);
  ASSERT_EQ(platform::ReadByteArrayVariant(*v, out), S_OK);
  EXPECT_TRUE(out.empty());
}

TEST(ArrayHelpersTest, StringsRoundTrip) {
  const std::vector<std::u16string> texts = {u"Inbox", u"", std::u16string(u"a\0b", 3)};
  Variant v;
  ASSERT_EQ(platform::MakeStringArrayVariant(texts, v), S_OK);
  EXPECT_EQ(v.vt(), VT_ARRAY | VT_BSTR);
  std::vector<std::u16string> out;
  ASSERT_EQ(platform::ReadStringArrayVariant(*v, out), S_OK);
  EXPECT_EQ(out, texts);
}

TEST(ArrayHelpersTest, ReadsAnyLowerBoundAndNullElements) {
  SafeArrayPtr psa(SafeArrayCreateVector(VT_BSTR, 7, 2));
  // The valid indexes are 7 and 8. Only 8 is filled, so element 7 stays a null BSTR and reads as
  // empty text.
  LONG i = 8;
  Bstr b(u"second");
  SafeArrayPutElement(psa.get(), &i, b.get());
  std::vector<std::u16string> out;
  ASSERT_EQ(platform::ReadStringArray(psa.get(), out), S_OK);
  EXPECT_EQ(out, (std::vector<std::u16string>{u"", u"second"}));
}

TEST(ArrayHelpersTest, WrongShapesAreTypeMismatchesAndLeaveTheOutputAlone) {
  const std::vector<BYTE> before = {42};
  std::vector<BYTE> out = before;

  Variant ints;
  ints.get()->vt = VT_ARRAY | VT_I4;
  ints.get()->parray = SafeArrayCreateVector(VT_I4, 0, 1);
  EXPECT_EQ(platform::ReadByteArrayVariant(*ints, out), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(platform::ReadByteArray(ints.get()->parray, out), DISP_E_TYPEMISMATCH);

  // The element type is right here, but there are two dimensions of two elements each.
  const SAFEARRAYBOUND square[] = {{2, 0}, {2, 0}};
  SafeArrayPtr twoDims(SafeArrayCreate(VT_UI1, 2, square));
  EXPECT_EQ(platform::ReadByteArray(twoDims.get(), out), DISP_E_TYPEMISMATCH);

  Variant text = Variant::FromString(u"not an array");
  EXPECT_EQ(platform::ReadByteArrayVariant(*text, out), DISP_E_TYPEMISMATCH);
  Variant nullArray;
  nullArray.get()->vt = VT_ARRAY | VT_UI1;
  nullArray.get()->parray = nullptr;
  EXPECT_EQ(platform::ReadByteArrayVariant(*nullArray, out), DISP_E_TYPEMISMATCH);
  // A null array passed directly is a bad argument, whereas inside a variant it counts as a type
  // mismatch.
  EXPECT_EQ(platform::ReadByteArray(nullptr, out), E_INVALIDARG);

  std::vector<std::u16string> texts = {u"kept"};
  EXPECT_EQ(platform::ReadStringArrayVariant(*ints, texts), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(texts, std::vector<std::u16string>{u"kept"});
  EXPECT_EQ(out, before);
}

TEST(ArrayHelpersTest, ReadingLeavesTheArrayUnlocked) {
  Variant v;
  const BYTE bytes[] = {1, 2, 3};
  ASSERT_EQ(platform::MakeByteArrayVariant(bytes, v), S_OK);
  std::vector<BYTE> out;
  ASSERT_EQ(platform::ReadByteArrayVariant(*v, out), S_OK);
  // A lock left behind would make SafeArrayDestroy refuse to free the array.
  EXPECT_EQ(v.get()->parray->cLocks, 0u);
}

}  // namespace
