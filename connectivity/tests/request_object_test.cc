// The layer's COM classes as the component creates them: registered in the registry and
// made by CoCreateInstance; the request object's fields and body; the metadata decoder; the
// reading of a capability answer.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>

#include "connectivity/capability.h"
#include "connectivity/conml_request.h"
#include "connectivity/layer.h"
#include "platform/com.h"
#include "platform/owners.h"
#include "platform/registry.h"

namespace {

using platform::ComPtr;

// The classes are registered once for the whole suite, since registration only writes registry
// entries. Each test makes its own objects, so no object state passes from one test to the next.
class LayerClasses : public ::testing::Test {
 protected:
  // The order matters: the registry is pointed at the new directory before the classes are
  // registered, so the entries land in the temporary directory. mkdtemp replaces the X characters
  // in place, which is why dir is a writable array and is copied into registryDir_ only
  // afterwards.
  static void SetUpTestSuite() {
    char dir[] = "/tmp/orb-conn-registry-XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(dir));
    registryDir_ = dir;
    ASSERT_EQ(0, PlatformRegistrySetDirectory(dir));
    ASSERT_EQ(S_OK, connectivity::RegisterLayerClasses());
  }
  // Undoes the set-up in reverse. Unregistering has to come while the registry still points at the
  // temporary directory, and the files go last, once nothing uses them.
  static void TearDownTestSuite() {
    connectivity::UnregisterLayerClasses();
    PlatformRegistrySetDirectory(nullptr);
    std::filesystem::remove_all(registryDir_);
  }
  // Uses EXPECT because ASSERT cannot return from a function that has a result; after a failed
  // creation the test goes on with whatever pointer r holds.
  static ComPtr<IConmlRequest> NewRequest() {
    ComPtr<IConmlRequest> r;
    EXPECT_EQ(S_OK, CoCreateInstance(CLSID_ConmlRequest, nullptr, CLSCTX_SERVER, IID_IConmlRequest,
                                     r.put_void()));
    return r;
  }
  // Gives the body as bytes. A body that is not an object yields an empty vector, so a missing
  // body and an empty stream look the same here; the test of Reset therefore checks the VARIANT
  // type itself.
  static std::vector<BYTE> BodyOf(IConmlRequest* r) {
    platform::Variant body;
    EXPECT_EQ(S_OK, r->GetBody(body.put()));
    std::vector<BYTE> out;
    if (body.vt() != VT_UNKNOWN) return out;
    ComPtr<IStream> s;
    EXPECT_EQ(S_OK, body.get()->punkVal->QueryInterface(IID_IStream, s.put_void()));
    BYTE buf[256];
    // A read at the end of a stream can still count as success, so the loop ends on a count of
    // zero as well as on a failure.
    ULONG n = 0;
    while (SUCCEEDED(s->Read(buf, sizeof(buf), &n)) && n > 0) out.insert(out.end(), buf, buf + n);
    return out;
  }
  static inline std::string registryDir_;
};

TEST_F(LayerClasses, EveryClassIsCreatedThroughTheRegistry) {
  ComPtr<IUnknown> o;
  EXPECT_EQ(S_OK, CoCreateInstance(CLSID_DeviceCapabilityService, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_IUnknown, o.put_void()));
  // One object has to answer for all three interfaces, so they are queried from o and not created
  // one by one.
  for (const IID* iid : {&IID_IDeviceCapabilityService, &IID_IDeviceCapabilityQuery,
                         &IID_IDeviceCapabilityAnswer}) {
    ComPtr<IUnknown> i;
    EXPECT_EQ(S_OK, o->QueryInterface(*iid, i.put_void()));
  }
  EXPECT_EQ(S_OK, CoCreateInstance(CLSID_ConmlRequest, nullptr, CLSCTX_SERVER, IID_IUnknown,
                                   o.put_void()));
  // The decoder's interface pointer is held as an IUnknown here, which works because every COM
  // interface begins with the IUnknown methods.
  EXPECT_EQ(S_OK, CoCreateInstance(CLSID_MetadataDecoder, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_IMetadataDecoder, o.put_void()));
  // A plain request offers no folder listing: only answers of listings do.
  ComPtr<IConmlRequest> r = NewRequest();
  ComPtr<IFolderListingAnswer> listing;
  EXPECT_EQ(E_NOINTERFACE, r.As(&listing));
}

TEST_F(LayerClasses, RequestKeepsNameBytesContentTypeAndBody) {
  ComPtr<IConmlRequest> r = NewRequest();
  // 21 characters and the zero byte that pads them to an even length.
  const char name[] = "SYNC: ResetChangeInfo";
  platform::Bstr b;
  // The name is narrow bytes carried in a BSTR, so it is allocated by byte count. The 22nd byte
  // copied is the literal's own terminator.
  b.Attach(SysAllocStringByteLen(name, 22));
  ASSERT_EQ(S_OK, r->SetName(b.get()));
  platform::Bstr back;
  ASSERT_EQ(S_OK, r->GetName(back.put()));
  // Length and content are compared as bytes, because 22 bytes are only 11 UTF-16 units and would
  // not read as this text.
  EXPECT_EQ(22u, SysStringByteLen(back.get()));
  EXPECT_EQ(0, std::memcmp(name, back.get(), 22));

  ASSERT_EQ(S_OK, r->SetContentType(platform::Bstr(connectivity::kConmlContentType).get()));
  platform::Bstr type;
  ASSERT_EQ(S_OK, r->GetContentType(type.put()));
  EXPECT_EQ(connectivity::kConmlContentType, type.str());

  // A body set from a stream is read from the stream's start, wherever it stands.
  ComPtr<IStream> stream;
  ASSERT_EQ(S_OK, CreateStreamOnHGlobal(nullptr, TRUE_, stream.put()));
  const BYTE bytes[] = {1, 2, 3, 4, 5};
  ULONG written = 0;
  // The write leaves the stream at position 5, its end. A body read from there would be empty, so
  // the five bytes expected below show that reading starts at 0.
  ASSERT_EQ(S_OK, stream->Write(bytes, sizeof(bytes), &written));
  ASSERT_EQ(S_OK, r->SetBody(*platform::Variant::FromUnknown(stream.get()).get()));
  ASSERT_EQ(S_OK, r->SetLength(5));
  EXPECT_EQ(std::vector<BYTE>(bytes, bytes + 5), BodyOf(r.get()));

  // The answer selector leaves a body alone; other values are refused.
  ASSERT_EQ(S_OK, r->SetBody(*platform::Variant::FromInt32(connectivity::kBodyAnswerSelector).get()));
  // The first BodyOf read the body to its end, so getting the five bytes again also shows that a
  // body can be fetched more than once.
  EXPECT_EQ(std::vector<BYTE>(bytes, bytes + 5), BodyOf(r.get()));
  EXPECT_EQ(connectivity::CONN_E_INVALID_ARG, r->SetBody(*platform::Variant::FromInt32(5).get()));

  ASSERT_EQ(S_OK, r->Reset());
  // Starts at 1 so that the expected 0 can only come from GetLength.
  DWORD length = 1;
  EXPECT_EQ(S_OK, r->GetLength(&length));
  EXPECT_EQ(0u, length);
  platform::Variant none;
  EXPECT_EQ(S_OK, r->GetBody(none.put()));
  EXPECT_EQ(VT_EMPTY, none.vt());
  // After Reset a missing content type is a success with a null BSTR, not an error; type still
  // held the earlier text before this call.
  EXPECT_EQ(S_OK, r->GetContentType(type.put()));
  EXPECT_EQ(nullptr, type.get());
}

TEST_F(LayerClasses, MetadataDecoderGivesTheStatusAndTheEntries) {
  ComPtr<IMetadataDecoder> d;
  ASSERT_EQ(S_OK, CoCreateInstance(CLSID_MetadataDecoder, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_IMetadataDecoder, d.put_void()));
  struct Case {
    const char* name;
    std::vector<BYTE> answer;
    HRESULT result;
    LONG status;
    std::vector<BYTE> entries;
  };
  // An answer opens with a two-byte status, low byte first: 0x94, 0x01 is 0x0194, or 404. With
  // status 200 the bytes after it come back unchanged as the entries; with 404 the entries are
  // empty although two more bytes follow.
  const Case cases[] = {
      {"entries", {200, 0, 2, 2, 1, 0, 0, 0, 1, 'x'}, S_OK, 200, {2, 2, 1, 0, 0, 0, 1, 'x'}},
      {"not found", {0x94, 0x01, 2, 2}, S_OK, 404, {}},
      {"empty answer keeps the given status", {}, S_OK, 407, {}},
      {"one byte", {200}, connectivity::CONN_E_BAD_ANSWER, 407, {}},
  };
  for (const auto& c : cases) {
    platform::SafeArrayPtr in, out;
    ASSERT_EQ(S_OK, platform::MakeByteArray(c.answer, in));
    // None of the answers carries 407, so finding it afterwards shows that Decode left the
    // caller's status alone, as it must for an empty or a one-byte answer.
    LONG status = 407;
    EXPECT_EQ(c.result, d->Decode(in.get(), &status, out.put())) << c.name;
    EXPECT_EQ(c.status, status) << c.name;
    if (SUCCEEDED(c.result)) {
      std::vector<BYTE> entries;
      ASSERT_EQ(S_OK, platform::ReadByteArray(out.get(), entries));
      EXPECT_EQ(c.entries, entries) << c.name;
    }
  }
  LONG status = 407;
  platform::SafeArrayPtr out;
  // A null array is an error, unlike the array without bytes above, which succeeds.
  EXPECT_EQ(connectivity::CONN_E_INVALID_ARG, d->Decode(nullptr, &status, out.put()));
}

TEST_F(LayerClasses, CapabilityAnswerGivesModelAndManufacturer) {
  ComPtr<IDeviceCapabilityAnswer> a;
  ASSERT_EQ(S_OK, CoCreateInstance(CLSID_DeviceCapabilityService, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_IDeviceCapabilityAnswer, a.put_void()));
  struct Case {
    const char* name;
    std::string document;
    HRESULT result;
    const char16_t* model;
    const char16_t* software;
  };
  // The model is required, while a missing software version gives an empty text. The bytes C3 84
  // are the UTF-8 form of U+00C4, and FF can occur in no UTF-8 text, so that document must fail as
  // a whole.
  const Case cases[] = {
      {"whole",
       "<?xml version=\"1.0\"?><Capability><General><Manufacturer>Tandemly</Manufacturer>"
       "<Model>N22</Model><SW Version=\"022.010\"/></General></Capability>",
       S_OK, u"N22", u"022.010"},
      {"no software version",
       "<Capability><General><Manufacturer>T</Manufacturer><Model>\xC3\x84</Model></General>"
       "</Capability>",
       S_OK, u"\u00C4", u""},
      {"no model", "<Capability><General><Manufacturer>T</Manufacturer></General></Capability>",
       connectivity::CONN_E_BAD_ANSWER, nullptr, nullptr},
      {"not XML", "<Capability><General>", connectivity::CONN_E_BAD_ANSWER, nullptr, nullptr},
      {"not UTF-8",
       "<Capability><General><Manufacturer>T</Manufacturer><Model>\xFF</Model></General>"
       "</Capability>",
       connectivity::CONN_E_BAD_ANSWER, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    // The answer comes as the request object's body does: a stream in a VARIANT.
    ComPtr<IStream> stream;
    ASSERT_EQ(S_OK, CreateStreamOnHGlobal(nullptr, TRUE_, stream.put()));
    ULONG written = 0;
    // Leaves the stream at its end, so the reader has to go back to the start by itself.
    stream->Write(c.document.data(), static_cast<ULONG>(c.document.size()), &written);
    platform::Variant answer = platform::Variant::FromUnknown(stream.get());
    platform::Bstr model, manufacturer, software;
    EXPECT_EQ(c.result, a->ReadCapabilityAnswer(*answer.get(), model.put(), manufacturer.put(),
                                                software.put()))
        << c.name;
    // A null model marks the cases that must fail; their texts are not looked at. For the others
    // the second call reads the same stream again, after the first has used it up.
    if (c.model != nullptr) {
      EXPECT_EQ(c.model, model.str()) << c.name;
      EXPECT_EQ(c.software, software.str()) << c.name;
      // The third text is optional.
      EXPECT_EQ(S_OK, a->ReadCapabilityAnswer(*answer.get(), model.put(), manufacturer.put(),
                                              nullptr));
    }
  }
  platform::Bstr m, f;
  // The null model pointer has to be reported as E_POINTER even though the VARIANT is empty too.
  EXPECT_EQ(E_POINTER, a->ReadCapabilityAnswer(*platform::Variant().get(), nullptr, f.put(),
                                               nullptr));
}

}  // namespace
