/*
 * Runs registry scripts in both directions, registering and unregistering, and checks which keys
 * and values remain. The fixture points the registry at a fresh temporary directory before each
 * test, so hives start out empty and a test can inspect or damage the hive files directly. Scripts
 * are either built by ScriptOf from the kClasses table and run in turn by RunAll, or written out
 * in the test itself. Exists, Subkeys, Dump and the platform's read functions then look at the
 * outcome. A script is treated as one unit: it takes effect as a whole or, when it fails, not at
 * all.
 */
#include "platform/registrar.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "platform/sync.h"

namespace {

namespace fs = std::filesystem;
using platform::RegistrarMode;
using platform::RegKey;
using platform::RegReadString;
using platform::RunRegistryScript;

constexpr char16_t kModule[] = u"/opt/orbpim/lib/libOrbPIMAccess.so";
constexpr char kTypeLib[] = "{1D03B2D6-E4CA-4C1A-9F5D-62CE35A6987A}";

// One registered class. programmable decides whether its script has a Programmable key, so the
// table covers both forms.
struct ClassRow {
  const char* name;
  const char* clsid;
  bool programmable;
};
constexpr ClassRow kClasses[] = {
    {"OrbPIMAccessHandler", "{03CEA99C-7CBF-4034-8AF5-59C2C679B23D}", true},
    {"OrbPIMDataStoreHandler", "{A01951EE-E7AE-4DA6-B68C-68F7C1E56975}", false},
    {"OrbPIMDataItem", "{CFFBB9D5-5FDF-410E-A0B4-7997D1360819}", false},
};

// Widens byte by byte, which is right only for ASCII input; the names and ids in the table are.
std::u16string U(std::string_view ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// The self-registration script of one class, in the form the component ships it (UTF-8).
std::string ScriptOf(const ClassRow& c) {
  const std::string n = c.name, id = c.clsid, prog = "OrbPIMAccess." + n;
  // The entries use the three ways of treating a key. The two ProgID keys have no flag and merge
  // with what is there, CLSID is NoRemove because other classes live under it, and the class's own
  // key is ForceRemove, so it is wiped before it is written.
  return "HKCR\n{\n"
         "\t" + prog + ".1 = s '" + n + " Class'\n\t{\n\t\tCLSID = s '" + id + "'\n\t}\n"
         "\t" + prog + " = s '" + n + " Class'\n\t{\n\t\tCLSID = s '" + id + "'\n"
         "\t\tCurVer = s '" + prog + ".1'\n\t}\n"
         "\tNoRemove CLSID\n\t{\n"
         "\t\tForceRemove " + id + " = s '" + n + " Class'\n\t\t{\n"
         "\t\t\tProgID = s '" + prog + ".1'\n"
         "\t\t\tVersionIndependentProgID = s '" + prog + "'\n" +
         (c.programmable ? "\t\t\tForceRemove 'Programmable'\n" : "") +
         "\t\t\tInprocServer32 = s '%MODULE%'\n\t\t\t{\n\t\t\t\tval ThreadingModel = s 'Free'\n"
         "\t\t\t}\n"
         "\t\t\t'TypeLib' = s '" + kTypeLib + "'\n\t\t}\n\t}\n}\n";
}

// Gives each test its own registry directory, plus helpers that read the result back through the
// registry functions and not through the script runner.
class RegistrarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so the template has to be a writable string, and tmpl
    // holds the real path afterwards.
    std::string tmpl = (fs::temp_directory_path() / "orb-registrar-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    // From here on the hive files live in the new directory; keys written by an earlier test are
    // out of reach.
    ASSERT_EQ(PlatformRegistrySetDirectory(dir_.c_str()), ERROR_SUCCESS);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs one script per class and stops at the first failure, so scripts that ran before it stay
  // in effect. Each script is a unit, but the loop over them is not.
  static HRESULT RunAll(RegistrarMode mode) {
    for (const ClassRow& c : kClasses)
      if (HRESULT hr = RunRegistryScript(ScriptOf(c), mode, {{u"MODULE", kModule}}); FAILED(hr))
        return hr;
    return S_OK;
  }
  // An ASSERT in a helper leaves only the helper: the test is marked as failed but goes on.
  static void Create(HKEY root, const char16_t* path) {
    RegKey k;
    ASSERT_EQ(RegCreateKeyExW(root, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, k.put(), nullptr),
              ERROR_SUCCESS);
  }
  // Any failure to open the key reads as false, a damaged hive as well as a missing key.
  static bool Exists(HKEY root, std::u16string_view path) {
    RegKey k;
    return RegOpenKeyExW(root, std::u16string(path).c_str(), 0, KEY_READ, k.put()) == ERROR_SUCCESS;
  }
  // A null path lists the root itself. A key that cannot be opened gives an empty list, the same
  // as a key without subkeys.
  static std::vector<std::u16string> Subkeys(HKEY root, const char16_t* path) {
    std::vector<std::u16string> names;
    RegKey k;
    if (RegOpenKeyExW(root, path, 0, KEY_READ, k.put()) != ERROR_SUCCESS) return names;
    char16_t buf[256];
    DWORD chars = 256;
    // chars is the buffer size on the way in and the name's length on the way out, so it must be
    // set back to 256 before each call. Otherwise a short name would leave too little room for a
    // longer one after it.
    for (DWORD i = 0; RegEnumKeyExW(k.get(), i, buf, &chars, nullptr, nullptr, nullptr,
                                    nullptr) == ERROR_SUCCESS;
         ++i, chars = 256)
      names.emplace_back(buf, chars);
    return names;
  }
  // Every key below `path` with its default value, in enumeration order.
  static std::u16string Dump(HKEY root, const std::u16string& path) {
    std::u16string out;
    for (const auto& name : Subkeys(root, path.c_str())) {
      // At the root the child's name is the whole path; joining it to an empty path would give a
      // leading backslash.
      std::u16string child = path.empty() ? name : path + u"\\" + name;
      // The "(none)" text keeps a key without a default string value apart from one whose default
      // is the empty string.
      out += child + u"=" + RegReadString(root, child, u"").value_or(u"(none)") + u"\n";
      out += Dump(root, child);
    }
    return out;
  }

  std::string dir_;
};

TEST_F(RegistrarTest, RegisterWritesEveryEntryAndUnregisterLeavesOnlyClsid) {
  // A key of some other class, which none of the scripts mention. It must come through
  // registration and unregistration untouched.
  Create(HKEY_CLASSES_ROOT, u"CLSID\\{00000000-0000-0000-0000-000000000001}\\InprocServer32");
  ASSERT_EQ(RunAll(RegistrarMode::Register), S_OK);

  for (const ClassRow& c : kClasses) {
    SCOPED_TRACE(c.name);
    const std::u16string name = U(c.name), id = U(c.clsid), prog = u"OrbPIMAccess." + name;
    const std::u16string desc = name + u" Class", key = u"CLSID\\" + id;
    EXPECT_EQ(RegReadString(HKEY_CLASSES_ROOT, prog + u".1", u""), desc);
    EXPECT_EQ(RegReadString(HKEY_CLASSES_ROOT, prog + u".1\\CLSID", u""), id);
    EXPECT_EQ(RegReadString(HKEY_CLASSES_ROOT, prog, u""), desc);
    EXPECT_EQ(RegReadString(HKEY_CLASSES_ROOT, prog + u"\\CLSID", u""), id);
    EXPECT_EQ(RegReadString(HKEY_CLASSES_ROOT, prog + u"\\CurVer", u""), prog + u".1");
    EXPECT_EQ(RegReadString(HKEY_CLASSES_ROOT, key, u""), desc);
    EXPECT_EQ(RegReadString(HKEY_CLASSES_ROOT, key + u"\\ProgID", u""), prog + u".1");
    EXPECT_EQ(RegReadString(HKEY_CLASSES_ROOT, key + u"\\VersionIndependentProgID", u""), prog);
    EXPECT_EQ(RegReadString(HKEY_CLASSES_ROOT, key + u"\\InprocServer32", u""), kModule);
    EXPECT_EQ(RegReadString(HKEY_CLASSES_ROOT, key + u"\\InprocServer32", u"ThreadingModel"),
              u"Free");
    EXPECT_EQ(RegReadString(HKEY_CLASSES_ROOT, key + u"\\TypeLib", u""), U(kTypeLib));
    // The key exists only for the class whose row asks for it. It never has a default value, so
    // the read on the next line finds nothing in either case.
    EXPECT_EQ(Exists(HKEY_CLASSES_ROOT, key + u"\\Programmable"), c.programmable);
    EXPECT_EQ(RegReadString(HKEY_CLASSES_ROOT, key + u"\\Programmable", u""), std::nullopt);
  }

  ASSERT_EQ(RunAll(RegistrarMode::Unregister), S_OK);
  // The ProgID keys sat directly below the root and are gone, while CLSID stays.
  EXPECT_EQ(Subkeys(HKEY_CLASSES_ROOT, nullptr), std::vector<std::u16string>{u"CLSID"});
  EXPECT_EQ(Dump(HKEY_CLASSES_ROOT, u"CLSID"),
            u"CLSID\\{00000000-0000-0000-0000-000000000001}=(none)\n"
            u"CLSID\\{00000000-0000-0000-0000-000000000001}\\InprocServer32=(none)\n");
  // Nothing left to remove is no failure either.
  EXPECT_EQ(RunAll(RegistrarMode::Unregister), S_OK);
}

TEST_F(RegistrarTest, RegisterTwiceGivesTheSameKeys) {
  ASSERT_EQ(RunAll(RegistrarMode::Register), S_OK);
  // The dump holds names, default values and order, so a second run that duplicated or moved a key
  // would change the text.
  const std::u16string once = Dump(HKEY_CLASSES_ROOT, u"");
  ASSERT_EQ(RunAll(RegistrarMode::Register), S_OK);
  EXPECT_EQ(Dump(HKEY_CLASSES_ROOT, u""), once);
}

TEST_F(RegistrarTest, ForceRemoveWipesStaleEntriesAndOtherKeysKeepTheirs) {
  const std::u16string key = u"CLSID\\" + U(kClasses[0].clsid);
  // Leftovers in two places: below the class key, which the script marks ForceRemove, and below a
  // ProgID key, which has no flag.
  Create(HKEY_CLASSES_ROOT, (key + u"\\Stale\\Deeper").c_str());
  Create(HKEY_CLASSES_ROOT, u"OrbPIMAccess.OrbPIMAccessHandler.1\\Extra");
  {
    RegKey k;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_ALL_ACCESS, k.put()),
              ERROR_SUCCESS);
    DWORD old = 1;
    ASSERT_EQ(RegSetValueExW(k.get(), u"Old", 0, REG_DWORD, reinterpret_cast<BYTE*>(&old), 4),
              ERROR_SUCCESS);
  }
  ASSERT_EQ(RunRegistryScript(ScriptOf(kClasses[0]), RegistrarMode::Register,
                              {{u"MODULE", kModule}}),
            S_OK);
  // ForceRemove deletes the whole key before writing it, nested subkeys and the Old value
  // included.
  EXPECT_FALSE(Exists(HKEY_CLASSES_ROOT, key + u"\\Stale"));
  EXPECT_EQ(platform::RegReadDword(HKEY_CLASSES_ROOT, key, u"Old"), std::nullopt);
  // Without a flag the script only adds its entries, so a foreign subkey is kept.
  EXPECT_TRUE(Exists(HKEY_CLASSES_ROOT, u"OrbPIMAccess.OrbPIMAccessHandler.1\\Extra"));

