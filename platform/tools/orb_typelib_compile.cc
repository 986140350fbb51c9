// orb_typelib_compile <input.json> <output>: compiles a type library description into the
// binary form that LoadTypeLib reads (layout in platform/typelib.h).
//
// The description, with defaults in brackets (every other key is required; unknown keys are
// errors, so a misspelt one never goes unnoticed):
//
//   { "name": "MYLib", "uuid": "{...}", "version": "1.0", "lcid": [0],
//     "syskind": ["win32"] | "win16" | "mac" | "win64",
//     "flags": [[]] of "restricted" "control" "hidden" "hasdiskimage",
//     "helpstring": [""],
//     "interfaces": [[]] of
//       { "name", "uuid", "parent": ["IUnknown"] | "IDispatch" | an earlier interface's name
//           or braced IID | a foreign braced IID with "firstSlot": <its first method's slot>,
//         "flags": [[]] of "oleautomation" "dual" "hidden" "nonextensible" "dispatchable"
//           "restricted",
//         "helpstring": [""],
//         "methods": [[]] of
//           { "name", "helpstring": [""], "returns": ["HRESULT"],
//             "params": [[]] of { "name", "type", "dir": [[]] of "in" "out" "retval" "lcid"
//                                 "optional" } } },
//     "records": [[]] of { "name", "helpstring": [""], "size",
//                          "fields": [[]] of { "name", "type", "offset", "size" } },
//     "coclasses": [[]] of
//       { "name", "uuid", "helpstring": [""],
//         "flags": [[]] of "noncreatable" "appobject" "licensed" "hidden" "control"
//           (a coclass is creatable unless "noncreatable"),
//         "interfaces": [[]] of { "name": an interface of this library | "uuid": any IID,
//                                 "default": [false], "source": [false],
//                                 "restricted": [false] } } }
//
// Exit status 0 on success; 1 with a message on stderr otherwise, and then the output is not
// touched. The output is written to a temporary file and renamed into place.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "tool_output.h"
#include "platform/guid.h"
#include "platform/text.h"
#include "typelib_format.h"

namespace {

using nlohmann::json;
namespace tl = platform::typelib;

// These masks go unchanged into the flags of the library, so they are file format, not private
// numbering. They equal the LIBFLAGS values of the Windows type library API; the three groups
// below do the same for TYPEFLAGS, PARAMFLAGS and IMPLTYPEFLAGS.
constexpr WORD kLibFlagRestricted = 0x1, kLibFlagControl = 0x2, kLibFlagHidden = 0x4,
               kLibFlagHasDiskImage = 0x8;
// Interfaces and coclasses share this one set, but each accepts only the words in its own table in
// ReadLibrary. kTypeFlagCanCreate has no word at all: it is set for a coclass unless
// "noncreatable" is given.
constexpr WORD kTypeFlagAppObject = 0x1, kTypeFlagCanCreate = 0x2, kTypeFlagLicensed = 0x4,
               kTypeFlagHidden = 0x10, kTypeFlagControl = 0x20, kTypeFlagDual = 0x40,
               kTypeFlagNonExtensible = 0x80, kTypeFlagOleAutomation = 0x100,
               kTypeFlagRestricted = 0x200, kTypeFlagDispatchable = 0x1000;
constexpr WORD kParamIn = 0x1, kParamOut = 0x2, kParamLcid = 0x4, kParamRetval = 0x8,
               kParamOpt = 0x10;
constexpr WORD kImplDefault = 0x1, kImplSource = 0x2, kImplRestricted = 0x4;

// The two roots FirstSlot knows without a library entry; it compares parents against them by
// value, so a braced spelling of either IID counts as the root too.
constexpr GUID kIidUnknown = platform::MakeGuid("{00000000-0000-0000-C000-000000000046}");
constexpr GUID kIidDispatch = platform::MakeGuid("{00020400-0000-0000-C000-000000000046}");

using orbtools::Error;
using orbtools::WriteAtomically;

// An object's keys, checked against the allowed set; `where` names it in messages.
class Obj {
 public:
  // Checks the keys at once, before any value is read, so a misspelt optional key is an error and
  // not a silent default. Only a reference to `j` is kept: the JSON value must outlive the Obj,
  // which is why callers hold the result of List in a named vector while they read its elements.
  Obj(const json& j, std::string where, std::set<std::string> allowed)
      : j_(j), where_(std::move(where)) {
    if (!j_.is_object()) throw Error(where_ + ": expected an object");
    for (const auto& [key, value] : j_.items())
      if (!allowed.count(key)) throw Error(where_ + ": unknown key \"" + key + "\"");
  }

