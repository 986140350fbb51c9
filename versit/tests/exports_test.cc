// The library as its callers see it: loaded at run time, entry points looked up by name.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/module.h"
#include "versit/versit_api.h"

namespace {

// Loads the library afresh for each test and calls it only through entry points found by name, as
// an outside caller would. The calls depend on initialisations that the library counts: initialise
// names the content types wanted, validate and convert need them, and terminate ends one
// initialisation. Results are filled by convert and handed back to free, which also works after
// termination.
class VersitExportsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    module_ = platform::Module(LoadLibraryA(ORB_VERSIT_LIBRARY_PATH));
    ASSERT_TRUE(module_);
    init_ = Get<VcInitializeFn>(kVcInitializeName);
    term_ = Get<VcTerminateFn>(kVcTerminateName);
    validate_ = Get<VcValidateFn>(kVcValidateName);
    convert_ = Get<VcConvertFn>(kVcConvertName);
    free_ = Get<VcFreeFn>(kVcFreeName);
    // The one-pass entry point is not required here; the test that uses it looks it up itself.
    ASSERT_TRUE(init_ && term_ && validate_ && convert_ && free_);
  }
  void TearDown() override {
    // Ends whatever initialisations the test left open, until the library reports that none
    // remains. The pointer is tested first because TearDown also runs when SetUp failed before
    // finding it.
    while (term_ && term_(0) == 0) {
    }
  }

  template <class F>
  F Get(const char* name) {
    // Null when the library has no such export. The cast is unchecked, so F must match the
    // signature of the named function.
    return reinterpret_cast<F>(GetProcAddress(module_.get(), name));
  }

  static VcInputDescriptor Input(const std::string& doc) {
    // The descriptor points into `doc` without copying it, so the string must outlive every call
    // that uses the descriptor; a temporary would leave it dangling.
    return VcInputDescriptor{sizeof(VcInputDescriptor), 0, static_cast<std::uint32_t>(doc.size()),
                             reinterpret_cast<const std::uint8_t*>(doc.data())};
  }

  // The pointers below lead into this module and are valid only while it stays loaded.
  platform::Module module_;
  VcInitializeFn init_ = nullptr;
  VcTerminateFn term_ = nullptr;
  VcValidateFn validate_ = nullptr;
  VcConvertFn convert_ = nullptr;
  VcFreeFn free_ = nullptr;
};

// One property for each of the three result lists: N is structured, TEL a phone, EMAIL plain.
const std::string kContact =
    "BEGIN:VCARD\r\nVERSION:2.1\r\nN:Doe;John\r\nTEL;CELL:123\r\nEMAIL:j@x\r\nEND:VCARD\r\n";
const std::string kGroup =
    "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Team\r\nMEMBER:7\r\nMEMBER:9\r\nEND:VCARD\r\n";

TEST_F(VersitExportsTest, CallsNeedAnInitialisationForTheirContentType) {
  VcInputDescriptor in = Input(kContact);
  EXPECT_EQ(validate_(kVcContentContact, &in), VC_E_NOT_INITIALIZED);
  EXPECT_EQ(term_(0), VC_E_NOT_INITIALIZED);
  ASSERT_EQ(init_(kVcInitContacts, 0), 0);
  EXPECT_EQ(validate_(kVcContentContact, &in), 0);
  // The library is initialised, but not for groups, which is a different error from not being
  // initialised at all.
  EXPECT_EQ(validate_(kVcContentGroup, &in), VC_E_UNSUPPORTED);
  EXPECT_EQ(validate_(2, &in), VC_E_UNSUPPORTED);
  // Adds groups to the contacts already asked for, and makes a second initialisation to end.
  ASSERT_EQ(init_(kVcInitGroups, 0), 0);
  // The same contact card passes as a group: validation does not ask whether the fields suit the
  // type.
  EXPECT_EQ(validate_(kVcContentGroup, &in), 0);
  EXPECT_EQ(term_(0), 0);
  EXPECT_EQ(validate_(kVcContentContact, &in), 0);  // one initialisation left
  EXPECT_EQ(term_(0), 0);
  EXPECT_EQ(validate_(kVcContentContact, &in), VC_E_NOT_INITIALIZED);
}

