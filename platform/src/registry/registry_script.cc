/*
 * Turns the text of a registry script into a Script and applies nothing to a registry itself.
 * Tokenize first cuts the whole text into tokens that carry their line numbers; Parser then walks
 * them once, with one method per level of the grammar. Replacements are made inside single tokens
 * after the splitting, so replaced text cannot add braces, quotes or "=" to the structure. The
 * first fault stores a message in the shared error string, and false is passed up to
 * ParseRegistryScript, which drops whatever was built.
 */
#include "registry_script.h"

#include "registry_tree.h"
#include "platform/text.h"

namespace platform::registry {
namespace {

// End closes every token list, so the parser can look at the current token without a range check;
// no method steps past it.
enum class Tok { Word, Quoted, Equals, Open, Close, End };

struct Token {
  Tok kind = Tok::End;
  std::u16string text;  // Word and Quoted (quotes undone, no replacements yet)
  int line = 1;
};

bool IsSpace(char16_t c) {
  return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == u'\v' || c == u'\f' ||
         c == u'\uFEFF';  // a byte order mark left at the start of a converted file
}

std::string LinePrefix(int line) { return "line " + std::to_string(line) + ": "; }

// Splits the script into tokens. A bare word ends at white space, "=" or a quote; a word of
// braces alone ("{", "}", "}}") is braces, any other word (such as "{GUID}") is a name.
bool Tokenize(std::u16string_view s, std::vector<Token>& out, std::string& error) {
  int line = 1;
  std::size_t i = 0;
  while (true) {
    while (i < s.size() && IsSpace(s[i])) {
      if (s[i] == u'\n') ++line;
      ++i;
    }
    if (i >= s.size()) break;
    Token t;
    t.line = line;
    if (s[i] == u'=') {
      t.kind = Tok::Equals;
      ++i;
    } else if (s[i] == u'\'') {
      t.kind = Tok::Quoted;
      ++i;
      for (;;) {
        if (i >= s.size()) {
          error = LinePrefix(t.line) + "unterminated quoted text";
          return false;
        }
        if (s[i] == u'\'') {
          // Two quotes in a row stand for one: 'it''s' becomes it's. Looking at the next character
          // first keeps the first quote of the pair from ending the text.
          if (i + 1 < s.size() && s[i + 1] == u'\'') {
            t.text.push_back(u'\'');
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        if (s[i] == u'\n') ++line;
        t.text.push_back(s[i++]);
      }
    } else {
      std::size_t start = i;
      while (i < s.size() && !IsSpace(s[i]) && s[i] != u'=' && s[i] != u'\'') ++i;
      std::u16string_view word = s.substr(start, i - start);
      // The word holds at least one character here, as white space, "=" and quotes were handled
      // above. "{}" gives Open and Close, while "{}x" is a name.
      if (word.find_first_not_of(u"{}") == std::u16string_view::npos) {
        for (char16_t c : word) out.push_back(Token{c == u'{' ? Tok::Open : Tok::Close, {}, line});
        continue;
      }
      t.kind = Tok::Word;
      t.text = std::u16string(word);
    }
    out.push_back(std::move(t));
  }
  out.push_back(Token{Tok::End, {}, line});
  return true;
}

// Only a bare word can be a keyword, in either case of its ASCII letters. A key that is really
// called Delete or val can therefore be written in quotes.
bool IsKeyword(const Token& t, std::u16string_view word) {
  return t.kind == Tok::Word && NamesEqual(t.text, word);
}

// Reads decimal digits, or hex digits after 0x; signs, spaces and empty text give no result. A
// leading zero does not mean octal: "010" is 10. "0x" alone is too short for the hex branch and
// fails on its "x" as a decimal.
std::optional<DWORD> ParseDword(std::u16string_view s) {
  unsigned base = 10;
  if (s.size() > 2 && s[0] == u'0' && (s[1] == u'x' || s[1] == u'X')) {
    base = 16;
    s.remove_prefix(2);
  }
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char16_t c : s) {
    unsigned d;
    if (c >= u'0' && c <= u'9')
      d = c - u'0';
    else if (base == 16 && c >= u'a' && c <= u'f')
      d = c - u'a' + 10;
    else if (base == 16 && c >= u'A' && c <= u'F')
      d = c - u'A' + 10;
    else
      return std::nullopt;
    v = v * base + d;
    // Tested after each digit, so v is at most 0xFFFFFFFF before the next one and v * 16 + 15
    // cannot overflow 64 bits. "4294967296" is refused at its last digit.
    if (v > 0xFFFFFFFFu) return std::nullopt;
  }
  return static_cast<DWORD>(v);
}

// Recursive descent over the token list, with i_ as the only position. The parser keeps
// references, so the tokens, replacements and error string must outlive it. The token list must
// not change meanwhile, because methods go on using Token references after i_ has moved.
class Parser {
 public:
  Parser(const std::vector<Token>& tokens, const std::vector<RegistrarReplacement>& replacements,
         std::string& error)
      : t_(tokens), replacements_(replacements), error_(error) {}

  bool ParseScript(Script& out) {
    while (Peek().kind != Tok::End) {
      ScriptRoot root;
      const Token& name = Peek();
      if (name.kind == Tok::Word || name.kind == Tok::Quoted) root.root = RootOf(name.text);
      if (!root.root) return Fail(name, "expected a root key such as HKCR");
      ++i_;
      if (!Expect(Tok::Open, "'{'") || !ParseBody(root.body, 1) || !Expect(Tok::Close, "'}'"))
        return false;
      out.roots.push_back(std::move(root));
    }
    return true;
  }

 private:
  const Token& Peek() const { return t_[i_]; }

  bool Fail(const Token& at, const std::string& message) {
    error_ = LinePrefix(at.line) + message;
    return false;
  }

  bool Expect(Tok kind, const char* what) {
    if (Peek().kind != kind) return Fail(Peek(), std::string("expected ") + what);
    ++i_;
    return true;
  }

  static HKEY RootOf(std::u16string_view n) {
    if (NamesEqual(n, u"HKCR") || NamesEqual(n, u"HKEY_CLASSES_ROOT")) return HKEY_CLASSES_ROOT;
    if (NamesEqual(n, u"HKLM") || NamesEqual(n, u"HKEY_LOCAL_MACHINE")) return HKEY_LOCAL_MACHINE;
    if (NamesEqual(n, u"HKCU") || NamesEqual(n, u"HKEY_CURRENT_USER")) return HKEY_CURRENT_USER;
    return nullptr;
  }

  // The token's text with %NAME% and %% replaced. Replaced text is not scanned again.
  bool Replace(const Token& t, std::u16string& out) {
    out.clear();
    const std::u16string& s = t.text;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] != u'%') {
        out.push_back(s[i]);
        continue;
      }
      std::size_t close = s.find(u'%', i + 1);
      if (close == std::u16string::npos) return Fail(t, "'%' without its closing '%'");
      std::u16string_view name(s.data() + i + 1, close - i - 1);
      // Jumps to the closing sign, so that the loop's ++i goes on behind it. In "50%%" the name
      // between the signs is empty and the result is "50%".
      i = close;
      if (name.empty()) {
        out.push_back(u'%');
        continue;
      }
      const RegistrarReplacement* found = nullptr;
      // Names must match exactly, case included. The search does not stop at the first hit, so of
      // several replacements with one name the last one counts.
      for (const auto& r : replacements_)
        if (r.name == name) found = &r;
      if (!found) {
        auto utf8 = TryUtf16ToUtf8(name);
        return Fail(t, "no replacement for %" + (utf8 ? *utf8 : std::string("?")) + "%");
      }
      out.append(found->value);
    }
    return true;
  }

