/*
 * Builds the byte strings sent to the phone as command names and turns its answers into
 * structures. A command is a text followed by little-endian fields and padded to an even length.
 * An answer is read front to back, with missing bytes, oversized counts and repeated ids refused,
 * and the phone's result numbers go through MapPhoneResult. Structures and lists are filled
 * locally and moved to the output at the end, so a failed read leaves the caller's data alone. No
 * state is kept between calls.
 */
#include "conml/sync_wire.h"

#include <limits>
#include <unordered_set>

#include "access/store_ids.h"
#include "orbpim/raise.h"
#include "orbpim/result_codes.h"
#include "platform/coding.h"

namespace orbpim::conmlwire {
namespace coding = platform::coding;

namespace {

constexpr char kOpenStore[] = "SYNC: OpenStore: ";
// Unlike the other three this text has no ": " at its end: the count follows the last letter
// directly.
constexpr char kMoveItems[] = "SYNC: MoveItems";
constexpr char kGetCreateItems[] = "SYNC: GetCreateItems: ";
constexpr char kGetReplaceItems[] = "SYNC: GetReplaceItems: ";

constexpr std::size_t kAnchorLimit = 20;  // an open answer's anchor is shorter
// Both bounds are included: a close answer of 20 bytes is accepted, while an open answer's anchor
// of 20 bytes is not.
constexpr std::size_t kCloseAnswerMin = 3;
constexpr std::size_t kCloseAnswerMax = 20;

std::vector<BYTE> Start(std::string_view text) {
  return std::vector<BYTE>(text.begin(), text.end());
}

// The name is sent as a BSTR's bytes: an even count.
std::vector<BYTE> Finish(std::vector<BYTE> name) {
  // Runs after the fields are written, so no count includes the padding. One move gives 15 text
  // bytes + 4 + 8 = 27, and a zero makes it 28.
  if (name.size() % 2 != 0) name.push_back(0);
  return name;
}

// Each unit's low byte: the phone reads 8-bit texts.
void PutLowBytes(coding::Writer& out, std::u16string_view text) {
  // A unit above 0xFF loses its high byte: 0x0141 goes out as 0x41.
  for (char16_t unit : text) out.U8(static_cast<std::uint8_t>(unit));
}

void PutText16(coding::Writer& out, std::u16string_view text) {
  // The count field has 16 bits, so a longer text is refused rather than sent with a wrong count.
  if (text.size() > std::numeric_limits<std::uint16_t>::max()) Raise(ORB_E_INVALID_ARGUMENT);
  out.LE16(static_cast<std::uint16_t>(text.size()));
  PutLowBytes(out, text);
}

std::uint32_t Count32(std::size_t n) {
  if (n > std::numeric_limits<std::uint32_t>::max()) Raise(ORB_E_INVALID_ARGUMENT);
  return static_cast<std::uint32_t>(n);
}

std::u16string FromBytes(std::span<const BYTE> bytes) {
  // Each byte becomes one unit of the same value, without a code page.
  return std::u16string(bytes.begin(), bytes.end());
}

// A u16-counted 8-bit text.
bool GetText16(coding::Reader& in, std::u16string* text) {
  std::uint16_t n = 0;
  std::span<const BYTE> bytes;
  if (!in.LE16(&n) || !in.Bytes(n, &bytes)) return false;
  // A null `text` skips the field but still moves the reader past it.
  if (text != nullptr) *text = FromBytes(bytes);
  return true;
}

bool GetI32(coding::Reader& in, LONG* v) {
  // Read unsigned, then taken as signed: 0xFFFFFFEA becomes -22.
  std::uint32_t raw = 0;
  if (!in.LE32(&raw)) return false;
  *v = static_cast<LONG>(raw);
  return true;
}

// Reads `count` ids into *ids (appending), refusing one that `seen` already holds.
bool GetIds(coding::Reader& in, std::unordered_set<DWORD>& seen, std::vector<DWORD>* ids) {
  std::uint32_t count = 0;
  // With 12 bytes left the count can be 3 at most. This keeps a false count from driving the loop
  // and means the reads inside it cannot run short.
  if (!in.LE32(&count) || count > in.remaining() / 4) return false;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t id = 0;
    in.LE32(&id);
    // The caller owns `seen`, so two lists that share it may not repeat each other's ids. Ids
    // appended before a refusal stay in *ids, which is why callers pass a local list.
    if (!seen.insert(id).second) return false;
    ids->push_back(id);
  }
  return true;
}

// The entries of a parents, results or creates list, from `in`'s position.
bool GetResultEntries(coding::Reader& in, ResultLayout layout, DWORD storeType,
                      std::vector<ResultEntry>* out) {
  std::uint32_t count = 0;
  // Each entry holds at least an id and a result: a count beyond that cannot be honest.
  if (!in.LE32(&count) || count > in.remaining() / 8) return false;
  std::unordered_set<DWORD> seen;
  std::vector<ResultEntry> entries;
  entries.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    ResultEntry e;
    std::uint32_t id = 0;
    LONG phone = 0;
    if (!in.LE32(&id) || !GetI32(in, &phone)) return false;
    e.id = id;
    e.phoneResult = phone;
    e.result = MapPhoneResult(phone, storeType);
    // The value is present just for a success in a layout that has one, so entries take 12 or 8
    // bytes. A change in what MapPhoneResult maps to S_OK would therefore shift the reading of the
    // entries after it.
    if (layout != ResultLayout::kResults && e.result == S_OK) {
      std::uint32_t value = 0;
      if (!in.LE32(&value)) return false;
      e.value = value;
    }
    if (!seen.insert(e.id).second) return false;
    entries.push_back(e);
  }
  *out = std::move(entries);
  return true;
}

}  // namespace

