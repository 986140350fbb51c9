// The metadata records of media files (songs, images, videos, playlists) as plain data: what
// the file parsers fill and the metadata blob (media/metadata_records.h) lays out. No COM, no
// component: a program that only parses files can use them.
//
// A record's fields are numbered by their 32-bit position in the record as the blob lays
// them out (field 0 is the record's size); the arrays below are indexed by those numbers
// (see the Text/Value accessors), and the named constants give the fields whose contents
// are known. A record owns all its texts and buffers; an empty text is an absent one.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "platform/types.h"

namespace orbpim {

inline constexpr DWORD kMetadataKindAudio = 0x10;
inline constexpr DWORD kMetadataKindVideo = 0x30;
inline constexpr DWORD kMetadataKindPlaylist = 0x40;

// The size each record states of itself (its size in the original 32-bit layout).
inline constexpr DWORD kMetadataSizeAudio = 96;
inline constexpr DWORD kMetadataSizeImage = 280;
inline constexpr DWORD kMetadataSizeVideo = 80;
inline constexpr DWORD kMetadataSizePlaylist = 24;
inline constexpr DWORD kPlaylistEntrySize = 16;

// A song's tags: texts 1..18, 19 the tag type, 20 the duration, 21/22 the cover picture, 23
// never filled.
struct AudioMetadata {
  static constexpr DWORD kKind = kMetadataKindAudio;
  static constexpr DWORD kSize = kMetadataSizeAudio;
  static constexpr unsigned kFirstText = 1;
  static constexpr unsigned kLastText = 18;

  std::array<std::u16string, kLastText> texts;  // field f at texts[f - 1]
  DWORD tagType = 0;        // field 19; kTagTypeId3v2 when an ID3v2 tag was read
  DWORD durationMs = 0;     // field 20
  std::vector<BYTE> cover;  // fields 21 (length) and 22
  DWORD field23 = 0;

  std::u16string& Text(unsigned field) { return texts.at(field - kFirstText); }
  const std::u16string& Text(unsigned field) const { return texts.at(field - kFirstText); }

  friend bool operator==(const AudioMetadata&, const AudioMetadata&) = default;
};

inline constexpr unsigned kAudioAlbum = 1;
inline constexpr unsigned kAudioTrackNumber = 2;  // decimal text
inline constexpr unsigned kAudioArtist = 3;
inline constexpr unsigned kAudioComment = 4;
inline constexpr unsigned kAudioComposer = 5;
inline constexpr unsigned kAudioCopyright = 6;
inline constexpr unsigned kAudioMediaItemText = 8;  // filled only from media data store items
inline constexpr unsigned kAudioGenre = 9;
inline constexpr unsigned kAudioTitle = 12;
inline constexpr unsigned kAudioUrl = 14;
inline constexpr unsigned kAudioYear = 17;
inline constexpr DWORD kTagTypeId3v2 = 2;

// A picture's fields: texts 1..13, the thumbnail (14/15), a 64-bit presence mask (16/17),
// 49 signed values (18..66; value field f holds a value when mask bit f - 18 is set, and is
// undefined otherwise), texts 67..69.
struct ImageMetadata {
  static constexpr DWORD kKind = 0x20;  // kMetadataKindImage of the cache
  static constexpr DWORD kSize = kMetadataSizeImage;
  static constexpr unsigned kFirstValue = 18;
  static constexpr unsigned kLastValue = 66;

  std::array<std::u16string, 13> texts;  // fields 1..13 at texts[f - 1]
  std::vector<BYTE> thumbnail;  // JPEG bytes or a 24-bit BMP file; fields 14 (length) and 15
  ULONGLONG presence = 0;       // fields 16 (low half) and 17 (high half)
  std::array<LONG, kLastValue - kFirstValue + 1> values{};  // field f at values[f - 18]
  std::array<std::u16string, 3> moreTexts;                  // fields 67..69 at [f - 67]

  // Texts 1..13 and 67..69 by field number.
  std::u16string& Text(unsigned field);
  const std::u16string& Text(unsigned field) const;
  // Sets value field `field` (18..66) and its presence bit.
  void SetValue(unsigned field, LONG value);
  bool HasValue(unsigned field) const;
  LONG Value(unsigned field) const { return values.at(field - kFirstValue); }

  friend bool operator==(const ImageMetadata&, const ImageMetadata&) = default;
};

inline constexpr unsigned kImageDateTime = 2;
inline constexpr unsigned kImageDigitisedTime = 3;
inline constexpr unsigned kImageCaptureTime = 4;
inline constexpr unsigned kImageCameraMake = 6;
inline constexpr unsigned kImageCameraModel = 8;
inline constexpr unsigned kImageExposureNumerator = 33;
inline constexpr unsigned kImageExposureDenominator = 34;
inline constexpr unsigned kImageWidth = 43;
inline constexpr unsigned kImageHeight = 44;
inline constexpr unsigned kImageXResolutionNumerator = 60;
inline constexpr unsigned kImageXResolutionDenominator = 61;
inline constexpr unsigned kImageYResolutionNumerator = 62;
inline constexpr unsigned kImageYResolutionDenominator = 63;
inline constexpr unsigned kImageBitsPerPixel = 65;

// A video's fields, filled only from the phone's answer: texts 1..7, a binary (8/9), a
// presence mask (10/11) and eight values (12..19; field f under mask bit f - 12).
struct VideoMetadata {
  static constexpr DWORD kKind = kMetadataKindVideo;
  static constexpr DWORD kSize = kMetadataSizeVideo;
  static constexpr unsigned kFirstValue = 12;
  static constexpr unsigned kLastValue = 19;

  std::array<std::u16string, 7> texts;  // fields 1..7 at texts[f - 1]
  std::vector<BYTE> binary;             // fields 8 (length) and 9
  ULONGLONG presence = 0;               // fields 10 (low half) and 11 (high half)
  std::array<DWORD, kLastValue - kFirstValue + 1> values{};  // field f at values[f - 12]

  std::u16string& Text(unsigned field) { return texts.at(field - 1); }
  const std::u16string& Text(unsigned field) const { return texts.at(field - 1); }
  void SetValue(unsigned field, DWORD value);
  bool HasValue(unsigned field) const;
  DWORD Value(unsigned field) const { return values.at(field - kFirstValue); }

  friend bool operator==(const VideoMetadata&, const VideoMetadata&) = default;
};

inline constexpr unsigned kVideoDuration = 12;  // the phone's value divided by 1000

struct PlaylistEntry {
  std::u16string title;
  std::u16string path;
  std::u16string third;  // stays empty

  friend bool operator==(const PlaylistEntry&, const PlaylistEntry&) = default;
};

// A playlist: 1 its name, 2 the entry count, 3 the entries, 4 a value (0), 5 a text (empty).
struct PlaylistMetadata {
  static constexpr DWORD kKind = kMetadataKindPlaylist;
  static constexpr DWORD kSize = kMetadataSizePlaylist;

  std::u16string name;
  std::vector<PlaylistEntry> entries;
  DWORD field4 = 0;
  std::u16string field5;

  friend bool operator==(const PlaylistMetadata&, const PlaylistMetadata&) = default;
};

}  // namespace orbpim
