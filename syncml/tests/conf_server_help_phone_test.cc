// ConfServerHelp against the connectivity layer's own capability service, with a shipped
// phone profile: the phone in this process, and the same phone in a process of its own
// reached over the socket.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "connectivity/layer.h"
#include "connectivity/remote_phone_link.h"
#include "connectivity/sl_interfaces.h"
#include "phone/sim_phone.h"
#include "platform/clock.h"
#include "syncml/conf_server_help.h"
#include "testing/phone_server_process.h"

namespace orbpim {
namespace {

// The access handler's part that the layer announces the phone to; this test only needs it
// to exist.
class QuietConnection final : public ISLConnection2 {
 public:
  // Clears the output before looking at the interface, so a refused request leaves null and not a
  // stale pointer.
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (riid != IID_IUnknown && riid != IID_ISLConnection2) return E_NOINTERFACE;
    AddRef();
    *ppv = static_cast<ISLConnection2*>(this);
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  // Counts but never deletes: the object is a member of the fixture and goes with it. The count
  // starts at 1, so balanced calls do not bring it to 0.
  ULONG Release() override { return --refs_; }
  HRESULT Connect(DWORD, IUnknown*, IUnknown*) override { return S_OK; }
  HRESULT Disconnect(DWORD) override { return S_OK; }
  HRESULT QueryBusy(DWORD, DWORD) override { return S_OK; }
  HRESULT GetInfo(DWORD*, DWORD*, DWORD*, DWORD, void*) override { return S_OK; }
  HRESULT SetDevice(BSTR, IUnknown*) override { return S_OK; }

 private:
  std::atomic<ULONG> refs_{1};
};

// orbphone-server serving one profile at a socket of its own, and the layer's link to it;
// the server is stopped when the object goes.
class RemotePhone {
 public:
  // The server process gets this process's clock speed, so both sides run at the same simulated
  // pace.
  explicit RemotePhone(const std::string& profile)
      : server_(ORB_PHONE_SERVER_PATH, {"--profile", profile}, PlatformGetClockSpeed()) {}
  RemotePhone(const RemotePhone&) = delete;
  RemotePhone& operator=(const RemotePhone&) = delete;
  ~RemotePhone() {
    link_.reset();
    // The layer has closed its link by now; the server would wait for the next client.
    server_.Stop();
  }

  HRESULT Connect(std::shared_ptr<connectivity::RemotePhoneLink>* link) {
    // Without a process there is no socket to connect to, so a failed start is reported here as a
    // plain failure.
    if (server_.pid() <= 0) return E_FAIL;
    HRESULT hr = connectivity::RemotePhoneLink::Connect(
        server_.socket(), static_cast<DWORD>(20000 * PlatformGetClockSpeed()), &link_);
    *link = link_;
    return hr;
  }

 private:
  // The link is shared with the caller and the layer, so resetting link_ drops only this object's
  // reference. The others must be gone before the server is stopped.
  orbtest::PhoneServerProcess server_;
  std::shared_ptr<connectivity::RemotePhoneLink> link_;
};

enum class Where { kInProcess, kOwnProcess };

class ConfServerHelpPhoneTest : public ::testing::TestWithParam<Where> {
 protected:
  // Both variants end with a PhoneLink attached to the layer, so the test body needs no knowledge
  // of where the phone runs. A failed ASSERT here keeps the body from running, but TearDown still
  // runs.
  void SetUp() override {
    const std::string profile = phone::ProfilesDirectory() + "/level23.json";
    std::shared_ptr<connectivity::PhoneLink> link;
    if (GetParam() == Where::kInProcess) {
      std::shared_ptr<phone::SimPhone> sim;
      std::string error;
      ASSERT_EQ(phone::SimPhone::FromFile(profile, &sim, &error), S_OK) << error;
      link = sim;
    } else {
      server_ = std::make_unique<RemotePhone>(profile);
      std::shared_ptr<connectivity::RemotePhoneLink> remote;
      ASSERT_EQ(server_->Connect(&remote), S_OK);
      link = remote;
    }
    ASSERT_EQ(connectivity::AttachPhone(link, &connection_, &deviceId_), S_OK);
  }
  void TearDown() override {
    // The identifier is empty when SetUp stopped before the phone was attached, and then there is
    // nothing to detach.
    if (!deviceId_.empty()) connectivity::DetachPhone(deviceId_);
    // The layer goes before the server, because it holds the link that the server is serving. In
    // the in-process variant server_ is null and the reset does nothing.
    connectivity::ShutdownLayer();
    server_.reset();
  }

