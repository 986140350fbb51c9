#include "typelib_format.h"

#include <cstring>

namespace platform::typelib {
namespace {

// ---- writing ----

void PutU16(std::vector<std::byte>& out, std::uint16_t v) {
  out.push_back(static_cast<std::byte>(v & 0xFF));
  out.push_back(static_cast<std::byte>(v >> 8));
}

void PutU32(std::vector<std::byte>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::byte>((v >> (8 * i)) & 0xFF));
}

void PutGuid(std::vector<std::byte>& out, const GUID& g) {
  PutU32(out, g.Data1);
  PutU16(out, g.Data2);
  PutU16(out, g.Data3);
  for (std::uint8_t b : g.Data4) out.push_back(static_cast<std::byte>(b));
}

void PutStr(std::vector<std::byte>& out, const std::u16string& s) {
  PutU32(out, static_cast<std::uint32_t>(s.size()));
  for (char16_t c : s) PutU16(out, static_cast<std::uint16_t>(c));
}

// ---- reading: every read checks the bytes that remain ----

class Reader {
 public:
  explicit Reader(std::span<const std::byte> data) : data_(data) {}

  std::size_t remaining() const { return data_.size() - pos_; }

  bool U16(std::uint16_t& v) {
    if (remaining() < 2) return false;
    v = static_cast<std::uint16_t>(Byte(0) | (Byte(1) << 8));
    pos_ += 2;
    return true;
  }
  bool U32(std::uint32_t& v) {
    if (remaining() < 4) return false;
    v = Byte(0) | (Byte(1) << 8) | (Byte(2) << 16) | (Byte(3) << 24);
    pos_ += 4;
    return true;
  }
  bool Guid(GUID& g) {
    if (!U32(g.Data1) || !U16(g.Data2) || !U16(g.Data3) || remaining() < 8) return false;
    for (auto& b : g.Data4) b = static_cast<std::uint8_t>(Byte(0)), ++pos_;
    return true;
  }
  bool Str(std::u16string& s) {
    std::uint32_t n = 0;
    if (!U32(n) || remaining() / 2 < n) return false;
    s.resize(n);
    for (auto& c : s) {
      std::uint16_t unit = 0;
      U16(unit);
      c = static_cast<char16_t>(unit);
    }
    return true;
  }
  // A member count: at most kMaxMembers (counts of the top-level groups are not bounded
  // here; their loops end when the data do).
  bool Count(std::uint32_t& n, bool bounded = true) {
    return U32(n) && (!bounded || n <= kMaxMembers);
  }

 private:
  std::uint32_t Byte(std::size_t at) const {
    return std::to_integer<std::uint32_t>(data_[pos_ + at]);
  }

