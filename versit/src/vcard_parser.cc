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

// The document's physical lines, without their ends. A line ends with LF, CR, or CRs and an
// LF together (some exporters write CR CR LF, which must not cut a folded line in two).
std::vector<std::string_view> PhysicalLines(std::string_view doc) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < doc.size(); ++i) {
    if (doc[i] != '\r' && doc[i] != '\n') continue;
    lines.push_back(doc.substr(start, i - start));
    if (doc[i] == '\r') {
      std::size_t j = i;
      while (j + 1 < doc.size() && doc[j + 1] == '\r') ++j;
      if (j + 1 < doc.size() && doc[j + 1] == '\n') i = j + 1;
    }
    start = i + 1;
  }
  if (start < doc.size()) lines.push_back(doc.substr(start));
  return lines;
}

// Reads content lines off the physical lines: a line and the folded lines after it (those
// that begin with a blank or tab, which is dropped). Blank lines between content lines are
// skipped.
class LineReader {
 public:
  explicit LineReader(std::string_view doc) : lines_(PhysicalLines(doc)) {}

  // The next content line; false at the end.
  bool Next(std::string* out) {
    while (i_ < lines_.size() && IsAllBlank(lines_[i_])) ++i_;
    if (i_ >= lines_.size()) return false;
    out->assign(lines_[i_++]);
    while (i_ < lines_.size() && !lines_[i_].empty() && IsBlank(lines_[i_][0]))
      out->append(lines_[i_++].substr(1));
    return true;
  }
  // The next physical line as it is (a soft line break's continuation); false at the end.
  bool NextRaw(std::string* out) {
    if (i_ >= lines_.size()) return false;
    out->append(lines_[i_++]);
    return true;
  }

 private:
  std::vector<std::string_view> lines_;
  std::size_t i_ = 0;
};

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = Upper(c);
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// QUOTED-PRINTABLE decoding of a value whose soft line breaks are already joined. A lone '='
// at the very end (a soft break with nothing after it) is dropped.
std::optional<std::string> DecodeQuotedPrintable(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '=') {
      out += s[i];
      continue;
    }
    if (i + 1 == s.size()) break;
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

bool IsBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// BASE64 text without white space; nullopt for a character outside the alphabet or padding
// anywhere but at the end. The length is not checked: real address books write photos
// cut short, and nothing here decodes them.
std::optional<std::string> CheckBase64(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t padding = 0;
  for (char c : s) {
    if (IsBlank(c)) continue;
    if (c == '=') {
      ++padding;
    } else if (!IsBase64Char(c) || padding > 0) {
      return std::nullopt;
    }
    out += c;
  }
  if (padding > 2) return std::nullopt;
  return out;
}

// One parameter value list after '='; `pos` at its first character, left at the ';' or ':'
// that ends it. Quoted values may hold ';', ':' and ','.
bool ParseParamValues(std::string_view line, std::size_t& pos, Param& param) {
  std::string current;
  bool quoted = false;
  for (; pos < line.size(); ++pos) {
    char c = line[pos];
    if (quoted) {
      if (c == '"') {
        quoted = false;
      } else if (c == ',') {
        param.values.push_back(std::move(current));
        current.clear();
      } else {
        current += c;
      }
      continue;
    }
    if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      param.values.push_back(std::move(current));
      current.clear();
    } else if (c == ';' || c == ':') {
      break;
    } else {
      current += c;
    }
  }
  if (quoted || pos >= line.size()) return false;  // unterminated quote, or no ':' at all
  param.values.push_back(std::move(current));
  return true;
}

// A bare 2.1 parameter is a TYPE value, or the value of ENCODING or CHARSET it names.
Param BareParam(std::string_view token) {
  std::string upper = ToUpper(token);
  if (upper == "QUOTED-PRINTABLE" || upper == "BASE64" || upper == "8BIT" || upper == "7BIT")
    return Param{"ENCODING", {std::move(upper)}};
  return Param{"TYPE", {std::string(token)}};
}

// "[group.]NAME *(;param) : value". Nullopt when the line is not of that form.
std::optional<Property> ParseContentLine(std::string_view line) {
  Property p;
  std::size_t pos = 0;
  auto readName = [&]() {
    std::size_t start = pos;
    while (pos < line.size() && IsNameChar(line[pos])) ++pos;
    return line.substr(start, pos - start);
  };
  std::string_view name = readName();
  if (name.empty()) return std::nullopt;
  if (pos < line.size() && line[pos] == '.') {
    p.group = std::string(name);
    ++pos;
    name = readName();
    if (name.empty()) return std::nullopt;
  }
  p.name = ToUpper(name);
  while (pos < line.size() && line[pos] == ';') {
    ++pos;
    while (pos < line.size() && IsBlank(line[pos])) ++pos;
    std::string_view paramName = readName();
    if (paramName.empty()) return std::nullopt;
    while (pos < line.size() && IsBlank(line[pos])) ++pos;
    if (pos < line.size() && line[pos] == '=') {
      ++pos;
      Param param{ToUpper(paramName), {}};
      if (!ParseParamValues(line, pos, param)) return std::nullopt;
      p.params.push_back(std::move(param));
    } else {
      p.params.push_back(BareParam(paramName));
    }
  }
  if (pos >= line.size() || line[pos] != ':') return std::nullopt;
  p.value = std::string(line.substr(pos + 1));
  return p;
}

