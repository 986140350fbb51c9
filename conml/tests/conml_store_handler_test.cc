// The ConML store behind a real data store handler: what a client reads through the handler,
// the notifications its sinks receive while the session reports the phone's changes, and a
// user who cancels.
#include <functional>
#include <memory>
#include <vector>

#include "conml_store_support.h"
#include "store/data_store_handler.h"
#include "store/testing/recording_sink.h"

namespace orbpim::test {
namespace {

using test_support::RecordingSink;
using test_support::SinkCall;
using test_support::SinkMethod;

// Runs a real data store handler on top of the ConML store, with the test in the roles of the
// phone and the client. The fixture plugs the store in through a backend factory, then holds the
// callback interface for the phone's reports, the handler interface for the client's reads, and a
// recording sink for notifications. The sink is called on another thread, so the tests wait or
// poll with a deadline before they check what it saw. A user's cancel is played by the sink's
// answer to a state notification.
constexpr DWORD kInbox = 0x1002;

struct FakeAccessHandler final : IStoreHandlerOwner {
  void SetCancelEvent() override { ++cancels; }
  // Atomic because the cancel may arrive on the notification thread while the test reads the
  // count.
  std::atomic<int> cancels{0};
};

// Supplies only the ConML backend; the other two kinds come back null. It keeps references, so
// session and platform must outlive it.
class Factory final : public IStoreBackendFactory {
 public:
  Factory(CUserSession& session, ISessionPlatform& platform)
      : session_(session), platform_(platform) {}
  std::unique_ptr<IConnMLStoreBackend> CreateConnMLStore() override {
    return std::make_unique<COrbPIMDataStoreConnML>(session_, platform_);
  }
  std::unique_ptr<ISyncMLStoreBackend> CreateSyncMLStore() override { return nullptr; }
  std::unique_ptr<IFileSystemHandler> CreateFileSystemHandler() override { return nullptr; }

 private:
  CUserSession& session_;
  ISessionPlatform& platform_;
};

class ConnMLStoreHandlerTest : public ConnMLStoreTest {
 protected:
  void SetUp() override {
    // Runs first, because the factory below needs the session and platform of the base fixture.
    ConnMLStoreTest::SetUp();
    ASSERT_EQ(CreateComInstance<COrbPIMDataStoreHandler>(nullptr, IID_IOrbPIMDataStoreHandler,
                                                         iface_.put_void()),
              S_OK);
    // A borrowed pointer for calls outside the COM interface; iface_ holds the reference.
    handler_ = static_cast<COrbPIMDataStoreHandler*>(iface_.get());
    // Set before Initialize; the checks after it confirm that the handler took the ConML path.
    handler_->SetBackendFactory(std::make_shared<Factory>(*session_, *platform_));
    ASSERT_EQ(handler_->Initialize(kStoreSms, kPhone, &access_, u"M", u"K", 22, 1.5, 0), S_OK);
    ASSERT_EQ(handler_->IsServedByConnML(), kServedByConnML);
    cmd_ = handler_->GetConnMLCmdNotify();
    ASSERT_NE(cmd_, nullptr);

    platform::ComPtr<IConnectionPointContainer> container;
    ASSERT_EQ(iface_->QueryInterface(IID_IConnectionPointContainer, container.put_void()), S_OK);
    ASSERT_EQ(container->FindConnectionPoint(IID_IOrbPIMDataStoreHandlerNotify, point_.put()),
              S_OK);
    sink_ = RecordingSink::Make();
    ASSERT_EQ(point_->Advise(sink_.get(), &cookie_), S_OK);
  }
  void TearDown() override {
    // Notifications are finished first, while sink and handler still exist. Then the handler lets
    // go of access_ and the references are dropped, before the base takes down what the store was
    // built on. After that handler_ and cmd_ must not be used.
    handler_->NotifyList().FinishNotifications();
    handler_->ClearAccessHandler();
    point_ = {};
    iface_ = {};
    ConnMLStoreTest::TearDown();
  }

