/*
 * Checks the table of store identifiers against a second copy of it kept here, through its three
 * ways of asking: FindStoreId gives null for an unknown value, ValidateStoreId a result code, and
 * RequireStoreId raises, which Guard turns back into a code. A new identifier has to be added to
 * kExpected as well, or the size comparison fails.
 */
#include "access/store_ids.h"

#include <gtest/gtest.h>

#include <string>

#include "orbpim/raise.h"
#include "orbpim/result_codes.h"

namespace orbpim {
namespace {

struct Row {
  DWORD id;
  const char16_t* contentType;
};

// Written out here rather than taken from the table under test.
constexpr Row kExpected[] = {
    {0x1, u"text/x-vcard"},
    {0x2, u"text/x-vcalendar"},
    {0x4, u"text/plain"},
    {0x8, u"text/x-vMessage"},
    {0x10, u"application/vnd.wap.mms-message"},
    {0x20, u"text/x-vbookmark"},
    {0x40, u"application/vnd.omads-email+xml"},
    {0x80, u"text/x-vCard"},
    {0x400, u"application/vnd.kelto.landmarkcollection+xml"},
    {0x20000, u"audio/x-mpegurl"},
};

TEST(StoreIdsTest, EachIdentifierHasItsExactContentType) {
  // Equal sizes rule out an extra identifier in the table that the loop would not notice.
  ASSERT_EQ(AllStoreIds().size(), std::size(kExpected));
  for (const Row& row : kExpected) {
    SCOPED_TRACE(row.id);
    const StoreIdInfo* info = FindStoreId(row.id);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->id, row.id);
    EXPECT_EQ(info->contentType, std::u16string_view(row.contentType));
    EXPECT_EQ(ValidateStoreId(row.id), S_OK);
    EXPECT_EQ(Guard([&] { return RequireStoreId(row.id).id == row.id ? S_OK : E_FAIL; }), S_OK);
  }
  // The two vCard types differ only in case, and both are used as they stand.
  EXPECT_NE(FindStoreId(kStoreContacts)->contentType,
            FindStoreId(kStoreContactGroups)->contentType);
}

TEST(StoreIdsTest, AnyOtherValueIsRejected) {
  // Besides unused single bits this tries combinations of valid ones, such as 0x3 = 0x1 | 0x2: an
  // identifier names one store and is not a mask.
  for (DWORD id : {0x0u, 0x3u, 0x100u, 0x200u, 0x800u, 0x10000u, 0x40000u, 0x20001u, kAllStores,
                   0xFFFFFFFFu}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(FindStoreId(id), nullptr);
    EXPECT_EQ(ValidateStoreId(id), ORB_E_INVALID_ARGUMENT);
    EXPECT_EQ(Guard([&] { RequireStoreId(id); }), ORB_E_INVALID_ARGUMENT);
  }
}

}  // namespace
}  // namespace orbpim
