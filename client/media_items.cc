/*
 * Decodes one media item from its bytes and turns it into JSON, a picture or playlist text.
 * ReadMediaItem reads the fixed fields and the texts, then hands a non-empty metadata blob to
 * ReadBlob, which picks the record type by the blob's kind and stores the record in the item's
 * variant. The functions that present metadata choose by the record that variant holds. A bad
 * outer record yields no item at all, while a bad blob only marks the item, so its name, size and
 * times stay usable.
 */
#include "media_items.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "media/metadata_blob_fields.h"
#include "platform/coding.h"
#include "platform/text.h"

namespace orbclient {
namespace {

namespace coding = platform::coding;
using orbpim::AudioMetadata;
using orbpim::ImageMetadata;
using orbpim::PlaylistMetadata;
using orbpim::VideoMetadata;

// Stands where a record kind would; such a blob carries an error code instead of fields.
constexpr std::uint32_t kKindError = 0xFFFFFFFF;

// Decodes into a local record and moves it out only when the reader reports ok, so a blob that
// fails midway leaves *out as it was, not half filled.
template <class Record>
bool ReadFields(std::span<const BYTE> fields, MediaItem::Metadata* out) {
  Record record;
  orbpim::MetadataBlobReader reader(fields);
  orbpim::VisitMetadataFields(record, reader);
  if (!reader.ok()) return false;
  *out = std::move(record);
  return true;
}

// The blob into item->metadata; a blob this client cannot read marks the item instead.
void ReadBlob(std::span<const BYTE> blob, MediaItem* item) {
  coding::Reader header(blob);
  std::uint32_t kind = 0, version = 0, size = 0;
  // Three 32-bit words, 12 bytes, precede the fields, so a blob of 1 to 11 bytes is damaged.
  // ReadMediaItem does not pass an empty one.
  if (!header.LE32(&kind) || !header.LE32(&version) || !header.LE32(&size)) {
    item->metadataDamaged = true;
    return;
  }
  const std::span<const BYTE> fields = header.rest();
  // Stays false for an unknown kind, a declared size below the record's kSize or a failed decode,
  // and each of these ends in metadataDamaged. A larger declared size is accepted.
  bool read = false;
  switch (kind) {
    case kKindError: {
      std::uint32_t code = 0;
      // Assigns and tests at once: a code that could be read counts as a good read, so the item
      // gets metadataFailure and not metadataDamaged.
      if ((read = header.LE32(&code))) item->metadataFailure = code;
      break;
    }
    case AudioMetadata::kKind:
      read = size >= AudioMetadata::kSize && ReadFields<AudioMetadata>(fields, &item->metadata);
      break;
    case ImageMetadata::kKind:
      read = size >= ImageMetadata::kSize && ReadFields<ImageMetadata>(fields, &item->metadata);
      break;
    case VideoMetadata::kKind:
      read = size >= VideoMetadata::kSize && ReadFields<VideoMetadata>(fields, &item->metadata);
      break;
    case PlaylistMetadata::kKind:
      read = size >= PlaylistMetadata::kSize &&
             ReadFields<PlaylistMetadata>(fields, &item->metadata);
      break;
    default: break;
  }
  if (!read) item->metadataDamaged = true;
}

std::string Utf8(const std::u16string& text) { return platform::Utf16ToUtf8(text); }

struct NamedField {
  unsigned field;
  const char* name;
};
// The order here is the order of output. A field listed here also stays out of the numbered textN
// keys that ImageFields makes for fields 1 to 13.
constexpr NamedField kImageTexts[] = {
    {orbpim::kImageDateTime, "dateTime"},         {orbpim::kImageDigitisedTime, "digitisedTime"},
    {orbpim::kImageCaptureTime, "captureTime"},   {orbpim::kImageCameraMake, "cameraMake"},
    {orbpim::kImageCameraModel, "cameraModel"},
};
// Works the same way for numbers: a field listed here gets its name, another one in the value
// range becomes valueN.
constexpr NamedField kImageValues[] = {
    {orbpim::kImageExposureNumerator, "exposureNumerator"},
    {orbpim::kImageExposureDenominator, "exposureDenominator"},
    {orbpim::kImageWidth, "width"},
    {orbpim::kImageHeight, "height"},
    {orbpim::kImageXResolutionNumerator, "xResolutionNumerator"},
    {orbpim::kImageXResolutionDenominator, "xResolutionDenominator"},
    {orbpim::kImageYResolutionNumerator, "yResolutionNumerator"},
    {orbpim::kImageYResolutionDenominator, "yResolutionDenominator"},
    {orbpim::kImageBitsPerPixel, "bitsPerPixel"},
};

// No thumbnail gives an empty string, bytes of some other format give "unknown". The size is
// tested first so that a single byte is not indexed past its end.
std::string ThumbnailFormat(const std::vector<BYTE>& thumbnail) {
  if (thumbnail.empty()) return "";
  if (thumbnail.size() >= 2 && thumbnail[0] == 0xFF && thumbnail[1] == 0xD8) return "jpeg";
  if (thumbnail.size() >= 2 && thumbnail[0] == 'B' && thumbnail[1] == 'M') return "bmp";
  return "unknown";
}

nlohmann::ordered_json FieldsJson(const std::vector<MediaField>& fields) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // The visit assigns each value in its own type, so numbers stay JSON numbers. name is captured
  // by explicit reference because not every compiler takes a structured binding through the
  // default capture.
  for (const auto& [name, value] : fields)
    std::visit([&, &name = name](const auto& v) { out[name] = v; }, value);
  return out;
}

}  // namespace