  const std::string& where() const { return where_; }
  bool has(const char* key) const { return j_.contains(key); }

  // The fallback covers an absent key only. A key that is present with another type, null
  // included, is an error even where a default exists; without a fallback the key is required.
  std::string Str(const char* key, std::optional<std::string> fallback = std::nullopt) const {
    if (!has(key)) {
      if (fallback) return *fallback;
      throw Error(where_ + ": missing \"" + key + "\"");
    }
    const json& v = j_.at(key);
    if (!v.is_string()) throw Error(where_ + ": \"" + key + "\" must be a string");
    return v.get<std::string>();
  }
  std::u16string Text(const char* key, std::optional<std::string> fallback = std::nullopt) const {
    return platform::Utf8ToUtf16(Str(key, std::move(fallback)));
  }
  // `max` is inclusive. Callers pass the largest value of the type they store into, which is what
  // makes their narrowing casts lossless.
  std::uint64_t Uint(const char* key, std::uint64_t max,
                     std::optional<std::uint64_t> fallback = std::nullopt) const {
    if (!has(key)) {
      if (fallback) return *fallback;
      throw Error(where_ + ": missing \"" + key + "\"");
    }
    const json& v = j_.at(key);
    // The parser stores integers without a minus sign as unsigned, so -1, 1.0 and "1" all fail the
    // first test. It has to come before the get, which would convert a negative or fractional
    // number instead of refusing it.
    if (!v.is_number_unsigned() || v.get<std::uint64_t>() > max)
      throw Error(where_ + ": \"" + key + "\" must be an integer from 0 to " + std::to_string(max));
    return v.get<std::uint64_t>();
  }
  bool Bool(const char* key) const {
    if (!has(key)) return false;
    const json& v = j_.at(key);
    if (!v.is_boolean()) throw Error(where_ + ": \"" + key + "\" must be true or false");
    return v.get<bool>();
  }
  GUID Guid(const char* key) const { return ParseGuid(Str(key), where_ + ": \"" + key + "\""); }
  // An array member (empty when absent).
  std::vector<json> List(const char* key) const {
    if (!has(key)) return {};
    const json& v = j_.at(key);
    if (!v.is_array()) throw Error(where_ + ": \"" + key + "\" must be an array");
    // Copies the elements, so the returned vector is independent of the document but must itself
    // stay alive while an Obj refers into it.
    return {v.begin(), v.end()};
  }
  // A list of flag words mapped through `table`.
  WORD Flags(const char* key, const std::map<std::string, WORD>& table) const {
    WORD flags = 0;
    for (const json& word : List(key)) {
      // An entry that is not a string takes the same error path as an unknown word. A repeated
      // word changes nothing, as the bits are ORed.
      auto it = word.is_string() ? table.find(word.get<std::string>()) : table.end();
      if (it == table.end()) throw Error(where_ + ": unknown word in \"" + key + "\"");
      flags = static_cast<WORD>(flags | it->second);
    }
    return flags;
  }

  // Static, with the location passed in, because FirstSlot must parse "parent" only after it has
  // ruled out the names that key may also hold.
  static GUID ParseGuid(const std::string& text, const std::string& where) {
    auto g = platform::GuidFromUtf8(text);
    if (!g) throw Error(where + ": not a braced GUID: " + text);
    return *g;
  }

