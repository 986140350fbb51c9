// The parsers of image files (JPEG with JFIF, JFXX and EXIF; GIF; PNG): they read the head
// of a file, usually not the whole file, into an ImageMetadata (media/metadata_fields.h).
//
// Each parser takes hostile bytes: nothing is read past `bytes`, a length or offset read from
// the file is checked against the bytes before use, and every walk is bounded by the bytes
// (a JPEG segment walk moves forward by at least two bytes a step; EXIF visits at most three
// IFDs, IFD0, its EXIF sub-IFD and IFD1, whatever their offsets say). A structure that does
// not fit ends the parse with the fields read so far.
//
// Outcome, common to the three: a parser returns whether it found something, and sets
// *neededLength to the number of bytes of the file it wants to see (0: none):
//   - bytes that are not of the format (no JPEG start-of-image marker in them; no GIF or
//     PNG signature at their start): false, needed 0;
//   - a JPEG segment that runs past the bytes: needed is the segment's end; the result is
//     whether a field was found before it;
//   - otherwise, when no thumbnail was found: needed kNoMoreBytesHelp (the head tells all it
//     can; a caller fetches the whole small image instead), which counts as found;
//   - otherwise (a thumbnail): true, needed 0.
// Fields are only added: a text already set keeps its value (the first occurrence wins), and
// so does a thumbnail.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "media/metadata_fields.h"
#include "platform/types.h"

namespace orbpim {

// The needed length that says more bytes of the file would not tell more.
inline constexpr DWORD kNoMoreBytesHelp = 0xFFFFFFFF;

// Byte layouts the parsers read (offsets from the first byte of the structure):
//
// JPEG: FF D8, then segments: FF (fill FFs allowed), marker byte, u16 BE length L counting
// itself, L - 2 body bytes. D0..D7 and 01 have no length; DA (start of scan) and D9 end the
// walk. Offsets below are from the length field:
//   C0 SOF0   2 precision P, 3 u16 height, 5 u16 width, 7 component count C; the same for
//             the other start-of-frame markers (C1..CF but C4, C8, CC), progressive C2 among
//             them
//   E0 JFIF   2 "JFIF\0", 14 thumbnail width, 15 height, 16 RGB pixels
//   E0 JFXX   2 "JFXX\0", 7 extension: 0x10 JPEG thumbnail from 8; 0x13 RGB: 8 width,
//             9 height, 10 pixels
//   E1 EXIF   2 "Exif", 8 the TIFF header: "II" or "MM", u16 42, u32 offset of IFD0; every
//             offset is from the TIFF header. IFD: u16 count, count entries of 12 bytes
//             (u16 tag, u16 type, u32 count, 4 bytes value or offset), u32 next IFD.
bool ParseJpegMetadata(std::span<const BYTE> bytes, ImageMetadata* record, DWORD* neededLength);

// GIF: "GIF87a" or "GIF89a", 6 u16 LE width, 8 u16 LE height, 10 packed byte.
bool ParseGifMetadata(std::span<const BYTE> bytes, ImageMetadata* record, DWORD* neededLength);

// PNG: the 8-byte signature, then chunks: u32 BE length, 4-byte type, data, u32 CRC. IHDR:
// u32 BE width, u32 BE height, bit depth, colour type.
bool ParsePngMetadata(std::span<const BYTE> bytes, ImageMetadata* record, DWORD* neededLength);

// A complete 24-bit BMP file of `width` x `height` RGB pixels (three bytes a pixel, rows top
// down): the 14-byte file header, the 40-byte information header, the rows bottom up as
// blue, green, red, each padded with zeros to a multiple of four bytes. Empty when `rgb` does
// not hold exactly width x height x 3 bytes or either side is 0.
std::vector<BYTE> MakeBmpFromRgb(std::span<const BYTE> rgb, DWORD width, DWORD height);

}  // namespace orbpim