  bool TakeKeyName(std::u16string& out) {
    const Token& t = Peek();
    if (t.kind != Tok::Word && t.kind != Tok::Quoted) return Fail(t, "expected a key name");
    if (!Replace(t, out)) return false;
    // Checked after the replacement, so a replaced value cannot bring in a path separator either.
    // The view is given its length because its second character is NUL, which would otherwise end
    // the literal.
    if (out.empty() || out.size() > kMaxKeyNameChars ||
        out.find_first_of(std::u16string_view(u"\\\0", 2)) != std::u16string::npos ||
        !IsWellFormedUtf16(out))
      return Fail(t, "key names are 1 to 255 characters without '\\'");
    ++i_;
    return true;
  }

  // `s 'text'` or `d 'number'`.
  bool ParseTyped(ScriptValue& v) {
    const Token& type = Peek();
    if (type.kind != Tok::Word) return Fail(type, "expected a value type (s or d)");
    if (NamesEqual(type.text, u"s"))
      v.type = REG_SZ;
    else if (NamesEqual(type.text, u"d"))
      v.type = REG_DWORD;
    else
      return Fail(type, "unsupported value type (only s and d)");
    ++i_;
    const Token& data = Peek();
    if (data.kind != Tok::Quoted) return Fail(data, "expected a quoted value");
    std::u16string text;
    if (!Replace(data, text)) return false;
    if (v.type == REG_DWORD) {
      auto n = ParseDword(text);
      if (!n) return Fail(data, "expected a number from 0 to 4294967295 (or 0x hex)");
      v.number = *n;
    } else {
      // The size includes the terminating NUL: with a limit of 1 MiB, 524287 UTF-16 units fit and
      // 524288 do not.
      if ((text.size() + 1) * sizeof(char16_t) > kRegMaxValueBytes)
        return Fail(data, "the value is " + std::to_string((text.size() + 1) * sizeof(char16_t)) +
                              " bytes long; a registry value holds at most " +
                              std::to_string(kRegMaxValueBytes) + " bytes (1 MiB)");
      v.text = std::move(text);
    }
    ++i_;
    return true;
  }

