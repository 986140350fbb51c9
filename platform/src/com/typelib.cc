// Loaded type libraries: immutable models behind ITypeLib and ITypeInfo.
#include "platform/typelib.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "platform/com_object.h"
#include "platform/module.h"
#include "platform/owners.h"
#include "platform/resource.h"
#include "platform/text.h"
#include "typelib_format.h"

namespace {

namespace tl = platform::typelib;

// Stores a copy of `text` in *out (a null `out` is skipped).
HRESULT PutText(const std::u16string& text, BSTR* out) {
  if (out == nullptr) return S_OK;
  *out = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  // An empty text still yields an allocated BSTR, so null can stand for lack of memory alone.
  return *out != nullptr ? S_OK : E_OUTOFMEMORY;
}

// Name and help string into two optional out pointers; on failure both are null.
HRESULT PutNameAndHelp(const std::u16string& name, const std::u16string& help, BSTR* pName,
                       BSTR* pHelp) {
  // Both are cleared before the first allocation: if the name fails, the help string is never
  // attempted, and the cleanup below would otherwise free whatever the caller's variable held.
  if (pName) *pName = nullptr;
  if (pHelp) *pHelp = nullptr;
  if (FAILED(PutText(name, pName)) || FAILED(PutText(help, pHelp))) {
    if (pName) SysFreeString(std::exchange(*pName, nullptr));
    if (pHelp) SysFreeString(std::exchange(*pHelp, nullptr));
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

// Shared by a library and its type infos; never changes after loading.
struct Model {
  tl::Library lib;
  // Type indexes run through the three groups in this order. With 3 interfaces, 2 records and 1
  // coclass, indexes 0 to 2 are interfaces, 3 and 4 records, and 5 the coclass.
  UINT count() const {
    return static_cast<UINT>(lib.interfaces.size() + lib.records.size() + lib.coclasses.size());
  }
};

class TypeLib;

// A view of one type in the shared model, chosen by index_. The kind of the type is not stored but
// worked out from the index by AsInterface, AsRecord and AsCoclass, and members that do not fit
// the kind are reported as not found. Descriptions are allocated per call and go back through the
// matching Release method.
class TypeInfo final : public platform::ComObject<TypeInfo, ITypeInfo> {
 public:
  TypeInfo(TypeLib* owner, std::shared_ptr<const Model> model, UINT index);

  HRESULT GetTypeAttr(TYPEATTR** ppTypeAttr) override {
    if (ppTypeAttr == nullptr) return E_POINTER;
    auto* attr = new (std::nothrow) TYPEATTR{};
    *ppTypeAttr = attr;
    if (attr == nullptr) return E_OUTOFMEMORY;
    attr->lcid = model_->lib.lcid;
    // Holds for interfaces and coclasses; a record replaces it with its own size below.
    attr->cbSizeInstance = sizeof(void*);
    if (const tl::Interface* itf = AsInterface()) {
      attr->guid = itf->iid;
      attr->typekind = TKIND_INTERFACE;
      attr->cFuncs = static_cast<WORD>(itf->methods.size());
      // An interface has at most one implemented type, its parent. GetImplTypeGuid and
      // GetImplTypeFlags apply the same GUID_NULL test, so the three must change together.
      attr->cImplTypes = itf->parent == GUID_NULL ? 0 : 1;
      attr->wTypeFlags = itf->flags;
    } else if (const tl::Record* rec = AsRecord()) {
      attr->guid = GUID_NULL;
      attr->typekind = TKIND_RECORD;
      attr->cVars = static_cast<WORD>(rec->fields.size());
      attr->cbSizeInstance = rec->size;
    } else {
      const tl::Coclass* co = AsCoclass();
      attr->guid = co->clsid;
      attr->typekind = TKIND_COCLASS;
      attr->cImplTypes = static_cast<WORD>(co->interfaces.size());
      attr->wTypeFlags = co->flags;
    }
    return S_OK;
  }
  void ReleaseTypeAttr(TYPEATTR* pTypeAttr) override { delete pTypeAttr; }

  HRESULT GetDocumentation(MEMBERID memid, BSTR* pName, BSTR* pHelp) override {
    // Tested before the member lookups, because this id means the type itself. Other ids are
    // zero-based positions among the methods of an interface or the fields of a record.
    if (memid == MEMBERID_NIL) return PutNameAndHelp(Name(), Help(), pName, pHelp);
    if (const tl::Method* m = Method(memid)) return PutNameAndHelp(m->name, m->help, pName, pHelp);
    // Fields carry no help string in the model, so the caller gets an empty one.
    if (const tl::Field* f = Field(memid)) return PutNameAndHelp(f->name, u"", pName, pHelp);
    if (pName) *pName = nullptr;
    if (pHelp) *pHelp = nullptr;
    return TYPE_E_ELEMENTNOTFOUND;
  }

  // The caller owns the result and returns it to ReleaseFuncDesc, which frees the flags array
  // along with the description. A record or coclass has no methods, so each index is not found
  // there.
  HRESULT GetFuncDesc(UINT index, FUNCDESC** ppFuncDesc) override {
    if (ppFuncDesc == nullptr) return E_POINTER;
    *ppFuncDesc = nullptr;
    // MEMBERID is signed, so a larger index would turn negative in the cast.
    const tl::Method* m = index <= 0x7FFFFFFF ? Method(static_cast<MEMBERID>(index)) : nullptr;
    if (m == nullptr) return TYPE_E_ELEMENTNOTFOUND;
    auto desc = std::unique_ptr<FUNCDESC>(new (std::nothrow) FUNCDESC{});
    // The array has one element more than there are parameters, and that last one is not filled;
    // readers must stop at cParams.
    auto flags = std::unique_ptr<USHORT[]>(new (std::nothrow) USHORT[m->params.size() + 1]);
    if (!desc || !flags) return E_OUTOFMEMORY;
    desc->memid = static_cast<MEMBERID>(index);
    // The slot counts on from the interface's first one: with firstSlot 3, method 2 has slot 5.
    // Method() returned non-null, so AsInterface() cannot be null here.
    desc->wSlot = static_cast<WORD>(AsInterface()->firstSlot + index);
    desc->cParams = static_cast<SHORT>(m->params.size());
    for (std::size_t i = 0; i < m->params.size(); ++i) flags[i] = m->params[i].flags;
    // Ownership passes to the caller only now that nothing can fail; until here an early return
    // frees both allocations.
    desc->lprgwParamFlags = flags.release();
    *ppFuncDesc = desc.release();
    return S_OK;
  }
  void ReleaseFuncDesc(FUNCDESC* pFuncDesc) override {
    if (pFuncDesc == nullptr) return;
    delete[] pFuncDesc->lprgwParamFlags;
    delete pFuncDesc;
  }

  // The record counterpart of GetFuncDesc: the index doubles as the member id, and the description
  // holds plain values, so a single delete releases it.
  HRESULT GetVarDesc(UINT index, VARDESC** ppVarDesc) override {
    if (ppVarDesc == nullptr) return E_POINTER;
    *ppVarDesc = nullptr;
    const tl::Field* f = index <= 0x7FFFFFFF ? Field(static_cast<MEMBERID>(index)) : nullptr;
    if (f == nullptr) return TYPE_E_ELEMENTNOTFOUND;
    auto* desc = new (std::nothrow) VARDESC{static_cast<MEMBERID>(index), f->offset, f->size};
    if (desc == nullptr) return E_OUTOFMEMORY;
    *ppVarDesc = desc;
    return S_OK;
  }
  void ReleaseVarDesc(VARDESC* pVarDesc) override { delete pVarDesc; }

  // Gives the method's name followed by its parameter names, or just the name of a field. The
  // caller owns the strings; *pcNames stays 0 unless the call succeeds.
  HRESULT GetNames(MEMBERID memid, BSTR* names, UINT cMaxNames, UINT* pcNames) override {
    if (pcNames == nullptr || (names == nullptr && cMaxNames > 0)) return E_POINTER;
    *pcNames = 0;
    std::vector<const std::u16string*> all;
    if (const tl::Method* m = Method(memid)) {
      all.push_back(&m->name);
      for (const tl::Param& p : m->params) all.push_back(&p.name);
    } else if (const tl::Field* f = Field(memid)) {
      all.push_back(&f->name);
    } else {
      return TYPE_E_ELEMENTNOTFOUND;
    }
    // A short array is not an error: a method with 3 parameters has 4 names, and with cMaxNames 2
    // the caller gets the method's name and the first parameter's.
    UINT n = static_cast<UINT>(std::min<std::size_t>(all.size(), cMaxNames));
    for (UINT i = 0; i < n; ++i) {
      if (FAILED(PutText(*all[i], &names[i]))) {
        // Entries before i were filled and are taken back; entry i was already set to null by
        // PutText.
        for (UINT j = 0; j < i; ++j) SysFreeString(std::exchange(names[j], nullptr));
        return E_OUTOFMEMORY;
      }
    }
    *pcNames = n;
    return S_OK;
  }

  // For a method, -1 selects the return type and 0 and up the parameters. A field has only -1.
  // Other combinations fall through to the error at the end.
  HRESULT GetMemberType(MEMBERID memid, INT param, BSTR* pType) override {
    if (pType == nullptr) return E_POINTER;
    *pType = nullptr;
    if (const tl::Method* m = Method(memid)) {
      if (param == -1) return PutText(m->returnType, pType);
      if (param >= 0 && static_cast<std::size_t>(param) < m->params.size())
        return PutText(m->params[static_cast<std::size_t>(param)].type, pType);
    } else if (const tl::Field* f = Field(memid); f != nullptr && param == -1) {
      return PutText(f->type, pType);
    }
    return TYPE_E_ELEMENTNOTFOUND;
  }

  // For an interface, index 0 is its parent, if it has one; for a coclass, the index selects from
  // its interface list. A record has no implemented types.
  HRESULT GetImplTypeGuid(UINT index, GUID* pGuid) override {
    if (pGuid == nullptr) return E_POINTER;
    const tl::Implemented* impl = Implemented(index);
    if (const tl::Interface* itf = AsInterface(); itf && index == 0 && itf->parent != GUID_NULL) {
      *pGuid = itf->parent;
      return S_OK;
    }
    if (impl == nullptr) return TYPE_E_ELEMENTNOTFOUND;
    *pGuid = impl->iid;
    return S_OK;
  }
  HRESULT GetImplTypeFlags(UINT index, INT* pFlags) override {
    if (pFlags == nullptr) return E_POINTER;
    // A parent has no flags in the model, so 0 is reported for it.
    if (const tl::Interface* itf = AsInterface(); itf && index == 0 && itf->parent != GUID_NULL) {
      *pFlags = 0;
      return S_OK;
    }
    const tl::Implemented* impl = Implemented(index);
    if (impl == nullptr) return TYPE_E_ELEMENTNOTFOUND;
    *pFlags = impl->flags;
    return S_OK;
  }

  HRESULT GetContainingTypeLib(ITypeLib** ppTLib, UINT* pIndex) override;

 private:
  // These three accessors split index_ in the order used by Model::count. For a valid index
  // exactly one of them returns non-null.
  const tl::Interface* AsInterface() const {
    return index_ < model_->lib.interfaces.size() ? &model_->lib.interfaces[index_] : nullptr;
  }
  const tl::Record* AsRecord() const {
    // For an interface this subtraction wraps to a huge value, so the AsInterface() test has to
    // stay in the condition below. With 3 interfaces, index 4 gives record 1.
    std::size_t i = index_ - model_->lib.interfaces.size();
    return !AsInterface() && i < model_->lib.records.size() ? &model_->lib.records[i] : nullptr;
  }
  const tl::Coclass* AsCoclass() const {
    // There is no upper bound test: what is neither interface nor record is taken as a coclass.
    // This relies on index_ being below count(), which TypeLib::GetTypeInfo checks before it
    // creates the object.
    std::size_t i = index_ - model_->lib.interfaces.size() - model_->lib.records.size();
    return !AsInterface() && !AsRecord() ? &model_->lib.coclasses[i] : nullptr;
  }
  const std::u16string& Name() const {
    if (auto* itf = AsInterface()) return itf->name;
    if (auto* rec = AsRecord()) return rec->name;
    return AsCoclass()->name;
  }
  const std::u16string& Help() const {
    if (auto* itf = AsInterface()) return itf->help;
    if (auto* rec = AsRecord()) return rec->help;
    return AsCoclass()->help;
  }
  // Null for a type that is not an interface as well as for an id out of range, so callers can try
  // Method and then Field without asking for the kind first.
  const tl::Method* Method(MEMBERID memid) const {
    const tl::Interface* itf = AsInterface();
    if (itf == nullptr || memid < 0 || static_cast<std::size_t>(memid) >= itf->methods.size())
      return nullptr;
    return &itf->methods[static_cast<std::size_t>(memid)];
  }
  const tl::Field* Field(MEMBERID memid) const {
    const tl::Record* rec = AsRecord();
    if (rec == nullptr || memid < 0 || static_cast<std::size_t>(memid) >= rec->fields.size())
      return nullptr;
    return &rec->fields[static_cast<std::size_t>(memid)];
  }
  const tl::Implemented* Implemented(UINT index) const {
    const tl::Coclass* co = AsCoclass();
    return co != nullptr && index < co->interfaces.size() ? &co->interfaces[index] : nullptr;
  }

  platform::ComPtr<ITypeLib> owner_;
  // Shared with the library object; the pointers and references the accessors return point into
  // it.
  std::shared_ptr<const Model> model_;
  UINT index_;
};

// Entry point to a loaded model. It keeps no list of type infos: GetTypeInfo makes a new object on
// each call, so two calls with the same index give two objects over the same data.
class TypeLib final : public platform::ComObject<TypeLib, ITypeLib> {
 public:
  explicit TypeLib(std::shared_ptr<const Model> model) : model_(std::move(model)) {}

  UINT GetTypeInfoCount() override { return model_->count(); }

  HRESULT GetTypeInfo(UINT index, ITypeInfo** ppTInfo) override {
    if (ppTInfo == nullptr) return E_POINTER;
    *ppTInfo = nullptr;
    if (index >= model_->count()) return TYPE_E_ELEMENTNOTFOUND;
    return platform::CreateComInstance<TypeInfo>(nullptr, IID_ITypeInfo,
                                                 reinterpret_cast<void**>(ppTInfo), this, model_,
                                                 index);
  }

  HRESULT GetTypeInfoType(UINT index, TYPEKIND* pTKind) override {
    if (pTKind == nullptr) return E_POINTER;
    const tl::Library& lib = model_->lib;
    if (index < lib.interfaces.size()) {
      *pTKind = TKIND_INTERFACE;
    } else if (index < lib.interfaces.size() + lib.records.size()) {
      *pTKind = TKIND_RECORD;
    } else if (index < model_->count()) {
      *pTKind = TKIND_COCLASS;
    } else {
      return TYPE_E_ELEMENTNOTFOUND;
    }
    return S_OK;
  }

  // Searches interfaces first, then coclasses, and the first match wins if an id occurs twice.
  // Records have no id in the model and cannot be found this way.
  HRESULT GetTypeInfoOfGuid(REFGUID guid, ITypeInfo** ppTInfo) override {
    if (ppTInfo == nullptr) return E_POINTER;
    *ppTInfo = nullptr;
    const tl::Library& lib = model_->lib;
    for (std::size_t i = 0; i < lib.interfaces.size(); ++i)
      if (lib.interfaces[i].iid == guid) return GetTypeInfo(static_cast<UINT>(i), ppTInfo);
    // Coclass positions must be shifted past both earlier groups: with 3 interfaces and 2 records,
    // coclass 0 is type index 5.
    std::size_t first_coclass = lib.interfaces.size() + lib.records.size();
    for (std::size_t i = 0; i < lib.coclasses.size(); ++i)
      if (lib.coclasses[i].clsid == guid)
        return GetTypeInfo(static_cast<UINT>(first_coclass + i), ppTInfo);
    return TYPE_E_ELEMENTNOTFOUND;
  }

  HRESULT GetLibAttr(TLIBATTR** ppTLibAttr) override {
    if (ppTLibAttr == nullptr) return E_POINTER;
    const tl::Library& lib = model_->lib;
    *ppTLibAttr = new (std::nothrow) TLIBATTR{
        lib.libid, lib.lcid, static_cast<SYSKIND>(lib.syskind), lib.major, lib.minor, lib.flags};
    return *ppTLibAttr != nullptr ? S_OK : E_OUTOFMEMORY;
  }
  void ReleaseTLibAttr(TLIBATTR* pTLibAttr) override { delete pTLibAttr; }

  // Index -1 means the library itself; other negative values are not found. For a type, the work
  // is left to a temporary TypeInfo.
  HRESULT GetDocumentation(INT index, BSTR* pName, BSTR* pHelp) override {
    if (index == -1) return PutNameAndHelp(model_->lib.name, model_->lib.help, pName, pHelp);
    platform::ComPtr<ITypeInfo> info;
    HRESULT hr =
        index >= 0 ? GetTypeInfo(static_cast<UINT>(index), info.put()) : TYPE_E_ELEMENTNOTFOUND;
    if (FAILED(hr)) {
      // GetTypeInfo failed before the out pointers were touched, so they are cleared here, as on
      // the other failure paths.
      if (pName) *pName = nullptr;
      if (pHelp) *pHelp = nullptr;
      return hr;
    }
    return info->GetDocumentation(MEMBERID_NIL, pName, pHelp);
  }

 private:
  std::shared_ptr<const Model> model_;
};

TypeInfo::TypeInfo(TypeLib* owner, std::shared_ptr<const Model> model, UINT index)
    : owner_(owner), model_(std::move(model)), index_(index) {}

HRESULT TypeInfo::GetContainingTypeLib(ITypeLib** ppTLib, UINT* pIndex) {
  if (ppTLib == nullptr) return E_POINTER;
  owner_.CopyTo(ppTLib);
  if (pIndex) *pIndex = index_;
  return S_OK;
}

// The common end of the three loading functions. Callers have already checked ppTLib and set it to
// null, so a decoding failure leaves null there.
HRESULT LoadFromBytes(std::span<const std::byte> bytes, ITypeLib** ppTLib) {
  try {
    std::optional<tl::Library> lib = tl::Decode(bytes);
    if (!lib) return TYPE_E_INVDATAREAD;
    // The decoded library owns its strings and lists, so `bytes` need not outlive this call.
    // Nothing writes to the model once it is shared.
    auto model = std::make_shared<Model>(Model{std::move(*lib)});
    return platform::CreateComInstance<TypeLib>(nullptr, IID_ITypeLib,
                                                reinterpret_cast<void**>(ppTLib), std::move(model));
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

using File = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

// The rest of an open file, or nullopt when it cannot be read.
std::optional<std::vector<std::byte>> ReadRest(std::FILE* file, std::vector<std::byte> bytes) {
  std::byte chunk[16384];
  for (;;) {
    std::size_t n = std::fread(chunk, 1, sizeof chunk, file);
    bytes.insert(bytes.end(), chunk, chunk + n);
    // A short read means end of file or an error; ferror below tells them apart.
    if (n < sizeof chunk) break;
  }
  if (std::ferror(file)) return std::nullopt;
  return bytes;
}

}  // namespace

HRESULT LoadTypeLibFromMemory(const void* data, SIZE_T size, ITypeLib** ppTLib) {
  if (ppTLib == nullptr) return E_POINTER;
  *ppTLib = nullptr;
  if (data == nullptr) return E_INVALIDARG;
  return LoadFromBytes({static_cast<const std::byte*>(data), size}, ppTLib);
}

// The bytes come from the module's resource of type TYPELIB with the given id; a missing resource
// is reported as a library that cannot be loaded, not as bad data.
HRESULT LoadTypeLibFromModule(HMODULE module, UINT resourceId, ITypeLib** ppTLib) {
  if (ppTLib == nullptr) return E_POINTER;
  *ppTLib = nullptr;
  auto bytes = platform::FindResourceBytes(module, resourceId, u"TYPELIB");
  if (!bytes) return TYPE_E_CANTLOADLIBRARY;
  return LoadFromBytes(*bytes, ppTLib);
}

// Accepts two kinds of file, told apart by the first four bytes and not by the extension: an
// encoded type library, or an ELF module that carries one as a resource.
HRESULT LoadTypeLib(LPCOLESTR path, ITypeLib** ppTLib) {
  if (ppTLib == nullptr) return E_POINTER;
  *ppTLib = nullptr;
  if (path == nullptr || *path == u'\0') return E_INVALIDARG;
  try {
    std::string file = platform::Utf16ToUtf8(platform::ViewOf(path));
    // A bare name is a file in the current folder here, not a library to search for.
    if (file.find('/') == std::string::npos) file = "./" + file;
    File handle(std::fopen(file.c_str(), "rb"), std::fclose);
    if (!handle) return TYPE_E_CANTLOADLIBRARY;
    std::vector<std::byte> head(4);
    if (std::fread(head.data(), 1, head.size(), handle.get()) != head.size())
      return TYPE_E_CANTLOADLIBRARY;
    if (std::memcmp(head.data(), tl::kMagic, sizeof tl::kMagic) == 0) {
      // The four bytes already read are passed along and the rest appended, since Decode expects
      // the magic at the start.
      std::optional<std::vector<std::byte>> bytes = ReadRest(handle.get(), std::move(head));
      if (!bytes) return TYPE_E_CANTLOADLIBRARY;
      return LoadFromBytes(*bytes, ppTLib);
    }
    static constexpr unsigned char kElfMagic[4] = {0x7F, 'E', 'L', 'F'};
    // Other files are refused before the loader sees them; loading a module runs its initialisers.
    if (std::memcmp(head.data(), kElfMagic, sizeof kElfMagic) != 0) return TYPE_E_CANTLOADLIBRARY;
    // The loader opens the file by name itself, so this stream is no longer needed.
    handle.reset();
    platform::Module module(LoadLibraryA(file.c_str()));
    if (!module) return TYPE_E_CANTLOADLIBRARY;
    // Only resource 1 is tried; a library stored under another id needs LoadTypeLibFromModule.
    return LoadTypeLibFromModule(module.get(), 1, ppTLib);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

namespace platform {
// Returns the attributes by value, so the caller has nothing to release. A null library or a
// failed query gives nullopt.
std::optional<TLIBATTR> GetLibAttrCopy(ITypeLib* lib) {
  TLIBATTR* attr = nullptr;
  if (lib == nullptr || FAILED(lib->GetLibAttr(&attr)) || attr == nullptr) return std::nullopt;
  // Copied before the release, which frees the original.
  TLIBATTR copy = *attr;
  lib->ReleaseTLibAttr(attr);
  return copy;
}
}  // namespace platform
