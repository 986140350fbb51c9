// The parsers of song files: ID3v2 tags (MP3, AAC, M4A), MP4 item atoms (M4A) and the ASF
// header of Windows Media audio. Each reads the head of a file (usually not the whole file)
// into an AudioMetadata (media/metadata_fields.h) and may say how many bytes of the file it
// wants to see.
//
// Common contract. `bytes` is the head of the file, hostile: nothing is read past it, no
// length in it is trusted, a structure that does not fit ends the parse with the fields read
// so far. `record` must be non-null; fields already set in it are kept (the first value
// found wins). `needed`, when non-null, receives 0 (no request) or the number of bytes of the
// file the parser wants to see. A parser returns true when it filled at least one field
// (for ID3v2: when it read a tag header, which sets the tag type). All functions are pure and
// thread-safe; they throw only std::bad_alloc.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "media/metadata_fields.h"
#include "platform/types.h"

namespace orbpim {

// The genre table of the ID3v2 and MP4 parsers: 148 names, index 0..147; an empty view for
// any other index.
inline constexpr unsigned kGenreCount = 148;
std::u16string_view GenreName(unsigned index);

// ID3v2.2, 2.3 and 2.4: the first "ID3" header of version 2..4, revision 0, anywhere in
// `bytes`. A tag that runs past the bytes sets *needed to the end of the tag (its offset plus
// 10 plus its size). Without a TLEN frame the duration is estimated from the first MPEG frame
// after the tag, with `fileSize` the size of the whole file.
bool ParseId3v2(std::span<const BYTE> bytes, ULONGLONG fileSize, AudioMetadata* record,
                DWORD* needed);

// MP4 items: an "ftyp" box of major brand "M4A ", "mp42" or "3gp6", then "moov" (padding
// boxes and "mdat" between are stepped over; a "moov" that starts past the bytes sets
// *needed to the end of the box before it plus 1000). The duration from the first "mdhd", the items of
// moov/udta/meta/ilst. A moov holding a "vide" handler is a video: false, nothing filled. A
// box needed that runs past the bytes sets *needed to its end plus 1000.
bool ParseMp4Items(std::span<const BYTE> bytes, AudioMetadata* record, DWORD* needed);

// Windows Media: the attributes of the ASF header objects. Heads below 2000 bytes are not
// examined. *needed becomes 128,000 when nothing was found and the head is shorter, 0 when a
// cover was found (and otherwise 0).
bool ParseWindowsMedia(std::span<const BYTE> bytes, AudioMetadata* record, DWORD* needed);

// The audio part of the extraction from file bytes: `format` is 0x2001 (M4A: ID3v2, else MP4
// items), 0x2002 (MP3, AAC: ID3v2) or 0x2004 (WMA); any other gives false. Applies the rules
// that turn a parser's request into the needed length of the extraction.
inline constexpr DWORD kFormatM4a = 0x2001;
inline constexpr DWORD kFormatMp3 = 0x2002;
inline constexpr DWORD kFormatWma = 0x2004;
bool ExtractAudioMetadata(DWORD format, std::span<const BYTE> bytes, ULONGLONG fileSize,
                          AudioMetadata* record, DWORD* needed);

}  // namespace orbpim
