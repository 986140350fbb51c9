// The type library model and its binary form (layout: platform/typelib.h). Shared by the
// runtime (Decode) and the build tool orb_typelib_compile (Check, Encode), so this code
// depends on nothing but the standard library and the GUID struct.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/types.h"

namespace platform::typelib {

inline constexpr std::uint8_t kMagic[4] = {'O', 'T', 'L', 'B'};
inline constexpr std::uint16_t kFormatVersion = 1;
inline constexpr std::size_t kHeaderSize = 12;
inline constexpr std::uint32_t kMaxMembers = 0xFFFF;
inline constexpr std::uint32_t kMaxSysKind = 3;

struct Param {
  std::u16string name;
  std::u16string type;
  std::uint16_t flags = 0;  // PARAMFLAG_*
};

struct Method {
  std::u16string name;
  std::u16string help;
  std::u16string returnType;
  std::vector<Param> params;
};

struct Interface {
  std::u16string name;
  GUID iid{};
  GUID parent{};
  std::uint16_t flags = 0;  // TYPEFLAG_*
  std::u16string help;
  std::uint16_t firstSlot = 3;
  std::vector<Method> methods;
};

struct Field {
  std::u16string name;
  std::u16string type;
  std::uint32_t offset = 0;
  std::uint32_t size = 0;
};

struct Record {
  std::u16string name;
  std::u16string help;
  std::uint32_t size = 0;
  std::vector<Field> fields;
};

struct Implemented {
  GUID iid{};
  std::uint16_t flags = 0;  // IMPLTYPEFLAG_*
};

struct Coclass {
  std::u16string name;
  GUID clsid{};
  std::uint16_t flags = 0;  // TYPEFLAG_*
  std::u16string help;
  std::vector<Implemented> interfaces;
};

struct Library {
  std::u16string name;
  GUID libid{};
  std::uint16_t major = 0;
  std::uint16_t minor = 0;
  std::uint32_t lcid = 0;
  std::uint32_t syskind = 1;  // SYS_WIN32
  std::uint16_t flags = 0;    // LIBFLAG_*
  std::u16string help;
  std::vector<Interface> interfaces;
  std::vector<Record> records;
  std::vector<Coclass> coclasses;
};

// The rules the binary form adds to the model's shape: empty names, texts with NUL, too many
// members, slots past 65535, fields outside their record, an unknown system kind. Returns an
// empty string when the library satisfies them, else a description of the first breach.
std::string Check(const Library& lib);

// The binary form of a library that passes Check (std::length_error for a text of more than
// 2^32 units, which no real library has).
std::vector<std::byte> Encode(const Library& lib);

// Parses the binary form; nullopt for anything malformed (see the layout's rules).
std::optional<Library> Decode(std::span<const std::byte> data);

}  // namespace platform::typelib