  // A key someone else still uses outlives the script's own entries in it.
  ASSERT_EQ(RunRegistryScript(ScriptOf(kClasses[0]), RegistrarMode::Unregister,
                              {{u"MODULE", kModule}}),
            S_OK);
  // The script's CLSID subkey is gone, but the ProgID key itself stays because Extra still sits in
  // it. Dump lists only what is below the path, so the key's own default value does not show here.
  EXPECT_EQ(Dump(HKEY_CLASSES_ROOT, u"OrbPIMAccess.OrbPIMAccessHandler.1"),
            u"OrbPIMAccess.OrbPIMAccessHandler.1\\Extra=(none)\n");
  EXPECT_FALSE(Exists(HKEY_CLASSES_ROOT, key));
}

TEST_F(RegistrarTest, KeySharedByTwoScriptsSurvivesWhileNotEmpty) {
  // Both scripts use Software\Shared. The first gives it a default value and a subkey A, the
  // second only a subkey B.
  const std::u16string a = u"HKLM { Software { Shared = s 'from a' { A = s 'a' } } }";
  const std::u16string b = u"HKEY_LOCAL_MACHINE { Software { Shared { B = d '7' } } }";
  ASSERT_EQ(RunRegistryScript(a, RegistrarMode::Register, {}), S_OK);
  ASSERT_EQ(RunRegistryScript(b, RegistrarMode::Register, {}), S_OK);
  ASSERT_EQ(RunRegistryScript(a, RegistrarMode::Unregister, {}), S_OK);
  // Subkey A is gone, while Shared stays because of B and keeps the default value from the first
  // script. B shows "(none)" because its default is a number and Dump reads strings.
  EXPECT_EQ(Dump(HKEY_LOCAL_MACHINE, u""),
            u"Software=(none)\nSoftware\\Shared=from a\nSoftware\\Shared\\B=(none)\n");
  EXPECT_EQ(platform::RegReadDword(HKEY_LOCAL_MACHINE, u"Software\\Shared\\B", u""), 7u);
  ASSERT_EQ(RunRegistryScript(b, RegistrarMode::Unregister, {}), S_OK);
  // Once B is removed, Shared has no subkey left. It goes despite its remaining default value, and
  // Software goes after it.
  EXPECT_EQ(Dump(HKEY_LOCAL_MACHINE, u""), u"");
}