std::vector<BYTE> PlainCommand(std::string_view text) { return Finish(Start(text)); }

std::vector<BYTE> OpenStoreCommand(DWORD dataProviderId, DWORD contextValue,
                                   std::u16string_view storeName, DWORD deviceLevel,
                                   std::u16string_view onlineDomain) {
  std::vector<BYTE> name = Start(kOpenStore);
  coding::Writer out(&name);
  out.LE32(dataProviderId).LE32(contextValue);
  PutText16(out, storeName);
  // From level 23 on, a zero and the domain follow the store name. An empty domain still sends its
  // two-byte count of 0.
  if (deviceLevel >= 23) {
    out.LE32(0);
    PutText16(out, onlineDomain);
  }
  return Finish(std::move(name));
}

std::vector<BYTE> IdListCommand(IdCommand command, std::span<const DWORD> ids) {
  const char* text = "SYNC: ReadItems: ";
  switch (command) {
    case IdCommand::kReadItems:
      break;
    case IdCommand::kCommitChanges:
      text = "SYNC: CommitChanges: ";
      break;
    case IdCommand::kGetParents:
      text = "SYNC: GetParents: ";
      break;
    case IdCommand::kDeleteItems:
      text = "SYNC: DeleteItems: ";
      break;
  }
  std::vector<BYTE> name = Start(text);
  coding::Writer out(&name);
  // An empty list is sent as a count of 0. A full delete pass of 120 ids takes 19 text bytes + 4 +
  // 480 = 503, padded to 504.
  out.LE32(Count32(ids.size()));
  for (DWORD id : ids) out.LE32(id);
  return Finish(std::move(name));
}

std::vector<BYTE> MoveItemsCommand(std::span<const std::pair<DWORD, DWORD>> moves) {
  std::vector<BYTE> name = Start(kMoveItems);
  coding::Writer out(&name);
  out.LE32(Count32(moves.size()));
  for (const auto& [id, parent] : moves) out.LE32(id).LE32(parent);
  return Finish(std::move(name));
}

