/*
 * Turns versit text into logical content lines and answers questions about them: what a value
 * decodes to, whether two items match, where one object ends and the next begins. ReadVersitLines
 * is the base: it joins folded and soft-broken physical lines and parses each result into a
 * VersitLine, which FirstValue and SameItemContent then decode through DecodedValue.
 * SplitVersitObjects walks the physical lines itself, because it gives back the text of each
 * object rather than parsed lines. EncodeValue goes the other way and writes escapes that
 * DecodedValue undoes. No state is kept between calls.
 */
#include "versit.h"

#include <algorithm>
#include <cctype>

namespace orbclient {
namespace {

// Counts the objects open at once: eight nested BEGIN lines pass, a ninth makes SplitVersitObjects
// fail.
constexpr int kMaxDepth = 8;

std::string Upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The physical lines of `text`, without their breaks (CRLF, LF or a lone CR).
std::vector<std::string_view> PhysicalLines(std::string_view text) {
  // The views point into text, so its storage must outlive them. A break at the very end adds no
  // empty last line, but an empty line in the middle is kept.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + ((text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ? 2 : 1);
  }
  return lines;
}

bool SaysQuotedPrintable(std::string_view head) {
  const std::string up = Upper(head);
  return up.find("QUOTED-PRINTABLE") != std::string::npos;
}

// For example "item1.tel;HOME;type=cell:123" gives the name TEL, the parameters {"", "HOME"} and
// {"TYPE", "cell"}, and the value "123". The case of a named parameter's value is kept, that of a
// bare one is not.
VersitLine ParseLine(const std::string& logical) {
  VersitLine line;
  const std::size_t colon = logical.find(':');
  if (colon == std::string::npos) {
    line.value = logical;
    return line;
  }
  std::string_view head(logical.data(), colon);
  line.value = logical.substr(colon + 1);
  std::size_t semi = head.find(';');
  std::string_view name = head.substr(0, semi);
  if (std::size_t dot = name.rfind('.'); dot != std::string_view::npos) name = name.substr(dot + 1);
  line.name = Upper(name);
  while (semi != std::string_view::npos) {
    const std::size_t next = head.find(';', semi + 1);
    std::string_view param = head.substr(semi + 1, next == std::string_view::npos
                                                       ? std::string_view::npos
                                                       : next - semi - 1);
    const std::size_t eq = param.find('=');
    if (eq == std::string_view::npos) {
      line.params.emplace_back("", Upper(param));
    } else {
      line.params.emplace_back(Upper(param.substr(0, eq)), std::string(param.substr(eq + 1)));
    }
    semi = next;
  }
  return line;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::vector<VersitLine> ReadVersitLines(std::string_view text) {
  std::vector<VersitLine> out;
  std::string logical;
  bool open = false;
  bool softBreak = false;  // the last line ended with a quoted-printable '='
  for (std::string_view physical : PhysicalLines(text)) {
    const bool folded = !physical.empty() && (physical[0] == ' ' || physical[0] == '\t');
    if (open && (softBreak || folded)) {
      // A soft break continues with the whole next line, leading blanks included, while a fold
      // loses the one blank that marked it.
      logical += softBreak ? physical : physical.substr(1);
    } else {
      if (open) out.push_back(ParseLine(logical));
      logical.assign(physical);
      open = true;
    }
    const std::size_t colon = logical.find(':');
    // Tested again after every join, on the joined line, because the parameters that announce
    // quoted-printable stand in its head and not on the continuation lines.
    softBreak = colon != std::string::npos &&
                SaysQuotedPrintable(std::string_view(logical).substr(0, colon)) &&
                !logical.empty() && logical.back() == '=';
    if (softBreak) logical.pop_back();
  }
  if (open) out.push_back(ParseLine(logical));
  return out;
}

std::string DecodedValue(const VersitLine& line) {
  bool qp = false;
  for (const auto& [name, value] : line.params)
    qp = qp || ((name.empty() || name == "ENCODING") && Upper(value) == "QUOTED-PRINTABLE");
  if (!qp) return line.value;
  std::string out;
  const std::string& v = line.value;
  for (std::size_t i = 0; i < v.size(); ++i) {
    // "=41" becomes "A". An '=' without two hex digits after it is copied as it stands, so
    // malformed input loses no bytes. The result is raw bytes; no charset is converted.
    if (v[i] == '=' && i + 2 < v.size() && HexDigit(v[i + 1]) >= 0 && HexDigit(v[i + 2]) >= 0) {
      out += static_cast<char>(HexDigit(v[i + 1]) * 16 + HexDigit(v[i + 2]));
      i += 2;
    } else {
      out += v[i];
    }
  }
  return out;
}

namespace {

std::string_view TrimmedEnd(std::string_view text) {
  while (!text.empty() && (text.back() == '\0' || text.back() == ' ' || text.back() == '\t' ||
                           text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

// The comparable form of an item's content: a sorted list of its lines.
std::vector<std::string> ContentKey(std::string_view text) {
  text = TrimmedEnd(text);
  std::vector<std::string> key;
  // Only these two spellings select the versit comparison; any other text is compared line by
  // line, in order.
  if (text.starts_with("BEGIN:") || text.starts_with("begin:")) {
    for (const VersitLine& line : ReadVersitLines(text)) {
      if (line.name == "REV" || line.name == "UID" || line.name == "X-IRMC-LUID") continue;
      const std::string value(TrimmedEnd(DecodedValue(line)));
      if (line.name.empty() && value.empty()) continue;
      std::vector<std::string> params;
      for (const auto& [name, v] : line.params) {
        // These parameters say how the value was written, not what it means, and the value is
        // already decoded here. Other encodings, such as BASE64, stay in the key because their
        // values are not decoded.
        const bool encoding = (name.empty() || name == "ENCODING") &&
                              (Upper(v) == "QUOTED-PRINTABLE" || Upper(v) == "8BIT");
        if (!encoding && name != "CHARSET") params.push_back(name + "=" + Upper(v));
      }
      std::sort(params.begin(), params.end());
      std::string one = line.name;
      for (const std::string& p : params) one += ";" + p;
      key.push_back(one + ":" + value);
    }
    std::sort(key.begin(), key.end());
  } else {
    for (std::string_view physical : PhysicalLines(text)) key.emplace_back(TrimmedEnd(physical));
  }
  return key;
}

}  // namespace

bool SameItemContent(std::string_view a, std::string_view b) {
  return ContentKey(a) == ContentKey(b);
}

// The parsed names are upper-cased, so name must be passed in upper case to match.
std::string FirstValue(std::string_view text, std::string_view name) {
  for (const VersitLine& line : ReadVersitLines(text))
    if (line.name == name) return DecodedValue(line);
  return {};
}

bool SplitVersitObjects(std::string_view text, std::string_view kind,
                        std::vector<std::string>* out, std::string* why) {
  out->clear();
  const std::string wanted = Upper(kind);
  std::vector<std::string> open;  // the kinds of the objects open, outermost first
  std::string current;
  bool quotedPrintable = false;  // the logical line under way is quoted-printable
  bool softBreak = false;        // and its last physical line ended with '='
  std::size_t lineNo = 0;
  for (std::string_view physical : PhysicalLines(text)) {
    ++lineNo;
    // A continuation line is content even if it reads "END:VCARD", so it must not open or close an
    // object.
    const bool continued =
        softBreak || (!physical.empty() && (physical[0] == ' ' || physical[0] == '\t'));
    const std::size_t colon = physical.find(':');
    // Folded lines keep the setting of the line they continue, since they do not carry its
    // parameters.
    if (!continued)
      quotedPrintable = colon != std::string_view::npos && SaysQuotedPrintable(physical.substr(0, colon));
    softBreak = quotedPrintable && !physical.empty() && physical.back() == '=';
    if (open.empty()) {
      if (physical.find_first_not_of(" \t") == std::string_view::npos) continue;
      if (continued || colon == std::string_view::npos ||
          Upper(physical.substr(0, colon)) != "BEGIN" ||
          Upper(physical.substr(colon + 1)) != wanted) {
        *why = "line " + std::to_string(lineNo) + " is not the start of a " + wanted;
        out->clear();
        return false;
      }
    }
    if (!continued && colon != std::string_view::npos) {
      const std::string head = Upper(physical.substr(0, colon));
      const std::string value = Upper(physical.substr(colon + 1));
      if (head == "BEGIN") {
        if (open.size() >= kMaxDepth) {
          *why = "objects nest too deeply at line " + std::to_string(lineNo);
          out->clear();
          return false;
        }
        open.push_back(value);
      } else if (head == "END") {
        if (open.empty() || open.back() != value) {
          *why = "line " + std::to_string(lineNo) + " ends a " + value + " that is not open";
          out->clear();
          return false;
        }
        open.pop_back();
      }
    }
    // Each line is written with CRLF, whatever break it had in the text. Folds and soft breaks
    // stay as they are.
    current.append(physical);
    current += "\r\n";
    if (open.empty()) {
      out->push_back(std::move(current));
      current.clear();
    }
  }
  if (!open.empty()) {
    *why = "the text ends inside a " + open.back();
    out->clear();
    return false;
  }
  if (out->empty()) {
    *why = "it holds no " + wanted;
    return false;
  }
  return true;
}

std::string EncodeValue(std::string_view value, std::string* param) {
  bool plain = true;
  // One byte outside the plain range, or a single '=', makes the whole value quoted-printable:
  // "a=b" becomes "a=3Db" and a line feed "=0A". The bytes are labelled UTF-8 without conversion,
  // so value must already be UTF-8.
  for (unsigned char c : value) plain = plain && c >= 0x20 && c < 0x7F && c != '=';
  param->clear();
  if (plain) return std::string(value);
  *param = "ENCODING=QUOTED-PRINTABLE;CHARSET=UTF-8";
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : value) {
    if (c >= 0x20 && c < 0x7F && c != '=') {
      out += static_cast<char>(c);
    } else {
      out += '=';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

}  // namespace orbclient