enum class Encoding { kPlain, kQuotedPrintable, kBase64 };

std::optional<Encoding> EncodingOf(const Property& p) {
  std::string_view e = p.ParamValue("ENCODING");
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
  std::u16string out(bytes.size() * 2 + 1, u'\0');
  status = U_ZERO_ERROR;
  int32_t n = ucnv_toUChars(cnv.get(), out.data(), static_cast<int32_t>(out.size()), bytes.data(),
                            static_cast<int32_t>(bytes.size()), &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.assign(static_cast<std::size_t>(n) + 1, u'\0');
    status = U_ZERO_ERROR;
    n = ucnv_toUChars(cnv.get(), out.data(), static_cast<int32_t>(out.size()), bytes.data(),
                      static_cast<int32_t>(bytes.size()), &status);
  }
  if (U_FAILURE(status)) return platform::Utf8ToUtf16(bytes);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace

std::string_view Property::ParamValue(std::string_view name) const {
  for (const Param& p : params)
    if (p.name == name && !p.values.empty()) return p.values.front();
  return {};
}

bool Property::HasType(std::string_view type) const {
  for (const Param& p : params) {
    if (p.name != "TYPE") continue;
    for (const std::string& v : p.values)
      if (EqualsNoCase(v, type)) return true;
  }
  return false;
}

std::optional<std::vector<Card>> ParseCards(std::string_view doc) {
  if (doc.find('\0') != std::string_view::npos) return std::nullopt;
  if (doc.substr(0, 3) == "\xEF\xBB\xBF") doc.remove_prefix(3);
  LineReader reader(doc);
  std::vector<Card> cards;
  int depth = 0;  // 1 inside a card, more inside a nested one
  for (std::string line; reader.Next(&line);) {
    std::optional<Property> p = ParseContentLine(line);
    if (!p) return std::nullopt;
    std::optional<Encoding> encoding = EncodingOf(*p);
    if (!encoding) return std::nullopt;
    if (*encoding == Encoding::kQuotedPrintable) {
      // Soft line breaks: the value goes on in the next line, whatever that line holds.
      while (!p->value.empty() && p->value.back() == '=') {
        p->value.pop_back();
        if (!reader.NextRaw(&p->value)) break;
      }
      std::optional<std::string> decoded = DecodeQuotedPrintable(p->value);
      if (!decoded) return std::nullopt;
      p->value = std::move(*decoded);
    } else if (*encoding == Encoding::kBase64) {
      std::optional<std::string> checked = CheckBase64(p->value);
      if (!checked) return std::nullopt;
      p->value = std::move(*checked);
      p->base64 = true;
    }
    if (p->name == "BEGIN") {
      if (!EqualsNoCase(p->value, "VCARD")) return std::nullopt;
      if (depth++ == 0) cards.emplace_back();
      continue;
    }
    if (depth == 0) return std::nullopt;  // content outside any card
    if (p->name == "END") {
      if (!EqualsNoCase(p->value, "VCARD")) return std::nullopt;
      if (--depth == 0 && cards.back().version.empty()) return std::nullopt;
      continue;
    }
    if (depth > 1) continue;  // a nested card's content (AGENT) is not this card's
    if (p->name == "VERSION") {
      if (!cards.back().version.empty() || !IsKnownVersion(p->value)) return std::nullopt;
      cards.back().version = p->value;
      continue;
    }
    cards.back().properties.push_back(std::move(*p));
  }
  if (depth != 0 || cards.empty()) return std::nullopt;
  return cards;
}

std::optional<Card> ParseSingleCard(std::string_view doc) {
  std::optional<std::vector<Card>> cards = ParseCards(doc);
  if (!cards || cards->size() != 1) return std::nullopt;
  return std::move(cards->front());
}

std::u16string DecodeValue(const Property& p) {
  std::string_view charset = p.ParamValue("CHARSET");
  if (charset.empty() || EqualsNoCase(charset, "UTF-8") || EqualsNoCase(charset, "US-ASCII")) {
    if (std::optional<std::u16string> text = platform::TryUtf8ToUtf16(p.value)) return *text;
    // Phones of the 2.1 age write their own 8-bit code page without saying so.
    if (charset.empty()) return FromCharset(p.value, "windows-1252");
    return platform::Utf8ToUtf16(p.value);
  }
  return FromCharset(p.value, charset);
}

std::u16string Unescape(std::u16string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char16_t c = text[i];
    if (c == u'\\' && i + 1 < text.size()) {
      char16_t n = text[i + 1];
      if (n == u'\\' || n == u';' || n == u',' || n == u':') {
        out += n;
        ++i;
        continue;
      }
      if (n == u'n' || n == u'N') {
        out += u'\n';
        ++i;
        continue;
      }
    }
    out += c;
  }
  return out;
}

std::vector<std::u16string> SplitComponents(std::u16string_view text) {
  std::vector<std::u16string> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == u'\\') {
      ++i;  // the escaped character is never a separator
      continue;
    }
    if (text[i] == u';') {
      parts.push_back(Unescape(text.substr(start, i - start)));
      start = i + 1;
    }
  }
  parts.push_back(Unescape(text.substr(std::min(start, text.size()))));
  return parts;
}

}  // namespace versit
