/*
 * Turns the bytes of a media file, or an item of the phone's media data store, into metadata kept
 * on a MediaRecord. For file bytes, the record's format code picks a parser; its typed result is
 * serialized and stored, and a parser that falls short can ask for more bytes, a request checked
 * against the file size before the caller sees it. For store items, the first byte picks the song
 * or the playlist reader, and the item's path also sets name, folder and id. The codec methods at
 * the end offer the extraction without phone paths, and thumbnail access on finished blobs.
 */
#include "media/metadata_extract.h"

#include <algorithm>
#include <string>
#include <utility>

#include "media/audio_parsers.h"
#include "media/device_metadata.h"
#include "media/file_types.h"
#include "media/folder_listing.h"
#include "media/image_parsers.h"
#include "orbpim/raise.h"
#include "orbpim/result_codes.h"
#include "platform/coding.h"
#include "store/text_crc.h"

namespace orbpim {
namespace {

// ExtractMetadata compares format codes after this mask, so bits above the low 20 never hinder a
// match.
constexpr DWORD kFormatMask = 0xFFFFF;
constexpr DWORD kFormatM3uLow = 0x8001;

// The span points into the record's own buffer and is valid while the record keeps it. A missing
// buffer or a length of zero or less gives an empty span.
std::span<const BYTE> FileDataOf(const MediaRecord& record) {
  if (!record.fileData || record.fileDataLength <= 0) return {};
  return {static_cast<const BYTE*>(record.fileData.get()),
          static_cast<std::size_t>(record.fileDataLength)};
}

// The format code sits in the upper 32 bits of attributes, so bit 0x1 lands at 0x100000000. Bits
// are added and never cleared here, and the lower half stays as it was.
void SetFormatBits(MediaRecord* record, DWORD bits) {
  record->attributes |= static_cast<LONGLONG>(static_cast<ULONGLONG>(bits) << 32);
}

std::u16string DecimalText(ULONGLONG value) {
  const std::string digits = std::to_string(value);
  return std::u16string(digits.begin(), digits.end());
}

}  // namespace

// Parses without touching the record, which supplies names and file size. When a parser finds
// nothing the result is ORB_E_NOT_FOUND, yet *out and *needed are still set, so the caller can
// fetch more bytes and try again.
HRESULT ExtractMetadata(const MediaRecord& record, DWORD format, std::span<const BYTE> bytes,
                        const PlaylistPaths& paths, MetadataRecord* out, DWORD* needed) {
  if (out == nullptr) return ORB_E_POINTER;
  return Guard([&]() -> HRESULT {
    DWORD request = 0;
    bool found = false;
    format &= kFormatMask;
    if (format == kFormatM3uLow) {
      PlaylistMetadata playlist;
      const HRESULT hr =
          ParsePlaylist(bytes, record.fileName.str(), record.devicePath.str(), paths, &playlist);
      if (FAILED(hr)) return hr;
      *out = std::move(playlist);
      found = true;
    } else if ((format & kFormatFamilyImage) != 0) {
      ImageMetadata image;
      // The family bit is already known to be set, so the low 12 bits decide. The three constants
      // must differ there, or the switch would not compile.
      switch (format & 0xFFF) {
        case kFormatJpeg & 0xFFF: found = ParseJpegMetadata(bytes, &image, &request); break;
        case kFormatGif & 0xFFF: found = ParseGifMetadata(bytes, &image, &request); break;
        case kFormatPng & 0xFFF: found = ParsePngMetadata(bytes, &image, &request); break;
        default: return ORB_E_UNEXPECTED;
      }
      *out = std::move(image);
    } else if ((format & kFormatFamilyAudio) != 0) {
      if (format != kFormatM4a && format != kFormatMp3 && format != kFormatWma)
        return ORB_E_UNEXPECTED;
      AudioMetadata audio;
      found = ExtractAudioMetadata(format, bytes, static_cast<ULONGLONG>(record.fileSize), &audio,
                                   &request);
      *out = std::move(audio);
    } else {
      return ORB_E_UNEXPECTED;
    }
    if (needed != nullptr) *needed = request;
    return found ? S_OK : ORB_E_NOT_FOUND;
  });
}

// Runs ExtractMetadata on the bytes the record already holds, stores the blob or the failure on
// it, then settles which length is worth fetching next. *needed is cleared first, so an early exit
// leaves 0.
HRESULT ExtractRecordMetadata(MediaRecord* record, DWORD* needed, const PlaylistPaths& paths) {
  if (record == nullptr) return ORB_E_POINTER;
  if (needed != nullptr) *needed = 0;
  return Guard([&]() -> HRESULT {
    const std::span<const BYTE> data = FileDataOf(*record);
    MetadataRecord extracted;
    DWORD request = 0;
    HRESULT hr = ExtractMetadata(*record, RecordFormatCode(*record), data, paths, &extracted,
                                 &request);
    if (SUCCEEDED(hr)) {
      // The content overrules the folder: a record filed under videos that yields audio metadata
      // moves to songs.
      if (record->folderUid == kCategoryVideos &&
          std::holds_alternative<AudioMetadata>(extracted))
        record->folderUid = kCategorySongs;
      std::vector<BYTE> blob;
      hr = SerializeMetadata(extracted, &blob);
      if (SUCCEEDED(hr)) StoreRecordMetadata(record, blob);
    }
    // A negative size counts as 0, which makes any data the whole file, so no further bytes are
    // asked for.
    const auto size = static_cast<ULONGLONG>(std::max<LONGLONG>(record->fileSize, 0));
    const bool whole = data.size() >= size;
    // The parser has given up on a longer prefix. With the whole file at hand the metadata is
    // final; a file below kWholeImageLimit is marked final too, but its full size is requested; a
    // larger one gets neither the mark nor a request.
    if (request == kNoMoreBytesHelp) {
      request = 0;
      if (whole) {
        SetFormatBits(record, kFormatFinalMetadata);
      } else if (size < static_cast<ULONGLONG>(kWholeImageLimit)) {
        SetFormatBits(record, kFormatFinalMetadata);
        request = static_cast<DWORD>(size);
      }
    } else if (!(request <= size && request > data.size() && !whole &&
                 request <= kMaxNeededLength)) {
      // A request stands if it exceeds the bytes held and stays within both the file size and
      // kMaxNeededLength. Holding 4096 bytes of a 100000-byte file, requests for 3000 or 200000
      // bytes both become 0.
      request = 0;
    }
    if (needed != nullptr) *needed = request;
    // These two results are kept on the record as error metadata. Others, such as
    // ORB_E_MALFORMED_ANSWER from a playlist, are returned without leaving a trace there.
    if (hr == ORB_E_NOT_FOUND || hr == ORB_E_WRONG_FORMAT) StoreErrorMetadata(record, hr);
    return hr;
  });
}

namespace {

// Tags of a song item of the phone's media data store.
enum SongTag : BYTE {
  // These are the tag bytes as they stand in the item, so they must not be renumbered. They differ
  // from the text indices of AudioMetadata: tag 11 fills text 10, and tag 16 fills text 11.
  kTagField19 = 1, kTagTitle = 2, kTagArtist = 3, kTagAlbum = 4, kTagYear = 5,
  kTagComment = 6, kTagTrack = 7, kTagGenre = 8, kTagComposer = 9, kTagCopyright = 10,
  kTagField10 = 11, kTagUrl = 12, kTagField15 = 13, kTagCover = 14, kTagField16 = 15,
  kTagField11 = 16, kTagField13 = 17, kTagDuration = 18, kTagModified = 19, kTagField8 = 20,
  kTagPath = 21, kTagSize = 22,
};

// Little-endian, built from the last byte down: 34 12 gives 0x12, then 0x1234. Any width but 1, 2
// or 4 returns false with *out unchanged, and ReadSongItem then skips the field instead of
// failing.
bool ReadInteger(std::span<const BYTE> value, DWORD* out) {
  if (value.size() != 1 && value.size() != 2 && value.size() != 4) return false;
  DWORD v = 0;
  for (std::size_t i = value.size(); i-- > 0;) v = (v << 8) | value[i];
  *out = v;
  return true;
}

// After two leading bytes the item is a run of fields: tag byte, 32-bit length, value. The caller
// must have made sure of more than two bytes, and must preset the outputs, because an absent tag
// leaves its output alone.
HRESULT ReadSongItem(std::span<const BYTE> content, AudioMetadata* song, std::u16string* path,
                     LONGLONG* modified, LONGLONG* size) {
  if (content[1] != 3) return ORB_E_NOT_SUPPORTED;
  platform::coding::Reader in(content.subspan(2));
  while (in.remaining() != 0) {
    std::uint8_t tag = 0;
    std::uint32_t length = 0;
    std::span<const BYTE> value;
    if (!in.U8(&tag) || !in.LE32(&length) || !in.Bytes(length, &value))
      return ORB_E_MALFORMED_ANSWER;
    auto text = [&](std::u16string* field) -> HRESULT {
      // Half a UTF-16 unit fails the item, whereas a number of odd width is merely ignored.
      if (value.size() % 2 != 0) return ORB_E_MALFORMED_ANSWER;
      std::u16string t;
      for (std::size_t i = 0; i + 1 < value.size(); i += 2)
        t.push_back(static_cast<char16_t>(value[i] | (value[i + 1] << 8)));
      if (const auto nul = t.find(u'\0'); nul != std::u16string::npos) t.resize(nul);
      *field = std::move(t);
      return S_OK;
    };
    DWORD number = 0;
    HRESULT hr = S_OK;
    switch (tag) {
      case kTagField19: if (ReadInteger(value, &number)) song->tagType = number; break;
      case kTagTitle: hr = text(&song->Text(kAudioTitle)); break;
      case kTagArtist: hr = text(&song->Text(kAudioArtist)); break;
      case kTagAlbum: hr = text(&song->Text(kAudioAlbum)); break;
      case kTagYear:
        // A year outside 1901 to 2038 leaves the text empty.
        if (ReadInteger(value, &number) && number >= 1901 && number <= 2038)
          song->Text(kAudioYear) = DecimalText(number);
        break;
      case kTagComment: hr = text(&song->Text(kAudioComment)); break;
      case kTagTrack:
        if (ReadInteger(value, &number) && number != 0)
          song->Text(kAudioTrackNumber) = DecimalText(number);
        break;
      case kTagGenre: hr = text(&song->Text(kAudioGenre)); break;
      case kTagComposer: hr = text(&song->Text(kAudioComposer)); break;
      case kTagCopyright: hr = text(&song->Text(kAudioCopyright)); break;
      case kTagField10: hr = text(&song->Text(10)); break;
      case kTagUrl: hr = text(&song->Text(kAudioUrl)); break;
      case kTagField15: hr = text(&song->Text(15)); break;
      case kTagCover: song->cover.assign(value.begin(), value.end()); break;
      case kTagField16: hr = text(&song->Text(16)); break;
      case kTagField11:
        if (ReadInteger(value, &number) && number != 0) song->Text(11) = DecimalText(number);
        break;
      case kTagField13: hr = text(&song->Text(13)); break;
      case kTagDuration: if (ReadInteger(value, &number)) song->durationMs = number; break;
      case kTagModified:
        // Two little-endian bytes of year, then five single bytes: E8 07 is 2024. A value of
        // another length or year leaves *modified at 0, which ApplyMediaItem takes as no time
        // given.
        if (value.size() == 7) {
          const int year = value[0] | (value[1] << 8);
          if (year >= 1900 && year <= 2038)
            *modified = ListingTime(year, value[2], value[3], value[4], value[5], value[6], true);
        }
        break;
      case kTagField8: hr = text(&song->Text(kAudioMediaItemText)); break;
      case kTagPath: hr = text(path); break;
      case kTagSize: if (ReadInteger(value, &number)) *size = number; break;
      // An unknown tag does no harm, since its value was consumed before the switch.
      default: break;
    }
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

HRESULT ReadPlaylistItem(std::span<const BYTE> content, PlaylistMetadata* playlist,
                         std::u16string* path) {
  std::vector<BYTE> text(content.begin(), content.end());
  // Needs non-empty content, which ApplyMediaItem guarantees. The change is made on a copy because
  // the span is read-only; a text ending in CR LF already has 0 here, as LF is stored as 0A 00.
  text.back() = 0;
  PlaylistItem item;
  const HRESULT hr = DecodePlaylistItem(text, &item);
  if (FAILED(hr)) return hr;
  *path = std::move(item.url);
  playlist->name = std::move(item.title);
  playlist->entries = std::move(item.entries);
  return S_OK;
}

}  // namespace

// Decodes the item completely before touching the record, so an item that cannot be read changes
// nothing. Name and folder then come from the item's path, and the id from both.
HRESULT ApplyMediaItem(MediaRecord* record, std::span<const BYTE> content, bool* emptyVirtual) {
  if (record == nullptr) return ORB_E_POINTER;
  if (emptyVirtual != nullptr) *emptyVirtual = false;
  if (content.size() <= 2) return ORB_E_MALFORMED_ANSWER;
  return Guard([&]() -> HRESULT {
    MetadataRecord metadata;
    std::u16string path;
    LONGLONG modified = 0, size = 0;
    LONGLONG category = 0;
    bool playlistEntries = false;
    if (content[0] == 1) {
      AudioMetadata song;
      HRESULT hr = ReadSongItem(content, &song, &path, &modified, &size);
      if (FAILED(hr)) return hr;
      metadata = std::move(song);
      category = kCategorySongs;
    } else if (content[0] == '#') {
      PlaylistMetadata playlist;
      HRESULT hr = ReadPlaylistItem(content, &playlist, &path);
      if (FAILED(hr)) return hr;
      playlistEntries = !playlist.entries.empty();
      metadata = std::move(playlist);
      category = kCategoryPlaylists;
    } else {
      return ORB_E_UNEXPECTED;
    }
    if (record->folderUid == 0) record->folderUid = category;
    // Must run before the uid is replaced below, as it keeps the old id. With uid 7 and version 0,
    // version becomes 7; a path hash of 99 then gives uid 99 and version 7, while a hash of 7 sets
    // version back to 0.
    if (record->version == 0) record->version = record->uid;
    const std::size_t cut = path.rfind(u'\\');
    std::u16string folder, name = path;
    if (cut != std::u16string::npos) {
      folder = path.substr(0, cut);
      name = path.substr(cut + 1);
    }
    std::u16string extension;
    // Lower-cases the extension, ASCII letters only, before the hash is taken, so
    // "E:\Music\Song.MP3" and "E:\Music\Song.mp3" get the same id.
    if (const std::size_t dot = name.rfind(u'.'); dot != std::u16string::npos) {
      extension = name.substr(dot + 1);
      for (char16_t& c : extension)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
      name = name.substr(0, dot + 1) + extension;
    }
    record->fileName = platform::Bstr(name);
    record->devicePath = platform::Bstr(folder);
    // Records with these extensions keep their uid instead of getting one from the path.
    if (extension == u"vir" || extension == u"pla") {
      if (!playlistEntries && emptyVirtual != nullptr && category == kCategoryPlaylists)
        *emptyVirtual = true;
    } else {
      ULONGLONG id = 0;
      const HRESULT hr = PathHash64(name, folder, &id);
      if (FAILED(hr)) return hr;
      record->uid = static_cast<LONGLONG>(id);
      if (record->version == record->uid) record->version = 0;
    }
    // Zero means the item carried no value, so what the record knew before stays.
    if (modified != 0) record->modifiedTime = modified;
    if (size != 0) record->fileSize = size;
    if (const std::optional<FileType> type = LookupFileType(name)) {
      // Unlike SetFormatBits this replaces the upper half, so marks set there earlier are lost
      // unless the type's code includes them.
      record->attributes = static_cast<LONGLONG>(static_cast<ULONGLONG>(type->formatCode) << 32) |
                           (record->attributes & 0xFFFFFFFF);
    }
    std::vector<BYTE> blob;
    const HRESULT hr = SerializeMetadata(metadata, &blob);
    if (FAILED(hr)) {
      if (hr == ORB_E_NOT_FOUND || hr == ORB_E_WRONG_FORMAT) StoreErrorMetadata(record, hr);
      return hr;
    }
    StoreRecordMetadata(record, blob);
    return S_OK;
  });
}

HRESULT CMediaMetadataCodec::ExtractRecordMetadata(MediaRecord* record) {
  // The cache knows no phone: entry paths of playlists stay in the newer form.
  return orbpim::ExtractRecordMetadata(record, nullptr, PlaylistPaths{});
}

HRESULT CMediaMetadataCodec::MakeErrorMetadata(HRESULT failure, std::vector<BYTE>* blob) {
  return orbpim::MakeErrorMetadata(failure, blob);
}

// An error blob returns the failure it carries, and *info is written only after a successful
// parse.
HRESULT CMediaMetadataCodec::InspectImageMetadata(std::span<const BYTE> blob,
                                                  ImageThumbnailInfo* info) {
  if (info == nullptr) return ORB_E_POINTER;
  return Guard([&]() -> HRESULT {
    ImageMetadata image;
    const HRESULT hr = ParseImageMetadata(blob, &image);
    if (FAILED(hr)) return hr;
    info->present = !image.thumbnail.empty();
    info->length = static_cast<DWORD>(image.thumbnail.size());
    return S_OK;
  });
}

// An empty blob starts a new image record that holds nothing but the thumbnail; an empty thumbnail
// removes the present one. A blob that does not parse fails and leaves *out alone.
HRESULT CMediaMetadataCodec::ReplaceImageThumbnail(std::span<const BYTE> blob,
                                                   std::span<const BYTE> thumbnail,
                                                   std::vector<BYTE>* out) {
  if (out == nullptr) return ORB_E_POINTER;
  return Guard([&]() -> HRESULT {
    ImageMetadata image;
    if (!blob.empty()) {
      const HRESULT hr = ParseImageMetadata(blob, &image);
      if (FAILED(hr)) return hr;
    }
    image.thumbnail.assign(thumbnail.begin(), thumbnail.end());
    return SerializeMetadata(MetadataRecord(std::move(image)), out);
  });
}

// Built on the first call, which C++ makes thread-safe for a local static. Callers share the one
// object and must not delete it.
IMediaMetadataCodec& SharedMediaMetadataCodec() {
  static CMediaMetadataCodec codec;
  return codec;
}

}  // namespace orbpim
