// The generic WBXML grammar (WAP-192, no token tables), checked before a peer's message
// reaches libwbxml2: the library trusts parts of its input (a document under a public id it
// has no language for crashes it), so nothing it is handed may rely on its own checks.
//
//   document  = version publicid charset strtbl body
//   version   = u8, 1..3 (WBXML 1.1 to 1.3; SyncML never used 1.0)
//   publicid  = mb_u_int32, or 0 followed by an index into the string table
//   charset   = mb_u_int32 (MIBenum)
//   strtbl    = mb_u_int32 length, then that many bytes
//   body      = *pi element *pi
//   element   = [switchpage] stag [*attribute END] [*content END]
//   stag      = TAG (bit 7: attributes follow, bit 6: content follows) | LITERAL* index
//   content   = element | STR_I termstr | STR_T index | ENTITY char | OPAQUE length bytes
//             | pi
//   attribute = [switchpage] (ATTRSTART | LITERAL index) *([switchpage] attrvalue)
//   pi        = PI attribute END
// An mb_u_int32 is at most five bytes and fits 32 bits; a string-table index must name a
// NUL-terminated string inside the table; an entity's char is a Unicode scalar value. The
// extension tokens (EXT_I_n, EXT_T_n, EXT_n) are refused: SyncML defines none, and libwbxml2
// reads only their token outside WML, so it would read what follows as other tokens.
#include "codec_internal.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "platform/coding.h"
#include "syncengine/syncml_errors.h"

namespace syncengine::syncml::detail {

namespace {

// SyncML's elements nest about ten deep; anything far beyond is hostile.
constexpr unsigned kMaxDepth = 32;

// The SyncML documents this codec speaks, by number and by the text a string table may
// carry instead.
constexpr std::array<std::uint32_t, 3> kSyncMLPublicIds = {0x0FD1, 0x0FD3, 0x1201};
constexpr std::array<std::string_view, 3> kSyncMLPublicTexts = {
    "-//SYNCML//DTD SyncML 1.0//EN", "-//SYNCML//DTD SyncML 1.1//EN",
    "-//SYNCML//DTD SyncML 1.2//EN"};

// Global tokens (the same byte in every code page).
enum : std::uint8_t {
  kSwitchPage = 0x00,
  kEnd = 0x01,
  kEntity = 0x02,
  kStrI = 0x03,
  kLiteral = 0x04,
  kExtI0 = 0x40,
  kExtI2 = 0x42,
  kPi = 0x43,
  kLiteralC = 0x44,
  kExtT0 = 0x80,
  kExtT2 = 0x82,
  kStrT = 0x83,
  kLiteralA = 0x84,
  kExt0 = 0xC0,
  kExt2 = 0xC2,
  kOpaque = 0xC3,
  kLiteralAC = 0xC4,
};

// The SyncML code page's Data element (page 0 of every SyncML version).
constexpr std::uint8_t kDataTag = 0x0F;

// DevInf documents libwbxml2 embeds when a Data's type says so: they are markup, not bytes.
constexpr std::array<std::uint32_t, 3> kDevInfPublicIds = {0x0FD2, 0x0FD4, 0x1203};
constexpr std::string_view kDevInfPublicText = "-//SYNCML//DTD DevInf";

bool LooksLikeEmbeddedDevInf(std::span<const std::uint8_t> data) {
  platform::coding::Reader in(data);
  std::uint8_t version = 0;
  if (!in.U8(&version) || version < 1 || version > 3) return false;
  auto mb = [&in](std::uint32_t* v) {
    std::uint64_t value = 0;
    for (int i = 0; i < 5; ++i) {
      std::uint8_t b = 0;
      if (!in.U8(&b)) return false;
      value = (value << 7) | (b & 0x7F);
      if ((b & 0x80) == 0) {
        *v = static_cast<std::uint32_t>(value);
        return value <= 0xFFFFFFFFu;
      }
    }
    return false;
  };
  std::uint32_t id = 0, index = 0, charset = 0, tableLength = 0;
  if (!mb(&id)) return false;
  if (id != 0)
    return std::find(kDevInfPublicIds.begin(), kDevInfPublicIds.end(), id) != kDevInfPublicIds.end();
  std::span<const std::uint8_t> table;
  if (!mb(&index) || !mb(&charset) || !mb(&tableLength) || !in.Bytes(tableLength, &table) ||
      index >= table.size())
    return false;
  const std::string_view text(reinterpret_cast<const char*>(table.data()) + index,
                              table.size() - index);
  return text.substr(0, kDevInfPublicText.size()) == kDevInfPublicText;
}

class Checker {
 public:
  Checker(std::span<const std::uint8_t> bytes, std::vector<OpaqueData>* opaques)
      : in_(bytes), opaques_(opaques) {}

