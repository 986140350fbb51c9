/*
 * Checks how the phone's metadata answer becomes a metadata record: first from bare entry bytes,
 * then through the COM decoder that splits off the status, and last inside a MediaRecord. Entry,
 * Text and Answer build the bytes that DecodeDeviceMetadata reads back. FakeDecoder takes the
 * place of the COM decoder; the fixture's tests set its fields before a call, and the fixture's
 * factory counts how often the extractor asks for one. The last test uses the connectivity layer's
 * decoder, so there the status bytes are really parsed.
 */
#include "media/device_metadata.h"

#include <gtest/gtest.h>

#include <atomic>
#include <initializer_list>
#include <string>
#include <vector>

#include "connectivity/layer.h"
#include "orbpim/result_codes.h"

namespace orbpim {
namespace {

using Bytes = std::vector<BYTE>;

// One entry of the phone's answer: tag, big-endian length, value.
Bytes Entry(BYTE tag, const Bytes& value) {
  const auto n = static_cast<std::uint32_t>(value.size());
  Bytes out = {tag, BYTE(n >> 24), BYTE(n >> 16), BYTE(n >> 8), BYTE(n)};
  out.insert(out.end(), value.begin(), value.end());
  return out;
}
Bytes Text(const std::string& utf8) { return Bytes(utf8.begin(), utf8.end()); }
// The entries follow the two header bytes without a count or an end mark, so a reader finds the
// next one only by the length of the one before.
Bytes Answer(BYTE kind, std::initializer_list<Bytes> entries, BYTE version = 2) {
  Bytes out = {kind, version};
  for (const Bytes& e : entries) out.insert(out.end(), e.begin(), e.end());
  return out;
}

TEST(DeviceMetadataTest, StatusResults) {
  // A status can also carry a result code. 0x80700003 and 0x80800000 come back as they are, while
  // 0x80800001 and 0x800FFFFF lie outside the accepted codes and end as unmapped, like 0 and 407.
  const std::vector<std::pair<LONG, HRESULT>> cases = {
      {200, S_OK},
      {404, ORB_E_NOT_FOUND},
      {405, ORB_E_DEVICE_NOT_SUPPORTED},
      {406, ORB_E_DEVICE_NOT_SUPPORTED},
      {501, ORB_E_DEVICE_NOT_SUPPORTED},
      {505, ORB_E_DEVICE_NOT_SUPPORTED},
      {513, ORB_E_DEVICE_NOT_SUPPORTED},
      {408, ORB_E_TIMEOUT},
      {409, ORB_E_WRONG_FORMAT},
      {507, ORB_E_WRONG_FORMAT},
      {413, MakeHResult(0x80400008)},
      {418, MakeHResult(0x80400003)},
      {420, MakeHResult(0x80300001)},
      {503, MakeHResult(0x80200005)},
      {514, ORB_E_CANCELLED},
      {600, MakeHResult(0x8040000E)},
      {603, MakeHResult(0x80400007)},
      {607, MakeHResult(0x80600000)},
      {608, MakeHResult(0x80500006)},
      {407, ORB_E_UNMAPPED_RESULT},
      {0, ORB_E_UNMAPPED_RESULT},
      {static_cast<LONG>(0x80700003u), MakeHResult(0x80700003)},
      {static_cast<LONG>(0x80800000u), MakeHResult(0x80800000)},
      {static_cast<LONG>(0x80800001u), ORB_E_UNMAPPED_RESULT},
      {static_cast<LONG>(0x800FFFFFu), ORB_E_UNMAPPED_RESULT},
  };
  for (const auto& [status, expected] : cases)
    EXPECT_EQ(DeviceMetadataStatusResult(status), expected) << status;
}

TEST(DeviceMetadataTest, AudioEntries) {
  // Tags are not the indexes of the record's texts: tag 19 lands in Text(7), tag 11 in Text(10).
  // Tag 1 is a number in bytes, tag 18 a number written as text. The length 3 is spelled out for
  // "x\0y" because a plain literal would end at the NUL, and the cut is the decoder's to make.
  const Bytes answer = Answer(
      1, {
             Entry(2, Text("T\xC3\xADtulo")), Entry(3, Text("Artist")), Entry(4, Text("Album")),
             Entry(7, Text("05")), Entry(1, {0x02}), Entry(18, Text("183467.9")),
             Entry(14, {0xFF, 0xD8}), Entry(19, Text(std::string("x\0y", 3))),
             Entry(11, Text("ten")), Entry(99, {1, 2, 3}),  // unknown: skipped by its length
             Entry(6, {}),                                  // empty: left unset
             Entry(1, {1, 2, 3, 4, 5})                      // an integer of 5 bytes: skipped
         });
  MetadataRecord record;
  ASSERT_EQ(DecodeDeviceMetadata(answer, &record), S_OK);
  const auto& audio = std::get<AudioMetadata>(record);
  EXPECT_EQ(audio.Text(kAudioTitle), u"T\u00EDtulo");
  EXPECT_EQ(audio.Text(kAudioArtist), u"Artist");
  EXPECT_EQ(audio.Text(kAudioAlbum), u"Album");
  EXPECT_EQ(audio.Text(kAudioTrackNumber), u"05");
  EXPECT_EQ(audio.Text(7), u"x");
  EXPECT_EQ(audio.Text(10), u"ten");
  EXPECT_EQ(audio.Text(kAudioComment), u"");
  // Still the 2 of the first tag 1 entry; the later one of 5 bytes did not overwrite it.
  EXPECT_EQ(audio.tagType, 2u);
  // The fraction of 183467.9 is cut off, not rounded up.
  EXPECT_EQ(audio.durationMs, 183467u);
  EXPECT_EQ(audio.cover, (Bytes{0xFF, 0xD8}));

  // A duration of 0 leaves the field as it was.
  ASSERT_EQ(DecodeDeviceMetadata(Answer(1, {Entry(18, Text("0"))}), &record), S_OK);
  // The record held 183467 from the answer before, so 0 shows that nothing is carried over from
  // one decoding to the next.
  EXPECT_EQ(std::get<AudioMetadata>(record).durationMs, 0u);
}

TEST(DeviceMetadataTest, ImageAndVideoEntries) {
  MetadataRecord record;
  ASSERT_EQ(
      DecodeDeviceMetadata(Answer(2, {Entry(26, {0x02, 0x80}), Entry(27, {0x01, 0xE0}),
                                      Entry(64, {24}), Entry(14, {0xFF, 0xFF, 0xFF, 0xFE}),
                                      Entry(3, Text("Make")), Entry(63, Text("last")),
                                      Entry(1, {0x42, 0x4D}), Entry(32, {0x00, 0x00, 0x00, 0x07})}),
                           &record),
      S_OK);
  const auto& image = std::get<ImageMetadata>(record);
  EXPECT_EQ(image.Value(kImageWidth), 640);
  EXPECT_EQ(image.Value(kImageHeight), 480);
  EXPECT_EQ(image.Value(kImageBitsPerPixel), 24);
  // FF FF FF FE is read as a signed number, giving -2 rather than 4294967294.
  EXPECT_EQ(image.Value(64), -2);
  EXPECT_EQ(image.Value(18), 7);
  // Eight entries went in but five bits are set, as many as there were number entries.
  EXPECT_EQ(image.presence, (1ull << 25) | (1ull << 26) | (1ull << 47) | (1ull << 46) | 1ull);
  EXPECT_EQ(image.Text(kImageCameraMake), u"Make");
  EXPECT_EQ(image.Text(69), u"last");
  EXPECT_EQ(image.thumbnail, (Bytes{0x42, 0x4D}));

  ASSERT_EQ(DecodeDeviceMetadata(Answer(3, {Entry(2, {0x00, 0x01, 0xE2, 0x40}),  // 123456
                                            Entry(11, {0x09}), Entry(8, {0x07}),
                                            Entry(1, Text("clip")), Entry(14, Text("six"))}),
                                 &record),
            S_OK);
  const auto& video = std::get<VideoMetadata>(record);
  // 123456 is divided by 1000 and cut to 123: milliseconds come in, whole seconds are kept.
  EXPECT_EQ(video.Value(kVideoDuration), 123u);
  EXPECT_EQ(video.Value(18), 9u);
  EXPECT_EQ(video.presence, 1ull | (1ull << 6));
  EXPECT_EQ(video.binary, (Bytes{0x07}));
  EXPECT_EQ(video.Text(1), u"clip");
  EXPECT_EQ(video.Text(6), u"six");
}

TEST(DeviceMetadataTest, RefusedEntries) {
  struct Case {
    const char* what;
    Bytes entries;
    HRESULT expected;
  };
  // The header cut short ends inside the four length bytes, and the value past the end claims 4
  // bytes where 3 follow. The length 0xFFFFFFFF guards against a bounds check that adds it to a
  // position in 32 bits and wraps around. 0xC3 opens a two-byte UTF-8 sequence, but 0x28 cannot
  // continue it.
  const std::vector<Case> cases = {
      {"2 bytes", {1, 2}, ORB_E_MALFORMED_ANSWER},
      {"version 1", Answer(1, {Entry(2, Text("a"))}, 1), ORB_E_NOT_SUPPORTED},
      {"kind 4", Answer(4, {Entry(2, Text("a"))}), ORB_E_NOT_SUPPORTED},
      {"kind 0", Answer(0, {Entry(2, Text("a"))}), ORB_E_NOT_SUPPORTED},
      {"an entry header cut short", Answer(1, {{2, 0, 0}}), ORB_E_MALFORMED_ANSWER},
      {"a value past the end", Answer(2, {{26, 0, 0, 0, 4, 1, 2, 3}}), ORB_E_MALFORMED_ANSWER},
      {"a length of 4 GB", Answer(1, {{14, 0xFF, 0xFF, 0xFF, 0xFF, 1}}), ORB_E_MALFORMED_ANSWER},
      {"a text that is not UTF-8", Answer(1, {Entry(2, {0xC3, 0x28})}), ORB_E_MALFORMED_ANSWER},
  };
  for (const Case& c : cases) {
    PlaylistMetadata untouched;
    untouched.name = u"untouched";
    // The record starts as a playlist, which no answer here describes. A refused answer must leave
    // it alone, even when the error shows only inside a value; std::get throws if another kind was
    // stored.
    MetadataRecord record = untouched;
    EXPECT_EQ(DecodeDeviceMetadata(c.entries, &record), c.expected) << c.what;
    EXPECT_EQ(std::get<PlaylistMetadata>(record).name, u"untouched") << c.what;
  }
}

// A decoder that answers what the test sets, counting how often it was made.
class FakeDecoder final : public IMetadataDecoder {
 public:
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (riid != IID_IUnknown && riid != IID_IMetadataDecoder) return E_NOINTERFACE;
    *ppv = static_cast<IMetadataDecoder*>(this);
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    // Kept in a local because the member can no longer be read after `delete this`.
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  // The status is written before the call may fail, so a test can pair status 200 with a failing
  // call and see which one counts. With noArray_ set, the call succeeds but returns a null array.
  HRESULT Decode(SAFEARRAY* answer, LONG* status, SAFEARRAY** decoded) override {
    Bytes in;
    EXPECT_EQ(platform::ReadByteArray(answer, in), S_OK);
    // The extractor must pass in 407, which maps to ORB_E_UNMAPPED_RESULT, so a status left
    // unwritten by a decoder does not pass for success.
    EXPECT_EQ(*status, 407);
    *status = status_;
    *decoded = nullptr;
    if (failure_ != S_OK) return failure_;
    platform::SafeArrayPtr out;
    if (!noArray_) {
      EXPECT_EQ(platform::MakeByteArray(entries_, out), S_OK);
    }
    *decoded = out.Detach();
    return S_OK;
  }