std::u16string BatchFilePath(std::u16string_view folder, std::u16string_view fileName) {
  std::u16string path(folder);
  // "E:" and "DataFile0.tmp" give "E:\DataFile0.tmp"; an empty folder gives the bare file name.
  if (!path.empty() && path.back() != u'\\') path += u'\\';
  path += fileName;
  return path;
}

std::vector<BYTE> PollCommand(bool creates, std::u16string_view path) {
  std::vector<BYTE> name = Start(creates ? kGetCreateItems : kGetReplaceItems);
  coding::Writer out(&name);
  // The path's count has 32 bits, not the 16 of the texts in OpenStoreCommand. "E:\DataFile0.tmp"
  // is sent as 16 and then its 16 bytes.
  out.LE32(Count32(path.size()));
  PutLowBytes(out, path);
  return Finish(std::move(name));
}

// Zero is the one success; positive and unlisted numbers end as ORB_E_UNMAPPED_RESULT. The readers
// also use the outcome to decide whether further fields follow a result.
HRESULT MapPhoneResult(LONG phoneResult, DWORD storeType) {
  switch (phoneResult) {
    case 0:
      return S_OK;
    case -1:
    case -12:
      return ORB_E_ITEM_NOT_ON_PHONE;
    case -2:
    case -3:
    case -6:
    case -11:
    case -14:
    case -21:
    // SendDeletes retries on this number. It compares the raw phoneResult, because the mapped code
    // is shared with the other numbers of this group.
    case -22:
    case -39:
    case -46:
      return ORB_E_PHONE_REJECTED;
    case -4:
    case -26:
      return ORB_E_PHONE_REJECTED_420;
    case -40:
      return ORB_E_PHONE_REJECTED_SIZE;
    case -28:
      return ORB_E_FOLDER_INVALID;
    case -17:
      return storeType == kStoreSms ? ORB_E_FIRST_PACKAGE : ORB_E_UNMAPPED_RESULT;
    default:
      return ORB_E_UNMAPPED_RESULT;
  }
}

HRESULT ReadOpenAnswer(std::span<const BYTE> answer, DWORD storeType, OpenAnswer* out) {
  return Guard([&]() -> HRESULT {
    CheckPointer(out);
    // An answer too short for its kind gets a code of its own; one cut off further on gives
    // ORB_E_UNEXPECTED.
    if (answer.size() < 2) return ORB_E_FIRST_PACKAGE;
    coding::Reader in(answer);
    std::uint16_t kind = 0;
    in.LE16(&kind);
    if (kind < 1 || kind > 5) return ORB_E_WRONG_FORMAT;
    LONG phone = 0;
    if (!GetI32(in, &phone)) return ORB_E_UNEXPECTED;
    const HRESULT mapped = MapPhoneResult(phone, storeType);
    if (mapped == ORB_E_ITEM_NOT_ON_PHONE) return ORB_E_PHONE_STORE_NOT_FOUND;
    // The result is judged before the flags are read, so a refusal may end right after its first 6
    // bytes.
    if (FAILED(mapped)) return ORB_E_FIRST_PACKAGE;
    std::uint8_t format = 0, present = 0;
    if (!in.U8(&format)) return ORB_E_UNEXPECTED;
    if (format > 1) return ORB_E_WRONG_FORMAT;
    if (!in.U8(&present)) return ORB_E_UNEXPECTED;
    if (present > 1) return ORB_E_WRONG_FORMAT;
    OpenAnswer read;
    read.formatWanted = format == 1;
    read.anchorPresent = present == 1;
    // An anchor of 20 bytes or more is left empty without an error, while anchorPresent still
    // follows the phone's flag.
    if (in.remaining() > 0 && in.remaining() < kAnchorLimit) read.anchor = FromBytes(in.rest());
    *out = std::move(read);
    return S_OK;
  });
}

