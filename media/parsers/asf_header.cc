/*
 * Reads the header object at the start of an ASF file and flattens its properties into one list of
 * attributes with stream, name, type and raw value. Open checks the header and passes its body to
 * ReadObjects, which steps through the sized objects; ReadObject decodes the kinds it knows and
 * goes back to ReadObjects for a header extension. The lookups then search that list. Open starts
 * the list afresh, so pointers and indices from earlier lookups do not outlast it.
 */
#include "asf_header.h"

#include <algorithm>

#include "platform/coding.h"
#include "platform/guid.h"
#include "platform/text.h"

namespace orbpim {
namespace {

using platform::MakeGuid;
using platform::coding::Reader;
using Span = std::span<const BYTE>;

constexpr GUID kHeaderObject = MakeGuid("{75B22630-668E-11CF-A6D9-00AA0062CE6C}");
constexpr GUID kFileProperties = MakeGuid("{8CABDCA1-A947-11CF-8EE4-00C00C205365}");
constexpr GUID kContentDescription = MakeGuid("{75B22633-668E-11CF-A6D9-00AA0062CE6C}");
constexpr GUID kExtendedContentDescription = MakeGuid("{D2D0A440-E307-11D2-97F0-00A0C95EA850}");
constexpr GUID kHeaderExtension = MakeGuid("{5FBF03B5-A92E-11CF-8EE3-00C00C205365}");
constexpr GUID kMetadata = MakeGuid("{C5F8CBEA-5BAF-4877-8467-AA8C44FA4CCA}");
constexpr GUID kMetadataLibrary = MakeGuid("{44231C94-9498-49D1-A141-1D134E457054}");

constexpr std::size_t kObjectHeaderBytes = 24;  // GUID and u64 size
// Header extensions hold objects but no further extensions; one level is all a file has.
constexpr int kMaxDepth = 2;

// UTF-16LE bytes up to the first NUL unit (an odd last byte is dropped).
std::u16string TextOf(Span bytes) {
  std::u16string text;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const char16_t unit = platform::coding::DecodeLE16(bytes.data() + i);
    if (unit == 0) break;
    text.push_back(unit);
  }
  return text;
}

}  // namespace

