// How much memory the library takes for a document: hostile shapes (a separator, a line or a
// parameter every byte or two) must cost a small multiple of the document, not an object each.
//
// Every allocation of this test binary goes through the operator new below, which counts the
// bytes live and the most live at once; the library, loaded at run time, allocates through it
// too. The library is measured through its entry points, as the caches call it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <string>

#include "platform/module.h"
#include "versit/versit_api.h"

namespace {

std::atomic<std::size_t> gLive{0};
std::atomic<std::size_t> gPeak{0};
// Each block starts with its size, in a header that keeps the block's alignment.
constexpr std::size_t kHeader = alignof(std::max_align_t);

void* Allocate(std::size_t n) noexcept {
  auto* block = static_cast<char*>(std::malloc(n + kHeader));
  if (block == nullptr) return nullptr;
  *reinterpret_cast<std::size_t*>(block) = n;
  const std::size_t live = gLive.fetch_add(n) + n;
  std::size_t peak = gPeak.load();
  while (live > peak && !gPeak.compare_exchange_weak(peak, live)) {
  }
  return block + kHeader;
}

void Release(void* p) noexcept {
  if (p == nullptr) return;
  char* block = static_cast<char*>(p) - kHeader;
  gLive.fetch_sub(*reinterpret_cast<std::size_t*>(block));
  std::free(block);
}

void* AllocateOrThrow(std::size_t n) {
  if (void* p = Allocate(n)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t n) { return AllocateOrThrow(n); }
void* operator new[](std::size_t n) { return AllocateOrThrow(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return Allocate(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return Allocate(n); }
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, std::size_t) noexcept { Release(p); }
void operator delete[](void* p, std::size_t) noexcept { Release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Release(p); }

namespace {

// The most bytes allocated at once while `call` runs, beyond what was live before it.
template <class F>
std::size_t PeakBytesOf(F&& call) {
  const std::size_t before = gLive.load();
  gPeak.store(before);
  call();
  return gPeak.load() - before;
}

std::string Repeat(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

std::string Card(const std::string& body) {
  return "BEGIN:VCARD\r\nVERSION:2.1\r\n" + body + "END:VCARD\r\n";
}

// What the library may hold at once for a document, in multiples of its size.
constexpr std::size_t kMostPerDocumentByte = 6;

class VersitMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    module_ = platform::Module(LoadLibraryA(ORB_VERSIT_LIBRARY_PATH));
    ASSERT_TRUE(module_);
    auto init = Get<VcInitializeFn>(kVcInitializeName);
    term_ = Get<VcTerminateFn>(kVcTerminateName);
    validate_ = Get<VcValidateFn>(kVcValidateName);
    convert_ = Get<VcConvertFn>(kVcConvertName);
    free_ = Get<VcFreeFn>(kVcFreeName);
    ASSERT_TRUE(init && term_ && validate_ && convert_ && free_);
    ASSERT_EQ(init(kVcInitContacts | kVcInitGroups, 0), 0);
  }
  void TearDown() override {
    if (term_) term_(0);
  }

  template <class F>
  F Get(const char* name) {
    return reinterpret_cast<F>(GetProcAddress(module_.get(), name));
  }

  // Validates and converts `doc` as `type`; the most bytes held at once by either call.
  std::size_t PeakOf(std::uint32_t type, const std::string& doc) {
    const VcInputDescriptor in{sizeof(VcInputDescriptor), 0, static_cast<std::uint32_t>(doc.size()),
                               reinterpret_cast<const std::uint8_t*>(doc.data())};
    std::size_t peak = PeakBytesOf([&] { EXPECT_EQ(validate_(type, &in), 0); });
    VcContactResult contact{};
    VcGroupResult group{};
    void* result = type == kVcContentContact ? static_cast<void*>(&contact) : &group;
    *static_cast<std::uint32_t*>(result) = kVcResultMarker;
    peak = std::max(peak, PeakBytesOf([&] { EXPECT_EQ(convert_(type, &in, result), 0); }));
    EXPECT_EQ(free_(type, result), 0);
    return peak;
  }

  platform::Module module_;
  VcTerminateFn term_ = nullptr;
  VcValidateFn validate_ = nullptr;
  VcConvertFn convert_ = nullptr;
  VcFreeFn free_ = nullptr;
};

TEST_F(VersitMemoryTest, HostileShapesCostASmallMultipleOfTheDocument) {
  constexpr std::size_t kMany = 100000;
  struct Case {
    const char* what;
    std::uint32_t type;
    std::string doc;
  };
  const Case cases[] = {
      {"N and ADR of nothing but separators", kVcContentContact,
       Card("N:" + Repeat(";", kMany) + "\r\nADR:" + Repeat(";", kMany) + "\r\n")},
      {"ORG of escaped separators", kVcContentContact,
       Card("ORG:" + Repeat("a\\;", kMany) + "\r\n")},
      {"a group's N of nothing but separators", kVcContentGroup,
       Card("N:" + Repeat(";", kMany) + "\r\n")},
      {"blank lines", kVcContentContact, Card(Repeat("\r\n", kMany))},
      {"empty lines ended by CR alone", kVcContentContact, Card(Repeat("\r", kMany))},
      {"one short property per line", kVcContentContact, Card(Repeat("NOTE:x\r\n", kMany / 4))},
      {"unknown properties", kVcContentContact, Card(Repeat("Y:\r\n", kMany / 2))},
      {"bare parameters", kVcContentContact, Card("TEL" + Repeat(";A", kMany) + ":1\r\n")},
      {"parameter values", kVcContentContact, Card("TEL;TYPE=a" + Repeat(",a", kMany) + ":1\r\n")},
      {"folded lines", kVcContentContact, Card("NOTE:a\r\n" + Repeat(" b\r\n", kMany / 2))},
      {"soft line breaks", kVcContentContact,
       Card("NOTE;ENCODING=QUOTED-PRINTABLE:a=\r\n" + Repeat("=41=\r\n", kMany / 4) + "b\r\n")},
      {"many members", kVcContentGroup, Card(Repeat("MEMBER:1\r\n", kMany / 8))},
  };
  for (const Case& c : cases) {
    const std::size_t peak = PeakOf(c.type, c.doc);
    EXPECT_LE(peak, kMostPerDocumentByte * c.doc.size())
        << c.what << ": " << peak << " bytes for a document of " << c.doc.size();
  }
}

}  // namespace
