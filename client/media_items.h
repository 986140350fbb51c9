// The media files store's items as the client reads them: GetData gives each media file as
// its record and its metadata blob in one byte array (the layout in docs/cli.md, "Media item
// data"). The bytes come from the phone through the cache, so the reader checks every count
// against what remains and never trusts a text to be a plain name.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "media/metadata_fields.h"
#include "platform/types.h"

namespace orbclient {

inline constexpr std::uint32_t kMediaItemLayout = 1;

struct MediaItem {
  std::uint64_t uid = 0;
  std::uint64_t category = 0;  // 1 songs, 2 playlists, 3 albums, 10 images, 11 videos
  std::uint64_t version = 0;
  std::uint64_t size = 0;
  std::int64_t created = 0, modified = 0, accessed = 0;  // FILETIME ticks, UTC
  std::uint64_t attributes = 0;  // low word permission bits, high word the format code
  std::u16string name, type, devicePath, pcPath;

  using Metadata = std::variant<std::monostate, orbpim::AudioMetadata, orbpim::ImageMetadata,
                                orbpim::VideoMetadata, orbpim::PlaylistMetadata>;
  Metadata metadata;
  // The failure the phone's or the parsers' error marker carries, when the blob is one.
  std::optional<std::uint32_t> metadataFailure;
  // A blob that is there but cannot be read (its fields are then left out).
  bool metadataDamaged = false;
};

// The item of `data`; nullopt when the bytes are no media item of a layout this client
// knows, or a field runs past the end. A blob that does not read leaves the record readable
// with metadataDamaged set.
std::optional<MediaItem> ReadMediaItem(std::span<const BYTE> data);

// A record's fields by name, in the order they are printed; a value is a text or a number.
using MediaField = std::pair<std::string, std::variant<std::string, long long>>;

// Album, track, artist, comment, composer, copyright, genre, title, URL, year (texts, ""
// when absent), then tagType, durationMs and coverLength.
std::vector<MediaField> AudioFields(const orbpim::AudioMetadata& audio);
// The named image texts and values the record holds, any other field as "textN"/"valueN",
// then thumbnailLength and thumbnailFormat ("jpeg", "bmp", "unknown", or "" for none).
std::vector<MediaField> ImageFields(const orbpim::ImageMetadata& image);

// "song", "playlist", "album", "image", "video" or "file", by category.
std::string MediaKind(const MediaItem& item);

// The phone's full path: the device folder path and the name joined by a backslash.
std::u16string MediaPath(const MediaItem& item);

// A FILETIME as ISO 8601 UTC ("2024-05-01T12:30:00Z"); "" for 0 or a time outside years
// 1601..9999.
std::string FileTimeText(std::int64_t ticks);

// The main fields `orbpim list files` shows: for songs "title", "artist", "album"; for
// images "width", "height", "dateTaken"; only those the record holds.
nlohmann::ordered_json MediaSummary(const MediaItem& item);

// Every field of the record and of its metadata, as `orbpim show files --json` prints it;
// the cover or thumbnail only by its length and format.
nlohmann::ordered_json MediaRecordJson(const MediaItem& item);

// The picture a record carries (a song's cover, an image's thumbnail); empty when none.
std::span<const BYTE> MediaPicture(const MediaItem& item);

// ".jpg", ".png", ".gif", ".bmp" by the picture's first bytes, else ".bin".
std::string PictureExtension(std::span<const BYTE> picture);

// The playlist as an extended M3U text; empty for an item that is no playlist.
std::string PlaylistM3u(const MediaItem& item);

}  // namespace orbclient
