/*
 * Checks the notification package that asks a phone to start a sync: 16 digest bytes followed by a
 * bit-packed body. The tests encode a sample and read it back, compare one body byte by byte, and
 * feed the decoder cut or foreign packages. Decoding and checking the digest are separate steps,
 * since only the check needs the secret and the nonce.
 */
#include "syncengine/notification.h"

#include <gtest/gtest.h>

#include "syncengine/syncml_errors.h"

namespace syncengine::syncml {
namespace {

Notification Sample() {
  Notification n;
  n.uiMode = UiMode::kBackground;
  n.initiator = Initiator::kServer;
  n.sessionId = 0xBEEF;
  n.serverId = "PC-Tandemly";
  // Includes a sync with content type 0 and an empty URI, so the round trip covers a zero-length
  // field at the very end.
  n.syncs = {{206, 0x07, "./contacts"}, {210, 0x06, "./calendar"}, {206, 0, ""}};
  return n;
}

TEST(Notification, RoundTripsWithItsDigest) {
  std::vector<std::uint8_t> bytes;
  ASSERT_EQ(EncodeNotification(Sample(), "secret", "nonce", bytes), S_OK);
  Notification decoded;
  std::array<std::uint8_t, 16> digest{};
  ASSERT_EQ(DecodeNotification(bytes, decoded, digest), S_OK);
  EXPECT_EQ(decoded, Sample());
  // The decoder hands out the digest as it stands in the package and does not judge it.
  EXPECT_TRUE(std::equal(digest.begin(), digest.end(), bytes.begin()));
  EXPECT_EQ(CheckNotificationDigest(bytes, "PC-Tandemly", "secret", "nonce"), S_OK);
  EXPECT_EQ(CheckNotificationDigest(bytes, "PC-Tandemly", "other", "nonce"),
            SYNCML_E_NOTIFICATION_DIGEST);
  EXPECT_EQ(CheckNotificationDigest(bytes, "PC-Tandemly", "secret", ""),
            SYNCML_E_NOTIFICATION_DIGEST);
  // Any changed bit of the notification changes the digest.
  bytes.back() ^= 1;
  EXPECT_EQ(CheckNotificationDigest(bytes, "PC-Tandemly", "secret", "nonce"),
            SYNCML_E_NOTIFICATION_DIGEST);
}

TEST(Notification, HeaderBitsStandWhereThePhoneReadsThem) {
  Notification n;
  n.uiMode = UiMode::kUserInteraction;
  n.initiator = Initiator::kServer;
  n.sessionId = 0x1234;
  n.serverId = "S";
  // Alert 206 is written as 206 - 200 = 6, the high half of the byte 0x60. The count of 1 likewise
  // fills the high half of 0x10.
  n.syncs = {{206, 0x000007, "c"}};
  std::vector<std::uint8_t> bytes;
  ASSERT_EQ(EncodeNotification(n, "", "", bytes), S_OK);
  // version 12 (10 bits), ui 3, initiator 1, 27 zero bits, session, length, id, count,
  // then the sync: type 6, 4 zero bits, content type, URI length, URI.
  const std::vector<std::uint8_t> kBody = {0x03, 0x38, 0x00, 0x00, 0x00, 0x12, 0x34,
                                           0x01, 'S',  0x10, 0x60, 0x00, 0x00, 0x07,
                                           0x01, 'c'};
  ASSERT_EQ(bytes.size(), 16 + kBody.size());
  EXPECT_TRUE(std::equal(kBody.begin(), kBody.end(), bytes.begin() + 16));
}

TEST(Notification, ShortOrForeignPackagesAreRefused) {
  std::vector<std::uint8_t> bytes;
  ASSERT_EQ(EncodeNotification(Sample(), "p", "", bytes), S_OK);
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    // Filled beforehand, so a refusal at any length has to reset the result rather than leave old
    // or half-read fields.
    Notification out = Sample();
    std::array<std::uint8_t, 16> digest{};
    EXPECT_EQ(DecodeNotification(std::span(bytes.data(), n), out, digest), SYNCML_E_NOTIFICATION)
        << n;
    EXPECT_EQ(out, Notification{});
  }
  std::vector<std::uint8_t> v11 = bytes;
  v11[16] = 0x02;  // version 11
  // Version 11 in ten bits is 0000001011: 0x02, then 11 on top of the next byte, whose lower six
  // bits are kept.
  v11[17] = (v11[17] & 0x3F) | 0xC0;
  Notification out;
  std::array<std::uint8_t, 16> digest{};
  EXPECT_EQ(DecodeNotification(v11, out, digest), SYNCML_E_NOTIFICATION);
}

// Each value is one past its field: 256 for a length byte, 16 syncs for four bits, 1 << 24 for 24
// bits, and 216 - 200 = 16 for four bits.
TEST(Notification, FieldsBeyondTheirWidthAreNotEncoded) {
  Notification longId = Sample();
  longId.serverId.assign(256, 'x');
  Notification manySyncs = Sample();
  manySyncs.syncs.resize(16);
  Notification badType = Sample();
  badType.syncs[0].contentType = 1u << 24;
  Notification badAlert = Sample();
  badAlert.syncs[0].alertCode = 216;
  for (const Notification& n : {longId, manySyncs, badType, badAlert}) {
    // Starts with a byte in it, so the refusal has to clear the output.
    std::vector<std::uint8_t> bytes{1};
    EXPECT_EQ(EncodeNotification(n, "", "", bytes), E_INVALIDARG);
    EXPECT_TRUE(bytes.empty());
  }
}

}  // namespace
}  // namespace syncengine::syncml
