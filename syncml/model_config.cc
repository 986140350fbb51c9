/*
 * Looks up exceptions for single phone models in semicolon-separated registry texts, with a
 * built-in list standing in where a value cannot be read. ConfiguredModelList is the common
 * source: the generation and notes answers test a model for membership in its result, while the
 * firmware entries are parsed further into rules. FirmwareSpeaksSyncML12 then judges a version
 * text by a rule such as FindFirmwareModel returns. Nothing is cached, so each lookup reads the
 * registry again, and model codes are compared exactly, including case.
 */
#include "syncml/model_config.h"

#include <algorithm>
#include <charconv>

#include "platform/registry.h"

namespace orbpim {

namespace {

constexpr std::u16string_view kFixedModelsDefault[] = {u"RX-300"};
constexpr std::u16string_view kRaisedModelsDefault[] = {u"RX-820", u"RX-821"};
constexpr std::u16string_view kNotesDelete500Default[] = {u"KT-215"};
// Our own model codes and firmware markers; the maker's table is configured in the registry.
constexpr std::u16string_view kFirmwareModelsDefault[] = {
    u"KT-310:has:V 05.12,V 05.20", u"KT-311:has:V 2.1:4.4", u"KT-312:has:MR2",
    u"KT-313:lacks:V 1.0",         u"KT-320",               u"KT-321"};

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }

std::u16string_view Trim(std::u16string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

bool Contains(const std::vector<std::u16string>& list, std::u16string_view model) {
  return std::find(list.begin(), list.end(), model) != list.end();
}

// The parts of `text` between the separators; an empty text has one empty part.
std::vector<std::u16string_view> Split(std::u16string_view text, char16_t separator) {
  // The parts are views into `text`, so the caller's string must outlive them. "a;b;" gives "a",
  // "b" and an empty part.
  std::vector<std::u16string_view> parts;
  for (;;) {
    const size_t end = text.find(separator);
    parts.push_back(text.substr(0, end));
    if (end == std::u16string_view::npos) return parts;
    text.remove_prefix(end + 1);
  }
}

// The decimal number that `text` begins with, read as far as it is one (digits, at most one
// "."); nullopt when it does not begin with one.
std::optional<double> LeadingDecimal(std::u16string_view text) {
  std::string ascii;
  bool point = false;
  for (char16_t c : text) {
    if (c == u'.' && !point) {
      point = true;
    } else if (c < u'0' || c > u'9') {
      break;
    }
    ascii.push_back(static_cast<char>(c));
  }
  double value = 0;
  // from_chars ignores the locale, so "." is the decimal point everywhere. An empty text or a lone
  // "." fails here and ends as nullopt.
  auto [end, ec] = std::from_chars(ascii.data(), ascii.data() + ascii.size(), value,
                                   std::chars_format::fixed);
  if (ec != std::errc() || end == ascii.data()) return std::nullopt;
  return value;
}

// "KT-311:has:V 2.1:4.4" gives the marker "V 2.1" and above = 4.4; the fourth field is accepted
// with "has" only. An entry that does not fit keeps its model but leaves kind at its default and
// the markers empty.
FirmwareModelRule ParseFirmwareEntry(std::u16string_view entry) {
  const std::vector<std::u16string_view> fields = Split(entry, u':');
  FirmwareModelRule rule;
  rule.model = fields[0];
  const bool has = fields.size() >= 3 && fields[1] == u"has" && fields.size() <= 4;
  const bool lacks = fields.size() == 3 && fields[1] == u"lacks";
  if (!has && !lacks) return rule;
  std::vector<std::u16string> markers;
  // Markers are not trimmed: "has:MR2, MR3" would search for " MR3" with its leading space.
  for (std::u16string_view marker : Split(fields[2], u','))
    if (!marker.empty()) markers.emplace_back(marker);
  if (markers.empty()) return rule;
  if (fields.size() == 4) {
    const std::optional<double> above = LeadingDecimal(fields[3]);
    // The whole field must be the number.
    if (!above || fields[3].find_first_not_of(u"0123456789.") != std::u16string_view::npos)
      return rule;
    rule.above = above;
  }
  rule.kind = has ? FirmwareModelRule::Kind::kHasMarker : FirmwareModelRule::Kind::kLacksMarker;
  rule.markers = std::move(markers);
  return rule;
}

}  // namespace

std::vector<std::u16string> ConfiguredModelList(std::u16string_view valueName,
                                                std::span<const std::u16string_view> builtIn) {
  std::vector<std::u16string> list;
  auto text = platform::RegReadString(HKEY_LOCAL_MACHINE, kProductRegistryKey, valueName);
  // A configured text replaces the built-in list and does not add to it. An empty text splits into
  // one blank part, which is dropped, so it yields an empty list.
  if (!text) {
    list.assign(builtIn.begin(), builtIn.end());
    return list;
  }
  for (std::u16string_view part : Split(*text, u';')) {
    const std::u16string_view code = Trim(part);
    if (!code.empty()) list.emplace_back(code);
  }
  return list;
}

DWORD ApplyGenerationOverrides(std::u16string_view model, DWORD generation) {
  if (model.empty()) return generation;
  // The fixed list is asked first, so a model on both lists gets 300. Raising applies to 820
  // alone: a listed model with 820 becomes 1040, with 640 it keeps 640.
  if (Contains(ConfiguredModelList(u"GenerationFixedModels", kFixedModelsDefault), model))
    return 300;
  if (generation == 820 &&
      Contains(ConfiguredModelList(u"GenerationRaisedModels", kRaisedModelsDefault), model))
    return 1040;
  return generation;
}

bool NotesDelete500IsSuccess(std::u16string_view model) {
  return !model.empty() &&
         Contains(ConfiguredModelList(u"NotesDelete500Models", kNotesDelete500Default), model);
}

std::vector<FirmwareModelRule> ConfiguredFirmwareModels() {
  std::vector<FirmwareModelRule> table;
  for (const std::u16string& entry :
       ConfiguredModelList(u"SyncML12FirmwareModels", kFirmwareModelsDefault)) {
    FirmwareModelRule rule = ParseFirmwareEntry(entry);
    // ":has:MR2" names no model and is dropped, while a bare "KT-320" stays in the table without a
    // condition.
    if (!rule.model.empty()) table.push_back(std::move(rule));
  }
  return table;
}

std::optional<FirmwareModelRule> FindFirmwareModel(std::u16string_view model) {
  if (model.empty()) return std::nullopt;
  // With duplicate entries the first one wins. The rule may be moved out because the table belongs
  // to this call alone.
  for (FirmwareModelRule& rule : ConfiguredFirmwareModels())
    if (rule.model == model) return std::move(rule);
  return std::nullopt;
}

double SoftwareVersionNumber(std::u16string_view softwareVersion) {
  for (size_t i = 1; i < softwareVersion.size(); ++i) {
    const char16_t before = softwareVersion[i - 1];
    // One digit before the point and at most two after it are read: "V 4.41b" gives 4.41. A text
    // without a digit followed by a point gives 0.
    if (softwareVersion[i] == u'.' && before >= u'0' && before <= u'9')
      return LeadingDecimal(softwareVersion.substr(i - 1, 4)).value_or(0);
  }
  return 0;
}

bool FirmwareSpeaksSyncML12(const FirmwareModelRule& rule, std::u16string_view softwareVersion) {
  auto hasMarker = [&] {
    for (const std::u16string& marker : rule.markers)
      if (softwareVersion.find(marker) != std::u16string_view::npos) return true;
    return false;
  };
  switch (rule.kind) {
    case FirmwareModelRule::Kind::kHasMarker:
      // The comparison is strict: with above = 4.4, "V 4.41" qualifies by its number, but "V 4.40"
      // needs a marker.
      return hasMarker() || (rule.above && SoftwareVersionNumber(softwareVersion) > *rule.above);
    case FirmwareModelRule::Kind::kLacksMarker:
      // An empty version text holds no marker, so it counts as lacking them.
      return !hasMarker();
    case FirmwareModelRule::Kind::kNone:
      break;
  }
  return false;
}

}  // namespace orbpim
