// Windows Media attributes and the audio part of the extraction from file bytes.
//
// No Windows Media runtime exists here: the ASF header is read in memory by our own reader,
// so no temporary copy of the head is written.
//
// WM/Picture value: u8 picture type, u32 LE picture bytes, MIME type and description as
// UTF-16LE texts each ended by a NUL unit, the picture bytes.
#include <algorithm>
#include <string_view>

#include "asf_header.h"
#include "media/audio_parsers.h"
#include "platform/coding.h"

namespace orbpim {
namespace {

constexpr std::size_t kWmaMinBytes = 2000;
constexpr DWORD kWmaRequest = 128000;

// Skips a UTF-16LE text and its NUL unit; false when no NUL unit ends it.
bool SkipText16(std::span<const BYTE>* s) {
  for (std::size_t i = 0; i + 1 < s->size(); i += 2) {
    if ((*s)[i] == 0 && (*s)[i + 1] == 0) {
      *s = s->subspan(i + 2);
      return true;
    }
  }
  return false;
}

void ReadPicture(const AsfAttribute& picture, AudioMetadata* record) {
  std::span<const BYTE> s = picture.value;
  std::uint8_t type = 0;
  std::uint32_t length = 0;
  if (!platform::coding::GetU8(&s, &type) || !platform::coding::GetLE32(&s, &length) ||
      !SkipText16(&s) || !SkipText16(&s))
    return;
  s = s.first(std::min<std::size_t>(length, s.size()));
  if (!s.empty()) record->cover.assign(s.begin(), s.end());
}

bool ReadWindowsMedia(const CAsfHeaderInfo& info, AudioMetadata* record) {
  bool any = false;
  if (const AsfAttribute* d = info.GetAttributeByName(0, u"Duration")) {
    if (auto units = d->Number(); units && *units / 10000 != 0 && record->durationMs == 0) {
      record->durationMs = static_cast<DWORD>(std::min<std::uint64_t>(*units / 10000, 0xFFFFFFFFu));
      any = true;
    }
  }
  struct Source {
    std::u16string_view name;
    unsigned field;
  };
  static constexpr Source kTexts[] = {
      {u"Title", kAudioTitle},         {u"WM/AlbumArtist", kAudioArtist},
      {u"Author", kAudioArtist},       {u"WM/AlbumTitle", kAudioAlbum},
      {u"WM/Genre", kAudioGenre},      {u"WM/TrackNumber", kAudioTrackNumber},
      {u"WM/Year", kAudioYear},        {u"WM/Composer", kAudioComposer},
      {u"Copyright", kAudioCopyright}, {u"Description", kAudioComment},
      {u"WM/AudioFileURL", kAudioUrl},
  };
  for (const Source& source : kTexts) {
    std::u16string& field = record->Text(source.field);
    if (!field.empty()) continue;  // WM/AlbumArtist before Author
    if (const AsfAttribute* a = info.GetAttributeByName(0, source.name)) {
      field = a->Text();
      any = any || !field.empty();
    }
  }
  if (record->cover.empty()) {
    const AsfAttribute* picture = info.GetAttributeByName(0, u"WM/Picture");
    for (std::size_t index : info.GetAttributeIndices(CAsfHeaderInfo::kAnyStream, u"WM/Picture")) {
      if (picture) break;
      picture = info.GetAttributeByIndex(index);
    }
    if (picture) ReadPicture(*picture, record);
    any = any || !record->cover.empty();
  }
  return any;
}

}  // namespace

bool ParseWindowsMedia(std::span<const BYTE> bytes, AudioMetadata* record, DWORD* needed) {
  bool found = false;
  if (bytes.size() >= kWmaMinBytes) {
    CAsfHeaderInfo info;
    found = info.Open(bytes) && ReadWindowsMedia(info, record);
  }
  if (needed) {
    *needed = 0;
    if (!found && bytes.size() < kWmaRequest) *needed = kWmaRequest;
    if (!record->cover.empty()) *needed = 0;
  }
  return found;
}

bool ExtractAudioMetadata(DWORD format, std::span<const BYTE> bytes, ULONGLONG fileSize,
                          AudioMetadata* record, DWORD* needed) {
  DWORD request = 0;
  bool found = false;
  if (format == kFormatWma) {
    found = ParseWindowsMedia(bytes, record, &request);
  } else if (format == kFormatMp3 || format == kFormatM4a) {
    found = ParseId3v2(bytes, fileSize, record, &request);
    if (found) {
      if (!record->cover.empty()) request = 0;
    } else if (format == kFormatM4a) {
      found = ParseMp4Items(bytes, record, &request);
      const bool wanted = request < 500000 && request > bytes.size();
      if (found) {
        if (!(record->cover.empty() && bytes.size() < 500000 && wanted)) request = 0;
      } else if (!(bytes.size() < 5000000 && wanted)) {
        request = 0;
      }
    }
  }
  if (needed) *needed = request;
  return found;
}

}  // namespace orbpim
