// Playlists: M3U text read into a PlaylistMetadata, a client's playlist written as an M3U
// file, the translation of entry paths between the PC view and the phone's own folder
// names, and the choice of a free file name on the phone.
//
// Two path views: the PC view names files as the phone's listings do ("Audio clips\a.mp3",
// "E:\_my_music\a.mp3"); the phone writes its own paths into playlists
// ("/home/user/MyDocs/.sounds/a.mp3", "c:\predefgallery\predefmusic\a.mp3"). Entry paths
// stay texts: nothing here opens a file on the PC.
//
// Pure functions, thread-safe; M3U bytes are phone data and taken as hostile.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "media/metadata_records.h"
#include "platform/types.h"

namespace orbpim {

// What the translations need to know of the phone.
struct PlaylistPaths {
  std::u16string musicFolder;    // known for platform level 1 phones only; empty otherwise
  bool folderNamePaths = false;  // platform levels 15 to 19
  bool ucs2Playlists = false;    // the phone reads UTF-16LE playlists
};

inline constexpr std::size_t kMaxPlaylistLines = 10000;

// An entry path of a playlist file in the PC view; `deviceFolder` is the playlist's own
// folder, which relative paths are taken below.
std::u16string PlaylistEntryToPc(std::u16string_view path, std::u16string_view deviceFolder,
                                 const PlaylistPaths& paths);
// A PC-view entry path as the phone writes it.
std::u16string PlaylistEntryToPhone(std::u16string_view entry, const PlaylistPaths& paths);

// Reads M3U bytes (UTF-16LE with or without byte-order mark, else UTF-8) of the playlist
// `fileName` in `deviceFolder`. S_OK; ORB_E_MALFORMED_ANSWER (0x80500000) for text that is
// not UTF-8; ORB_E_OUT_OF_MEMORY; ORB_E_POINTER.
HRESULT ParsePlaylist(std::span<const BYTE> bytes, std::u16string_view fileName,
                      std::u16string_view deviceFolder, const PlaylistPaths& paths,
                      PlaylistMetadata* playlist);

// A client's playlist, as the item content of the media files store carries it: UTF-16LE
// text beginning with "#", an optional "#EXTURL:" line with the playlist's full device path,
// an optional "#EXTTITLE:" line with its name, then entry lines, each line ended by CR LF.
struct PlaylistItem {
  std::u16string url;
  std::u16string title;
  std::vector<PlaylistEntry> entries;
};
// S_OK; ORB_E_MALFORMED_ANSWER for 2 bytes or fewer; ORB_E_UNEXPECTED (0x80100010) for
// content that is not a playlist; ORB_E_INVALID_ARGUMENT (0x80100013) for a "#EXTURL:" or
// "#EXTTITLE:" line without CR LF; ORB_E_OUT_OF_MEMORY; ORB_E_POINTER.
HRESULT DecodePlaylistItem(std::span<const BYTE> content, PlaylistItem* item);

// The M3U file of a playlist, ready for upload.
struct WrittenPlaylist {
  std::u16string deviceFolder;  // without trailing backslash
  std::u16string fileName;      // ends in ".m3u"
  ULONGLONG itemId = 0;         // from name and folder, when the title renamed the file
  bool renamed = false;
  std::vector<BYTE> file;       // UTF-8 or, for UCS-2 phones, UTF-16LE
};

// Turns a playlist item into its M3U file. S_OK; ORB_E_UNEXPECTED when the "#EXTURL:" path
// is not an ".m3u" file with a folder; ORB_E_INVALID_ARGUMENT for an entry without path or
// with a third string, or a title that is not a single file name; the failures of
// DecodePlaylistItem; ORB_E_POINTER.
HRESULT WritePlaylist(std::span<const BYTE> content, const PlaylistPaths& paths,
                      WrittenPlaylist* written);
// The same from decoded entries (the M3U text part).
HRESULT BuildPlaylistFile(const std::vector<PlaylistEntry>& entries, const PlaylistPaths& paths,
                          std::vector<BYTE>* file);

// Probes whether `fileName` exists in the playlist's phone folder (a file read): S_OK when
// it does, a failure when it does not.
using PlaylistNameProbe = std::function<HRESULT(std::u16string_view fileName)>;

// Makes *fileName (ending in ".m3u") free in its phone folder: the name itself, else
// "base (n).m3u" counting on from a "(n)" the name carries, or from 2. S_OK with *fileName
// set; ORB_E_NO_CONNECTION (0x80200006) from the probe; ORB_E_NO_PLAYLIST_NAME (0x80400001)
// when the counter would pass 49.
HRESULT FindFreePlaylistName(const PlaylistNameProbe& probe, std::u16string* fileName);

}  // namespace orbpim