void ApplyMmsAnchorRule(std::u16string* anchor) {
  // Changes the sixth character from 0 to 1, so "123450" becomes "123451". Shorter anchors and
  // other characters stay as they are.
  if (anchor != nullptr && anchor->size() > 5 && (*anchor)[5] == u'0') (*anchor)[5] = u'1';
}

// Both *id and *name are input and output: the first listed store that matches one of them
// corrects the other. With id 5 and name "Old", an entry 5 "New" changes the name to "New".
HRESULT SearchStoreList(std::span<const BYTE> answer, DWORD* id, std::u16string* name) {
  return Guard([&]() -> HRESULT {
    CheckPointer(id);
    CheckPointer(name);
    coding::Reader in(answer);
    std::uint32_t count = 0;
    if (!in.LE32(&count)) return ORB_E_UNEXPECTED;
    for (std::uint32_t i = 0; i < count; ++i) {
      std::uint32_t listedId = 0;
      std::u16string listedName;
      std::uint16_t others = 0;
      // A cut-off entry ends the search instead of failing it, since the entries before it were
      // already compared.
      if (!in.LE32(&listedId) || !GetText16(in, nullptr) || !GetText16(in, &listedName) ||
          !in.LE16(&others))
        break;
      bool whole = true;
      // The further texts are of no use here but have to be walked to reach the next entry.
      for (std::uint16_t k = 0; k < others && whole; ++k) whole = GetText16(in, nullptr);
      if (!whole) break;
      if (listedId == *id) {
        // Id and name both agree with the phone already, so there is nothing to correct and a new
        // open attempt would gain nothing.
        if (listedName == *name) return ORB_E_PROFILE_UNREADABLE;
        *name = std::move(listedName);
        return S_OK;
      }
      if (listedName == *name) {
        *id = listedId;
        return S_OK;
      }
    }
    return ORB_E_PHONE_STORE_NOT_FOUND;
  });
}

HRESULT ReadChangeLists(std::span<const BYTE> answer, ChangeLists* out) {
  return Guard([&]() -> HRESULT {
    CheckPointer(out);
    // Five lists follow, each with a 4-byte count, so even five empty ones take 20 bytes.
    if (answer.size() < 20) return ORB_E_UNEXPECTED;
    coding::Reader in(answer);
    ChangeLists read;
    // The two read lists share one set and so do the two removed lists. An id may still appear
    // once as read, once as moved and once as removed.
    std::unordered_set<DWORD> readSeen, movedSeen, removedSeen;
    if (!GetIds(in, readSeen, &read.read) || !GetIds(in, readSeen, &read.read) ||
        !GetIds(in, movedSeen, &read.moved) || !GetIds(in, removedSeen, &read.removed) ||
        !GetIds(in, removedSeen, &read.removed))
      return ORB_E_UNEXPECTED;
    *out = std::move(read);
    return S_OK;
  });
}

HRESULT ReadPhoneItem(std::span<const BYTE> item, DWORD storeType, PhoneItem* out) {
  return Guard([&]() -> HRESULT {
    CheckPointer(out);
    coding::Reader in(item);
    PhoneItem read;
    std::uint32_t id = 0;
    if (!in.LE32(&id) || !GetI32(in, &read.phoneResult)) return ORB_E_UNEXPECTED;
    read.id = id;
    // An item the phone refused carries just its id and result. That still counts as a good read,
    // so the caller has to look at phoneResult.
    if (SUCCEEDED(MapPhoneResult(read.phoneResult, storeType))) {
      std::uint8_t ignored = 0;
      std::uint32_t parent = 0, length = 0;
      std::span<const BYTE> content;
      if (!in.U8(&ignored) || !in.LE32(&parent) || !GetText16(in, &read.mimeType) ||
          !GetText16(in, nullptr) || !in.LE32(&length) || !in.Bytes(length, &content))
        return ORB_E_UNEXPECTED;
      read.parent = parent;
      // Copied because `item` points into an answer block that ReadItemsAnswer may replace before
      // the next item.
      read.content.assign(content.begin(), content.end());
    }
    *out = std::move(read);
    return S_OK;
  });
}

