// The library's entry points. Each one catches everything: nothing is thrown to the caller.
#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include "contact_fields.h"
#include "vcard_parser.h"
#include "versit/versit_api.h"

namespace {

constexpr std::int32_t kOk = 0;
constexpr std::int32_t kInvalidArg = static_cast<std::int32_t>(0x80070057);
constexpr std::int32_t kOutOfMemory = static_cast<std::int32_t>(0x8007000E);

// Initialisations still open (high 32 bits) and the content types they asked for (low 32
// bits; bits only ever added: a type once asked for stays usable until the last terminate).
// One word, so that a call sees both as one and a terminate that ends the last initialisation
// cannot clear the types of one that begins at the same time.
std::atomic<std::uint64_t> gInit{0};

constexpr std::uint32_t CountOf(std::uint64_t init) {
  return static_cast<std::uint32_t>(init >> 32);
}
constexpr std::uint32_t FlagsOf(std::uint64_t init) { return static_cast<std::uint32_t>(init); }
constexpr std::uint64_t Init(std::uint32_t count, std::uint32_t flags) {
  return (static_cast<std::uint64_t>(count) << 32) | flags;
}

template <class F>
std::int32_t Guarded(F&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return kOutOfMemory;
  } catch (...) {
    return VC_E_NOT_VERSIT;
  }
}

// The document of a descriptor, or a failure code in *code.
bool Document(const VcInputDescriptor* input, std::string_view* doc, std::int32_t* code) {
  if (input == nullptr || input->size < sizeof(VcInputDescriptor) ||
      (input->data == nullptr && input->length != 0)) {
    *code = kInvalidArg;
    return false;
  }
  if (input->length == 0 || input->length > kVcMaxDocumentBytes) {
    *code = VC_E_NOT_VERSIT;
    return false;
  }
  *doc = std::string_view(reinterpret_cast<const char*>(input->data), input->length);
  return true;
}

// Whether the content type may be used now; the failure code otherwise.
std::int32_t CheckType(std::uint32_t type) {
  const std::uint64_t init = gInit.load();
  if (CountOf(init) == 0) return VC_E_NOT_INITIALIZED;
  std::uint32_t need = type == kVcContentContact ? kVcInitContacts
                       : type == kVcContentGroup ? kVcInitGroups
                                                 : 0;
  if (need == 0 || (FlagsOf(init) & need) == 0) return VC_E_UNSUPPORTED;
  return kOk;
}

// The document of a call for content type `type`, or a failure code in *code.
bool Usable(std::uint32_t type, const VcInputDescriptor* input, std::string_view* doc,
            std::int32_t* code) {
  *code = CheckType(type);
  return *code == kOk && Document(input, doc, code);
}

void EmptyContact(VcContactResult* r) {
  delete static_cast<versit::ContactFields*>(r->converterPrivate);
  std::memset(r, 0, sizeof *r);
  r->marker = kVcResultMarker;
}

void EmptyGroup(VcGroupResult* r) {
  delete static_cast<versit::GroupFields*>(r->converterPrivate);
  std::memset(r, 0, sizeof *r);
  r->marker = kVcResultMarker;
}

}  // namespace

VC_API std::int32_t VCAPI_Initialize(std::uint32_t flags, std::uint32_t /*reserved*/) {
  std::uint64_t init = gInit.load();
  while (!gInit.compare_exchange_weak(init, Init(CountOf(init) + 1, FlagsOf(init) | flags))) {
  }
  return kOk;
}

VC_API std::int32_t VCAPI_Terminate(std::uint32_t /*reserved*/) {
  std::uint64_t init = gInit.load();
  do {
    if (CountOf(init) == 0) return VC_E_NOT_INITIALIZED;
  } while (!gInit.compare_exchange_weak(
      init, CountOf(init) == 1 ? 0 : Init(CountOf(init) - 1, FlagsOf(init))));
  return kOk;
}

VC_API std::int32_t ValidateVersitData(std::uint32_t type, const VcInputDescriptor* input) {
  return Guarded([&] {
    std::string_view doc;
    std::int32_t code = kOk;
    if (!Usable(type, input, &doc, &code)) return code;
    return versit::IsSingleCard(doc) ? kOk : VC_E_NOT_VERSIT;
  });
}

VC_API std::int32_t ConvertFromVersit(std::uint32_t type, const VcInputDescriptor* input,
                                      void* result) {
  return Guarded([&]() -> std::int32_t {
    if (result == nullptr || *static_cast<const std::uint32_t*>(result) != kVcResultMarker)
      return kInvalidArg;
    // The result is taken as empty (the caller zero-fills it): what it may still hold is
    // overwritten, never freed, since a pointer in it may be anything.
    std::string_view doc;
    std::int32_t code = kOk;
    if (!Usable(type, input, &doc, &code)) return code;
    if (type == kVcContentContact) {
      auto* r = static_cast<VcContactResult*>(result);
      std::unique_ptr<versit::ContactFields> fields = versit::ReadContactFields(doc);
      if (!fields) return VC_E_NOT_VERSIT;
      r->plainCount = static_cast<std::uint8_t>(fields->plain().size());
      r->plain = const_cast<VcListEntry*>(fields->plain().data());
      r->structuredCount = static_cast<std::uint8_t>(fields->structured().size());
      r->structured = const_cast<VcListEntry*>(fields->structured().data());
      r->phoneCount = static_cast<std::uint8_t>(fields->phones().size());
      r->phones = const_cast<VcListEntry*>(fields->phones().data());
      r->converterPrivate = fields.release();
    } else {
      auto* r = static_cast<VcGroupResult*>(result);
      std::unique_ptr<versit::GroupFields> fields = versit::ReadGroupFields(doc);
      if (!fields) return VC_E_NOT_VERSIT;
      r->name = fields->name();
      r->memberCount = static_cast<std::uint32_t>(fields->members().size());
      r->members = const_cast<VcGroupMember*>(fields->members().data());
      r->converterPrivate = fields.release();
    }
    return kOk;
  });
}

// ConvertFromVersit refuses exactly the documents ValidateVersitData refuses, with the same
// codes (both read through ReadCards and count one card), so it is the one-pass entry point
// as it stands. Left out of the library built to stand for a converter without it.
#ifndef VC_WITHOUT_ONE_PASS
VC_API std::int32_t ValidateAndConvertVersitData(std::uint32_t type, const VcInputDescriptor* input,
                                                 void* result) {
  return ConvertFromVersit(type, input, result);
}
#endif

VC_API std::int32_t FreeConverterData(std::uint32_t type, void* result) {
  return Guarded([&]() -> std::int32_t {
    if (result == nullptr || *static_cast<const std::uint32_t*>(result) != kVcResultMarker)
      return kInvalidArg;
    if (type == kVcContentContact) {
      EmptyContact(static_cast<VcContactResult*>(result));
    } else if (type == kVcContentGroup) {
      EmptyGroup(static_cast<VcGroupResult*>(result));
    } else {
      return VC_E_UNSUPPORTED;
    }
    return kOk;
  });
}