TEST_F(RegistrarTest, QuotesReplacementsNumbersAndFlags) {
  // The subkey makes sure that the delete entry takes a whole tree and not just an empty key.
  Create(HKEY_CURRENT_USER, u"Old\\Sub");
  const std::u16string script =
      u"hkey_current_user\n{\n"
      u"  'It''s' = s '100%% %WHO%'\n"
      u"  %KEY% { val Dec = d '42' val 'Hex' = d '0xFFFFFFFF' }\n"
      u"  delete Old\n"
      u"  NoRemove Keep { val V = s 'x' }\n"
      u"  val RootValue = s 'at the root'\n"
      u"}\n";
  // A replacement is data: its quote and brace change nothing in the script's structure.
  const std::vector<platform::RegistrarReplacement> repl = {{u"WHO", u"x' } Evil {"},
                                                            {u"KEY", u"Named"}};
  std::string diagnostic;
  ASSERT_EQ(RunRegistryScript(script, RegistrarMode::Register, repl, &diagnostic), S_OK)
      << diagnostic;
  // Traced through: "100%%" gives "100%", and %WHO% then brings in its text with the quote and
  // braces as plain characters. The doubled quote in the key's name becomes a single one.
  EXPECT_EQ(RegReadString(HKEY_CURRENT_USER, u"It's", u""), u"100% x' } Evil {");
  EXPECT_EQ(platform::RegReadDword(HKEY_CURRENT_USER, u"Named", u"Dec"), 42u);
  // Written as 'Hex' and read as "hex", since value names ignore case. 0xFFFFFFFF is the largest
  // number a DWORD holds.
  EXPECT_EQ(platform::RegReadDword(HKEY_CURRENT_USER, u"Named", u"hex"), 0xFFFFFFFFu);
  EXPECT_FALSE(Exists(HKEY_CURRENT_USER, u"Old"));
  EXPECT_EQ(RegReadString(HKEY_CURRENT_USER, u"Keep", u"V"), u"x");
  EXPECT_EQ(RegReadString(HKEY_CURRENT_USER, u"", u"RootValue"), u"at the root");

  Create(HKEY_CURRENT_USER, u"Old");  // Delete entries only act on registration
  ASSERT_EQ(RunRegistryScript(script, RegistrarMode::Unregister, repl), S_OK);
  // Keep is left, although emptied, because it is NoRemove. The key named It's and the one named
  // by the replacement are removed.
  EXPECT_EQ(Subkeys(HKEY_CURRENT_USER, nullptr), (std::vector<std::u16string>{u"Keep", u"Old"}));
  EXPECT_EQ(RegReadString(HKEY_CURRENT_USER, u"Keep", u"V"), std::nullopt);
  EXPECT_EQ(RegReadString(HKEY_CURRENT_USER, u"", u"RootValue"), std::nullopt);
}

