// The bytes of the phone's file side: its folder listings (XML and binary), its metadata
// answers, the items of its media data store, and the media files a profile has generated.
// docs/phone-files.md gives every layout.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "phone/file_tree.h"
#include "phone/profile.h"
#include "platform/types.h"

namespace phone::files {

// "YYYYMMDDTHHMMSS" with digits where digits belong.
bool IsListingTime(std::string_view modified);
// The phone's clock as a listing time (UTC).
std::string ListingTimeNow();

// What the phone makes of a file by its extension (lower-cased, after the last dot).
enum class MediaKind : std::uint8_t { None, Image, Song, Video, Playlist };
MediaKind KindOf(std::u16string_view name);

// Makes a small valid file of `kind` ("jpeg" with EXIF, "png", "gif", "mp3" with ID3v2)
// carrying `metadata`, padded with bytes drawn from `seed` to `size` bytes in all (0: 256
// bytes of padding).
// False with a message for an unknown kind or a size too small for the file's structure.
bool GenerateMedia(std::string_view kind, const FileMetadata& metadata, std::uint64_t size,
                   std::uint32_t seed, std::vector<BYTE>* out, std::string* error);

// The XML folder listing of a folder's `contents`, and of the drives (names "C:" with
// "mem-type"). `escape` false writes names unescaped (the malformed-listings switch).
std::vector<BYTE> XmlListing(const FolderContents& contents, bool escape);
std::vector<BYTE> XmlRootListing(const std::vector<FolderEntry>& drives, bool escape);

// The answer to "LISTP:-:" for `tree`: version, the tree's folder entries.
std::vector<BYTE> BinaryListing(const FolderTree& tree);

// The answer to "METADATA:" for a file of that name (nullopt: no such file): u16 status and,
// with status 200, the entries.
std::vector<BYTE> MetadataAnswer(std::u16string_view name, const std::optional<StoredFile>& file);

// The item of the media data store for the file at `path` (songs and playlists; nullopt for
// any other file), its parent folder (the category), and the path an item of that form names.
struct MediaItem {
  std::uint32_t parent = 0;
  std::vector<BYTE> content;
};
std::optional<MediaItem> MediaItemOf(const TreeFile& file);
std::optional<std::u16string> MediaItemPath(const std::vector<BYTE>& content);

}  // namespace phone::files