// Gives each row whether filled or not, so an untagged song shows empty strings where ImageFields
// would leave the key out. The cover appears only as its length; MediaPicture gives the bytes.
std::vector<MediaField> AudioFields(const AudioMetadata& a) {
  return {
      {"album", Utf8(a.Text(orbpim::kAudioAlbum))},
      {"track", Utf8(a.Text(orbpim::kAudioTrackNumber))},
      {"artist", Utf8(a.Text(orbpim::kAudioArtist))},
      {"comment", Utf8(a.Text(orbpim::kAudioComment))},
      {"composer", Utf8(a.Text(orbpim::kAudioComposer))},
      {"copyright", Utf8(a.Text(orbpim::kAudioCopyright))},
      {"genre", Utf8(a.Text(orbpim::kAudioGenre))},
      {"title", Utf8(a.Text(orbpim::kAudioTitle))},
      {"url", Utf8(a.Text(orbpim::kAudioUrl))},
      {"year", Utf8(a.Text(orbpim::kAudioYear))},
      {"tagType", static_cast<long long>(a.tagType)},
      {"durationMs", static_cast<long long>(a.durationMs)},
      {"coverLength", static_cast<long long>(a.cover.size())},
  };
}

std::vector<MediaField> ImageFields(const ImageMetadata& m) {
  std::vector<MediaField> fields;
  const auto named = [](const auto& table, unsigned field) {
    return std::any_of(std::begin(table), std::end(table),
                       [&](const NamedField& n) { return n.field == field; });
  };
  for (const NamedField& n : kImageTexts)
    if (!m.Text(n.field).empty()) fields.emplace_back(n.name, Utf8(m.Text(n.field)));
  // Filled texts without a table name are still shown, by number: field 7, were it not in the
  // table, would become text7.
  for (unsigned f = 1; f <= 13; ++f)
    if (!named(kImageTexts, f) && !m.Text(f).empty())
      fields.emplace_back("text" + std::to_string(f), Utf8(m.Text(f)));
  for (unsigned f = 67; f <= 69; ++f)
    if (!m.Text(f).empty()) fields.emplace_back("text" + std::to_string(f), Utf8(m.Text(f)));
  // Asks whether the value is present, not whether it is nonzero, so a stored 0 is listed.
  for (const NamedField& n : kImageValues)
    if (m.HasValue(n.field)) fields.emplace_back(n.name, static_cast<long long>(m.Value(n.field)));
  for (unsigned f = ImageMetadata::kFirstValue; f <= ImageMetadata::kLastValue; ++f)
    if (!named(kImageValues, f) && m.HasValue(f))
      fields.emplace_back("value" + std::to_string(f), static_cast<long long>(m.Value(f)));
  fields.emplace_back("thumbnailLength", static_cast<long long>(m.thumbnail.size()));
  fields.emplace_back("thumbnailFormat", ThumbnailFormat(m.thumbnail));
  return fields;
}

