// The store format of a ConML phone: the binary description of a store's content formats that
// the phone sends after "SYNC: GetStoreFormat" and the PC sends with "SYNC:
// SetRemoteStoreFormat", and the 8-bit DevInf document it is rendered as for the store.
//
// Layout (all integers little-endian; the phone's data, so every length and count is checked
// against the bytes that are there):
//   text      u32 byte count n, one byte (not interpreted), n bytes of 8-bit text, no
//             terminator
//   list      u16 count, then that many entries; a count of 200 or more is refused
//   format    u8 version (not interpreted), text display name, u32 (not interpreted),
//             3 x u16 (not interpreted), list of content formats; bytes after the last
//             content format are ignored
//   content   u8 (not interpreted), text MIME type, text version, list of properties,
//             u8 (not interpreted)
//   property  u8 (not interpreted), u16 maximum size, u16 maximum occurrence, u32 (not
//             interpreted), text display name, text name, text data type, list of value
//             texts, list of parameters
//   parameter u8 (not interpreted), text display name, text name, text data type, list of
//             value texts
// The built-in formats below fill the uninterpreted fields as the phones expect them: version
// 1, the three words 0, 0, 63, a leading 1 before each content format, property and parameter
// and a closing 0 after each content format; the byte after a text's count is 4 x n for
// display names and 4 x n + 2 for every other text (its low byte); 8 zero bytes end the format.
//
// The document: every element on a line of its own ending in CR LF, no indentation, no XML
// declaration; a property's parameters all inside one PropParam element. The phone's texts
// keep their bytes (they are not converted from the phone's code page); each ends at its first
// zero byte, and XML's markup characters in it are escaped, so the document stays well-formed.
// A document never exceeds 65535 bytes: a format that would need more gives none.
//
// All functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/types.h"

namespace orbpim {

// Lists of the layout hold at most this many entries.
inline constexpr std::size_t kStoreFormatMaxListEntries = 199;
// The longest document a store format renders as, in bytes.
inline constexpr std::size_t kStoreFormatDocumentMaxBytes = 65535;

// Texts are the phone's 8-bit bytes as they stand.
struct StoreFormatParameter {
  std::string displayName;
  std::string name;
  std::string dataType;
  std::vector<std::string> values;

  bool operator==(const StoreFormatParameter&) const = default;
};

struct StoreFormatProperty {
  std::uint16_t maxSize = 0;
  std::uint16_t maxOccurrence = 0;
  std::string displayName;
  std::string name;
  std::string dataType;
  std::vector<std::string> values;
  std::vector<StoreFormatParameter> parameters;

  bool operator==(const StoreFormatProperty&) const = default;
};

struct StoreFormatContent {
  std::string mimeType;
  std::string version;
  std::vector<StoreFormatProperty> properties;

  bool operator==(const StoreFormatContent&) const = default;
};

struct StoreFormat {
  std::string displayName;
  std::vector<StoreFormatContent> formats;

  bool operator==(const StoreFormat&) const = default;
};

// The store format in the phone's answer to "SYNC: GetStoreFormat": a u32 phone result, then
// the format. S_OK with `*format` viewing the bytes after the result (into `answer`);
// ORB_E_UNEXPECTED (0x80100010) for an answer of 4 bytes or less or a result other than 0,
// with `*format` untouched. Never throws.
HRESULT StoreFormatOfAnswer(std::span<const BYTE> answer, std::span<const BYTE>* format) noexcept;

// Reads a store format (the phone's answer after its 4-byte result). S_OK with `*format`
// filled; ORB_E_UNEXPECTED (0x80100010) when a field runs past the end of `bytes` or a list
// holds 200 or more entries, or when memory runs out, with `*format` untouched;
// ORB_E_POINTER for a null `format`. Never throws.
HRESULT DecodeStoreFormat(std::span<const BYTE> bytes, StoreFormat* format) noexcept;

// The document of a decoded format, or an empty text when the format has no content format
// or its document would exceed kStoreFormatDocumentMaxBytes. Throws std::bad_alloc.
std::string RenderStoreFormatDocument(const StoreFormat& format);

// Both steps, as the store-format exchange runs them on the phone's bytes: S_OK with the
// document in `*document`; S_FALSE when the format has no content format; ORB_E_UNEXPECTED
// when the format is unusable (DecodeStoreFormat) or its document would be too long. Nothing
// is written to `*document` unless the result is S_OK. Never throws.
HRESULT StoreFormatDocument(std::span<const BYTE> bytes, std::string* document) noexcept;

// The layout of `format` with the uninterpreted fields as in the built-in formats. Texts
// longer than 4 GiB - 1 and lists longer than kStoreFormatMaxListEntries are a caller's
// error (ORB_E_INVALID_ARGUMENT is raised). Throws std::bad_alloc.
std::vector<BYTE> EncodeStoreFormat(const StoreFormat& format);

// The formats the PC sends instead of the phone's own for the contacts store (63 bytes) and
// the calendar store (1614 bytes). Built once; the spans stay valid for the process's life.
std::span<const BYTE> BuiltInContactsStoreFormat();
std::span<const BYTE> BuiltInCalendarStoreFormat();

}  // namespace orbpim
