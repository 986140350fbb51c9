/*
 * Turns vCard properties into the entry lists and group members that callers of the library
 * receive. Properties arrive one at a time, from a parsed Card through the constructors or
 * straight from ReadCards through ReadFields, and Add picks the destination by property name and
 * decodes the value. List entries hold raw pointers into storage owned by the same object, so they
 * are valid only while it lives. Group members wait as bare uids until Finish lays them out, which
 * has to follow the last Add.
 */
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

// Returns 0 for a name that belongs in no plain list, and Add then drops the property. The
// comparison is case-sensitive, so names must arrive in upper case. A bare "X-" is too short to
// count as an extension.
std::uint32_t PlainSubtype(const std::string& name) {
  if (name.size() > 2 && name.compare(0, 2, "X-") == 0) return kVcExtension;
  for (const PlainName& p : kPlainNames)
    if (p.property == name) return p.subtype;
  return 0;
}

// HOME wins when a property carries both types.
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

// Folds only `s`, and only its ASCII letters, so `prefix` must be given in lower case.
bool StartsWithNoCase(std::u16string_view s, std::u16string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char16_t a = s[i], b = prefix[i];
    if (a >= u'A' && a <= u'Z') a = static_cast<char16_t>(a - u'A' + u'a');
    if (a != b) return false;
  }
  return true;
}

// The value decoded, escapes resolved.
std::u16string Text(const Property& p) {
  std::u16string text = DecodeValue(p);
  UnescapeInPlace(text);
  return text;
}

// The text of a plain value: BASE64 as it is, anything else decoded and unescaped.
std::u16string PlainText(const Property& p) {
  if (p.base64) return std::u16string(p.value.begin(), p.value.end());
  return Text(p);
}

}  // namespace

ContactFields::ContactFields(const Card& card) {
  for (const Property& p : card.properties) Add(p);
}

void ContactFields::Add(const Property& p) {
  const std::uint32_t where = Location(p);
  if (p.name == "N") {
    AddStructured(where, kVcName, p);
  } else if (p.name == "ADR") {
    AddStructured(where, kVcAddress, p);
  } else if (p.name == "ORG") {
    AddStructured(where, kVcOrganization, p);
  } else if (p.name == "TEL") {
    // Tested before decoding, so a surplus number costs no work. The cap of 255 also keeps the
    // one-byte counts of the result from wrapping: 256 entries would be reported as 0.
    if (Full(phones_)) return;
    std::u16string number = Text(p);
    if (StartsWithNoCase(number, u"tel:")) number.erase(0, 4);
    phones_.push_back(VcListEntry{0, 0, where, PhoneSubtype(p), Keep(std::move(number))});
  } else if (std::uint32_t subtype = PlainSubtype(p.name); subtype != 0) {
    if (Full(plain_)) return;
    plain_.push_back(VcListEntry{0, 0, where, subtype, Keep(PlainText(p))});
  }
}

// The pointer is taken after the move into the deque, whose push_back leaves existing elements in
// place. In a vector, growth would move short strings along with their inline characters and leave
// earlier entries dangling.
const char16_t* ContactFields::Keep(std::u16string text) {
  texts_.push_back(std::move(text));
  return texts_.back().c_str();
}

void ContactFields::AddStructured(std::uint32_t type, std::uint32_t subtype, const Property& p) {
  if (Full(structured_)) return;
  std::u16string text = DecodeValue(p);
  ComponentReader components(text);
  // All parts start as null, and those the value does not reach stay so: "Doe;John" sets parts[0]
  // and parts[1] only.
  VcStructuredValue value{sizeof(VcStructuredValue), {}};
  // Parts 1 to 6 are one component each; the seventh holds every component left, as written,
  // and takes the decoded text's own room (it may be nearly all of a long value).
  std::u16string_view part;
  for (std::size_t i = 0; i < 6 && components.Next(&part); ++i)
    value.parts[i] = Keep(Unescape(part));
  if (!components.AtEnd()) {
    // Rest() points into `text`, so the offset is computed before the erase, and the reader must
    // not be used afterwards. For "a;b;c;d;e;f;g;h" the offset is 12 and "g;h" remains.
    text.erase(0, static_cast<std::size_t>(components.Rest().data() - text.data()));
    UnescapeInPlace(text);
    value.parts[6] = Keep(std::move(text));
  }
  // The value is stored first because the entry takes its address there; the deque keeps that
  // address stable as more are added.
  values_.push_back(value);
  structured_.push_back(VcListEntry{0, 0, type, subtype, &values_.back()});
}