  // One session of the phone: `body` reports what the phone holds.
  // `notices`: the item notifications the sink is to have received when the run ends (they
  // reach it on the notification client's thread).
  void Session(const std::u16string& anchor, std::size_t notices,
               const std::function<void()>& body) {
    // Taken before the run, so that `notices` counts only what this run adds.
    const std::size_t before = ItemCalls().size();
    // The calls follow the order of a real run, from the announcement to FinishSync. A failed
    // ASSERT leaves only this helper, not the test that called it.
    ASSERT_EQ(handler_->AnnounceSync(0, cookie_), S_OK);
    DWORD type = 0, provider = 0, context = 0;
    platform::Bstr name;
    ASSERT_EQ(cmd_->GetStoreInfo(&type, &name, &provider, &context), S_OK);
    bool format = false, full = false;
    ASSERT_EQ(cmd_->BeginSync(true, platform::Bstr(anchor), &format, &full), S_OK);
    body();
    cmd_->EndSync(S_OK);
    ASSERT_EQ(cmd_->StoreClosed(S_OK, platform::Bstr(anchor)), S_OK);
    ASSERT_EQ(handler_->FinishSync(), S_OK);
    // Waits up to 100 seconds. Running out of time is not reported here; the caller's check of the
    // call count shows it.
    const ULONGLONG end = GetTickCount64() + 100000;
    while (ItemCalls().size() < before + notices && GetTickCount64() < end) Sleep(20);
    ASSERT_EQ(handler_->NotifyList().FinishNotifications(), S_OK);
  }
  HRESULT Report(ULONGLONG id, DWORD parent, std::string_view text) {
    platform::HeapBlock block = Block(Bytes(text));
    return cmd_->ItemFromPhone(id, parent, "text/x-vMessage", static_cast<DWORD>(text.size()),
                               &block);
  }
  // Leaves out the state notifications, so that counts and indexes depend on item changes alone.
  std::vector<SinkCall> ItemCalls() {
    std::vector<SinkCall> calls;
    for (const SinkCall& call : sink_->Calls()) {
      if (call.method != SinkMethod::kSyncState) calls.push_back(call);
    }
    return calls;
  }

  FakeAccessHandler access_;
  platform::ComPtr<IOrbPIMDataStoreHandler> iface_;
  COrbPIMDataStoreHandler* handler_ = nullptr;
  ConnMLCmdNotify* cmd_ = nullptr;
  platform::ComPtr<IConnectionPoint> point_;
  platform::ComPtr<RecordingSink> sink_;
  DWORD cookie_ = 0;
};

TEST_F(ConnMLStoreHandlerTest, ClientsSeeThePhonesChangesAndReadTheCache) {
  Session(u"A1", 2, [&] {
    EXPECT_EQ(Report(11, kInbox, "first"), S_OK);
    EXPECT_EQ(Report(12, kInbox, "second"), S_OK);
  });
  auto calls = ItemCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].method, SinkMethod::kAdded);
  EXPECT_EQ(calls[0].luid, u"11");
  EXPECT_EQ(calls[0].folder, u"Inbox");

  // Incremental: a change and a deletion are told; 12 goes from the cache.
  const std::size_t before = ItemCalls().size();
  // Item 11 is known from the first run, so reporting it again must arrive as a replacement and
  // not as an addition.
  Session(u"A1", 2, [&] {
    EXPECT_EQ(Report(11, kInbox, "changed"), S_OK);
    EXPECT_EQ(cmd_->ItemDeletedOnPhone(12), S_OK);
  });
  calls = ItemCalls();
  // Drops the first run's two calls, leaving the two of this run at indexes 0 and 1.
  calls.erase(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(before));
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].method, SinkMethod::kReplaced);
  EXPECT_EQ(calls[1].method, SinkMethod::kDeleted);
  EXPECT_EQ(calls[1].luid, u"12");

  VARIANT out;
  VariantInit(&out);
  platform::Bstr inbox(u"Inbox");
  ASSERT_EQ(iface_->GetLUIDList(1, inbox.get(), &out), S_OK);
  std::vector<std::u16string> ids;
  ASSERT_EQ(platform::ReadStringArrayVariant(out, ids), S_OK);
  VariantClear(&out);
  EXPECT_EQ(ids, (std::vector<std::u16string>{u"11"}));
  platform::Bstr all(u"");
  ASSERT_EQ(iface_->GetLUIDList(1, all.get(), &out), S_OK);  // messages: every folder
  VariantClear(&out);
  platform::Bstr unknown(u"Nowhere");
  // A folder that does not exist is an error, not an empty list.
  EXPECT_EQ(iface_->GetLUIDList(1, unknown.get(), &out), ORB_E_FOLDER_NOT_FOUND);

  ASSERT_EQ(iface_->GetFolderList(0, &out), S_OK);
  std::vector<std::u16string> folders;
  ASSERT_EQ(platform::ReadStringArrayVariant(out, folders), S_OK);
  VariantClear(&out);
  ASSERT_EQ(folders.size(), 5u);
  // The entry holds name and id, each closed by a zero: 5 + 1 + 4 + 1 = 11 characters. The length
  // is given because the text would otherwise end at the first zero, and the literal is split so
  // that \0 and the 4 are not read as one octal escape. 4098 is kInbox in decimal.
  EXPECT_EQ(folders[0], std::u16string(u"Inbox\0" u"4098\0", 11));

  platform::Bstr eleven(u"11");
  BSTR folder = nullptr;
  DWORD status = 0;
  ASSERT_EQ(iface_->GetData(eleven.get(), &folder, &status, &out), S_OK);
  EXPECT_EQ(std::u16string(folder), u"Inbox");
  // The folder name was handed over to the caller, who frees it.
  SysFreeString(folder);
  std::vector<BYTE> data;
  ASSERT_EQ(platform::ReadByteArrayVariant(out, data), S_OK);
  VariantClear(&out);
  EXPECT_EQ(data, Bytes("changed"));
}

