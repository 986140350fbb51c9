// The ConML sync session's wire: the "SYNC:" command names it sends and the readers of the
// phone's answers. Pure functions over bytes; the session (which sends, polls and calls the
// store) is built on them.
//
// Command name (the request's name, sent as its bytes): the command text in 8-bit
// characters, directly followed by the binary parameters, padded with one zero byte to an
// even length. Integers are little-endian. A text parameter is a u16 byte count and the low
// byte of each UTF-16 unit, no terminator.
//
// Answer layouts (phone data: every reader takes hostile bytes, reads nothing beyond the
// answer and refuses the whole answer when a count or length runs past its end):
//
//   open       u16 kind (1..5), i32 phone result, u8 format wanted (0/1), u8 anchor
//              present (0/1), anchor: the rest (1..19 bytes; none or 20 and more: empty)
//   store list u32 count; per store u32 data provider id, u16 n + n bytes, u16 n + name,
//              u16 k, k x (u16 n + n bytes)
//   changes    (at least 20 bytes) five lists of u32 n + n x u32 id: 1 and 2 to read, 3
//              moved, 4 and 5 removed
//   items      u32 count; per item u32 length L and L bytes: u32 id, i32 phone result and,
//              when that maps to success, u8 (ignored), u32 parent, u16 n + MIME type,
//              u16 n + n bytes (ignored), u32 n + content
//   parents    (at least 4 bytes) u32 count; per entry u32 id, i32 phone result and, when
//              that maps to success, u32 parent
//   results    (at least 4 bytes) u32 count; per entry u32 id, i32 phone result
//   creates    as results, with u32 new id after a result that maps to success (the id
//              field holds the create key)
//   poll       (at least 8 bytes) u32 remaining, u32 count, entries as creates / results
//   close      3..20 bytes, all of them the new anchor
//
// Texts in answers are 8-bit; each byte becomes the UTF-16 unit of the same value.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/owners.h"
#include "platform/types.h"

namespace orbpim::conmlwire {

// ---- Commands ----------------------------------------------------------------------------

inline constexpr char kListStores[] = "SYNC: ListStores";
inline constexpr char kResetChangeInfo[] = "SYNC: ResetChangeInfo";
inline constexpr char kGetStoreFormat[] = "SYNC: GetStoreFormat";
inline constexpr char kSetRemoteStoreFormat[] = "SYNC: SetRemoteStoreFormat";
inline constexpr char kListChanges[] = "SYNC: ListChanges";
inline constexpr char kGetRestOfData[] = "SYNC: GetRestOfData";
inline constexpr char kCreateItems[] = "SYNC: CreateItems";
inline constexpr char kGetCreateItemsResponse[] = "SYNC: GetCreateItemsResponse";
inline constexpr char kReplaceItems[] = "SYNC: ReplaceItems";
inline constexpr char kGetReplaceItemsResponse[] = "SYNC: GetReplaceItemsResponse";
inline constexpr char kCancel[] = "SYNC: Cancel";
inline constexpr char kCloseStore[] = "SYNC: CloseStore";

// The commands that carry a list of item ids.
enum class IdCommand { kReadItems, kCommitChanges, kGetParents, kDeleteItems };

// A command without parameters (one of the texts above).
std::vector<BYTE> PlainCommand(std::string_view text);

// "SYNC: OpenStore: " with the data provider id, the context value and the device store
// name; for `deviceLevel` 23 and more also u32 0 and `onlineDomain`. Raises
// ORB_E_INVALID_ARGUMENT (0x80100013) for a text of more than 65535 units.
std::vector<BYTE> OpenStoreCommand(DWORD dataProviderId, DWORD contextValue,
                                   std::u16string_view storeName, DWORD deviceLevel,
                                   std::u16string_view onlineDomain);

// "SYNC: ReadItems: ", "SYNC: CommitChanges: ", "SYNC: GetParents: " or "SYNC: DeleteItems: "
// with u32 n and the n ids.
std::vector<BYTE> IdListCommand(IdCommand command, std::span<const DWORD> ids);

// "SYNC: MoveItems" with u32 n and n pairs of (item id, parent id).
std::vector<BYTE> MoveItemsCommand(std::span<const std::pair<DWORD, DWORD>> moves);

// The path of a batch file: `folder`, a backslash unless it is empty or ends in one, and
// `fileName`.
std::u16string BatchFilePath(std::u16string_view folder, std::u16string_view fileName);

// "SYNC: GetCreateItems: " (creates) or "SYNC: GetReplaceItems: " with u32 the path's length
// in units and each unit's low byte.
std::vector<BYTE> PollCommand(bool creates, std::u16string_view path);

// ---- Phone results -------------------------------------------------------------------------

// The result code of a phone's result for a command on store `storeType` (store_ids.h).
HRESULT MapPhoneResult(LONG phoneResult, DWORD storeType);

// ---- Answers -------------------------------------------------------------------------------

struct OpenAnswer {
  bool formatWanted = false;
  bool anchorPresent = false;
  std::u16string anchor;
};

// The open answer. S_OK with *answer set; ORB_E_FIRST_PACKAGE (0x80700004) for fewer than
// 2 bytes or a phone result that fails, ORB_E_PHONE_STORE_NOT_FOUND (0x80700505) for one
// that says the store is not there; ORB_E_WRONG_FORMAT (0x80400009) for a kind or flag
// out of range; ORB_E_UNEXPECTED (0x80100010) for a field past the end.
HRESULT ReadOpenAnswer(std::span<const BYTE> answer, DWORD storeType, OpenAnswer* out);

// The MMS anchor rule of the newer MMS store: an anchor of more than 5 units whose sixth is
// "0" gets "1" there.
void ApplyMmsAnchorRule(std::u16string* anchor);

// Searches the store list for the store (*id, *name): the first entry with the same id
// renames the store when its name differs (S_OK) or gives ORB_E_PROFILE_UNREADABLE
// (0x80700506) when it is the same; else the first entry of the same name gives its id
// (S_OK); else ORB_E_PHONE_STORE_NOT_FOUND. Entries are taken in order up to the first that
// runs past the end. ORB_E_UNEXPECTED for fewer than 4 bytes.
HRESULT SearchStoreList(std::span<const BYTE> answer, DWORD* id, std::u16string* name);

struct ChangeLists {
  std::vector<DWORD> read;     // lists 1 and 2, in order
  std::vector<DWORD> moved;    // list 3
  std::vector<DWORD> removed;  // lists 4 and 5
};

// The change lists. S_OK; ORB_E_UNEXPECTED for fewer than 20 bytes, a list past the end, or
// an id that stands twice in the read, moved or removed list.
HRESULT ReadChangeLists(std::span<const BYTE> answer, ChangeLists* out);

struct PhoneItem {
  DWORD id = 0;
  LONG phoneResult = 0;  // as the phone gave it; the fields below only when it is 0
  DWORD parent = 0;
  std::u16string mimeType;
  std::vector<BYTE> content;
};

// One item of an items answer, given its L bytes (after the length field). S_OK;
// ORB_E_UNEXPECTED for a field past the item's end. Which phone results count as success is
// the caller's (MapPhoneResult): `storeType` decides it here too.
HRESULT ReadPhoneItem(std::span<const BYTE> item, DWORD storeType, PhoneItem* out);

// An answer block as the transport hands it over (a block of the process heap).
struct AnswerBlock {
  platform::HeapBlock data;
  DWORD length = 0;

