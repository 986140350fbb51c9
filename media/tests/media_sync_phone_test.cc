// The media synchronisation end to end: the access handler with the ConML store of the media
// files and its file system handler, through the connectivity layer, to the simulated phone
// of the shipped level-22 profile (in this process), once with the phone's media data store
// and once by browsing its folders.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "access/access_classes.h"
#include "cache/media_record_block.h"
#include "conml/conml_handler.h"
#include "conml/conml_store.h"
#include "connectivity/layer.h"
#include "media/file_system_handler.h"
#include "media/metadata_extract.h"
#include "orbpim/result_codes.h"
#include "phone/profile.h"
#include "phone/sim_phone.h"
#include "platform/clock.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "runtime/testing/scripted_session_platform.h"
#include "runtime/testing/temp_folder.h"
#include "store/text_crc.h"
#include "testing/wait.h"

namespace orbpim {
namespace {

// A synchronisation asked again this soon only repeats the completion of the last one.
constexpr DWORD kRecentSyncWindowMs = 5000;

// Gives the component its real store and file system handler and remembers a plain pointer to the
// newest of each, so that a test can look inside them. The component owns both objects, so the
// pointers are good only while it keeps them.
class MediaFactory final : public IStoreBackendFactory {
 public:
  MediaFactory(CUserSession& session, ISessionPlatform& platform)
      : session_(session), platform_(platform) {}
  std::unique_ptr<IConnMLStoreBackend> CreateConnMLStore() override {
    auto store = std::make_unique<COrbPIMDataStoreConnML>(session_, platform_,
                                                          &SharedMediaMetadataCodec());
    // Noted before the unique_ptr is returned, since ownership leaves with it. Another store made
    // by the same factory takes its place here.
    last = store.get();
    return store;
  }
  std::unique_ptr<ISyncMLStoreBackend> CreateSyncMLStore() override { return nullptr; }
  std::unique_ptr<IFileSystemHandler> CreateFileSystemHandler() override {
    auto handler = std::make_unique<CFileSystemHandler>();
    files = handler.get();
    return handler;
  }
  COrbPIMDataStoreConnML* last = nullptr;
  CFileSystemHandler* files = nullptr;

