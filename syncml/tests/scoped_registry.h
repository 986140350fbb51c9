// A registry of the test's own in a fresh temporary folder, set for the whole process while
// the object lives, so configuration reads never see a developer's real registry.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "platform/registry.h"

namespace orbpim_test {

class ScopedRegistry {
 public:
  ScopedRegistry() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "orb-syncml-registry-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "no temporary folder";
    dir_ = pattern;
    EXPECT_EQ(PlatformRegistrySetDirectory(dir_.c_str()), ERROR_SUCCESS);
  }
  ScopedRegistry(const ScopedRegistry&) = delete;
  ScopedRegistry& operator=(const ScopedRegistry&) = delete;
  ~ScopedRegistry() {
    PlatformRegistrySetDirectory(nullptr);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // Writes a REG_SZ value under HKLM `key`.
  static void SetString(const char16_t* key, const char16_t* name, std::u16string_view text) {
    platform::RegKey k;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              k.put(), nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(k.get(), name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.data()),
                             static_cast<DWORD>(text.size() * sizeof(char16_t))),
              ERROR_SUCCESS);
  }
  static void SetDword(const char16_t* key, const char16_t* name, DWORD value) {
    platform::RegKey k;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              k.put(), nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(k.get(), name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                             sizeof value),
              ERROR_SUCCESS);
  }

 private:
  std::string dir_;
};

}  // namespace orbpim_test
