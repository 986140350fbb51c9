// Resources: read-only blobs a module carries inside itself (its type library, its registry
// scripts), found by type and numeric id.
//
// A module with resources exports one C function, OrbModuleResourceTable, that returns a
// static table of OrbResourceEntry terminated by an entry whose type is null. The build
// generates that function and the bytes from files (CMake: orb_add_resources in
// platform/cmake/OrbResources.cmake); nobody writes the table by hand. The data live as long
// as the module stays loaded.
//
// All functions are thread-safe and never block. Failures set the thread's last error.
#pragma once

#include "platform/types.h"

struct OrbResourceEntry {
  const char16_t* type;  // e.g. u"TYPELIB", u"REGISTRY"; null ends the table
  std::uint32_t id;
  const void* data;
  std::uint32_t size;  // bytes
};

// The exported symbol and its signature.
#define ORB_RESOURCE_TABLE_SYMBOL "OrbModuleResourceTable"
using OrbModuleResourceTableFn = const OrbResourceEntry* (*)();

// An opaque handle of one resource; valid while its module stays loaded.
struct HRSRC__;
using HRSRC = HRSRC__*;

// Finds resource `id` of type `type` (ASCII letters compared without regard to case) in
// `module` (null: the executable). Null on failure: ERROR_INVALID_PARAMETER for a null type,
// ERROR_RESOURCE_DATA_NOT_FOUND when the module carries no resources,
// ERROR_RESOURCE_TYPE_NOT_FOUND when none of that type, ERROR_RESOURCE_NAME_NOT_FOUND when
// none with that id.
ORB_API HRSRC FindResourceW(HMODULE module, UINT id, LPCOLESTR type);
// The resource's data handle (for LockResource); null (ERROR_INVALID_HANDLE) for a null
// resource. Nothing is allocated: there is nothing to free.
ORB_API HANDLE LoadResource(HMODULE module, HRSRC resource);
// The first byte of the resource's data (read-only, owned by the module), or null for a null
// handle.
ORB_API const void* LockResource(HANDLE resourceData);
// The size of the resource in bytes; 0 (ERROR_INVALID_HANDLE) for a null resource.
ORB_API DWORD SizeofResource(HMODULE module, HRSRC resource);

#include <optional>
#include <span>

namespace platform {
// FindResourceW + LoadResource + LockResource + SizeofResource in one: the resource's bytes,
// owned by the module; nullopt (last error set as by FindResourceW) when it is missing.
std::optional<std::span<const std::byte>> FindResourceBytes(HMODULE module, UINT id,
                                                            LPCOLESTR type);
}  // namespace platform
