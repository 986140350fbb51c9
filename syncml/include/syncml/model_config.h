// Product data about particular phone models that the component needs but the phone does not
// say about itself, kept as configuration.
//
// Each list is a REG_SZ value under HKEY_LOCAL_MACHINE "SOFTWARE\Tandemly\API\" holding model
// codes separated by ";" (blanks around a code are ignored, empty codes are dropped). A value
// that is missing, or is not REG_SZ, gives the built-in list; an empty text gives an empty
// list. Model codes are compared exactly (case-sensitive), as the phone reports them.
//
//   Value                    Meaning                                      Built-in
//   "GenerationFixedModels"  the generation is always 300                 "RX-300"
//   "GenerationRaisedModels" a generation of 820 counts as 1040           "RX-820;RX-821"
//
// Reads are thread-safe and read the registry each time (it is small and cached by the
// platform), so a change applies to the next query.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/types.h"

namespace orbpim {

inline constexpr char16_t kApiRegistryKey[] = u"SOFTWARE\\Tandemly\\API\\";

// The configured list of `valueName`, or `builtIn` when the value is not set. Throws
// std::bad_alloc.
std::vector<std::u16string> ConfiguredModelList(std::u16string_view valueName,
                                                std::span<const std::u16string_view> builtIn);

// A phone's generation number after the overrides of the two generation lists above.
DWORD ApplyGenerationOverrides(std::u16string_view model, DWORD generation);

}  // namespace orbpim
