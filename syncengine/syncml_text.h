// Small conversions the session's two files share.
#pragma once

#include <string>
#include <string_view>

#include "platform/text.h"
#include "syncengine/syncml_message.h"

namespace syncengine {

// The engine's texts are UTF-16; the wire's are UTF-8. A peer's text that is not UTF-8 is
// taken byte by byte (Latin-1), so nothing of it is lost or read past.
inline std::string ToUtf8(std::u16string_view text) { return platform::Utf16ToUtf8(text); }
inline std::u16string ToUtf16(std::string_view text) {
  if (auto converted = platform::TryUtf8ToUtf16(text)) return *std::move(converted);
  std::u16string latin1;
  latin1.reserve(text.size());
  for (char c : text) latin1.push_back(static_cast<unsigned char>(c));
  return latin1;
}

inline const std::string& FirstOf(const std::string& a, const std::string& b) {
  return a.empty() ? b : a;
}

// The URI of a device information document in each version.
inline const char* DevInfUri(syncml::Version version) {
  switch (version) {
    case syncml::Version::k10: return "./devinf10";
    case syncml::Version::k11: return "./devinf11";
    case syncml::Version::k12: return "./devinf12";
  }
  return "./devinf12";
}

}  // namespace syncengine
