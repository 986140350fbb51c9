// SQL texts and identifiers that can only be fixed at compile time, and the RAII owners of
// SQLite connections and statements.
//
// Every value a statement carries is bound; the only words formatted into a statement's text
// are identifiers, and an SqlName can only be made from a constant (its constructor runs at
// compile time and refuses anything but letters, digits and '_'). So no text from outside,
// not even by mistake, can change what a statement does.
#pragma once

#include <sqlite3.h>

#include <memory>
#include <string>
#include <string_view>

namespace orbpim {

// A table or column name of the handlers' own.
class SqlName {
 public:
  consteval SqlName(const char* name) : name_(name) {
    if (name == nullptr || *name == '\0') throw "an SQL name must not be empty";
    for (const char* p = name; *p != '\0'; ++p) {
      char c = *p;
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '_';
      if (!ok) throw "an SQL name holds letters, digits and '_' only";
    }
  }
  const char* c_str() const { return name_; }
  std::string_view view() const { return name_; }
  friend bool operator==(SqlName a, SqlName b) { return a.view() == b.view(); }

 private:
  const char* name_;
};

// A whole statement written out in the code.
class SqlText {
 public:
  consteval SqlText(const char* text) : text_(text) {
    if (text == nullptr || *text == '\0') throw "an SQL text must not be empty";
  }
  const char* c_str() const { return text_; }
  std::string_view view() const { return text_; }

 private:
  const char* text_;
};

// Joins fixed fragments and names into one statement text.
template <class... Parts>
std::string Sql(const Parts&... parts) {
  std::string out;
  (out.append(parts.view()), ...);
  return out;
}

struct SqliteCloser {
  void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};
using SqliteDb = std::unique_ptr<sqlite3, SqliteCloser>;

struct SqliteFinalizer {
  void operator()(sqlite3_stmt* s) const noexcept { sqlite3_finalize(s); }
};
using SqliteStatement = std::unique_ptr<sqlite3_stmt, SqliteFinalizer>;

}  // namespace orbpim
