/*
 * Converts integers, GUIDs and counted UTF-16 text to bytes and back. The Put functions append to
 * a vector, while the Get functions take from the front of a span and move it on only when the
 * whole value was there, leaving span and output alone otherwise. Writer and Reader wrap these
 * functions with an ok_ flag that stays false after the first failure, so a run of calls has no
 * effect past the point where it went wrong.
 */
#include "platform/coding.h"

#include <limits>

namespace platform::coding {
namespace {

// N cannot be deduced and has to equal the number of bytes `encode` writes: the buffer starts
// uninitialised, and all N bytes are appended.
template <std::size_t N, class T, class Encode>
void Append(std::vector<BYTE>* dst, T v, Encode encode) {
  BYTE b[N];
  encode(b, v);
  dst->insert(dst->end(), b, b + N);
}

template <std::size_t N, class T, class Decode>
bool Take(std::span<const BYTE>* input, T* v, Decode decode) {
  // The decoders get a bare pointer and no length, so this is the check that keeps them inside the
  // input. Exactly N bytes left is enough and leaves an empty span.
  if (input->size() < N) return false;
  *v = decode(input->data());
  *input = input->subspan(N);
  return true;
}

}  // namespace

// Needs 16 writable bytes at `dst`. Data4 is copied in order while the other fields are
// little-endian, so {0C733A30-2A1C-11CE-ADE5-00AA0044773D} becomes 30 3A 73 0C 1C 2A CE 11 AD E5
// 00 AA 00 44 77 3D.
void EncodeGuid(BYTE* dst, const GUID& g) {
  EncodeLE32(dst, g.Data1);
  EncodeLE16(dst + 4, g.Data2);
  EncodeLE16(dst + 6, g.Data3);
  for (int i = 0; i < 8; ++i) dst[8 + i] = g.Data4[i];
}

GUID DecodeGuid(const BYTE* src) {
  GUID g{};
  g.Data1 = DecodeLE32(src);
  g.Data2 = DecodeLE16(src + 4);
  g.Data3 = DecodeLE16(src + 6);
  for (int i = 0; i < 8; ++i) g.Data4[i] = src[8 + i];
  return g;
}

void PutU8(std::vector<BYTE>* dst, std::uint8_t v) { dst->push_back(v); }
void PutLE16(std::vector<BYTE>* dst, std::uint16_t v) { Append<2>(dst, v, EncodeLE16); }
void PutLE32(std::vector<BYTE>* dst, std::uint32_t v) { Append<4>(dst, v, EncodeLE32); }
void PutLE64(std::vector<BYTE>* dst, std::uint64_t v) { Append<8>(dst, v, EncodeLE64); }
void PutBE16(std::vector<BYTE>* dst, std::uint16_t v) { Append<2>(dst, v, EncodeBE16); }
void PutBE32(std::vector<BYTE>* dst, std::uint32_t v) { Append<4>(dst, v, EncodeBE32); }
void PutBE64(std::vector<BYTE>* dst, std::uint64_t v) { Append<8>(dst, v, EncodeBE64); }
void PutGuid(std::vector<BYTE>* dst, const GUID& g) { Append<kGuidBytes>(dst, g, EncodeGuid); }

// `bytes` must not point into *dst itself, since a vector cannot insert a range of its own
// elements.
void PutBytes(std::vector<BYTE>* dst, std::span<const BYTE> bytes) {
  dst->insert(dst->end(), bytes.begin(), bytes.end());
}

std::size_t MaxTextUnits(TextCount count) {
  switch (count) {
    case TextCount::Units16:
      return std::numeric_limits<std::uint16_t>::max();
    case TextCount::Units32:
      return std::numeric_limits<std::uint32_t>::max();
    case TextCount::Bytes32:
      // The field counts bytes at two per unit, so the limit is 2147483647 units, or 4294967294
      // bytes, which still fits 32 bits.
      return std::numeric_limits<std::uint32_t>::max() / 2;
  }
  return 0;
}

bool PutText(std::vector<BYTE>* dst, TextCount count, std::u16string_view text) {
  // Tested before anything is appended, so a refused text leaves *dst as it was.
  if (text.size() > MaxTextUnits(count)) return false;
  // 4 is the widest count field; Units16 uses only 2 of it.
  dst->reserve(dst->size() + 4 + 2 * text.size());
  switch (count) {
    case TextCount::Units16:
      PutLE16(dst, static_cast<std::uint16_t>(text.size()));
      break;
    case TextCount::Units32:
      PutLE32(dst, static_cast<std::uint32_t>(text.size()));
      break;
    case TextCount::Bytes32:
      PutLE32(dst, static_cast<std::uint32_t>(2 * text.size()));
      break;
  }
  // No terminator is written. "AB" gives 02 00 41 00 42 00 with Units16 and 04 00 00 00 41 00 42
  // 00 with Bytes32.
  for (char16_t c : text) PutLE16(dst, static_cast<std::uint16_t>(c));
  return true;
}

bool GetU8(std::span<const BYTE>* input, std::uint8_t* v) {
  return Take<1>(input, v, [](const BYTE* p) { return p[0]; });
}
bool GetLE16(std::span<const BYTE>* input, std::uint16_t* v) { return Take<2>(input, v, DecodeLE16); }
bool GetLE32(std::span<const BYTE>* input, std::uint32_t* v) { return Take<4>(input, v, DecodeLE32); }
bool GetLE64(std::span<const BYTE>* input, std::uint64_t* v) { return Take<8>(input, v, DecodeLE64); }
bool GetBE16(std::span<const BYTE>* input, std::uint16_t* v) { return Take<2>(input, v, DecodeBE16); }
bool GetBE32(std::span<const BYTE>* input, std::uint32_t* v) { return Take<4>(input, v, DecodeBE32); }
bool GetBE64(std::span<const BYTE>* input, std::uint64_t* v) { return Take<8>(input, v, DecodeBE64); }
bool GetGuid(std::span<const BYTE>* input, GUID* g) {
  return Take<kGuidBytes>(input, g, DecodeGuid);
}

// *bytes is a view into the input, not a copy, so it is valid only as long as the underlying
// buffer.
bool GetBytes(std::span<const BYTE>* input, std::size_t count, std::span<const BYTE>* bytes) {
  if (input->size() < count) return false;
  *bytes = input->first(count);
  *input = input->subspan(count);
  return true;
}

bool GetText(std::span<const BYTE>* input, TextCount count, std::u16string* text) {
  // Works on a copy, so a count that was read but whose text is missing or malformed does not move
  // *input.
  std::span<const BYTE> in = *input;
  std::size_t units = 0;
  switch (count) {
    case TextCount::Units16: {
      std::uint16_t n = 0;
      if (!GetLE16(&in, &n)) return false;
      units = n;
      break;
    }
    case TextCount::Units32:
    case TextCount::Bytes32: {
      std::uint32_t n = 0;
      if (!GetLE32(&in, &n)) return false;
      // An odd byte count cannot hold whole UTF-16 units.
      if (count == TextCount::Bytes32 && n % 2 != 0) return false;
      units = count == TextCount::Bytes32 ? n / 2 : n;
      break;
    }
  }
  // Checked against what is left before the text is allocated: the count is not trusted.
  if (in.size() / 2 < units) return false;
  std::span<const BYTE> bytes;
  // Cannot fail: units is at most in.size() / 2. That check divides the size so that doubling a
  // large count cannot overflow first. With 5 bytes left and 2 units, 4 are taken and 1 stays.
  GetBytes(&in, 2 * units, &bytes);
  std::u16string t(units, u'\0');
  // Decoded unit by unit because the bytes need not be aligned for char16_t.
  for (std::size_t i = 0; i < units; ++i) t[i] = static_cast<char16_t>(DecodeLE16(&bytes[2 * i]));
  *text = std::move(t);
  *input = in;
  return true;
}

// ---- Writer ----

Writer& Writer::U8(std::uint8_t v) {
  if (ok_) PutU8(out_, v);
  return *this;
}
Writer& Writer::LE16(std::uint16_t v) {
  if (ok_) PutLE16(out_, v);
  return *this;
}
Writer& Writer::LE32(std::uint32_t v) {
  if (ok_) PutLE32(out_, v);
  return *this;
}
Writer& Writer::LE64(std::uint64_t v) {
  if (ok_) PutLE64(out_, v);
  return *this;
}
Writer& Writer::BE16(std::uint16_t v) {
  if (ok_) PutBE16(out_, v);
  return *this;
}
Writer& Writer::BE32(std::uint32_t v) {
  if (ok_) PutBE32(out_, v);
  return *this;
}
Writer& Writer::BE64(std::uint64_t v) {
  if (ok_) PutBE64(out_, v);
  return *this;
}
Writer& Writer::Guid(const GUID& g) {
  if (ok_) PutGuid(out_, g);
  return *this;
}
Writer& Writer::Bytes(std::span<const BYTE> bytes) {
  if (ok_) PutBytes(out_, bytes);
  return *this;
}
Writer& Writer::Text(TextCount count, std::u16string_view text) {
  // The one step here that can clear ok_, when the text is too long for its count field. Bytes
  // written earlier stay in the output.
  if (ok_) ok_ = PutText(out_, count, text);
  return *this;
}

// ---- Reader ----

template <class Get>
bool Reader::Step(Get get) {
  // A failed reader stays failed, even if a later, smaller read would fit.
  if (!ok_) return false;
  std::span<const BYTE> in = rest();
  if (!get(&in)) {
    ok_ = false;
    return false;
  }
  // The Get functions cut only from the front, so the position follows from what is left: 12 of 20
  // bytes remaining puts pos_ at 8. A failed read never gets here and leaves pos_ in place.
  pos_ = data_.size() - in.size();
  return true;
}

bool Reader::U8(std::uint8_t* v) {
  return Step([&](std::span<const BYTE>* in) { return GetU8(in, v); });
}
bool Reader::LE16(std::uint16_t* v) {
  return Step([&](std::span<const BYTE>* in) { return GetLE16(in, v); });
}
bool Reader::LE32(std::uint32_t* v) {
  return Step([&](std::span<const BYTE>* in) { return GetLE32(in, v); });
}
bool Reader::LE64(std::uint64_t* v) {
  return Step([&](std::span<const BYTE>* in) { return GetLE64(in, v); });
}
bool Reader::BE16(std::uint16_t* v) {
  return Step([&](std::span<const BYTE>* in) { return GetBE16(in, v); });
}
bool Reader::BE32(std::uint32_t* v) {
  return Step([&](std::span<const BYTE>* in) { return GetBE32(in, v); });
}
bool Reader::BE64(std::uint64_t* v) {
  return Step([&](std::span<const BYTE>* in) { return GetBE64(in, v); });
}
bool Reader::Guid(GUID* g) {
  return Step([&](std::span<const BYTE>* in) { return GetGuid(in, g); });
}
bool Reader::Bytes(std::size_t count, std::span<const BYTE>* bytes) {
  return Step([&](std::span<const BYTE>* in) { return GetBytes(in, count, bytes); });
}
bool Reader::Text(TextCount count, std::u16string* text) {
  return Step([&](std::span<const BYTE>* in) { return GetText(in, count, text); });
}
// Goes through Bytes, so skipping past the end fails like a read instead of stopping at the end.
bool Reader::Skip(std::size_t count) {
  std::span<const BYTE> skipped;
  return Bytes(count, &skipped);
}

}  // namespace platform::coding
