/*
 * Turns a phone's folder listings into folders and files and decides which folders to list again.
 * ParseFolderListing reads one level from XML and ReadBinaryListing a whole tree from a binary
 * answer; both drop names that could change the path and files whose extension has no known type.
 * ListFolderTree walks a tree through a FolderListingSource, trying the binary listing first where
 * the phone has the metadata command. CRootFolders keeps the roots between refreshes, with the
 * change markers and states that decide which trees are walked again.
 */
#include "media/folder_listing.h"

#include <ctime>
#include <new>
#include <optional>
#include <pugixml.hpp>
#include <utility>

#include "orbpim/result_codes.h"
#include "platform/clock.h"
#include "platform/coding.h"
#include "platform/text.h"
#include "store/text_crc.h"

namespace orbpim {
namespace {

constexpr int kMaxEscapes = 30;

bool IsDigits(std::u16string_view text) {
  for (char16_t c : text)
    if (c < u'0' || c > u'9') return false;
  return !text.empty();
}

int Number(std::u16string_view digits) {
  int v = 0;
  for (char16_t c : digits) v = v * 10 + (c - u'0');
  return v;
}

// An empty parent and "E:" give "E:", "E:" and "Music" give "E:\Music", and a parent that already
// ends in a backslash gets no second one.
std::u16string ChildPath(std::u16string_view parent, std::u16string_view name) {
  std::u16string path(parent);
  if (!path.empty() && path.back() != u'\\') path += u'\\';
  path += name;
  return path;
}

// Permission and hidden bits of a "user-perm" value.
DWORD UserPermBits(std::u16string_view perm) {
  DWORD bits = 0;
  for (char16_t c : perm) {
    if (c == u'R') bits |= kPermRead;
    if (c == u'W') bits |= kPermWrite;
    if (c == u'D') bits |= kPermDelete;
    if (c == u'H') bits |= kFolderAttrHidden;
  }
  return bits;
}

// Folders of the first levels of a drive that hold the phone's own data, never media.
constexpr std::u16string_view kSystemFolders[] = {
    u"cities",    u"private",  u"system",   u"sys",
    u"installs",  u"games",    u"stridelog2", u"walogs",
    u"resource",  u"prebuiltmedia", u"spotify", u"kelto_lumen_suite_install_files"};

bool IsSkippedFolder(std::u16string_view listedPath, std::u16string_view name) {
  // Depth is judged by path length: under "E:\Music" (8 characters) a folder "Games" is skipped,
  // but under "E:\Music\Albums" (15) it is kept.
  if (listedPath.size() < 15) {
    for (std::u16string_view skipped : kSystemFolders)
      if (platform::AsciiEqualsNoCase(name, skipped)) return true;
  }
  if ((listedPath.size() == 15 || listedPath.size() == 29) && name == u"sp-thumbs") return true;
  return false;
}

// "modified": YYYYMMDD?HHMMSS at least; 0 when it cannot be read.
LONGLONG ParseModified(std::u16string_view text, bool utc) {
  if (text.size() < 15) return 0;
  // "20240131T235959" splits into "20240131" and "235959"; the character at index 8 may be
  // anything, and text past index 14 is ignored.
  const std::u16string_view date = text.substr(0, 8), time = text.substr(9, 6);
  if (!IsDigits(date) || !IsDigits(time)) return 0;
  return ListingTime(Number(date.substr(0, 4)), Number(date.substr(4, 2)),
                     Number(date.substr(6, 2)), Number(time.substr(0, 2)),
                     Number(time.substr(2, 2)), Number(time.substr(4, 2)), utc);
}

std::u16string Attribute(const pugi::xml_node& node, const char* name) {
  return platform::Utf8ToUtf16(node.attribute(name).value());
}

// Mends the character where a parse stopped; false when nothing there can be escaped.
bool EscapeAt(std::string* text, std::size_t offset) {
  // A markup character exactly at the stop is tried first. Each mend makes the text longer, so an
  // offset serves for one mend and the caller must parse again to get the next.
  if (offset < text->size()) {
    const char c = (*text)[offset];
    const char* entity = c == '<' ? "&lt;" : c == '>' ? "&gt;" : c == '&' ? "&amp;" : nullptr;
    if (entity != nullptr) {
      text->replace(offset, 1, entity);
      return true;
    }
  }
  // An attribute value that holds its own quote ends early and the parse stops just after.
  if (offset > 0 && offset <= text->size()) {
    // In name="a"b" the parse stops at the b, offset 8; the quote at offset 7 becomes an entity,
    // and the next parse reads the value as a"b.
    const char quote = (*text)[offset - 1];
    if (quote == '"' || quote == '\'') {
      text->replace(offset - 1, 1, quote == '"' ? "&quot;" : "&apos;");
      return true;
    }
  }
  // An entity reference that the parser could not end: escape its "&".
  const std::size_t from = offset > 20 ? offset - 20 : 0;
  const std::size_t upto = std::min(offset, text->size());
  for (std::size_t i = upto; i > from; --i) {
    if ((*text)[i - 1] == '&') {
      text->replace(i - 1, 1, "&amp;");
      return true;
    }
  }
  return false;
}

}  // namespace

// A listed name must pass here before it joins a path, so that it stays a single component below
// its parent. A colon is accepted for roots alone, which are named like "E:".
bool IsSafeListedName(std::u16string_view name, bool root) {
  if (name.empty() || name == u"." || name == u"..") return false;
  for (char16_t c : name) {
    if (c < 0x20 || c == u'\\' || c == u'/' || c == 0x7F) return false;
    if (c == u':' && !root) return false;
  }
  return true;
}

LONGLONG ListingTime(int year, int month, int day, int hour, int minute, int second,
                     bool phoneTimeIsUtc) {
  if (year < 1980 || year > 2038) year = 1980;
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59)
    return 0;
  if (phoneTimeIsUtc) {
    SYSTEMTIME st{};
    st.wYear = static_cast<WORD>(year);
    st.wMonth = static_cast<WORD>(month);
    st.wDay = static_cast<WORD>(day);
    st.wHour = static_cast<WORD>(hour);
    st.wMinute = static_cast<WORD>(minute);
    st.wSecond = static_cast<WORD>(second);
    FILETIME ft{};
    // A day that the month lacks, such as 31 February, fails here and gives 0, whereas mktime in
    // the local branch rolls it over into March.
    if (!SystemTimeToFileTime(&st, &ft)) return 0;
    return platform::FileTimeToInt64(ft);
  }
  std::tm local{};
  local.tm_year = year - 1900;
  local.tm_mon = month - 1;
  local.tm_mday = day;
  local.tm_hour = hour;
  local.tm_min = minute;
  local.tm_sec = second;
  local.tm_isdst = -1;
  const std::time_t t = std::mktime(&local);
  if (t == static_cast<std::time_t>(-1)) return 0;
  // FILETIME counts units of 100 nanoseconds, 10,000,000 to the second, while mktime gives whole
  // seconds since 1970.
  return platform::kFileTimeUnixEpoch + static_cast<LONGLONG>(t) * 10000000LL;
}

