#include "vcard_parser.h"

#include <unicode/ucnv.h>

#include <algorithm>
#include <cstddef>
#include <memory>

#include "platform/text.h"

namespace versit {
namespace {

char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Upper(c);
  return out;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (Upper(a[i]) != Upper(b[i])) return false;
  return true;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool IsNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

bool IsAllBlank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return IsBlank(c); });
}

// The document's physical lines one at a time, as views, without their ends. A line ends with
// LF, CR, or CRs and an LF together (some exporters write CR CR LF, which must not cut a folded
// line in two).
class Lines {
 public:
  explicit Lines(std::string_view doc) : doc_(doc) {}

  bool AtEnd() const { return pos_ >= doc_.size(); }
  // Whether the next line continues the one before (it begins with a blank or tab).
  bool Folded() const { return !AtEnd() && IsBlank(doc_[pos_]); }
  // The next line; empty at the end.
  std::string_view Take() {
    std::size_t i = pos_;
    while (i < doc_.size() && doc_[i] != '\r' && doc_[i] != '\n') ++i;
    std::string_view line = doc_.substr(pos_, i - pos_);
    if (i < doc_.size() && doc_[i] == '\r' && i >= loneCrsEnd_) {
      std::size_t j = i;
      while (j + 1 < doc_.size() && doc_[j + 1] == '\r') ++j;
      if (j + 1 < doc_.size() && doc_[j + 1] == '\n') {
        i = j + 1;
      } else {
        loneCrsEnd_ = j + 1;  // each CR of the run ends a line of its own
      }
    }
    pos_ = i + 1;
    return line;
  }

 private:
  std::string_view doc_;
  std::size_t pos_ = 0;
  // The end of the last run of CRs found to have no LF after it, so that a run is looked at
  // once, not once per line it ends.
  std::size_t loneCrsEnd_ = 0;
};

// Finds the ':' that ends a content line's name and parameters (the first one outside a quoted
// parameter value), over a text that may grow between calls as folded lines are added.
class HeaderEnd {
 public:
  // Its position in `text`, or npos when `text` does not hold it yet.
  std::size_t Find(std::string_view text) {
    for (; pos_ < text.size(); ++pos_) {
      if (text[pos_] == '"') quoted_ = !quoted_;
      if (text[pos_] == ':' && !quoted_) return pos_;
    }
    return std::string_view::npos;
  }

 private:
  std::size_t pos_ = 0;
  bool quoted_ = false;
};

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = Upper(c);
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// QUOTED-PRINTABLE decoding, in place, of a value whose soft line breaks are already joined.
// A lone '=' at the very end (a soft break with nothing after it) is dropped.
bool DecodeQuotedPrintable(std::string& s) {
  std::size_t out = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '=') {
      s[out++] = s[i];
      continue;
    }
    if (i + 1 == s.size()) break;
    if (i + 2 >= s.size()) return false;
    int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return false;
    s[out++] = static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  s.resize(out);
  return true;
}

bool IsBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// Removes the white space of a BASE64 text in place; false for a character outside the
// alphabet or padding anywhere but at the end. The length is not checked: real address books
// write photos cut short, and nothing here decodes them.
bool CheckBase64(std::string& s) {
  std::size_t out = 0, padding = 0;
  for (char c : s) {
    if (IsBlank(c)) continue;
    if (c == '=') {
      ++padding;
    } else if (!IsBase64Char(c) || padding > 0) {
      return false;
    }
    s[out++] = c;
  }
  s.resize(out);
  return padding <= 2;
}

void SkipBlanks(std::string_view s, std::size_t& pos) {
  while (pos < s.size() && IsBlank(s[pos])) ++pos;
}

std::string_view ReadName(std::string_view s, std::size_t& pos) {
  std::size_t start = pos;
  while (pos < s.size() && IsNameChar(s[pos])) ++pos;
  return s.substr(start, pos - start);
}

bool IsEncodingName(std::string_view name) {
  return EqualsNoCase(name, "QUOTED-PRINTABLE") || EqualsNoCase(name, "BASE64") ||
         EqualsNoCase(name, "8BIT") || EqualsNoCase(name, "7BIT");
}

// Walks the parameters of a content line, "*(;name[=v1,v2])" as kept in Property::params, and
// calls `visit(name, value)` for every value until it returns true (then the walk stops). A
// quoted value may hold ';', ':' and ','; a bare 2.1 parameter is a TYPE value, or the value of
// ENCODING it names. False when the text is not of that form.
template <class Visit>
bool WalkParams(std::string_view text, Visit&& visit) {
  std::string value;
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (text[pos] != ';') return false;
    ++pos;
    SkipBlanks(text, pos);
    std::string_view name = ReadName(text, pos);
    if (name.empty()) return false;
    SkipBlanks(text, pos);
    value.clear();
    if (pos < text.size() && text[pos] == '=') {
      bool quoted = false;
      for (++pos; pos < text.size(); ++pos) {
        const char c = text[pos];
        if (c == '"') {
          quoted = !quoted;
        } else if (c == ',') {
          if (visit(name, value)) return true;
          value.clear();
        } else if (c == ';' && !quoted) {
          break;
        } else {
          value += c;
        }
      }
      if (quoted) return false;  // unterminated quote
      if (visit(name, value)) return true;
    } else if (IsEncodingName(name)) {
      // Bare parameters are looked at for every type test: no copy unless it is needed.
      value = ToUpper(name);
      if (visit(std::string_view("ENCODING"), value)) return true;
    } else if (visit(std::string_view("TYPE"), name)) {
      return true;
    }
  }
  return true;
}