TEST_F(VersitExportsTest, RefusesUnusableArguments) {
  ASSERT_EQ(init_(kVcInitContacts | kVcInitGroups, 0), 0);
  VcInputDescriptor in = Input(kContact);
  VcInputDescriptor small = in;
  // Less than the descriptor's own size, as from a caller built with a shorter structure.
  small.size = 8;
  VcInputDescriptor nullData = in;
  nullData.data = nullptr;
  VcInputDescriptor empty = in;
  empty.length = 0;
  VcInputDescriptor cut = in;
  // BEGIN and its CRLF take 13 bytes, so 20 leaves "VERSION" without its ':', which is no content
  // line.
  cut.length = 20;
  // 0x80070057 is E_INVALIDARG; the cast is needed because the literal does not fit a signed
  // 32-bit integer. Unusable arguments give this code, while readable bytes that are no vCard,
  // even zero of them, give VC_E_NOT_VERSIT.
  EXPECT_EQ(validate_(kVcContentContact, nullptr), static_cast<std::int32_t>(0x80070057));
  EXPECT_EQ(validate_(kVcContentContact, &small), static_cast<std::int32_t>(0x80070057));
  EXPECT_EQ(validate_(kVcContentContact, &nullData), static_cast<std::int32_t>(0x80070057));
  EXPECT_EQ(validate_(kVcContentContact, &empty), VC_E_NOT_VERSIT);
  EXPECT_EQ(validate_(kVcContentContact, &cut), VC_E_NOT_VERSIT);

  // The marker is left at zero. Both convert and free refuse a result that the caller has not
  // marked.
  VcContactResult unmarked{};
  EXPECT_EQ(convert_(kVcContentContact, &in, &unmarked), static_cast<std::int32_t>(0x80070057));
  EXPECT_EQ(convert_(kVcContentContact, &in, nullptr), static_cast<std::int32_t>(0x80070057));
  EXPECT_EQ(free_(kVcContentContact, &unmarked), static_cast<std::int32_t>(0x80070057));
}

TEST_F(VersitExportsTest, ConvertsContactsAndGroupsAndFreesThem) {
  ASSERT_EQ(init_(kVcInitContacts | kVcInitGroups, 0), 0);
  VcInputDescriptor in = Input(kContact);
  VcContactResult contact{};
  contact.marker = kVcResultMarker;
  ASSERT_EQ(convert_(kVcContentContact, &in, &contact), 0);
  EXPECT_EQ(contact.structuredCount, 1);
  EXPECT_EQ(contact.structured[0].fieldSubtype, kVcName);
  EXPECT_EQ(contact.phoneCount, 1);
  EXPECT_EQ(contact.phones[0].fieldSubtype, kVcPhoneCell);
  EXPECT_EQ(std::u16string(static_cast<const char16_t*>(contact.phones[0].value)), u"123");
  EXPECT_EQ(contact.plainCount, 1);
  // Termination does not take results away: they are freed as usual.
  ASSERT_EQ(term_(0), 0);
  EXPECT_EQ(free_(kVcContentContact, &contact), 0);
  // Free clears the pointers and counts, which is what makes the second call below harmless.
  EXPECT_EQ(contact.plain, nullptr);
  EXPECT_EQ(contact.plainCount, 0);
  EXPECT_EQ(free_(kVcContentContact, &contact), 0);  // empty: nothing to do

  // The terminate above ended the only initialisation, so groups must be asked for again.
  ASSERT_EQ(init_(kVcInitGroups, 0), 0);
  VcInputDescriptor g = Input(kGroup);
  VcGroupResult group{};
  group.marker = kVcResultMarker;
  ASSERT_EQ(convert_(kVcContentGroup, &g, &group), 0);
  EXPECT_EQ(std::u16string(group.name), u"Team");
  ASSERT_EQ(group.memberCount, 2u);
  // The uid is big-endian, so a small number such as 9 sits in the last of the eight bytes.
  EXPECT_EQ(group.members[1].uidBigEndian[7], 9);
  EXPECT_EQ(free_(kVcContentGroup, &group), 0);
  EXPECT_EQ(group.members, nullptr);

  const std::string noVersion = "BEGIN:VCARD\r\nEND:VCARD\r\n";
  VcInputDescriptor bad = Input(noVersion);
  VcGroupResult untouched{};
  untouched.marker = kVcResultMarker;
  EXPECT_EQ(convert_(kVcContentGroup, &bad, &untouched), VC_E_NOT_VERSIT);
  // A refused document leaves the result as the caller set it up, with nothing to free.
  EXPECT_EQ(untouched.converterPrivate, nullptr);
}

