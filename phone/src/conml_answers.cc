/*
 * Turns the bytes of "SYNC:" requests into typed values and builds the byte answers to them.
 * ParseCommand splits a request name into a command and the bytes after it; those bytes then go to
 * the reader for that command, while create and replace batches have readers of their own. The
 * readers fill a local value and hand it over once the whole input has been accepted, so after a
 * false the caller's output is as it was. The builders append to a byte vector and report no
 * errors. Items also yields the offsets that CutPoints needs to split a long answer.
 */
#include "conml_answers.h"

#include <algorithm>

#include "platform/coding.h"

namespace phone::conml {
namespace {

using platform::coding::PutBytes;
using platform::coding::PutLE16;
using platform::coding::PutLE32;
using platform::coding::PutU8;
using platform::coding::Reader;

// A text that ends in a space is followed by parameters; ParseCommand looks at that last character
// to tell the two kinds apart.
struct Name {
  const char* text;
  Command command;
};

// ParseCommand takes the longest text that matches ("GetCreateItemsResponse" against
// "GetCreateItems: ").
constexpr Name kCommands[] = {
    {"SYNC: OpenStore: ", Command::OpenStore},
    {"SYNC: ListStores", Command::ListStores},
    {"SYNC: ResetChangeInfo", Command::ResetChangeInfo},
    {"SYNC: GetStoreFormat", Command::GetStoreFormat},
    {"SYNC: SetRemoteStoreFormat", Command::SetRemoteStoreFormat},
    {"SYNC: ListChanges", Command::ListChanges},
    {"SYNC: ReadItems: ", Command::ReadItems},
    {"SYNC: GetRestOfData", Command::GetRestOfData},
    {"SYNC: CommitChanges: ", Command::CommitChanges},
    {"SYNC: GetParents: ", Command::GetParents},
    {"SYNC: DeleteItems: ", Command::DeleteItems},
    {"SYNC: MoveItems", Command::MoveItems},
    {"SYNC: CreateItems", Command::CreateItems},
    {"SYNC: GetCreateItemsResponse", Command::GetCreateItemsResponse},
    {"SYNC: ReplaceItems", Command::ReplaceItems},
    {"SYNC: GetReplaceItemsResponse", Command::GetReplaceItemsResponse},
    {"SYNC: GetCreateItems: ", Command::GetCreateItems},
    {"SYNC: GetReplaceItems: ", Command::GetReplaceItems},
    {"SYNC: Cancel", Command::Cancel},
    {"SYNC: CloseStore", Command::CloseStore},
};

constexpr std::string_view kPrefix = "SYNC: ";

// A plain byte comparison, case included. The bytes need no terminator, and fewer bytes than the
// text has are no match.
bool StartsWith(std::span<const BYTE> bytes, std::string_view text) {
  return bytes.size() >= text.size() &&
         std::equal(text.begin(), text.end(), bytes.begin(),
                    [](char c, BYTE b) { return static_cast<BYTE>(c) == b; });
}

// A u16 byte count, then that many bytes, each becoming one UTF-16 unit: 02 00 41 42 gives "AB".
bool ReadText16(Reader* r, std::u16string* text) {
  std::uint16_t n = 0;
  std::span<const BYTE> bytes;
  if (!r->LE16(&n) || !r->Bytes(n, &bytes)) return false;
  *text = Widen({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
  return true;
}

// The counterpart of ReadText16. The count has 16 bits, so a longer text is cut to 65535 bytes in
// both places; if only the count were cut, the reader would take the surplus bytes for the next
// field.
void PutText16(std::vector<BYTE>* out, std::string_view text) {
  PutLE16(out, static_cast<std::uint16_t>(std::min<std::size_t>(text.size(), 0xFFFF)));
  PutBytes(out, {reinterpret_cast<const BYTE*>(text.data()),
                 std::min<std::size_t>(text.size(), 0xFFFF)});
}

}  // namespace

// Units above 0xFF lose their high byte: 0x0141 becomes 0x41, "A". Text made by Widen comes back
// unchanged.
std::string Narrow(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char16_t c : text) out.push_back(static_cast<char>(c & 0xFF));
  return out;
}

std::u16string Widen(std::string_view bytes) {
  std::u16string out;
  out.reserve(bytes.size());
  // Without the step through unsigned char, a platform with signed char would turn byte 0xE9 into
  // 0xFFE9 instead of 0x00E9.
  for (char c : bytes) out.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
  return out;
}

// True also for names that ParseCommand then rejects, so a caller can tell a malformed command
// from a request that is no command.
bool LooksLikeCommand(std::span<const BYTE> name) { return StartsWith(name, kPrefix); }

std::optional<ParsedCommand> ParseCommand(std::span<const BYTE> name) {
  const Name* best = nullptr;
  std::size_t bestLength = 0;
  for (const auto& c : kCommands) {
    const std::string_view text = c.text;
    if (StartsWith(name, text) && text.size() > bestLength) {
      best = &c;
      bestLength = text.size();
    }
  }
  if (best == nullptr) return std::nullopt;
  // A command without parameters must not run on into a longer word ("SYNC: CancelX").
  const auto rest = name.subspan(bestLength);
  const std::string_view text = best->text;
  // After "SYNC: Cancel" the next byte must be zero or absent. MoveItems is exempt because its
  // list follows the text directly: a list of one move begins 01 00 00 00, and this check would
  // take the 01 for another letter.
  if (text.back() != ' ' && !rest.empty() && rest[0] != 0 &&
      best->command != Command::MoveItems)
    return std::nullopt;
  return ParsedCommand{best->command, rest};
}

// Parameters end where the name ends, but for one zero byte that pads it to an even length.
namespace {
// One leftover byte passes if it is zero; two zero bytes do not. A reader that has already failed
// is never at its end.
bool Ends(const Reader& r) {
  if (!r.ok()) return false;
  const auto rest = r.rest();
  return rest.empty() || (rest.size() == 1 && rest[0] == 0);
}
}  // namespace

bool NoParameters(std::span<const BYTE> p) { return Ends(Reader(p)); }

bool ReadOpenParameters(std::span<const BYTE> p, OpenParameters* out) {
  Reader r(p);
  OpenParameters o;
  if (!r.LE32(&o.provider) || !r.LE32(&o.context) || !ReadText16(&r, &o.name)) return false;
  // More than one byte left means that the domain part is there: a u32 that must be zero, then a
  // text. A single byte is left for Ends to judge as padding.
  if (r.remaining() > 1) {
    std::uint32_t zero = 0;
    std::u16string domain;
    if (!r.LE32(&zero) || zero != 0 || !ReadText16(&r, &domain)) return false;
    o.domain = std::move(domain);
  }
  if (!Ends(r)) return false;
  *out = std::move(o);
  return true;
}

bool ReadIdList(std::span<const BYTE> p, std::vector<std::uint32_t>* ids) {
  Reader r(p);
  std::uint32_t n = 0;
  // The count is checked against the bytes present before the vector is sized, so a huge count
  // allocates nothing. With 9 bytes left, 9 / 4 = 2 ids fit and the ninth may be padding. After
  // this check the reads in the loop cannot run short, so their results are not looked at.
  if (!r.LE32(&n) || n > r.remaining() / 4) return false;
  std::vector<std::uint32_t> out(n);
  for (auto& id : out) r.LE32(&id);
  if (!Ends(r)) return false;
  *ids = std::move(out);
  return true;
}

bool ReadMoveList(std::span<const BYTE> p,
                  std::vector<std::pair<std::uint32_t, std::uint32_t>>* moves) {
  Reader r(p);
  std::uint32_t n = 0;
  // A move takes 8 bytes, the id and then the parent it goes to; the bound protects the allocation
  // as in ReadIdList.
  if (!r.LE32(&n) || n > r.remaining() / 8) return false;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out(n);
  for (auto& m : out) {
    r.LE32(&m.first);
    r.LE32(&m.second);
  }
  if (!Ends(r)) return false;
  *moves = std::move(out);
  return true;
}

bool ReadPollPath(std::span<const BYTE> p, std::u16string* path) {
  Reader r(p);
  std::uint32_t n = 0;
  std::span<const BYTE> bytes;
  // The length has 32 bits here, unlike the 16 bits of the texts in the open parameters.
  if (!r.LE32(&n) || !r.Bytes(n, &bytes) || !Ends(r)) return false;
  *path = Widen({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
  return true;
}

bool ReadCreateBatch(std::span<const BYTE> batch, std::vector<BatchEntry>* out) {
  Reader r(batch);
  std::uint32_t n = 0;
  // Each entry takes at least 16 bytes: a count beyond that cannot be right.
  if (!r.LE32(&n) || n > r.remaining() / 16) return false;
  std::vector<BatchEntry> entries;
  entries.reserve(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    BatchEntry e;
    std::uint16_t mimeLength = 0, versionLength = 0;
    std::uint32_t contentLength = 0;
    std::span<const BYTE> mime, version, content;
    // The mime type and version have 16-bit lengths, the content a 32-bit one. The version must be
    // read to reach the content, but BatchEntry has no place for it.
    if (!r.LE32(&e.key) || !r.LE32(&e.parent) || !r.LE16(&mimeLength) ||
        !r.Bytes(mimeLength, &mime) || !r.LE16(&versionLength) ||
        !r.Bytes(versionLength, &version) || !r.LE32(&contentLength) ||
        !r.Bytes(contentLength, &content))
      return false;
    e.mime.assign(mime.begin(), mime.end());
    e.content.assign(content.begin(), content.end());
    entries.push_back(std::move(e));
  }
  // Batches get no allowance for a padding byte, unlike parameters.
  if (!r.Done()) return false;
  *out = std::move(entries);
  return true;
}

bool ReadReplaceBatch(std::span<const BYTE> batch, std::vector<BatchEntry>* out) {
  Reader r(batch);
  std::uint32_t n = 0;
  // The smallest entry has empty content and takes 4 + 4 + 1 + 4 = 13 bytes.
  if (!r.LE32(&n) || n > r.remaining() / 13) return false;
  std::vector<BatchEntry> entries;
  entries.reserve(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    BatchEntry e;
    std::uint8_t reserved = 0;
    std::uint32_t contentLength = 0;
    std::span<const BYTE> content;
    // The reserved byte is read over whatever its value. No mime type is sent, so it stays empty
    // in the entry.
    if (!r.LE32(&e.key) || !r.LE32(&e.parent) || !r.U8(&reserved) || !r.LE32(&contentLength) ||
        !r.Bytes(contentLength, &content))
      return false;
    e.content.assign(content.begin(), content.end());
    entries.push_back(std::move(e));
  }
  if (!r.Done()) return false;
  *out = std::move(entries);
  return true;
}

// The fixed part takes 2 + 4 + 1 + 1 = 8 bytes. The anchor has no length in front and runs to the
// end of the answer, so no field can follow it.
std::vector<BYTE> OpenAnswer(std::uint16_t kind, std::int32_t result, bool formatWanted,
                             bool anchorPresent, std::string_view anchor) {
  std::vector<BYTE> out;
  PutLE16(&out, kind);
  PutLE32(&out, static_cast<std::uint32_t>(result));
  PutU8(&out, formatWanted ? 1 : 0);
  PutU8(&out, anchorPresent ? 1 : 0);
  PutBytes(&out, {reinterpret_cast<const BYTE*>(anchor.data()), anchor.size()});
  return out;
}

std::vector<BYTE> StoreList(const std::vector<ListedStore>& stores) {
  std::vector<BYTE> out;
  PutLE32(&out, static_cast<std::uint32_t>(stores.size()));
  for (const auto& s : stores) {
    PutLE32(&out, s.provider);
    PutText16(&out, s.version);
    PutText16(&out, s.name);
    PutLE16(&out, static_cast<std::uint16_t>(s.mimeTypes.size()));
    for (const auto& m : s.mimeTypes) PutText16(&out, m);
  }
  return out;
}

// The lists are told apart by position alone, so an empty one still needs its count: five empty
// lists give 20 zero bytes.
std::vector<BYTE> ChangeLists(const std::array<std::vector<std::uint32_t>, 5>& lists) {
  std::vector<BYTE> out;
  for (const auto& list : lists) {
    PutLE32(&out, static_cast<std::uint32_t>(list.size()));
    for (std::uint32_t id : list) PutLE32(&out, id);
  }
  return out;
}

std::vector<BYTE> Items(const std::vector<ItemEntry>& items,
                        std::vector<std::size_t>* itemStarts) {
  std::vector<BYTE> out;
  PutLE32(&out, static_cast<std::uint32_t>(items.size()));
  for (const auto& i : items) {
    // Offsets are appended without clearing the vector; it should come in empty, because CutPoints
    // needs ascending offsets into this one answer.
    if (itemStarts != nullptr) itemStarts->push_back(out.size());
    const std::size_t lengthAt = out.size();
    // Holds the place of the length until the item's size is known.
    PutLE32(&out, 0);
    PutLE32(&out, i.id);
    PutLE32(&out, static_cast<std::uint32_t>(i.result));
    if (i.result == 0) {
      PutU8(&out, 0);
      PutLE32(&out, i.parent);
      PutText16(&out, i.mime);
      PutText16(&out, "");
      PutLE32(&out, static_cast<std::uint32_t>(i.content.size()));
      PutBytes(&out, i.content);
    }
    // The length leaves out its own 4 bytes: a failed item takes 12 bytes and says 8. The place is
    // kept as an offset because the vector may move its storage while it grows.
    platform::coding::EncodeLE32(out.data() + lengthAt,
                                 static_cast<std::uint32_t>(out.size() - lengthAt - 4));
  }
  return out;
}

std::vector<std::size_t> CutPoints(std::size_t size, const std::vector<std::size_t>& itemStarts,
                                   std::size_t limit) {
  // No item may need more than 100 pieces (the PC asks for the rest of one item at most 100
  // times): the pieces grow for a large item.
  std::size_t largest = 0;
  // An item ends where the next one starts, the last one at the end of the answer.
  for (std::size_t i = 0; i < itemStarts.size(); ++i) {
    const std::size_t end = i + 1 < itemStarts.size() ? itemStarts[i + 1] : size;
    largest = std::max(largest, end - itemStarts[i]);
  }
  // A largest item of 9900 bytes gives 9900 / 99 + 1 = 101, so a limit of 50 is raised to 101. The
  // limit can thus never be zero, which would keep the loop from advancing.
  limit = std::max({limit, largest / 99 + 1, std::size_t{16}});
  std::vector<std::size_t> cuts;
  std::size_t at = 0;
  while (size - at > limit) {
    // With starts 4 and 24, size 60 and limit 25, the first cut at 25 falls inside the length
    // field at 24 and moves to 28. The next is 53, and the 7 bytes left form the last piece.
    std::size_t cut = at + limit;
    // The item this cut falls in (the one whose length field starts last at or before it).
    auto it = std::upper_bound(itemStarts.begin(), itemStarts.end(), cut);
    if (it != itemStarts.begin()) {
      const std::size_t start = *std::prev(it);
      // A cut at an item's start or inside its length field would leave the PC a field it
      // cannot read: cut right after the field instead, so that it asks for the rest.
      if (cut < start + 4) cut = start + 4;
    } else {
      cut = std::max<std::size_t>(cut, 4);
    }
    // Moving a cut forward can take it to the end, where it would leave an empty last piece.
    if (cut >= size) break;
    cuts.push_back(cut);
    at = cut;
  }
  return cuts;
}

void PutResults(std::vector<BYTE>* out, const std::vector<ResultEntry>& entries,
                ResultLayout layout) {
  PutLE32(out, static_cast<std::uint32_t>(entries.size()));
  for (const auto& e : entries) {
    PutLE32(out, e.id);
    PutLE32(out, static_cast<std::uint32_t>(e.result));
    // A failed entry takes 8 bytes, a successful one 12 in the Parents and Creates layouts, so a
    // reader must look at the result to find the next entry.
    if (layout != ResultLayout::Results && e.result == 0) PutLE32(out, e.value);
  }
}

std::vector<BYTE> Results(const std::vector<ResultEntry>& entries, ResultLayout layout) {
  std::vector<BYTE> out;
  PutResults(&out, entries, layout);
  return out;
}

std::vector<BYTE> PollAnswer(std::uint32_t remaining, const std::vector<ResultEntry>& entries,
                             bool creates) {
  std::vector<BYTE> out;
  PutLE32(&out, remaining);
  PutResults(&out, entries, creates ? ResultLayout::Creates : ResultLayout::Results);
  return out;
}

namespace {

// A format text: u32 n, one byte the PC does not read (4n for display names, 4n + 2 for the
// others, as the PC's own formats have it), n bytes.
void PutFormatText(std::vector<BYTE>* out, std::string_view text, bool displayName) {
  const auto n = static_cast<std::uint32_t>(text.size());
  PutLE32(out, n);
  // The cast keeps the low 8 bits: 64 bytes of a text that is no display name give 4 * 64 + 2 =
  // 258, written as 2.
  PutU8(out, static_cast<std::uint8_t>(4 * n + (displayName ? 0 : 2)));
  PutBytes(out, {reinterpret_cast<const BYTE*>(text.data()), text.size()});
}

void PutValues(std::vector<BYTE>* out, const std::vector<std::string>& values) {
  PutLE16(out, static_cast<std::uint16_t>(values.size()));
  for (const auto& v : values) PutFormatText(out, v, false);
}

}  // namespace

std::vector<BYTE> StoreFormatBytes(const StoreFormat& format) {
  std::vector<BYTE> out;
  PutU8(&out, 1);
  PutFormatText(&out, format.displayName, true);
  PutLE32(&out, 0);
  PutLE16(&out, 0);
  PutLE16(&out, 0);
  PutLE16(&out, 63);
  PutLE16(&out, static_cast<std::uint16_t>(format.formats.size()));
  for (const auto& f : format.formats) {
    PutU8(&out, 1);
    PutFormatText(&out, f.mime, false);
    PutFormatText(&out, f.version, false);
    PutLE16(&out, static_cast<std::uint16_t>(f.properties.size()));
    for (const auto& p : f.properties) {
      PutU8(&out, 1);
      PutLE16(&out, p.maxSize);
      PutLE16(&out, p.maxOccur);
      PutLE32(&out, 0);
      PutFormatText(&out, p.displayName, true);
      PutFormatText(&out, p.name, false);
      PutFormatText(&out, p.dataType, false);
      PutValues(&out, p.values);
      PutLE16(&out, static_cast<std::uint16_t>(p.params.size()));
      // A parameter is written like a property, but without the two maximums and the u32 after
      // them.
      for (const auto& q : p.params) {
        PutU8(&out, 1);
        PutFormatText(&out, q.displayName, true);
        PutFormatText(&out, q.name, false);
        PutFormatText(&out, q.dataType, false);
        PutValues(&out, q.values);
      }
    }
    // Closes this format, after its last property or straight after a property count of 0.
    PutU8(&out, 0);
  }
  return out;
}

}  // namespace phone::conml
