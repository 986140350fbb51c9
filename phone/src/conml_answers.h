// The byte layouts of the phone's ConML side: its answers to the "SYNC:" commands and the
// readers of the request parameters and batches it is sent. docs/conml-phone.md gives the
// layouts and the phone's choices; all integers are little-endian. Pure functions; the
// readers take hostile bytes and never read past what they are given.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "phone/profile.h"
#include "platform/types.h"

namespace phone::conml {

// ---- Texts ----
// 8-bit text of the wire: the low byte of each UTF-16 unit / each byte as one unit.
std::string Narrow(std::u16string_view text);
std::u16string Widen(std::string_view bytes);

// ---- Requests ----

// A "SYNC:" command as sent: which command, and the bytes after its text (the parameters
// and the padding byte). nullopt for a name that is no command of this table.
enum class Command {
  OpenStore, ListStores, ResetChangeInfo, GetStoreFormat, SetRemoteStoreFormat, ListChanges,
  ReadItems, GetRestOfData, CommitChanges, GetParents, DeleteItems, MoveItems, CreateItems,
  GetCreateItemsResponse, ReplaceItems, GetReplaceItemsResponse, GetCreateItems,
  GetReplaceItems, Cancel, CloseStore,
};
struct ParsedCommand {
  Command command;
  std::span<const BYTE> parameters;
};
std::optional<ParsedCommand> ParseCommand(std::span<const BYTE> name);
// Whether `name` starts like a command ("SYNC: "): such a request is this side's.
bool LooksLikeCommand(std::span<const BYTE> name);

// Each reader takes the parameters and requires them to end there, but for one zero byte of
// padding. False for anything else.
bool NoParameters(std::span<const BYTE> p);
struct OpenParameters {
  std::uint32_t provider = 0;
  std::uint32_t context = 0;
  std::u16string name;
  std::optional<std::u16string> domain;  // level 23 and above
};
bool ReadOpenParameters(std::span<const BYTE> p, OpenParameters* out);
bool ReadIdList(std::span<const BYTE> p, std::vector<std::uint32_t>* ids);
bool ReadMoveList(std::span<const BYTE> p,
                  std::vector<std::pair<std::uint32_t, std::uint32_t>>* moves);
bool ReadPollPath(std::span<const BYTE> p, std::u16string* path);

struct BatchEntry {
  std::uint32_t key = 0;     // creates: the create key; replaces: the item id
  std::uint32_t parent = 0;
  std::string mime;          // creates only
  std::vector<BYTE> content;
};
// A create or replace batch. False when a count or length runs past the bytes or bytes are
// left over.
bool ReadCreateBatch(std::span<const BYTE> batch, std::vector<BatchEntry>* out);
bool ReadReplaceBatch(std::span<const BYTE> batch, std::vector<BatchEntry>* out);

// ---- Answers ----

std::vector<BYTE> OpenAnswer(std::uint16_t kind, std::int32_t result, bool formatWanted,
                             bool anchorPresent, std::string_view anchor);

struct ListedStore {
  std::uint32_t provider = 0;
  std::string version;  // the first text, not read by the PC
  std::string name;
  std::vector<std::string> mimeTypes;
};
std::vector<BYTE> StoreList(const std::vector<ListedStore>& stores);

// Lists 1..5 of the change answer.
std::vector<BYTE> ChangeLists(const std::array<std::vector<std::uint32_t>, 5>& lists);

struct ItemEntry {
  std::uint32_t id = 0;
  std::int32_t result = 0;  // not 0: only id and result follow the length
  std::uint32_t parent = 0;
  std::string mime;
  std::vector<BYTE> content;
};
// An items answer; *itemStarts (may be null) receives the offset of each item's length field.
std::vector<BYTE> Items(const std::vector<ItemEntry>& items, std::vector<std::size_t>* itemStarts);

// The places where an items answer of `size` bytes is cut into pieces of about `limit`
// bytes: each cut lies inside an item, after its length field, so that the PC asks for the
// rest; no item spans more than 100 pieces. Empty when the answer fits in one piece.
std::vector<std::size_t> CutPoints(std::size_t size, const std::vector<std::size_t>& itemStarts,
                                   std::size_t limit);

struct ResultEntry {
  std::uint32_t id = 0;      // creates: the create key
  std::int32_t result = 0;
  std::uint32_t value = 0;   // parents: the parent, creates: the new id (when result is 0)
};
enum class ResultLayout { Parents, Results, Creates };
void PutResults(std::vector<BYTE>* out, const std::vector<ResultEntry>& entries,
                ResultLayout layout);
std::vector<BYTE> Results(const std::vector<ResultEntry>& entries, ResultLayout layout);
std::vector<BYTE> PollAnswer(std::uint32_t remaining, const std::vector<ResultEntry>& entries,
                             bool creates);

// The store format after the answer's u32 result (the layout the PC renders as a document).
std::vector<BYTE> StoreFormatBytes(const StoreFormat& format);

}  // namespace phone::conml