// The one-pass entry point answers every document as ValidateVersitData does (its callers
// skip the validation when they find it), and fills the result only for a valid one.
TEST_F(VersitExportsTest, OnePassAnswersAsValidationDoes) {
  auto once = Get<VcConvertFn>(kVcValidateConvertName);
  ASSERT_NE(once, nullptr);
  // The last case gives its length because a plain literal would end at the NUL: 13 bytes each for
  // BEGIN and VERSION, 8 for FN, 11 for END, 45 in all.
  const std::string cases[] = {
      kContact,
      kGroup,
      "not a vcard",
      "BEGIN:VCARD\r\nEND:VCARD\r\n",                               // no VERSION
      "BEGIN:VCARD\r\nVERSION:5.0\r\nFN:x\r\nEND:VCARD\r\n",        // unknown version
      kContact + kContact,                                           // two cards
      "BEGIN:VCARD\r\nVERSION:2.1\r\nFN:x\r\n",                      // no END
      "BEGIN:VCARD\r\nVERSION:2.1\r\nFN:x\r\nEND:VCARD\r\nFN:y\r\n",  // content after it
      "BEGIN:VCARD\r\nVERSION:2.1\r\nPHOTO;ENCODING=BASE64:@@\r\nEND:VCARD\r\n",
      std::string("BEGIN:VCARD\r\nVERSION:2.1\r\nFN:a\0b\r\nEND:VCARD\r\n", 45),  // a NUL
  };
  auto check = [&](std::uint32_t type, const VcInputDescriptor* in, const std::string& what) {
    VcContactResult contact{};
    contact.marker = kVcResultMarker;
    VcGroupResult group{};
    group.marker = kVcResultMarker;
    // An unknown type gets the contact result; it should be refused before anything is written
    // there.
    void* result = type == kVcContentGroup ? static_cast<void*>(&group) : &contact;
    const std::int32_t validated = validate_(type, in);
    EXPECT_EQ(once(type, in, result), validated) << what;
    if (validated != 0) {
      EXPECT_EQ(contact.converterPrivate, nullptr) << what;
      EXPECT_EQ(group.converterPrivate, nullptr) << what;
    }
    // Frees after failures too, since an untouched but marked result must be accepted, even before
    // the first initialisation. The unknown type is left out.
    if (type == kVcContentContact || type == kVcContentGroup) {
      EXPECT_EQ(free_(type, result), 0);
    }
  };
  // Before any initialisation, and for a type nobody asked for.
  VcInputDescriptor contact = Input(kContact);
  check(kVcContentContact, &contact, "not initialised");
  ASSERT_EQ(init_(kVcInitContacts, 0), 0);
  check(kVcContentGroup, &contact, "groups not asked for");
  check(2, &contact, "unknown type");
  ASSERT_EQ(init_(kVcInitGroups, 0), 0);
  check(kVcContentContact, nullptr, "no descriptor");
  for (const std::string& doc : cases) {
    VcInputDescriptor in = Input(doc);
    check(kVcContentContact, &in, doc);
    check(kVcContentGroup, &in, doc);
  }
}

// A terminate that ends the last initialisation while another thread initialises must not
// take the new initialisation's content types away: between its own initialise and terminate,
// every thread's calls are served.
TEST_F(VersitExportsTest, InitialisationsOnSeveralThreadsKeepTheirContentTypes) {
  VcInputDescriptor in = Input(kContact);
  // Shared by all four threads, hence atomic; it counts every call that did not return 0.
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      // The count keeps falling to zero and rising again, so many rounds give a terminate on one
      // thread the chance to meet an initialise on another.
      for (int i = 0; i < 100000; ++i) {
        if (init_(kVcInitContacts, 0) != 0) ++refused;
        if (validate_(kVcContentContact, &in) != 0) ++refused;
        if (term_(0) != 0) ++refused;
      }
    });
  }
  // The threads hold references to `in` and `refused`, so they must end before these are read or
  // destroyed.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(refused.load(), 0);
  // Each initialise had its terminate, so one more must find nothing; success here would mean a
  // lost count.
  EXPECT_EQ(term_(0), VC_E_NOT_INITIALIZED) << "every initialisation was ended";
}

}  // namespace
