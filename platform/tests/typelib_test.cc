// Type libraries: the compiled fixture library, its registration, and the reader against
// truncated and garbled data built by the documented layout.
#include "platform/typelib.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/guid.h"
#include "platform/module.h"
#include "platform/owners.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "test_server.h"

namespace {

// Both paths are set by the build. The module carries the library as a resource and the other file
// is the library by itself; the tests expect the same content from both.
const std::string kServer = ORB_TEST_SERVER_PATH;
const std::string kCompiled = ORB_TEST_TYPELIB_PATH;

// Returns an empty vector when the file cannot be opened, so a wrong path shows up later as a
// failed load.
std::vector<std::uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Copies the name out before the Bstr frees it. A failed call is reported but does not stop the
// test.
std::u16string Doc(ITypeInfo* info, MEMBERID memid) {
  platform::Bstr name;
  EXPECT_EQ(info->GetDocumentation(memid, name.put(), nullptr), S_OK);
  return std::u16string(name.str());
}

// `param` counts parameters from 0. With -1 it asks for a method's return type, or for the type of
// a record's field.
std::u16string TypeOf(ITypeInfo* info, MEMBERID memid, INT param) {
  platform::Bstr type;
  EXPECT_EQ(info->GetMemberType(memid, param, type.put()), S_OK);
  return std::u16string(type.str());
}

// Returns an empty pointer on failure, so callers must check it before use.
platform::ComPtr<ITypeInfo> InfoOf(ITypeLib* lib, REFGUID guid) {
  platform::ComPtr<ITypeInfo> info;
  EXPECT_EQ(lib->GetTypeInfoOfGuid(guid, info.put()), S_OK);
  return info;
}

// The checks of the fixture library's content, whichever way it was loaded.
void ExpectFixtureLibrary(ITypeLib* lib) {
  std::optional<TLIBATTR> attr = platform::GetLibAttrCopy(lib);
  // ASSERT returns from this function only, so the calling test goes on after a failure here.
  ASSERT_TRUE(attr);
  EXPECT_EQ(attr->guid, LIBID_OrbTestLib);
  EXPECT_EQ(attr->lcid, 0u);
  EXPECT_EQ(attr->syskind, SYS_WIN32);
  EXPECT_EQ(attr->wMajorVerNum, 1);
  EXPECT_EQ(attr->wMinorVerNum, 2);
  EXPECT_EQ(attr->wLibFlags, LIBFLAG_FHASDISKIMAGE);

  platform::Bstr name, help;
  // Member -1 stands for the library itself and not for one of its types.
  ASSERT_EQ(lib->GetDocumentation(-1, name.put(), help.put()), S_OK);
  EXPECT_EQ(name.str(), u"OrbTestLib");
  EXPECT_EQ(help.str(), u"OrbTest 1.2 Type Library");

  // Interfaces, then records, then coclasses.
  ASSERT_EQ(lib->GetTypeInfoCount(), 6u);
  const TYPEKIND kinds[] = {TKIND_INTERFACE, TKIND_INTERFACE, TKIND_INTERFACE,
                            TKIND_INTERFACE, TKIND_RECORD,    TKIND_COCLASS};
  for (UINT i = 0; i < 6; ++i) {
    TYPEKIND kind{};
    EXPECT_EQ(lib->GetTypeInfoType(i, &kind), S_OK);
    EXPECT_EQ(kind, kinds[i]) << i;
  }
  TYPEKIND kind{};
  // Six types have indexes 0 to 5, so 6 is the first one out of range.
  EXPECT_EQ(lib->GetTypeInfoType(6, &kind), TYPE_E_ELEMENTNOTFOUND);
  platform::ComPtr<ITypeInfo> none;
  EXPECT_EQ(lib->GetTypeInfo(6, none.put()), TYPE_E_ELEMENTNOTFOUND);
  EXPECT_EQ(lib->GetTypeInfoOfGuid(GUID_NULL, none.put()), TYPE_E_ELEMENTNOTFOUND);
  EXPECT_FALSE(none);

  // ICounter: slots from 3, parameters with their names, types and directions.
  platform::ComPtr<ITypeInfo> counter = InfoOf(lib, IID_ICounter);
  ASSERT_TRUE(counter);
  TYPEATTR* ta = nullptr;
  // The structure belongs to the type info and goes back through ReleaseTypeAttr on the same
  // object. The function and variable descriptions below follow the same rule.
  ASSERT_EQ(counter->GetTypeAttr(&ta), S_OK);
  EXPECT_EQ(ta->typekind, TKIND_INTERFACE);
  EXPECT_EQ(ta->guid, IID_ICounter);
  // Counts the interface's own methods; the three inherited from IUnknown are left out.
  EXPECT_EQ(ta->cFuncs, 2);
  EXPECT_EQ(ta->cImplTypes, 1);
  EXPECT_EQ(ta->wTypeFlags, TYPEFLAG_FOLEAUTOMATION);
  counter->ReleaseTypeAttr(ta);
  GUID parent{};
  EXPECT_EQ(counter->GetImplTypeGuid(0, &parent), S_OK);
  EXPECT_EQ(parent, IID_IUnknown);
  EXPECT_EQ(Doc(counter.get(), MEMBERID_NIL), u"ICounter");

  FUNCDESC* fd = nullptr;
  ASSERT_EQ(counter->GetFuncDesc(1, &fd), S_OK);
  // The three IUnknown methods fill slots 0 to 2, so the method at index 1 is in slot 3 + 1 = 4.
  EXPECT_EQ(fd->wSlot, 4);
  ASSERT_EQ(fd->cParams, 3);
  EXPECT_EQ(fd->lprgwParamFlags[0], PARAMFLAG_FIN);
  EXPECT_EQ(fd->lprgwParamFlags[1], PARAMFLAG_FIN);
  EXPECT_EQ(fd->lprgwParamFlags[2], PARAMFLAG_NONE);
  counter->ReleaseFuncDesc(fd);
  ASSERT_EQ(counter->GetFuncDesc(0, &fd), S_OK);
  EXPECT_EQ(fd->wSlot, 3);
  EXPECT_EQ(fd->lprgwParamFlags[0], PARAMFLAG_FOUT | PARAMFLAG_FRETVAL);
  counter->ReleaseFuncDesc(fd);
  EXPECT_EQ(counter->GetFuncDesc(2, &fd), TYPE_E_ELEMENTNOTFOUND);
  // `fd` still held the released description before the failed call, so null here shows that the
  // call cleared it.
  EXPECT_EQ(fd, nullptr);

  BSTR names[4] = {};
  UINT count = 0;
  // The method's name comes first and its parameters follow, so three parameters give four names.
  ASSERT_EQ(counter->GetNames(1, names, 4, &count), S_OK);
  ASSERT_EQ(count, 4u);
  const char16_t* expected_names[] = {u"Add", u"lDelta", u"fTime", u"strNote"};
  for (UINT i = 0; i < count; ++i) {
    EXPECT_EQ(std::u16string(names[i]), expected_names[i]);
    // The caller owns the returned strings and must free each one.
    SysFreeString(names[i]);
  }
  // Too little room is not an error: two names are written and `count` says so, hence two strings
  // to free.
  ASSERT_EQ(counter->GetNames(1, names, 2, &count), S_OK);  // cut to the room given
  EXPECT_EQ(count, 2u);
  SysFreeString(names[0]);
  SysFreeString(names[1]);
  EXPECT_EQ(TypeOf(counter.get(), 1, 1), u"_FILETIME");
  EXPECT_EQ(TypeOf(counter.get(), 1, -1), u"HRESULT");
  EXPECT_EQ(TypeOf(counter.get(), 0, 0), u"long*");
  platform::Bstr type;
  // The method has three parameters, 0 to 2, so 3 is out of range.
  EXPECT_EQ(counter->GetMemberType(1, 3, type.put()), TYPE_E_ELEMENTNOTFOUND);
  platform::Bstr doc;
  // Either output may be null when the caller does not want it; here the name is left out.
  EXPECT_EQ(counter->GetDocumentation(0, nullptr, doc.put()), S_OK);
  EXPECT_EQ(doc.str(), u"method Increment");

  // ICounter2's methods continue after its parent's.
  platform::ComPtr<ITypeInfo> counter2 = InfoOf(lib, IID_ICounter2);
  ASSERT_TRUE(counter2);
  EXPECT_EQ(counter2->GetImplTypeGuid(0, &parent), S_OK);
  EXPECT_EQ(parent, IID_ICounter);
  ASSERT_EQ(counter2->GetFuncDesc(0, &fd), S_OK);
  // The parent ends at slot 4 (3 for IUnknown plus 2 methods), so the first method here is in slot
  // 5.
  EXPECT_EQ(fd->wSlot, 5);
  EXPECT_EQ(fd->cParams, 0);
  counter2->ReleaseFuncDesc(fd);

  // The record's fields.
  platform::ComPtr<ITypeInfo> record;
  // Fetched by index because the record has no GUID to look it up by; four interfaces come before
  // it.
  ASSERT_EQ(lib->GetTypeInfo(4, record.put()), S_OK);
  ASSERT_EQ(record->GetTypeAttr(&ta), S_OK);
  EXPECT_EQ(ta->typekind, TKIND_RECORD);
  EXPECT_EQ(ta->cVars, 2);
  EXPECT_EQ(ta->cbSizeInstance, 8u);
  record->ReleaseTypeAttr(ta);
  VARDESC* vd = nullptr;
  ASSERT_EQ(record->GetVarDesc(1, &vd), S_OK);
  // The second of two 4-byte fields, which is why the offset is 4 and the whole record 8 bytes.
  EXPECT_EQ(vd->oInst, 4u);
  EXPECT_EQ(vd->cbSize, 4u);
  record->ReleaseVarDesc(vd);
  EXPECT_EQ(Doc(record.get(), 1), u"dwHighDateTime");
  EXPECT_EQ(TypeOf(record.get(), 1, -1), u"unsigned long");
  EXPECT_EQ(record->GetFuncDesc(0, &fd), TYPE_E_ELEMENTNOTFOUND);

  // The coclass and its interfaces.
  platform::ComPtr<ITypeInfo> coclass = InfoOf(lib, CLSID_Counter);
  ASSERT_TRUE(coclass);
  ASSERT_EQ(coclass->GetTypeAttr(&ta), S_OK);
  EXPECT_EQ(ta->typekind, TKIND_COCLASS);
  EXPECT_EQ(ta->cImplTypes, 2);
  EXPECT_EQ(ta->wTypeFlags, TYPEFLAG_FCANCREATE);
  coclass->ReleaseTypeAttr(ta);
  INT impl_flags = 0;
  GUID iid{};
  EXPECT_EQ(coclass->GetImplTypeGuid(1, &iid), S_OK);
  // The second interface is the event source. Both carry the default flag, one as the default
  // interface and one as the default source.
  EXPECT_EQ(iid, IID_ICounterEvents);
  EXPECT_EQ(coclass->GetImplTypeFlags(1, &impl_flags), S_OK);
  EXPECT_EQ(impl_flags, IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE);
  EXPECT_EQ(coclass->GetImplTypeFlags(0, &impl_flags), S_OK);
  EXPECT_EQ(impl_flags, IMPLTYPEFLAG_FDEFAULT);
  EXPECT_EQ(coclass->GetImplTypeFlags(2, &impl_flags), TYPE_E_ELEMENTNOTFOUND);

  platform::ComPtr<ITypeLib> container;
  UINT index = 0;
  EXPECT_EQ(coclass->GetContainingTypeLib(container.put(), &index), S_OK);
  // The type info leads back to the very library object it came from. Index 5 follows from four
  // interfaces and one record ahead of it.
  EXPECT_EQ(container.get(), lib);
  EXPECT_EQ(index, 5u);
}

TEST(TypeLibTest, LoadsTheCompiledLibraryEveryWay) {
  {
    SCOPED_TRACE("binary file");
    platform::ComPtr<ITypeLib> lib;
    ASSERT_EQ(LoadTypeLib(platform::Utf8ToUtf16(kCompiled).c_str(), lib.put()), S_OK);
    ExpectFixtureLibrary(lib.get());
  }
  {
    SCOPED_TRACE("module file");
    platform::ComPtr<ITypeLib> lib;
    ASSERT_EQ(LoadTypeLib(platform::Utf8ToUtf16(kServer).c_str(), lib.put()), S_OK);
    ExpectFixtureLibrary(lib.get());
  }
  {
    SCOPED_TRACE("loaded module; the library outlives the module");
    platform::ComPtr<ITypeLib> lib;
    {
      // Lives just in this inner block, so the module handle is released before the content is
      // checked below.
      platform::Module server(LoadLibraryA(kServer.c_str()));
      ASSERT_TRUE(server);
      ASSERT_EQ(LoadTypeLibFromModule(server.get(), 1, lib.put()), S_OK);
      // A non-null dummy, so the null check after the failed load proves that the output was
      // written.
      ITypeLib* none = reinterpret_cast<ITypeLib*>(1);
      EXPECT_EQ(LoadTypeLibFromModule(server.get(), 2, &none), TYPE_E_CANTLOADLIBRARY);
      EXPECT_EQ(none, nullptr);
    }
    ExpectFixtureLibrary(lib.get());
  }
  {
    SCOPED_TRACE("memory");
    std::vector<std::uint8_t> bytes = ReadFile(kCompiled);
    platform::ComPtr<ITypeLib> lib;
    ASSERT_EQ(LoadTypeLibFromMemory(bytes.data(), bytes.size(), lib.put()), S_OK);
    std::fill(bytes.begin(), bytes.end(), 0);  // the library keeps its own copy
    ExpectFixtureLibrary(lib.get());
  }
}

TEST(TypeLibTest, LoadFailures) {
  // The process id keeps test runs on the same machine from sharing the file.
  std::filesystem::path text =
      std::filesystem::temp_directory_path() / ("orb_typelib_text_" + std::to_string(getpid()));
  { std::ofstream(text) << "neither a type library nor a module"; }
  struct Case {
    const char* what;
    std::u16string path;
    HRESULT expected;
  } cases[] = {
      {"missing file", u"/nonexistent/lib.otlb", TYPE_E_CANTLOADLIBRARY},
      {"other file", platform::Utf8ToUtf16(text.string()), TYPE_E_CANTLOADLIBRARY},
      {"folder", u"/", TYPE_E_CANTLOADLIBRARY},
      {"module without the resource", platform::Utf8ToUtf16(ORB_TEST_PLAIN_PATH),
       TYPE_E_CANTLOADLIBRARY},
      {"empty path", u"", E_INVALIDARG},
  };
  for (const Case& c : cases) {
    // Starts as a dummy address to show that a failed load sets the output to null and does not
    // leave it alone.
    ITypeLib* lib = reinterpret_cast<ITypeLib*>(1);
    EXPECT_EQ(LoadTypeLib(c.path.c_str(), &lib), c.expected) << c.what;
    EXPECT_EQ(lib, nullptr) << c.what;
  }
  std::filesystem::remove(text);
  EXPECT_EQ(LoadTypeLib(u"x", nullptr), E_POINTER);
  ITypeLib* lib = nullptr;
  // A null buffer is refused for its address, before the claimed 4 bytes are read.
  EXPECT_EQ(LoadTypeLibFromMemory(nullptr, 4, &lib), E_INVALIDARG);
}

// ---------------------------------------------------------------------------------------
// The reader against hostile data. The builder writes the layout documented in typelib.h and
// remembers where each count lies.

class Builder {
 public:
  // Writes the low byte first whatever the host's byte order, so 0x0102 becomes 02 01.
  void U16(std::uint16_t v) {
    bytes.push_back(static_cast<std::uint8_t>(v));
    bytes.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  void U32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  // Notes the offset before writing the value, so a test can later overwrite exactly this field.
  void Count(std::uint32_t v) {
    counts.push_back(bytes.size());
    U32(v);
  }
  // The first three parts are numbers and go low byte first; the last eight bytes are copied as
  // they stand.
  void Guid(const GUID& g) {
    U32(g.Data1);
    U16(g.Data2);
    U16(g.Data3);
    bytes.insert(bytes.end(), g.Data4, g.Data4 + 8);
  }
  // The length is in UTF-16 units, not bytes, and no terminator follows. An empty string is just a
  // count of 0.
  void Str(std::u16string_view s) {
    Count(static_cast<std::uint32_t>(s.size()));
    for (char16_t c : s) U16(c);
  }
  // Patches the header's body size to the current length.
  std::vector<std::uint8_t> Finish() const {
    // Works on a copy and leaves the builder unchanged. The size sits at offset 8 and excludes the
    // 12 header bytes, so an image of 300 bytes stores 288.
    std::vector<std::uint8_t> out = bytes;
    std::uint32_t body = static_cast<std::uint32_t>(out.size() - 12);
    for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<std::uint8_t>(body >> (8 * i));
    return out;
  }

  std::vector<std::uint8_t> bytes;
  std::vector<std::size_t> counts;  // offsets of every length and count field
};

// A finished image with the offsets that the damage tests need. They count from the start of the
// image, header included, so they can index `bytes` directly.
struct Built {
  std::vector<std::uint8_t> bytes;
  std::vector<std::size_t> counts;
  std::size_t record_size_at;
};

// A library of version `major`.0 with one oleautomation interface (ICounter) of one method
// with one parameter, one record with one field, and one coclass with one interface.
Built BuildLibrary(std::uint16_t major, std::uint32_t syskind = SYS_WIN32) {
  // The order of the calls is the file format, so moving or dropping one shifts everything after
  // it. Fields written with Count or Str become targets of the wrong-count test.
  Builder b;
  b.bytes = {'O', 'T', 'L', 'B'};
  b.U16(1);
  b.U16(0);
  // Holds the place of the body size until Finish fills it in. It is written with U32, so the
  // wrong-count test leaves it alone.
  b.U32(0);
  b.Str(u"BuiltLib");
  b.Guid(LIBID_OrbTestLib);
  b.U16(major);
  b.U16(0);
  b.U32(0);
  b.U32(syskind);
  b.U16(0);
  b.Str(u"Built library");
  b.Count(1);  // interfaces
  b.Str(u"ICounter");
  b.Guid(IID_ICounter);
  b.Guid(IID_IUnknown);
  b.U16(TYPEFLAG_FOLEAUTOMATION);
  b.Str(u"");
  b.U16(3);
  b.Count(1);  // methods
  b.Str(u"Increment");
  b.Str(u"");
  b.Str(u"HRESULT");
  b.Count(1);  // parameters
  b.Str(u"plValue");
  b.Str(u"long*");
  b.U16(PARAMFLAG_FOUT | PARAMFLAG_FRETVAL);
  b.Count(1);  // records
  b.Str(u"R");
  b.Str(u"");
  // Taken just before the size is written, so it points at the size's low byte.
  std::size_t record_size_at = b.bytes.size();
  b.U32(4);
  b.Count(1);  // fields
  b.Str(u"f");
  b.Str(u"long");
  // Offset 0 and size 4 fill the 4-byte record exactly, so lowering the record's size to 3 is
  // enough to make the field stick out.
  b.U32(0);
  b.U32(4);
  b.Count(1);  // coclasses
  b.Str(u"C");
  b.Guid(CLSID_Counter);
  b.U16(TYPEFLAG_FCANCREATE);
  b.Str(u"");
  b.Count(1);  // implemented interfaces
  b.Guid(IID_ICounter);
  b.U16(IMPLTYPEFLAG_FDEFAULT);
  return {b.Finish(), b.counts, record_size_at};
}

// Used for good and damaged images alike. It also checks that a library comes back exactly when
// the call succeeds; on failure `out` receives an empty pointer.
HRESULT Load(const std::vector<std::uint8_t>& bytes, platform::ComPtr<ITypeLib>* out = nullptr) {
  platform::ComPtr<ITypeLib> lib;
  HRESULT hr = LoadTypeLibFromMemory(bytes.data(), bytes.size(), lib.put());
  EXPECT_EQ(SUCCEEDED(hr), static_cast<bool>(lib));
  if (out) *out = lib;
  return hr;
}

// Overwrites four bytes, low byte first, without growing the vector, so `at + 3` must lie inside
// it.
void PutU32At(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
// Reads back what PutU32At or the builder wrote.
std::uint32_t U32At(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= std::uint32_t{bytes[at + i]} << (8 * i);
  return v;
}

TEST(TypeLibReaderTest, ReadsTheDocumentedLayout) {
  platform::ComPtr<ITypeLib> lib;
  ASSERT_EQ(Load(BuildLibrary(3).bytes, &lib), S_OK);
  std::optional<TLIBATTR> attr = platform::GetLibAttrCopy(lib.get());
  ASSERT_TRUE(attr);
  EXPECT_EQ(attr->wMajorVerNum, 3);
  // One interface, one record and one coclass.
  EXPECT_EQ(lib->GetTypeInfoCount(), 3u);
  platform::ComPtr<ITypeInfo> info = InfoOf(lib.get(), IID_ICounter);
  ASSERT_TRUE(info);
  EXPECT_EQ(Doc(info.get(), 0), u"Increment");
  EXPECT_EQ(TypeOf(info.get(), 0, 0), u"long*");
}

TEST(TypeLibReaderTest, RejectsEveryTruncation) {
  std::vector<std::uint8_t> full = BuildLibrary(1).bytes;
  // Stops one byte short of the full image, which is the one length that must load.
  for (std::size_t n = 0; n < full.size(); ++n) {
    std::vector<std::uint8_t> cut;
    cut.reserve(full.size());  // a real address also for the empty prefix
    cut.assign(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
    // The header still promises the full body, so comparing sizes is enough to refuse this one.
    EXPECT_EQ(Load(cut), TYPE_E_INVDATAREAD) << "prefix " << n;
    // With the header's size made to agree, the parser itself must find the end.
    if (n >= 12) {
      // A prefix of 20 bytes now claims a body of 8, which is true, so the size check passes and
      // the parser runs into the end. Below 12 bytes there is no whole size field to patch.
      PutU32At(cut, 8, static_cast<std::uint32_t>(n - 12));
      EXPECT_EQ(Load(cut), TYPE_E_INVDATAREAD) << "prefix " << n << " with its size";
    }
  }
}

TEST(TypeLibReaderTest, RejectsEveryWrongCount) {
  Built built = BuildLibrary(1);
  for (std::size_t at : built.counts) {
    std::uint32_t count = U32At(built.bytes, at);
    // Neighbours of the true count shift what follows, while the large values ask for more than
    // the image holds. 0x80000000 UTF-16 units doubled to bytes would wrap to 0 in 32 bits. For a
    // count of 0, `count - 1` wraps to 0xFFFFFFFF and repeats a case harmlessly.
    for (std::uint32_t wrong : {count + 1, count - 1, 0xFFFFFFFFu, 0x80000000u, 0x10000u}) {
      if (wrong == count) continue;
      std::vector<std::uint8_t> bytes = built.bytes;
      PutU32At(bytes, at, wrong);
      EXPECT_EQ(Load(bytes), TYPE_E_INVDATAREAD) << "count at " << at << " = " << wrong;
    }
  }
}

TEST(TypeLibReaderTest, RejectsBadHeadersAndValues) {
  Built built = BuildLibrary(1);
  // Returns a fresh copy with one byte changed, so the cases do not add up.
  auto with = [&](std::size_t at, std::uint8_t value) {
    std::vector<std::uint8_t> bytes = built.bytes;
    bytes[at] = value;
    return bytes;
  };
  std::vector<std::uint8_t> longer = built.bytes;
  // `longer` keeps the old size in its header and fails on the mismatch. `trailing` gets a
  // matching size, so the parser must notice the byte it did not use.
  longer.push_back(0);
  std::vector<std::uint8_t> trailing = longer;
  PutU32At(trailing, 8, static_cast<std::uint32_t>(trailing.size() - 12));

  // The library name's first character becomes NUL.
  std::size_t name_at = built.counts[0] + 4;

  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
  } cases[] = {
      {"magic", with(0, 'X')},
      {"format version", with(4, 2)},
      {"reserved word", with(6, 1)},
      {"body size too large", with(8, static_cast<std::uint8_t>(built.bytes[8] + 1))},
      {"one byte more than the size says", longer},
      {"trailing byte", trailing},
      {"NUL in a name", with(name_at, 0)},
      {"field outside its record", with(built.record_size_at, 3)},
      {"system kind", BuildLibrary(1, 4).bytes},
  };
  for (const Case& c : cases) EXPECT_EQ(Load(c.bytes), TYPE_E_INVDATAREAD) << c.what;
}

// Every single-byte change either loads or is rejected; none may read out of bounds (the
// sanitizer builds run this too).
TEST(TypeLibReaderTest, SurvivesEverySingleByteGarble) {
  std::vector<std::uint8_t> original = BuildLibrary(1).bytes;
  for (std::size_t at = 0; at < original.size(); ++at) {
    // Flips the lowest bit, the highest bit and the whole byte. XOR with a non-zero value changes
    // the byte, so no round loads the original.
    for (std::uint8_t x : {0x01, 0x80, 0xFF}) {
      std::vector<std::uint8_t> bytes = original;
      bytes[at] = static_cast<std::uint8_t>(bytes[at] ^ x);
      HRESULT hr = Load(bytes);
      EXPECT_TRUE(hr == S_OK || hr == TYPE_E_INVDATAREAD) << at;
    }
  }
}

// ---------------------------------------------------------------------------------------
// Registration

class TypeLibRegistrationTest : public ::testing::Test {
 protected:
  // Gives each test a registry folder of its own, named after the process and the test, and then
  // loads the compiled library. The registry has to be redirected before a test registers
  // something.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("orb_typelib_test_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run that did not finish may have left under the same name.
    std::filesystem::remove_all(dir_);
    ASSERT_EQ(PlatformRegistrySetDirectory(dir_.c_str()), ERROR_SUCCESS);
    ASSERT_EQ(LoadTypeLib(platform::Utf8ToUtf16(kCompiled).c_str(), lib_.put()), S_OK);
  }
  void TearDown() override {
    // Takes the registry off the folder before the folder is deleted.
    PlatformRegistrySetDirectory(nullptr);
    std::filesystem::remove_all(dir_);
  }

  // Gives nullopt when the value cannot be read. An empty value name means the key's default
  // value.
  static std::optional<std::u16string> Read(const std::u16string& key,
                                            const std::u16string& value = u"") {
    return platform::RegReadString(HKEY_CLASSES_ROOT, key, value);
  }
  // Tells whether the key can be opened, with or without values in it.
  static bool Exists(const std::u16string& key) {
    platform::RegKey k;
    return RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, k.put()) == ERROR_SUCCESS;
  }

