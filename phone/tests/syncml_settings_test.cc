// The "syncml" entry of a profile.
#include "phone/syncml_settings.h"

#include <gtest/gtest.h>

#include "phone/profile.h"

namespace phone {
namespace {

// A complete store entry without the optional "remote", spliced into the larger document below.
constexpr char kStore[] =
    R"({"name": "Contacts", "type": "text/x-vcard", "version": "2.1", "store": "C:Contacts.cdb"})";

TEST(SyncMLSettings, ReadsEveryField) {
  SyncMLSettings s;
  std::string error;
  ASSERT_EQ(ParseSyncMLSettings(
                std::string(R"({"version": "1.1", "encoding": "xml", "maxMsgSize": "0x2000",
                    "maxObjSize": 100000, "notificationPassword": "pw", "notificationNonce": "n",
                    "stores": [)") + kStore + R"(, {"name": "sms", "remote": "./sms",
                      "type": "text/x-vMessage", "version": "1.2", "store": "SMS"}],
                    "failures": [{"store": "Contacts", "on": "replace", "luid": "3", "status": 413},
                                 {"store": "sms", "contains": "FULL", "status": 420}]})",
                &s, &error),
            S_OK)
      << error;
  EXPECT_TRUE(s.present);
  EXPECT_EQ(s.version, "1.1");
  EXPECT_FALSE(s.wbxml);
  // Sizes may be a hexadecimal string or a plain number: "0x2000" is 8192, while maxObjSize is
  // given as 100000.
  EXPECT_EQ(s.maxMsgSize, 0x2000u);
  EXPECT_EQ(s.maxObjSize, 100000u);
  EXPECT_EQ(s.notificationPassword, "pw");
  ASSERT_EQ(s.stores.size(), 2u);
  EXPECT_EQ(s.stores[1].remote, "./sms");
  EXPECT_EQ(s.stores[1].store, u"SMS");
  ASSERT_EQ(s.failures.size(), 2u);
  EXPECT_EQ(s.failures[0].on, SyncMLItemFailure::On::kReplace);
  EXPECT_EQ(s.failures[0].luid, "3");
  // The second failure names no "on", which makes it apply to any kind of change.
  EXPECT_EQ(s.failures[1].on, SyncMLItemFailure::On::kAny);
  EXPECT_EQ(s.failures[1].status, 420u);
}

// The cases cover unknown values and keys, a size that is too small, a missing field, markup and
// quote characters in names and types, a success status given as a failure, and a document that is
// not an object.
TEST(SyncMLSettings, RefusesWhatIsNoSetting) {
  const char* cases[] = {
      R"({"version": "2.0"})",
      R"({"encoding": "json"})",
      R"({"maxMsgSize": 100})",
      R"({"colour": "red"})",
      R"({"stores": [{"name": "Con<tacts", "type": "t", "version": "1", "store": "S"}]})",
      R"({"stores": [{"name": "Contacts", "type": "t", "version": "1"}]})",
      R"({"stores": [{"name": "Contacts", "type": "t\"", "version": "1", "store": "S"}]})",
      R"({"stores": [{"name": "Contacts", "type": "t", "version": "1", "store": "S", "x": 1}]})",
      R"({"failures": [{"store": "Contacts", "status": 200}]})",
      R"({"failures": [{"store": "Contacts", "on": "move", "status": 404}]})",
      R"([1, 2])",
  };
  for (const char* json : cases) {
    SyncMLSettings s;
    std::string error;
    EXPECT_EQ(ParseSyncMLSettings(json, &s, &error), E_INVALIDARG) << json;
    // A refusal must also say why, not just return the code.
    EXPECT_FALSE(error.empty()) << json;
  }
}

TEST(SyncMLSettings, AStoreServesAStoreOfTheProfile) {
  // The text stops inside the open string of the last "store". Each call below adds a store name,
  // then the quote and brackets that close the string, the entry, the list, the syncml object and
  // the profile.
  const std::string head = R"({"identity": {"deviceId": "1", "model": "M", "manufacturer": "T",
      "softwareVersion": "1"}, "stores": [{"name": "C:Contacts.cdb", "type": 1}],
      "syncml": {"stores": [{"name": "Contacts", "type": "text/x-vcard", "version": "2.1",
      "store": ")";
  Profile profile;
  std::string error;
  EXPECT_EQ(ParseProfile(head + "C:Contacts.cdb\"}]}}", "", &profile, &error), S_OK) << error;
  // The profile lists only C:Contacts.cdb, so this name leads nowhere. The check belongs to
  // ParseProfile, which sees both lists; ParseSyncMLSettings accepts store names without knowing
  // the profile's.
  EXPECT_EQ(ParseProfile(head + "C:Calendar\"}]}}", "", &profile, &error), E_INVALIDARG);
  EXPECT_NE(error.find("no such store"), std::string::npos) << error;
}

}  // namespace
}  // namespace phone