// "[group.]NAME *(;param)", the part of a content line before its ':'.
bool ParseHeader(std::string_view header, Property* p) {
  std::size_t pos = 0;
  std::string_view name = ReadName(header, pos);
  if (name.empty()) return false;
  if (pos < header.size() && header[pos] == '.') {
    p->group = std::string(name);
    ++pos;
    name = ReadName(header, pos);
    if (name.empty()) return false;
  }
  p->name = ToUpper(name);
  std::string_view params = header.substr(pos);
  if (!WalkParams(params, [](std::string_view, std::string_view) { return false; })) return false;
  p->params = std::string(params);
  return true;
}

enum class Encoding { kPlain, kQuotedPrintable, kBase64 };

std::optional<Encoding> EncodingOf(const Property& p) {
  const std::string e = p.ParamValue("ENCODING");
  if (e.empty() || EqualsNoCase(e, "8BIT") || EqualsNoCase(e, "7BIT")) return Encoding::kPlain;
  if (EqualsNoCase(e, "QUOTED-PRINTABLE")) return Encoding::kQuotedPrintable;
  if (EqualsNoCase(e, "BASE64") || EqualsNoCase(e, "B")) return Encoding::kBase64;
  return std::nullopt;
}

bool IsKnownVersion(std::string_view v) { return v == "2.1" || v == "3.0" || v == "4.0"; }