TEST_F(RegistrarTest, FaultyScriptsWriteNothing) {
  // Many of the scripts have a good entry ahead of the fault, so a runner that wrote while it
  // parsed would leave First behind.
  const struct {
    const char16_t* script;
    const char* fault;
  } cases[] = {
      {u"HKCR { First = s 'x'\n Second = s 'never closed }", "unterminated quote"},
      {u"HKCR { First = s 'x' }\nHKXX { }", "unknown root"},
      {u"HKCR { First = s 'x'\n", "missing brace"},
      {u"HKCR { First = s 'x' } }", "stray brace"},
      {u"HKCR { First = s '%NOPE%' }", "unknown replacement"},
      {u"HKCR { First = s '50% done' }", "lone percent"},
      {u"HKCR { First = d '4294967296' }", "number too large"},
      {u"HKCR { First = d '-1' }", "negative number"},
      {u"HKCR { First = d '0x' }", "hex without digits"},
      {u"HKCR { First = b '00' }", "unsupported type"},
      {u"HKCR { First = s bare }", "unquoted value"},
      {u"HKCR { First = }", "missing type"},
      {u"HKCR { First = s 'x' 'A\\B' }", "backslash in a name"},
      {u"HKCR { First = s 'x' '%MODULE%' }", "backslash from a replacement"},
      {u"HKCR { First = s 'x' '' }", "empty name"},
      {u"HKCR { NoRemove ForceRemove First }", "two flags"},
      {u"HKCR { First { val = s 'x' } }", "value without a name"},
      {u"HKCR { First = s 'x' = s 'y' }", "two values"},
      {u"HKCR { First = s 'x' Big = s '%HUGE%' }", "value over the registry's bound"},
  };
  const std::u16string huge(kRegMaxValueBytes / 2, u'x');  // with its NUL: 2 bytes too many
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    std::string diagnostic;
    EXPECT_EQ(RunRegistryScript(std::u16string_view(c.script), RegistrarMode::Register,
                                {{u"MODULE", u"C:\\evil"}, {u"HUGE", huge}}, &diagnostic),
              E_INVALIDARG);
    // Searching backwards from position 0 can match only at the start, so this checks that the
    // message begins with "line ".
    EXPECT_EQ(diagnostic.rfind("line ", 0), 0u) << diagnostic;
    // The same message is also available as the text of the last error, for callers that pass no
    // diagnostic string.
    EXPECT_NE(platform::LastErrorText(E_INVALIDARG).find(diagnostic), std::string::npos);
    EXPECT_TRUE(Subkeys(HKEY_CLASSES_ROOT, nullptr).empty());
  }
  std::string diagnostic;
  EXPECT_EQ(RunRegistryScript(u"HKCR {\n A\n B = x 'y'\n}", RegistrarMode::Register, {},
                              &diagnostic),
            E_INVALIDARG);
  EXPECT_EQ(diagnostic.rfind("line 3: ", 0), 0u) << diagnostic;
  // The byte 0xFF cannot occur in UTF-8, so this narrow script is refused because of its encoding.
  EXPECT_EQ(RunRegistryScript(std::string_view("HKCR { '\xff' }"), RegistrarMode::Register, {}),
            E_INVALIDARG);
}

