// Base64 and MD5 through libcrypto: the b64 item format and the notification digest.
#include <openssl/evp.h>

#include <memory>

#include "codec_internal.h"

namespace syncengine::syncml::detail {

std::string Base64Encode(std::span<const std::uint8_t> data) {
  std::string out;
  // EVP_EncodeBlock writes 4 bytes per started group of 3 and a NUL.
  out.resize(4 * ((data.size() + 2) / 3) + 1);
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(),
                          static_cast<int>(data.size()));
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return out;
}

bool Base64Decode(std::string_view text, std::vector<std::uint8_t>& out) {
  out.clear();
  std::unique_ptr<EVP_ENCODE_CTX, decltype(&EVP_ENCODE_CTX_free)> ctx(EVP_ENCODE_CTX_new(),
                                                                       &EVP_ENCODE_CTX_free);
  if (!ctx) return false;
  EVP_DecodeInit(ctx.get());
  std::vector<std::uint8_t> buffer(3 * (text.size() / 4) + 3 + 64);
  int written = 0;
  // The update call takes an int length; a message is limited far below that.
  if (EVP_DecodeUpdate(ctx.get(), buffer.data(), &written,
                       reinterpret_cast<const unsigned char*>(text.data()),
                       static_cast<int>(text.size())) < 0) {
    return false;
  }
  int tail = 0;
  if (EVP_DecodeFinal(ctx.get(), buffer.data() + written, &tail) != 1) return false;
  buffer.resize(static_cast<std::size_t>(written + tail));
  out = std::move(buffer);
  return true;
}

std::vector<std::uint8_t> Md5(std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> digest(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_md5(), nullptr) != 1) {
    return {};
  }
  digest.resize(length);
  return digest;
}

}  // namespace syncengine::syncml::detail