// A Bool is taken from 4 bytes if there are that many, else from 2, because ASF stores it in
// either width depending on the object. A value too short for its type gives nullopt.
std::optional<std::uint64_t> AsfAttribute::Number() const {
  const BYTE* v = value.data();
  switch (type) {
    case kAsfTypeBool:
    case kAsfTypeDword:
      if (value.size() >= 4) return platform::coding::DecodeLE32(v);
      if (type == kAsfTypeBool && value.size() >= 2) return platform::coding::DecodeLE16(v);
      return std::nullopt;
    case kAsfTypeQword:
      if (value.size() >= 8) return platform::coding::DecodeLE64(v);
      return std::nullopt;
    case kAsfTypeWord:
      if (value.size() >= 2) return platform::coding::DecodeLE16(v);
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

// Numbers come out in decimal, so a DWORD of 5 reads "5". Bools, other types and values that are
// too short give an empty text.
std::u16string AsfAttribute::Text() const {
  if (type == kAsfTypeText) return TextOf(value);
  if (auto n = Number(); n && type != kAsfTypeBool) return platform::FromAscii(std::to_string(*n));
  return {};
}

// True means that a header object was recognized, not that any attribute was found. After a
// failure the list is empty.
bool CAsfHeaderInfo::Open(std::span<const BYTE> bytes) {
  attributes_.clear();
  Reader r(bytes);
  GUID id{};
  std::uint64_t size = 0;
  if (!r.Guid(&id) || id != kHeaderObject || !r.LE64(&size) || !r.Skip(4 + 2)) return false;
  // The header object may be longer than the bytes given: read what is there.
  const std::uint64_t bodyBytes = size > kObjectHeaderBytes + 6 ? size - kObjectHeaderBytes - 6 : 0;
  const Span rest = r.rest();
  ReadObjects(rest.first(std::min<std::uint64_t>(bodyBytes, rest.size())), 0);
  return true;
}

void CAsfHeaderInfo::ReadObjects(Span objects, int depth) {
  while (objects.size() >= kObjectHeaderBytes) {
    Reader r(objects);
    GUID id{};
    std::uint64_t size = 0;
    // The loop condition guarantees 24 bytes, so these two reads need no check.
    r.Guid(&id);
    r.LE64(&size);
    // An object cut off by the end of the bytes (or claiming more than its parent) ends the
    // read: its body could not be trusted to lie where it says.
    if (size < kObjectHeaderBytes || size > objects.size()) return;
    ReadObject(id, objects.subspan(kObjectHeaderBytes, size - kObjectHeaderBytes), depth);
    // The size is at least 24 here, so the loop always moves on. Of 200 bytes, an object of 80 has
    // a body of 56 and leaves 120 for the next round.
    objects = objects.subspan(size);
  }
}

// Unknown ids are ignored. A body that ends too early stops this object alone: attributes already
// added stay, and ReadObjects goes on with the next one.
void CAsfHeaderInfo::ReadObject(const GUID& id, Span body, int depth) {
  Reader r(body);
  if (id == kFileProperties) {
    std::uint64_t play = 0, preroll = 0;
    if (r.Skip(16 + 8 + 8 + 8) && r.LE64(&play) && r.Skip(8) && r.LE64(&preroll)) {
      // Play time counts 100 ns units and preroll milliseconds, hence the factor 10000. A play
      // time of 1830000000 with a preroll of 3000 gives 1800000000, or 180 seconds. A product that
      // would overflow is held at the maximum, which makes the duration 0.
      const std::uint64_t prerollUnits =
          preroll > UINT64_MAX / 10000 ? UINT64_MAX : preroll * 10000;
      std::vector<BYTE> v;
      // Stored as the eight little-endian bytes of a QWORD, so Number() reads it like a value from
      // the file.
      platform::coding::PutLE64(&v, play > prerollUnits ? play - prerollUnits : 0);
      Add(0, u"Duration", kAsfTypeQword, v);
    }
  } else if (id == kContentDescription) {
    static constexpr std::u16string_view kNames[] = {u"Title", u"Author", u"Copyright",
                                                     u"Description", u"Rating"};
    WORD lengths[5] = {};
    // The five lengths come first and the five texts follow in the order of kNames, so the loop
    // below must step through empty ones too.
    for (WORD& n : lengths) r.LE16(&n);
    for (int i = 0; i < 5; ++i) {
      Span text;
      if (!r.Bytes(lengths[i], &text)) return;
      if (!text.empty()) Add(0, std::u16string(kNames[i]), kAsfTypeText, text);
    }
  } else if (id == kExtendedContentDescription) {
    WORD count = 0;
    r.LE16(&count);
    for (WORD i = 0; i < count; ++i) {
      WORD nameBytes = 0, type = 0, valueBytes = 0;
      Span name, value;
      if (!r.LE16(&nameBytes) || !r.Bytes(nameBytes, &name) || !r.LE16(&type) ||
          !r.LE16(&valueBytes) || !r.Bytes(valueBytes, &value))
        return;
      Add(0, TextOf(name), type, value);
    }
  } else if (id == kMetadata || id == kMetadataLibrary) {
    WORD count = 0;
    r.LE16(&count);
    for (WORD i = 0; i < count; ++i) {
      // Differs from the extended description above: entries name their stream, both lengths
      // precede the name, and the value length has 32 bits.
      WORD stream = 0, nameBytes = 0, type = 0;
      DWORD valueBytes = 0;
      Span name, value;
      if (!r.Skip(2) || !r.LE16(&stream) || !r.LE16(&nameBytes) || !r.LE16(&type) ||
          !r.LE32(&valueBytes) || !r.Bytes(nameBytes, &name) || !r.Bytes(valueBytes, &value))
        return;
      Add(stream, TextOf(name), type, value);
    }
  } else if (id == kHeaderExtension && depth < kMaxDepth) {
    // Open starts at depth 0, so extensions at depths 0 and 1 are entered and one at depth 2 is
    // not, which bounds the recursion.
    DWORD dataBytes = 0;
    Span data;
    if (r.Skip(16 + 2) && r.LE32(&dataBytes) &&
        r.Bytes(std::min<std::size_t>(dataBytes, r.remaining()), &data))
      ReadObjects(data, depth + 1);
  }
}

// Duplicates are kept, in the order they are read.
void CAsfHeaderInfo::Add(WORD stream, std::u16string name, WORD type, Span value) {
  attributes_.push_back(AsfAttribute{stream, std::move(name), type, {value.begin(), value.end()}});
}

// The first match wins, and names compare by exact case. kAnyStream has no special meaning here,
// unlike in GetAttributeIndices.
const AsfAttribute* CAsfHeaderInfo::GetAttributeByName(WORD stream,
                                                       std::u16string_view name) const {
  for (const AsfAttribute& a : attributes_)
    if (a.stream == stream && a.name == name) return &a;
  return nullptr;
}

// Returns every match in list order, for use with GetAttributeByIndex.
std::vector<std::size_t> CAsfHeaderInfo::GetAttributeIndices(WORD stream,
                                                             std::u16string_view name) const {
  std::vector<std::size_t> indices;
  for (std::size_t i = 0; i < attributes_.size(); ++i)
    if ((stream == kAnyStream || attributes_[i].stream == stream) && attributes_[i].name == name)
      indices.push_back(i);
  return indices;
}

const AsfAttribute* CAsfHeaderInfo::GetAttributeByIndex(std::size_t index) const {
  return index < attributes_.size() ? &attributes_[index] : nullptr;
}

}  // namespace orbpim