TEST_F(RegistrarTest, CEntryPointChecksItsArguments) {
  const ORB_REGISTRAR_REPLACEMENT repl[] = {{u"MODULE", kModule}};
  const char16_t* script = u"HKCR { Mod = s '%MODULE%' }";
  EXPECT_EQ(PlatformRunRegistryScript(nullptr, TRUE_, repl, 1), E_POINTER);
  // A null array is an error only together with a count above zero.
  EXPECT_EQ(PlatformRunRegistryScript(script, TRUE_, nullptr, 1), E_POINTER);
  const ORB_REGISTRAR_REPLACEMENT nullValue[] = {{u"MODULE", nullptr}};
  EXPECT_EQ(PlatformRunRegistryScript(script, TRUE_, nullValue, 1), E_INVALIDARG);
  // With a count of 0 the null array is accepted. The script then fails because %MODULE% has no
  // replacement, which gives E_INVALIDARG instead of E_POINTER.
  EXPECT_EQ(PlatformRunRegistryScript(script, TRUE_, nullptr, 0), E_INVALIDARG);

  ASSERT_EQ(PlatformRunRegistryScript(script, TRUE_, repl, 1), S_OK);
  EXPECT_EQ(RegReadString(HKEY_CLASSES_ROOT, u"Mod", u""), kModule);
  ASSERT_EQ(PlatformRunRegistryScript(script, FALSE_, repl, 1), S_OK);
  EXPECT_FALSE(Exists(HKEY_CLASSES_ROOT, u"Mod"));
}

