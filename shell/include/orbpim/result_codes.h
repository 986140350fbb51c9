// The component's own result codes. Every failure the component produces is one of these, one
// of those a client meets (published in OrbPIMAccess.h, the same names in this namespace) or
// one of the standard codes of platform/types.h; callers map codes themselves (no message
// texts, no log). The family spans 0x80100000..0x80800000, both ends included.
#pragma once

#include "OrbPIMAccess.h"
#include "platform/types.h"

namespace orbpim {

// a wait object's mutex could not be created
inline constexpr HRESULT ORB_E_WAIT_OBJECT_NOT_CREATED = MakeHResult(0x80100000);
// the object is not open or not ready
inline constexpr HRESULT ORB_E_NOT_READY = MakeHResult(0x80100004);
// a peer answered with a result that has no mapping, or a listing is truncated
inline constexpr HRESULT ORB_E_UNMAPPED_RESULT = MakeHResult(0x80100011);
// a worker queue loop was started without its events
inline constexpr HRESULT ORB_E_QUEUE_NO_EVENTS = MakeHResult(0x80100014);
// a package was sent from a thread on which the connectivity layer refuses calls
inline constexpr HRESULT ORB_E_WRONG_THREAD = MakeHResult(0x80100016);
// an abort was requested while no session command runs
inline constexpr HRESULT ORB_E_NO_COMMAND_RUNNING = MakeHResult(0x80100021);
// not found or not available
inline constexpr HRESULT ORB_E_NOT_FOUND = MakeHResult(0x80100025);
// a system call failed
inline constexpr HRESULT ORB_E_SYSTEM_CALL = MakeHResult(0x80100026);
// the vCard/vCalendar converter library was not found
inline constexpr HRESULT ORB_E_CONVERTER_NOT_FOUND = MakeHResult(0x80100100);
// an entry point is missing from the converter library
inline constexpr HRESULT ORB_E_CONVERTER_ENTRY_MISSING = MakeHResult(0x80100101);
// SyncML anchors do not match, or a demanded slow sync was not followed
inline constexpr HRESULT ORB_E_ANCHOR_MISMATCH = MakeHResult(0x8020000C);
// no free playlist file name, or a playlist record without name or folder
inline constexpr HRESULT ORB_E_NO_PLAYLIST_NAME = MakeHResult(0x80400001);
// a move into the item's current folder; device status 418
inline constexpr HRESULT ORB_E_MOVE_TO_SAME_FOLDER = MakeHResult(0x80400003);
// the cached media file row is missing or differs from what the caller expects
inline constexpr HRESULT ORB_E_MEDIA_ROW_MISMATCH = MakeHResult(0x80400004);
// a database file cannot be opened
inline constexpr HRESULT ORB_E_DATABASE_OPEN = MakeHResult(0x80400005);
// device status 603
inline constexpr HRESULT ORB_E_DEVICE_STATUS_603 = MakeHResult(0x80400007);
// device status 413
inline constexpr HRESULT ORB_E_DEVICE_STATUS_413 = MakeHResult(0x80400008);
// data of the wrong kind or format
inline constexpr HRESULT ORB_E_WRONG_FORMAT = MakeHResult(0x80400009);
// data shorter than its header, or content required but not given
inline constexpr HRESULT ORB_E_TOO_SHORT = MakeHResult(0x8040000C);
// an image metadata blob smaller than its fixed part
inline constexpr HRESULT ORB_E_IMAGE_BLOB_TOO_SMALL = MakeHResult(0x8040000D);
// device status 600
inline constexpr HRESULT ORB_E_DEVICE_STATUS_600 = MakeHResult(0x8040000E);
// a device answer or listing is malformed or cannot be converted from UTF-8
inline constexpr HRESULT ORB_E_MALFORMED_ANSWER = MakeHResult(0x80500000);
// a folder name is too long for the folder document
inline constexpr HRESULT ORB_E_FOLDER_NAME_TOO_LONG = MakeHResult(0x80500002);
// a folder path is invalid, the folder is not found or a folder is required
inline constexpr HRESULT ORB_E_FOLDER_INVALID = MakeHResult(0x80500003);
// a folder with that name already exists in that parent
inline constexpr HRESULT ORB_E_FOLDER_EXISTS = MakeHResult(0x80500004);
// device status 608
inline constexpr HRESULT ORB_E_DEVICE_STATUS_608 = MakeHResult(0x80500006);
// a folder was given for a store without folders
inline constexpr HRESULT ORB_E_NO_FOLDERS_IN_STORE = MakeHResult(0x80500007);
// no application data folder was found
inline constexpr HRESULT ORB_E_NO_APPDATA_FOLDER = MakeHResult(0x80500008);
// device status 607
inline constexpr HRESULT ORB_E_DEVICE_STATUS_607 = MakeHResult(0x80600000);
// the first package to or from a level-1 device failed in transport
inline constexpr HRESULT ORB_E_FIRST_PACKAGE_LEVEL1 = MakeHResult(0x80700000);
// the link failed in transport (the layer reported a failure of the link itself, or of a
// read or write on it)
inline constexpr HRESULT ORB_E_TRANSPORT_FAILED = MakeHResult(0x80700001);
// the medium under the link went away during a transfer
inline constexpr HRESULT ORB_E_TRANSPORT_MEDIUM_LOST = MakeHResult(0x80700002);
// the phone could not deliver the object asked for (a media file then counts as one
// without metadata)
inline constexpr HRESULT ORB_E_TRANSPORT_OBJECT_UNAVAILABLE = MakeHResult(0x80700003);
// failed first package to or from a device of another level; store open refused
inline constexpr HRESULT ORB_E_FIRST_PACKAGE = MakeHResult(0x80700004);
// the phone's store was not found when opening it
inline constexpr HRESULT ORB_E_PHONE_STORE_NOT_FOUND = MakeHResult(0x80700505);
// the sync profile or folder mapping could not be read or lacks a value
inline constexpr HRESULT ORB_E_PROFILE_UNREADABLE = MakeHResult(0x80700506);
// a listing found nothing
inline constexpr HRESULT ORB_E_LISTING_EMPTY = MakeHResult(0x80700507);
// ConML cannot be used with this phone
inline constexpr HRESULT ORB_E_CONML_UNUSABLE = MakeHResult(0x80700508);
// a stored record has an empty LUID
inline constexpr HRESULT ORB_E_EMPTY_LUID = MakeHResult(0x80700531);
// a map for a PC add whose LUID is already known
inline constexpr HRESULT ORB_E_MAP_LUID_KNOWN = MakeHResult(0x80700538);
// received from the phone side only, never raised here
inline constexpr HRESULT ORB_E_RECEIVED_80500001 = MakeHResult(0x80500001);
// received from the phone side only, never raised here
inline constexpr HRESULT ORB_E_RECEIVED_80400006 = MakeHResult(0x80400006);

inline constexpr std::uint32_t kFamilyFirst = 0x80100000u;
inline constexpr std::uint32_t kFamilyLast = 0x80800000u;

// A code of the component's own family: a failure from outside that already carries one is
// passed on unchanged instead of being translated.
constexpr bool IsOwnFamily(HRESULT hr) {
  auto v = static_cast<std::uint32_t>(hr);
  return v >= kFamilyFirst && v <= kFamilyLast;
}

}  // namespace orbpim
