#include "syncml/model_config.h"

#include <algorithm>

#include "platform/registry.h"

namespace orbpim {

namespace {

constexpr std::u16string_view kFixedModelsDefault[] = {u"RX-300"};
constexpr std::u16string_view kRaisedModelsDefault[] = {u"RX-820", u"RX-821"};

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }

std::u16string_view Trim(std::u16string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

bool Contains(const std::vector<std::u16string>& list, std::u16string_view model) {
  return std::find(list.begin(), list.end(), model) != list.end();
}

}  // namespace

std::vector<std::u16string> ConfiguredModelList(std::u16string_view valueName,
                                                std::span<const std::u16string_view> builtIn) {
  std::vector<std::u16string> list;
  auto text = platform::RegReadString(HKEY_LOCAL_MACHINE, kApiRegistryKey, valueName);
  if (!text) {
    list.assign(builtIn.begin(), builtIn.end());
    return list;
  }
  std::u16string_view rest = *text;
  while (!rest.empty()) {
    size_t end = rest.find(u';');
    std::u16string_view code = Trim(rest.substr(0, end));
    if (!code.empty()) list.emplace_back(code);
    if (end == std::u16string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return list;
}

DWORD ApplyGenerationOverrides(std::u16string_view model, DWORD generation) {
  if (model.empty()) return generation;
  if (Contains(ConfiguredModelList(u"GenerationFixedModels", kFixedModelsDefault), model))
    return 300;
  if (generation == 820 &&
      Contains(ConfiguredModelList(u"GenerationRaisedModels", kRaisedModelsDefault), model))
    return 1040;
  return generation;
}

}  // namespace orbpim
