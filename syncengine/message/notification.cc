// The server-alerted notification package; its bit layout is documented in
// syncengine/notification.h.
#include "syncengine/notification.h"

#include <algorithm>
#include <new>

#include "codec_internal.h"
#include "syncengine/syncml_errors.h"

namespace syncengine::syncml {

namespace {

constexpr std::size_t kDigestSize = 16;

// Appends fields of 1 to 32 bits, most significant bit first.
class BitWriter {
 public:
  explicit BitWriter(std::vector<std::uint8_t>& out) : out_(out) {}
  // Only the low `bits` bits of value are written and higher ones are dropped without an error, so
  // EncodeNotification checks ranges first. A byte is appended as soon as a field needs it, which
  // leaves nothing to flush: Put(5, 3) on an empty buffer gives 0xA0 and used_ 3.
  void Put(std::uint32_t value, int bits) {
    for (int i = bits - 1; i >= 0; --i) {
      if (used_ == 0) out_.push_back(0);
      if ((value >> i) & 1u) out_.back() |= static_cast<std::uint8_t>(0x80u >> used_);
      used_ = (used_ + 1) % 8;
    }
  }
  // Whole bytes; every field before them ends on a byte boundary.
  void PutBytes(std::string_view bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); }

 private:
  std::vector<std::uint8_t>& out_;
  int used_ = 0;  // bits used in the last byte
};

// Reads fields of 1 to 32 bits; every read is checked against the end.
class BitReader {
 public:
  explicit BitReader(std::span<const std::uint8_t> in) : in_(in) {}
  bool Get(int bits, std::uint32_t& value) {
    // pos_ does not pass the end, so the subtraction cannot wrap. A refused read changes neither
    // pos_ nor value.
    if (static_cast<std::size_t>(bits) > in_.size() * 8 - pos_) return false;
    value = 0;
    for (int i = 0; i < bits; ++i, ++pos_) {
      // At pos_ 10 this takes byte 1 shifted right by 5, its third bit from the top.
      value = (value << 1) | ((in_[pos_ / 8] >> (7 - pos_ % 8)) & 1u);
    }
    return true;
  }
  bool GetBytes(std::size_t count, std::string& out) {
    // Refuses to start inside a byte; a count of 0 or of exactly the bytes left is accepted.
    if (pos_ % 8 != 0 || count > in_.size() - pos_ / 8) return false;
    out.assign(reinterpret_cast<const char*>(in_.data() + pos_ / 8), count);
    pos_ += count * 8;
    return true;
  }
  std::span<const std::uint8_t> Rest() const { return in_.subspan(pos_ / 8); }

 private:
  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;  // in bits
};

std::span<const std::uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Computes MD5(B64(MD5(serverId:password)):nonce:B64(MD5(body))). The body is everything behind
// the digest, vendor bytes included; encoder and checker must pass the same range or the digests
// differ.
std::vector<std::uint8_t> Digest(std::string_view serverId, std::string_view password,
                                 std::string_view nonce, std::span<const std::uint8_t> body) {
  std::string credentials = std::string(serverId) + ":" + std::string(password);
  std::string outer = detail::Base64Encode(detail::Md5(AsBytes(credentials)));
  outer += ":";
  outer += nonce;
  outer += ":";
  outer += detail::Base64Encode(detail::Md5(body));
  return detail::Md5(AsBytes(outer));
}

}  // namespace