std::optional<std::int64_t> MemberUid(std::u16string_view value) {
  if (std::size_t colon = value.rfind(u':'); colon != std::u16string_view::npos)
    value.remove_prefix(colon + 1);
  bool negative = !value.empty() && value.front() == u'-';
  if (negative) value.remove_prefix(1);
  // Nineteen digits at most, leading zeros included, so the sum below cannot overflow:
  // 9999999999999999999 still fits in 64 unsigned bits.
  if (value.empty() || value.size() > 19) return std::nullopt;
  std::uint64_t magnitude = 0;
  for (char16_t c : value) {
    if (c < u'0' || c > u'9') return std::nullopt;
    magnitude = magnitude * 10 + static_cast<std::uint64_t>(c - u'0');
  }
  constexpr std::uint64_t kMax = std::numeric_limits<std::int64_t>::max();
  // The negative range reaches one further: 9223372036854775808 is accepted only with a minus
  // sign.
  if (magnitude > kMax + (negative ? 1 : 0)) return std::nullopt;
  // Negated while unsigned, since the magnitude of the lowest value has no positive signed
  // counterpart.
  if (negative) return static_cast<std::int64_t>(0 - magnitude);
  return static_cast<std::int64_t>(magnitude);
}

GroupFields::GroupFields(const Card& card) {
  for (const Property& p : card.properties) Add(p);
  Finish();
}

void GroupFields::Add(const Property& p) {
  if (p.name == "FN" && !name_) {
    name_ = Text(p);
  } else if (p.name == "N" && !fromN_) {
    const std::u16string text = DecodeValue(p);
    ComponentReader components(text);
    // Skips empty components, so ";Friends" gives "Friends". An N with nothing but empty
    // components leaves fromN_ unset, and a later N may still supply the name.
    for (std::u16string_view part; components.Next(&part);) {
      if (!part.empty()) {
        fromN_ = Unescape(part);
        break;
      }
    }
  } else if (p.name == "MEMBER" || p.name == "X-ADDRESSBOOKSERVER-MEMBER" ||
             p.name == "X-MEMBER") {
    std::optional<std::int64_t> uid = MemberUid(Text(p));
    if (uid) uids_.push_back(static_cast<std::uint64_t>(*uid));
  }
}

// A second call would find uids_ empty and wipe the members already laid out.
void GroupFields::Finish() {
  members_.assign(uids_.size(), VcGroupMember{});
  for (std::size_t k = 0; k < uids_.size(); ++k) {
    // The top byte goes first: uid 17 becomes seven zero bytes followed by 0x11.
    for (int i = 0; i < 8; ++i)
      members_[k].uidBigEndian[i] = static_cast<std::uint8_t>(uids_[k] >> (56 - 8 * i));
  }
  uids_ = {};
}

namespace {

// Adds the first card's properties to `fields`; `fields` when the document holds that one
// card only, else null.
template <class Fields>
std::unique_ptr<Fields> ReadFields(std::string_view doc) {
  auto fields = std::make_unique<Fields>();
  const std::optional<std::size_t> cards = ReadCards(doc, [&](std::size_t card, Property& p) {
    if (card == 0) fields->Add(p);
  });
  // An empty optional also compares unequal to 1, so a failed read and a wrong number of cards
  // both end here, and the fields gathered so far are freed.
  if (cards != std::size_t{1}) return nullptr;
  return fields;
}

}  // namespace

std::unique_ptr<ContactFields> ReadContactFields(std::string_view doc) {
  return ReadFields<ContactFields>(doc);
}

std::unique_ptr<GroupFields> ReadGroupFields(std::string_view doc) {
  std::unique_ptr<GroupFields> fields = ReadFields<GroupFields>(doc);
  if (fields) fields->Finish();
  return fields;
}

}  // namespace versit
