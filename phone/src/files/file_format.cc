/*
 * Builds the byte forms in which the phone presents its files: XML and binary folder listings,
 * metadata answers and media store items, and reads the path back out of such an item. The file's
 * extension alone decides its media kind, which in turn decides the layout of answers and items.
 * The helpers append to the caller's vector, so the order of calls is the order of bytes. Byte
 * order differs by format: binary listings and items are little-endian, while metadata entries put
 * big-endian lengths and numbers after a little-endian status. MediaItemOf and MediaItemPath must
 * change together.
 */
#include "file_format.h"

#include <algorithm>
#include <cstdio>

#include "platform/clock.h"
#include "platform/coding.h"
#include "platform/text.h"

namespace phone::files {
namespace coding = platform::coding;
namespace {

std::string Utf8(std::u16string_view text) { return platform::Utf16ToUtf8(text); }

void PutUtf16(std::vector<BYTE>* out, std::u16string_view text) {
  for (char16_t c : text) coding::PutLE16(out, c);
}

// Folds ASCII letters only, whatever the locale, which is enough for the extensions compared in
// KindOf.
std::u16string Lower(std::u16string_view text) {
  std::u16string out(text);
  for (auto& c : out)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  return out;
}

// Gives the lower-case text after the last dot: "a.b.MP3" gives "mp3", and a name without a dot or
// ending in one gives an empty text.
std::u16string Extension(std::u16string_view name) {
  const auto dot = name.rfind(u'.');
  if (dot == std::u16string_view::npos) return {};
  return Lower(name.substr(dot + 1));
}

// A name whose only dot comes first is kept whole, so ".mp3" gives ".mp3" and not an empty title.
std::u16string Stem(std::u16string_view name) {
  const auto dot = name.rfind(u'.');
  return std::u16string(dot == std::u16string_view::npos || dot == 0 ? name : name.substr(0, dot));
}

// XML attribute text: escaped, or (malformed listings) as it stands.
std::string Attr(std::u16string_view value, bool escape) {
  const std::string text = Utf8(value);
  if (!escape) return text;
  std::string out;
  // Going byte by byte is correct for UTF-8, as the bytes of a multi-byte character are all 0x80
  // or above and cannot match these ASCII cases.
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string Attr(const std::string& value, bool escape) {
  return Attr(platform::Utf8ToUtf16(value), escape);
}

constexpr char kListingHead[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE folder-listing SYSTEM \"obex-folder-listing.dtd\">\n"
    "<folder-listing version=\"1.0\">\n";
constexpr char kListingTail[] = "</folder-listing>\n";

std::vector<BYTE> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

// Numbers of a listing time, or nullopt.
struct Stamp {
  // These defaults are the time sent for an entry whose own time is missing or not in listing
  // form.
  int year = 1980, month = 1, day = 1, hour = 0, minute = 0, second = 0;
};
Stamp StampOf(const std::string& modified) {
  Stamp s;
  // The form must be checked first, since stoi throws on text without digits. "20240315T081500"
  // gives 2024, 3, 15, 8, 15, 0.
  if (!IsListingTime(modified)) return s;
  const auto n = [&](std::size_t at, std::size_t len) { return std::stoi(modified.substr(at, len)); };
  s.year = n(0, 4);
  s.month = n(4, 2);
  s.day = n(6, 2);
  s.hour = n(9, 2);
  s.minute = n(11, 2);
  s.second = n(13, 2);
  return s;
}

// ---- Binary listing ----

constexpr std::uint16_t kBinaryListingVersion = 2;
constexpr std::uint32_t kBinaryReadOnly = 0x1, kBinaryHidden = 0x2;

bool Has(std::u16string_view permissions, char16_t letter) {
  return permissions.find(letter) != std::u16string_view::npos;
}

// The count is in UTF-16 units, not bytes, and must fit one byte; callers filter out longer names.
// "ab" becomes 02 61 00 62 00.
void PutName(std::vector<BYTE>* out, std::u16string_view name) {
  out->push_back(static_cast<BYTE>(name.size()));
  PutUtf16(out, name);
}

// Writes seven bytes: the year in two, low byte first, then one for each other part. The year 2024
// is E8 07.
void PutStamp(std::vector<BYTE>* out, const std::string& modified) {
  const Stamp s = StampOf(modified);
  coding::PutLE16(out, static_cast<std::uint16_t>(s.year));
  for (int v : {s.month, s.day, s.hour, s.minute, s.second}) out->push_back(static_cast<BYTE>(v));
}

// The read-only bit is set by the absence of W: "RW" gives 0, "R" gives 1 and "RH" gives 3.
std::uint32_t BinaryAttributes(std::u16string_view permissions) {
  std::uint32_t a = 0;
  if (!Has(permissions, u'W')) a |= kBinaryReadOnly;
  if (Has(permissions, u'H')) a |= kBinaryHidden;
  return a;
}

// A name longer than one count byte cannot be listed; nor can more entries than a count holds.
constexpr std::size_t kMaxBinaryName = 255;
constexpr std::size_t kMaxBinaryEntries = 0xFFFF;

// Writes a folder's files first, then each subfolder complete with its own contents before the
// next one, with no end marks. A reader finds its way by the counts alone.
void PutFolder(std::vector<BYTE>* out, const FolderTree& tree) {
  // Only the top folder can have a name too long at this point, because subfolders with such names
  // are left out below.
  PutName(out, tree.name.size() <= kMaxBinaryName ? std::u16string_view(tree.name) : u"");
  out->push_back(0);  // no second name
  out->push_back(0);  // no memory information
  PutStamp(out, "");
  coding::PutLE32(out, BinaryAttributes(tree.permissions));
  // Entries are chosen before the count is written, so that it matches what follows. A subfolder
  // left out takes its whole subtree with it.
  std::vector<const FolderEntry*> files;
  for (const auto& f : tree.files)
    if (f.name.size() <= kMaxBinaryName && files.size() < kMaxBinaryEntries) files.push_back(&f);
  coding::PutLE16(out, static_cast<std::uint16_t>(files.size()));
  for (const FolderEntry* f : files) {
    PutName(out, f->name);
    PutStamp(out, f->modified);
    coding::PutLE32(out, BinaryAttributes(f->permissions));
    // Clamped because a plain cast would wrap: a file of 5 GiB would be listed as 1 GiB instead of
    // 4294967295 bytes.
    coding::PutLE32(out, static_cast<std::uint32_t>(std::min<std::uint64_t>(f->size, UINT32_MAX)));
  }
  std::vector<const FolderTree*> folders;
  for (const auto& sub : tree.folders)
    if (sub.name.size() <= kMaxBinaryName && folders.size() < kMaxBinaryEntries)
      folders.push_back(&sub);
  coding::PutLE16(out, static_cast<std::uint16_t>(folders.size()));
  for (const FolderTree* sub : folders) PutFolder(out, *sub);
}

// ---- Metadata answer ----

constexpr std::uint16_t kStatusOk = 200, kStatusNotFound = 404, kStatusNoMetadata = 409;
// Images the phone leaves to the PC: it reads them itself (the thumbnail is in the file).
constexpr std::uint64_t kReadItYourselfMin = 101, kReadItYourselfMax = 1999999;

// An entry is the tag, the value's byte length in four big-endian bytes, and the value. Text "AC"
// under tag 3 is 03 00 00 00 02 41 43.
void PutEntry(std::vector<BYTE>* out, BYTE tag, const std::vector<BYTE>& value) {
  out->push_back(tag);
  coding::PutBE32(out, static_cast<std::uint32_t>(value.size()));
  out->insert(out->end(), value.begin(), value.end());
}
void PutTextEntry(std::vector<BYTE>* out, BYTE tag, std::u16string_view text) {
  if (text.empty()) return;
  PutEntry(out, tag, Bytes(Utf8(text)));
}
void PutNumberEntry(std::vector<BYTE>* out, BYTE tag, std::uint32_t value) {
  // Zero means the value is not known, so the entry is left out instead of being sent as 0.
  if (value == 0) return;
  std::vector<BYTE> v;
  coding::PutBE32(&v, value);
  PutEntry(out, tag, v);
}

// Serves both as a whole answer and as the first two bytes of a longer one; 200 is C8 00.
std::vector<BYTE> StatusOnly(std::uint16_t status) {
  std::vector<BYTE> out;
  coding::PutLE16(&out, status);
  return out;
}

// ---- Media data store items ----

constexpr std::uint32_t kSongsFolder = 1, kPlaylistsFolder = 2;

// Here the length counts bytes, hence the doubling, unlike PutName, which counts characters.
void PutItemText(std::vector<BYTE>* out, BYTE tag, std::u16string_view text) {
  if (text.empty()) return;
  out->push_back(tag);
  coding::PutLE32(out, static_cast<std::uint32_t>(text.size() * 2));
  PutUtf16(out, text);
}
// Writes zero as well, so a caller that wants an unknown value left out must test for it first.
void PutItemNumber(std::vector<BYTE>* out, BYTE tag, std::uint32_t value) {
  out->push_back(tag);
  coding::PutLE32(out, 4);
  coding::PutLE32(out, value);
}

// The entry lines of an M3U file: UTF-16LE after its byte-order mark, or when its first
// character is ASCII in UTF-16LE (the PC writes UCS-2 playlists without mark); else UTF-8.
std::vector<std::u16string> PlaylistEntries(const std::vector<BYTE>& content,
                                            std::u16string_view folder) {
  std::u16string text;
  const bool mark = content.size() >= 2 && content[0] == 0xFF && content[1] == 0xFE;
  const bool wide = mark || (content.size() >= 2 && content[0] != 0 && content[0] < 0x80 &&
                             content[1] == 0);
  if (wide) {
    // A last odd byte is ignored, as half a character cannot be decoded.
    for (std::size_t i = mark ? 2 : 0; i + 1 < content.size(); i += 2)
      text.push_back(static_cast<char16_t>(content[i] | (content[i + 1] << 8)));
  } else {
    std::string_view bytes(reinterpret_cast<const char*>(content.data()), content.size());
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
    // Content that is not valid UTF-8 counts as empty, so the playlist has no entries but still
    // yields an item.
    text = platform::TryUtf8ToUtf16(bytes).value_or(u"");
  }
  std::vector<std::u16string> entries;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find(u'\n', at);
    if (end == std::u16string::npos) end = text.size();
    std::u16string line = text.substr(at, end - at);
    at = end + 1;
    // The carriage return goes before the length test, or it would count as a character of the
    // line.
    if (!line.empty() && line.back() == u'\r') line.pop_back();
    if (line.size() <= 3 || line.front() == u'#') continue;
    // Slashes are turned before the folder is put in front, so both kinds of entry end up with
    // backslashes. In folder E:\Lists, "x/a.mp3" becomes "E:\Lists\x\a.mp3", while "E:/x/a.mp3"
    // only becomes "E:\x\a.mp3".
    std::replace(line.begin(), line.end(), u'/', u'\\');
    if (line.size() < 2 || line[1] != u':') line = std::u16string(folder) + u"\\" + line;
    entries.push_back(std::move(line));
  }
  return entries;
}

}  // namespace

// Checks the shape only, eight digits, a T and six digits, not the calendar ranges. A trailing Z
// makes 16 characters and is refused.
bool IsListingTime(std::string_view m) {
  if (m.size() != 15 || m[8] != 'T') return false;
  for (std::size_t i = 0; i < m.size(); ++i)
    if (i != 8 && (m[i] < '0' || m[i] > '9')) return false;
  return true;
}

std::string ListingTimeNow() {
  FILETIME ft;
  const LONGLONG now = platform::NowFileTime();
  ft.dwLowDateTime = static_cast<DWORD>(now);
  // The cast to unsigned comes before the shift, so the high half is taken without sign extension.
  ft.dwHighDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(now) >> 32);
  SYSTEMTIME st{};
  if (!FileTimeToSystemTime(&ft, &st)) return "19800101T000000";
  char text[32];
  // The remainder keeps the year to four digits, so the text stays at the 15 characters that
  // IsListingTime asks for.
  std::snprintf(text, sizeof text, "%04u%02u%02uT%02u%02u%02u", st.wYear % 10000u, st.wMonth,
                st.wDay, st.wHour, st.wMinute, st.wSecond);
  return text;
}

// The content is not looked at: "song.MP3" is a song whatever its bytes are, and "photo.jpg.txt"
// has no kind.
MediaKind KindOf(std::u16string_view name) {
  const std::u16string ext = Extension(name);
  for (std::u16string_view e : {u"jpg", u"jpeg", u"png", u"gif"})
    if (ext == e) return MediaKind::Image;
  for (std::u16string_view e : {u"mp3", u"aac", u"m4a", u"wma", u"wav"})
    if (ext == e) return MediaKind::Song;
  for (std::u16string_view e : {u"mp4", u"3gp", u"3gpp", u"wmv", u"mpg", u"mpeg", u"mpe", u"avi"})
    if (ext == e) return MediaKind::Video;
  if (ext == u"m3u") return MediaKind::Playlist;
  return MediaKind::None;
}

// Folders come before files. With escape false a name such as "R&B" goes out raw, and the result
// is no longer well-formed XML.
std::vector<BYTE> XmlListing(const FolderContents& contents, bool escape) {
  std::string out = kListingHead;
  for (const auto& f : contents.folders)
    out += "  <folder name=\"" + Attr(f.name, escape) + "\" user-perm=\"" +
           Attr(f.permissions, escape) + "\"/>\n";
  for (const auto& f : contents.files)
    out += "  <file name=\"" + Attr(f.name, escape) + "\" size=\"" + std::to_string(f.size) +
           "\" modified=\"" + Attr(f.modified, escape) + "\" user-perm=\"" +
           Attr(f.permissions, escape) + "\"/>\n";
  out += kListingTail;
  return Bytes(out);
}

std::vector<BYTE> XmlRootListing(const std::vector<FolderEntry>& drives, bool escape) {
  std::string out = kListingHead;
  for (const auto& d : drives)
    out += "  <folder name=\"" + Attr(d.name, escape) + "\" user-perm=\"" +
           Attr(d.permissions, escape) + "\" mem-type=\"" + Attr(d.memory, escape) + "\"/>\n";
  out += kListingTail;
  return Bytes(out);
}

std::vector<BYTE> BinaryListing(const FolderTree& tree) {
  std::vector<BYTE> out;
  coding::PutLE16(&out, kBinaryListingVersion);
  out.push_back(0);
  PutFolder(&out, tree);
  return out;
}

// Tag numbers have a meaning only within a kind: the title is tag 2 for a song but tag 1 for a
// video. A song or video without a title is given its file name without the extension.
std::vector<BYTE> MetadataAnswer(std::u16string_view name, const std::optional<StoredFile>& file) {
  if (!file) return StatusOnly(kStatusNotFound);
  const FileMetadata& m = file->metadata;
  std::vector<BYTE> out = StatusOnly(kStatusOk);
  switch (KindOf(name)) {
    case MediaKind::Song:
      out.push_back(1);
      out.push_back(2);
      PutTextEntry(&out, 2, m.title.empty() ? Stem(name) : m.title);
      PutTextEntry(&out, 3, m.artist);
      PutTextEntry(&out, 4, m.album);
      PutTextEntry(&out, 5, m.year);
      PutTextEntry(&out, 8, m.genre);
      if (m.durationMs != 0) PutTextEntry(&out, 18, platform::FromAscii(std::to_string(m.durationMs)));
      return out;
    case MediaKind::Image:
      // The status already in out is dropped here and a bare 409 is sent. Images of 100 bytes or
      // fewer, or of 2000000 or more, go on to the stored metadata.
      if (file->content.size() >= kReadItYourselfMin && file->content.size() <= kReadItYourselfMax)
        return StatusOnly(kStatusNoMetadata);
      out.push_back(2);
      out.push_back(2);
      PutTextEntry(&out, 3, m.make);
      PutTextEntry(&out, 4, m.model);
      PutTextEntry(&out, 5, m.dateTime);
      PutNumberEntry(&out, 26, m.width);
      PutNumberEntry(&out, 27, m.height);
      PutNumberEntry(&out, 64, m.bitsPerPixel);
      return out;
    case MediaKind::Video:
      out.push_back(3);
      out.push_back(2);
      PutTextEntry(&out, 1, m.title.empty() ? Stem(name) : m.title);
      PutNumberEntry(&out, 2, m.durationMs * 1000u);
      PutNumberEntry(&out, 3, m.width);
      PutNumberEntry(&out, 4, m.height);
      return out;
    default:
      return StatusOnly(kStatusNoMetadata);
  }
}

std::optional<MediaItem> MediaItemOf(const TreeFile& file) {
  const auto slash = file.path.rfind(u'\\');
  // Without a backslash rfind gives npos, and npos + 1 wraps to 0, so the whole path is taken as
  // the name.
  const std::u16string_view name = std::u16string_view(file.path).substr(slash + 1);
  const FileMetadata& m = file.file.metadata;
  MediaItem item;
  switch (KindOf(name)) {
    case MediaKind::Song: {
      item.parent = kSongsFolder;
      std::vector<BYTE>& out = item.content;
      // MediaItemPath tells a song from a playlist by these two bytes.
      out = {1, 3};
      PutItemText(&out, 2, m.title.empty() ? Stem(name) : m.title);
      PutItemText(&out, 3, m.artist);
      PutItemText(&out, 4, m.album);
      // The year is a number here, so only one to four digits pass, which also means stoul cannot
      // throw. "2004" is written, while "2004/5" is left out.
      if (!m.year.empty() && m.year.size() <= 4 &&
          std::all_of(m.year.begin(), m.year.end(), [](char16_t c) { return c >= u'0' && c <= u'9'; }))
        PutItemNumber(&out, 5, static_cast<std::uint32_t>(std::stoul(Utf8(m.year))));
      PutItemText(&out, 8, m.genre);
      if (m.durationMs != 0) PutItemNumber(&out, 18, m.durationMs);
      const Stamp s = StampOf(file.file.modified);
      out.push_back(19);
      // Seven is the size of the time that follows: two bytes of year and five single bytes.
      coding::PutLE32(&out, 7);
      coding::PutLE16(&out, static_cast<std::uint16_t>(s.year));
      for (int v : {s.month, s.day, s.hour, s.minute, s.second}) out.push_back(static_cast<BYTE>(v));
      PutItemText(&out, 21, file.path);
      PutItemNumber(&out, 22, static_cast<std::uint32_t>(
                                  std::min<std::uint64_t>(file.file.content.size(), UINT32_MAX)));
      return item;
    }
    case MediaKind::Playlist: {
      item.parent = kPlaylistsFolder;
      // The path line must stay first and end in CR LF, because MediaItemPath looks for it only at
      // the start of the content.
      std::u16string text = u"#EXTURL:" + file.path + u"\r\n#EXTTITLE:" + Stem(name) + u"\r\n";
      for (const auto& entry :
           PlaylistEntries(file.file.content, std::u16string_view(file.path).substr(0, slash)))
        text += entry + u"\r\n";
      // The playlist text ends with a null character, which becomes two zero bytes.
      text.push_back(u'\0');
      PutUtf16(&item.content, text);
      return item;
    }
    default:
      return std::nullopt;
  }
}

// Finds the path in an item of either form that MediaItemOf builds. Content that starts with 1 and
// 3 is read as a song's tagged entries; anything else must be playlist text.
std::optional<std::u16string> MediaItemPath(const std::vector<BYTE>& content) {
  std::span<const BYTE> in(content);
  if (content.size() > 2 && content[0] == 1 && content[1] == 3) {
    in = in.subspan(2);
    while (!in.empty()) {
      std::uint8_t tag = 0;
      std::uint32_t length = 0;
      std::span<const BYTE> value;
      // An entry cut short ends the search without a result, even if the entries before it were
      // whole.
      if (!coding::GetU8(&in, &tag) || !coding::GetLE32(&in, &length) ||
          !coding::GetBytes(&in, length, &value))
        return std::nullopt;
      // Other tags, and a path of odd byte length, are passed over and the search goes on; the
      // getters have already moved past the value.
      if (tag != 21 || length % 2 != 0) continue;
      std::u16string path(length / 2, u'\0');
      for (std::size_t i = 0; i < path.size(); ++i)
        path[i] = static_cast<char16_t>(coding::DecodeLE16(value.data() + 2 * i));
      return path;
    }
    return std::nullopt;
  }
  constexpr std::u16string_view kUrl = u"#EXTURL:";
  std::u16string text;
  // At most 2048 characters are decoded, so a long playlist is not read in full. The prefix takes
  // 8 and the line end 2, which leaves up to 2038 for the path.
  for (std::size_t i = 0; i + 1 < content.size() && text.size() < 2048; i += 2)
    text.push_back(static_cast<char16_t>(content[i] | (content[i + 1] << 8)));
  if (text.substr(0, kUrl.size()) != kUrl) return std::nullopt;
  const auto end = text.find(u"\r\n");
  if (end == std::u16string::npos) return std::nullopt;
  return text.substr(kUrl.size(), end - kUrl.size());
}

}  // namespace phone::files
