// The line structure shared by vCard, vCalendar, vMessage and vBookmark texts, as the phone
// holds them and as files bring them: content lines "NAME;PARAM=V;PARAM:value", folded lines
// (a break followed by a space or tab) and quoted-printable soft breaks joined again, and the
// BEGIN:/END: objects they form. The texts come from the phone or from a user's file: every
// read is bounded by the text itself and nothing is trusted about its shape.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orbclient {

struct VersitLine {
  std::string name;  // upper-cased, without its group ("item1.TEL" gives "TEL")
  std::vector<std::pair<std::string, std::string>> params;  // names upper-cased; bare: {"", v}
  std::string value;                                        // as written (still encoded)
};

// The unfolded content lines of `text`; lines without a ':' are kept with an empty name and
// the whole line as the value.
std::vector<VersitLine> ReadVersitLines(std::string_view text);

// The line's value decoded: quoted-printable undone when the line says so.
std::string DecodedValue(const VersitLine& line);

// The first line called `name` at any depth, decoded; empty when there is none.
std::string FirstValue(std::string_view text, std::string_view name);

// Splits `text` into its top-level BEGIN:`kind` ... END:`kind` objects, each as its exact
// bytes (ending with a line break). False, with the reason in *why, when the text holds
// anything but such objects and blank lines, an object is left open or closed twice, its
// BEGIN and END differ, objects nest deeper than a few levels, or there is none at all.
bool SplitVersitObjects(std::string_view text, std::string_view kind,
                        std::vector<std::string>* out, std::string* why);

// Whether two items' data hold the same content as a phone gives it back: versit texts
// compared by their decoded content lines in any order (folding, encoding and charset
// parameters, blank lines and the revision and identifier lines a phone stamps left out),
// other texts by their lines with line endings, trailing blanks and NUL terminators left out.
bool SameItemContent(std::string_view a, std::string_view b);

// A value for a content line written by us: quoted-printable (with the line's parameter
// to add in *param) when it holds line breaks, '=' or bytes outside printable ASCII; the
// text as it is otherwise (*param empty).
std::string EncodeValue(std::string_view value, std::string* param);

}  // namespace orbclient