std::u16string FromCharset(std::string_view bytes, std::string_view charset) {
  std::string name(charset);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, decltype(&ucnv_close)> cnv(ucnv_open(name.c_str(), &status),
                                                         &ucnv_close);
  if (U_FAILURE(status) || !cnv) return platform::Utf8ToUtf16(bytes);
  // Measured first, so that the text kept holds no spare room (a value may be megabytes).
  status = U_ZERO_ERROR;
  const int32_t length = ucnv_toUChars(cnv.get(), nullptr, 0, bytes.data(),
                                       static_cast<int32_t>(bytes.size()), &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return platform::Utf8ToUtf16(bytes);
  std::u16string out(static_cast<std::size_t>(length) + 1, u'\0');
  status = U_ZERO_ERROR;
  const int32_t n = ucnv_toUChars(cnv.get(), out.data(), static_cast<int32_t>(out.size()),
                                  bytes.data(), static_cast<int32_t>(bytes.size()), &status);
  if (U_FAILURE(status)) return platform::Utf8ToUtf16(bytes);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

enum class Read { kEnd, kBad, kProperty };

// The next content line of `lines` as a property: its name and parameters, unfolded, then its
// value, unfolded or, for QUOTED-PRINTABLE, with its soft line breaks joined and decoded.
// Blank lines before it are skipped.
Read NextProperty(Lines& lines, Property* p) {
  std::string_view first;
  do {
    if (lines.AtEnd()) return Read::kEnd;
    first = lines.Take();
  } while (IsAllBlank(first));
  HeaderEnd headerEnd;
  std::string_view line = first;
  std::string folded;  // the line so far, once its header had to be unfolded
  std::size_t colon = headerEnd.Find(line);
  if (colon == std::string_view::npos) {
    folded.assign(first);
    while (colon == std::string_view::npos && lines.Folded()) {
      folded.append(lines.Take().substr(1));
      colon = headerEnd.Find(folded);
    }
    if (colon == std::string_view::npos) return Read::kBad;
    line = folded;
  }
  if (!ParseHeader(line.substr(0, colon), p)) return Read::kBad;
  p->value.assign(line.substr(colon + 1));
  std::optional<Encoding> encoding = EncodingOf(*p);
  if (!encoding) return Read::kBad;
  if (*encoding == Encoding::kQuotedPrintable) {
    // A soft line break ends a line; the value goes on with the next physical line whatever it
    // holds, its first blank included. Where a line has none, a folded line still continues.
    for (;;) {
      if (!p->value.empty() && p->value.back() == '=') {
        p->value.pop_back();
        if (lines.AtEnd()) break;
        p->value.append(lines.Take());
      } else if (lines.Folded()) {
        p->value.append(lines.Take().substr(1));
      } else {
        break;
      }
    }
    if (!DecodeQuotedPrintable(p->value)) return Read::kBad;
  } else {
    while (lines.Folded()) p->value.append(lines.Take().substr(1));
    if (*encoding == Encoding::kBase64) {
      if (!CheckBase64(p->value)) return Read::kBad;
      p->base64 = true;
    }
  }
  return Read::kProperty;
}

}  // namespace

std::string Property::ParamValue(std::string_view name) const {
  std::string found;
  WalkParams(params, [&](std::string_view n, std::string_view v) {
    if (!EqualsNoCase(n, name)) return false;
    found = v;
    return true;
  });
  return found;
}

bool Property::HasType(std::string_view type) const {
  bool found = false;
  WalkParams(params, [&](std::string_view n, std::string_view v) {
    found = EqualsNoCase(n, "TYPE") && EqualsNoCase(v, type);
    return found;
  });
  return found;
}

std::optional<std::size_t> ReadCards(std::string_view doc, const PropertySink& sink) {
  if (doc.find('\0') != std::string_view::npos) return std::nullopt;
  if (doc.substr(0, 3) == "\xEF\xBB\xBF") doc.remove_prefix(3);
  Lines lines(doc);
  std::size_t cards = 0;
  bool versioned = false;  // the current card has its VERSION
  int depth = 0;           // 1 inside a card, more inside a nested one
  for (;;) {
    Property p;
    const Read read = NextProperty(lines, &p);
    if (read == Read::kEnd) break;
    if (read == Read::kBad) return std::nullopt;
    if (p.name == "BEGIN") {
      if (!EqualsNoCase(p.value, "VCARD")) return std::nullopt;
      if (depth++ == 0) {
        ++cards;
        versioned = false;
      }
      continue;
    }
    if (depth == 0) return std::nullopt;  // content outside any card
    if (p.name == "END") {
      if (!EqualsNoCase(p.value, "VCARD")) return std::nullopt;
      if (--depth == 0 && !versioned) return std::nullopt;
      continue;
    }
    if (depth > 1) continue;  // a nested card's content (AGENT) is not this card's
    if (p.name == "VERSION") {
      if (versioned || !IsKnownVersion(p.value)) return std::nullopt;
      versioned = true;
    }
    sink(cards - 1, p);
  }
  if (depth != 0 || cards == 0) return std::nullopt;
  return cards;
}

bool IsSingleCard(std::string_view doc) {
  return ReadCards(doc, [](std::size_t, Property&) {}) == std::size_t{1};
}

std::optional<std::vector<Card>> ParseCards(std::string_view doc) {
  std::vector<Card> cards;
  std::optional<std::size_t> count = ReadCards(doc, [&](std::size_t card, Property& p) {
    while (cards.size() <= card) cards.emplace_back();
    if (p.name == "VERSION") {
      cards[card].version = std::move(p.value);
    } else {
      cards[card].properties.push_back(std::move(p));
    }
  });
  if (!count) return std::nullopt;
  return cards;
}

std::optional<Card> ParseSingleCard(std::string_view doc) {
  std::optional<std::vector<Card>> cards = ParseCards(doc);
  if (!cards || cards->size() != 1) return std::nullopt;
  return std::move(cards->front());
}

std::u16string DecodeValue(const Property& p) {
  const std::string charset = p.ParamValue("CHARSET");
  if (charset.empty() || EqualsNoCase(charset, "UTF-8") || EqualsNoCase(charset, "US-ASCII")) {
    if (std::optional<std::u16string> text = platform::TryUtf8ToUtf16(p.value))
      return std::move(*text);
    // Phones of the 2.1 age write their own 8-bit code page without saying so.
    if (charset.empty()) return FromCharset(p.value, "windows-1252");
    return platform::Utf8ToUtf16(p.value);
  }
  return FromCharset(p.value, charset);
}

void UnescapeInPlace(std::u16string& text) {
  std::size_t out = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char16_t c = text[i];
    if (c == u'\\' && i + 1 < text.size()) {
      const char16_t n = text[i + 1];
      if (n == u'\\' || n == u';' || n == u',' || n == u':') {
        c = n;
        ++i;
      } else if (n == u'n' || n == u'N') {
        c = u'\n';
        ++i;
      }
    }
    text[out++] = c;
  }
  text.resize(out);
}

std::u16string Unescape(std::u16string_view text) {
  std::u16string out(text);
  UnescapeInPlace(out);
  return out;
}

bool ComponentReader::Next(std::u16string_view* component) {
  if (done_) return false;
  for (std::size_t i = 0; i < rest_.size(); ++i) {
    if (rest_[i] == u'\\') {
      ++i;  // the escaped character is never a separator
    } else if (rest_[i] == u';') {
      *component = rest_.substr(0, i);
      rest_.remove_prefix(i + 1);
      return true;
    }
  }
  *component = rest_;
  rest_ = {};
  done_ = true;
  return true;
}

std::vector<std::u16string> SplitComponents(std::u16string_view text) {
  std::vector<std::u16string> parts;
  ComponentReader reader(text);
  for (std::u16string_view part; reader.Next(&part);) parts.push_back(Unescape(part));
  return parts;
}

}  // namespace versit
