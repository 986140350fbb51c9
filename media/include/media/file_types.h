// The file type table of listed phone files: the extension of a file name gives its format
// code and media category, or says the file is not a media file.
//
// Format code: 0x1000 image family, 0x2000 audio family, 0x4000 video family, 0x8000
// playlist family, low bits the format within the family; kFormatPhoneMetadata and
// kFormatPcMetadata (media/device_metadata.h) say where its metadata can come from. The code
// is stored in the high 32 bits of MediaRecord::attributes. Pure and thread-safe.
#pragma once

#include <optional>
#include <string_view>

#include "media/device_metadata.h"  // kCategory..., kFormat...Metadata
#include "platform/types.h"

namespace orbpim {

inline constexpr LONGLONG kCategoryPlaylists = 2;

inline constexpr DWORD kFormatFamilyImage = 0x1000;
inline constexpr DWORD kFormatFamilyAudio = 0x2000;
inline constexpr DWORD kFormatFamilyVideo = 0x4000;
inline constexpr DWORD kFormatFamilyPlaylist = 0x8000;

inline constexpr DWORD kFormatJpeg = 0x3001001;
inline constexpr DWORD kFormatGif = 0x3001002;
inline constexpr DWORD kFormatPng = 0x3001004;
inline constexpr DWORD kFormatM3u = 0x2008001;

// Permission bits of a listed file or folder (the low word of MediaRecord::attributes).
inline constexpr DWORD kPermRead = 0x100;
inline constexpr DWORD kPermWrite = 0x200;
inline constexpr DWORD kPermDelete = 0x400;
inline constexpr DWORD kPermAll = 0x700;

struct FileType {
  DWORD formatCode = 0;
  LONGLONG category = 0;
};

// The table row of the text after the last dot of `fileName`, lower-cased (ASCII), looked
// up exactly; nullopt for a name without dot, ending with a dot, or an unknown extension.
std::optional<FileType> LookupFileType(std::u16string_view fileName);

// The format code of an extension as the table spells it ("m3u"), or 0.
DWORD FormatCodeOfExtension(std::u16string_view extension);

}  // namespace orbpim