HRESULT ReadItemsAnswer(AnswerBlock first, DWORD storeType, const RestOfData& rest,
                        std::vector<PhoneItem>* out) {
  return Guard([&]() -> HRESULT {
    CheckPointer(out);
    AnswerBlock block = std::move(first);
    coding::Reader in(block.bytes());
    std::uint32_t count = 0;
    if (!in.LE32(&count)) return ORB_E_UNEXPECTED;
    std::vector<PhoneItem> items;
    std::unordered_set<DWORD> seen;
    for (std::uint32_t i = 0; i < count; ++i) {
      std::uint32_t length = 0;
      if (!in.LE32(&length)) return ORB_E_UNEXPECTED;
      // An item may reach past the end of the block. With 100 bytes needed and 60 left, those 60
      // go to `rest`, and the block it returns must begin with them, as reading resumes at its
      // start.
      for (int asked = 0; length != 0 && length > in.remaining(); ++asked) {
        // Bounds the exchange when the phone keeps sending blocks too short for the item.
        if (asked == kMaxRestOfDataPerItem) return ORB_E_UNEXPECTED;
        AnswerBlock next;
        const HRESULT hr = rest(in.rest(), &next);
        if (FAILED(hr)) return hr;
        if (next.length == 0 || !next.data) return ORB_E_UNEXPECTED;
        // The unread bytes lie in the old block, so it is replaced after `rest` has returned, and
        // the reader is then rebuilt on the new one.
        block = std::move(next);
        in = coding::Reader(block.bytes());
      }
      std::span<const BYTE> bytes;
      if (!in.Bytes(length, &bytes)) return ORB_E_UNEXPECTED;
      PhoneItem item;
      const HRESULT hr = ReadPhoneItem(bytes, storeType, &item);
      if (FAILED(hr)) return hr;
      if (!seen.insert(item.id).second) return ORB_E_UNEXPECTED;
      items.push_back(std::move(item));
    }
    *out = std::move(items);
    return S_OK;
  });
}

HRESULT ReadResults(std::span<const BYTE> answer, ResultLayout layout, DWORD storeType,
                    std::vector<ResultEntry>* out) {
  return Guard([&]() -> HRESULT {
    CheckPointer(out);
    coding::Reader in(answer);
    return GetResultEntries(in, layout, storeType, out) ? S_OK : ORB_E_UNEXPECTED;
  });
}

HRESULT ReadPollAnswer(std::span<const BYTE> answer, bool creates, DWORD storeType,
                       PollAnswer* out) {
  return Guard([&]() -> HRESULT {
    CheckPointer(out);
    // Room for the remaining count and the entry count, so the first read below cannot fail. Zero
    // remaining is what makes SessionRun::Poll mark the batch done.
    if (answer.size() < 8) return ORB_E_UNEXPECTED;
    coding::Reader in(answer);
    PollAnswer read;
    std::uint32_t remaining = 0;
    in.LE32(&remaining);
    read.remaining = remaining;
    if (!GetResultEntries(in, creates ? ResultLayout::kCreates : ResultLayout::kResults, storeType,
                          &read.entries))
      return ORB_E_UNEXPECTED;
    *out = std::move(read);
    return S_OK;
  });
}

HRESULT ReadCloseAnswer(std::span<const BYTE> answer, std::u16string* anchor) {
  if (anchor == nullptr) return ORB_E_POINTER;
  // The whole answer is the anchor, with no result number before it, so its length is the sole
  // check.
  if (answer.size() < kCloseAnswerMin || answer.size() > kCloseAnswerMax) return ORB_E_UNEXPECTED;
  return Guard([&] { *anchor = FromBytes(answer); });
}

}  // namespace orbpim::conmlwire
