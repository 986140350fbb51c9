// Module loading and resources, against the fixture modules.
#include "platform/module.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/resource.h"
#include "platform/sync.h"
#include "platform/text.h"

namespace {

// Loads the fixture modules from paths set by the build and checks handles, exports, file names,
// error codes and embedded resources. Loaded modules are state of the whole process, so each test
// holds its references in platform::Module objects that release them at the end of scope. Error
// checks clear the last error, make the failing call and then read the code. The resource tests
// follow the chain from finding to loading to locking, and compare the bytes with the source
// files.
const std::string kServer = ORB_TEST_SERVER_PATH;
const std::string kPlain = ORB_TEST_PLAIN_PATH;

std::u16string FileNameOf(HMODULE module) {
  char16_t buf[4096];
  // The returned length excludes the terminator, and a failed call returns 0, which gives an empty
  // string.
  DWORD n = GetModuleFileNameW(module, buf, 4096);
  return std::u16string(buf, n);
}

// Binary mode keeps the bytes exact for the resource comparison; a file that cannot be opened
// yields an empty vector.
std::vector<char> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Is the module at `path` still mapped? (Asked of the loader directly, without adding a
// reference that would keep it.)
bool IsLoaded(const std::string& path) {
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  // RTLD_NOLOAD loads nothing, but a successful dlopen still adds a reference, so it has to be
  // given back here.
  if (h != nullptr) dlclose(h);
  return h != nullptr;
}

TEST(ModuleTest, LoadsFindsExportsAndUnloads) {
  // The unload check at the end only means something if no earlier test left a reference to this
  // module.
  ASSERT_FALSE(IsLoaded(kServer));
  platform::Module server(LoadLibraryW(platform::Utf8ToUtf16(kServer).c_str()));
  ASSERT_TRUE(server);
  EXPECT_TRUE(IsLoaded(kServer));

  void* entry = GetProcAddress(server.get(), "DllGetClassObject");
  ASSERT_NE(entry, nullptr);
  // The handle found from an address inside the module is the module's own.
  EXPECT_EQ(GetModuleHandleFromAddress(entry), server.get());
  EXPECT_EQ(FileNameOf(server.get()), platform::Utf8ToUtf16(kServer));

  // A second load is the same module with one more reference.
  platform::Module again(LoadLibraryA(kServer.c_str()));
  EXPECT_EQ(again.get(), server.get());
  // This takes the references from two to one, so the module stays mapped; resetting server then
  // drops the last one and unmaps it.
  again.reset();
  EXPECT_TRUE(IsLoaded(kServer));
  server.reset();
  EXPECT_FALSE(IsLoaded(kServer));
}

TEST(ModuleTest, GetProcAddressSeesOnlyTheModulesOwnExports) {
  platform::Module plain(LoadLibraryA(kPlain.c_str()));
  ASSERT_TRUE(plain);
  EXPECT_NE(GetProcAddress(plain.get(), "OrbTestPlainTicks"), nullptr);

  struct Case {
    const char* name;
    DWORD error;
  } cases[] = {
      {"NoSuchExport", ERROR_PROC_NOT_FOUND},
      // Exported by the platform library, a dependency of the module: not the module's.
      {"GetTickCount64", ERROR_PROC_NOT_FOUND},
      {"malloc", ERROR_PROC_NOT_FOUND},
      {nullptr, ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    // Clearing the error first keeps a code left by the previous case from passing for this one.
    SetLastError(0);
    // Streaming a null char pointer is undefined, so the null case prints a substitute.
    EXPECT_EQ(GetProcAddress(plain.get(), c.name), nullptr) << (c.name ? c.name : "(null)");
    EXPECT_EQ(GetLastError(), c.error) << (c.name ? c.name : "(null)");
  }
}

TEST(ModuleTest, BareNameGoesThroughTheLibrarySearch) {
  // The platform library is already loaded as this test's dependency; its bare name finds it.
  HMODULE platform_lib = GetModuleHandleFromAddress(reinterpret_cast<const void*>(&LoadLibraryA));
  ASSERT_NE(platform_lib, nullptr);
  platform::Module by_name(LoadLibraryA("liborbplatform.so"));
  ASSERT_TRUE(by_name);
  EXPECT_EQ(by_name.get(), platform_lib);
  std::u16string path = FileNameOf(platform_lib);
  // The recorded name is a full path even though the load was given only a bare name.
  EXPECT_EQ(path.front(), u'/');
  EXPECT_NE(path.find(u"liborbplatform.so"), std::u16string::npos);
}

TEST(ModuleTest, RelativePathIsRecordedInFull) {
  std::filesystem::path old_cwd = std::filesystem::current_path();
  std::filesystem::path server(kServer);
  // Moving two levels up makes a path of folder and file enough: for /a/b/lib.so the current
  // directory becomes /a and the argument b/lib.so. The slash matters, since dlopen sends a name
  // without one through the library search.
  std::filesystem::current_path(server.parent_path().parent_path());
  std::string relative =
      server.parent_path().filename().string() + "/" + server.filename().string();
  platform::Module module(LoadLibraryA(relative.c_str()));
  // The directory is restored before the assertion, so a failed load cannot leave later tests in
  // the wrong place. It also means the full name must come out right after the current directory
  // has changed.
  std::filesystem::current_path(old_cwd);
  ASSERT_TRUE(module);
  EXPECT_EQ(FileNameOf(module.get()), platform::Utf8ToUtf16(kServer));
}

TEST(ModuleTest, FailedLoadsSetTheError) {
  // The process id keeps test runs that share the temporary folder from colliding.
  std::filesystem::path not_a_module =
      std::filesystem::temp_directory_path() / ("orb_not_a_module_" + std::to_string(getpid()));
  { std::ofstream(not_a_module) << "this is text, not a shared library\n"; }

  struct Case {
    const char* what;
    // A function pointer per case lets null and UTF-16 arguments share the table with plain
    // strings; lambdas without captures convert to it.
    HMODULE (*load)(const std::string&);
    std::string arg;
    DWORD error;
  } cases[] = {
      {"missing absolute path", [](const std::string& p) { return LoadLibraryA(p.c_str()); },
       "/nonexistent/folder/libnothing.so", ERROR_MOD_NOT_FOUND},
      {"missing bare name", [](const std::string& p) { return LoadLibraryA(p.c_str()); },
       "libno-such-library-orb.so", ERROR_MOD_NOT_FOUND},
      {"not a module", [](const std::string& p) { return LoadLibraryA(p.c_str()); },
       not_a_module.string(), ERROR_MOD_NOT_FOUND},
      {"empty path", [](const std::string& p) { return LoadLibraryA(p.c_str()); }, "",
       ERROR_INVALID_PARAMETER},
      {"null path", [](const std::string&) { return LoadLibraryA(nullptr); }, "",
       ERROR_INVALID_PARAMETER},
      {"null UTF-16 path", [](const std::string&) { return LoadLibraryW(nullptr); }, "",
       ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SetLastError(0);
    EXPECT_EQ(c.load(c.arg), nullptr) << c.what;
    EXPECT_EQ(GetLastError(), c.error) << c.what;
  }
  std::filesystem::remove(not_a_module);

  SetLastError(0);
  EXPECT_EQ(FreeLibrary(nullptr), FALSE_);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(GetModuleHandleFromAddress(nullptr), nullptr);
}

TEST(ModuleTest, ExecutableIsTheNullModule) {
  // FileNameOf is compiled into this test, so its address lies in the executable and leads to the
  // executable's handle.
  HMODULE exe = GetModuleHandleFromAddress(reinterpret_cast<const void*>(&FileNameOf));
  ASSERT_NE(exe, nullptr);
  std::u16string path = FileNameOf(nullptr);
  EXPECT_EQ(path, FileNameOf(exe));
  // canonical follows the /proc/self/exe link to the real file, the form expected for the null
  // module too.
  EXPECT_EQ(path, platform::Utf8ToUtf16(std::filesystem::canonical("/proc/self/exe").string()));
  // Lookups in the null module are lookups in the executable's own exports.
  EXPECT_EQ(GetProcAddress(nullptr, "DllGetClassObject"), nullptr);
}

TEST(ModuleTest, FileNameIsCutToTheBuffer) {
  platform::Module server(LoadLibraryA(kServer.c_str()));
  ASSERT_TRUE(server);
  std::u16string full = platform::Utf8ToUtf16(kServer);

  char16_t exact[4096];
  // The size passed in counts the terminator, while the returned length does not.
  DWORD fit = static_cast<DWORD>(full.size() + 1);
  EXPECT_EQ(GetModuleFileNameW(server.get(), exact, fit), full.size());
  EXPECT_EQ(std::u16string(exact), full);

  char16_t small[6] = {u'x', u'x', u'x', u'x', u'x', u'x'};
  SetLastError(0);
  // Five units hold four characters and a terminator. The return value equals the buffer size,
  // which together with the error code marks the name as cut.
  EXPECT_EQ(GetModuleFileNameW(server.get(), small, 5), 5u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(std::u16string(small), full.substr(0, 4));
  EXPECT_EQ(small[5], u'x');  // nothing written past the given size

  SetLastError(0);
  // With no room even for a terminator, the call reports a bad parameter and not a short buffer.
  EXPECT_EQ(GetModuleFileNameW(server.get(), small, 0), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(ResourceTest, FindsEachResourceByTypeAndId) {
  platform::Module server(LoadLibraryA(kServer.c_str()));
  ASSERT_TRUE(server);
  struct Case {
    const char16_t* type;
    UINT id;
    std::string file;
  } cases[] = {
      {u"TYPELIB", 1, ORB_TEST_TYPELIB_PATH},
      {u"typelib", 1, ORB_TEST_TYPELIB_PATH},  // types compare without regard to case
      {u"Registry", 101, std::string(ORB_TEST_FIXTURES_DIR) + "/test_script.rgs"},
      {u"EMPTY", 7, std::string(ORB_TEST_FIXTURES_DIR) + "/empty.bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    HRSRC res = FindResourceW(server.get(), c.id, c.type);
    ASSERT_NE(res, nullptr);
    const void* data = LockResource(LoadResource(server.get(), res));
    // The pointer must be non-null for the empty resource as well, so emptiness shows only in the
    // size.
    ASSERT_NE(data, nullptr);
    std::vector<char> expected = ReadFile(c.file);
    // The sizes must match before the next check, which reads expected.size() bytes from data and
    // would otherwise run past a shorter resource.
    ASSERT_EQ(SizeofResource(server.get(), res), expected.size());
    EXPECT_EQ(std::vector<char>(static_cast<const char*>(data),
                                static_cast<const char*>(data) + expected.size()),
              expected);
  }
}

TEST(ResourceTest, MissingResourcesSayWhatIsMissing) {
  platform::Module server(LoadLibraryA(kServer.c_str()));
  platform::Module plain(LoadLibraryA(kPlain.c_str()));
  ASSERT_TRUE(server && plain);
  // The codes go from the whole to the part: no resource data in the module, then no such type,
  // then no such id within a known type. Id 102 fails at the last step because REGISTRY exists
  // with id 101.
  struct Case {
    const char* what;
    HMODULE module;
    UINT id;
    const char16_t* type;
    DWORD error;
  } cases[] = {
      {"unknown id", server.get(), 102, u"REGISTRY", ERROR_RESOURCE_NAME_NOT_FOUND},
      {"unknown type", server.get(), 1, u"BITMAP", ERROR_RESOURCE_TYPE_NOT_FOUND},
      {"prefix of a type", server.get(), 1, u"TYPE", ERROR_RESOURCE_TYPE_NOT_FOUND},
      {"module without resources", plain.get(), 1, u"TYPELIB", ERROR_RESOURCE_DATA_NOT_FOUND},
      // The executable has no table, and the server's (loaded privately) is not its.
      {"executable", nullptr, 1, u"TYPELIB", ERROR_RESOURCE_DATA_NOT_FOUND},
      {"null type", server.get(), 1, nullptr, ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SetLastError(0);
    EXPECT_EQ(FindResourceW(c.module, c.id, c.type), nullptr) << c.what;
    EXPECT_EQ(GetLastError(), c.error) << c.what;
  }
  EXPECT_FALSE(platform::FindResourceBytes(plain.get(), 1, u"TYPELIB"));
  // The null that a failed search returns can be passed on: loading it gives null and its size is
  // 0.
  EXPECT_EQ(LoadResource(server.get(), nullptr), nullptr);
  EXPECT_EQ(SizeofResource(server.get(), nullptr), 0u);
}

}  // namespace