HRESULT ParseFolderListing(std::string_view utf8, std::u16string_view listedPath,
                           const ListingPhone& phone, std::vector<DeviceFolder>* subfolders,
                           std::vector<ListedFile>* files) {
  if (subfolders == nullptr || files == nullptr) return ORB_E_POINTER;
  try {
    if (!platform::TryUtf8ToUtf16(utf8)) return ORB_E_MALFORMED_ANSWER;
    std::string text(utf8);
    pugi::xml_document doc;
    for (int attempt = 0;; ++attempt) {
      // load_buffer parses a copy and resets the document, so the text stays intact for EscapeAt
      // and each attempt starts afresh.
      const pugi::xml_parse_result parsed =
          doc.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8);
      if (parsed) break;
      if (parsed.status == pugi::status_out_of_memory) return ORB_E_OUT_OF_MEMORY;
      if (attempt >= kMaxEscapes || parsed.offset < 0 ||
          !EscapeAt(&text, static_cast<std::size_t>(parsed.offset)))
        return ORB_E_MALFORMED_ANSWER;
    }

    const bool rootListing = listedPath.empty();
    // Results gather in locals and reach the caller at the very end, so a failure leaves both
    // output lists as they were.
    std::vector<DeviceFolder> folders;
    std::vector<ListedFile> accepted;
    for (pugi::xml_node node = doc.document_element().first_child(); node;
         node = node.next_sibling()) {
      if (node.type() != pugi::node_element) continue;
      const std::string_view kind = node.name();
      if (kind == "folder") {
        const std::u16string name = Attribute(node, "name");
        if (!IsSafeListedName(name, rootListing)) continue;
        if (IsSkippedFolder(listedPath, name)) continue;
        DeviceFolder folder;
        folder.path = ChildPath(listedPath, name);
        folder.attributes = kPermRead | (rootListing ? kFolderAttrRoot : 0);
        if (pugi::xml_attribute perm = node.attribute("user-perm"))
          folder.attributes = (folder.attributes & kFolderAttrRoot) |
                              UserPermBits(platform::Utf8ToUtf16(perm.value()));
        folder.memory = Attribute(node, "mem-type");
        if (folder.attributes & kFolderAttrHidden) continue;
        if (rootListing && phone.platformLevel >= 15 && phone.platformLevel <= 19 &&
            name == u"Memory card" && folder.memory.empty())
          folder.memory = u"MMC";
        folders.push_back(std::move(folder));
      } else if (kind == "file") {
        ListedFile file;
        file.name = Attribute(node, "name");
        if (!IsSafeListedName(file.name, false)) continue;
        const std::optional<FileType> type = LookupFileType(file.name);
        if (!type) continue;
        file.formatCode = type->formatCode;
        if (!phone.metadataCommand) file.formatCode &= ~kFormatPhoneMetadata;
        file.category = type->category;
        const std::u16string size = Attribute(node, "size");
        // Nineteen digits always fit an unsigned 64-bit number, so stoull cannot throw
        // out_of_range, which the handler below would not catch. A longer or unreadable size
        // leaves the field at its initial value.
        if (IsDigits(size) && size.size() <= 19) file.size = std::stoull(platform::Utf16ToUtf8(size));
        file.modifiedTime = ParseModified(Attribute(node, "modified"), phone.phoneTimeIsUtc);
        file.permissions = kPermRead;
        if (pugi::xml_attribute perm = node.attribute("user-perm"))
          file.permissions = UserPermBits(platform::Utf8ToUtf16(perm.value()));
        if (file.permissions & kFolderAttrHidden) continue;
        // A "user-perm" without "R", even an empty one, drops the file; when the attribute is
        // missing, the default read right set above passes.
        if (!(file.permissions & kPermRead)) continue;
        if (!listedPath.empty() && listedPath.front() == u'C' &&
            !(file.permissions & (kPermWrite | kPermDelete)))
          continue;
        accepted.push_back(std::move(file));
      }
    }
    *subfolders = std::move(folders);
    *files = std::move(accepted);
    return S_OK;
  } catch (const std::bad_alloc&) {
    return ORB_E_OUT_OF_MEMORY;
  }
}

