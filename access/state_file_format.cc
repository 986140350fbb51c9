/*
 * Turns a sync header and item records into the bytes of a state file and back. EncodeStateFile
 * checks the records, then joins the fixed start from EncodeFileStart with what PutRecord writes;
 * AppendRecord adds a single record through the same check and writer. DecodeStateFile goes the
 * other way: DecodeFileStart yields the record count, and DecodeRecords calls DecodeRecord that
 * many times on a shrinking span. PutRecord and DecodeRecord must handle the fields in the same
 * order.
 */
#include "access/state_file_format.h"

#include <limits>
#include <utility>

#include "orbpim/raise.h"
#include "platform/coding.h"
#include "orbpim/result_codes.h"

namespace orbpim::statefile {
namespace {

using namespace platform::coding;

// Both limits come from the fields that hold the sizes: a u16 count for a text, a u32 length for
// the data.
const std::size_t kMaxTextUnits = MaxTextUnits(TextCount::Units16);
constexpr std::size_t kMaxDataSize = std::numeric_limits<std::uint32_t>::max();

void EncodeAnchor(BYTE* dst, const AnchorField& anchor) {
  for (std::size_t i = 0; i < kAnchorUnits; ++i) EncodeLE16(dst + 2 * i, anchor[i]);
}

AnchorField DecodeAnchor(const BYTE* src) {
  AnchorField anchor{};
  for (std::size_t i = 0; i < kAnchorUnits; ++i) anchor[i] = DecodeLE16(src + 2 * i);
  return anchor;
}

// PutRecord narrows data.size() to 32 bits, so a larger size that skipped this check would be
// stored as a wrong length and the bytes after it misread.
bool RecordIsStorable(const SyncItemRecord& r) {
  return r.luid.size() <= kMaxTextUnits && r.status.size() <= kMaxTextUnits &&
         r.secondText.size() <= kMaxTextUnits && r.parentLuid.size() <= kMaxTextUnits &&
         r.data.size() <= kMaxDataSize;
}

// AppendRecord without the checks (which make every text fit its count) and the failure
// frame.
void PutRecord(const SyncItemRecord& r, std::vector<BYTE>* out) {
  // A two-unit LUID, three empty texts and 3 data bytes take 4 + 4 + 6 + 2 + 2 + 2 + 4 + 4 + 4 + 3
  // = 35 bytes.
  Writer(out)
      .LE32(kItemRecordMarker)
      .LE32(r.flags & kStoredItemFlags)
      .Text(TextCount::Units16, r.luid)
      .Text(TextCount::Units16, r.status)
      .Text(TextCount::Units16, r.secondText)
      .Text(TextCount::Units16, r.parentLuid)
      .LE32(r.word2)
      .LE32(r.word1)
      .LE32(static_cast<std::uint32_t>(r.data.size()))
      .Bytes(r.data);
}

HRESULT CheckRecord(const SyncItemRecord& r) {
  if (r.luid.empty()) return ORB_E_EMPTY_LUID;
  if (!RecordIsStorable(r)) return ORB_E_INVALID_ARGUMENT;
  return S_OK;
}

}  // namespace

SyncAnchorState NewFileHeader() {
  SyncAnchorState header;
  header.status = kSessionNeedsSlowSync;
  header.sessionCounter = 0;
  SetAnchorText(header.anchorA, kNewFileAnchor);
  header.recordCount = 0;
  return header;
}

FileStart EncodeFileStart(const SyncAnchorState& header) {
  // Zeroing the array here is what fills the reserved bytes 168 to 287, which no line below
  // writes.
  FileStart start{};
  EncodeGuid(start.data() + kSignatureOffset, kSignature);
  EncodeLE32(start.data() + kHeaderMarkerOffset, kHeaderMarker);
  EncodeLE32(start.data() + kVersionOffset, kFormatVersion);
  EncodeLE32(start.data() + kReserved1Offset, header.reserved1);
  EncodeLE32(start.data() + kReserved2Offset, header.reserved2);
  EncodeLE32(start.data() + kStatusOffset, header.status);
  EncodeLE32(start.data() + kReserved3Offset, header.reserved3);
  EncodeLE32(start.data() + kSessionCounterOffset, header.sessionCounter);
  EncodeAnchor(start.data() + kAnchorAOffset, header.anchorA);
  EncodeAnchor(start.data() + kAnchorBOffset, header.anchorB);
  EncodeLE32(start.data() + kRecordCountOffset, header.recordCount);
  return start;
}

HRESULT DecodeFileStart(std::span<const BYTE> file, SyncAnchorState* header) noexcept {
  if (header == nullptr) return ORB_E_POINTER;
  // This one check covers the fixed offsets read below; the decode helpers get a bare pointer and
  // cannot check a length themselves.
  if (file.size() < kFileStartSize) return ORB_E_TOO_SHORT;
  const BYTE* p = file.data();
  if (DecodeGuid(p + kSignatureOffset) != kSignature) return ORB_E_WRONG_FORMAT;
  if (DecodeLE32(p + kHeaderMarkerOffset) != kHeaderMarker) return ORB_E_WRONG_FORMAT;
  SyncAnchorState h;
  h.reserved1 = DecodeLE32(p + kReserved1Offset);
  h.reserved2 = DecodeLE32(p + kReserved2Offset);
  h.status = DecodeLE32(p + kStatusOffset);
  h.reserved3 = DecodeLE32(p + kReserved3Offset);
  h.sessionCounter = DecodeLE32(p + kSessionCounterOffset);
  h.anchorA = DecodeAnchor(p + kAnchorAOffset);
  h.anchorB = DecodeAnchor(p + kAnchorBOffset);
  h.recordCount = DecodeLE32(p + kRecordCountOffset);
  *header = h;
  return S_OK;
}

HRESULT AppendRecord(const SyncItemRecord& record, std::vector<BYTE>* out) noexcept {
  if (out == nullptr) return ORB_E_POINTER;
  return Guard([&] {
    Check(CheckRecord(record));
    // Memory can run out halfway through PutRecord, with some fields already appended. Cutting
    // back to this size leaves only whole records in the vector.
    const std::size_t before = out->size();
    try {
      PutRecord(record, out);
    } catch (...) {
      out->resize(before);  // shrinking never allocates
      throw;
    }
    return S_OK;
  });
}

HRESULT DecodeRecord(std::span<const BYTE>* input, SyncItemRecord* record) noexcept {
  if (input == nullptr || record == nullptr) return ORB_E_POINTER;
  return Guard([&] {
    Reader in(*input);
    SyncItemRecord r;
    std::uint32_t marker = 0, dataLength = 0;
    if (!in.LE32(&marker)) return ORB_E_TOO_SHORT;
    // The marker is judged before the rest is read: four bytes with another value give
    // ORB_E_WRONG_FORMAT, while three bytes give ORB_E_TOO_SHORT.
    if (marker != kItemRecordMarker) return ORB_E_WRONG_FORMAT;
    if (!in.LE32(&r.flags)) return ORB_E_TOO_SHORT;
    // Masked on reading as well as on writing, so stored flags of 0x10000001 come back as
    // 0x10000000.
    r.flags &= kStoredItemFlags;
    if (!in.Text(TextCount::Units16, &r.luid)) return ORB_E_TOO_SHORT;
    if (r.luid.empty()) return ORB_E_EMPTY_LUID;
    std::span<const BYTE> data;
    // The || chain runs left to right and stops at the first failure, so its order is the field
    // order in the file.
    if (!in.Text(TextCount::Units16, &r.status) || !in.Text(TextCount::Units16, &r.secondText) ||
        !in.Text(TextCount::Units16, &r.parentLuid) || !in.LE32(&r.word2) ||
        !in.LE32(&r.word1) || !in.LE32(&dataLength) || !in.Bytes(dataLength, &data))
      return ORB_E_TOO_SHORT;
    // `data` only views the input, so the record takes its own copy. This happens before either
    // output is touched; running out of memory here leaves both as they were.
    r.data.assign(data.begin(), data.end());
    *record = std::move(r);
    *input = in.rest();
    return S_OK;
  });
}

HRESULT DecodeRecords(std::span<const BYTE> file, DWORD count,
                      std::vector<SyncItemRecord>* records) noexcept {
  if (records == nullptr) return ORB_E_POINTER;
  if (file.size() < kRecordsOffset) return ORB_E_TOO_SHORT;
  return Guard([&] {
    std::span<const BYTE> in = file.subspan(kRecordsOffset);
    // The input bounds the loop, whatever the count says: a record takes at least 30 bytes
    // (one-unit LUID, no data), so a 318-byte file fails at the second record at the latest.
    for (DWORD i = 0; i < count; ++i) {
      SyncItemRecord r;
      Check(DecodeRecord(&in, &r));
      records->push_back(std::move(r));
    }
    return S_OK;
  });
}

HRESULT EncodeStateFile(const SyncAnchorState& header, std::span<const SyncItemRecord> records,
                        std::vector<BYTE>* out) noexcept {
  if (out == nullptr) return ORB_E_POINTER;
  if (records.size() > std::numeric_limits<DWORD>::max()) return ORB_E_INVALID_ARGUMENT;
  return Guard([&] {
    // All records are checked before any byte is built, because PutRecord makes no checks of its
    // own.
    for (const SyncItemRecord& r : records) Check(CheckRecord(r));
    SyncAnchorState h = header;
    // The count in the caller's header is ignored; a count that differs from the records written
    // would make DecodeRecords stop early or run past the end.
    h.recordCount = static_cast<DWORD>(records.size());
    const FileStart start = EncodeFileStart(h);
    std::vector<BYTE> file(start.begin(), start.end());
    for (const SyncItemRecord& r : records) PutRecord(r, &file);
    *out = std::move(file);
    return S_OK;
  });
}

HRESULT DecodeStateFile(std::span<const BYTE> file, SyncAnchorState* header,
                        std::vector<SyncItemRecord>* records) noexcept {
  if (header == nullptr || records == nullptr) return ORB_E_POINTER;
  HRESULT hr = DecodeFileStart(file, header);
  if (FAILED(hr)) return hr;
  // Records are appended, so anything already in `*records` stays in front of those read here.
  return DecodeRecords(file, header->recordCount, records);
}

}  // namespace orbpim::statefile