  std::span<const std::byte> data_;
  std::size_t pos_ = 0;
};

bool ReadParam(Reader& r, Param& p) { return r.Str(p.name) && r.Str(p.type) && r.U16(p.flags); }

bool ReadMethod(Reader& r, Method& m) {
  std::uint32_t n = 0;
  if (!r.Str(m.name) || !r.Str(m.help) || !r.Str(m.returnType) || !r.Count(n)) return false;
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

template <class T, class F>
bool ReadGroup(Reader& r, std::vector<T>& items, F read) {
  std::uint32_t n = 0;
  if (!r.Count(n, false)) return false;
  for (std::uint32_t i = 0; i < n; ++i)
    if (!read(r, items.emplace_back())) return false;
  return true;
}

bool Text(const std::u16string& s) { return s.find(u'\0') == std::u16string::npos; }
bool Name(const std::u16string& s) { return !s.empty() && Text(s); }

std::string At(const char* what, std::size_t index) {
  return std::string(what) + " " + std::to_string(index);
}

}  // namespace

std::string Check(const Library& lib) {
  if (!Name(lib.name)) return "library: empty name or NUL in name";
  if (!Text(lib.help)) return "library: NUL in help string";
  if (lib.syskind > kMaxSysKind) return "library: unknown system kind";
  for (std::size_t i = 0; i < lib.interfaces.size(); ++i) {
    const Interface& itf = lib.interfaces[i];
    if (!Name(itf.name) || !Text(itf.help)) return At("interface", i) + ": bad name or help string";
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

std::vector<std::byte> Encode(const Library& lib) {
  std::vector<std::byte> out;
  for (std::uint8_t b : kMagic) out.push_back(static_cast<std::byte>(b));
  PutU16(out, kFormatVersion);
  PutU16(out, 0);
  PutU32(out, 0);  // body size, patched below

  PutStr(out, lib.name);
  PutGuid(out, lib.libid);
  PutU16(out, lib.major);
  PutU16(out, lib.minor);
  PutU32(out, lib.lcid);
  PutU32(out, lib.syskind);
  PutU16(out, lib.flags);
  PutStr(out, lib.help);

  PutU32(out, static_cast<std::uint32_t>(lib.interfaces.size()));
  for (const Interface& itf : lib.interfaces) {
    PutStr(out, itf.name);
    PutGuid(out, itf.iid);
    PutGuid(out, itf.parent);
    PutU16(out, itf.flags);
    PutStr(out, itf.help);
    PutU16(out, itf.firstSlot);
    PutU32(out, static_cast<std::uint32_t>(itf.methods.size()));
    for (const Method& m : itf.methods) {
      PutStr(out, m.name);
      PutStr(out, m.help);
      PutStr(out, m.returnType);
      PutU32(out, static_cast<std::uint32_t>(m.params.size()));
      for (const Param& p : m.params) {
        PutStr(out, p.name);
        PutStr(out, p.type);
        PutU16(out, p.flags);
      }
    }
  }
  PutU32(out, static_cast<std::uint32_t>(lib.records.size()));
  for (const Record& rec : lib.records) {
    PutStr(out, rec.name);
    PutStr(out, rec.help);
    PutU32(out, rec.size);
    PutU32(out, static_cast<std::uint32_t>(rec.fields.size()));
    for (const Field& f : rec.fields) {
      PutStr(out, f.name);
      PutStr(out, f.type);
      PutU32(out, f.offset);
      PutU32(out, f.size);
    }
  }
  PutU32(out, static_cast<std::uint32_t>(lib.coclasses.size()));
  for (const Coclass& co : lib.coclasses) {
    PutStr(out, co.name);
    PutGuid(out, co.clsid);
    PutU16(out, co.flags);
    PutStr(out, co.help);
    PutU32(out, static_cast<std::uint32_t>(co.interfaces.size()));
    for (const Implemented& impl : co.interfaces) {
      PutGuid(out, impl.iid);
      PutU16(out, impl.flags);
    }
  }

  auto body = static_cast<std::uint32_t>(out.size() - kHeaderSize);
  for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<std::byte>((body >> (8 * i)) & 0xFF);
  return out;
}

std::optional<Library> Decode(std::span<const std::byte> data) {
  if (data.size() < kHeaderSize || std::memcmp(data.data(), kMagic, sizeof kMagic) != 0)
    return std::nullopt;
  Reader header(data.subspan(4, kHeaderSize - 4));
  std::uint16_t version = 0, reserved = 0;
  std::uint32_t body_size = 0;
  header.U16(version);
  header.U16(reserved);
  header.U32(body_size);
  if (version != kFormatVersion || reserved != 0 || body_size != data.size() - kHeaderSize)
    return std::nullopt;

  Reader r(data.subspan(kHeaderSize));
  Library lib;
  if (!r.Str(lib.name) || !r.Guid(lib.libid) || !r.U16(lib.major) || !r.U16(lib.minor) ||
      !r.U32(lib.lcid) || !r.U32(lib.syskind) || !r.U16(lib.flags) || !r.Str(lib.help))
    return std::nullopt;
  if (!ReadGroup(r, lib.interfaces, ReadInterface) || !ReadGroup(r, lib.records, ReadRecord) ||
      !ReadGroup(r, lib.coclasses, ReadCoclass) || r.remaining() != 0)
    return std::nullopt;
  if (!Check(lib).empty()) return std::nullopt;
  return lib;
}

}  // namespace platform::typelib
