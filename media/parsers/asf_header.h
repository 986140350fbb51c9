// A reader of the attributes in the header of an ASF file (Windows Media audio and video),
// shaped like the metadata editor's header-info interface the WMA extractor asks: attributes
// by name on a stream, their indices, an attribute by index.
//
// Layout (every integer little-endian, every text UTF-16LE; an object is a 16-byte GUID, a
// u64 size of the whole object, its body):
//
//   Header object 75B22630-668E-11CF-A6D9-00AA0062CE6C: u32 object count, u8, u8 reserved,
//     then the header objects:
//   File properties 8CABDCA1-A947-11CF-8EE4-00C00C205365: GUID file id, u64 file size, u64
//     creation time, u64 packet count, u64 play duration (100 ns), u64 send duration, u64
//     preroll (ms), ...
//   Content description 75B22633-668E-11CF-A6D9-00AA0062CE6C: u16 byte lengths of title,
//     author, copyright, description and rating, then the five texts.
//   Extended content description D2D0A440-E307-11D2-97F0-00A0C95EA850: u16 count, per
//     descriptor: u16 name bytes, name, u16 value type, u16 value bytes, value.
//   Header extension 5FBF03B5-A92E-11CF-8EE3-00C00C205365: GUID, u16 reserved, u32 data
//     size, then objects, among them
//     Metadata C5F8CBEA-5BAF-4877-8467-AA8C44FA4CCA and
//     Metadata library 44231C94-9498-49D1-A141-1D134E457054: u16 count, per record: u16
//       language (reserved in Metadata), u16 stream, u16 name bytes, u16 value type, u32
//       value bytes, name, value.
//
// Value types: 0 text, 1 bytes, 2 BOOL (u32 or u16), 3 u32, 4 u64, 5 u16, 6 GUID.
// "Duration" is the play duration less the preroll, in 100-ns units, as the editor gives it.
// Texts end at their first NUL unit. Hostile bytes: objects that do not fit end the read with
// what was read so far; nothing is read past the bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/types.h"

namespace orbpim {

inline constexpr WORD kAsfTypeText = 0;
inline constexpr WORD kAsfTypeBytes = 1;
inline constexpr WORD kAsfTypeBool = 2;
inline constexpr WORD kAsfTypeDword = 3;
inline constexpr WORD kAsfTypeQword = 4;
inline constexpr WORD kAsfTypeWord = 5;
inline constexpr WORD kAsfTypeGuid = 6;

struct AsfAttribute {
  WORD stream = 0;
  std::u16string name;
  WORD type = kAsfTypeText;
  std::vector<BYTE> value;  // the value as stored (texts UTF-16LE)

  // The value as text: a text up to its first NUL, a number in decimal; empty otherwise.
  std::u16string Text() const;
  // The value as a number (types 2 to 5); nullopt otherwise.
  std::optional<std::uint64_t> Number() const;
};

class CAsfHeaderInfo {
 public:
  // Reads the header object at the front of `bytes` (copies what it keeps). False when the
  // bytes do not start with an ASF header object; true with the attributes read so far when
  // the header is cut off or malformed further on.
  bool Open(std::span<const BYTE> bytes);

  // The first attribute `name` of `stream`; null when there is none.
  const AsfAttribute* GetAttributeByName(WORD stream, std::u16string_view name) const;
  // The indices of the attributes `name` on `stream`, or on any stream for kAnyStream.
  static constexpr WORD kAnyStream = 0xFFFF;
  std::vector<std::size_t> GetAttributeIndices(WORD stream, std::u16string_view name) const;
  // Null for an index past the last.
  const AsfAttribute* GetAttributeByIndex(std::size_t index) const;
  std::size_t GetAttributeCount() const { return attributes_.size(); }

 private:
  void ReadObjects(std::span<const BYTE> objects, int depth);
  void ReadObject(const GUID& id, std::span<const BYTE> body, int depth);
  void Add(WORD stream, std::u16string name, WORD type, std::span<const BYTE> value);

  std::vector<AsfAttribute> attributes_;
};

}  // namespace orbpim
