/*
 * Converts a store's saved sync state between memory and a flat byte image: a fixed-size start
 * with signature, marker, status, anchors and record count, then that many variable-length item
 * records. Encoding checks all records before building the image in a local buffer; decoding reads
 * the start first, because its count says how many records to expect. Numbers are stored low byte
 * first and assembled byte by byte, so host byte order and struct padding never reach the file.
 * The Get readers advance the caller's span only on success.
 */
#include "access/state_file_format.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "orbpim/raise.h"
#include "orbpim/result_codes.h"

namespace orbpim::statefile {
namespace {

// A text's length prefix has 16 bits, so 65535 units is the longest text a record can carry; the
// data length has 32 bits.
constexpr std::size_t kMaxTextUnits = std::numeric_limits<std::uint16_t>::max();
constexpr std::size_t kMaxDataSize = std::numeric_limits<std::uint32_t>::max();

// The first three GUID fields go out low byte first and Data4 as it stands, 16 bytes in all.
// DecodeFileStart compares against this same encoding, so a change here makes existing files
// unreadable.
void EncodeSignature(BYTE* dst) {
  EncodeFixed32(dst, kSignature.Data1);
  EncodeFixed16(dst + 4, kSignature.Data2);
  EncodeFixed16(dst + 6, kSignature.Data3);
  std::copy_n(kSignature.Data4, 8, dst + 8);
}

// All 30 units are written, zero padding included, so the field takes 60 bytes whatever the length
// of its text.
void EncodeAnchor(BYTE* dst, const AnchorField& anchor) {
  for (std::size_t i = 0; i < kAnchorUnits; ++i) EncodeFixed16(dst + 2 * i, anchor[i]);
}

AnchorField DecodeAnchor(const BYTE* src) {
  AnchorField anchor{};
  for (std::size_t i = 0; i < kAnchorUnits; ++i) anchor[i] = DecodeFixed16(src + 2 * i);
  return anchor;
}

// Has to hold before PutRecord runs: PutCountedText writes nothing for an overlong text and
// PutRecord does not look at its result, so the missing field would shift everything after it.
bool RecordIsStorable(const SyncItemRecord& r) {
  return r.luid.size() <= kMaxTextUnits && r.status.size() <= kMaxTextUnits &&
         r.secondText.size() <= kMaxTextUnits && r.parentLuid.size() <= kMaxTextUnits &&
         r.data.size() <= kMaxDataSize;
}

// AppendRecord without the checks and the failure frame.
void PutRecord(const SyncItemRecord& r, std::vector<BYTE>* out) {
  // The constant is written, not r.marker. It is no length: a record with a one-unit LUID, empty
  // other texts and no data takes 4+4+4+2+2+2+4+4+4 = 30 bytes.
  PutFixed32(out, kItemRecordMarker);
  PutFixed32(out, r.flags & kStoredItemFlags);
  PutCountedText(out, r.luid);
  PutCountedText(out, r.status);
  PutCountedText(out, r.secondText);
  PutCountedText(out, r.parentLuid);
  // word2 precedes word1, the reverse of the struct. DecodeRecord reads them in the same order, so
  // both sides must change together.
  PutFixed32(out, r.word2);
  PutFixed32(out, r.word1);
  PutFixed32(out, static_cast<std::uint32_t>(r.data.size()));
  out->insert(out->end(), r.data.begin(), r.data.end());
}

HRESULT CheckRecord(const SyncItemRecord& r) {
  // DecodeRecord refuses an empty LUID too, so writing one would produce a file that cannot be
  // read back.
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

// The array starts zeroed, so any byte that no field covers goes out as zero.
FileStart EncodeFileStart(const SyncAnchorState& header) {
  FileStart start{};
  EncodeSignature(start.data() + kSignatureOffset);
  EncodeFixed32(start.data() + kHeaderMarkerOffset, kHeaderMarker);
  EncodeFixed32(start.data() + kVersionOffset, kFormatVersion);
  EncodeFixed32(start.data() + kReserved1Offset, header.reserved1);
  EncodeFixed32(start.data() + kReserved2Offset, header.reserved2);
  EncodeFixed32(start.data() + kStatusOffset, header.status);
  EncodeFixed32(start.data() + kReserved3Offset, header.reserved3);
  EncodeFixed32(start.data() + kSessionCounterOffset, header.sessionCounter);
  EncodeAnchor(start.data() + kAnchorAOffset, header.anchorA);
  EncodeAnchor(start.data() + kAnchorBOffset, header.anchorB);
  EncodeFixed32(start.data() + kRecordCountOffset, header.recordCount);
  return start;
}

HRESULT DecodeFileStart(std::span<const BYTE> file, SyncAnchorState* header) noexcept {
  if (header == nullptr) return ORB_E_POINTER;
  // The size check comes first because every read below uses a fixed offset without a bounds check
  // of its own.
  if (file.size() < kFileStartSize) return ORB_E_TOO_SHORT;
  const BYTE* p = file.data();
  BYTE signature[16];
  EncodeSignature(signature);
  if (!std::equal(signature, signature + 16, p + kSignatureOffset)) return ORB_E_WRONG_FORMAT;
  if (DecodeFixed32(p + kHeaderMarkerOffset) != kHeaderMarker) return ORB_E_WRONG_FORMAT;
  // Fields are gathered in a local, so *header keeps its old value when a check above fails.
  SyncAnchorState h;
  h.reserved1 = DecodeFixed32(p + kReserved1Offset);
  h.reserved2 = DecodeFixed32(p + kReserved2Offset);
  h.status = DecodeFixed32(p + kStatusOffset);
  h.reserved3 = DecodeFixed32(p + kReserved3Offset);
  h.sessionCounter = DecodeFixed32(p + kSessionCounterOffset);
  h.anchorA = DecodeAnchor(p + kAnchorAOffset);
  h.anchorB = DecodeAnchor(p + kAnchorBOffset);
  h.recordCount = DecodeFixed32(p + kRecordCountOffset);
  *header = h;
  return S_OK;
}

HRESULT AppendRecord(const SyncItemRecord& record, std::vector<BYTE>* out) noexcept {
  if (out == nullptr) return ORB_E_POINTER;
  return Guard([&] {
    Check(CheckRecord(record));
    const std::size_t before = out->size();
    // Growing the vector can throw in the middle of a record. Cutting back to the old size keeps
    // *out a sequence of whole records.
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
    // Works on a copy of the span and a local record; both out values change only at the end, so
    // after a failure the caller still stands at the start of the bad record.
    std::span<const BYTE> in = *input;
    SyncItemRecord r;
    std::uint32_t marker = 0, dataLength = 0;
    if (!GetFixed32(&in, &marker)) return ORB_E_TOO_SHORT;
    if (marker != kItemRecordMarker) return ORB_E_WRONG_FORMAT;
    if (!GetFixed32(&in, &r.flags)) return ORB_E_TOO_SHORT;
    r.flags &= kStoredItemFlags;
    if (!GetCountedText(&in, &r.luid)) return ORB_E_TOO_SHORT;
    if (r.luid.empty()) return ORB_E_EMPTY_LUID;
    if (!GetCountedText(&in, &r.status) || !GetCountedText(&in, &r.secondText) ||
        !GetCountedText(&in, &r.parentLuid) || !GetFixed32(&in, &r.word2) ||
        !GetFixed32(&in, &r.word1) || !GetFixed32(&in, &dataLength))
      return ORB_E_TOO_SHORT;
    std::span<const BYTE> data;
    // The stored length is compared with the bytes left before anything is allocated, so a damaged
    // length ends in ORB_E_TOO_SHORT and not in a huge allocation.
    if (!GetBytes(&in, dataLength, &data)) return ORB_E_TOO_SHORT;
    r.data.assign(data.begin(), data.end());
    *record = std::move(r);
    *input = in;
    return S_OK;
  });
}

// Appends to *records without clearing it; records decoded before a failing one stay there. The
// count is not used to reserve memory, so one that is too large simply fails at the first record
// that is not there.
HRESULT DecodeRecords(std::span<const BYTE> file, DWORD count,
                      std::vector<SyncItemRecord>* records) noexcept {
  if (records == nullptr) return ORB_E_POINTER;
  if (file.size() < kRecordsOffset) return ORB_E_TOO_SHORT;
  return Guard([&] {
    std::span<const BYTE> in = file.subspan(kRecordsOffset);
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
    // Checking everything first lets the second loop use PutRecord directly, without a check for
    // each record.
    for (const SyncItemRecord& r : records) Check(CheckRecord(r));
    SyncAnchorState h = header;
    // The count comes from the span, whatever the caller's header says, so it matches the records
    // that follow.
    h.recordCount = static_cast<DWORD>(records.size());
    const FileStart start = EncodeFileStart(h);
    std::vector<BYTE> file(start.begin(), start.end());
    // Records start right behind the start block, so kRecordsOffset, where DecodeRecords begins,
    // must equal the size of FileStart.
    for (const SyncItemRecord& r : records) PutRecord(r, &file);
    *out = std::move(file);
    return S_OK;
  });
}

// The header is already filled in when a record fails to decode, so callers must go by the result
// and not by the header.
HRESULT DecodeStateFile(std::span<const BYTE> file, SyncAnchorState* header,
                        std::vector<SyncItemRecord>* records) noexcept {
  if (header == nullptr || records == nullptr) return ORB_E_POINTER;
  HRESULT hr = DecodeFileStart(file, header);
  if (FAILED(hr)) return hr;
  return DecodeRecords(file, header->recordCount, records);
}

void EncodeFixed16(BYTE* dst, std::uint16_t value) {
  dst[0] = static_cast<BYTE>(value);
  dst[1] = static_cast<BYTE>(value >> 8);
}

// 0x12345678 is stored as 78 56 34 12.
void EncodeFixed32(BYTE* dst, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) dst[i] = static_cast<BYTE>(value >> (8 * i));
}

std::uint16_t DecodeFixed16(const BYTE* src) {
  return static_cast<std::uint16_t>(src[0] | (src[1] << 8));
}

// Each byte is widened to unsigned before the shift; as a plain int, a top byte of 0x80 or more
// shifted by 24 would reach the sign bit.
std::uint32_t DecodeFixed32(const BYTE* src) {
  return static_cast<std::uint32_t>(src[0]) | (static_cast<std::uint32_t>(src[1]) << 8) |
         (static_cast<std::uint32_t>(src[2]) << 16) | (static_cast<std::uint32_t>(src[3]) << 24);
}

void PutFixed16(std::vector<BYTE>* dst, std::uint16_t value) {
  BYTE b[2];
  EncodeFixed16(b, value);
  dst->insert(dst->end(), b, b + 2);
}

void PutFixed32(std::vector<BYTE>* dst, std::uint32_t value) {
  BYTE b[4];
  EncodeFixed32(b, value);
  dst->insert(dst->end(), b, b + 4);
}

// The prefix counts UTF-16 units, not bytes, and no terminator follows: u"AB" becomes 02 00 41 00
// 42 00.
bool PutCountedText(std::vector<BYTE>* dst, std::u16string_view text) {
  if (text.size() > kMaxTextUnits) return false;
  // The only allocation happens here, before the count is written, so a failure leaves dst
  // unchanged.
  dst->reserve(dst->size() + 2 + 2 * text.size());
  PutFixed16(dst, static_cast<std::uint16_t>(text.size()));
  for (char16_t c : text) PutFixed16(dst, static_cast<std::uint16_t>(c));
  return true;
}

bool GetFixed16(std::span<const BYTE>* input, std::uint16_t* value) {
  if (input->size() < 2) return false;
  *value = DecodeFixed16(input->data());
  *input = input->subspan(2);
  return true;
}

bool GetFixed32(std::span<const BYTE>* input, std::uint32_t* value) {
  if (input->size() < 4) return false;
  *value = DecodeFixed32(input->data());
  *input = input->subspan(4);
  return true;
}

bool GetCountedText(std::span<const BYTE>* input, std::u16string* text) {
  // Reading through a copy means that a count whose units are cut off leaves *input in front of
  // the count.
  std::span<const BYTE> in = *input;
  std::uint16_t count = 0;
  std::span<const BYTE> units;
  // The count is widened before doubling: 65535 units need 131070 bytes, more than 16 bits can
  // hold.
  if (!GetFixed16(&in, &count) || !GetBytes(&in, std::size_t{count} * 2, &units)) return false;
  std::u16string t(count, u'\0');
  for (std::size_t i = 0; i < count; ++i)
    t[i] = static_cast<char16_t>(DecodeFixed16(&units[2 * i]));
  *text = std::move(t);
  *input = in;
  return true;
}

// *bytes is a view into the input, not a copy, and is valid only while the underlying buffer
// lives.
bool GetBytes(std::span<const BYTE>* input, std::size_t count, std::span<const BYTE>* bytes) {
  if (input->size() < count) return false;
  *bytes = input->first(count);
  *input = input->subspan(count);
  return true;
}

}  // namespace orbpim::statefile
