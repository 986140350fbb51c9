/*
 * Exercises the file-backed registry through its Windows-style functions: keys, values,
 * enumeration, damaged files, locking between threads and processes, and transactions. Each test
 * works in a temporary directory of its own, where a root key is kept as one JSON file that is
 * created with the first write to it. Create, Open, SetString, SetDword and Subkeys wrap the
 * registry calls, while ReadFile and WriteFile go around them to look at or replace the stored
 * bytes. ForgetCache makes the next access read the files again, which separates what was really
 * stored from what is only in memory.
 */
#include "platform/registry.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/sync.h"

namespace {

namespace fs = std::filesystem;
using platform::RegKey;

// mkdtemp fills in the XXXXXX in place. If it fails, the process ends here, since no test could go
// on without a directory of its own.
std::string MakeTempFolder() {
  std::string tmpl = (fs::temp_directory_path() / "orb-registry-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

// A file that cannot be opened reads as an empty string, so callers that depend on the content
// check that it is not empty.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces the whole content. The stream closes on return, so the bytes are in the file before the
// next registry call.
void WriteFile(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Gives each test an empty registry directory, along with short forms of the registry calls that
// fill in the unused parameters.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempFolder();
    ASSERT_EQ(PlatformRegistrySetDirectory(dir_.c_str()), ERROR_SUCCESS);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Makes this process read every hive file afresh, as a newly started process would.
  void ForgetCache() {
    // Switching to another directory and back is what drops the loaded hives. Both switches must
    // succeed, so this cannot be used while a transaction is open.
    std::string other = MakeTempFolder();
    ASSERT_EQ(PlatformRegistrySetDirectory(other.c_str()), ERROR_SUCCESS);
    ASSERT_EQ(PlatformRegistrySetDirectory(dir_.c_str()), ERROR_SUCCESS);
    fs::remove_all(other);
  }

  // Records a failure but still returns, with an empty RegKey in that case. Opens the key if it
  // exists already; disposition tells which of the two happened.
  static RegKey Create(HKEY parent, const char16_t* path, DWORD* disposition = nullptr) {
    RegKey k;
    EXPECT_EQ(RegCreateKeyExW(parent, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, k.put(),
                              disposition),
              ERROR_SUCCESS);
    return k;
  }
  // Returns the error code without judging it, because many tests expect the open to fail.
  static LONG Open(HKEY parent, const char16_t* path, RegKey& out) {
    return RegOpenKeyExW(parent, path, 0, KEY_READ, out.put());
  }
  // Sizes are in bytes and include the NUL: "Free" is stored as (4 + 1) * 2 = 10 bytes.
  static LONG SetString(HKEY k, const char16_t* name, std::u16string_view text) {
    std::u16string withNul(text);
    withNul.push_back(u'\0');
    return RegSetValueExW(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(withNul.data()),
                          static_cast<DWORD>(withNul.size() * 2));
  }
  static LONG SetDword(HKEY k, const char16_t* name, DWORD v) {
    return RegSetValueExW(k, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
  }
  static std::vector<std::u16string> Subkeys(HKEY k) {
    std::vector<std::u16string> names;
    for (DWORD i = 0;; ++i) {
      char16_t buf[256];
      // Set anew in every round, because the call replaces the buffer size with the length of the
      // name.
      DWORD chars = 256;
      LONG err = RegEnumKeyExW(k, i, buf, &chars, nullptr, nullptr, nullptr, nullptr);
      // This code is the normal end of the list. Any other error is recorded and also leaves the
      // loop, which has no other way to stop.
      if (err == ERROR_NO_MORE_ITEMS) break;
      EXPECT_EQ(err, ERROR_SUCCESS);
      if (err != ERROR_SUCCESS) break;
      names.emplace_back(buf, chars);
    }
    return names;
  }

  std::string dir_;
};

TEST_F(RegistryTest, CreateOpensExistingKeysAndKeepsTheFirstCase) {
  DWORD disposition = 0;
  // Creates the missing parents too. The disposition is about the last key of the path.
  Create(HKEY_LOCAL_MACHINE, u"Software\\Orb\\Api", &disposition);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\orb\\API\\", &disposition);  // trailing "\" allowed
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);

  RegKey software;
  ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, u"software", software), ERROR_SUCCESS);
  // Names are compared without regard to case but listed as first written: "Orb", not the "orb" of
  // the second call.
  EXPECT_EQ(Subkeys(software.get()), std::vector<std::u16string>{u"Orb"});
  EXPECT_EQ(Subkeys(HKEY_LOCAL_MACHINE), std::vector<std::u16string>{u"Software"});

  RegKey again;
  // A null path opens the same key once more, as a second handle of its own.
  EXPECT_EQ(Open(software.get(), nullptr, again), ERROR_SUCCESS);
  EXPECT_EQ(Subkeys(again.get()), std::vector<std::u16string>{u"Orb"});

  RegKey missing;
  EXPECT_EQ(Open(software.get(), u"Orb\\Nope", missing), ERROR_FILE_NOT_FOUND);
  // A failed open must leave the out parameter empty, or the owner would later close a handle that
  // it never got.
  EXPECT_FALSE(missing);
}

TEST_F(RegistryTest, RejectsBadPathsAndHandles) {
  // Key names end at 255 characters, so this is one too many.
  const std::u16string tooLong(256, u'x');
  // 0xD800 is the first half of a surrogate pair and is followed by a plain letter, so the name is
  // not valid UTF-16.
  const char16_t loneSurrogate[] = {u'a', 0xD800, u'b', 0};
  for (std::u16string path : {std::u16string(u"\\A"), std::u16string(u"A\\\\B"), tooLong,
                              std::u16string(loneSurrogate)}) {
    RegKey k;
    EXPECT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, k.put(), nullptr),
              ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(k);
  }
  // The path is checked as a whole before any key is made. Otherwise "A\\B" with its empty middle
  // part would leave A behind.
  EXPECT_TRUE(Subkeys(HKEY_CLASSES_ROOT).empty());