  LONG status_ = 200;
  HRESULT failure_ = S_OK;
  bool noArray_ = false;
  Bytes entries_;

 private:
  std::atomic<ULONG> refs_{1};
};

class DeviceMetadataDecoderTest : public ::testing::Test {
 protected:
  DeviceMetadataDecoderTest()
      : extractor_([this](IMetadataDecoder** out) -> HRESULT {
          ++made_;
          if (refuse_) return E_FAIL;
          // The receiver gets its own reference. The fixture keeps the first one, so decoder_
          // stays valid while a test changes its fields.
          decoder_->AddRef();
          *out = decoder_;
          return S_OK;
        }) {}
  ~DeviceMetadataDecoderTest() override { decoder_->Release(); }

  FakeDecoder* decoder_ = new FakeDecoder;
  int made_ = 0;
  bool refuse_ = false;
  CMOSAMetadata extractor_;
};

TEST_F(DeviceMetadataDecoderTest, DecodeAnswer) {
  struct Case {
    const char* what;
    LONG status;
    HRESULT failure;
    bool noArray;
    Bytes entries;
    HRESULT expected;
  };
  const Bytes song = Answer(1, {Entry(2, Text("t"))});
  // A failing call outranks status 200, and the status is judged before the entries: with 404 the
  // empty entries give not found, not a malformed answer.
  const std::vector<Case> cases = {
      {"a song", 200, S_OK, false, song, S_OK},
      {"status 404", 404, S_OK, false, {}, ORB_E_NOT_FOUND},
      {"an own code as status",
       static_cast<LONG>(0x80700003u),
       S_OK,
       false,
       {},
       MakeHResult(0x80700003)},
      {"the decoder fails", 200, E_INVALIDARG, false, song, E_INVALIDARG},
      {"no array", 200, S_OK, true, {}, ORB_E_MALFORMED_ANSWER},
      {"two bytes", 200, S_OK, false, {1, 2}, ORB_E_MALFORMED_ANSWER},
      {"version 3", 200, S_OK, false, Answer(1, {Entry(2, Text("t"))}, 3), ORB_E_NOT_SUPPORTED},
  };
  for (const Case& c : cases) {
    decoder_->status_ = c.status;
    decoder_->failure_ = c.failure;
    decoder_->noArray_ = c.noArray;
    decoder_->entries_ = c.entries;
    MetadataRecord record;
    EXPECT_EQ(extractor_.DecodeAnswer(Bytes{0xC8, 0x00}, &record), c.expected) << c.what;
  }
  EXPECT_EQ(made_, 1);  // made once, kept
}

TEST_F(DeviceMetadataDecoderTest, NoDecoder) {
  refuse_ = true;
  MetadataRecord record;
  // The factory's E_FAIL is not passed on.
  EXPECT_EQ(extractor_.DecodeAnswer(Bytes{0xC8, 0x00}, &record), ORB_E_UNEXPECTED);
}

// The format code fills the upper 32 bits of the attributes. The cast comes before the shift
// because shifting a 32-bit int by 32 is undefined.
constexpr LONGLONG kFormatBothSources = LONGLONG(0x3001001) << 32;  // JPEG, phone and PC
constexpr LONGLONG kFormatPhoneOnly = LONGLONG(0x1004001) << 32;    // video, phone only

TEST_F(DeviceMetadataDecoderTest, ApplyDeviceMetadata) {
  decoder_->entries_ = Answer(2, {Entry(1, {0xFF, 0xD8}), Entry(26, {0x10})});
  MediaRecord record;
  record.attributes = kFormatBothSources | 0x700;
  bool thumbnail = false;
  ASSERT_EQ(ApplyDeviceMetadata(extractor_, &record, Bytes{0xC8, 0x00}, &thumbnail), S_OK);
  EXPECT_TRUE(thumbnail);
  EXPECT_EQ(record.folderUid, kCategoryImages);
  ImageMetadata image;
  ASSERT_EQ(ParseImageMetadata({record.metadata.get(), std::size_t(record.metadataLength)}, &image),
            S_OK);
  EXPECT_EQ(image.Value(kImageWidth), 16);

  platform::Variant client;
  ASSERT_EQ(RecordMetadataToVariant(record, &client), S_OK);
  Bytes visible;
  ASSERT_EQ(platform::ReadByteArrayVariant(*client.get(), visible), S_OK);
  EXPECT_EQ(visible, Bytes(record.metadata.get(), record.metadata.get() + record.metadataLength));

  // A failure for a file the PC can read: read it instead, no longer ask the phone.
  decoder_->status_ = 404;
  MediaRecord readable;
  readable.attributes = kFormatBothSources | 0x700;
  EXPECT_EQ(ApplyDeviceMetadata(extractor_, &readable, Bytes{0x94, 0x01}, nullptr),
            kReadFileInstead);
  // 0x3001001 became 0x2001001: only the phone's source bit is gone, and the 0x700 in the lower
  // half stays.
  EXPECT_EQ(readable.attributes, (LONGLONG(0x2001001) << 32) | 0x700);
  EXPECT_EQ(readable.metadataLength, 0);

  // Otherwise not found and wrong format leave the marker and count as done.
  for (LONG status : {404, 409}) {
    decoder_->status_ = status;
    MediaRecord video;
    video.attributes = kFormatPhoneOnly;
    // S_OK although the phone failed, because the failure itself is now stored as the metadata.
    // Reading the file instead is no way out for a format that only the phone can handle.
    ASSERT_EQ(ApplyDeviceMetadata(extractor_, &video, Bytes{0x94, 0x01}, nullptr), S_OK);
    Bytes marker;
    ASSERT_EQ(MakeErrorMetadata(DeviceMetadataStatusResult(status), &marker), S_OK);
    EXPECT_EQ(Bytes(video.metadata.get(), video.metadata.get() + video.metadataLength), marker);
    EXPECT_EQ(video.attributes, kFormatPhoneOnly);
    EXPECT_EQ(video.folderUid, 0);
  }
  // Any other failure is the caller's, with the record as it was.
  decoder_->status_ = 503;
  MediaRecord busy;
  busy.attributes = kFormatPhoneOnly;
  // No marker is stored for a busy phone, so the record does not look finished.
  EXPECT_EQ(ApplyDeviceMetadata(extractor_, &busy, Bytes{0xF7, 0x01}, nullptr), ORB_E_BUSY);
  EXPECT_EQ(busy.metadataLength, 0);
  ASSERT_EQ(RecordMetadataToVariant(busy, &client), S_OK);
  // `client` still held the image's bytes from above; a record without metadata must clear it.
  EXPECT_EQ(client.vt(), VT_EMPTY);
}

TEST(DeviceMetadataLayerTest, TheLayersDecoderFeedsTheRecord) {
  CMOSAMetadata extractor([](IMetadataDecoder** out) {
    return connectivity::CreateLayerObject(CLSID_MetadataDecoder, IID_IMetadataDecoder,
                                           reinterpret_cast<void**>(out));
  });
  Bytes answer = {0xC8, 0x00};  // status 200, little-endian
  // 0x2710 is 10000, which the record keeps as 10 seconds.
  const Bytes entries = Answer(3, {Entry(2, {0x27, 0x10}), Entry(1, Text("clip"))});
  answer.insert(answer.end(), entries.begin(), entries.end());
  MediaRecord record;
  record.attributes = kFormatPhoneOnly;
  ASSERT_EQ(ApplyDeviceMetadata(extractor, &record, answer, nullptr), S_OK);
  EXPECT_EQ(record.folderUid, kCategoryVideos);
  MetadataRecord back;
  ASSERT_EQ(ParseMetadata({record.metadata.get(), std::size_t(record.metadataLength)}, &back),
            S_OK);
  EXPECT_EQ(std::get<VideoMetadata>(back).Value(kVideoDuration), 10u);
  EXPECT_EQ(std::get<VideoMetadata>(back).Text(1), u"clip");

  // A status other than 200 from the phone: not found.
  MediaRecord missing;
  missing.attributes = kFormatPhoneOnly;
  ASSERT_EQ(ApplyDeviceMetadata(extractor, &missing, Bytes{0x94, 0x01}, nullptr), S_OK);
  MetadataRecord marker;
  // ParseMetadata returns the failure stored in the marker as its own result.
  EXPECT_EQ(ParseMetadata({missing.metadata.get(), std::size_t(missing.metadataLength)}, &marker),
            ORB_E_NOT_FOUND);
}

}  // namespace
}  // namespace orbpim