  HRESULT Run() {
    if (!Header()) return Fail();
    // *pi element *pi, nothing after.
    bool rootSeen = false;
    while (in_.remaining() != 0) {
      std::uint8_t t = 0;
      if (!Token(&t, true)) return Fail();
      if (t == kPi) {
        if (!AttributeList()) return Fail();
        continue;
      }
      if (rootSeen || !Element(t)) return Fail();
      rootSeen = true;
    }
    if (!rootSeen) truncated_ = true;
    return rootSeen && !malformed_ ? S_OK : Fail();
  }

 private:
  HRESULT Fail() const { return truncated_ && !malformed_ ? SYNCML_E_TRUNCATED : SYNCML_E_MALFORMED; }
  bool Bad() {
    malformed_ = true;
    return false;
  }
  bool Short() {
    truncated_ = true;
    return false;
  }

  bool U8(std::uint8_t* v) { return in_.U8(v) || Short(); }

  bool MbUint32(std::uint32_t* v) {
    std::uint64_t value = 0;
    for (int i = 0; i < 5; ++i) {
      std::uint8_t b = 0;
      if (!U8(&b)) return false;
      value = (value << 7) | (b & 0x7F);
      if ((b & 0x80) == 0) {
        if (value > 0xFFFFFFFFu) return Bad();
        *v = static_cast<std::uint32_t>(value);
        return true;
      }
    }
    return Bad();
  }

  // A NUL-terminated string of the string table that starts at `index`.
  bool TableString(std::uint32_t index, std::string_view* text = nullptr) {
    if (index >= table_.size()) return Bad();
    auto begin = table_.begin() + index;
    auto nul = std::find(begin, table_.end(), std::uint8_t{0});
    if (nul == table_.end()) return Bad();
    if (text != nullptr)
      *text = std::string_view(reinterpret_cast<const char*>(&*begin),
                               static_cast<std::size_t>(nul - begin));
    return true;
  }

  bool TableIndex() {
    std::uint32_t index = 0;
    return MbUint32(&index) && TableString(index);
  }

  bool TermString() {
    std::span<const std::uint8_t> rest = in_.rest();
    auto nul = std::find(rest.begin(), rest.end(), std::uint8_t{0});
    if (nul == rest.end()) return Short();
    return in_.Skip(static_cast<std::size_t>(nul - rest.begin()) + 1) || Short();
  }

  bool Header() {
    std::uint8_t version = 0;
    if (!U8(&version)) return false;
    if (version < 1 || version > 3) return Bad();
    std::uint32_t publicId = 0;
    if (!MbUint32(&publicId)) return false;
    std::uint32_t publicIndex = 0;
    if (publicId == 0 && !MbUint32(&publicIndex)) return false;
    std::uint32_t charset = 0;
    if (!MbUint32(&charset)) return false;
    // Strings end with one NUL byte: the UCS-2/UTF-16 family (MIBenum 1000, 1001,
    // 1013..1015) would need another grammar, and no SyncML peer writes it.
    if (charset == 1000 || charset == 1001 || (charset >= 1013 && charset <= 1015))
      return Bad();
    std::uint32_t tableLength = 0;
    if (!MbUint32(&tableLength)) return false;
    if (!in_.Bytes(tableLength, &table_)) return Short();
    if (publicId != 0)
      return std::find(kSyncMLPublicIds.begin(), kSyncMLPublicIds.end(), publicId) !=
                 kSyncMLPublicIds.end() ||
             Bad();
    // The public id as text in the string table.
    std::string_view text;
    if (!TableString(publicIndex, &text)) return false;
    return std::find(kSyncMLPublicTexts.begin(), kSyncMLPublicTexts.end(), text) !=
               kSyncMLPublicTexts.end() ||
           Bad();
  }

  // The next token after any code-page switches; `tags`: where an element may start, so a
  // switch changes the tag code page (else the attribute code page, which we do not track).
  bool Token(std::uint8_t* t, bool tags = false) {
    for (;;) {
      if (!U8(t)) return false;
      if (*t != kSwitchPage) return true;
      std::uint8_t page = 0;
      if (!U8(&page)) return false;
      if (tags) tagPage_ = page;
    }
  }

  // An attribute list (after a tag with bit 7) or a processing instruction's body (after
  // PI): one or more attributes, each a start and its values, up to END.
  bool AttributeList() {
    bool started = false;
    for (;;) {
      std::uint8_t t = 0;
      if (!Token(&t)) return false;
      if (t == kEnd) return started || Bad();
      if (t == kLiteral) {
        if (!TableIndex()) return false;
        started = true;
      } else if (t >= 0x05 && t < 0x80 && (t < kExtI0 || t > kLiteralC)) {
        started = true;  // ATTRSTART
      } else if (!started) {
        return Bad();  // a value before any attribute
      } else if (!AttributeValue(t)) {
        return false;
      }
    }
  }