  // Only the creation of the service is redirected, to the layer's own class. The tick hook stays
  // unset, as no step here depends on elapsed time.
  static ConfServerHelp::Hooks LayerHooks() {
    ConfServerHelp::Hooks hooks;
    hooks.createService = [](IDeviceCapabilityService** service) {
      return connectivity::CreateLayerObject(CLSID_DeviceCapabilityService,
                                             IID_IDeviceCapabilityService,
                                             reinterpret_cast<void**>(service));
    };
    return hooks;
  }

  // Handed to the layer as a plain pointer, so it has to live until the layer is shut down. As a
  // fixture member it outlasts TearDown.
  QuietConnection connection_;
  std::u16string deviceId_;
  std::unique_ptr<RemotePhone> server_;
};

// Runs once for each place the phone can be in, with the same expected values, so a difference
// between the direct link and the socket shows up as a failure.
TEST_P(ConfServerHelpPhoneTest, ReadsTheLevel23Profile) {
  ConfServerHelp conf(LayerHooks());
  ASSERT_EQ(conf.OpenDevice(deviceId_), S_OK);
  EXPECT_EQ(conf.Model(), u"N23");
  EXPECT_EQ(conf.Manufacturer(), u"Tandemly");

  EXPECT_EQ(conf.RefreshDeviceLevel(0), S_OK);
  EXPECT_EQ(conf.DeviceLevel(), 23u);
  EXPECT_DOUBLE_EQ(conf.ServiceVersion(), 2.10);

  LONG code = 0;
  ASSERT_EQ(conf.ReadSyncMLVersion(u"Contacts", code), S_OK);
  // Code 4 is SyncML 1.2.
  EXPECT_EQ(code, 4);
  std::u16string serverId, database;
  ASSERT_EQ(conf.ReadSyncProfile(u"Text Messages", serverId, database), S_OK);
  EXPECT_EQ(serverId, u"Deskmate Data Sync");
  EXPECT_EQ(database, u"sms");
  MessageFolderIds folders;
  ASSERT_EQ(conf.ReadMessageFolders(u"Multimedia Messages", folders), S_OK);
  EXPECT_EQ(folders.inbox, u"8192");
  // A phone need not announce MyFolders: the read succeeds and the field stays empty.
  EXPECT_EQ(folders.myFolders, u"");
  EXPECT_EQ(conf.ReadNotificationType(u"SyncML"), S_OK);
  EXPECT_EQ(conf.NotificationType(), kServerAlertedNotificationType);
  double version = 0;
  ASSERT_EQ(conf.ReadObjectVersion(u"Bookmarks", version), S_OK);
  EXPECT_DOUBLE_EQ(version, 1003.0);

  // A second object opened for the file system store, next to the first one on the same phone. The
  // model values and the browsing folder are asked through this kind.
  ConfServerHelp files(LayerHooks());
  ASSERT_EQ(files.OpenDevice(deviceId_, DeviceOpenKind::kFileSystem), S_OK);
  std::u16string folder;
  EXPECT_EQ(files.GetBrowsingFolder(u"Music", folder), S_OK);
  EXPECT_EQ(folder, u"E:\\Music\\");
  DWORD generation = 0;
  EXPECT_EQ(files.ReadGeneration(generation), S_OK);
  // The generation is the version number times 100, so 2300 is 23.00.
  EXPECT_EQ(generation, 2300u);
  EXPECT_TRUE(files.SupportsUnicodePlaylists());
}

INSTANTIATE_TEST_SUITE_P(Phone, ConfServerHelpPhoneTest,
                         ::testing::Values(Where::kInProcess, Where::kOwnProcess),
                         [](const auto& info) {
                           // The suffix names the variant in the test's name, so a failure tells
                           // at once whether the socket was involved.
                           return info.param == Where::kInProcess ? "InProcess" : "OwnProcess";
                         });

}  // namespace
}  // namespace orbpim
