// The thread's last-error text (platform/sync.h).
#include <algorithm>
#include <cstring>
#include <string>

#include "error_text.h"
#include "platform/sync.h"
#include "platform/text.h"

namespace {

struct ErrorText {
  HRESULT code = S_OK;
  std::u16string text;  // empty: none
};
thread_local ErrorText t_errorText;
thread_local std::uint64_t t_errorTextSerial = 0;  // counts the texts set on this thread

// Win32 codes are kept in their HRESULT form, so both forms find the same text.
HRESULT Normalised(HRESULT code) {
  return (code > 0 && code <= 0xFFFF) ? HRESULT_FROM_WIN32(code) : code;
}

const std::u16string* TextFor(HRESULT code) {
  const ErrorText& e = t_errorText;
  if (e.text.empty() || code == S_OK || Normalised(code) != e.code) return nullptr;
  return &e.text;
}

}  // namespace

ORB_API DWORD PlatformGetLastErrorText(HRESULT code, LPOLESTR buffer, DWORD bufferChars) {
  const std::u16string* text = TextFor(code);
  if (text == nullptr) return 0;
  if (buffer != nullptr && bufferChars > 0) {
    const std::size_t n = std::min<std::size_t>(text->size(), bufferChars - 1);
    std::memcpy(buffer, text->data(), n * sizeof(char16_t));
    buffer[n] = u'\0';
  }
  return static_cast<DWORD>(std::min<std::size_t>(text->size() + 1, 0xFFFFFFFFu));
}

ORB_API void PlatformSetLastErrorText(HRESULT code, LPCOLESTR text) {
  try {
    if (text == nullptr || *text == u'\0' || code == S_OK) {
      platform::ClearLastErrorText();
      return;
    }
    t_errorText.text.assign(text);
    t_errorText.code = Normalised(code);
    ++t_errorTextSerial;
  } catch (...) {
    platform::ClearLastErrorText();  // no memory for the text: better none than a stale one
  }
}

namespace platform {

std::string LastErrorText(HRESULT code) {
  const std::u16string* text = TextFor(code);
  if (text == nullptr) return {};
  return TryUtf16ToUtf8(*text).value_or(std::string());
}

void SetLastErrorText(HRESULT code, std::string_view utf8Text) {
  try {
    if (utf8Text.empty() || code == S_OK) {
      ClearLastErrorText();
      return;
    }
    t_errorText.text = Utf8ToUtf16(utf8Text);
    t_errorText.code = Normalised(code);
    ++t_errorTextSerial;
  } catch (...) {
    ClearLastErrorText();
  }
}

void ClearLastErrorText() {
  t_errorText.text.clear();
  t_errorText.code = S_OK;
}

namespace sync {
std::uint64_t ErrorTextSerial() { return t_errorTextSerial; }
}  // namespace sync

}  // namespace platform