TEST_F(RegistrarTest, RegistryFailureIsReturnedAsItsHresult) {
  // The hive file is written by hand before the registry has read anything from this directory.
  std::ofstream(fs::path(dir_) / "HKEY_CLASSES_ROOT.json") << "damaged";
  EXPECT_EQ(RunAll(RegistrarMode::Register), HRESULT_FROM_WIN32(ERROR_BADDB));
  // Removing entries that do not exist succeeds, but a hive that cannot be read must not pass for
  // an empty one.
  EXPECT_EQ(RunAll(RegistrarMode::Unregister), HRESULT_FROM_WIN32(ERROR_BADDB));
}

// The hive file's write count, as the file records it.
unsigned long long Generation(const fs::path& file) {
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto at = text.find("\"generation\":");
  // The searched text "generation": with its quotes and colon is 13 characters long, so the number
  // starts at at + 13. stoull stops at the first character that is not a digit.
  return at == std::string::npos ? 0 : std::stoull(text.substr(at + 13));
}

// Each script is one change of the hive: one write, also next to a large value, and none
// when it registers what is already there.
TEST_F(RegistrarTest, EachScriptIsOneWriteAndNoneWhenNothingChanges) {
  const fs::path file = fs::path(dir_) / "HKEY_CLASSES_ROOT.json";
  {
    RegKey big;
    Create(HKEY_CLASSES_ROOT, u"Big");
    ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, u"Big", 0, KEY_ALL_ACCESS, big.put()),
              ERROR_SUCCESS);
    // One character less than half the byte bound, so that with its NUL the value fills the bound
    // exactly.
    const std::u16string value(kRegMaxValueBytes / 2 - 1, u'v');
    ASSERT_EQ(RegSetValueExW(big.get(), nullptr, 0, REG_SZ,
                             reinterpret_cast<const BYTE*>(value.c_str()), kRegMaxValueBytes),
              ERROR_SUCCESS);
  }
  const auto start = Generation(file);
  ASSERT_EQ(RunAll(RegistrarMode::Register), S_OK);
  // Three classes mean three scripts, and each adds one write.
  EXPECT_EQ(Generation(file), start + 3);
  ASSERT_EQ(RunAll(RegistrarMode::Register), S_OK);
  // ForceRemove deletes and rewrites the class keys here as well, yet the end result equals what
  // is stored, so the count does not move.
  EXPECT_EQ(Generation(file), start + 3);
  ASSERT_EQ(RunAll(RegistrarMode::Unregister), S_OK);
  EXPECT_EQ(Generation(file), start + 6);
}

// A registry failure part-way through a script leaves nothing of it, in any hive.
TEST_F(RegistrarTest, ScriptThatFailsPartWayWritesNothing) {
  // Creating a key first makes sure that there is a hive file to damage.
  Create(HKEY_LOCAL_MACHINE, u"Software");
  const fs::path lm = fs::path(dir_) / "HKEY_LOCAL_MACHINE.json";
  std::ofstream(lm, std::ios::trunc) << "damaged";
  // The class entries come first and their hive is sound; the damaged hive is needed only by the
  // second block.
  const std::string script =
      ScriptOf(kClasses[0]) + "HKLM\n{\n\tSoftware\n\t{\n\t\tVendor = s 'x'\n\t}\n}\n";
  EXPECT_EQ(RunRegistryScript(script, RegistrarMode::Register, {{u"MODULE", kModule}}),
            HRESULT_FROM_WIN32(ERROR_BADDB));
  // The error text names the hive that is damaged, not the one that the script started with.
  EXPECT_NE(platform::LastErrorText(HRESULT_FROM_WIN32(ERROR_BADDB)).find(lm.string()),
            std::string::npos);
  EXPECT_TRUE(Subkeys(HKEY_CLASSES_ROOT, nullptr).empty());
  // The file does not even exist, so the first block was never written and then taken back.
  EXPECT_FALSE(fs::exists(fs::path(dir_) / "HKEY_CLASSES_ROOT.json"));
}

}  // namespace