 private:
  CUserSession& session_;
  ISessionPlatform& platform_;
};

// `SetUp` builds the session and the access component on a temporary folder, and `Attach` then
// adds the phone and opens the media store's handler. `Sync` and the checks need both steps: they
// go through `api_` and through the factory's pointer to the store.
class MediaSyncPhoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Put back to 1 in `TearDown`, so that the setting does not carry over into the next test.
    PlatformSetClockSpeed(50);
    ::setenv("ORB_RUNTIME_DIR", (dir_.Path() / "runtime").c_str(), 1);
    ::setenv("HOME", (dir_.Path() / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir_.Path() / "home/data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir_.Path() / "home/config").c_str(), 1);
    ::setenv("ORB_COMMON_APPDATA", (dir_.Path() / "common").c_str(), 1);
    // Done before the session and the component are made, so that whatever they read from the
    // registry while starting comes from this test's folder.
    ASSERT_EQ(PlatformRegistrySetDirectory((dir_.Path() / "registry").c_str()), ERROR_SUCCESS);
    platform_ = std::make_unique<test_support::ScriptedSessionPlatform>(
        test_support::ScriptedUser{0, 0, u"service", dir_.U16("service/data"), {}});
    platform_->AddUser({1000, 100, u"alice", dir_.U16("alice/data"), {}});
    platform_->SetSessions(std::vector<TerminalSession>{{1, true}});
    // The 1 and the 1000 repeat the session number and alice's number given above; change them
    // together, or the process no longer fits its session and user.
    platform_->SetProcesses({{100, 1, u"explorer.exe", 1000}});
    platform_->SetCommonFolder(dir_.U16("common"));
    platform_->SetComputerName(u"DESK");
    session_ = std::make_unique<CUserSession>(*platform_);
    ASSERT_EQ(connectivity::RegisterLayerClasses(), S_OK);
    MakeAccessHandler();
  }
  void MakeAccessHandler() {
    // A new factory each time, so its two pointers start as null and cannot refer to objects of an
    // earlier component.
    factory_ = std::make_shared<MediaFactory>(*session_, *platform_);
    BackendServices services;
    services.stores = factory_;
    services.connML = MakeConnMLSynchronizer();
    ASSERT_EQ(CreateAccessHandler(nullptr, IID_IOrbPIMAccessHandler, api_.put_void(),
                                  std::move(services)),
              S_OK);
  }
  // As a new process would: the component made anew, the phone attached again.
  void Restart() {
    // Detaches while the component still exists, then drops the handler before the component. The
    // simulated phone, the session and the folder stay, so a file removed earlier is still missing
    // on the phone and the new component can find what the old one saved.
    ASSERT_EQ(connectivity::DetachPhone(deviceId_), S_OK);
    // Empty means that nothing is attached; if a later step fails, `TearDown` will not try to
    // detach this id again.
    deviceId_.clear();
    handler_.reset();
    api_.reset();
    MakeAccessHandler();
    ASSERT_EQ(connectivity::AttachPhone(sim_, api_.get(), &deviceId_), S_OK);
    OpenHandler();
  }
  void TearDown() override {
    // Copes with a test that stopped before attaching or has already detached.
    if (!deviceId_.empty() && connectivity::IsPhoneAttached(deviceId_)) {
      EXPECT_EQ(connectivity::DetachPhone(deviceId_), S_OK);
    }
    // The handler and the component go before the registry directory is withdrawn, so they are not
    // released against another registry.
    handler_.reset();
    api_.reset();
    PlatformRegistrySetDirectory(nullptr);
    for (const char* name : {"ORB_RUNTIME_DIR", "ORB_COMMON_APPDATA"}) ::unsetenv(name);
    PlatformSetClockSpeed(1);
  }

  // The level-22 phone; `withoutMediaStore` makes it a phone whose media data store is
  // refused, so that its folders are browsed.
  void Attach(bool withoutMediaStore) {
    phone::Profile profile;
    std::string error;
    ASSERT_EQ(phone::LoadProfile(phone::ProfilesDirectory() + "/level22.json", &profile, &error),
              S_OK)
        << error;
    if (withoutMediaStore) {
      phone::CapabilityEntry entry;
      entry.attributes[u"XNam"] = {u"NotSupported"};
      // Replaces whatever the profile lists under "Ext" with the one refusing entry; adding to the
      // list would leave the old entries in force beside it.
      profile.objects[u"MediaDs"].elements[u"Ext"] = {entry};
    }
    sim_ = std::make_shared<phone::SimPhone>(std::move(profile));
    ASSERT_EQ(connectivity::AttachPhone(sim_, api_.get(), &deviceId_), S_OK);
    OpenHandler();
  }
  void OpenHandler() {
    platform::ComPtr<IUnknown> unknown;
    // Starts as a failure, so the assertion below can pass only through a call that succeeded.
    HRESULT hr = E_FAIL;
    // A successful attach is not taken to mean that the store can be opened yet, so the call is
    // repeated until it succeeds or the wait runs out.
    orbtest::WaitUntil(
        [&] { return SUCCEEDED(hr = api_->PIMGetDataStoreHandler(kStoreFilesAndMedia, 0, unknown.put())); },
        200000);
    ASSERT_EQ(hr, S_OK);
    unknown->QueryInterface(IID_IOrbPIMDataStoreHandler, handler_.put_void());
    // Also covers the QueryInterface above, whose result is not looked at: if it fails, the
    // pointer is empty.
    ASSERT_TRUE(handler_);
  }

  // The empty VARIANT means that no staged items go along. The tests read the cache right after
  // this returns, so they count on the run being complete by then.
  HRESULT Sync() {
    VARIANT none{};
    return api_->PIMSynchronize(kStoreFilesAndMedia, 0, 1, 0, &none);
  }

  // The cached files by path ("E:\Music\song.mp3"), without blobs.
  std::map<std::u16string, MediaRecord> Cached() {
    std::map<LONGLONG, MediaRecord> rows;
    EXPECT_EQ(factory_->last->LoadFileRecords(&rows), S_OK);
    std::map<std::u16string, MediaRecord> out;
    for (auto& [id, r] : rows) {
      out[std::u16string(r.devicePath.str()) + u"\\" + std::u16string(r.fileName.str())] =
          std::move(r);
    }
    return out;
  }
  // Fetches the blob that the rows from `Cached` lack. The store is given the id, name, folder and
  // size together, so pass a record as it came from the cache.
  MetadataRecord Metadata(const MediaRecord& r) {
    platform::Variant blob;
    EXPECT_EQ(factory_->last->GetFileMetadata(r.uid, r.fileName.str(), r.devicePath.str(),
                                              r.fileSize, 0, &blob),
              S_OK);
    std::vector<BYTE> bytes;
    platform::ReadByteArrayVariant(*blob.get(), bytes);
    MetadataRecord parsed;
    EXPECT_EQ(ParseMetadata(bytes, &parsed), S_OK);
    return parsed;
  }

  // What both modes must show after the first run.
  void ExpectTheShippedFiles(bool browsed) {
    std::map<std::u16string, MediaRecord> cached = Cached();
    for (const char16_t* path : {u"E:\\Music\\song.mp3", u"E:\\Music\\Rock & Roll.mp3",
                                 u"C:\\Data\\Images\\photo.jpg", u"C:\\Data\\Images\\icon.gif",
                                 u"C:\\Data\\Sounds\\ring.mp3"}) {
      EXPECT_EQ(cached.count(path), 1u) << platform::Utf16ToUtf8(path);
    }
    // The private folder is never browsed (the media data store names its songs, though).
    if (browsed) {
      EXPECT_EQ(cached.count(u"C:\\private\\secret.mp3"), 0u);
    }
    // Stops here if the file is missing, because indexing the map below would quietly add an empty
    // record and the checks would go on with that.
    ASSERT_EQ(cached.count(u"E:\\Music\\song.mp3"), 1u);
    const MetadataRecord song = Metadata(cached[u"E:\\Music\\song.mp3"]);
    // Must hold before `std::get`, which throws when the record is of another kind.
    ASSERT_TRUE(std::holds_alternative<AudioMetadata>(song));
    EXPECT_EQ(std::get<AudioMetadata>(song).Text(kAudioTitle), u"Harbour Lights");
    // The phone leaves the mid-sized JPEG to the PC, which reads it whole and keeps it.
    ASSERT_EQ(cached.count(u"C:\\Data\\Images\\photo.jpg"), 1u);
    const MediaRecord& photo = cached[u"C:\\Data\\Images\\photo.jpg"];
    EXPECT_EQ(photo.fileSize, 40000);
    const MetadataRecord image = Metadata(photo);
    ASSERT_TRUE(std::holds_alternative<ImageMetadata>(image));
    EXPECT_EQ(std::get<ImageMetadata>(image).Value(kImageWidth), 640);
  }

  // A file removed on the phone is gone from the cache after the next run (of a component
  // made anew when `restart`), and what was known keeps its metadata.
  void ExpectARemovedFileGoes(bool restart = false) {
    std::string reply;
    // In the raw string each pair of backslashes reaches the JSON parser unchanged and stands for
    // one, so the path is E:\Music\song.mp3.
    ASSERT_EQ(sim_->Control(R"({"files": {"remove": "E:\\Music\\song.mp3"}})", &reply), S_OK)
        << reply;
    if (restart) {
      // A new component has no recent run to repeat, so the wait of the other branch is not
      // needed.
      Restart();
    } else {
      // 5000 + 100 ms takes the next run past the window; sooner, it would only repeat the last
      // completion and the removed file would still be cached.
      Sleep(kRecentSyncWindowMs + 100);
    }
    ASSERT_EQ(Sync(), S_OK);
    std::map<std::u16string, MediaRecord> cached = Cached();
    EXPECT_EQ(cached.count(u"E:\\Music\\song.mp3"), 0u);
    ASSERT_EQ(cached.count(u"C:\\Data\\Images\\photo.jpg"), 1u);
    // The image must still have its width after a run in which the photo itself did not change,
    // which shows that the removal touched no other record.
    const MetadataRecord image = Metadata(cached[u"C:\\Data\\Images\\photo.jpg"]);
    ASSERT_TRUE(std::holds_alternative<ImageMetadata>(image));
    EXPECT_EQ(std::get<ImageMetadata>(image).Value(kImageWidth), 640);
  }

  // Declared first and so destroyed last: the folder outlives everything that may still have files
  // in it. `platform_` stands before `session_` for a like reason, since the session is built on a
  // reference to it.
  test_support::TempFolder dir_;
  std::unique_ptr<test_support::ScriptedSessionPlatform> platform_;
  std::unique_ptr<CUserSession> session_;
  std::shared_ptr<MediaFactory> factory_;
  platform::ComPtr<IOrbPIMAccessHandler> api_;
  platform::ComPtr<IOrbPIMDataStoreHandler> handler_;
  // Shared with the connectivity layer and kept over `Restart`, so the changes made through
  // `Control` last.
  std::shared_ptr<phone::SimPhone> sim_;
  std::u16string deviceId_;
};

// Attaches the phone with its profile unchanged and proves the mode before looking at files; the
// same files are also expected when browsing, so they alone would not tell which way was taken.
TEST_F(MediaSyncPhoneTest, WithTheMediaDataStore) {
  Attach(false);
  ASSERT_EQ(Sync(), S_OK);
  ASSERT_NE(factory_->files, nullptr);
  EXPECT_TRUE(factory_->files->UsesMediaSession());
  EXPECT_TRUE(factory_->files->HasMetadataCommand());
  ExpectTheShippedFiles(false);
  ExpectARemovedFileGoes();
}

TEST_F(MediaSyncPhoneTest, AComponentMadeAnewKnowsWhatItCached) {
  for (bool browsing : {false, true}) {
    SCOPED_TRACE(browsing);
    // The second round runs the fixture's teardown and setup by hand. `dir_` is not made anew, so
    // this round starts on top of what the first one saved, while `Attach` loads a fresh phone
    // that has song.mp3 again.
    if (browsing) {
      ASSERT_EQ(connectivity::DetachPhone(deviceId_), S_OK);
      deviceId_.clear();
      handler_.reset();
      api_.reset();
      TearDown();
      SetUp();
    }
    Attach(browsing);
    ASSERT_EQ(Sync(), S_OK);
    ExpectARemovedFileGoes(true);
  }
}

TEST_F(MediaSyncPhoneTest, ByBrowsingTheFolders) {
  Attach(true);
  ASSERT_EQ(Sync(), S_OK);
  ASSERT_NE(factory_->files, nullptr);
  // Shows that the refused data store really led to browsing; otherwise this would only repeat the
  // other test.
  EXPECT_FALSE(factory_->files->UsesMediaSession());
  ExpectTheShippedFiles(true);
  ExpectARemovedFileGoes();
}

// A data item staging `command` with `content` (a playlist in the media store's item form).
platform::ComPtr<IUnknown> StagedItem(IOrbPIMDataStoreHandler& handler, DWORD command,
                                      std::u16string_view luid, std::u16string_view content) {
  platform::ComPtr<IUnknown> unknown;
  // The id is empty for a new item and the decimal id of the cached file for a replacement.
  platform::Bstr id(luid);
  EXPECT_EQ(handler.GetDataItem(command, id.get(), unknown.put()), S_OK);
  platform::ComPtr<IOrbPIMDataItem> item;
  EXPECT_EQ(unknown->QueryInterface(IID_IOrbPIMDataItem, item.put_void()), S_OK);
  std::vector<BYTE> bytes;
  for (char16_t c : content) {
    // Low byte first, as UTF-16LE: '#' (0x0023) becomes 23 00.
    bytes.push_back(static_cast<BYTE>(c));
    bytes.push_back(static_cast<BYTE>(c >> 8));
  }
  // Two zero bytes make one UTF-16 terminator; a single one would leave the array with an odd
  // length.
  bytes.insert(bytes.end(), {0, 0});
  platform::Variant data;
  EXPECT_EQ(platform::MakeByteArrayVariant(bytes, data), S_OK);
  platform::Bstr folder(u"Playlists");
  EXPECT_EQ(item->SetNewData(command, folder.get(), 0, *data.get()), S_OK);
  return unknown;
}

TEST_F(MediaSyncPhoneTest, PlaylistsGoToThePhoneUnderFreeNames) {
  Attach(true);
  std::string reply;
  // A playlist of that name is in the music folder already.
  ASSERT_EQ(sim_->Control(R"({"files": {"put": {"path": "E:\\Music\\Road.m3u", "contentBase64": "YS5tcDMNCg=="}}})",
                          &reply),
            S_OK)
      << reply;
  // The first run brings both playlists into the cache, so that the add below meets a taken name
  // and the replace has a record to refer to.
  ASSERT_EQ(Sync(), S_OK);
  ULONGLONG mix = 0;
  // The id is worked out from the file name and the folder, so the test can address mix.m3u
  // without reading its row. The next check makes sure that the file is known under that path.
  ASSERT_EQ(PathHash64(u"mix.m3u", u"E:\\Playlists", &mix), S_OK);
  ASSERT_EQ(Cached().count(u"E:\\Playlists\\mix.m3u"), 1u);

  // The add names its file without a drive and the replace gives the full path along with the id.
  // Only the first has to look for a free name, as the second is meant to land on the file it
  // names.
  std::vector<platform::ComPtr<IUnknown>> items = {
      StagedItem(*handler_, kCommandAdd, u"", u"#EXTURL:\\Road.m3u\r\nE:\\Music\\song.mp3\r\n"),
      StagedItem(*handler_, kCommandReplace, platform::Utf8ToUtf16(std::to_string(mix)),
                 u"#EXTURL:E:\\Playlists\\mix.m3u\r\nE:\\Music\\song.mp3\r\n"),
  };
  platform::Variant array;
  {
    // Putting an interface into a SAFEARRAY adds a reference, so `items` keeps its own and the
    // objects can still be asked after the run.
    SAFEARRAY* list = SafeArrayCreateVector(VT_UNKNOWN, 0, static_cast<ULONG>(items.size()));
    for (LONG i = 0; i < static_cast<LONG>(items.size()); ++i)
      SafeArrayPutElement(list, &i, items[static_cast<std::size_t>(i)].get());
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_ARRAY | VT_UNKNOWN;
    v.parray = list;
    // The array passes to `array`, which releases it; `v` must therefore not be cleared here.
    array.Attach(v);
  }
  // Within the window the call would only repeat the first run's completion, and the staged items
  // would stay unsent.
  Sleep(kRecentSyncWindowMs + 100);
  ASSERT_EQ(api_->PIMSynchronize(kStoreFilesAndMedia, 0, 1, 0, array.get()), S_OK);

  ASSERT_EQ(sim_->Control(R"({"files": {"dump": true}})", &reply), S_OK);
  // The dump shows the phone's side and the cache checks below show the PC's: the new playlist
  // must be in both, and the old Road.m3u must still be cached beside it.
  EXPECT_NE(reply.find("Road (2).m3u"), std::string::npos) << "the new one took a free name";
  const std::map<std::u16string, MediaRecord> cached = Cached();
  EXPECT_EQ(cached.count(u"E:\\Music\\Road (2).m3u"), 1u);
  EXPECT_EQ(cached.count(u"E:\\Music\\Road.m3u"), 1u);
  // Asks the very objects that were staged, because each item carries the result of its own
  // command.
  for (const auto& unknown : items) {
    platform::ComPtr<IOrbPIMDataItem> item;
    ASSERT_EQ(unknown->QueryInterface(IID_IOrbPIMDataItem, item.put_void()), S_OK);
    DWORD command = 0;
    platform::Bstr luid;
    EXPECT_EQ(item->GetCommandResult(&command, luid.put()), S_OK);
  }
}

}  // namespace
}  // namespace orbpim
