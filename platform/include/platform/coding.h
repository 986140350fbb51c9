// Byte coding for files and wire formats: fixed-width integers in either byte order, counted
// UTF-16 texts, the binary GUID, over byte spans. Every format of the project that stores or
// sends binary fields is made of these, so a length is checked in one place.
//
// Three levels, all pure and thread-safe (no state beyond the objects a caller owns):
//   Encode.../Decode...  in place at a pointer: the caller guarantees the width (fixed
//                        layouts whose size the caller's own array type proves).
//   Put.../Get...        append to a byte vector / consume from the front of a span. A Get
//                        that does not fit returns false and consumes nothing.
//   Writer / Reader      the same as objects with a position: a failed read or an unwritable
//                        text makes the object fail, and it stays failed (later calls do
//                        nothing and return false), so a chain of calls needs one check.
// Nothing here throws but std::bad_alloc from a growing vector or text. Nothing reads or
// writes past the span it was given; lengths read from the data are checked against the
// bytes that remain before anything is allocated for them.
//
// Counted texts (TextCount): a count, then the text's UTF-16 code units, each little-endian,
// no terminator:
//   Units16  u16 count of code units (at most 65535 units)
//   Units32  u32 count of code units
//   Bytes32  u32 count of bytes, twice the units (an odd count is malformed)
// All counts are little-endian.
//
// GUID (16 bytes, the Windows layout): Data1 as LE u32, Data2 and Data3 as LE u16, Data4's
// eight bytes as they are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/types.h"

namespace platform::coding {

enum class TextCount : std::uint8_t { Units16, Units32, Bytes32 };

inline constexpr std::size_t kGuidBytes = 16;

// ---- In place: `dst` / `src` must hold the width's bytes ----------------------------------

constexpr void EncodeLE16(BYTE* dst, std::uint16_t v) {
  dst[0] = static_cast<BYTE>(v);
  dst[1] = static_cast<BYTE>(v >> 8);
}
constexpr void EncodeLE32(BYTE* dst, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) dst[i] = static_cast<BYTE>(v >> (8 * i));
}
constexpr void EncodeLE64(BYTE* dst, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) dst[i] = static_cast<BYTE>(v >> (8 * i));
}
constexpr void EncodeBE16(BYTE* dst, std::uint16_t v) {
  dst[0] = static_cast<BYTE>(v >> 8);
  dst[1] = static_cast<BYTE>(v);
}
constexpr void EncodeBE32(BYTE* dst, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) dst[i] = static_cast<BYTE>(v >> (8 * (3 - i)));
}
constexpr void EncodeBE64(BYTE* dst, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) dst[i] = static_cast<BYTE>(v >> (8 * (7 - i)));
}

constexpr std::uint16_t DecodeLE16(const BYTE* src) {
  return static_cast<std::uint16_t>(src[0] | (src[1] << 8));
}
constexpr std::uint32_t DecodeLE32(const BYTE* src) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | src[i];
  return v;
}
constexpr std::uint64_t DecodeLE64(const BYTE* src) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | src[i];
  return v;
}
constexpr std::uint16_t DecodeBE16(const BYTE* src) {
  return static_cast<std::uint16_t>((src[0] << 8) | src[1]);
}
constexpr std::uint32_t DecodeBE32(const BYTE* src) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | src[i];
  return v;
}
constexpr std::uint64_t DecodeBE64(const BYTE* src) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | src[i];
  return v;
}

// The 16 bytes of `g` at `dst` / a GUID from the 16 bytes at `src`.
void EncodeGuid(BYTE* dst, const GUID& g);
GUID DecodeGuid(const BYTE* src);

// ---- Appending to a vector ----------------------------------------------------------------

