// libFuzzer target of the client's reader of media records (the media files store's item
// data, record and metadata blob) and of everything the commands make of a record read:
// its JSON, its picture's extension and its playlist text.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "../media_items.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::optional<orbclient::MediaItem> item =
      orbclient::ReadMediaItem(std::span<const BYTE>(data, size));
  if (!item) return 0;
  orbclient::MediaRecordJson(*item).dump(-1, ' ', false,
                                         nlohmann::ordered_json::error_handler_t::replace);
  orbclient::MediaSummary(*item).dump(-1, ' ', false,
                                      nlohmann::ordered_json::error_handler_t::replace);
  orbclient::PictureExtension(orbclient::MediaPicture(*item));
  orbclient::PlaylistM3u(*item);
  orbclient::FileTimeText(item->modified);
  return 0;
}