  bool AttributeValue(std::uint8_t t) {
    switch (t) {
      case kStrI: return TermString();
      case kStrT: return TableIndex();
      case kEntity: return Entity();
      case kOpaque: return Opaque();
      case kLiteralA: case kLiteralAC: return Bad();
      default: break;
    }
    // Extensions: SyncML defines none, and libwbxml2 reads only their token outside WML.
    if ((t >= kExtI0 && t <= kExtI2) || (t >= kExtT0 && t <= kExtT2) || (t >= kExt0 && t <= kExt2))
      return Bad();
    return t >= 0x85 || Bad();  // an ATTRVALUE token
  }

  bool Opaque(bool inData = false) {
    const std::size_t token = in_.position() - 1;
    std::uint32_t length = 0;
    if (!MbUint32(&length)) return false;
    const std::size_t offset = in_.position();
    std::span<const std::uint8_t> data;
    if (!in_.Bytes(length, &data)) return Short();
    // Item data that the XML form would not carry as it is (binary, 8-bit text, lone CR or
    // LF): kept aside as bytes, for the decoder to put back.
    if (inData && opaques_ != nullptr && !TravelsAsText(data) && !LooksLikeEmbeddedDevInf(data))
      opaques_->push_back(OpaqueData{token, in_.position() - token, offset, length});
    return true;
  }

  // An element whose start token `t` has been read, with everything inside it. Nesting is
  // kept on a counter, not on the call stack.
  bool Element(std::uint8_t t) {
    unsigned depth = 0;
    for (;;) {
      // `t` starts an element here.
      bool attributes = false, content = false;
      if (t == kLiteral || t == kLiteralA || t == kLiteralC || t == kLiteralAC) {
        if (!TableIndex()) return false;
      } else if ((t & 0x3F) < 0x05) {
        return Bad();  // a global token where an element must start
      }
      const bool data = tagPage_ == 0 && (t & 0x3F) == kDataTag;
      attributes = (t & 0x80) != 0;
      content = (t & 0x40) != 0;
      if (attributes && !AttributeList()) return false;
      if (content) {
        if (++depth > kMaxDepth) return Bad();
        inData_[depth] = data;
      } else if (depth == 0) {
        return true;
      }
      // Content of the innermost open element, up to the next element start.
      for (;;) {
        if (!Token(&t, true)) return false;
        if (t == kEnd) {
          if (--depth == 0) return true;
          continue;
        }
        if (t == kPi) {
          if (!AttributeList()) return false;
          continue;
        }
        if (IsContentToken(t)) {
          if (!Content(t, inData_[depth])) return false;
          continue;
        }
        break;  // an element start
      }
    }
  }

  static bool IsContentToken(std::uint8_t t) {
    return t == kStrI || t == kStrT || t == kEntity || t == kOpaque ||
           (t >= kExtI0 && t <= kExtI2) || (t >= kExtT0 && t <= kExtT2) ||
           (t >= kExt0 && t <= kExt2);
  }

  bool Content(std::uint8_t t, bool inData) {
    switch (t) {
      case kStrI: return TermString();
      case kStrT: return TableIndex();
      case kOpaque: return Opaque(inData);
      default: break;
    }
    if (t == kEntity) return Entity();
    // An extension (EXT_I_n, EXT_T_n, EXT_n): SyncML defines none, and libwbxml2 outside WML
    // reads only the token, so what follows it would be read as other tokens than here.
    return Bad();
  }

  // A character entity names one Unicode character (libwbxml2 asserts on larger codes).
  bool Entity() {
    std::uint32_t code = 0;
    if (!MbUint32(&code)) return false;
    return (code != 0 && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF)) || Bad();
  }

  platform::coding::Reader in_;
  std::vector<OpaqueData>* const opaques_;
  std::uint8_t tagPage_ = 0;
  std::array<bool, kMaxDepth + 1> inData_{};  // by depth: the open element is a Data
  std::span<const std::uint8_t> table_;
  bool truncated_ = false;
  bool malformed_ = false;
};

}  // namespace

HRESULT CheckWbxmlGrammar(std::span<const std::uint8_t> bytes, std::vector<OpaqueData>* opaques) {
  if (opaques != nullptr) opaques->clear();
  return Checker(bytes, opaques).Run();
}

}  // namespace syncengine::syncml::detail
