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
//   "NotesDelete500Models"   a notes delete answered 500 counts as done   "KT-215"
//   "SyncML12FirmwareModels" level-1 models that speak SyncML 1.2 only    see below
//                            with some firmware
//
// "SyncML12FirmwareModels" is a table: each ";"-separated entry is
//   MODEL                        the model always gets 1.1
//   MODEL:has:MARKERS[:ABOVE]    1.2 when the software version contains one of the markers,
//                                or (with ABOVE) when its version number is above ABOVE
//   MODEL:lacks:MARKERS          1.2 when the software version contains none of the markers
// MARKERS are ","-separated texts compared exactly (so a marker holds no ";", ":" or ",");
// ABOVE is a decimal number such as "4.4". An entry whose rule cannot be read keeps the model
// in the table without a rule (it gets 1.1). Built in:
//   "KT-310:has:V 05.12,V 05.20;KT-311:has:V 2.1:4.4;KT-312:has:MR2;KT-313:lacks:V 1.0;
//    KT-320;KT-321"
//
// Reads are thread-safe and read the registry each time (it is small and cached by the
// platform), so a change applies to the next query.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/types.h"
#include "runtime/product_settings.h"

namespace orbpim {


// The configured list of `valueName`, or `builtIn` when the value is not set. Throws
// std::bad_alloc.
std::vector<std::u16string> ConfiguredModelList(std::u16string_view valueName,
                                                std::span<const std::u16string_view> builtIn);

// A phone's generation number after the overrides of the two generation lists above.
DWORD ApplyGenerationOverrides(std::u16string_view model, DWORD generation);

// Whether a status 500 answering a delete in the notes store counts as success for `model`.
bool NotesDelete500IsSuccess(std::u16string_view model);

// One row of "SyncML12FirmwareModels".
struct FirmwareModelRule {
  enum class Kind { kNone, kHasMarker, kLacksMarker };

  std::u16string model;
  Kind kind = Kind::kNone;
  std::vector<std::u16string> markers;
  // kHasMarker only: 1.2 also when the software version's number is above this.
  std::optional<double> above;

  bool operator==(const FirmwareModelRule&) const = default;
};

// The configured table (or the built-in one). Throws std::bad_alloc.
std::vector<FirmwareModelRule> ConfiguredFirmwareModels();

// The row of `model`, if the model is in the table.
std::optional<FirmwareModelRule> FindFirmwareModel(std::u16string_view model);

// The number in a software version text: at the first "." that follows a decimal digit, the
// digit before it, the "." and up to two characters after it, read as a decimal number as far
// as they are one. "V 4.51b" gives 4.51, "V 4.5b" 4.5, "V 12.3" 2.3 (one digit before the
// "." only); 0 when no "." follows a digit.
double SoftwareVersionNumber(std::u16string_view softwareVersion);

// Whether a phone of the row's model with `softwareVersion` speaks SyncML 1.2.
bool FirmwareSpeaksSyncML12(const FirmwareModelRule& rule, std::u16string_view softwareVersion);

}  // namespace orbpim
