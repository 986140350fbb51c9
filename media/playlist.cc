/*
 * Converts playlists between the phone's M3U files and the PC side. ParsePlaylist reads a phone
 * file into titled entries with PC paths. In the other direction WritePlaylist takes a queued
 * item, has DecodePlaylistItem split it into URL, title and entries, and lets BuildPlaylistFile
 * produce the bytes to upload. PlaylistPaths picks one of two path styles, drive letters or named
 * folders, and both directions must agree on it. Results are built in locals and moved out at the
 * end, so a failed call leaves the caller's output unchanged.
 */
#include "media/playlist.h"

#include <array>
#include <new>
#include <optional>
#include <utility>

#include "media/folder_listing.h"  // IsSafeListedName
#include "orbpim/result_codes.h"
#include "platform/coding.h"
#include "platform/text.h"
#include "store/text_crc.h"

namespace orbpim {
namespace {

struct FolderRow {
  std::u16string_view folderName;
  std::u16string_view phonePath;
};

// Searched from the top, and the first match wins, so row order matters. Both columns end in a
// separator, which lets one prefix be swapped for the other without adding any.
constexpr std::array<FolderRow, 7> kFolderTable = {{
    {u"Audio clips\\", u"/home/user/MyDocs/.sounds/"},
    {u"Images\\", u"/home/user/MyDocs/.images/"},
    {u"Documents\\", u"/home/user/MyDocs/.documents/"},
    {u"Data\\", u"/home/user/MyDocs/"},
    {u"Camera\\", u"/home/user/MyDocs/.camera/"},
    {u"Video clips\\", u"/home/user/MyDocs/.videos/"},
    {u"Memory card\\", u"/media/mmc1/"},
}};

constexpr std::u16string_view kPhoneMusicPrefixes[] = {u"c:\\predefgallery\\predefmusic\\",
                                                       u"c:\\music\\"};
constexpr std::u16string_view kPhoneMusicFolder = u"C:\\predefgallery\\predefmusic\\";
constexpr std::u16string_view kHeader = u"#EXTM3U";
constexpr std::u16string_view kCrLf = u"\r\n";
// A last line without line feed longer than this is taken as cut off.
constexpr std::size_t kMaxUnendedLine = 600;

bool StartsNoCase(std::u16string_view text, std::u16string_view prefix) {
  return text.size() >= prefix.size() &&
         platform::AsciiEqualsNoCase(text.substr(0, prefix.size()), prefix);
}

// The size test comes first because the unsigned subtraction would wrap for a text shorter than
// the suffix.
bool EndsNoCase(std::u16string_view text, std::u16string_view suffix) {
  return text.size() >= suffix.size() &&
         platform::AsciiEqualsNoCase(text.substr(text.size() - suffix.size()), suffix);
}

// An odd last byte is dropped: 7 bytes give 3 units.
std::u16string Utf16FromLE(std::span<const BYTE> bytes) {
  std::u16string text(bytes.size() / 2, u'\0');
  for (std::size_t i = 0; i < text.size(); ++i)
    text[i] = static_cast<char16_t>(platform::coding::DecodeLE16(bytes.data() + 2 * i));
  return text;
}

bool BeginsWithHeaderLE(std::span<const BYTE> bytes) {
  if (bytes.size() < kHeader.size() * 2) return false;
  for (std::size_t i = 0; i < kHeader.size(); ++i)
    if (bytes[2 * i] != kHeader[i] || bytes[2 * i + 1] != 0) return false;
  return true;
}

// Splits `text` into lines as the playlist readers do: a line ends at CR LF or at LF; the
// last line without LF counts only when `lastUnended` accepts its length.
template <class Visit>
void ForEachLine(std::u16string_view text, bool crLfOnly, Visit visit) {
  std::size_t lines = 0;
  while (!text.empty() && lines < kMaxPlaylistLines) {
    const std::size_t lf = text.find(u'\n');
    std::u16string_view line;
    if (lf == std::u16string_view::npos) {
      // Without a final LF, 599 units still count as a line and 600 do not; in CR LF mode such a
      // tail is dropped at any length.
      if (crLfOnly || text.size() >= kMaxUnendedLine) return;
      line = text;
      text = {};
    } else {
      line = text.substr(0, lf);
      text.remove_prefix(lf + 1);
      const bool cr = !line.empty() && line.back() == u'\r';
      if (cr) line.remove_suffix(1);
      // In this mode a bare LF ends the whole walk, not just the line.
      if (crLfOnly && !cr) return;
    }
    ++lines;
    if (!visit(line)) return;
  }
}

}  // namespace

std::u16string PlaylistEntryToPc(std::u16string_view path, std::u16string_view deviceFolder,
                                 const PlaylistPaths& paths) {
  const auto relative = [&] {
    std::u16string out(deviceFolder);
    out += u'\\';
    out += path;
    return out;
  };
  if (!paths.folderNamePaths) {
    if (path.size() < 2 || path[1] != u':') return relative();
    if (!paths.musicFolder.empty()) {
      for (std::u16string_view prefix : kPhoneMusicPrefixes)
        if (StartsNoCase(path, prefix))
          return paths.musicFolder + std::u16string(path.substr(prefix.size()));
    }
    std::u16string out(path);
    if (out[0] >= u'a' && out[0] <= u'z') out[0] = static_cast<char16_t>(out[0] - u'a' + u'A');
    return out;
  }
  for (const FolderRow& row : kFolderTable)
    if (StartsNoCase(path, row.phonePath))
      return std::u16string(row.folderName) + std::u16string(path.substr(row.phonePath.size()));
  // Entries that already start with a folder name pass through; unlike the phone paths above,
  // these must match in case.
  for (const FolderRow& row : kFolderTable)
    if (path.substr(0, row.folderName.size()) == row.folderName) return std::u16string(path);
  return relative();
}

// The folder is searched for anywhere in the entry and all text before it is dropped:
// Phone\Images\a.jpg becomes /home/user/MyDocs/.images/a.jpg.
std::u16string PlaylistEntryToPhone(std::u16string_view entry, const PlaylistPaths& paths) {
  std::u16string out(entry);
  if (!paths.folderNamePaths) {
    if (!paths.musicFolder.empty()) {
      const std::size_t at = out.find(paths.musicFolder);
      if (at != std::u16string::npos)
        out.replace(0, at + paths.musicFolder.size(), kPhoneMusicFolder);
    }
    return out;
  }
  for (const FolderRow& row : kFolderTable) {
    const std::size_t at = out.find(row.folderName);
    if (at != std::u16string::npos) {
      out.replace(0, at + row.folderName.size(), row.phonePath);
      break;
    }
  }
  // This has to follow the table search, whose folder names end in a backslash.
  for (char16_t& c : out)
    if (c == u'\\') c = u'/';
  return out;
}

// The playlist's name is the file name up to its last dot, so Mix.v2.m3u gives Mix.v2. With no
// dot, or only a leading one, it is Unknown.
HRESULT ParsePlaylist(std::span<const BYTE> bytes, std::u16string_view fileName,
                      std::u16string_view deviceFolder, const PlaylistPaths& paths,
                      PlaylistMetadata* playlist) {
  if (playlist == nullptr) return ORB_E_POINTER;
  try {
    PlaylistMetadata out;
    const std::size_t dot = fileName.rfind(u'.');
    out.name = (dot == std::u16string_view::npos || dot == 0) ? std::u16string(u"Unknown")
                                                              : std::u16string(fileName.substr(0, dot));
    std::u16string text;
    // The header takes 14 bytes in UTF-16, or 16 with the byte order mark. UTF-16 is recognised
    // only by that header; everything else is decoded as UTF-8, and a failure there rejects the
    // file.
    if (bytes.size() >= 16 && bytes[0] == 0xFF && bytes[1] == 0xFE &&
        BeginsWithHeaderLE(bytes.subspan(2))) {
      text = Utf16FromLE(bytes.subspan(2));
    } else if (bytes.size() > 13 && BeginsWithHeaderLE(bytes)) {
      text = Utf16FromLE(bytes);
    } else {
      std::optional<std::u16string> decoded = platform::TryUtf8ToUtf16(
          std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
      if (!decoded) return ORB_E_MALFORMED_ANSWER;
      text = std::move(*decoded);
      if (!text.empty() && text.front() == u'\uFEFF') text.erase(0, 1);
    }
    std::u16string_view rest = text;
    if (rest.substr(0, kHeader.size()) == kHeader) {
      const std::size_t lf = rest.find(u'\n');
      rest = lf == std::u16string_view::npos ? std::u16string_view() : rest.substr(lf + 1);
    }
    std::u16string pendingTitle;
    ForEachLine(rest, false, [&](std::u16string_view line) {
      if (line.empty()) return true;
      if (line.front() == u'#') {
        // Cuts the 8 units of #EXTINF: and keeps the rest, so #EXTINF:215,Song gives 215,Song.
        // BuildPlaylistFile writes a title back in the same form.
        if (line.size() >= 9 && StartsNoCase(line, u"#extinf")) pendingTitle = line.substr(8);
        return true;
      }
      if (line.size() <= 3) return true;
      PlaylistEntry entry;
      entry.path = PlaylistEntryToPc(line, deviceFolder, paths);
      for (char16_t& c : entry.path)
        if (c == u'/') c = u'\\';
      // A moved-from string has no specified content, so it is cleared to keep this title off the
      // next entry.
      entry.title = std::move(pendingTitle);
      pendingTitle.clear();
      out.entries.push_back(std::move(entry));
      return true;
    });
    *playlist = std::move(out);
    return S_OK;
  } catch (const std::bad_alloc&) {
    return ORB_E_OUT_OF_MEMORY;
  }
}

// Expects UTF-16LE text starting with #. The text ends at the first zero unit, and the last unit
// is overwritten with zero, so content without a terminator loses its final character.
HRESULT DecodePlaylistItem(std::span<const BYTE> content, PlaylistItem* item) {
  if (item == nullptr) return ORB_E_POINTER;
  if (content.size() <= 2) return ORB_E_MALFORMED_ANSWER;
  if (content[0] != '#') return ORB_E_UNEXPECTED;
  try {
    std::u16string text = Utf16FromLE(content);
    // The text's last unit ends it.
    if (!text.empty()) text.back() = u'\0';
    const std::size_t nul = text.find(u'\0');
    if (nul != std::u16string::npos) text.resize(nul);

    PlaylistItem out;
    std::u16string_view rest = text;
    // Reads one optional header line. If the key is absent, rest stays put and the call succeeds;
    // a key with no CR LF after it is an error. The URL is tried before the title, so they must
    // come in that order.
    const auto headerLine = [&](std::u16string_view key, std::u16string* value) -> HRESULT {
      if (rest.substr(0, key.size()) != key) return S_OK;
      const std::size_t end = rest.find(kCrLf);
      if (end == std::u16string_view::npos) return ORB_E_INVALID_ARGUMENT;
      *value = rest.substr(key.size(), end - key.size());
      rest.remove_prefix(end + kCrLf.size());
      return S_OK;
    };
    HRESULT hr = headerLine(u"#EXTURL:", &out.url);
    if (SUCCEEDED(hr)) hr = headerLine(u"#EXTTITLE:", &out.title);
    if (FAILED(hr)) return hr;
    ForEachLine(rest, true, [&](std::u16string_view line) {
      if (!line.empty() && line.front() != u'#' && line.size() > 3)
        out.entries.push_back(PlaylistEntry{u"", std::u16string(line), u""});
      return true;
    });
    *item = std::move(out);
    return S_OK;
  } catch (const std::bad_alloc&) {
    return ORB_E_OUT_OF_MEMORY;
  }
}

HRESULT BuildPlaylistFile(const std::vector<PlaylistEntry>& entries, const PlaylistPaths& paths,
                          std::vector<BYTE>* file) {
  if (file == nullptr) return ORB_E_POINTER;
  try {
    std::u16string text;
    // With named folders the header is left out unless the list is empty, which keeps an empty
    // playlist from becoming an empty file.
    if (!paths.folderNamePaths || entries.empty()) {
      text += kHeader;
      text += kCrLf;
    }
    for (const PlaylistEntry& entry : entries) {
      if (entry.path.empty() || !entry.third.empty()) return ORB_E_INVALID_ARGUMENT;
      if (!entry.title.empty()) {
        text += u"#EXTINF:";
        text += entry.title;
        text += kCrLf;
      }
      text += PlaylistEntryToPhone(entry.path, paths);
      text += kCrLf;
    }
    std::vector<BYTE> out;
    if (paths.ucs2Playlists) {
      for (char16_t c : text) platform::coding::PutLE16(&out, c);
    } else {
      // Trailing zero bytes are trimmed for UTF-8 only. In the two-byte form a zero is often half
      // of a character, as in 61 00 for a.
      const std::string utf8 = platform::Utf16ToUtf8(text);
      out.assign(utf8.begin(), utf8.end());
      while (!out.empty() && out.back() == 0) out.pop_back();
    }
    *file = std::move(out);
    return S_OK;
  } catch (const std::bad_alloc&) {
    return ORB_E_OUT_OF_MEMORY;
  }
}

// The URL E:\Lists\Mix.m3u gives folder E:\Lists and file Mix.m3u; a title Party then changes the
// file to Party.m3u. itemId is computed only for such a rename, so other callers must hash the
// final name themselves.
HRESULT WritePlaylist(std::span<const BYTE> content, const PlaylistPaths& paths,
                      WrittenPlaylist* written) {
  if (written == nullptr) return ORB_E_POINTER;
  try {
    PlaylistItem item;
    HRESULT hr = DecodePlaylistItem(content, &item);
    if (FAILED(hr)) return hr;
    const std::size_t slash = item.url.rfind(u'\\');
    if (!EndsNoCase(item.url, u".m3u") || slash == std::u16string::npos)
      return ORB_E_UNEXPECTED;
    WrittenPlaylist out;
    out.deviceFolder = item.url.substr(0, slash);
    out.fileName = item.url.substr(slash + 1);
    if (!IsSafeListedName(out.fileName, false)) return ORB_E_UNEXPECTED;
    if (!item.title.empty() && !out.deviceFolder.empty()) {
      // The title names a file in the playlist's own folder and nowhere else.
      std::u16string renamed = item.title + u".m3u";
      if (!IsSafeListedName(renamed, false)) return ORB_E_INVALID_ARGUMENT;
      out.fileName = std::move(renamed);
      hr = PathHash64(out.fileName, out.deviceFolder, &out.itemId);
      if (FAILED(hr)) return hr;
      out.renamed = true;
    }
    hr = BuildPlaylistFile(item.entries, paths, &out.file);
    if (FAILED(hr)) return hr;
    *written = std::move(out);
    return S_OK;
  } catch (const std::bad_alloc&) {
    return ORB_E_OUT_OF_MEMORY;
  }
}

// A successful probe means the name is taken. Mix.m3u is tried as it stands, then Mix (2).m3u and
// so on up to Mix (49).m3u. fileName changes only on success.
HRESULT FindFreePlaylistName(const PlaylistNameProbe& probe, std::u16string* fileName) {
  if (fileName == nullptr || !probe) return ORB_E_POINTER;
  constexpr std::u16string_view kExtension = u".m3u";
  constexpr int kLastCounter = 49;
  try {
    std::u16string base = *fileName;
    if (EndsNoCase(base, kExtension)) base.resize(base.size() - kExtension.size());
    int counter = 2;
    // "Mix (7)" counts on from 8.
    if (base.size() >= 3 && base.back() == u')') {
      const std::size_t open = base.rfind(u'(');
      // For Mix (7) the size is 7 and open is 4, which leaves 1 digit. Mix (2024) has 4, so it is
      // kept whole and continues as Mix (2024) (2).
      const std::size_t digits = open == std::u16string::npos ? 0 : base.size() - open - 2;
      bool number = digits >= 1 && digits <= 2;
      for (std::size_t i = 0; number && i < digits; ++i)
        number = base[open + 1 + i] >= u'0' && base[open + 1 + i] <= u'9';
      if (number) {
        counter = 1;
        int n = 0;
        for (std::size_t i = 0; i < digits; ++i) n = n * 10 + (base[open + 1 + i] - u'0');
        counter = n + 1;
        std::size_t cut = open;
        if (cut > 0 && base[cut - 1] == u' ') --cut;
        base.resize(cut);
      }
    }
    std::u16string candidate = *fileName;
    for (;;) {
      const HRESULT hr = probe(candidate);
      // A lost connection must stop the search, or the failed probe would pass for a free name.
      if (hr == ORB_E_NO_CONNECTION) return hr;
      if (FAILED(hr)) {
        *fileName = std::move(candidate);
        return S_OK;
      }
      // A name that starts beyond the limit, such as Mix (60), gets one probe and no numbered
      // successor.
      if (counter > kLastCounter) return ORB_E_NO_PLAYLIST_NAME;
      candidate = base + u" (" + platform::FromAscii(std::to_string(counter)) + u").m3u";
      ++counter;
    }
  } catch (const std::bad_alloc&) {
    return ORB_E_OUT_OF_MEMORY;
  }
}

}  // namespace orbpim
