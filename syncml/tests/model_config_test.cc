/*
 * Checks how per-model settings are resolved from registry values or built-in tables, and what
 * they decide about generation numbers, note deletion and SyncML 1.2 support. Tests that read
 * settings first create a ScopedRegistry, check the built-in behaviour, and only then write
 * values, because a written value stays for the rest of the test. A value that is set replaces the
 * built-in list entirely, even when it is empty. Model names are compared with case.
 */
#include "syncml/model_config.h"

#include <gtest/gtest.h>

#include "scoped_registry.h"

namespace orbpim {
namespace {

using orbpim_test::ScopedRegistry;

constexpr std::u16string_view kBuiltIn[] = {u"AB-1"};

// The "not set" row has to come first: later rows overwrite the value but nothing removes it.
TEST(ModelConfigTest, ListComesFromTheRegistryOrTheBuiltInValues) {
  ScopedRegistry registry;
  struct Case {
    const char* what;
    std::u16string_view text;  // empty view with null data: value not set
    // Tells a missing value, which falls back to the built-in list, from an empty one, which means
    // an empty list.
    bool set;
    std::vector<std::u16string> expected;
  } cases[] = {
      {"not set", {}, false, {u"AB-1"}},
      {"codes with blanks and empty entries", u" XY-20 ;ZZ-3;; ", true, {u"XY-20", u"ZZ-3"}},
      {"empty text means no model", u"", true, {}},
      {"one code", u"QQ-7", true, {u"QQ-7"}},
  };
  for (const Case& c : cases) {
    if (c.set) ScopedRegistry::SetString(kProductRegistryKey, u"TestModels", c.text);
    EXPECT_EQ(ConfiguredModelList(u"TestModels", kBuiltIn), c.expected) << c.what;
  }
  // Overwrites the string left by the last row, so the fallback here comes from the type and not
  // from a missing value.
  ScopedRegistry::SetDword(kProductRegistryKey, u"TestModels", 5);
  EXPECT_EQ(ConfiguredModelList(u"TestModels", kBuiltIn), std::vector<std::u16string>{u"AB-1"})
      << "a value of another type is not a list";
}

// RX-300 becomes 300 whatever the input, while RX-820 and RX-821 are raised to 1040 from 820 but
// RX-820 keeps 900.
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

