/*
 * Checks the conversion helpers that turn status words into numbers, raw bytes into a SAFEARRAY,
 * and bytes into a process-heap block. The tests are independent of each other and cover the
 * limits as well as the normal case: near-miss words, zero lengths and null pointers.
 */
#include "store/convert_data.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "orbpim/result_codes.h"

namespace orbpim {
namespace {

TEST(ConvertDataTest, StatusNumberTakesOnlyTheExactWords) {
  struct Case {
    std::u16string_view text;
    DWORD expected;
  };
  // The near misses show that case, trailing blanks and longer words all count: "Read", "read "
  // and "sending" each give 0.
  for (const Case& c :
       {Case{u"read", 5}, Case{u"sent", 2}, Case{u"unread", 4}, Case{u"send", 7}, Case{u"Read", 0},
        Case{u"READ", 0}, Case{u"", 0}, Case{u"read ", 0}, Case{u"sending", 0}}) {
    EXPECT_EQ(HelpToConvertData::StatusNumber(c.text), c.expected);
  }
}

TEST(ConvertDataTest, BytesToSafeArrayCopiesIntoAZeroBasedByteArray) {
  const BYTE bytes[] = {0, 1, 0xFF, 7};
  platform::SafeArrayPtr array;
  ASSERT_EQ(HelpToConvertData::BytesToSafeArray(bytes, 4, &array), S_OK);
  ASSERT_TRUE(array);
  EXPECT_EQ(SafeArrayGetDim(array.get()), 1u);
  // Starts at -1 so that the expected 0 can only have come from the call.
  LONG lower = -1;
  ASSERT_EQ(SafeArrayGetLBound(array.get(), 1, &lower), S_OK);
  EXPECT_EQ(lower, 0);
  VARTYPE vt = VT_EMPTY;
  ASSERT_EQ(SafeArrayGetVartype(array.get(), &vt), S_OK);
  EXPECT_EQ(vt, VT_UI1);
  std::vector<BYTE> back;
  ASSERT_EQ(platform::ReadByteArray(array.get(), back), S_OK);
  EXPECT_EQ(back, (std::vector<BYTE>{0, 1, 0xFF, 7}));
}

TEST(ConvertDataTest, BytesToSafeArrayRefusesNoBytes) {
  const BYTE bytes[] = {1};
  platform::SafeArrayPtr array;
  // Fills the array first, so that the refused call below has something to clear.
  ASSERT_EQ(HelpToConvertData::BytesToSafeArray(bytes, 1, &array), S_OK);
  EXPECT_EQ(HelpToConvertData::BytesToSafeArray(bytes, 0, &array), ORB_E_UNEXPECTED);
  EXPECT_FALSE(array) << "a failed call leaves no array behind";
  EXPECT_EQ(HelpToConvertData::BytesToSafeArray(nullptr, 4, &array), ORB_E_UNEXPECTED);
  EXPECT_EQ(HelpToConvertData::BytesToSafeArray(bytes, 1, nullptr), ORB_E_POINTER);
}

TEST(ConvertDataTest, HeapCopyCopiesOrZeroFills) {
  const BYTE source[] = {9, 8, 7};
  HeapBlock copy = HeapCopy(3, source);
  ASSERT_TRUE(copy);
  EXPECT_TRUE(HeapValidate(GetProcessHeap(), 0, copy.get()));
  EXPECT_EQ(HeapSize(GetProcessHeap(), 0, copy.get()), 3u);
  EXPECT_EQ(std::vector<BYTE>(copy.get(), copy.get() + 3), (std::vector<BYTE>{9, 8, 7}));

  // A null source is no error: it asks for a zero-filled block of that size.
  HeapBlock zeros = HeapCopy(5, nullptr);
  ASSERT_TRUE(zeros);
  EXPECT_EQ(std::vector<BYTE>(zeros.get(), zeros.get() + 5), std::vector<BYTE>(5, 0));

  // A receiver frees the block it was handed.
  BYTE* handed = HeapCopy(2, source).release();
  // release() ended the HeapBlock's ownership, so the block has to be freed here, once.
  EXPECT_TRUE(HeapFree(GetProcessHeap(), 0, handed));
}

}  // namespace
}  // namespace orbpim
