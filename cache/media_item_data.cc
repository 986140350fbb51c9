/*
 * Turns a media record and its metadata into one byte sequence: a layout number, eight 64-bit
 * fields, four texts, then the metadata behind its own 32-bit size. The bytes grow in a local
 * vector that reaches the caller only after the last write has succeeded, so a failed call leaves
 * *out as it was.
 */
#include "cache/media_item_data.h"

#include <limits>
#include <new>

#include "orbpim/result_codes.h"
#include "platform/coding.h"

namespace orbpim {

HRESULT PackMediaItemData(const MediaRecord& record, std::span<const BYTE> metadata,
                          std::vector<BYTE>* out) {
  if (out == nullptr) return ORB_E_POINTER;
  // The size is written as a DWORD below; a larger span would lose its upper bits in that cast.
  if (metadata.size() > std::numeric_limits<DWORD>::max()) return ORB_E_INVALID_ARGUMENT;
  namespace coding = platform::coding;
  try {
    std::vector<BYTE> bytes;
    coding::Writer w(&bytes);
    w.LE32(kMediaItemDataLayout)
        .LE64(static_cast<ULONGLONG>(record.uid))
        .LE64(static_cast<ULONGLONG>(record.folderUid))
        .LE64(static_cast<ULONGLONG>(record.version))
        .LE64(static_cast<ULONGLONG>(record.fileSize))
        .LE64(static_cast<ULONGLONG>(record.createdTime))
        .LE64(static_cast<ULONGLONG>(record.modifiedTime))
        .LE64(static_cast<ULONGLONG>(record.accessedTime))
        .LE64(static_cast<ULONGLONG>(record.attributes));
    for (const platform::Bstr* text :
         {&record.fileName, &record.fileType, &record.devicePath, &record.pcPath})
      w.Text(coding::TextCount::Units32, text->str());
    w.LE32(static_cast<DWORD>(metadata.size())).Bytes(metadata);
    if (!w.ok()) return ORB_E_INVALID_ARGUMENT;
    *out = std::move(bytes);
    return S_OK;
  } catch (const std::bad_alloc&) {
    return ORB_E_OUT_OF_MEMORY;
  }
}

}  // namespace orbpim