TEST_F(ConnMLStoreHandlerTest, AUserWhoCancelsStopsTheListingAndTheNextCallbacks) {
  // Only state notifications are answered with the cancel; item notifications still succeed.
  sink_->respond = [](const SinkCall& call) {
    return call.method == SinkMethod::kSyncState ? ORB_E_CANCELLED : S_OK;
  };
  ASSERT_EQ(handler_->AnnounceSync(0, cookie_), S_OK);
  DWORD type = 0, provider = 0, context = 0;
  platform::Bstr name;
  ASSERT_EQ(cmd_->GetStoreInfo(&type, &name, &provider, &context), S_OK);
  bool format = false, full = false;
  ASSERT_EQ(cmd_->BeginSync(false, platform::Bstr(), &format, &full), S_OK);
  // The sink answers on its own thread: the cancel is seen by a later report.
  HRESULT hr = S_OK;
  ULONGLONG id = 100;
  const ULONGLONG end = GetTickCount64() + 100000;
  // Reports a new item about every 200 ms until the cancel shows, giving the sink's thread time to
  // answer. The deadline keeps a lost cancel from hanging the test.
  while (hr == S_OK && GetTickCount64() < end) {
    hr = Report(id++, kInbox, "m");
    if (hr == S_OK) Sleep(200);
  }
  EXPECT_EQ(hr, ORB_E_CANCELLED);
  EXPECT_GE(access_.cancels.load(), 1);
  // From now on every reporting callback answers that the user cancelled.
  EXPECT_EQ(Report(id++, kInbox, "m"), ORB_E_CANCELLED);
  cmd_->EndSync(ORB_E_CANCELLED);
  EXPECT_EQ(cmd_->StoreClosed(ORB_E_CANCELLED, platform::Bstr(u"A1")), S_OK);
  // The cancelled run did not get through the listing, so the store has to ask for a complete one
  // next time.
  EXPECT_TRUE(cmd_->NeedsFullListing());
  ASSERT_EQ(handler_->NotifyList().FinishNotifications(), S_OK);

  // Queueing the client's changes for the next run clears the cancel.
  VARIANT none{};
  SyncMLRunValues unused;
  ASSERT_EQ(handler_->PrepareSync(&none, 0, unused, 0), S_OK);
  // The sink still answers with a cancel, so S_OK here shows that the earlier one no longer holds.
  EXPECT_EQ(Report(id++, kInbox, "m"), S_OK);
}

TEST_F(ConnMLStoreHandlerTest, ACancelDuringTheCreateAnswersDropsWhatIsStillQueued) {
  std::vector<ItemPtr> items;
  for (int i = 0; i < 40; ++i) {
    items.push_back(MakeItem({kCommandAdd, u"", u"Drafts", u"4100", Bytes("draft")}));
  }
  platform::Variant array = ItemArray(items);
  SyncMLRunValues unused;
  ASSERT_EQ(handler_->PrepareSync(array.get(), 0, unused, 0), S_OK);
  sink_->respond = [](const SinkCall& call) {
    return call.method == SinkMethod::kSyncState ? ORB_E_CANCELLED : S_OK;
  };
  ASSERT_EQ(handler_->AnnounceSync(40, cookie_), S_OK);
  std::vector<ConnMLBatch> batches;
  DWORD total = 0;
  ASSERT_EQ(cmd_->GetCreateBatches(&batches, &total), S_OK);
  ASSERT_EQ(total, 40u);
  const std::vector<BYTE> bytes = StreamBytes(batches[0]);
  platform::coding::Reader in(bytes);
  std::uint32_t count = 0;
  // The count is read only to get to the first key behind it.
  ASSERT_TRUE(in.LE32(&count));
  std::uint32_t firstKey = 0;
  ASSERT_TRUE(in.LE32(&firstKey));
  // The keys follow one another in queue order.
  HRESULT hr = S_OK;
  DWORD answered = 0;
  while (hr == S_OK && answered < 40) {
    hr = cmd_->CreateResult(firstKey + answered, 1000 + answered, 0, S_OK);
    // Also counts the call that returned the cancel, since that item's result was still delivered.
    ++answered;
    if (hr == S_OK) Sleep(200);
  }
  ASSERT_EQ(hr, ORB_E_CANCELLED);
  // At least one item must still be queued, or the check for dropped items would prove nothing.
  ASSERT_LT(answered, 40u);
  EXPECT_GE(access_.cancels.load(), 1);
  // What was answered has its result; what was still queued is dropped without one.
  for (DWORD i = 0; i < 40; ++i) {
    // If the third answer met the cancel, items 0 to 2 have one result each and items 3 to 39 have
    // none.
    EXPECT_EQ(items[i]->Results().size(), i < answered ? 1u : 0u) << i;
  }
  batches.clear();
  ASSERT_EQ(cmd_->GetCreateBatches(&batches, &total), S_OK);
  // The dropped creates must not be offered again.
  EXPECT_EQ(total, 0u);
}

}  // namespace
}  // namespace orbpim::test