std::optional<MediaItem> ReadMediaItem(std::span<const BYTE> data) {
  coding::Reader in(data);
  MediaItem item;
  std::uint32_t layout = 0;
  std::uint64_t created = 0, modified = 0, accessed = 0;
  // The order of these reads is the byte layout: 4 bytes of layout number, then eight 8-byte
  // numbers, so the texts begin at offset 68. The reads are not tested singly; the one ok() test
  // below answers for them all.
  in.LE32(&layout);
  in.LE64(&item.uid);
  in.LE64(&item.category);
  in.LE64(&item.version);
  in.LE64(&item.size);
  in.LE64(&created);
  in.LE64(&modified);
  in.LE64(&accessed);
  in.LE64(&item.attributes);
  for (std::u16string* text : {&item.name, &item.type, &item.devicePath, &item.pcPath})
    in.Text(coding::TextCount::Units32, text);
  std::uint32_t blobLength = 0;
  std::span<const BYTE> blob;
  in.LE32(&blobLength);
  in.Bytes(blobLength, &blob);
  // A record with another layout number is refused as well, since its fields need not lie where
  // they were just read.
  if (!in.ok() || layout != kMediaItemLayout) return std::nullopt;
  // A time with its top bit set turns negative here, and FileTimeText then gives an empty text for
  // it.
  item.created = static_cast<std::int64_t>(created);
  item.modified = static_cast<std::int64_t>(modified);
  item.accessed = static_cast<std::int64_t>(accessed);
  // An empty blob is no damage: the item simply has no metadata and no mark.
  if (!blob.empty()) ReadBlob(blob, &item);
  return item;
}

// Goes by the category alone, so an item keeps its kind even when its blob is damaged.
std::string MediaKind(const MediaItem& item) {
  switch (item.category) {
    case 1: return "song";
    case 2: return "playlist";
    case 3: return "album";
    case 10: return "image";
    case 11: return "video";
    default: return "file";
  }
}

std::u16string MediaPath(const MediaItem& item) {
  if (item.devicePath.empty()) return item.name;
  std::u16string path = item.devicePath;
  if (path.back() != u'\\') path += u'\\';
  return path + item.name;
}

std::string FileTimeText(std::int64_t ticks) {
  constexpr std::int64_t kUnixEpoch = 116444736000000000LL;  // 1970-01-01 in FILETIME ticks
  constexpr std::int64_t kYear10000 = 2650467744000000000LL;  // 10000-01-01
  // Zero and negative ticks give an empty text. The upper bound keeps the year at four digits, so
  // the result is 20 characters and fits the buffer.
  if (ticks <= 0 || ticks >= kYear10000) return "";
  // Ticks are 100 ns, ten million to the second: 116444736010000000 is 11644473601 s, less
  // 11644473600 s leaves 1, printed as 1970-01-01T00:00:01Z.
  const std::int64_t seconds = ticks / 10000000 - kUnixEpoch / 10000000;
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (gmtime_r(&t, &tm) == nullptr) return "";
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

// Fields that are empty or absent are left out, and an item that is neither audio nor image gives
// an empty object, not null.
nlohmann::ordered_json MediaSummary(const MediaItem& item) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (const auto* audio = std::get_if<AudioMetadata>(&item.metadata)) {
    for (unsigned f : {orbpim::kAudioTitle, orbpim::kAudioArtist, orbpim::kAudioAlbum}) {
      const char* name = f == orbpim::kAudioTitle    ? "title"
                         : f == orbpim::kAudioArtist ? "artist"
                                                     : "album";
      if (!audio->Text(f).empty()) out[name] = Utf8(audio->Text(f));
    }
  } else if (const auto* image = std::get_if<ImageMetadata>(&item.metadata)) {
    if (image->HasValue(orbpim::kImageWidth)) out["width"] = image->Value(orbpim::kImageWidth);
    if (image->HasValue(orbpim::kImageHeight)) out["height"] = image->Value(orbpim::kImageHeight);
    // The time the picture was taken, else the one it was written.
    for (unsigned f : {orbpim::kImageCaptureTime, orbpim::kImageDigitisedTime,
                       orbpim::kImageDateTime}) {
      if (image->Text(f).empty()) continue;
      out["dateTaken"] = Utf8(image->Text(f));
      break;
    }
  }
  return out;
}