  std::filesystem::path dir_;
  platform::ComPtr<ITypeLib> lib_;
  // This and the next two members build on each other and are initialised in the order declared,
  // so they must stay in this order.
  const std::u16string libid_ = platform::GuidToString(LIBID_OrbTestLib);
  const std::u16string lib_key_ = u"TypeLib\\" + libid_;
  const std::u16string version_key_ = lib_key_ + u"\\1.2";
};

TEST_F(TypeLibRegistrationTest, RegistersAndUnregisters) {
  ASSERT_EQ(RegisterTypeLib(lib_.get(), u"/opt/orb/liborbtest.so", u"/opt/orb"), S_OK);
  EXPECT_EQ(Read(version_key_), u"OrbTest 1.2 Type Library");
  // Below the version come the LCID, here 0, and the system kind, so one version can hold several
  // files.
  EXPECT_EQ(Read(version_key_ + u"\\0\\win32"), u"/opt/orb/liborbtest.so");
  // The library's flags as text; 8 is LIBFLAG_FHASDISKIMAGE.
  EXPECT_EQ(Read(version_key_ + u"\\FLAGS"), u"8");
  EXPECT_EQ(Read(version_key_ + u"\\HELPDIR"), u"/opt/orb");

  for (REFIID iid : {IID_ICounter, IID_ICounter2, IID_ICounterEvents}) {
    std::u16string key = u"Interface\\" + platform::GuidToString(iid);
    SCOPED_TRACE(platform::Utf16ToUtf8(key));
    EXPECT_TRUE(Read(key));
    EXPECT_EQ(Read(key + u"\\ProxyStubClsid32"), u"{00020424-0000-0000-C000-000000000046}");
    EXPECT_EQ(Read(key + u"\\TypeLib"), libid_);
    EXPECT_EQ(Read(key + u"\\TypeLib", u"Version"), u"1.2");
  }
  EXPECT_EQ(Read(u"Interface\\" + platform::GuidToString(IID_ICounter)), u"ICounter");
  // Not marked for Automation marshalling: not registered.
  EXPECT_FALSE(Exists(u"Interface\\" + platform::GuidToString(IID_IInternal)));

  // An interface of another library is left alone.
  constexpr IID kForeign = platform::MakeGuid("{99999999-1111-2222-3333-444444444444}");
  std::u16string foreign_key = u"Interface\\" + platform::GuidToString(kForeign) + u"\\TypeLib";
  {
    platform::RegKey k;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, foreign_key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, k.put(), nullptr),
              ERROR_SUCCESS);
    std::u16string other = u"{88888888-1111-2222-3333-444444444444}";
    // The size is in bytes and includes the NUL: 38 characters give (38 + 1) * 2 = 78.
    ASSERT_EQ(
        RegSetValueExW(k.get(), nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(other.c_str()),
                       static_cast<DWORD>((other.size() + 1) * 2)),
        ERROR_SUCCESS);
  }

  ASSERT_EQ(UnRegisterTypeLib(LIBID_OrbTestLib, 1, 2, 0, SYS_WIN32), S_OK);
  // This was the library's one version, so the key above it goes as well.
  EXPECT_FALSE(Exists(lib_key_));
  for (REFIID iid : {IID_ICounter, IID_ICounter2, IID_ICounterEvents})
    EXPECT_FALSE(Exists(u"Interface\\" + platform::GuidToString(iid)));
  // Kept because its TypeLib value names another library; unregistering must compare that value
  // before it deletes an interface.
  EXPECT_TRUE(Exists(foreign_key));
  EXPECT_TRUE(Exists(u"TypeLib"));

  // A second call finds nothing and says so.
  EXPECT_EQ(UnRegisterTypeLib(LIBID_OrbTestLib, 1, 2, 0, SYS_WIN32), TYPE_E_LIBNOTREGISTERED);
}

