#include "syncml/model_config.h"

#include <gtest/gtest.h>

#include "scoped_registry.h"

namespace orbpim {
namespace {

using orbpim_test::ScopedRegistry;

constexpr std::u16string_view kBuiltIn[] = {u"AB-1"};

TEST(ModelConfigTest, ListComesFromTheRegistryOrTheBuiltInValues) {
  ScopedRegistry registry;
  struct Case {
    const char* what;
    std::u16string_view text;  // empty view with null data: value not set
    bool set;
    std::vector<std::u16string> expected;
  } cases[] = {
      {"not set", {}, false, {u"AB-1"}},
      {"codes with blanks and empty entries", u" XY-20 ;ZZ-3;; ", true, {u"XY-20", u"ZZ-3"}},
      {"empty text means no model", u"", true, {}},
      {"one code", u"QQ-7", true, {u"QQ-7"}},
  };
  for (const Case& c : cases) {
    if (c.set) ScopedRegistry::SetString(kApiRegistryKey, u"TestModels", c.text);
    EXPECT_EQ(ConfiguredModelList(u"TestModels", kBuiltIn), c.expected) << c.what;
  }
  ScopedRegistry::SetDword(kApiRegistryKey, u"TestModels", 5);
  EXPECT_EQ(ConfiguredModelList(u"TestModels", kBuiltIn), std::vector<std::u16string>{u"AB-1"})
      << "a value of another type is not a list";
}

TEST(ModelConfigTest, GenerationOverrides) {
  ScopedRegistry registry;
  struct Case {
    std::u16string_view model;
    DWORD generation;
    DWORD expected;
  } builtIn[] = {
      {u"RX-300", 820, 300}, {u"RX-300", 1009, 300}, {u"RX-820", 820, 1040},
      {u"RX-821", 820, 1040}, {u"RX-820", 900, 900}, {u"rx-820", 820, 820},
      {u"", 820, 820},
  };
  for (const Case& c : builtIn)
    EXPECT_EQ(ApplyGenerationOverrides(c.model, c.generation), c.expected)
        << std::string(c.model.begin(), c.model.end());

  ScopedRegistry::SetString(kApiRegistryKey, u"GenerationFixedModels", u"QQ-1");
  ScopedRegistry::SetString(kApiRegistryKey, u"GenerationRaisedModels", u"");
  EXPECT_EQ(ApplyGenerationOverrides(u"QQ-1", 5), 300u);
  EXPECT_EQ(ApplyGenerationOverrides(u"RX-300", 5), 5u);
  EXPECT_EQ(ApplyGenerationOverrides(u"RX-820", 820), 820u);
}

}  // namespace
}  // namespace orbpim