void PutU8(std::vector<BYTE>* dst, std::uint8_t v);
void PutLE16(std::vector<BYTE>* dst, std::uint16_t v);
void PutLE32(std::vector<BYTE>* dst, std::uint32_t v);
void PutLE64(std::vector<BYTE>* dst, std::uint64_t v);
void PutBE16(std::vector<BYTE>* dst, std::uint16_t v);
void PutBE32(std::vector<BYTE>* dst, std::uint32_t v);
void PutBE64(std::vector<BYTE>* dst, std::uint64_t v);
void PutGuid(std::vector<BYTE>* dst, const GUID& g);
void PutBytes(std::vector<BYTE>* dst, std::span<const BYTE> bytes);
// The largest text `count` can carry, in code units.
std::size_t MaxTextUnits(TextCount count);
// False, with nothing appended, when the text is longer than MaxTextUnits(count).
bool PutText(std::vector<BYTE>* dst, TextCount count, std::u16string_view text);

// ---- Consuming from the front of a span ---------------------------------------------------
// Each returns false and leaves `*input` and the output as they were when the field does not
// fit in `*input` (or, for a text, when its count is malformed).

bool GetU8(std::span<const BYTE>* input, std::uint8_t* v);
bool GetLE16(std::span<const BYTE>* input, std::uint16_t* v);
bool GetLE32(std::span<const BYTE>* input, std::uint32_t* v);
bool GetLE64(std::span<const BYTE>* input, std::uint64_t* v);
bool GetBE16(std::span<const BYTE>* input, std::uint16_t* v);
bool GetBE32(std::span<const BYTE>* input, std::uint32_t* v);
bool GetBE64(std::span<const BYTE>* input, std::uint64_t* v);
bool GetGuid(std::span<const BYTE>* input, GUID* g);
// A view of the next `count` bytes (into the same memory as `*input`).
bool GetBytes(std::span<const BYTE>* input, std::size_t count, std::span<const BYTE>* bytes);
bool GetText(std::span<const BYTE>* input, TextCount count, std::u16string* text);

// ---- Objects ------------------------------------------------------------------------------

// Appends to a vector the caller owns (and keeps alive while the writer is used). Fails, and
// stays failed, when a text is too long for its count; what was appended before stays.
class Writer {
 public:
  explicit Writer(std::vector<BYTE>* out) : out_(out) {}

  Writer& U8(std::uint8_t v);
  Writer& LE16(std::uint16_t v);
  Writer& LE32(std::uint32_t v);
  Writer& LE64(std::uint64_t v);
  Writer& BE16(std::uint16_t v);
  Writer& BE32(std::uint32_t v);
  Writer& BE64(std::uint64_t v);
  Writer& Guid(const GUID& g);
  Writer& Bytes(std::span<const BYTE> bytes);
  Writer& Text(TextCount count, std::u16string_view text);

  bool ok() const { return ok_; }
  // Bytes in the vector (including what was there before the writer).
  std::size_t size() const { return out_->size(); }

 private:
  std::vector<BYTE>* out_;
  bool ok_ = true;
};

// Reads a span the caller keeps alive, from its start. A field that does not fit (or a text
// with a malformed count) fails the reader: that getter and every later one return false,
// leave their output unchanged and do not move the position.
class Reader {
 public:
  explicit Reader(std::span<const BYTE> data) : data_(data) {}

  bool U8(std::uint8_t* v);
  bool LE16(std::uint16_t* v);
  bool LE32(std::uint32_t* v);
  bool LE64(std::uint64_t* v);
  bool BE16(std::uint16_t* v);
  bool BE32(std::uint32_t* v);
  bool BE64(std::uint64_t* v);
  bool Guid(GUID* g);
  // A view of the next `count` bytes, into the reader's span.
  bool Bytes(std::size_t count, std::span<const BYTE>* bytes);
  bool Text(TextCount count, std::u16string* text);
  bool Skip(std::size_t count);

  // Fails the reader from outside, for a field that fits but is not acceptable.
  void Fail() { ok_ = false; }

  bool ok() const { return ok_; }
  std::size_t position() const { return pos_; }
  std::size_t remaining() const { return data_.size() - pos_; }
  std::span<const BYTE> rest() const { return data_.subspan(pos_); }
  // Not failed and every byte read.
  bool Done() const { return ok_ && pos_ == data_.size(); }

 private:
  // Runs `get` on the rest; on success moves the position past what it consumed.
  template <class Get>
  bool Step(Get get);

  std::span<const BYTE> data_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

}  // namespace platform::coding
