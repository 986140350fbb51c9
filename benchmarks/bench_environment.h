// What the benchmarks of this folder share, so that they run in one process beside each other:
// the private folder with the runtime folder and the registry, the scripted session, the
// contact cards they store, and the process's peak memory.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "access/store_ids.h"
#include "bench_cards.h"
#include "cache/db_common.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "runtime/testing/scripted_session_platform.h"
#include "runtime/user_session.h"

namespace orbpim {
namespace bench {

namespace fs = std::filesystem;

inline constexpr char16_t kPhone[] = u"bench-phone";

using orbpim::ContactCard;  // bench_cards.h: the SyncML benchmark stores the same cards

// What every benchmark shares: a private folder with the runtime folder and the registry
// (the converter library registered by its path), and a scripted session whose interactive
// user keeps the phone's folder in it.
class Environment {
 public:
  static Environment& Get() {
    static Environment environment;
    return environment;
  }
  CUserSession& session() { return *session_; }
  test_support::ScriptedSessionPlatform& platform() { return *platform_; }
  const fs::path& dir() const { return dir_; }
  fs::path Database(DWORD store) const {
    return device_ / platform::Utf16ToUtf8(DatabaseFileNameOf(store));
  }

 private:
  Environment() {
    // ORB_BENCH_DIR (default /tmp) chooses the file system: a tmpfs leaves out the disk.
    const char* parent = std::getenv("ORB_BENCH_DIR");
    std::string pattern = std::string(parent != nullptr ? parent : "/tmp") + "/orb-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir_ = pattern;
    ::setenv("ORB_RUNTIME_DIR", (dir_ / "runtime").c_str(), 1);
    PlatformRegistrySetDirectory((dir_ / "registry").c_str());
    HKEY key = nullptr;
    RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tandemly\\API", 0, nullptr, 0, KEY_WRITE,
                    nullptr, &key, nullptr);
    const std::u16string library = platform::Utf8ToUtf16(ORB_VERSIT_LIBRARY_PATH);
    RegSetValueExW(key, u"VCAPI", 0, REG_SZ, reinterpret_cast<const BYTE*>(library.c_str()),
                   static_cast<DWORD>((library.size() + 1) * 2));
    const DWORD noWatcher = 1;
    RegSetValueExW(key, u"Options", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&noWatcher),
                   sizeof noWatcher);
    RegCloseKey(key);
    auto u16 = [&](const char* relative) {
      return platform::Utf8ToUtf16((dir_ / relative).string());
    };
    platform_ = std::make_unique<test_support::ScriptedSessionPlatform>(
        test_support::ScriptedUser{0, 0, u"service", u16("service"), {}});
    platform_->AddUser({1000, 100, u"alice", u16("alice"), {}});
    platform_->SetSessions(std::vector<TerminalSession>{{1, true}});
    platform_->SetProcesses({{100, 1, u"explorer.exe", 1000}});
    platform_->SetCommonFolder(u16("common"));
    platform_->SetComputerName(u"DESK");
    // The access handler's own data folder lookups stay inside the private folder.
    ::setenv("HOME", (dir_ / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir_ / "home/data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir_ / "home/config").c_str(), 1);
    ::setenv("ORB_COMMON_APPDATA", (dir_ / "common").c_str(), 1);
    session_ = std::make_unique<CUserSession>(*platform_);
    device_ = dir_ / "alice/Deskmate" / platform::Utf16ToUtf8(kPhone);
    fs::create_directories(device_);
  }
  ~Environment() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  fs::path dir_;
  fs::path device_;
  std::unique_ptr<test_support::ScriptedSessionPlatform> platform_;
  std::unique_ptr<CUserSession> session_;
};

// The process's resident memory and its peak since the last ResetPeakMemory, in bytes (0 where
// /proc does not tell).
inline std::size_t StatusBytes(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(status, line)) {
    if (line.compare(0, prefix.size(), prefix) == 0)
      return std::strtoull(line.c_str() + prefix.size(), nullptr, 10) * 1024;
  }
  return 0;
}
inline std::size_t PeakMemory() { return StatusBytes("VmHWM"); }
inline std::size_t ResidentMemory() { return StatusBytes("VmRSS"); }
// Lowers the peak to what is resident now, so that each case measures its own.
inline void ResetPeakMemory() {
  if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
}

}  // namespace bench
}  // namespace orbpim