  EXPECT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, u"", 0, KEY_READ, nullptr), ERROR_INVALID_PARAMETER);
  // A bare handle and not a RegKey, because the test goes on using it after closing it.
  HKEY raw = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, u"A", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &raw,
                            nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(raw), ERROR_SUCCESS);
  // A closed handle is recognised as such by a second close and by a write; neither may reach the
  // key that it once named.
  EXPECT_EQ(RegCloseKey(raw), ERROR_INVALID_HANDLE);
  EXPECT_EQ(SetDword(raw, u"x", 1), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegCloseKey(nullptr), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegCloseKey(HKEY_CLASSES_ROOT), ERROR_SUCCESS);  // the roots stay open
  EXPECT_EQ(Subkeys(HKEY_CLASSES_ROOT), std::vector<std::u16string>{u"A"});
}

TEST_F(RegistryTest, StringValuesReportSizesWithTheirNul) {
  RegKey k = Create(HKEY_CURRENT_USER, u"Values");
  // Stored without a NUL: reads still end with one.
  const std::u16string text = u"Free";
  // Eight bytes are the four characters alone.
  ASSERT_EQ(RegSetValueExW(k.get(), u"ThreadingModel", 0, REG_SZ,
                           reinterpret_cast<const BYTE*>(text.data()), 8),
            ERROR_SUCCESS);

  DWORD type = 0, size = 0;
  // With no data buffer the call only reports the size. The result is 10 and not the 8 bytes
  // written, as the NUL is counted in.
  ASSERT_EQ(RegQueryValueExW(k.get(), u"threadingmodel", nullptr, &type, nullptr, &size),
            ERROR_SUCCESS);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(size, 10u);

  char16_t small[2];
  size = sizeof small;
  // The buffer has 4 bytes. Even when the data does not fit, size comes back as the 10 bytes
  // needed, so a caller can allocate and try again.
  EXPECT_EQ(RegQueryValueExW(k.get(), u"ThreadingModel", nullptr, nullptr,
                             reinterpret_cast<BYTE*>(small), &size),
            ERROR_MORE_DATA);
  EXPECT_EQ(size, 10u);

  // Filled with question marks, so that a missing NUL would show up as extra characters in the
  // comparison.
  char16_t buf[8] = {u'?', u'?', u'?', u'?', u'?', u'?', u'?', u'?'};
  size = sizeof buf;
  ASSERT_EQ(RegQueryValueExW(k.get(), u"ThreadingModel", nullptr, nullptr,
                             reinterpret_cast<BYTE*>(buf), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(size, 10u);
  EXPECT_EQ(std::u16string(buf), u"Free");

  // The default value exists only once written.
  EXPECT_EQ(RegQueryValueExW(k.get(), nullptr, nullptr, nullptr, nullptr, &size),
            ERROR_FILE_NOT_FOUND);
  ASSERT_EQ(SetString(k.get(), nullptr, u""), ERROR_SUCCESS);
  // A default value that was written as empty text is present, unlike the missing one just before.
  EXPECT_EQ(platform::RegReadString(HKEY_CURRENT_USER, u"Values", u""), u"");

  // A name keeps its first spelling; a later write under another case replaces the data.
  ASSERT_EQ(SetString(k.get(), u"THREADINGMODEL", u"Both"), ERROR_SUCCESS);
  EXPECT_EQ(platform::RegReadString(HKEY_CURRENT_USER, u"values", u"ThreadingModel"), u"Both");

  const BYTE odd[3] = {'a', 0, 'b'};
  // Text comes in units of two bytes, so an odd byte count cannot be a string.
  EXPECT_EQ(RegSetValueExW(k.get(), u"Odd", 0, REG_SZ, odd, 3), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegSetValueExW(k.get(), u"Odd", 0, 3 /* REG_BINARY */, odd, 3),
            ERROR_INVALID_PARAMETER);
}

TEST_F(RegistryTest, DwordValuesAndTypeChecks) {
  RegKey k = Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Example\\Settings");
  // The top bit is set, so a detour through a signed type would be noticed.
  ASSERT_EQ(SetDword(k.get(), u"Options", 0x80000001u), ERROR_SUCCESS);
  EXPECT_EQ(platform::RegReadDword(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Example\\Settings\\", u"Options"),
            0x80000001u);
  // The typed readers do not convert: a number read as a string gives nullopt, the same as a
  // missing value.
  EXPECT_EQ(platform::RegReadString(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Example\\Settings", u"Options"),
            std::nullopt);
  EXPECT_EQ(platform::RegReadDword(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Nope", u"Options"),
            std::nullopt);

  const BYTE two[2] = {1, 2};
  // A DWORD takes four bytes; a shorter buffer is refused and the stored value stays as it is.
  EXPECT_EQ(RegSetValueExW(k.get(), u"Options", 0, REG_DWORD, two, 2), ERROR_INVALID_PARAMETER);

  // Rewriting under another type replaces the value.
  ASSERT_EQ(SetString(k.get(), u"Options", u"7"), ERROR_SUCCESS);
  EXPECT_EQ(platform::RegReadDword(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Example\\Settings", u"Options"),
            std::nullopt);
  EXPECT_EQ(platform::RegReadString(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Example\\Settings", u"Options"),
            u"7");

  EXPECT_EQ(RegDeleteValueW(k.get(), u"OPTIONS"), ERROR_SUCCESS);
  // The name matched in another case just before, so by now there is nothing left to delete.
  EXPECT_EQ(RegDeleteValueW(k.get(), u"Options"), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, DeleteKeyNeedsAnEmptyKeyAndDeleteTreeTakesAll) {
  RegKey a = Create(HKEY_CLASSES_ROOT, u"A\\B\\C");
  ASSERT_EQ(SetString(a.get(), nullptr, u"value"), ERROR_SUCCESS);
  // B still has the subkey C, and this call removes only keys without subkeys.
  EXPECT_EQ(RegDeleteKeyW(HKEY_CLASSES_ROOT, u"A\\B"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteKeyW(HKEY_CLASSES_ROOT, u"A\\B\\C"), ERROR_SUCCESS);  // values go with it
  EXPECT_EQ(RegDeleteKeyW(HKEY_CLASSES_ROOT, u"A\\B\\C"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteKeyW(HKEY_CLASSES_ROOT, u"A\\X\\C"), ERROR_FILE_NOT_FOUND);
  // An empty path means the handle's own key, and a root cannot be deleted. A null path, by
  // contrast, is refused as a bad parameter.
  EXPECT_EQ(RegDeleteKeyW(HKEY_CLASSES_ROOT, u""), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteKeyW(HKEY_CLASSES_ROOT, nullptr), ERROR_INVALID_PARAMETER);

  {
    RegKey b;
    ASSERT_EQ(Open(HKEY_CLASSES_ROOT, u"A\\B", b), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKeyW(b.get(), u""), ERROR_SUCCESS);  // the handle's own key
  }
  // B is gone, but deleting it did not take its now empty parent A along.
  EXPECT_EQ(Subkeys(HKEY_CLASSES_ROOT), std::vector<std::u16string>{u"A"});

  RegKey top = Create(HKEY_CLASSES_ROOT, u"A");
  Create(top.get(), u"X\\Y");
  Create(top.get(), u"Z");
  ASSERT_EQ(SetDword(top.get(), u"n", 1), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteTreeW(top.get(), u"X"), ERROR_SUCCESS);
  // Nothing to delete is an error here, so a caller that does not care has to allow for
  // ERROR_FILE_NOT_FOUND.
  EXPECT_EQ(RegDeleteTreeW(top.get(), u"X"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(Subkeys(top.get()), std::vector<std::u16string>{u"Z"});
  // Without a subkey: the key's content goes, the key stays.
  EXPECT_EQ(RegDeleteTreeW(top.get(), nullptr), ERROR_SUCCESS);
  // Both the remaining subkey Z and the value n are gone, while the handle top still works.
  EXPECT_TRUE(Subkeys(top.get()).empty());
  EXPECT_EQ(platform::RegReadDword(HKEY_CLASSES_ROOT, u"A", u"n"), std::nullopt);
  EXPECT_EQ(Subkeys(HKEY_CLASSES_ROOT), std::vector<std::u16string>{u"A"});
}

TEST_F(RegistryTest, HandleOfADeletedKeyStaysDeleted) {
  // The handle is opened before the deletion, and the tree is deleted from above it, not through
  // it.
  RegKey b = Create(HKEY_CLASSES_ROOT, u"A\\B");
  ASSERT_EQ(RegDeleteTreeW(HKEY_CLASSES_ROOT, u"A"), ERROR_SUCCESS);
  // Even once a new key takes the same path, the old handle does not follow it.
  for (int round = 0; round < 2; ++round) {
    DWORD size = 0;
    char16_t name[8];
    DWORD chars = 8;
    // In the first round the path does not exist; in the second it has been created again at the
    // end of round one. The answer must be the same, so a handle is tied to the key it opened and
    // not to the path's text.
    EXPECT_EQ(RegQueryValueExW(b.get(), nullptr, nullptr, nullptr, nullptr, &size),
              ERROR_KEY_DELETED);
    EXPECT_EQ(SetDword(b.get(), u"n", 1), ERROR_KEY_DELETED);
    EXPECT_EQ(RegEnumKeyExW(b.get(), 0, name, &chars, nullptr, nullptr, nullptr, nullptr),
              ERROR_KEY_DELETED);
    RegKey child;
    // Creating a child is refused too. Accepting it would bring the deleted parent back.
    EXPECT_EQ(RegCreateKeyExW(b.get(), u"C", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, child.put(),
                              nullptr),
              ERROR_KEY_DELETED);
    Create(HKEY_CLASSES_ROOT, u"A\\B");
  }
  RegKey fresh;
  // A handle opened now reaches the new key, which shows that the path itself is in order.
  EXPECT_EQ(Open(HKEY_CLASSES_ROOT, u"A\\B", fresh), ERROR_SUCCESS);
  EXPECT_EQ(SetDword(fresh.get(), u"n", 1), ERROR_SUCCESS);
}

TEST_F(RegistryTest, EnumerationKeepsTheStoredOrder) {
  RegKey k = Create(HKEY_CLASSES_ROOT, u"CLSID");
  // Created out of alphabetical order on purpose, so that a sorted listing would fail the check.
  for (const char16_t* n : {u"{C}", u"{A}", u"{B}"}) Create(k.get(), n);
  EXPECT_EQ(Subkeys(k.get()), (std::vector<std::u16string>{u"{C}", u"{A}", u"{B}"}));
  ASSERT_EQ(RegDeleteKeyW(k.get(), u"{a}"), ERROR_SUCCESS);
  EXPECT_EQ(Subkeys(k.get()), (std::vector<std::u16string>{u"{C}", u"{B}"}));

  char16_t name[3];
  DWORD chars = 3;  // "{C}" needs 4 with its NUL
  // Unlike the value query, this is checked only for the error code; the name is not cut to fit
  // the buffer.
  EXPECT_EQ(RegEnumKeyExW(k.get(), 0, name, &chars, nullptr, nullptr, nullptr, nullptr),
            ERROR_MORE_DATA);
  ForgetCache();
  // The order is part of what is stored, and the handle k from before the reload can still list
  // it.
  EXPECT_EQ(Subkeys(k.get()), (std::vector<std::u16string>{u"{C}", u"{B}"}));
}

TEST_F(RegistryTest, HivesAreSeparateFilesThatSurviveAReload) {
  RegKey cr = Create(HKEY_CLASSES_ROOT, u"Shared");
  ASSERT_EQ(SetString(cr.get(), nullptr, u"classes"), ERROR_SUCCESS);
  // The last two units form a valid pair, while 0xDC00 stands alone. The file must carry both
  // kinds without changing them.
  const char16_t odd[] = {u'x', 0xDC00, u'\u00e9', 0xD83D, 0xDE00};  // lone low surrogate
  // sizeof odd is 10 bytes, five characters with no NUL at the end, which is why the read below
  // compares against exactly five.
  ASSERT_EQ(RegSetValueExW(cr.get(), u"Odd", 0, REG_SZ, reinterpret_cast<const BYTE*>(odd),
                           sizeof odd),
            ERROR_SUCCESS);
  RegKey lm = Create(HKEY_LOCAL_MACHINE, u"Shared");
  ASSERT_EQ(SetDword(lm.get(), nullptr, 42), ERROR_SUCCESS);
  RegKey missing;
  EXPECT_EQ(Open(HKEY_CURRENT_USER, u"Shared", missing), ERROR_FILE_NOT_FOUND);

  EXPECT_TRUE(fs::exists(fs::path(dir_) / "HKEY_CLASSES_ROOT.json"));
  EXPECT_TRUE(fs::exists(fs::path(dir_) / "HKEY_LOCAL_MACHINE.json"));
  // The failed open above looked into this hive, but reading alone does not create its file.
  EXPECT_FALSE(fs::exists(fs::path(dir_) / "HKEY_CURRENT_USER.json"));

  ForgetCache();
  EXPECT_EQ(platform::RegReadString(HKEY_CLASSES_ROOT, u"Shared", u""), u"classes");
  EXPECT_EQ(platform::RegReadString(HKEY_CLASSES_ROOT, u"Shared", u"Odd"),
            std::u16string(odd, 5));
  EXPECT_EQ(platform::RegReadDword(HKEY_LOCAL_MACHINE, u"Shared", u""), 42u);
  // An open handle still names its key after the reload.
  EXPECT_EQ(SetDword(lm.get(), u"after", 1), ERROR_SUCCESS);
}

TEST_F(RegistryTest, DamagedHiveRefusesReadsAndWritesAndIsKeptAsItIs) {
  // This handle is opened while the hive is still sound and is used again on every damaged version
  // below.
  RegKey seed = Create(HKEY_LOCAL_MACHINE, u"Software\\Keep");
  const fs::path file = fs::path(dir_) / "HKEY_LOCAL_MACHINE.json";
  // Kept for two purposes: half of it serves as the cut-short case, and the whole brings the hive
  // back at the end.
  const std::string good = ReadFile(file);
  ASSERT_FALSE(good.empty());

  // The cases range from bytes that are not JSON to well-formed JSON that breaks a rule of the
  // format, such as a backslash in a name or two sibling names that differ only in case.
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"empty file", ""},
      {"not JSON", "garbage\x01\x02"},
      {"cut short", good.substr(0, good.size() / 2)},
      {"other JSON", R"({"format":"orbpim-registry","version":1})"},
      {"number beyond every type",
       R"({"format":"orbpim-registry","version":1,"generation":1E702,"nextId":1,)"
       R"("root":{"name":"","id":0,"time":0,"values":[],"keys":[]}})"},
      {"newer version", R"({"format":"orbpim-registry","version":2,"generation":0,"nextId":1,)"
                        R"("root":{"name":"","id":0,"time":0,"values":[],"keys":[]}})"},
      {"name with backslash", R"({"format":"orbpim-registry","version":1,"generation":0,)"
                              R"("nextId":2,"root":{"name":"","id":0,"time":0,"values":[],)"
                              R"("keys":[{"name":"a\\b","id":1,"time":0,"values":[],"keys":[]}]}})"},
      {"names equal but for case",
       R"({"format":"orbpim-registry","version":1,"generation":0,"nextId":3,"root":{"name":"",)"
       R"("id":0,"time":0,"values":[],"keys":[{"name":"A","id":1,"time":0,"values":[],"keys":[]},)"
       R"({"name":"a","id":2,"time":0,"values":[],"keys":[]}]}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The file is replaced without ForgetCache, so the registry has to notice by itself that what
    // it has loaded is out of date.
    WriteFile(file, c.bytes);
    RegKey k;
    EXPECT_EQ(Open(HKEY_LOCAL_MACHINE, u"Software", k), ERROR_BADDB);
    // Creating a key must fail like reading does. Starting over with an empty hive would overwrite
    // whatever could still be saved from the file.
    EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"New", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              k.put(), nullptr),
              ERROR_BADDB);
    EXPECT_EQ(SetDword(seed.get(), u"n", 1), ERROR_BADDB);
    EXPECT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, nullptr), ERROR_BADDB);
    // Compared byte for byte after three attempts to change the hive.
    EXPECT_EQ(ReadFile(file), c.bytes);
    // The refusal says which file and that it is damaged.
    const std::string text = platform::LastErrorText(ERROR_BADDB);
    EXPECT_NE(text.find(file.string()), std::string::npos) << text;
    EXPECT_NE(text.find("damaged"), std::string::npos) << text;
    // The other hives are not affected.
    EXPECT_EQ(SetDword(HKEY_CLASSES_ROOT, u"n", 1), ERROR_SUCCESS);
  }

  // Once the file is whole again, so is the hive.
  WriteFile(file, good);
  // The handle from before the damage works again, with no reload asked for.
  EXPECT_EQ(SetDword(seed.get(), u"n", 1), ERROR_SUCCESS);
  EXPECT_EQ(platform::RegReadDword(HKEY_LOCAL_MACHINE, u"Software\\Keep", u"n"), 1u);
}

TEST_F(RegistryTest, TornTempFileIsIgnored) {
  Create(HKEY_CLASSES_ROOT, u"Before");
  const fs::path temp = fs::path(dir_) / "HKEY_CLASSES_ROOT.json.tmp";
  // A piece of JSON that breaks off in the middle, as if a write had stopped before its end.
  WriteFile(temp, "{\"format\":\"orbpim-registry\",\"version\":1,\"gen");
  ForgetCache();
  RegKey k;
  EXPECT_EQ(Open(HKEY_CLASSES_ROOT, u"Before", k), ERROR_SUCCESS);
  Create(HKEY_CLASSES_ROOT, u"After");
  // The next successful write clears the leftover away, so it cannot be taken for data later.
  EXPECT_FALSE(fs::exists(temp));
  ForgetCache();
  EXPECT_EQ(Subkeys(HKEY_CLASSES_ROOT), (std::vector<std::u16string>{u"Before", u"After"}));
}

TEST_F(RegistryTest, ThreadsShareHandlesAndHives) {
  RegKey shared = Create(HKEY_CLASSES_ROOT, u"Shared");
  constexpr int kThreads = 4, kKeys = 12;
  std::vector<std::thread> threads;
  // One counter per thread, so no two threads write to the same element; they are read only after
  // the join.
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kKeys; ++i) {
        std::u16string name = u"T";
        name.push_back(static_cast<char16_t>(u'0' + t));
        name.push_back(static_cast<char16_t>(u'A' + i));
        HKEY k = nullptr;
        // Names run from T0A to T3L. Each thread makes its own keys under one shared handle, then
        // writes a value, reads it back through the new handle and closes it.
        if (RegCreateKeyExW(shared.get(), name.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                            nullptr) != ERROR_SUCCESS ||
            SetDword(k, u"n", static_cast<DWORD>(i)) != ERROR_SUCCESS ||
            platform::RegReadDword(k, u"", u"n") != static_cast<DWORD>(i) ||
            RegCloseKey(k) != ERROR_SUCCESS)
          ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
  // 4 threads with 12 keys each must give 48 subkeys; a smaller number means that one write
  // replaced another.
  EXPECT_EQ(Subkeys(shared.get()).size(), static_cast<std::size_t>(kThreads * kKeys));
}

TEST_F(RegistryTest, WriterWaitsForTheLockThenGivesUp) {
  Create(HKEY_CLASSES_ROOT, u"Before");
  // flock belongs to the open file, so a second open in this process is another holder.
  const std::string lockPath = (fs::path(dir_) / "registry.lock").string();
  // Opened without O_CREAT, so the lock file must already be there from the Create above.
  int holder = ::open(lockPath.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  // Speeding up the clock shortens the wait until the writer gives up. It is set back to 1 before
  // the next write.
  PlatformSetClockSpeed(1000);
  RegKey k;
  EXPECT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, u"During", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            k.put(), nullptr),
            ERROR_TIMEOUT);
  EXPECT_EQ(Open(HKEY_CLASSES_ROOT, u"Before", k), ERROR_SUCCESS);  // readers never wait
  PlatformSetClockSpeed(1);
  ::close(holder);
  Create(HKEY_CLASSES_ROOT, u"After");
  // During is missing from the list: the write that timed out was dropped and not carried out
  // later.
  EXPECT_EQ(Subkeys(HKEY_CLASSES_ROOT), (std::vector<std::u16string>{u"Before", u"After"}));
}

// Two processes writing the same hive at once: neither loses the other's keys.
TEST_F(RegistryTest, ConcurrentWritersInTwoProcessesLoseNothing) {
  constexpr int kPerProcess = 200;
  Create(HKEY_CLASSES_ROOT, u"Shared");  // both processes start from a loaded hive
  // Counts failures and returns the number, because a check that failed inside the child would not
  // reach the parent's test result.
  auto writeKeys = [](char16_t who) {
    int failures = 0;
    for (int i = 0; i < kPerProcess; ++i) {
      // The letter keeps the two processes apart, so the names never clash: P0-37 comes from the
      // parent and P1-37 from the child.
      std::u16string path = u"Shared\\P";
      path.push_back(who);
      path += u"-";
      for (char c : std::to_string(i)) path.push_back(static_cast<char16_t>(c));
      HKEY k = nullptr;
      if (RegCreateKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                          &k, nullptr) != ERROR_SUCCESS)
        ++failures;
      else
        RegCloseKey(k);
    }
    return failures;
  };

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // _exit ends the child at once, without running the rest of the test or TearDown, which would
  // delete the directory while the parent is still using it. The exit status carries the result.
  if (child == 0) ::_exit(writeKeys(u'1') == 0 ? 0 : 1);
  EXPECT_EQ(writeKeys(u'0'), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The exit status means something only if the child ended by itself and was not stopped by a
  // signal.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  RegKey shared;
  ASSERT_EQ(Open(HKEY_CLASSES_ROOT, u"Shared", shared), ERROR_SUCCESS);
  // 200 keys from each process make 400. A writer that worked from an outdated copy of the hive
  // would erase keys of the other one.
  EXPECT_EQ(Subkeys(shared.get()).size(), 2u * kPerProcess);
  // Steps of 37 pick six numbers, 0, 37, 74, 111, 148 and 185, for checking by name; the total is
  // already known.
  for (int i = 0; i < kPerProcess; i += 37) {
    std::u16string suffix;
    for (char c : std::to_string(i)) suffix.push_back(static_cast<char16_t>(c));
    RegKey a, b;
    EXPECT_EQ(Open(shared.get(), (u"P0-" + suffix).c_str(), a), ERROR_SUCCESS);
    EXPECT_EQ(Open(shared.get(), (u"P1-" + suffix).c_str(), b), ERROR_SUCCESS);
  }
}

// The hive file's write count, as the file records it.
unsigned long long Generation(const fs::path& file) {
  const std::string text = ReadFile(file);
  const auto at = text.find("\"generation\":");
  if (at == std::string::npos) return 0;
  // The searched text is 13 characters long, so parsing starts right at the number. Without that
  // text the result is 0, as for a file that does not exist.
  return std::stoull(text.substr(at + 13));
}

TEST_F(RegistryTest, TransactionIsWrittenOnceAtItsCommit) {
  const fs::path file = fs::path(dir_) / "HKEY_CLASSES_ROOT.json";
  Create(HKEY_CLASSES_ROOT, u"Before");
  const std::string before = ReadFile(file);
  const auto generation = Generation(file);

  ASSERT_EQ(PlatformRegistryBeginTransaction(), ERROR_SUCCESS);
  // Three keys with two values each and one deletion make ten calls, all of them held back until
  // the commit.
  for (const char16_t* path : {u"A\\One", u"A\\Two", u"B"}) {
    RegKey k = Create(HKEY_CLASSES_ROOT, path);
    EXPECT_EQ(SetString(k.get(), nullptr, u"text"), ERROR_SUCCESS);
    EXPECT_EQ(SetDword(k.get(), u"n", 7), ERROR_SUCCESS);
  }
  EXPECT_EQ(RegDeleteTreeW(HKEY_CLASSES_ROOT, u"Before"), ERROR_SUCCESS);
  // This thread reads what the transaction made so far; the file, which every other process
  // reads, does not change before the commit.
  EXPECT_EQ(platform::RegReadDword(HKEY_CLASSES_ROOT, u"A\\Two", u"n"), 7u);
  EXPECT_EQ(ReadFile(file), before);
  ASSERT_EQ(PlatformRegistryCommitTransaction(), ERROR_SUCCESS);

  // Ten successful calls raise the count by one; outside a transaction each change would be a
  // write of its own.
  EXPECT_EQ(Generation(file), generation + 1);
  ForgetCache();
  EXPECT_EQ(Subkeys(HKEY_CLASSES_ROOT), (std::vector<std::u16string>{u"A", u"B"}));
  EXPECT_EQ(platform::RegReadString(HKEY_CLASSES_ROOT, u"A\\One", u""), u"text");
  // The commit above ended the transaction, so neither a second commit nor a rollback has anything
  // to act on.
  EXPECT_EQ(PlatformRegistryCommitTransaction(), ERROR_TRANSACTION_NOT_ACTIVE);
  EXPECT_EQ(PlatformRegistryRollbackTransaction(), ERROR_TRANSACTION_NOT_ACTIVE);
}

TEST_F(RegistryTest, RolledBackOrDoomedTransactionWritesNothing) {
  const fs::path file = fs::path(dir_) / "HKEY_CLASSES_ROOT.json";
  RegKey keep = Create(HKEY_CLASSES_ROOT, u"Keep");
  const std::string before = ReadFile(file);

  {
    platform::RegistryTransaction change;  // ends without a commit
    // A constructor cannot return an error code, so begun() has to be checked before the changes
    // that rely on the transaction.
    ASSERT_EQ(change.begun(), ERROR_SUCCESS);
    Create(HKEY_CLASSES_ROOT, u"Dropped");
    EXPECT_EQ(RegDeleteTreeW(HKEY_CLASSES_ROOT, u"Keep"), ERROR_SUCCESS);
    // The directory cannot be changed while a transaction is open, not even to the one already in
    // use.
    EXPECT_EQ(PlatformRegistrySetDirectory(dir_.c_str()), ERROR_BUSY);
  }
  EXPECT_EQ(ReadFile(file), before);
  RegKey k;
  EXPECT_EQ(Open(HKEY_CLASSES_ROOT, u"Dropped", k), ERROR_FILE_NOT_FOUND);
  // Keep was deleted inside the transaction, but since that was undone its earlier handle is valid
  // again.
  EXPECT_EQ(SetDword(keep.get(), u"n", 1), ERROR_SUCCESS);  // the old handle still names it

  // A nested part that gives up dooms the whole.
  const std::string second = ReadFile(file);
  ASSERT_EQ(PlatformRegistryBeginTransaction(), ERROR_SUCCESS);
  Create(HKEY_CLASSES_ROOT, u"Outer");
  // A second begin on the same thread nests inside the first and needs its own end.
  ASSERT_EQ(PlatformRegistryBeginTransaction(), ERROR_SUCCESS);
  Create(HKEY_CLASSES_ROOT, u"Inner");
  // Giving up the inner part succeeds as a call, but the outer transaction can no longer be
  // committed.
  EXPECT_EQ(PlatformRegistryRollbackTransaction(), ERROR_SUCCESS);
  EXPECT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, u"Later", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            k.put(), nullptr),
            ERROR_TRANSACTION_ALREADY_ABORTED);
  // The commit reports the failure and still closes the outer transaction. Were it left open, the
  // directory switch in ForgetCache below would be refused with ERROR_BUSY.
  EXPECT_EQ(PlatformRegistryCommitTransaction(), ERROR_TRANSACTION_ALREADY_ABORTED);
  EXPECT_EQ(ReadFile(file), second);
  ForgetCache();
  // Neither Outer nor Inner was stored, although Outer was made before the nested part began.
  EXPECT_EQ(Subkeys(HKEY_CLASSES_ROOT), (std::vector<std::u16string>{u"Keep"}));
}

// Deleting keys and writing them again as they were is no change: nothing is written, and
// handles opened before still name their keys.
TEST_F(RegistryTest, TransactionThatChangesNothingWritesNothing) {
  const fs::path file = fs::path(dir_) / "HKEY_CLASSES_ROOT.json";
  RegKey k = Create(HKEY_CLASSES_ROOT, u"Class\\Server");
  ASSERT_EQ(SetString(k.get(), nullptr, u"/lib/a.so"), ERROR_SUCCESS);
  const std::string before = ReadFile(file);

  platform::RegistryTransaction change;
  ASSERT_EQ(change.begun(), ERROR_SUCCESS);
  // The key is deleted together with its parent and then built again with the same name and value.
  ASSERT_EQ(RegDeleteTreeW(HKEY_CLASSES_ROOT, u"Class"), ERROR_SUCCESS);
  RegKey again = Create(HKEY_CLASSES_ROOT, u"Class\\Server");
  ASSERT_EQ(SetString(again.get(), nullptr, u"/lib/a.so"), ERROR_SUCCESS);
  ASSERT_EQ(change.Commit(), ERROR_SUCCESS);

  // The file also records a write count and a time for each key, so identical bytes mean that it
  // was not rewritten at all.
  EXPECT_EQ(ReadFile(file), before);
  // k was opened before the deletion. As the transaction changed nothing in the end, it must not
  // be treated as the handle of a deleted key.
  EXPECT_EQ(SetDword(k.get(), u"n", 1), ERROR_SUCCESS);
}

TEST_F(RegistryTest, ValuesAndHivesOverTheirBoundsAreRefused) {
  RegKey k = Create(HKEY_CLASSES_ROOT, u"Big");
  const std::u16string atBound(kRegMaxValueBytes / 2 - 1, u'x');  // with its NUL: the bound
  EXPECT_EQ(SetString(k.get(), u"fits", atBound), ERROR_SUCCESS);
  // One character more takes the value two bytes over the bound.
  EXPECT_EQ(SetString(k.get(), u"over", atBound + u'x'), ERROR_INVALID_PARAMETER);
  const std::string text = platform::LastErrorText(ERROR_INVALID_PARAMETER);
  // The text names the value that was refused and the limit it broke, which the bare error code
  // cannot tell.
  EXPECT_NE(text.find("\"over\""), std::string::npos) << text;
  EXPECT_NE(text.find("1 MiB"), std::string::npos) << text;
  EXPECT_EQ(platform::RegReadString(HKEY_CLASSES_ROOT, u"Big", u"over"), std::nullopt);
  // A failure that has nothing more to say drops the older text.
  RegKey none;
  EXPECT_EQ(Open(HKEY_CLASSES_ROOT, u"Missing", none), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(platform::LastErrorText(ERROR_INVALID_PARAMETER), "");

  // A hive file over its bound is not read, nor replaced.
  const fs::path file = fs::path(dir_) / "HKEY_LOCAL_MACHINE.json";
  {
    std::ofstream out(file, std::ios::binary);
  }
  // Growing the empty file puts it one byte over the bound, so the size alone is the reason for
  // the refusal.
  fs::resize_file(file, kRegMaxHiveBytes + 1);  // sparse: costs no disk
  EXPECT_EQ(SetDword(HKEY_LOCAL_MACHINE, u"n", 1), ERROR_FILE_TOO_LARGE);
  const std::string hive = platform::LastErrorText(ERROR_FILE_TOO_LARGE);
  EXPECT_NE(hive.find(file.string()), std::string::npos) << hive;
  // The size is unchanged, so the refused write did not put a new, small hive in its place.
  EXPECT_EQ(fs::file_size(file), kRegMaxHiveBytes + 1);
  EXPECT_EQ(SetDword(HKEY_CLASSES_ROOT, u"n", 1), ERROR_SUCCESS);  // other hives go on
}

// A change that would make a hive larger than its bound is not written.
TEST_F(RegistryTest, ChangeThatWouldOutgrowTheHiveIsNotWritten) {
  const fs::path file = fs::path(dir_) / "HKEY_CLASSES_ROOT.json";
  Create(HKEY_CLASSES_ROOT, u"Before");
  const std::string before = ReadFile(file);
  // A control character takes six bytes in the file ("\u0001"): few values reach the bound.
  const std::u16string value(kRegMaxValueBytes / 2 - 1, u'\x01');
  platform::RegistryTransaction change;
  ASSERT_EQ(change.begun(), ERROR_SUCCESS);
  RegKey k = Create(HKEY_CLASSES_ROOT, u"Big");
  // One value takes about 6 * (kRegMaxValueBytes / 2) bytes in the file, roughly 3 MiB with the 1
  // MiB value bound. The loop goes on as long as the values written so far do not exceed the
  // hive's bound, so the last one takes the total over it.
  for (DWORD i = 0; i * 6 * (kRegMaxValueBytes / 2) <= kRegMaxHiveBytes; ++i) {
    std::u16string name = u"v";
    for (char c : std::to_string(i)) name.push_back(static_cast<char16_t>(c));
    // Each value is within its own bound and is accepted. The size of the hive matters only when
    // it is to be written.
    ASSERT_EQ(SetString(k.get(), name.c_str(), value), ERROR_SUCCESS);
  }
  // The commit is where the size shows, so success of the single calls does not mean that the
  // whole will be stored.
  EXPECT_EQ(change.Commit(), ERROR_FILE_TOO_LARGE);
  EXPECT_NE(platform::LastErrorText(ERROR_FILE_TOO_LARGE).find(file.string()), std::string::npos);
  EXPECT_EQ(ReadFile(file), before);
  RegKey big;
  // The refused change is gone from memory as well, so readers in this process see what the file
  // holds.
  EXPECT_EQ(Open(HKEY_CLASSES_ROOT, u"Big", big), ERROR_FILE_NOT_FOUND);
}

}  // namespace
