// What the tests of the data store common layer share: a scripted session whose interactive
// user "alice" keeps her data folder inside the test's folder, the phone's folder made in
// it, how long to wait for its worker, and a store made and initialised in one step.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cache/db_common.h"
#include "cache_test_support.h"
#include "orbpim/result_codes.h"
#include "platform/clock.h"
#include "runtime/testing/scripted_session_platform.h"
#include "testing/wait.h"

namespace orbpim::test {

inline constexpr std::uint32_t kServiceUser = 0;
inline constexpr std::uint32_t kAlice = 1000;
inline constexpr char16_t kPhone[] = u"phone-1";

// How long the tests wait, in clock ms, for what the store's worker does on its own.
inline constexpr DWORD kWorkerPatience = 100000;

// Sets the scripted session up below `dir`: alice, logged on in session 1 with her shell
// running, keeps her roaming data in <dir>/alice/data.
inline std::unique_ptr<test_support::ScriptedSessionPlatform> AliceSession(const fs::path& dir) {
  auto u16 = [&](const std::string& relative) {
    return platform::Utf8ToUtf16((dir / relative).string());
  };
  auto platform = std::make_unique<test_support::ScriptedSessionPlatform>(
      test_support::ScriptedUser{kServiceUser, 0, u"service", u16("service/data"), {}});
  platform->AddUser({kAlice, 100, u"alice", u16("alice/data"), {}});
  platform->SetSessions(std::vector<TerminalSession>{{1, true}});
  platform->SetProcesses({{100, 1, u"explorer.exe", kAlice}});
  platform->SetCommonFolder(u16("common"));
  return platform;
}

inline fs::path DeviceFolderIn(const fs::path& dir, const std::string& phone = "phone-1") {
  return dir / "alice/data/Deskmate" / phone;
}

class DBCommonTest : public CacheTest {
 protected:
  void SetUp() override {
    CacheTest::SetUp();
    platform_ = AliceSession(dir_);
    session_ = std::make_unique<CUserSession>(*platform_);
    fs::create_directories(DeviceFolder());
  }

  fs::path DeviceFolder() const { return DeviceFolderIn(dir_); }
  fs::path Database(DWORD storeId) const {
    return DeviceFolder() / platform::Utf16ToUtf8(DatabaseFileNameOf(storeId));
  }
  Peer PeerOf(DWORD storeId) const { return Peer(Database(storeId)); }

  // A store of `storeId` for kPhone, initialised and opened.
  std::unique_ptr<CMOSADBCommon> MakeStore(DWORD storeId, IMediaMetadataCodec* metadata = nullptr,
                                           bool mmsPrefix = false) {
    auto store = std::make_unique<CMOSADBCommon>(*session_, metadata);
    EXPECT_EQ(store->InitStore(storeId, kPhone, mmsPrefix, false, 0), S_OK);
    EXPECT_EQ(store->EnsureOpen(0), S_OK);
    return store;
  }

  std::unique_ptr<test_support::ScriptedSessionPlatform> platform_;
  std::unique_ptr<CUserSession> session_;
};

}  // namespace orbpim::test
