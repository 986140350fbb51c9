/*
 * Runs ConfServerHelp against a scripted capability service and a tick count set by hand. A test
 * puts answers into the fake, opens a device through the fixture's hooks, then checks result
 * codes, values and how often the fake was asked. The open object keeps asking the same fake, so
 * answers can be changed between calls. Tables that need a fresh phone attach a new fake in each
 * round, and this has to come before the open, because that is when the service is fetched.
 */
#include "syncml/conf_server_help.h"

#include <gtest/gtest.h>

#include <memory>

#include "connectivity/testing/fake_capability_service.h"
#include "orbpim/result_codes.h"
#include "scoped_registry.h"

namespace orbpim {
namespace {

using orbpim_test::FakeCapabilityService;

constexpr char16_t kDevice[] = u"356789012345678";

// Cuts each UTF-16 unit down to one char. That is enough for the ASCII texts used in failure
// messages.
std::string Narrow(std::u16string_view s) { return std::string(s.begin(), s.end()); }

class ConfServerHelpTest : public ::testing::Test {
 protected:
  // A standard open fails without a manufacturer or a model, so both are set for all tests; a test
  // about missing values takes them away again.
  ConfServerHelpTest() {
    fake_.Attach(new FakeCapabilityService(kDevice));
    fake_->SetValue(u"Manufacturer", nullptr, u"Kelto");
    fake_->SetValue(u"Model", nullptr, u"TX-210");
  }

  // The hooks capture the fixture, so an object made with them must not outlive it. Refused
  // creations are counted in created_ as well.
  ConfServerHelp::Hooks Hooks() {
    return {[this](IDeviceCapabilityService** out) -> HRESULT {
              ++created_;
              if (FAILED(createResult_)) return createResult_;
              // The receiver releases the pointer as its own, so it gets its own reference and
              // fake_ keeps the one it has.
              fake_->AddRef();
              *out = static_cast<IDeviceCapabilityService*>(fake_.get());
              return S_OK;
            },
            [this] { return tick_; }};
  }
  std::unique_ptr<ConfServerHelp> Make() { return std::make_unique<ConfServerHelp>(Hooks()); }
  // Uses EXPECT, since ASSERT cannot be used in a function that returns a value. A failed open
  // marks the test and still returns the object.
  std::unique_ptr<ConfServerHelp> Open(DeviceOpenKind kind = DeviceOpenKind::kStandard) {
    auto conf = Make();
    EXPECT_EQ(conf->OpenDevice(kDevice, kind), S_OK);
    return conf;
  }