std::u16string BinaryListingCommand(std::u16string_view folderPath) {
  // "E:\Music" gives "LISTP:-:E:\Music\"; the closing backslash is added in any case, so pass the
  // path without one.
  std::u16string command = u"LISTP:-:";
  command += folderPath;
  command += u'\\';
  return command;
}

namespace {

constexpr DWORD kBinaryHidden = 0x2;
constexpr DWORD kBinarySystem = 0x4;
constexpr DWORD kBinaryReadOnly = 0x1;
constexpr std::size_t kBinaryNothingListed = 10;
constexpr std::uint16_t kBinaryVersionLimit = 5;

// The length byte counts UTF-16 units, not bytes: 5 means that 10 bytes follow. A name thus has at
// most 255 units, and a truncated one fails.
bool ReadName(platform::coding::Reader& in, std::u16string* name) {
  std::uint8_t units = 0;
  std::span<const BYTE> bytes;
  if (!in.U8(&units) || !in.Bytes(std::size_t{units} * 2, &bytes)) return false;
  name->resize(units);
  for (std::size_t i = 0; i < units; ++i)
    (*name)[i] = static_cast<char16_t>(platform::coding::DecodeLE16(bytes.data() + 2 * i));
  return true;
}

struct Stamp {
  std::uint16_t year = 0;
  std::uint8_t month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

bool ReadStamp(platform::coding::Reader& in, Stamp* s) {
  return in.LE16(&s->year) && in.U8(&s->month) && in.U8(&s->day) && in.U8(&s->hour) &&
         in.U8(&s->minute) && in.U8(&s->second);
}

bool IsAlbumArt(std::u16string_view name) {
  if (platform::AsciiEqualsNoCase(name, u"folder.jpg")) return true;
  if (name.size() < 12) return false;
  return platform::AsciiEqualsNoCase(name.substr(0, 8), u"albumart") ||
         platform::AsciiEqualsNoCase(name.substr(0, 15), u"qtt_hs_gallery_");
}

bool IsExcludedFolderName(std::u16string_view name, DWORD platformLevel) {
  return name == u"prebuiltmedia" || name == u"spotify" ||
         (platformLevel > 24 && (name == u"markerImage" || name == u"tagimages"));
}

}  // namespace

HRESULT ReadBinaryListing(std::span<const BYTE> answer, std::u16string_view folderPath,
                          const ListingPhone& phone, std::vector<DeviceFolder>* folders) {
  if (folders == nullptr) return ORB_E_POINTER;
  // So short an answer counts as an empty listing, not as an error, and clears the caller's list.
  if (answer.size() <= kBinaryNothingListed) {
    folders->clear();
    return S_OK;
  }
  try {
    platform::coding::Reader in(answer);
    std::uint16_t version = 0;
    std::uint8_t skipped = 0;
    if (!in.LE16(&version) || !in.U8(&skipped)) return ORB_E_UNMAPPED_RESULT;
    if (version >= kBinaryVersionLimit) return ORB_E_NOT_SUPPORTED;

    // Folder entries nest as deep as the answer says: walked with a stack of the folders
    // whose subfolders are still to come, never by recursion. The path of the folder being
    // read is one text; each open folder keeps only the length of its own path in it, so
    // deep trees cost no more than their bytes. A path that would grow past what an item id
    // can name excludes its folder with everything below.
    struct Open {
      std::size_t pathLength;
      bool excluded;
      std::uint16_t subfoldersLeft;
    };
    std::vector<Open> open;
    std::vector<DeviceFolder> posted;
    std::u16string path(folderPath);
    // The first entry is the listed folder itself: its name is read but not used, and folderPath
    // stands as its path.
    bool top = true;
    bool parentExcluded = false;
    for (;;) {
      std::u16string name, secondName;
      std::uint8_t memoryPresent = 0;
      Stamp stamp;
      std::uint32_t attributes = 0;
      std::uint16_t fileCount = 0;
      // The fields must be read in exactly this order; a nonzero memory byte announces 18 more
      // bytes, which are skipped so that the stamp is read from its right place.
      if (!ReadName(in, &name) || !ReadName(in, &secondName) || !in.U8(&memoryPresent) ||
          (memoryPresent != 0 && !in.Skip(18)) || !ReadStamp(in, &stamp) ||
          !in.LE32(&attributes) || !in.LE16(&fileCount))
        return ORB_E_UNMAPPED_RESULT;

      DeviceFolder folder;
      bool excluded = parentExcluded;
      if (!top) {
        // A name that would leave its parent: nothing below it has a trustworthy path.
        if (excluded || !IsSafeListedName(name, false) ||
            path.size() + 1 + name.size() > kMaxHashedTextChars) {
          excluded = true;
        } else {
          path += u'\\';
          path += name;
        }
      }
      // Taken before the checks below, because the two exclusions differ: a refused name or an
      // overlong path shuts out the whole subtree, while a hidden, system or specially named
      // folder loses its own files and its subfolders are still examined.
      const bool subtreeExcluded = excluded;
      if ((attributes & (kBinaryHidden | kBinarySystem)) ||
          (!top && IsExcludedFolderName(name, phone.platformLevel)))
        excluded = true;

      for (std::uint16_t i = 0; i < fileCount; ++i) {
        ListedFile file;
        Stamp fileStamp;
        std::uint32_t fileAttributes = 0, size = 0;
        // File entries are read even in an excluded folder, since the reader must get past them to
        // reach the subfolder count.
        if (!ReadName(in, &file.name) || !ReadStamp(in, &fileStamp) ||
            !in.LE32(&fileAttributes) || !in.LE32(&size))
          return ORB_E_UNMAPPED_RESULT;
        if (excluded || (fileAttributes & (kBinaryHidden | kBinarySystem)) ||
            file.name.size() < 4 || !IsSafeListedName(file.name, false))
          continue;
        const std::optional<FileType> type = LookupFileType(file.name);
        if (!type) continue;
        if ((type->formatCode & (kFormatFamilyImage | 0x1)) && IsAlbumArt(file.name)) continue;
        file.formatCode = type->formatCode;
        file.category = type->category;
        file.size = size;
        file.permissions = (fileAttributes & kBinaryReadOnly) ? kPermRead : kPermAll;
        file.modifiedTime = ListingTime(fileStamp.year, fileStamp.month, fileStamp.day,
                                        fileStamp.hour, fileStamp.minute, fileStamp.second,
                                        phone.phoneTimeIsUtc);
        folder.files.push_back(std::move(file));
      }
      std::uint16_t subfolderCount = 0;
      if (!in.LE16(&subfolderCount)) return ORB_E_UNMAPPED_RESULT;
      // A folder without accepted files is not posted, but it still goes on the stack for the sake
      // of its subfolders.
      if (!folder.files.empty()) {
        folder.path = path;
        posted.push_back(std::move(folder));
      }
      // Take "E:\Music" with subfolders "Rock" and "Jazz": the top is pushed with length 8 and 2
      // left. Rock is read as "E:\Music\Rock", has no subfolders and is popped; the path is cut
      // back to 8 and Jazz follows as "E:\Music\Jazz".
      open.push_back({path.size(), subtreeExcluded, subfolderCount});
      top = false;

      while (!open.empty() && open.back().subfoldersLeft == 0) open.pop_back();
      if (open.empty()) break;
      --open.back().subfoldersLeft;
      path.resize(open.back().pathLength);
      parentExcluded = open.back().excluded;
    }
    *folders = std::move(posted);
    return S_OK;
  } catch (const std::bad_alloc&) {
    return ORB_E_OUT_OF_MEMORY;
  }
}

HRESULT ListFolderTree(FolderListingSource& source, const ListingPhone& phone,
                       std::u16string_view path, PendingPlaylistFolder* playlist,
                       bool* cancelled) {
  // Asked before each folder, so that a cancel takes effect between two listings; the flag tells
  // the caller that the failure came from here and not from a listing.
  HRESULT hr = source.ReportProgress();
  if (FAILED(hr)) {
    if (cancelled != nullptr) *cancelled = true;
    return hr;
  }
  std::vector<DeviceFolder> subfolders;
  hr = source.ListFolder(path, &subfolders);
  if (FAILED(hr)) return hr;

  const auto ignorable = [](HRESULT failure) {
    const auto code = static_cast<DWORD>(failure);
    return (code >= 0x80500000u && code <= 0x80500006u) || failure == ORB_E_UNMAPPED_RESULT;
  };
  for (const DeviceFolder& sub : subfolders) {
    if (sub.path.empty() || sub.path.size() > kMaxHashedTextChars) continue;
    HRESULT subResult = S_OK;
    if (phone.metadataCommand) {
      // One binary request covers the whole subtree. If it fails for a reason other than a lost
      // connection, this folder is listed by itself and the binary request is tried again on each
      // of its subfolders.
      subResult = source.ListFolderTreeBinary(sub.path);
      if (FAILED(subResult) && subResult != ORB_E_NO_CONNECTION) {
        subResult = ListFolderTree(source, phone, sub.path, playlist, cancelled);
        if (ignorable(subResult)) subResult = S_OK;
      }
    } else {
      subResult = ListFolderTree(source, phone, sub.path, playlist, cancelled);
      if (FAILED(subResult) && subResult != ORB_E_NO_CONNECTION && subResult != ORB_E_CANCELLED) {
        // Second and last try for this subtree at this level; a failure that ignorable accepts is
        // then dropped, so that the sibling folders are still listed.
        subResult = ListFolderTree(source, phone, sub.path, playlist, cancelled);
        if (ignorable(subResult)) subResult = S_OK;
      }
    }
    if (FAILED(subResult)) return subResult;
    // The walk has just covered the playlist folder, so RefreshRootFolders need not list it
    // separately.
    if (phone.platformLevel == 1 && playlist != nullptr && playlist->pending &&
        sub.path == playlist->path)
      playlist->pending = false;
  }
  return S_OK;
}

WORD CRootFolders::KeyOf(std::u16string_view path) {
  const WORD first = path.size() > 0 ? static_cast<WORD>(path[0] & 0xFF) : 0;
  const WORD second = path.size() > 1 ? static_cast<WORD>(path[1] & 0xFF) : 0;
  // "E:" and "E:\Music" both give 0x3A45, from 'E' = 0x45 and ':' = 0x3A, so the roots of one
  // drive share a key. An empty path gives 0.
  return static_cast<WORD>(first | (second << 8));
}

HRESULT CRootFolders::RefreshRootFolders(const Refresh& refresh, const ListingPhone& phone,
                                         PendingPlaylistFolder* playlist) {
  if (playlist != nullptr) playlist->pending = true;
  for (auto& [key, root] : roots_)
    if (root.state == kRootListed) root.state = kRootKept;
  if (!refresh.listRoots) return S_OK;

  std::vector<DeviceFolder> listed;
  HRESULT hr = refresh.rootListing ? refresh.rootListing(&listed) : ORB_E_UNEXPECTED;
  if (FAILED(hr)) return hr;

  // Set only once the root listing has succeeded, so a failed one removes no known root. Each
  // branch below assigns the state anew and thereby clears the bit; a root that still has it
  // afterwards was absent from the listing.
  for (auto& [key, root] : roots_) root.state |= kRootNotSeenBit;
  const DWORD optionByte = refresh.options & 0xFF;
  for (DeviceFolder& fresh : listed) {
    if (fresh.path.empty()) continue;
    auto known = roots_.find({KeyOf(fresh.path), fresh.path});
    if (known == roots_.end()) {
      fresh.state = kRootToList;
      fresh.skipCount = 0;
      fresh.files.clear();
      // The pair copies the path while the arguments are evaluated; std::move is just a cast, and
      // the folder is moved from later, inside emplace.
      roots_.emplace(std::pair(KeyOf(fresh.path), fresh.path), std::move(fresh));
      continue;
    }
    DeviceFolder& root = known->second;
    if (!(root.state & kRootNotSeenBit)) continue;  // listed twice
    const bool relist = refresh.previousOptions != 0 &&
                        refresh.previousOptions != refresh.options &&
                        relistDrives_.count(root.path.front()) != 0;
    if (optionByte == 0 || root.changeMarker != fresh.changeMarker || relist) {
      root.changeMarker = fresh.changeMarker;
      root.state = kRootToList;
      root.skipCount = 0;
    } else if (!refresh.fullListing && (root.state & kRootListedEarlierBit)) {
      // With the marker unchanged, skip counts 0, 1 and 2 keep the root and count up; at 3 it is
      // listed again and the count restarts, so three refreshes in a row can pass without a walk.
      if (root.skipCount++ > 2) {
        root.state = kRootToList;
        root.skipCount = 0;
      } else {
        root.state = kRootKept;
      }
    } else {
      root.state = kRootToList;
      root.skipCount = 0;
    }
  }
  // The drive requests hold for one refresh. A failed root listing returns before this point, so
  // they then remain for the next one.
  relistDrives_.clear();

  for (auto it = roots_.begin(); it != roots_.end();) {
    DeviceFolder& root = it->second;
    if ((root.state & kRootNotSeenBit) || root.path.empty()) {
      it = roots_.erase(it);
      continue;
    }
    HRESULT treeResult = S_OK;
    if (root.state == kRootToList) {
      treeResult = refresh.listTree ? refresh.listTree(root.path) : ORB_E_UNEXPECTED;
      root.state = SUCCEEDED(treeResult) ? kRootListed : kRootToList;
    }
    if (SUCCEEDED(treeResult) && phone.platformLevel == 1 && playlist != nullptr &&
        playlist->pending && !playlist->path.empty() && playlist->path.front() == root.path.front()) {
      // Listed once: every root of the drive would otherwise list it again.
      playlist->pending = false;
      if (refresh.listTree) treeResult = refresh.listTree(playlist->path);
    }
    // Only a cancel or a lost connection ends the refresh. After other failures the loop goes on
    // to the next root, and a root whose own walk failed stays marked for listing.
    if (treeResult == ORB_E_CANCELLED || treeResult == ORB_E_NO_CONNECTION) return treeResult;
    ++it;
  }
  return S_OK;
}

void CRootFolders::BumpChangeMarker(std::u16string_view path, DWORD delta) {
  const WORD key = KeyOf(path);
  DeviceFolder* target = nullptr;
  for (auto& [id, root] : roots_) {
    if (id.first != key) continue;
    // Root "E:\Music" holds "E:\Music\a.mp3" but not "E:\Musical", whose character at index 8 is
    // 'a' and not a backslash. The index is in range, because the prefix match has already shown
    // that the path is at least as long as the root.
    const bool holds = path.substr(0, root.path.size()) == root.path &&
                       (path.size() == root.path.size() || path[root.path.size()] == u'\\');
    // The first root of the drive serves as a fallback and is replaced as soon as one that holds
    // the path turns up.
    if (holds || target == nullptr) target = &root;
    if (holds) break;
  }
  // RefreshRootFolders compares this stored marker with the listed one, so a phone marker that
  // moved by the same delta does not count as a change.
  if (target != nullptr) target->changeMarker[0] += delta;
}

}  // namespace orbpim
