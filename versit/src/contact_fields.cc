#include "contact_fields.h"

#include <array>
#include <limits>
#include <string_view>
#include <utility>

namespace versit {
namespace {

struct PlainName {
  std::string_view property;
  std::uint32_t subtype;
};

constexpr std::array<PlainName, 29> kPlainNames{{
    {"FN", kVcFormattedName},      {"NICKNAME", kVcNickname},
    {"TITLE", kVcTitle},           {"ROLE", kVcRole},
    {"NOTE", kVcNote},             {"URL", kVcUrl},
    {"BDAY", kVcBirthday},         {"EMAIL", kVcEmail},
    {"PHOTO", kVcPhoto},           {"LOGO", kVcLogo},
    {"LABEL", kVcLabel},           {"CATEGORIES", kVcCategories},
    {"TZ", kVcTimeZone},           {"GEO", kVcGeo},
    {"MAILER", kVcMailer},         {"SORT-STRING", kVcSortString},
    {"CLASS", kVcClass},           {"UID", kVcUid},
    {"SOUND", kVcSoundOrKey},      {"KEY", kVcSoundOrKey},
    {"REV", kVcRevision},          {"IMPP", kVcImpp},
    {"ANNIVERSARY", kVcAnniversary}, {"GENDER", kVcGender},
    {"LANG", kVcLanguage},         {"FBURL", kVcCalendarUri},
    {"CALURI", kVcCalendarUri},    {"CALADRURI", kVcCalendarUri},
    {"RELATED", kVcRelated},
}};

std::uint32_t PlainSubtype(const std::string& name) {
  if (name.size() > 2 && name.compare(0, 2, "X-") == 0) return kVcExtension;
  for (const PlainName& p : kPlainNames)
    if (p.property == name) return p.subtype;
  return 0;
}

std::uint32_t Location(const Property& p) {
  if (p.HasType("HOME")) return kVcLocationHome;
  if (p.HasType("WORK")) return kVcLocationWork;
  return kVcLocationNone;
}

std::uint32_t PhoneSubtype(const Property& p) {
  static constexpr std::pair<std::string_view, std::uint32_t> kOrder[] = {
      {"CELL", kVcPhoneCell},   {"FAX", kVcPhoneFax},
      {"PAGER", kVcPhonePager}, {"CAR", kVcPhoneCar},
      {"VIDEO", kVcPhoneVideo}, {"ISDN", kVcPhoneIsdn},
      {"PCS", kVcPhonePcs},     {"MODEM", kVcPhoneModem},
      {"BBS", kVcPhoneBbs},     {"TEXTPHONE", kVcPhoneTextphone},
      {"TEXT", kVcPhoneText},   {"VOICE", kVcPhoneVoice},
      {"MSG", kVcPhoneMessage},
  };
  for (const auto& [type, subtype] : kOrder)
    if (p.HasType(type)) return subtype;
  return kVcPhoneVoice;
}

bool StartsWithNoCase(std::u16string_view s, std::u16string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char16_t a = s[i], b = prefix[i];
    if (a >= u'A' && a <= u'Z') a = static_cast<char16_t>(a - u'A' + u'a');
    if (a != b) return false;
  }
  return true;
}

// The text of a plain value: BASE64 as it is, anything else decoded and unescaped.
std::u16string PlainText(const Property& p) {
  if (p.base64) return std::u16string(p.value.begin(), p.value.end());
  return Unescape(DecodeValue(p));
}

}  // namespace

ContactFields::ContactFields(const Card& card) {
  for (const Property& p : card.properties) {
    const std::uint32_t where = Location(p);
    if (p.name == "N") {
      AddStructured(where, kVcName, DecodeValue(p));
    } else if (p.name == "ADR") {
      AddStructured(where, kVcAddress, DecodeValue(p));
    } else if (p.name == "ORG") {
      AddStructured(where, kVcOrganization, DecodeValue(p));
    } else if (p.name == "TEL") {
      std::u16string number = Unescape(DecodeValue(p));
      if (StartsWithNoCase(number, u"tel:")) number.erase(0, 4);
      Add(phones_, where, PhoneSubtype(p), Keep(std::move(number)));
    } else if (std::uint32_t subtype = PlainSubtype(p.name); subtype != 0) {
      Add(plain_, where, subtype, Keep(PlainText(p)));
    }
  }
}

const char16_t* ContactFields::Keep(std::u16string text) {
  texts_.push_back(std::move(text));
  return texts_.back().c_str();
}

void ContactFields::Add(std::vector<VcListEntry>& list, std::uint32_t type, std::uint32_t subtype,
                        const void* value) {
  if (list.size() >= kVcMaxListEntries) return;
  list.push_back(VcListEntry{0, 0, type, subtype, value});
}

void ContactFields::AddStructured(std::uint32_t type, std::uint32_t subtype,
                                  std::u16string_view text) {
  if (structured_.size() >= kVcMaxListEntries) return;
  std::vector<std::u16string> parts = SplitComponents(text);
  VcStructuredValue value{sizeof(VcStructuredValue), {}};
  std::u16string last;
  for (std::size_t i = 6; i < parts.size(); ++i) {
    if (i > 6) last += u';';
    last += parts[i];
  }
  for (std::size_t i = 0; i < 7 && i < parts.size(); ++i)
    value.parts[i] = Keep(i == 6 ? std::move(last) : std::move(parts[i]));
  values_.push_back(value);
  Add(structured_, type, subtype, &values_.back());
}

std::optional<std::int64_t> MemberUid(std::u16string_view value) {
  if (std::size_t colon = value.rfind(u':'); colon != std::u16string_view::npos)
    value.remove_prefix(colon + 1);
  bool negative = !value.empty() && value.front() == u'-';
  if (negative) value.remove_prefix(1);
  if (value.empty() || value.size() > 19) return std::nullopt;
  std::uint64_t magnitude = 0;
  for (char16_t c : value) {
    if (c < u'0' || c > u'9') return std::nullopt;
    magnitude = magnitude * 10 + static_cast<std::uint64_t>(c - u'0');
  }
  constexpr std::uint64_t kMax = std::numeric_limits<std::int64_t>::max();
  if (magnitude > kMax + (negative ? 1 : 0)) return std::nullopt;
  if (negative) return static_cast<std::int64_t>(0 - magnitude);
  return static_cast<std::int64_t>(magnitude);
}

GroupFields::GroupFields(const Card& card) {
  std::optional<std::u16string> fromN;
  for (const Property& p : card.properties) {
    if (p.name == "FN" && !name_) {
      name_ = Unescape(DecodeValue(p));
    } else if (p.name == "N" && !fromN) {
      std::vector<std::u16string> parts = SplitComponents(DecodeValue(p));
      for (auto& part : parts) {
        if (!part.empty()) {
          fromN = std::move(part);
          break;
        }
      }
    } else if (p.name == "MEMBER" || p.name == "X-ADDRESSBOOKSERVER-MEMBER" ||
               p.name == "X-MEMBER") {
      std::optional<std::int64_t> uid = MemberUid(Unescape(DecodeValue(p)));
      if (!uid) continue;
      VcGroupMember m{};
      auto u = static_cast<std::uint64_t>(*uid);
      for (int i = 0; i < 8; ++i) m.uidBigEndian[i] = static_cast<std::uint8_t>(u >> (56 - 8 * i));
      members_.push_back(m);
    }
  }
  if (!name_) name_ = std::move(fromN);
}

}  // namespace versit
