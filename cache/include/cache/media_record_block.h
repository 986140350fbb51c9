// A MediaRecord handed through the content of ItemFromPhone: the file system handler reports
// each media file to the media files store that way. The content block holds one MediaRecord
// built in place, the content length is sizeof(MediaRecord), and the MIME argument is the
// address kMediaRecordContent itself: the store compares the pointer, never the text, so no
// MIME text that came from a phone can make phone bytes pass for a record. Whoever receives
// such a block unpacks it (UnpackMediaRecord); freeing it unread would leak its texts.
//
// The record's state word says what the report means: kMediaRecordChanged, a new or changed
// file whose record is to be stored; any other state, a known file that is still on the
// phone (its record may come without its blobs and must not replace the stored one).
#pragma once

#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "cache/records.h"
#include "platform/heap.h"
#include "platform/owners.h"

namespace orbpim {

inline constexpr char kMediaRecordContent[] = "";
inline constexpr DWORD kMediaRecordContentLength = sizeof(MediaRecord);
inline constexpr LONGLONG kMediaRecordChanged = 1;

inline bool IsMediaRecordContent(const char* mimeType) noexcept {
  return mimeType == kMediaRecordContent;
}

// A deep copy (texts and blocks); throws std::bad_alloc when the heap has no room.
inline MediaRecord CopyMediaRecord(const MediaRecord& from) {
  MediaRecord to;
  to.uid = from.uid;
  to.folderUid = from.folderUid;
  to.version = from.version;
  to.fileName = from.fileName;
  to.fileType = from.fileType;
  to.devicePath = from.devicePath;
  to.pcPath = from.pcPath;
  to.fileSize = from.fileSize;
  to.createdTime = from.createdTime;
  to.modifiedTime = from.modifiedTime;
  to.accessedTime = from.accessedTime;
  to.attributes = from.attributes;
  to.state = from.state;
  auto copy = [](const HeapBlock& block, LONGLONG length, HeapBlock* out, LONGLONG* outLength) {
    if (!block || length <= 0) return;
    *out = platform::HeapBlockCopy(static_cast<std::size_t>(length), block.get());
    if (!*out) throw std::bad_alloc();
    *outLength = length;
  };
  copy(from.metadata, from.metadataLength, &to.metadata, &to.metadataLength);
  copy(from.fileData, from.fileDataLength, &to.fileData, &to.fileDataLength);
  return to;
}

// The record moved into a new content block; empty when the heap has no room.
inline platform::HeapBlock PackMediaRecord(MediaRecord&& record) noexcept {
  platform::HeapBlock block = platform::HeapBlockCopy(sizeof(MediaRecord), nullptr);
  if (block) new (block.get()) MediaRecord(std::move(record));
  return block;
}

// The record of a block PackMediaRecord made (the block is consumed); null for an empty
// block or a length that is not a record's.
inline std::unique_ptr<MediaRecord> UnpackMediaRecord(platform::HeapBlock* block,
                                                      DWORD length) {
  if (block == nullptr || !*block || length != kMediaRecordContentLength) return nullptr;
  auto* packed = reinterpret_cast<MediaRecord*>(block->get());
  std::unique_ptr<MediaRecord> record;
  try {
    record = std::make_unique<MediaRecord>(std::move(*packed));
  } catch (const std::bad_alloc&) {
    packed->~MediaRecord();
    block->reset();
    throw;
  }
  packed->~MediaRecord();
  block->reset();
  return record;
}

}  // namespace orbpim