  std::span<const BYTE> bytes() const noexcept { return {data.get(), data ? length : 0}; }
};

// Asks the phone for the rest of a split items answer: `remainder` (the bytes not yet
// parsed, lent) is handed to "SYNC: GetRestOfData", and *next receives the new answer, which
// begins with those bytes.
using RestOfData = std::function<HRESULT(std::span<const BYTE> remainder, AnswerBlock* next)>;

// The most "SYNC: GetRestOfData" requests for one item.
inline constexpr int kMaxRestOfDataPerItem = 100;

// A whole items answer: u32 count, then per item u32 L and L bytes (ReadPhoneItem). An item
// that runs past the bytes held is completed through `rest`, up to kMaxRestOfDataPerItem
// times. S_OK with every item in *out; ORB_E_UNEXPECTED, with *out untouched, for an empty
// or short answer, an empty continuation, a field past the end of an item or of the
// answer, an item still incomplete after the last continuation, or an id that stands twice;
// a failure of `rest` passes through.
HRESULT ReadItemsAnswer(AnswerBlock first, DWORD storeType, const RestOfData& rest,
                        std::vector<PhoneItem>* out);

struct ResultEntry {
  DWORD id = 0;           // for creates: the create key
  HRESULT result = S_OK;  // mapped
  DWORD value = 0;        // parents: the parent; creates: the new id; else 0
  LONG phoneResult = 0;   // as the phone gave it
};

enum class ResultLayout { kParents, kResults, kCreates };

// A parents, results or creates answer. S_OK; ORB_E_UNEXPECTED for fewer than 4 bytes, an
// entry past the end, or an id (key) that stands twice.
HRESULT ReadResults(std::span<const BYTE> answer, ResultLayout layout, DWORD storeType,
                    std::vector<ResultEntry>* out);

struct PollAnswer {
  DWORD remaining = 0;
  std::vector<ResultEntry> entries;
};

// A poll answer whose entries are creates (`creates`) or results. S_OK; ORB_E_UNEXPECTED for
// fewer than 8 bytes and as ReadResults.
HRESULT ReadPollAnswer(std::span<const BYTE> answer, bool creates, DWORD storeType,
                       PollAnswer* out);

// The close answer: the new anchor. S_OK; ORB_E_UNEXPECTED for fewer than 3 or more than 20
// bytes.
HRESULT ReadCloseAnswer(std::span<const BYTE> answer, std::u16string* anchor);

}  // namespace orbpim::conmlwire