 private:
  const json& j_;
  std::string where_;
};

// Builds the nested location shown in messages. Indexes count from 0, as in "library, interface 0
// (IFoo), method 2 (Bar)"; the inner part comes from passing the outer object's where() as
// `outer`.
std::string Where(const std::string& outer, const char* kind, std::size_t index,
                  const std::string& name) {
  return outer + ", " + kind + " " + std::to_string(index) +
         (name.empty() ? "" : " (" + name + ")");
}

// Runs before the element has been validated, so it accepts anything: a non-object, or a missing
// or non-string name, gives an empty string, and Where then shows the index alone. The real error
// is left to Obj, which reports it with the location.
std::string NameOf(const json& j) {
  return j.is_object() && j.contains("name") && j["name"].is_string() ? j["name"].get<std::string>()
                                                                      : std::string();
}

tl::Method ReadMethod(const Obj& o) {
  tl::Method m;
  m.name = o.Text("name");
  m.help = o.Text("helpstring", "");
  m.returnType = o.Text("returns", "HRESULT");
  std::vector<json> params = o.List("params");
  for (std::size_t i = 0; i < params.size(); ++i) {
    Obj p(params[i], Where(o.where(), "parameter", i, NameOf(params[i])), {"name", "type", "dir"});
    // The reference stays valid for this pass only; the next emplace_back may move the vector's
    // elements.
    tl::Param& param = m.params.emplace_back();
    param.name = p.Text("name");
    param.type = p.Text("type");
    param.flags = p.Flags("dir", {{"in", kParamIn},
                                  {"out", kParamOut},
                                  {"retval", kParamRetval},
                                  {"lcid", kParamLcid},
                                  {"optional", kParamOpt}});
    // With three parameters only index 2 may be "retval", and its flags must also hold "out",
    // giving at least 0xA. Requiring the last place also means a method has at most one.
    if ((param.flags & kParamRetval) && (!(param.flags & kParamOut) || i + 1 != params.size()))
      throw Error(p.where() + ": \"retval\" needs \"out\" and the last place");
  }
  return m;
}

// Both maps give an index into lib.interfaces, not a pointer, since that vector reallocates as it
// grows. An interface is entered only after it has been read, so a parent found here is always an
// earlier one and inheritance cannot form a cycle.
struct Known {
  std::map<std::string, std::size_t> interfaceByName;
  std::map<std::string, std::size_t> interfaceByIid;  // braced upper-case text
};

// Returns the vtable slot of the interface's first own method and sets `parent` to the parent's
// IID. The parent is resolved first, as a root, an earlier interface or a foreign IID; the slot
// then follows from that kind.
std::uint16_t FirstSlot(const Obj& o, const tl::Library& lib, const Known& known, GUID& parent) {
  std::string text = o.Str("parent", "IUnknown");
  std::optional<std::size_t> inLibrary;
  // The two root names are tested before the library's own, so they mean the standard interfaces
  // even if the library declares one of the same name.
  if (text == "IUnknown") {
    parent = kIidUnknown;
  } else if (text == "IDispatch") {
    parent = kIidDispatch;
  } else if (auto it = known.interfaceByName.find(text); it != known.interfaceByName.end()) {
    inLibrary = it->second;
  } else {
    parent = Obj::ParseGuid(text, o.where() + ": \"parent\"");
    // The parsed GUID is turned back into text so that the lookup uses the same spelling as the
    // map's keys, whatever letter case the input had. A hit makes the IID equivalent to naming
    // that interface.
    if (auto byIid = known.interfaceByIid.find(platform::GuidToUtf8(parent));
        byIid != known.interfaceByIid.end())
      inLibrary = byIid->second;
  }
  // An explicit slot is refused wherever it can be derived, so the description cannot contradict
  // the computed layout.
  if (o.has("firstSlot")) {
    if (inLibrary || parent == kIidUnknown || parent == kIidDispatch)
      throw Error(o.where() + ": \"firstSlot\" is only for a parent outside the library");
    return static_cast<std::uint16_t>(o.Uint("firstSlot", 0xFFFF));
  }
  if (inLibrary) {
    const tl::Interface& base = lib.interfaces[*inLibrary];
    parent = base.iid;
    // The first slot after the parent's last method. A parent on IUnknown with two methods has
    // firstSlot 3, so its child starts at 5; if the child has four methods, a grandchild starts at
    // 9. The sum is made in size_t so that the range test sees the true value before it is
    // narrowed to 16 bits.
    std::size_t slot = std::size_t{base.firstSlot} + base.methods.size();
    if (slot > 0xFFFF) throw Error(o.where() + ": too many methods below this interface");
    return static_cast<std::uint16_t>(slot);
  }
  // Slots 0 to 2 hold QueryInterface, AddRef and Release; IDispatch adds four methods in slots 3
  // to 6.
  if (parent == kIidUnknown) return 3;
  if (parent == kIidDispatch) return 7;
  throw Error(o.where() + ": a parent outside the library needs \"firstSlot\"");
}

// Builds the whole library in memory or throws Error at the first problem. Interfaces are read
// before coclasses because a coclass may refer to them by name.
tl::Library ReadLibrary(const json& root) {
  Obj o(root, "library",
        {"name", "uuid", "version", "lcid", "syskind", "flags", "helpstring", "interfaces",
         "records", "coclasses"});
  tl::Library lib;
  lib.name = o.Text("name");
  lib.libid = o.Guid("uuid");
  std::string version = o.Str("version");
  auto dot = version.find('.');
  // The limit of five digits keeps stoul from overflowing: the largest text it sees is 99999,
  // which the next test rejects. Signs and spaces fail the digit test; leading zeros are accepted,
  // so "05" gives 5.
  auto number = [](const std::string& digits) -> std::optional<std::uint16_t> {
    if (digits.empty() || digits.size() > 5 ||
        digits.find_first_not_of("0123456789") != std::string::npos)
      return std::nullopt;
    unsigned long v = std::stoul(digits);
    if (v > 0xFFFF) return std::nullopt;
    return static_cast<std::uint16_t>(v);
  };
  auto major = number(version.substr(0, dot));
  // Only the first dot splits the text. "1.2.3" leaves "2.3" as the minor part, which fails on its
  // dot; "1" has no dot and so no minor part, and "1." has an empty one. All three end in the
  // error below.
  auto minor = dot == std::string::npos ? std::nullopt : number(version.substr(dot + 1));
  if (!major || !minor)
    throw Error("library: \"version\" must be <major>.<minor>, each from 0 to 65535");
  lib.major = *major;
  lib.minor = *minor;
  lib.lcid = static_cast<std::uint32_t>(o.Uint("lcid", 0xFFFFFFFFu, 0));
  static const std::map<std::string, std::uint32_t> kSysKinds = {
      {"win16", 0}, {"win32", 1}, {"mac", 2}, {"win64", 3}};
  auto sys = kSysKinds.find(o.Str("syskind", "win32"));
  if (sys == kSysKinds.end()) throw Error("library: unknown \"syskind\"");
  lib.syskind = sys->second;
  lib.flags = o.Flags("flags", {{"restricted", kLibFlagRestricted},
                                {"control", kLibFlagControl},
                                {"hidden", kLibFlagHidden},
                                {"hasdiskimage", kLibFlagHasDiskImage}});
  lib.help = o.Text("helpstring", "");

  Known known;
  std::vector<json> interfaces = o.List("interfaces");
  for (std::size_t i = 0; i < interfaces.size(); ++i) {
    Obj io(interfaces[i], Where("library", "interface", i, NameOf(interfaces[i])),
           {"name", "uuid", "parent", "firstSlot", "flags", "helpstring", "methods"});
    tl::Interface itf;
    itf.name = io.Text("name");
    itf.iid = io.Guid("uuid");
    // Must run before this interface is added to `known`: an interface that names itself as parent
    // is then not found and is reported as an error.
    itf.firstSlot = FirstSlot(io, lib, known, itf.parent);
    itf.flags = io.Flags("flags", {{"oleautomation", kTypeFlagOleAutomation},
                                   {"dual", kTypeFlagDual},
                                   {"hidden", kTypeFlagHidden},
                                   {"nonextensible", kTypeFlagNonExtensible},
                                   {"dispatchable", kTypeFlagDispatchable},
                                   {"restricted", kTypeFlagRestricted}});
    itf.help = io.Text("helpstring", "");
    std::vector<json> methods = io.List("methods");
    for (std::size_t j = 0; j < methods.size(); ++j)
      itf.methods.push_back(
          ReadMethod(Obj(methods[j], Where(io.where(), "method", j, NameOf(methods[j])),
                         {"name", "helpstring", "returns", "params"})));
    std::string name = io.Str("name"), iid = platform::GuidToUtf8(itf.iid);
    // `i` is also the interface's position in lib.interfaces, because each pass either appends
    // exactly one entry or throws. Skipping an element instead would make the indexes in `known`
    // point at the wrong interface.
    if (!known.interfaceByName.emplace(name, i).second)
      throw Error(io.where() + ": a second interface of that name");
    if (!known.interfaceByIid.emplace(iid, i).second)
      throw Error(io.where() + ": a second interface with IID " + iid);
    lib.interfaces.push_back(std::move(itf));
  }

  std::set<std::string> recordNames;
  std::vector<json> records = o.List("records");
  for (std::size_t i = 0; i < records.size(); ++i) {
    Obj ro(records[i], Where("library", "record", i, NameOf(records[i])),
           {"name", "helpstring", "size", "fields"});
    tl::Record rec;
    rec.name = ro.Text("name");
    rec.help = ro.Text("helpstring", "");
    rec.size = static_cast<std::uint32_t>(ro.Uint("size", 0xFFFFFFFFu));
    std::vector<json> fields = ro.List("fields");
    for (std::size_t j = 0; j < fields.size(); ++j) {
      Obj fo(fields[j], Where(ro.where(), "field", j, NameOf(fields[j])),
             {"name", "type", "offset", "size"});
      tl::Field& f = rec.fields.emplace_back();
      f.name = fo.Text("name");
      f.type = fo.Text("type");
      // Offsets and sizes are taken from the description as given; no layout is computed from the
      // field types here.
      f.offset = static_cast<std::uint32_t>(fo.Uint("offset", 0xFFFFFFFFu));
      f.size = static_cast<std::uint32_t>(fo.Uint("size", 0xFFFFFFFFu));
    }
    if (!recordNames.insert(ro.Str("name")).second)
      throw Error(ro.where() + ": a second record of that name");
    lib.records.push_back(std::move(rec));
  }

  std::set<std::string> clsids;
  std::vector<json> coclasses = o.List("coclasses");
  for (std::size_t i = 0; i < coclasses.size(); ++i) {
    Obj co(coclasses[i], Where("library", "coclass", i, NameOf(coclasses[i])),
           {"name", "uuid", "helpstring", "flags", "interfaces"});
    tl::Coclass cls;
    cls.name = co.Text("name");
    cls.clsid = co.Guid("uuid");
    // A bit outside the kTypeFlag values, so it can pass through Flags with the real ones and be
    // removed before the flags are stored.
    constexpr WORD kNonCreatable = 0x8000;  // a word of the source only
    WORD flags = co.Flags("flags", {{"noncreatable", kNonCreatable},
                                    {"appobject", kTypeFlagAppObject},
                                    {"licensed", kTypeFlagLicensed},
                                    {"hidden", kTypeFlagHidden},
                                    {"control", kTypeFlagControl}});
    // Inverts the sense of the word. ["hidden"] gives 0x10 and is stored as 0x12, with
    // kTypeFlagCanCreate added; ["noncreatable", "hidden"] gives 0x8010 and is stored as 0x10.
    cls.flags = (flags & kNonCreatable) ? static_cast<WORD>(flags & ~kNonCreatable)
                                        : static_cast<WORD>(flags | kTypeFlagCanCreate);
    cls.help = co.Text("helpstring", "");
    std::vector<json> impls = co.List("interfaces");
    for (std::size_t j = 0; j < impls.size(); ++j) {
      Obj im(impls[j], Where(co.where(), "interface", j, NameOf(impls[j])),
             {"name", "uuid", "default", "source", "restricted"});
      tl::Implemented& impl = cls.interfaces.emplace_back();
      // Equal means both keys or neither, and both cases are errors; past this line exactly one is
      // present.
      if (im.has("name") == im.has("uuid"))
        throw Error(im.where() + ": give either \"name\" or \"uuid\"");
      if (im.has("name")) {
        auto it = known.interfaceByName.find(im.Str("name"));
        if (it == known.interfaceByName.end())
          throw Error(im.where() + ": no interface of that name in the library");
        impl.iid = lib.interfaces[it->second].iid;
      } else {
        // An IID given directly is not looked up, so it may belong to an interface outside this
        // library.
        impl.iid = im.Guid("uuid");
      }
      impl.flags = static_cast<WORD>((im.Bool("default") ? kImplDefault : 0) |
                                     (im.Bool("source") ? kImplSource : 0) |
                                     (im.Bool("restricted") ? kImplRestricted : 0));
    }
    // The canonical GUID text is the key, so two spellings of one CLSID that differ only in letter
    // case still collide.
    if (!clsids.insert(platform::GuidToUtf8(cls.clsid)).second)
      throw Error(co.where() + ": a second coclass with that CLSID");
    lib.coclasses.push_back(std::move(cls));
  }

  // Runs once on the finished library, before anything is encoded. Check reports through its
  // return value, where an empty string means no problem, so the text has to be turned into an
  // Error here.
  if (std::string problem = tl::Check(lib); !problem.empty()) throw Error(problem);
  return lib;
}


}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: orb_typelib_compile <input.json> <output>\n";
    return 1;
  }
  const std::string input = argv[1], output = argv[2];
  try {
    std::ifstream in(input, std::ios::binary);
    if (!in) throw Error("cannot open the file");
    json root;
    // The inner handler only adds the words that mark a syntax error. Errors from ReadLibrary skip
    // it and reach the outer handler with their own location text.
    try {
      root = json::parse(in);
    } catch (const json::exception& e) {
      throw Error(std::string("not valid JSON: ") + e.what());
    }
    // Reading, checking and encoding all finish before the output path is used, so a bad
    // description leaves an earlier output as it was. `bytes` must be a named object because the
    // string_view below only points into it.
    const std::vector<std::byte> bytes = tl::Encode(ReadLibrary(root));
    WriteAtomically(output, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  } catch (const std::exception& e) {
    // One handler serves Error and library exceptions alike, so each failure gives one message
    // with the input path and status 1, which a build can test.
    std::cerr << "orb_typelib_compile: " << input << ": " << e.what() << "\n";
    return 1;
  }
  return 0;
}
