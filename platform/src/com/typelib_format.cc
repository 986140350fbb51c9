/*
 * Converts a type library between the Library structure and a flat little-endian byte form. Encode
 * writes a header, the library's own fields and then the interfaces, records and coclasses, each
 * group preceded by its count; the Read functions take the fields back in exactly that order, so a
 * change on one side must be made on the other. Decode accepts data only if the header matches,
 * the body is used up to the last byte and Check finds no problem. Check describes the first
 * problem it meets and returns an empty string for a valid library. Encode does not call Check, so
 * a library that breaks its rules can be written but not read back.
 */
#include "typelib_format.h"

#include <cstring>
#include <stdexcept>

#include "platform/coding.h"

namespace platform::typelib {
namespace {

using coding::TextCount;

// ---- writing ----

void PutStr(coding::Writer& out, const std::u16string& s) { out.Text(TextCount::Units32, s); }

// ---- reading: every read checks the bytes that remain ----

class Reader : public coding::Reader {
 public:
  using coding::Reader::Reader;

  bool U16(std::uint16_t& v) { return LE16(&v); }
  bool U32(std::uint32_t& v) { return LE32(&v); }
  bool Guid(GUID& g) { return coding::Reader::Guid(&g); }
  bool Str(std::u16string& s) { return Text(TextCount::Units32, &s); }
  // A member count: at most kMaxMembers (counts of the top-level groups are not bounded
  // here; their loops end when the data do).
  bool Count(std::uint32_t& n, bool bounded = true) {
    return U32(n) && (!bounded || n <= kMaxMembers);
  }
};

bool ReadParam(Reader& r, Param& p) { return r.Str(p.name) && r.Str(p.type) && r.U16(p.flags); }

// Like the other Read functions, returns false at the first failed read and leaves the item partly
// filled; Decode then drops the whole library.
bool ReadMethod(Reader& r, Method& m) {
  std::uint32_t n = 0;
  if (!r.Str(m.name) || !r.Str(m.help) || !r.Str(m.returnType) || !r.Count(n)) return false;
  // Items are added one at a time instead of reserving n up front, so a large count without data
  // behind it costs little memory.
  for (std::uint32_t i = 0; i < n; ++i)
    if (!ReadParam(r, m.params.emplace_back())) return false;
  return true;
}

bool ReadInterface(Reader& r, Interface& itf) {
  std::uint32_t n = 0;
  if (!r.Str(itf.name) || !r.Guid(itf.iid) || !r.Guid(itf.parent) || !r.U16(itf.flags) ||
      !r.Str(itf.help) || !r.U16(itf.firstSlot) || !r.Count(n))
    return false;
  for (std::uint32_t i = 0; i < n; ++i)
    if (!ReadMethod(r, itf.methods.emplace_back())) return false;
  return true;
}

bool ReadRecord(Reader& r, Record& rec) {
  std::uint32_t n = 0;
  if (!r.Str(rec.name) || !r.Str(rec.help) || !r.U32(rec.size) || !r.Count(n)) return false;
  for (std::uint32_t i = 0; i < n; ++i) {
    Field& f = rec.fields.emplace_back();
    if (!r.Str(f.name) || !r.Str(f.type) || !r.U32(f.offset) || !r.U32(f.size)) return false;
  }
  return true;
}

bool ReadCoclass(Reader& r, Coclass& co) {
  std::uint32_t n = 0;
  if (!r.Str(co.name) || !r.Guid(co.clsid) || !r.U16(co.flags) || !r.Str(co.help) || !r.Count(n))
    return false;
  for (std::uint32_t i = 0; i < n; ++i) {
    Implemented& impl = co.interfaces.emplace_back();
    if (!r.Guid(impl.iid) || !r.U16(impl.flags)) return false;
  }
  return true;
}

// Reads one top-level group: a count, then that many items through `read`. The count has no limit,
// but each item takes bytes from the reader, so a count of 4 billion over a short body fails as
// soon as the bytes run out.
template <class T, class F>
bool ReadGroup(Reader& r, std::vector<T>& items, F read) {
  std::uint32_t n = 0;
  if (!r.Count(n, false)) return false;
  for (std::uint32_t i = 0; i < n; ++i)
    if (!read(r, items.emplace_back())) return false;
  return true;
}

// A NUL inside a text would end it early for a caller that reads it as a NUL-terminated string.
// Text may be empty; Name may not.
bool Text(const std::u16string& s) { return s.find(u'\0') == std::u16string::npos; }
bool Name(const std::u16string& s) { return !s.empty() && Text(s); }

// Builds the position part of a message; indexes are zero-based, as in "interface 0, method 2: too
// many parameters".
std::string At(const char* what, std::size_t index) {
  return std::string(what) + " " + std::to_string(index);
}

}  // namespace

// Works on a library built in memory as well as on a decoded one, so it repeats the member limits
// that Reader::Count has already applied to decoded data.
std::string Check(const Library& lib) {
  if (!Name(lib.name)) return "library: empty name or NUL in name";
  if (!Text(lib.help)) return "library: NUL in help string";
  if (lib.syskind > kMaxSysKind) return "library: unknown system kind";
  for (std::size_t i = 0; i < lib.interfaces.size(); ++i) {
    const Interface& itf = lib.interfaces[i];
    if (!Name(itf.name) || !Text(itf.help)) return At("interface", i) + ": bad name or help string";
    // The second test bounds the slots: the last method has slot firstSlot + size - 1, which may
    // be at most kMaxMembers. The sum is made in size_t so that it does not wrap at 16 bits.
    if (itf.methods.size() > kMaxMembers ||
        std::size_t{itf.firstSlot} + itf.methods.size() > kMaxMembers + 1)
      return At("interface", i) + ": too many methods";
    for (std::size_t j = 0; j < itf.methods.size(); ++j) {
      const Method& m = itf.methods[j];
      if (!Name(m.name) || !Text(m.help) || !Text(m.returnType))
        return At("interface", i) + ", " + At("method", j) + ": bad name, help string or type";
      if (m.params.size() > kMaxMembers)
        return At("interface", i) + ", " + At("method", j) + ": too many parameters";
      for (std::size_t k = 0; k < m.params.size(); ++k)
        if (!Name(m.params[k].name) || !Text(m.params[k].type))
          return At("interface", i) + ", " + At("method", j) + ", " + At("parameter", k) +
                 ": bad name or type";
    }
  }
  for (std::size_t i = 0; i < lib.records.size(); ++i) {
    const Record& rec = lib.records[i];
    if (!Name(rec.name) || !Text(rec.help)) return At("record", i) + ": bad name or help string";
    if (rec.fields.size() > kMaxMembers) return At("record", i) + ": too many fields";
    for (std::size_t j = 0; j < rec.fields.size(); ++j) {
      const Field& f = rec.fields[j];
      if (!Name(f.name) || !Text(f.type))
        return At("record", i) + ", " + At("field", j) + ": bad name or type";
      // Added in 64 bits, because offset 0xFFFFFFFC with size 8 would wrap to 4 in 32 bits and
      // pass. A field may end exactly at the record's end: offset 8 and size 8 fit a record of 16.
      if (std::uint64_t{f.offset} + f.size > rec.size)
        return At("record", i) + ", " + At("field", j) + ": lies outside the record";
    }
  }
  for (std::size_t i = 0; i < lib.coclasses.size(); ++i) {
    const Coclass& co = lib.coclasses[i];
    if (!Name(co.name) || !Text(co.help)) return At("coclass", i) + ": bad name or help string";
    if (co.interfaces.size() > kMaxMembers) return At("coclass", i) + ": too many interfaces";
  }
  return {};
}

// The caller should run Check first. Throws std::length_error if the writer reports a failure.
std::vector<std::byte> Encode(const Library& lib) {
  std::vector<BYTE> bytes;
  coding::Writer out(&bytes);
  out.Bytes(kMagic).LE16(kFormatVersion).LE16(0).LE32(0);  // body size, patched below

  PutStr(out, lib.name);
  out.Guid(lib.libid);
  out.LE16(lib.major);
  out.LE16(lib.minor);
  out.LE32(lib.lcid);
  out.LE32(lib.syskind);
  out.LE16(lib.flags);
  PutStr(out, lib.help);

  out.LE32(static_cast<std::uint32_t>(lib.interfaces.size()));
  for (const Interface& itf : lib.interfaces) {
    PutStr(out, itf.name);
    out.Guid(itf.iid);
    out.Guid(itf.parent);
    out.LE16(itf.flags);
    PutStr(out, itf.help);
    out.LE16(itf.firstSlot);
    out.LE32(static_cast<std::uint32_t>(itf.methods.size()));
    for (const Method& m : itf.methods) {
      PutStr(out, m.name);
      PutStr(out, m.help);
      PutStr(out, m.returnType);
      out.LE32(static_cast<std::uint32_t>(m.params.size()));
      for (const Param& p : m.params) {
        PutStr(out, p.name);
        PutStr(out, p.type);
        out.LE16(p.flags);
      }
    }
  }
  out.LE32(static_cast<std::uint32_t>(lib.records.size()));
  for (const Record& rec : lib.records) {
    PutStr(out, rec.name);
    PutStr(out, rec.help);
    out.LE32(rec.size);
    out.LE32(static_cast<std::uint32_t>(rec.fields.size()));
    for (const Field& f : rec.fields) {
      PutStr(out, f.name);
      PutStr(out, f.type);
      out.LE32(f.offset);
      out.LE32(f.size);
    }
  }
  out.LE32(static_cast<std::uint32_t>(lib.coclasses.size()));
  for (const Coclass& co : lib.coclasses) {
    PutStr(out, co.name);
    out.Guid(co.clsid);
    out.LE16(co.flags);
    PutStr(out, co.help);
    out.LE32(static_cast<std::uint32_t>(co.interfaces.size()));
    for (const Implemented& impl : co.interfaces) {
      out.Guid(impl.iid);
      out.LE16(impl.flags);
    }
  }

  // Only a text of more than 2^32 units can fail the writer.
  if (!out.ok()) throw std::length_error("type library text too long");
  // The body size is known only now. It sits at offset 8, after 4 bytes of magic, 2 of version and
  // 2 reserved, and leaves out the header itself.
  coding::EncodeLE32(bytes.data() + 8, static_cast<std::uint32_t>(bytes.size() - kHeaderSize));
  const auto* first = reinterpret_cast<const std::byte*>(bytes.data());
  return std::vector<std::byte>(first, first + bytes.size());
}

std::optional<Library> Decode(std::span<const std::byte> bytes) {
  const std::span<const BYTE> data(reinterpret_cast<const BYTE*>(bytes.data()), bytes.size());
  // The length is tested first, so the comparison and the header reads stay inside the data.
  if (data.size() < kHeaderSize || std::memcmp(data.data(), kMagic, sizeof kMagic) != 0)
    return std::nullopt;
  Reader header(data.subspan(4, kHeaderSize - 4));
  std::uint16_t version = 0, reserved = 0;
  std::uint32_t body_size = 0;
  header.U16(version);
  header.U16(reserved);
  header.U32(body_size);
  // The size must match exactly, so both a truncated file and one with extra bytes at the end are
  // refused: with a 12-byte header, 100 bytes of data need a stored size of 88.
  if (version != kFormatVersion || reserved != 0 || body_size != data.size() - kHeaderSize)
    return std::nullopt;

  Reader r(data.subspan(kHeaderSize));
  Library lib;
  if (!r.Str(lib.name) || !r.Guid(lib.libid) || !r.U16(lib.major) || !r.U16(lib.minor) ||
      !r.U32(lib.lcid) || !r.U32(lib.syskind) || !r.U16(lib.flags) || !r.Str(lib.help))
    return std::nullopt;
  // The groups come in the order Encode wrote them. Bytes left over after the last one mean that
  // the counts and the body disagree.
  if (!ReadGroup(r, lib.interfaces, ReadInterface) || !ReadGroup(r, lib.records, ReadRecord) ||
      !ReadGroup(r, lib.coclasses, ReadCoclass) || r.remaining() != 0)
    return std::nullopt;
  // The reads prove only that the structure is complete; names, slots and field positions are
  // checked here. The message is dropped, as callers learn only that decoding failed.
  if (!Check(lib).empty()) return std::nullopt;
  return lib;
}

}  // namespace platform::typelib