  // Once both lists are set, RX-300 and RX-820 lose their special treatment and keep the number
  // passed in.
  ScopedRegistry::SetString(kProductRegistryKey, u"GenerationFixedModels", u"QQ-1");
  ScopedRegistry::SetString(kProductRegistryKey, u"GenerationRaisedModels", u"");
  EXPECT_EQ(ApplyGenerationOverrides(u"QQ-1", 5), 300u);
  EXPECT_EQ(ApplyGenerationOverrides(u"RX-300", 5), 5u);
  EXPECT_EQ(ApplyGenerationOverrides(u"RX-820", 820), 820u);
}

TEST(ModelConfigTest, NotesDelete500Models) {
  ScopedRegistry registry;
  EXPECT_TRUE(NotesDelete500IsSuccess(u"KT-215"));
  EXPECT_FALSE(NotesDelete500IsSuccess(u"KT-216"));
  EXPECT_FALSE(NotesDelete500IsSuccess(u""));
  ScopedRegistry::SetString(kProductRegistryKey, u"NotesDelete500Models", u"QQ-9");
  EXPECT_TRUE(NotesDelete500IsSuccess(u"QQ-9"));
  EXPECT_FALSE(NotesDelete500IsSuccess(u"KT-215"));
}

// One digit before the dot and at most two after it count: "V 12.3" gives 2.3 and "9.123" gives
// 9.12. A dot without a digit before it is passed over, so "V a.3 7.1" gives 7.1. Text without a
// match gives 0.
TEST(ModelConfigTest, SoftwareVersionNumber) {
  struct Case {
    std::u16string_view text;
    double expected;
  } cases[] = {
      {u"V 4.51b 12-03-07", 4.51}, {u"V 4.5b", 4.5},   {u"V 12.3", 2.3},  {u"4.4", 4.4},
      {u"V 4.", 4.0},              {u"V 4.x1", 4.0},   {u"no number", 0}, {u"", 0},
      {u".5 and 3.2", 3.2},        {u"V a.3 7.1", 7.1}, {u"9.123", 9.12},
  };
  // The doubles are compared exactly, so the result must round to the same value as the literal,
  // not just come close.
  for (const Case& c : cases)
    EXPECT_EQ(SoftwareVersionNumber(c.text), c.expected)
        << std::string(c.text.begin(), c.text.end());
}

// The number limit is strict: for KT-311, 4.45 passes but 4.4 and 4.40, which are equal as
// numbers, do not.
TEST(ModelConfigTest, BuiltInFirmwareModelsDecideSyncML12) {
  ScopedRegistry registry;
  struct Case {
    std::u16string_view model;
    std::u16string_view software;
    bool speaks12;
  } cases[] = {
      {u"KT-310", u"V 05.20 17-01-08 RM-1", true},
      {u"KT-310", u"V 05.12", true},
      {u"KT-310", u"V 05.11", false},
      {u"KT-311", u"V 2.1", true},
      {u"KT-311", u"V 4.45", true},  // above 4.4 without the marker
      {u"KT-311", u"V 4.4", false},
      {u"KT-311", u"V 4.40", false},
      {u"KT-312", u"V 3.0 MR2", true},
      {u"KT-312", u"V 9.9", false},  // no number rule for this one
      {u"KT-313", u"V 1.0", false},
      {u"KT-313", u"V 1.1", true},
      {u"KT-320", u"V 05.20 MR2", false},
      {u"KT-321", u"", false},
  };
  for (const Case& c : cases) {
    const std::optional<FirmwareModelRule> rule = FindFirmwareModel(c.model);
    ASSERT_TRUE(rule) << std::string(c.model.begin(), c.model.end());
    EXPECT_EQ(FirmwareSpeaksSyncML12(*rule, c.software), c.speaks12)
        << std::string(c.model.begin(), c.model.end()) << " "
        << std::string(c.software.begin(), c.software.end());
  }
  // No rule at all is a different answer from a rule that says no, as KT-320 gets above.
  EXPECT_FALSE(FindFirmwareModel(u"KT-330"));
  EXPECT_FALSE(FindFirmwareModel(u"kt-310"));
  EXPECT_FALSE(FindFirmwareModel(u""));
}

TEST(ModelConfigTest, FirmwareModelTableFromTheRegistry) {
  ScopedRegistry registry;
  using Kind = FirmwareModelRule::Kind;
  // Entries are split at semicolons, their fields at colons and the markers at commas: model,
  // rule, markers, then an optional number.
  ScopedRegistry::SetString(
      kProductRegistryKey, u"SyncML12FirmwareModels",
      u" AB-1:has:X,Y:3.5 ; AB-2:lacks:Z;AB-3;AB-4:maybe:X;AB-5:has:;AB-6:has:X:abc;"
      u"AB-7:lacks:X:4.4;:has:X;AB-8:has:,X,");
  // Nine entries give eight rules, in order: the one without a model name is dropped, while a
  // malformed rule keeps its model with kNone. Empty markers are skipped, so ",X," leaves just X.
  const std::vector<FirmwareModelRule> expected = {
      {u"AB-1", Kind::kHasMarker, {u"X", u"Y"}, 3.5},
      {u"AB-2", Kind::kLacksMarker, {u"Z"}, std::nullopt},
      {u"AB-3", Kind::kNone, {}, std::nullopt},
      {u"AB-4", Kind::kNone, {}, std::nullopt},  // unknown rule
      {u"AB-5", Kind::kNone, {}, std::nullopt},  // no marker
      {u"AB-6", Kind::kNone, {}, std::nullopt},  // not a number
      {u"AB-7", Kind::kNone, {}, std::nullopt},  // a number only goes with "has"
      {u"AB-8", Kind::kHasMarker, {u"X"}, std::nullopt},
  };
  EXPECT_EQ(ConfiguredFirmwareModels(), expected);
  EXPECT_FALSE(FindFirmwareModel(u"KT-310")) << "the configured table replaces the built-in one";
  ASSERT_TRUE(FindFirmwareModel(u"AB-1"));
  // Contains neither X nor Y; 3.6 being above 3.5 is enough by itself.
  EXPECT_TRUE(FirmwareSpeaksSyncML12(*FindFirmwareModel(u"AB-1"), u"V 3.6"));
  // A kNone rule refuses even though the text has the marker X.
  EXPECT_FALSE(FirmwareSpeaksSyncML12(*FindFirmwareModel(u"AB-4"), u"V 3.6 X"));

  // Empty text gives an empty table, not a return to the built-in one.
  ScopedRegistry::SetString(kProductRegistryKey, u"SyncML12FirmwareModels", u"");
  EXPECT_TRUE(ConfiguredFirmwareModels().empty());
}

}  // namespace
}  // namespace orbpim