TEST_F(TypeLibRegistrationTest, UnregisteringOneVersionKeepsTheOther) {
  platform::ComPtr<ITypeLib> v3;
  // Has the same library GUID as the fixture but version 3.0, and describes ICounter alone of the
  // interfaces.
  ASSERT_EQ(Load(BuildLibrary(3).bytes, &v3), S_OK);
  ASSERT_EQ(RegisterTypeLib(lib_.get(), u"/opt/orb/v1.so", nullptr), S_OK);
  // Version 3.0 takes over ICounter's registration; ICounter2 stays with 1.2.
  ASSERT_EQ(RegisterTypeLib(v3.get(), u"/opt/orb/v3.so", nullptr), S_OK);
  // Registered with a null help folder, so no HELPDIR key is written.
  EXPECT_FALSE(Exists(version_key_ + u"\\HELPDIR"));

  ASSERT_EQ(UnRegisterTypeLib(LIBID_OrbTestLib, 1, 2, 0, SYS_WIN32), S_OK);
  EXPECT_FALSE(Exists(version_key_));
  EXPECT_EQ(Read(lib_key_ + u"\\3.0\\0\\win32"), u"/opt/orb/v3.so");
  std::u16string counter = u"Interface\\" + platform::GuidToString(IID_ICounter);
  // ICounter now names 3.0 as its version, so removing 1.2 must leave it. ICounter2 still named
  // 1.2 and goes.
  EXPECT_EQ(Read(counter + u"\\TypeLib", u"Version"), u"3.0");
  EXPECT_FALSE(Exists(u"Interface\\" + platform::GuidToString(IID_ICounter2)));

  // A version stays while another LCID of it is registered.
  ASSERT_EQ(RegisterTypeLib(v3.get(), u"/opt/orb/v3.so", nullptr), S_OK);
  {
    // Written by hand to stand for the same version registered under a second LCID.
    platform::RegKey k;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, (lib_key_ + u"\\3.0\\409\\win32").c_str(), 0,
                              nullptr, 0, KEY_ALL_ACCESS, nullptr, k.put(), nullptr),
              ERROR_SUCCESS);
  }
  ASSERT_EQ(UnRegisterTypeLib(LIBID_OrbTestLib, 3, 0, 0, SYS_WIN32), S_OK);
  EXPECT_FALSE(Exists(lib_key_ + u"\\3.0\\0"));
  EXPECT_TRUE(Exists(lib_key_ + u"\\3.0\\409\\win32"));
  // The interface stays as long as something of version 3.0 is registered, here the 409 entry.
  EXPECT_TRUE(Exists(counter));

  // Version 3.0 still exists, but not for LCID 0 and this system kind, so there is nothing to
  // remove.
  EXPECT_EQ(UnRegisterTypeLib(LIBID_OrbTestLib, 3, 0, 0, SYS_WIN64), TYPE_E_LIBNOTREGISTERED);
  // Both the library and its path are required; the help folder may be null, as the calls above
  // show.
  EXPECT_EQ(RegisterTypeLib(nullptr, u"/x", nullptr), E_INVALIDARG);
  EXPECT_EQ(RegisterTypeLib(v3.get(), nullptr, nullptr), E_INVALIDARG);
}

}  // namespace