nlohmann::ordered_json MediaRecordJson(const MediaItem& item) {
  // attributes is given raw and also taken apart: readOnly needs bit 8 set with bits 9 and 10
  // clear, and formatCode is the upper 32 bits. 0x0000000500000100 gives readOnly true and
  // formatCode 5, while a low half of 0x300 gives readOnly false.
  nlohmann::ordered_json out = {
      {"uid", item.uid},
      {"kind", MediaKind(item)},
      {"category", item.category},
      {"path", Utf8(MediaPath(item))},
      {"name", Utf8(item.name)},
      {"type", Utf8(item.type)},
      {"devicePath", Utf8(item.devicePath)},
      {"pcPath", Utf8(item.pcPath)},
      {"size", item.size},
      {"created", FileTimeText(item.created)},
      {"modified", FileTimeText(item.modified)},
      {"accessed", FileTimeText(item.accessed)},
      {"attributes", item.attributes},
      {"readOnly", (item.attributes & 0x700) == 0x100},
      {"formatCode", item.attributes >> 32},
      {"version", item.version},
  };
  // Starts as JSON null and stays null when the item holds no record, which is how the test
  // further down knows to leave the key out.
  nlohmann::ordered_json metadata;
  if (const auto* audio = std::get_if<AudioMetadata>(&item.metadata)) {
    metadata = FieldsJson(AudioFields(*audio));
  } else if (const auto* image = std::get_if<ImageMetadata>(&item.metadata)) {
    metadata = FieldsJson(ImageFields(*image));
  } else if (const auto* video = std::get_if<VideoMetadata>(&item.metadata)) {
    // Made an object at once, so a video with no filled field still prints empty metadata and does
    // not lose the key.
    metadata = nlohmann::ordered_json::object();
    for (unsigned f = 1; f <= 7; ++f)
      if (!video->Text(f).empty()) metadata["text" + std::to_string(f)] = Utf8(video->Text(f));
    if (video->HasValue(orbpim::kVideoDuration))
      metadata["duration"] = video->Value(orbpim::kVideoDuration);
    for (unsigned f = VideoMetadata::kFirstValue; f <= VideoMetadata::kLastValue; ++f)
      if (f != orbpim::kVideoDuration && video->HasValue(f))
        metadata["value" + std::to_string(f)] = video->Value(f);
  } else if (const auto* playlist = std::get_if<PlaylistMetadata>(&item.metadata)) {
    // Made an array at once, so a playlist without entries prints an empty list and not null.
    nlohmann::ordered_json entries = nlohmann::ordered_json::array();
    for (const orbpim::PlaylistEntry& e : playlist->entries)
      entries.push_back({{"title", Utf8(e.title)}, {"path", Utf8(e.path)}});
    metadata = {{"name", Utf8(playlist->name)}, {"entries", entries}};
  }
  if (!metadata.is_null()) out["metadata"] = metadata;
  // Tests that a code is present, not that it is nonzero. Code 5 prints as 0x00000005, 10
  // characters and the terminator, within the 16.
  if (item.metadataFailure) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(*item.metadataFailure));
    out["metadataError"] = code;
  }
  if (item.metadataDamaged) out["metadataDamaged"] = true;
  return out;
}

// The span points into the item, so it is good only while the item lives and its metadata is
// unchanged. Other records, and an item with none, give an empty span.
std::span<const BYTE> MediaPicture(const MediaItem& item) {
  if (const auto* audio = std::get_if<AudioMetadata>(&item.metadata)) return audio->cover;
  if (const auto* image = std::get_if<ImageMetadata>(&item.metadata)) return image->thumbnail;
  return {};
}

// Goes by the first bytes of the picture alone. An empty or unrecognised picture gets .bin, so
// there is always an extension to use.
std::string PictureExtension(std::span<const BYTE> p) {
  const auto starts = [&](std::string_view magic) {
    // The length test keeps std::equal inside a short picture. The cast matters where char is
    // signed: '\xFF' would be -1 and never equal the byte 255.
    return p.size() >= magic.size() &&
           std::equal(magic.begin(), magic.end(), p.begin(),
                      [](char m, BYTE b) { return static_cast<BYTE>(m) == b; });
  };
  if (starts("\xFF\xD8")) return ".jpg";
  if (starts("\x89PNG")) return ".png";
  if (starts("GIF8")) return ".gif";
  if (starts("BM")) return ".bmp";
  return ".bin";
}

std::string PlaylistM3u(const MediaItem& item) {
  const auto* playlist = std::get_if<PlaylistMetadata>(&item.metadata);
  // An item that is no playlist gives an empty text, whereas a playlist without entries still
  // gives the header line.
  if (playlist == nullptr) return "";
  // One entry a line: a line break inside a phone's text would make a second entry.
  const auto line = [](const std::u16string& text) {
    std::string out = Utf8(text);
    // A CR LF pair becomes two spaces. Replacing bytes is sound in UTF-8, where these two values
    // never occur inside a longer character.
    std::replace_if(out.begin(), out.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
    return out;
  };
  std::string text = "#EXTM3U\r\n";
  for (const orbpim::PlaylistEntry& e : playlist->entries) {
    // In extended M3U this line describes the path that follows it, so the two must stay together;
    // -1 means the length is not known. An entry without a title gets its path line only.
    if (!e.title.empty()) text += "#EXTINF:-1," + line(e.title) + "\r\n";
    text += line(e.path) + "\r\n";
  }
  return text;
}

}  // namespace orbclient
