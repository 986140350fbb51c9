// The device capability service object and the reader of capability answers.
#pragma once

#include <span>
#include <string>

#include "platform/types.h"

namespace connectivity {

struct CapabilityGeneral {
  std::u16string manufacturer;
  std::u16string model;
  std::u16string softwareVersion;  // empty when the answer names none
};

// Reads the "General" part of a capability answer (UTF-8 XML, docs/phone-protocol.md).
// CONN_E_BAD_ANSWER when it is no such document or lacks the manufacturer or the model.
HRESULT ParseCapabilityGeneral(std::span<const BYTE> document, CapabilityGeneral* out);

// A new capability service object queried for `riid`.
HRESULT CreateCapabilityService(REFIID riid, void** ppv) noexcept;

}  // namespace connectivity
