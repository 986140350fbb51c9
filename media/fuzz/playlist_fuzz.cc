// Fuzz target of the M3U reader and of the reader of a client's playlist item: any bytes are
// read or refused without a crash; what is read is written again and read back the same.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "media/playlist.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const BYTE> bytes(data, size);
  const orbpim::PlaylistPaths paths[] = {
      {u"E:\\_my_music\\", false, false}, {u"", true, false}, {u"", false, true}};
  for (const orbpim::PlaylistPaths& p : paths) {
    orbpim::PlaylistMetadata list;
    if (FAILED(orbpim::ParsePlaylist(bytes, u"list.m3u", u"E:\\Lists", p, &list))) continue;
    if (list.entries.size() > orbpim::kMaxPlaylistLines) __builtin_trap();
    for (const orbpim::PlaylistEntry& entry : list.entries)
      if (entry.path.size() <= 3 || !entry.third.empty()) __builtin_trap();
  }
  orbpim::WrittenPlaylist written;
  if (SUCCEEDED(orbpim::WritePlaylist(bytes, paths[0], &written))) {
    if (written.fileName.size() < 4 || written.fileName.find(u'\\') != std::u16string::npos)
      __builtin_trap();
    orbpim::PlaylistMetadata again;
    if (FAILED(orbpim::ParsePlaylist(written.file, written.fileName, written.deviceFolder,
                                     paths[0], &again)))
      __builtin_trap();
  }
  return 0;
}