  orbpim_test::ScopedRegistry registry_;
  platform::ComPtr<FakeCapabilityService> fake_;
  int created_ = 0;
  HRESULT createResult_ = S_OK;
  // Starts well above zero, so a test can also set a tick below the last read, as after a wrap.
  DWORD tick_ = 100000;
};

// --- Opening the device ---------------------------------------------------------------

TEST_F(ConfServerHelpTest, OpenReadsManufacturerAndModelOnceForTheSameDevice) {
  auto conf = Open();
  EXPECT_EQ(conf->Manufacturer(), u"Kelto");
  EXPECT_EQ(conf->Model(), u"TX-210");
  EXPECT_EQ(conf->DeviceId(), kDevice);
  EXPECT_TRUE(conf->IsServiceOpen());
  // Opening the same device again succeeds without a new service and without reading the model a
  // second time.
  EXPECT_EQ(conf->OpenDevice(kDevice), S_OK);
  EXPECT_EQ(created_, 1);
  EXPECT_EQ(fake_->ValueReadCount(u"Model"), 1);
}

TEST_F(ConfServerHelpTest, OpenFailures) {
  struct Case {
    const char* what;
    // The script changes the fake or the result of the create hook, so a row can fail before,
    // during or after the service is fetched.
    std::function<void(FakeCapabilityService&, HRESULT& createResult)> script;
    DeviceOpenKind kind;
    HRESULT expected;
  } cases[] = {
      {"service cannot be created", [](FakeCapabilityService&, HRESULT& create) { create = E_FAIL; },
       DeviceOpenKind::kStandard, ORB_E_UNEXPECTED},
      {"no query interface", [](FakeCapabilityService& f, HRESULT&) { f.RefuseQueryInterface(); },
       DeviceOpenKind::kStandard, ORB_E_UNEXPECTED},
      {"no capability interface for the file system store",
       [](FakeCapabilityService& f, HRESULT&) { f.RefuseAnswerInterface(); },
       DeviceOpenKind::kFileSystem, ORB_E_UNEXPECTED},
      {"manufacturer unreadable",
       [](FakeCapabilityService& f, HRESULT&) {
         f.FailValue(u"Manufacturer", nullptr, connectivity::CONN_E_NO_VALUE);
       },
       DeviceOpenKind::kStandard, ORB_E_DEVICE_NOT_SUPPORTED},
      {"model empty", [](FakeCapabilityService& f, HRESULT&) { f.SetValue(u"Model", nullptr, u""); },
       DeviceOpenKind::kStandard, ORB_E_DEVICE_NOT_SUPPORTED},
  };
  for (const Case& c : cases) {
    // Each row needs a new fake, because a refusal scripted by the row before would otherwise
    // still be in force.
    fake_.Attach(new FakeCapabilityService(kDevice));
    fake_->SetValue(u"Manufacturer", nullptr, u"Kelto");
    fake_->SetValue(u"Model", nullptr, u"TX-210");
    createResult_ = S_OK;
    c.script(*fake_, createResult_);
    auto conf = Make();
    EXPECT_EQ(conf->OpenDevice(kDevice, c.kind), c.expected) << c.what;
    // This holds even where the service was created and a later step failed, as with the empty
    // model. The read below then shows that no query gets through.
    EXPECT_FALSE(conf->IsServiceOpen()) << c.what;
    std::u16string version;
    EXPECT_EQ(conf->ReadSoftwareVersion(version), ORB_E_UNEXPECTED) << c.what;
  }
}

TEST_F(ConfServerHelpTest, FileSystemStoreOpensADeviceWithoutModel) {
  // The same missing model makes a standard open fail; the file system store accepts it and leaves
  // the model empty.
  fake_->FailValue(u"Model", nullptr, connectivity::CONN_E_NO_VALUE);
  auto conf = Open(DeviceOpenKind::kFileSystem);
  EXPECT_TRUE(conf->IsServiceOpen());
  EXPECT_EQ(conf->Manufacturer(), u"Kelto");
  EXPECT_EQ(conf->Model(), u"");
}

TEST_F(ConfServerHelpTest, AnotherDeviceForgetsWhatWasKnownOfTheFirst) {
  fake_->SetVersions(u"MOSA", {u"2.5"});
  auto conf = Open();
  conf->RefreshDeviceLevel(0);
  // Makes sure that there is something to forget: "2.5" gives level 25.
  ASSERT_EQ(conf->DeviceLevel(), 25u);
  // The layer does not know the second phone: nothing of the first may stay.
  EXPECT_EQ(conf->OpenDevice(u"other-phone"), ORB_E_DEVICE_NOT_SUPPORTED);
  EXPECT_EQ(conf->Model(), u"");
  EXPECT_EQ(conf->DeviceLevel(), 0u);
  // The new identifier is kept although the open failed, while the model and the level are
  // cleared.
  EXPECT_EQ(conf->DeviceId(), u"other-phone");
}

TEST_F(ConfServerHelpTest, EveryQueryNeedsAnOpenService) {
  // Created but not opened, so each call below meets the closed service first, whatever its
  // arguments are.
  auto conf = Make();
  std::u16string text, text2;
  double number = 0;
  LONG code = 0;
  LONGLONG big = 0;
  DWORD generation = 0;
  MessageFolderIds folders;
  EXPECT_EQ(conf->ReadSoftwareVersion(text), ORB_E_UNEXPECTED);
  EXPECT_EQ(conf->ReadObjectVersion(u"MOSA", number), ORB_E_UNEXPECTED);
  EXPECT_EQ(conf->ReadSyncProfile(u"Contacts", text, text2), ORB_E_UNEXPECTED);
  EXPECT_EQ(conf->ReadSyncMLVersion(u"Contacts", code), ORB_E_UNEXPECTED);
  EXPECT_EQ(conf->ReadNotificationType(u"SyncML"), ORB_E_UNEXPECTED);
  EXPECT_EQ(conf->ReadMessageFolders(u"Text Messages", folders), ORB_E_UNEXPECTED);
  EXPECT_EQ(conf->ReadDeviceNumber(u"", big), ORB_E_UNEXPECTED);
  EXPECT_EQ(conf->ReadGeneration(generation), ORB_E_UNEXPECTED);
  EXPECT_EQ(conf->CheckMediaDs(), ORB_E_UNEXPECTED);
  EXPECT_EQ(conf->GetBrowsingFolder(u"Music", text), ORB_E_UNEXPECTED);
  VARIANT empty{};
  EXPECT_EQ(conf->TakeCapabilityAnswer(empty), ORB_E_UNEXPECTED);
  // This query returns a bool and has no way to report an error, so a closed service reads as
  // "no".
  EXPECT_FALSE(conf->SupportsUnicodePlaylists());
  // The level stays unknown: without a service there is nothing to say it is an old phone.
  EXPECT_EQ(conf->RefreshDeviceLevel(1), S_OK);
  EXPECT_EQ(conf->DeviceLevel(), 0u);
}

// --- Device level and service version -------------------------------------------------

TEST_F(ConfServerHelpTest, DeviceLevelFromTheMosaVersion) {
  // The level is the version times ten: "2.3" gives 23. Empty values are passed over, so an empty
  // one followed by "2.0" gives 20. With no usable version the level is 1, whether the object is
  // absent or answers with empty text only.
  struct Case {
    std::vector<std::u16string> versions;
    bool present;
    DWORD level;
  } cases[] = {
      {{u"2.3"}, true, 23}, {{u"2.1"}, true, 21}, {{u"1.5"}, true, 15},
      {{u"", u"2.0"}, true, 20}, {{}, false, 1}, {{u""}, true, 1},
  };
  for (const Case& c : cases) {
    fake_.Attach(new FakeCapabilityService(kDevice));
    fake_->SetValue(u"Manufacturer", nullptr, u"Kelto");
    fake_->SetValue(u"Model", nullptr, u"TX-210");
    // A row with present false leaves the object unknown to the fake, which is a different case
    // from an object with an empty answer.
    if (c.present) fake_->SetVersions(u"MOSA", c.versions);
    auto conf = Open();
    EXPECT_EQ(conf->RefreshDeviceLevel(0), S_OK);
    EXPECT_EQ(conf->DeviceLevel(), c.level) << (c.versions.empty() ? "" : Narrow(c.versions.back()));
  }
}

TEST_F(ConfServerHelpTest, ServiceVersionOfALevel21PhoneIsReadAgainAfter5000ms) {
  fake_->SetVersions(u"MOSA", {u"2.1"});
  fake_->SetVersions(u"Service Controllers", {u"1.45"});
  auto conf = Open();
  // This call reads both the level and the service version at tick 100000, from which the first
  // step below counts.
  conf->RefreshDeviceLevel(0);
  EXPECT_DOUBLE_EQ(conf->ServiceVersion(), 1.45);
  EXPECT_EQ(fake_->VersionQueryCount(u"Service Controllers"), 1);

  // Each read starts a new interval. After the read at 105001, tick 106000 is only 999 ms on and
  // does not ask; 110002 is 5001 ms on and does.
  struct Step {
    DWORD tick;
    int reads;
  } steps[] = {
      {105000, 1},   // exactly 5000 ms later: not yet
      {105001, 2},   // more than 5000 ms after the read at 100000
      {106000, 2},
      {110002, 3},
      {50, 4},       // the tick count wrapped below the last read
  };
  for (const Step& s : steps) {
    tick_ = s.tick;
    conf->RefreshDeviceLevel(0);
    EXPECT_EQ(fake_->VersionQueryCount(u"Service Controllers"), s.reads) << "tick " << s.tick;
  }
  EXPECT_EQ(fake_->VersionQueryCount(u"MOSA"), 1) << "the level is read only while unknown";
}

TEST_F(ConfServerHelpTest, ServiceVersionOfALevel25PhoneIsReadOnlyWhileUnknown) {
  fake_->SetVersions(u"MOSA", {u"2.5"});
  auto conf = Open();
  conf->RefreshDeviceLevel(0);
  // The wait is far beyond the 5000 ms that matter for a level 21 phone. Here it is the missing
  // version that causes the second read, not the time.
  tick_ += 60000;
  conf->RefreshDeviceLevel(0);
  EXPECT_EQ(fake_->VersionQueryCount(u"Service Controllers"), 2) << "no answer: still 0";
  EXPECT_EQ(conf->ServiceVersion(), 0.0);

  fake_->SetVersions(u"Service Controllers", {u"1.50"});
  conf->RefreshDeviceLevel(0);
  EXPECT_DOUBLE_EQ(conf->ServiceVersion(), 1.5);
  // With a version known even ten minutes bring no new read, so the count stays at the three calls
  // made so far.
  tick_ += 600000;
  conf->RefreshDeviceLevel(0);
  EXPECT_EQ(fake_->VersionQueryCount(u"Service Controllers"), 3);
}

TEST_F(ConfServerHelpTest, Level23PhoneWithSoftware024BecomesLevel24) {
  // The rise needs three things together: a software version that starts with "024" and goes on
  // after it, a flag other than 0, and more than 50000 ms since the service version was read. Each
  // row ending in 23 misses one of them; "024" alone is too short, and exactly 50000 ms is too
  // early.
  struct Case {
    const char16_t* software;
    DWORD flag;
    DWORD later;
    DWORD level;
  } cases[] = {
      {u"024.0012", 1, 50001, 24}, {u"0241", 1, 50001, 24}, {u"024.0012", 0, 50001, 23},
      {u"024.0012", 1, 50000, 23}, {u"024", 1, 50001, 23},  {u"023.0100", 1, 50001, 23},
  };
  for (const Case& c : cases) {
    fake_.Attach(new FakeCapabilityService(kDevice));
    fake_->SetValue(u"Manufacturer", nullptr, u"Kelto");
    fake_->SetValue(u"Model", nullptr, u"TX-210");
    fake_->SetVersions(u"MOSA", {u"2.3"});
    fake_->SetVersions(u"Service Controllers", {u"1.4"});
    fake_->SetValue(u"SW", u"Version", c.software);
    // The clock is put back for each row, since the row before moved it on.
    tick_ = 100000;
    auto conf = Open();
    // Finds the level and reads the service version, which starts the waiting time; the second
    // call can then raise the level.
    conf->RefreshDeviceLevel(c.flag);
    EXPECT_EQ(conf->DeviceLevel(), 23u) << "not on the call that read the service version";
    tick_ += c.later;
    conf->RefreshDeviceLevel(c.flag);
    EXPECT_EQ(conf->DeviceLevel(), c.level) << Narrow(c.software) << " flag " << c.flag;
  }
}

// --- Versions -------------------------------------------------------------------------

TEST_F(ConfServerHelpTest, ObjectVersionIsTheFirstNonEmptyValueAsANumber) {
  auto conf = Open();
  // Number parsing is lenient: leading blanks and trailing text are ignored, and text without a
  // number counts as 0 and still succeeds. "inf" and "nan" give 0 too, so callers do not meet a
  // value that breaks comparisons. In the long row a 1 and 48 zeros make up the 49 characters that
  // count, hence 1e48. Only a missing or wholly empty answer is an error.
  struct Case {
    std::vector<std::u16string> values;
    HRESULT result;
    double version;
  } cases[] = {
      {{u"1.45"}, S_OK, 1.45},
      {{u"", u" 1003.0 build 7"}, S_OK, 1003.0},
      {{u"1e3"}, S_OK, 1000.0},
      {{u"beta"}, S_OK, 0.0},
      {{u"inf"}, S_OK, 0.0},
      {{u"nan"}, S_OK, 0.0},
      {{u"-"}, S_OK, 0.0},
      {{u"1" + std::u16string(60, u'0')}, S_OK, 1e48},  // only the first 49 characters count
      {{u"", u""}, ORB_E_DEVICE_NOT_SUPPORTED, 0.0},
      {{}, ORB_E_DEVICE_NOT_SUPPORTED, 0.0},
  };
  for (const Case& c : cases) {
    fake_->SetVersions(u"Bookmarks", c.values);
    // Starts at -1, so a result of 0 must have been written by the call.
    double version = -1;
    EXPECT_EQ(conf->ReadObjectVersion(u"Bookmarks", version), c.result);
    // After a failure the value is not checked, so callers should not rely on it.
    if (SUCCEEDED(c.result)) {
      EXPECT_DOUBLE_EQ(version, c.version);
    }
  }
  double version = -1;
  EXPECT_EQ(conf->ReadObjectVersion(u"Unknown", version), ORB_E_DEVICE_NOT_SUPPORTED);
}

TEST_F(ConfServerHelpTest, SyncMLVersionCodes) {
  auto conf = Open();
  // "1.0", "1.1" and "1.2" give 1, 2 and 4. A version outside these is treated like 1.1 and gives
  // 2.
  struct Case {
    const char16_t* version;
    LONG code;
  } cases[] = {{u"1.1", 2}, {u"1.2", 4}, {u"1.0", 1}, {u"1.3", 2}, {u"2", 2}};
  for (const Case& c : cases) {
    // The empty first entry checks that the version is taken from the first value with text in it.
    fake_->SetVersions(u"Contacts", {u"", c.version});
    LONG code = 0;
    EXPECT_EQ(conf->ReadSyncMLVersion(u"Contacts", code), S_OK);
    EXPECT_EQ(code, c.code) << Narrow(c.version);
  }
}

TEST_F(ConfServerHelpTest, SyncMLVersionFallsBackToTheSyncMLObject) {
  auto conf = Open();
  LONG code = 0;
  // Neither Notes nor the SyncML object answers yet, so the fallback is tried and fails as well.
  EXPECT_EQ(conf->ReadSyncMLVersion(u"Notes", code), ORB_E_DEVICE_NOT_SUPPORTED);
  fake_->SetVersions(u"SyncML", {u"1.2"});
  EXPECT_EQ(conf->ReadSyncMLVersion(u"Notes", code), S_OK);
  EXPECT_EQ(code, 4);
  // An object that answers without a usable version does not fall back.
  fake_->SetVersions(u"Notes", {u""});
  EXPECT_EQ(conf->ReadSyncMLVersion(u"Notes", code), ORB_E_DEVICE_NOT_SUPPORTED);
  // The first two calls asked the SyncML object, the failed one included. The third did not,
  // because Notes answered, if only with an empty value.
  EXPECT_EQ(fake_->VersionQueryCount(u"SyncML"), 2);
}

// --- Sync profile, message folders, notification type ---------------------------------

TEST_F(ConfServerHelpTest, SyncProfile) {
  auto conf = Open();
  // A key may stand anywhere in a value, and its text runs to the end of that value. The host
  // address is looked for first, so "HostAddress=h;Database=d" gives the server id "h;Database=d"
  // and no database. Both parts are needed for success.
  struct Case {
    const char* what;
    std::vector<std::u16string> values;
    HRESULT result;
    const char16_t* serverId;
    const char16_t* database;
  } cases[] = {
      {"both keys", {u"HostAddress=PC Suite", u"Database=./Contacts"}, S_OK, u"PC Suite",
       u"./Contacts"},
      {"text after the key, later values win",
       {u"x HostAddress=a", u"Database=one", u"Database=two"}, S_OK, u"a", u"two"},
      {"a value with both keys counts as host address",
       {u"HostAddress=h;Database=d", u"Database=db"}, S_OK, u"h;Database=d", u"db"},
      {"no database", {u"HostAddress=PC Suite"}, ORB_E_PROFILE_UNREADABLE, u"", u""},
      {"empty database", {u"HostAddress=PC Suite", u"Database="}, ORB_E_PROFILE_UNREADABLE, u"",
       u""},
  };
  for (const Case& c : cases) {
    fake_->SetExt(u"Text Messages", u"SyncProfile", c.values);
    // Filled beforehand to show that a failed read clears both outputs, even when one of the two
    // keys was found.
    std::u16string serverId = u"old", database = u"old";
    EXPECT_EQ(conf->ReadSyncProfile(u"Text Messages", serverId, database), c.result) << c.what;
    EXPECT_EQ(serverId, c.serverId) << c.what;
    EXPECT_EQ(database, c.database) << c.what;
  }
  std::u16string serverId, database;
  EXPECT_EQ(conf->ReadSyncProfile(u"Bookmarks", serverId, database), ORB_E_PROFILE_UNREADABLE);
  // The model is checked before the profile: the fake still has its unreadable answer from the
  // last row, yet the error is the one for an unsupported device.
  conf->SetModel(u"");
  EXPECT_EQ(conf->ReadSyncProfile(u"Text Messages", serverId, database),
            ORB_E_DEVICE_NOT_SUPPORTED);
}

TEST_F(ConfServerHelpTest, MessageFolders) {
  auto conf = Open();
  // The entries come in no fixed order, with an unknown name among them, and the identifiers are
  // taken as they are, path or plain number.
  fake_->SetExt(u"Text Messages", u"Databases",
                {u"Inbox=./4097/4098", u"Drafts=./4097/4100", u"Inbox=./9/9", u"Outbox=4099",
                 u"SentItems=4101", u"Unrelated=1", u"MyFolders=4104"});
  MessageFolderIds folders;
  ASSERT_EQ(conf->ReadMessageFolders(u"Text Messages", folders), S_OK);
  EXPECT_EQ(folders.inbox, u"./4097/4098") << "the second Inbox value is skipped";
  EXPECT_EQ(folders.drafts, u"./4097/4100");
  EXPECT_EQ(folders.outbox, u"4099");
  EXPECT_EQ(folders.sentItems, u"4101");
  EXPECT_EQ(folders.myFolders, u"4104");

  fake_->SetExt(u"Text Messages", u"Databases",
                {u"Drafts=1", u"Inbox=2", u"Outbox=3", u"SentItems=4"});
  // The same struct is used again on purpose: the "4104" of the first read must be gone when the
  // phone no longer announces that folder.
  ASSERT_EQ(conf->ReadMessageFolders(u"Text Messages", folders), S_OK);
  EXPECT_EQ(folders.myFolders, u"") << "MyFolders is optional";

  fake_->SetExt(u"Text Messages", u"Databases", {u"Drafts=1", u"Inbox=2", u"Outbox=3"});
  // SentItems is missing, and the four standard folders are required. An answer that lacks one
  // gives "folder not found"; no answer at all gives "profile unreadable", as in the next check.
  EXPECT_EQ(conf->ReadMessageFolders(u"Text Messages", folders), ORB_E_FOLDER_NOT_FOUND);
  EXPECT_EQ(conf->ReadMessageFolders(u"Multimedia Messages", folders), ORB_E_PROFILE_UNREADABLE);
}

TEST_F(ConfServerHelpTest, NotificationType) {
  auto conf = Open();
  const std::u16string good =
      u"ServerAlertedNotificationType=application/vnd.syncml.ds.notification";
  const std::u16string forty = u"application/vnd.syncml.ds.notification12";
  // Guards the row below: if the text is edited, its length must stay at exactly 40 for the row to
  // mean what it says.
  ASSERT_EQ(forty.size(), 40u);
  // The limit of ten applies to entries with text. Behind ten of them the good entry is the
  // eleventh and is not seen; behind two empty and nine filled ones it is the tenth and is still
  // found.
  struct Case {
    const char* what;
    std::vector<std::u16string> values;
    bool accepted;
  } cases[] = {
      {"announced", {u"MaxMsgSize=8000", good}, true},
      {"an entry of exactly 40 characters", {forty}, false},
      {"only one of the two texts", {u"ServerAlertedNotificationType=application/vnd.syncml.notification"}, false},
      {"after ten non-empty entries", {u"1", u"2", u"3", u"4", u"5", u"6", u"7", u"8", u"9", u"10", good}, false},
      {"empty entries are not counted", {u"", u"", u"1", u"2", u"3", u"4", u"5", u"6", u"7", u"8", u"9", good}, true},
  };
  for (const Case& c : cases) {
    fake_->SetQuery(u"SyncML", u"Object", u"Type", u"application/vnd.syncml+wbxml", u"Ext",
                    c.values);
    // The read succeeds whether or not a type was found. Only NotificationType tells, and it is
    // empty if there was none.
    EXPECT_EQ(conf->ReadNotificationType(u"SyncML"), S_OK);
    EXPECT_EQ(conf->NotificationType(), c.accepted ? kServerAlertedNotificationType : u"")
        << c.what;
  }
  // A failed query clears what an earlier read found.
  fake_->SetQuery(u"SyncML", u"Object", u"Type", u"application/vnd.syncml+wbxml", u"Ext", {good});
  conf->ReadNotificationType(u"SyncML");
  // Nothing is scripted for Contacts, so the query fails inside the call. The result is S_OK all
  // the same, and the type found just before is gone.
  EXPECT_EQ(conf->ReadNotificationType(u"Contacts"), S_OK);
  EXPECT_EQ(conf->NotificationType(), u"");
}

// --- The file system store's queries --------------------------------------------------

TEST_F(ConfServerHelpTest, DeviceNumber) {
  auto conf = Open(DeviceOpenKind::kFileSystem);
  tick_ = 0x12345678;
  // Without an answer the number comes from the tick count. Clearing 17 bits makes it change only
  // every 131072 ms, so calls close together mostly get the same number.
  const LONGLONG fromTicks = 0x12340000;  // low 17 bits cleared
  // Digits are read up to the first other character, so "42 units" gives 42. A number too large
  // for LONGLONG stops at the highest value instead of wrapping. An empty answer is treated like
  // none.
  struct Case {
    const char16_t* key;
    bool set;
    const char16_t* answer;
    LONGLONG number;
  } cases[] = {
      {u"DEV", true, u"1234567890123", 1234567890123},
      {u"", true, u"42 units", 42},
      {u"DEV", true, u"99999999999999999999999", 0x7FFFFFFFFFFFFFFF},
      {u"DEV", true, u"", fromTicks},
      {u"MMC", false, nullptr, fromTicks},
  };
  for (const Case& c : cases) {
    // The answer is stored under DEV even in the row with the empty key, which shows that an empty
    // key asks for DEV.
    if (c.set) fake_->SetKeyValue(u"DEV", c.answer);
    LONGLONG number = -1;
    EXPECT_EQ(conf->ReadDeviceNumber(c.key, number), S_OK);
    EXPECT_EQ(number, c.number) << Narrow(c.key);
  }
}

TEST_F(ConfServerHelpTest, ModelValuesAskWithTheModelKeyAfterTheManufacturerIsLoaded) {
  auto conf = Open(DeviceOpenKind::kFileSystem);
  // The model key is the model, the text ";IMEI:" and the device identifier, joined without
  // blanks.
  const std::u16string key = u"TX-210;IMEI:356789012345678";
  // The manufacturer's data cannot be loaded at first, so the query has to answer false and try
  // the load again next time.
  fake_->SetLoadManufacturerResult(connectivity::CONN_E_NO_VALUE);
  EXPECT_FALSE(conf->SupportsUnicodePlaylists());
  EXPECT_EQ(fake_->LastModelKey(), key);
  EXPECT_EQ(fake_->LastLoadedManufacturer(), u"Kelto");
  fake_->SetLoadManufacturerResult(S_OK);
  fake_->SetModelValue(key, u"KMX_UCS2_playlist", u"1");
  EXPECT_TRUE(conf->SupportsUnicodePlaylists());
  fake_->SetModelValue(key, u"KMX_UCS2_playlist", u"0");
  EXPECT_FALSE(conf->SupportsUnicodePlaylists());
  // Three queries were made: the first load failed, the second succeeded, and the third query
  // found the data in place.
  EXPECT_EQ(fake_->LoadManufacturerCalls(), 2) << "loaded until it succeeded, then not again";
}

TEST_F(ConfServerHelpTest, Generation) {
  // The generation is the version times 100: "10.09" gives 1009 and "3" gives 300. Text that does
  // not start with a number, and negative values, give 0 with success; only a missing answer is an
  // error. Two models have values of their own: RX-300 is 300 whatever it answers, and RX-820 is
  // 1040 for "8.2" but follows the rule for "8.3".
  struct Case {
    const char16_t* model;
    const char16_t* answer;
    HRESULT result;
    DWORD generation;
  } cases[] = {
      {u"TX-210", u"10.09", S_OK, 1009}, {u"TX-210", u"3", S_OK, 300},
      {u"TX-210", u"D3", S_OK, 0},       {u"TX-210", u"", S_OK, 0},
      {u"TX-210", u"-4", S_OK, 0},       {u"TX-210", nullptr, ORB_E_DEVICE_NOT_SUPPORTED, 0},
      {u"RX-300", u"10.09", S_OK, 300},  {u"RX-820", u"8.2", S_OK, 1040},
      {u"RX-820", u"8.3", S_OK, 830},
  };
  for (const Case& c : cases) {
    fake_.Attach(new FakeCapabilityService(kDevice));
    fake_->SetValue(u"Manufacturer", nullptr, u"Kelto");
    fake_->SetValue(u"Model", nullptr, c.model);
    // A null answer leaves the value unset, which is not the same as an empty one: the row with
    // u"" succeeds with 0.
    if (c.answer)
      fake_->SetModelValue(std::u16string(c.model) + u";IMEI:" + kDevice, u"Generation",
                           c.answer);
    auto conf = Open(DeviceOpenKind::kFileSystem);
    // A start value that no row expects, so a 0 must come from the call.
    DWORD generation = 0xFFFF;
    EXPECT_EQ(conf->ReadGeneration(generation), c.result) << Narrow(c.model);
    if (SUCCEEDED(c.result)) {
      EXPECT_EQ(generation, c.generation) << Narrow(c.model);
    }
  }
}

TEST_F(ConfServerHelpTest, MediaDs) {
  auto conf = Open(DeviceOpenKind::kFileSystem);
  EXPECT_EQ(conf->CheckMediaDs(), S_OK) << "no answer";
  // The first value with text decides. Here the empty one is passed over and "NotSupported"
  // counts; in the next answer "Music" comes first and the later "NotSupported" has no effect.
  fake_->SetQuery(u"MediaDs", u"Ext", u"XNam", nullptr, nullptr, {u"", u"NotSupported"});
  EXPECT_EQ(conf->CheckMediaDs(), ORB_E_DEVICE_NOT_SUPPORTED);
  fake_->SetQuery(u"MediaDs", u"Ext", u"XNam", nullptr, nullptr, {u"Music", u"NotSupported"});
  EXPECT_EQ(conf->CheckMediaDs(), S_OK);
}

TEST_F(ConfServerHelpTest, CapabilityAnswerFillsOnlyWhatIsMissing) {
  // Leaves the model empty and the manufacturer known, so the answer has one gap to fill and one
  // value it must not replace.
  fake_->FailValue(u"Model", nullptr, connectivity::CONN_E_NO_VALUE);
  auto conf = Open(DeviceOpenKind::kFileSystem);
  // The first try is turned down and the second succeeds. The manufacturer "Other" in the answer
  // must not displace "Kelto".
  fake_->ScriptCapabilityAnswer({connectivity::CONN_E_BAD_ANSWER, S_OK}, u"TX-900", u"Other");
  VARIANT answer{};
  EXPECT_EQ(conf->TakeCapabilityAnswer(answer), S_OK);
  EXPECT_TRUE(fake_->LastAnswerHadThird()) << "the second try asks for the third text";
  EXPECT_EQ(conf->Model(), u"TX-900");
  EXPECT_EQ(conf->Manufacturer(), u"Kelto");

  fake_->ScriptCapabilityAnswer({connectivity::CONN_E_BAD_ANSWER}, u"", u"");
  // With no successful try the call fails, although model and manufacturer are both known by now.
  EXPECT_EQ(conf->TakeCapabilityAnswer(answer), ORB_E_DEVICE_NOT_SUPPORTED);

  // A standard open needs a model, so it is put back first; otherwise the open would fail before
  // the point of this check is reached.
  fake_->SetValue(u"Model", nullptr, u"TX-210");
  auto standard = Open();
  EXPECT_EQ(standard->TakeCapabilityAnswer(answer), ORB_E_UNEXPECTED)
      << "only the file system store holds the capability interface";
}

TEST_F(ConfServerHelpTest, BrowsingFolder) {
  auto conf = Open(DeviceOpenKind::kFileSystem);
  // Filled beforehand: without an answer the call succeeds and empties the path, so callers must
  // test the path and not only the result.
  std::u16string path = u"old";
  EXPECT_EQ(conf->GetBrowsingFolder(u"Music", path), S_OK);
  EXPECT_EQ(path, u"") << "no answer";
  // The Folder entry is found behind another one, and a missing closing backslash is added, so a
  // file name can be appended directly.
  fake_->SetExt(u"Folder-Browsing", u"Music", {u"Memory=MMC", u"Folder=E:\\Music"});
  EXPECT_EQ(conf->GetBrowsingFolder(u"Music", path), S_OK);
  EXPECT_EQ(path, u"E:\\Music\\");
  // A path that already ends in a backslash gets no second one, and the first Folder entry wins
  // over the later one.
  fake_->SetExt(u"Folder-Browsing", u"Tones", {u"Folder=C:\\Tones\\", u"Folder=D:\\"});
  EXPECT_EQ(conf->GetBrowsingFolder(u"Tones", path), S_OK);
  EXPECT_EQ(path, u"C:\\Tones\\");
}

}  // namespace
}  // namespace orbpim
