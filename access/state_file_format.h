// The byte layout of a store state file, and pure functions that read and write it over
// byte spans. The file access class does the file handling; nothing here touches a file.
//
// All numbers are little-endian.
//
//   offset size  field
//        0   16  signature: {FC3352CC-2CE9-4818-AFE3-36301A394006} in binary form
//                (u32, u16, u16 little-endian, then the eight last bytes as they stand)
//       16    4  header marker, 48
//       20    4  format version, 1 (written as 1, not checked when read)
//       24    4  reserved word 1
//       28    4  reserved word 2
//       32    4  last session status: 200 ended well, 201 next session is a slow sync
//       36    4  reserved word 3
//       40    4  session counter
//       44   60  anchor A: UTF-16 text, zero-filled
//      104   60  anchor B: UTF-16 text, zero-filled
//      164    4  record count
//      168  120  reserved, zero
//      288       records, one after another:
//
//   u32 marker (48) | u32 flags (only 0x10000000, folder, is kept) | text LUID |
//   text status | text second text | text parent LUID | u32 word 2 | u32 word 1 |
//   u32 data length | data bytes
//
// where a text is a u16 count of UTF-16 code units followed by the units, no terminator
// (platform/coding.h, TextCount::Units16); count 0 is the empty (or missing) text. Note word 2 comes before word 1.
//
// Readers take hostile input: every length is checked against the bytes that are really
// there before anything is allocated or copied.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "access/store_records.h"
#include "platform/guid.h"
#include "platform/types.h"

namespace orbpim::statefile {

inline constexpr GUID kSignature = platform::MakeGuid("{FC3352CC-2CE9-4818-AFE3-36301A394006}");

inline constexpr std::size_t kSignatureOffset = 0;
inline constexpr std::size_t kHeaderMarkerOffset = 16;
inline constexpr std::size_t kVersionOffset = 20;
inline constexpr std::size_t kReserved1Offset = 24;
inline constexpr std::size_t kReserved2Offset = 28;
inline constexpr std::size_t kStatusOffset = 32;
inline constexpr std::size_t kReserved3Offset = 36;
inline constexpr std::size_t kSessionCounterOffset = 40;
inline constexpr std::size_t kAnchorAOffset = 44;
inline constexpr std::size_t kAnchorBOffset = 104;
inline constexpr std::size_t kAnchorSize = 60;
inline constexpr std::size_t kRecordCountOffset = 164;
inline constexpr std::size_t kReservedTailOffset = 168;
// The fixed start of every file (signature and header); records follow it.
inline constexpr std::size_t kFileStartSize = 288;
inline constexpr std::size_t kRecordsOffset = kFileStartSize;

inline constexpr DWORD kHeaderMarker = 48;
inline constexpr DWORD kFormatVersion = 1;
inline constexpr std::u16string_view kNewFileAnchor = u"20050202T000000Z";

static_assert(kAnchorSize == kAnchorUnits * 2);
static_assert(kAnchorBOffset + kAnchorSize == kRecordCountOffset);

using FileStart = std::array<BYTE, kFileStartSize>;

// The header of a new file: status 201, counter 0, anchor A "20050202T000000Z", no records,
// everything else 0.
SyncAnchorState NewFileHeader();

// Signature, `header` (with marker 48 and version 1) and the zero tail: bytes 0 to 287.
FileStart EncodeFileStart(const SyncAnchorState& header);

// Reads the header from the start of `file`. S_OK; ORB_E_TOO_SHORT (0x8040000C) for fewer
// than 288 bytes; ORB_E_WRONG_FORMAT (0x80400009) for another signature or a header marker
// other than 48. `*header` is changed only on success.
HRESULT DecodeFileStart(std::span<const BYTE> file, SyncAnchorState* header) noexcept;

// Appends one record in its file form to `*out` (marker 48, only the stored flag bits).
// ORB_E_EMPTY_LUID (0x80700531) for an empty LUID and ORB_E_INVALID_ARGUMENT (0x80100013)
// for a text of more than 65535 units or data longer than a u32 can count: such a record
// could not be read back, so nothing is appended. ORB_E_UNEXPECTED (0x80100010) when memory
// runs out.
HRESULT AppendRecord(const SyncItemRecord& record, std::vector<BYTE>* out) noexcept;

// Reads one record from the front of `*input` and moves `*input` past it. S_OK;
// ORB_E_WRONG_FORMAT for a marker other than 48; ORB_E_EMPTY_LUID for an empty LUID;
// ORB_E_TOO_SHORT when the record (a field, a text or its data) runs past the end of the
// input. On failure `*input` and `*record` are unchanged.
HRESULT DecodeRecord(std::span<const BYTE>* input, SyncItemRecord* record) noexcept;

// Reads `count` records from offset 288 of `file`, appending each to `*records`. S_OK, or
// the first failure of DecodeRecord (ORB_E_TOO_SHORT also for a file shorter than 288
// bytes); the records read before a failure stay appended. Bytes after the last record are
// ignored. The count is never trusted for allocation.
HRESULT DecodeRecords(std::span<const BYTE> file, DWORD count,
                      std::vector<SyncItemRecord>* records) noexcept;

// A whole file: EncodeFileStart of `header` with its record count set to records.size(),
// then every record. On failure (as AppendRecord) `*out` is unchanged.
HRESULT EncodeStateFile(const SyncAnchorState& header, std::span<const SyncItemRecord> records,
                        std::vector<BYTE>* out) noexcept;

// A whole file: DecodeFileStart, then DecodeRecords of the header's record count. On a
// header failure neither output changes; on a record failure `*header` is filled and
// `*records` holds what was read before it.
HRESULT DecodeStateFile(std::span<const BYTE> file, SyncAnchorState* header,
                        std::vector<SyncItemRecord>* records) noexcept;

}  // namespace orbpim::statefile