  // Entries up to the closing brace, which is left for the caller.
  bool ParseBody(ScriptBody& body, std::size_t depth) {
    if (depth > kMaxDepth) return Fail(Peek(), "keys nested too deep");
    for (;;) {
      const Token& t = Peek();
      if (t.kind == Tok::Close) return true;
      if (t.kind == Tok::End) return Fail(t, "missing '}'");
      if (IsKeyword(t, u"val")) {
        ++i_;
        ScriptValue v;
        const Token& name = Peek();
        if (name.kind != Tok::Word && name.kind != Tok::Quoted)
          return Fail(name, "expected a value name");
        if (!Replace(name, v.name)) return false;
        if (!IsWellFormedUtf16(v.name)) return Fail(name, "value name is not valid text");
        ++i_;
        if (!Expect(Tok::Equals, "'='") || !ParseTyped(v)) return false;
        body.values.push_back(std::move(v));
        continue;
      }
      ScriptKey key;
      if (IsKeyword(t, u"NoRemove"))
        key.flag = KeyFlag::NoRemove;
      else if (IsKeyword(t, u"ForceRemove"))
        key.flag = KeyFlag::ForceRemove;
      else if (IsKeyword(t, u"Delete"))
        key.flag = KeyFlag::Delete;
      if (key.flag != KeyFlag::None) {
        ++i_;
        // After a flag only another flag is refused; a bare val in this place is taken as the
        // key's name.
        const Token& next = Peek();
        if (IsKeyword(next, u"NoRemove") || IsKeyword(next, u"ForceRemove") ||
            IsKeyword(next, u"Delete"))
          return Fail(next, "a key takes one flag at most");
      }
      if (!TakeKeyName(key.name)) return false;
      if (Peek().kind == Tok::Equals) {
        ++i_;
        // The name stays empty, which is how ScriptValue marks the default value.
        ScriptValue v;
        if (!ParseTyped(v)) return false;
        key.defaultValue = std::move(v);
      }
      if (Peek().kind == Tok::Open) {
        ++i_;
        if (!ParseBody(key.body, depth + 1) || !Expect(Tok::Close, "'}'")) return false;
      }
      body.keys.push_back(std::move(key));
    }
  }

  const std::vector<Token>& t_;
  const std::vector<RegistrarReplacement>& replacements_;
  std::string& error_;
  std::size_t i_ = 0;
};

}  // namespace

// Text that is empty or all white space succeeds with a Script that has no roots. `error` is
// written only on failure.
std::optional<Script> ParseRegistryScript(std::u16string_view text,
                                          const std::vector<RegistrarReplacement>& replacements,
                                          std::string& error) {
  std::vector<Token> tokens;
  if (!Tokenize(text, tokens, error)) return std::nullopt;
  Script script;
  Parser parser(tokens, replacements, error);
  if (!parser.ParseScript(script)) return std::nullopt;
  return script;
}

}  // namespace platform::registry
