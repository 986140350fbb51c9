// The records that cross the database handlers' interface, and the codes of the change log.
//
// Plain values, used by one thread at a time. Texts are BSTR owners (a null BSTR is "no
// text", distinct from an empty one where a column tells them apart); data blocks read by a
// handler come from the process heap and are owned by the record.
#pragma once

#include <cstdint>

#include "platform/owners.h"
#include "platform/owners.h"
#include "platform/types.h"

namespace orbpim {

using platform::HeapBlock;

// The `operation` column of changelog_data_ex.
enum ChangeOperation : LONG {
  kChangeAdded = 1,
  kChangeDeleted = 2,
  kChangeReplaced = 4,
  kChangeStoreReset = 8,
};

// The `item` column of changelog_data_ex: what changed. There is no code 9; e-mail, the
// newest database, took the next free code rather than the gap.
enum ChangeItemKind : LONG {
  kItemKindFolder = 1,
  kItemKindFile = 2,  // media file or generic (landmark) file
  kItemKindContact = 3,
  kItemKindCalendar = 4,
  kItemKindSms = 5,
  kItemKindMms = 6,
  kItemKindBookmark = 7,
  kItemKindNote = 8,
  kItemKindContactGroup = 10,
  kItemKindEmail = 11,
};

// One row of changelog_data_ex. A stamp of 0 given to AddChange means "now".
struct ChangeRecord {
  LONGLONG uid = 0;
  LONGLONG folderUid = 0;
  LONG operation = 0;  // ChangeOperation
  LONG item = 0;       // ChangeItemKind
  LONGLONG modifiedTimeStamp = 0;
};

// One row of folder_data. A stamp of 0 given to WriteFolder means "now".
struct FolderRecord {
  LONGLONG folderUid = 0;
  platform::Bstr name;  // null: no name
  LONGLONG parentFolderUid = 0;
  LONGLONG attributes = 0;
  platform::Bstr mimeType;  // null: none
  LONGLONG modifiedTimeStamp = 0;
};

// One row of a blob content table. `data` points to `dataLength` bytes: on input (InsertItem)
// the caller's bytes, read during the call; in a record a reader filled, the bytes of
// `ownedData`. A stamp of 0 given to InsertItem means "now" and is replaced by the stamp
// stored.
struct ItemRecord {
  LONGLONG uid = 0;
  LONGLONG folderUid = 0;
  LONGLONG dataLength = 0;
  const BYTE* data = nullptr;
  LONGLONG modifiedTimeStamp = 0;
  HeapBlock ownedData;
};

// Bookmarks: generic_text_field too (bound only when not empty).
struct BookmarkRecord : ItemRecord {
  platform::Bstr genericText;
};

// Generic files (landmarks): generic_text_field and mime_type too.
struct GenericFileRecord : ItemRecord {
  platform::Bstr genericText;
  platform::Bstr mimeType;
};

// MMS: the message status too.
struct MmsRecord : ItemRecord {
  DWORD status = 0;
};

// One row of note_data. A null note is stored as NULL.
struct NoteRecord {
  LONGLONG uid = 0;
  LONGLONG folderUid = 0;
  platform::Bstr note;
  LONGLONG modifiedTimeStamp = 0;
};

// One media file: a row of files_data (its columns in order), plus the synchronisation state
// word that is not stored. The folder uid is the media category (1 songs, 2 playlists,
// 3 albums, 10 images, 11 videos); the high word of `attributes` holds the format code.
struct MediaRecord {
  LONGLONG uid = 0;
  LONGLONG folderUid = 0;
  LONGLONG version = 0;
  platform::Bstr fileName;
  platform::Bstr fileType;
  platform::Bstr devicePath;
  platform::Bstr pcPath;
  LONGLONG fileSize = 0;
  LONGLONG createdTime = 0;
  LONGLONG modifiedTime = 0;
  LONGLONG accessedTime = 0;
  LONGLONG attributes = 0;
  LONGLONG metadataLength = 0;
  HeapBlock metadata;
  LONGLONG fileDataLength = 0;
  HeapBlock fileData;
  LONGLONG state = 0;  // not stored
};

}  // namespace orbpim