HRESULT EncodeNotification(const Notification& n, std::string_view password,
                           std::string_view nonce, std::vector<std::uint8_t>& out) {
  out.clear();
  // The limits are the field widths written below: 10 bits for the version, 8 for a length, 4 for
  // the count of syncs. The casts to unsigned turn a negative enum value into a large one, so it
  // is refused too.
  if (n.version >= 1024 || n.serverId.size() > 255 || n.syncs.size() > 15 ||
      static_cast<unsigned>(n.uiMode) > 3 || static_cast<unsigned>(n.initiator) > 1) {
    return E_INVALIDARG;
  }
  for (const NotificationSync& s : n.syncs) {
    // The alert code travels as its distance from 200 in 4 bits, which gives the range 200 to 215:
    // 206 is sent as 6.
    if (s.alertCode < 200 || s.alertCode > 215 || s.contentType >= (1u << 24) ||
        s.serverUri.size() > 255) {
      return E_INVALIDARG;
    }
  }
  try {
    std::vector<std::uint8_t> body;
    BitWriter w(body);
    w.Put(n.version, 10);
    w.Put(static_cast<std::uint32_t>(n.uiMode), 2);
    w.Put(static_cast<std::uint32_t>(n.initiator), 1);
    // Zero bits that fill the first fields to 10 + 2 + 1 + 27 = 40 bits, so the session id starts
    // on a byte boundary.
    w.Put(0, 27);
    w.Put(n.sessionId, 16);
    w.Put(static_cast<std::uint32_t>(n.serverId.size()), 8);
    w.PutBytes(n.serverId);
    w.Put(static_cast<std::uint32_t>(n.syncs.size()), 4);
    // Completes the byte begun by the count; PutBytes for a server URI relies on this alignment.
    w.Put(0, 4);
    for (const NotificationSync& s : n.syncs) {
      w.Put(s.alertCode - 200, 4);
      w.Put(0, 4);
      w.Put(s.contentType, 24);
      w.Put(static_cast<std::uint32_t>(s.serverUri.size()), 8);
      w.PutBytes(s.serverUri);
    }
    // The vendor bytes carry no length of their own and run to the end of the package, so they
    // must come last.
    body.insert(body.end(), n.vendorSpecific.begin(), n.vendorSpecific.end());

    std::vector<std::uint8_t> digest = Digest(n.serverId, password, nonce, body);
    // Md5 returns an empty vector when libcrypto fails; that is reported as E_OUTOFMEMORY, with
    // out still empty.
    if (digest.size() != kDigestSize) return E_OUTOFMEMORY;
    out = std::move(digest);
    out.insert(out.end(), body.begin(), body.end());
    return S_OK;
  } catch (const std::bad_alloc&) {
    out.clear();
    return E_OUTOFMEMORY;
  }
}

HRESULT DecodeNotification(std::span<const std::uint8_t> bytes, Notification& out,
                           std::array<std::uint8_t, 16>& digest) {
  out = Notification{};
  digest.fill(0);
  if (bytes.size() < kDigestSize) return SYNCML_E_NOTIFICATION;
  try {
    // Parsed into a local, so a package that fails halfway leaves out at its default and digest at
    // zeros.
    Notification n;
    BitReader r(bytes.subspan(kDigestSize));
    std::uint32_t version, ui, initiator, future, session, idLength, count;
    // The order of the reads is the layout, and || stops at the first that fails: idLength must be
    // read before the GetBytes that uses it. The reserved bits land in future and are ignored,
    // whatever their value.
    if (!r.Get(10, version) || !r.Get(2, ui) || !r.Get(1, initiator) || !r.Get(27, future) ||
        !r.Get(16, session) || !r.Get(8, idLength) || !r.GetBytes(idLength, n.serverId) ||
        !r.Get(4, count) || !r.Get(4, future)) {
      return SYNCML_E_NOTIFICATION;
    }
    if (version != kNotificationVersion12) return SYNCML_E_NOTIFICATION;
    n.version = static_cast<std::uint16_t>(version);
    n.uiMode = static_cast<UiMode>(ui);
    n.initiator = static_cast<Initiator>(initiator);
    n.sessionId = static_cast<std::uint16_t>(session);
    // count is at most 15, and a count larger than the entries present fails in one of the checked
    // reads.
    for (std::uint32_t i = 0; i < count; ++i) {
      NotificationSync s;
      std::uint32_t type, contentType, uriLength;
      if (!r.Get(4, type) || !r.Get(4, future) || !r.Get(24, contentType) ||
          !r.Get(8, uriLength) || !r.GetBytes(uriLength, s.serverUri)) {
        return SYNCML_E_NOTIFICATION;
      }
      s.alertCode = 200 + type;
      s.contentType = contentType;
      n.syncs.push_back(std::move(s));
    }
    std::span<const std::uint8_t> rest = r.Rest();
    n.vendorSpecific.assign(rest.begin(), rest.end());
    // The digest is handed out without being compared. That takes the password and nonce, which
    // CheckNotificationDigest receives with the same bytes.
    std::copy_n(bytes.begin(), kDigestSize, digest.begin());
    out = std::move(n);
    return S_OK;
  } catch (const std::bad_alloc&) {
    out = Notification{};
    return E_OUTOFMEMORY;
  }
}

HRESULT CheckNotificationDigest(std::span<const std::uint8_t> bytes, std::string_view serverId,
                                std::string_view password, std::string_view nonce) {
  if (bytes.size() < kDigestSize) return SYNCML_E_NOTIFICATION;
  try {
    std::vector<std::uint8_t> expected =
        Digest(serverId, password, nonce, bytes.subspan(kDigestSize));
    // This form of std::equal also compares lengths, so an empty digest from a failed Md5 counts
    // as a mismatch, not a match. The body is hashed but not parsed here, so S_OK says nothing
    // about its form.
    return std::equal(expected.begin(), expected.end(), bytes.begin(),
                      bytes.begin() + kDigestSize) && expected.size() == kDigestSize
               ? S_OK
               : SYNCML_E_NOTIFICATION_DIGEST;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

}  // namespace syncengine::syncml
