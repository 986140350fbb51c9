// libFuzzer target for the SyncML exchange: a phone that sends what the input holds. The
// first byte picks the role (bit 0 clear: SyncML 1.2 as server; set: 1.1 as client, bit 1
// then 1.0); the rest is the phone's messages, each a 16-bit little-endian length and that
// many bytes. The store holds a few queued changes so that statuses and maps find them.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "engine.h"
#include "platform/coding.h"
#include "platform/owners.h"
#include "syncengine/testing/test_sinks.h"
#include "syncml_session.h"

namespace {

class FuzzPhone final : public SyncPackageNotify {
 public:
  explicit FuzzPhone(std::span<const std::uint8_t> input) : in_(input) {}
  HRESULT SendPackage(DWORD, const BYTE*, DWORD) override { return S_OK; }
  HRESULT ReceivePackage(DWORD* length, BYTE** bytes) override {
    *length = 0;
    *bytes = nullptr;
    std::uint16_t size = 0;
    std::span<const BYTE> message;
    if (!in_.LE16(&size) || !in_.Bytes(size, &message)) return E_FAIL;
    platform::HeapBlock block = platform::HeapBlockCopy(message.size(), message.data());
    if (!block && !message.empty()) return E_OUTOFMEMORY;
    *length = static_cast<DWORD>(message.size());
    *bytes = block.release();
    return S_OK;
  }

 private:
  platform::coding::Reader in_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace syncengine;
  if (size == 0) return 0;
  const LONG version = (data[0] & 1) == 0 ? 4 : (data[0] & 2) ? 1 : 2;
  SyncEngine engine([] { return std::make_unique<SyncMLSession>(); });
  if (FAILED(engine.Initialize(kSyncEngineVersion, 0))) return 0;
  DWORD session = 0, datastore = 0;
  engine.CreateSession(u"IMEI:1", u"m", u"k", 23, &session);
  engine.OpenDatastore(session, version, u"PC", u"./contacts", u"Contacts", u"text/x-vcard",
                       u"Contacts", &datastore);
  FuzzPhone phone(std::span(data + 1, size - 1));
  syncengine_test::RecordingCommands store;
  engine.StartListening(session, &phone);
  engine.StartListening(session, &store);
  static const BYTE kCard[] = "BEGIN:VCARD\r\nEND:VCARD\r\n";
  DWORD records[4] = {};
  engine.Queue(datastore, ChangeKind::kAdd, u"1", nullptr, u"text/x-vcard", nullptr, nullptr,
               kCard, sizeof kCard - 1, &records[0]);
  engine.Queue(datastore, ChangeKind::kReplace, u"2", u"f", u"text/x-vcard", nullptr, nullptr,
               kCard, sizeof kCard - 1, &records[1]);
  engine.Queue(datastore, ChangeKind::kDelete, u"3", nullptr, u"text/x-vcard", nullptr, nullptr,
               nullptr, 0, &records[2]);
  engine.Queue(datastore, ChangeKind::kMove, u"4", u"f", u"text/x-vcard", nullptr, nullptr,
               nullptr, 0, &records[3]);
  engine.Run(session, datastore, 200, 3, u"a", u"a", nullptr);
  engine.Shutdown();
  return 0;
}
