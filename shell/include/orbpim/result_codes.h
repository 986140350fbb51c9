// The component's own result codes. Every failure the component produces is one of these or
// one of the standard codes of platform/types.h; callers map codes themselves (no message
// texts, no log). The family spans 0x80100000..0x80800000, both ends included.
#pragma once

#include "platform/types.h"

namespace orbpim {

// a wait object's mutex could not be created
inline constexpr HRESULT ORB_E_WAIT_OBJECT_NOT_CREATED = MakeHResult(0x80100000);
// the object is not open or not ready
inline constexpr HRESULT ORB_E_NOT_READY = MakeHResult(0x80100004);
// unexpected failure
inline constexpr HRESULT ORB_E_UNEXPECTED = MakeHResult(0x80100010);
// a peer answered with a result that has no mapping, or a listing is truncated
inline constexpr HRESULT ORB_E_UNMAPPED_RESULT = MakeHResult(0x80100011);
// a required pointer argument is null or unusable, or does not hold data items
inline constexpr HRESULT ORB_E_POINTER = MakeHResult(0x80100012);
// an argument value is not accepted
inline constexpr HRESULT ORB_E_INVALID_ARGUMENT = MakeHResult(0x80100013);
// a worker queue loop was started without its events
inline constexpr HRESULT ORB_E_QUEUE_NO_EVENTS = MakeHResult(0x80100014);
// out of memory, or an object, stream or buffer could not be created or filled
inline constexpr HRESULT ORB_E_OUT_OF_MEMORY = MakeHResult(0x80100015);
// a package was sent from a thread on which the connectivity layer refuses calls
inline constexpr HRESULT ORB_E_WRONG_THREAD = MakeHResult(0x80100016);
// the client cancelled, or a stop or cancel arrived while waiting
inline constexpr HRESULT ORB_E_CANCELLED = MakeHResult(0x80100020);
// an abort was requested while no session command runs
inline constexpr HRESULT ORB_E_NO_COMMAND_RUNNING = MakeHResult(0x80100021);
// time-out
inline constexpr HRESULT ORB_E_TIMEOUT = MakeHResult(0x80100022);
// the device is not supported or not known, or the store is not allowed at its level
inline constexpr HRESULT ORB_E_DEVICE_NOT_SUPPORTED = MakeHResult(0x80100023);
// the operation or command is not supported here
inline constexpr HRESULT ORB_E_NOT_SUPPORTED = MakeHResult(0x80100024);
// not found or not available
inline constexpr HRESULT ORB_E_NOT_FOUND = MakeHResult(0x80100025);
// a system call failed
inline constexpr HRESULT ORB_E_SYSTEM_CALL = MakeHResult(0x80100026);
// the vCard/vCalendar converter library was not found
inline constexpr HRESULT ORB_E_CONVERTER_NOT_FOUND = MakeHResult(0x80100100);
// an entry point is missing from the converter library
inline constexpr HRESULT ORB_E_CONVERTER_ENTRY_MISSING = MakeHResult(0x80100101);
// busy
inline constexpr HRESULT ORB_E_BUSY = MakeHResult(0x80200005);
// no device connection, or the session is not subscribed or is being released
inline constexpr HRESULT ORB_E_NO_CONNECTION = MakeHResult(0x80200006);
// the synchronisation did not start in time
inline constexpr HRESULT ORB_E_SYNC_NOT_STARTED = MakeHResult(0x80200008);
// SyncML anchors do not match, or a demanded slow sync was not followed
inline constexpr HRESULT ORB_E_ANCHOR_MISMATCH = MakeHResult(0x8020000C);
// a back-end, handler or record object could not be allocated
inline constexpr HRESULT ORB_E_ALLOCATION = MakeHResult(0x80300001);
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
// a folder or the data folder cannot be found
inline constexpr HRESULT ORB_E_FOLDER_NOT_FOUND = MakeHResult(0x80500005);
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
// the phone rejected a PC change with status 420 (or ConML -4, -26)
inline constexpr HRESULT ORB_E_PHONE_REJECTED_420 = MakeHResult(0x80700500);
// the phone rejected a PC change with status 413 or 416 (or ConML -40)
inline constexpr HRESULT ORB_E_PHONE_REJECTED_SIZE = MakeHResult(0x80700501);
// the phone rejected a PC change with any other failing status
inline constexpr HRESULT ORB_E_PHONE_REJECTED = MakeHResult(0x80700502);
// the item or store was not found on the phone
inline constexpr HRESULT ORB_E_ITEM_NOT_ON_PHONE = MakeHResult(0x80700503);
// the phone's store was not found when opening it
inline constexpr HRESULT ORB_E_PHONE_STORE_NOT_FOUND = MakeHResult(0x80700505);
// the sync profile or folder mapping could not be read or lacks a value
inline constexpr HRESULT ORB_E_PROFILE_UNREADABLE = MakeHResult(0x80700506);
// a listing found nothing
inline constexpr HRESULT ORB_E_LISTING_EMPTY = MakeHResult(0x80700507);
// ConML cannot be used with this phone
inline constexpr HRESULT ORB_E_CONML_UNUSABLE = MakeHResult(0x80700508);
// calendar synchronisation is refused for the device's software version
inline constexpr HRESULT ORB_E_CALENDAR_REFUSED = MakeHResult(0x80700515);
// the item was deleted on the phone
inline constexpr HRESULT ORB_E_DELETED_ON_PHONE = MakeHResult(0x80700530);
// a stored record has an empty LUID
inline constexpr HRESULT ORB_E_EMPTY_LUID = MakeHResult(0x80700531);
// no command has been executed yet, or a pending command is unknown
inline constexpr HRESULT ORB_E_NO_COMMAND_EXECUTED = MakeHResult(0x80700534);
// a command is staged and waiting for execution, or was not answered
inline constexpr HRESULT ORB_E_COMMAND_PENDING = MakeHResult(0x80700537);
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
