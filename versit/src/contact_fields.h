// What a contact's and a group's vCard turn into: the lists and the member list of the
// results in versit_api.h, held by one object whose addresses stay put while it lives.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "vcard_parser.h"
#include "versit/versit_api.h"

namespace versit {

// Owns every text and structured value the entries point to.
class ContactFields {
 public:
  explicit ContactFields(const Card& card);
  ContactFields(const ContactFields&) = delete;
  ContactFields& operator=(const ContactFields&) = delete;

  const std::vector<VcListEntry>& plain() const { return plain_; }
  const std::vector<VcListEntry>& structured() const { return structured_; }
  const std::vector<VcListEntry>& phones() const { return phones_; }

 private:
  const char16_t* Keep(std::u16string text);
  void Add(std::vector<VcListEntry>& list, std::uint32_t type, std::uint32_t subtype,
           const void* value);
  void AddStructured(std::uint32_t type, std::uint32_t subtype, std::u16string_view text);

  std::deque<std::u16string> texts_;
  std::deque<VcStructuredValue> values_;
  std::vector<VcListEntry> plain_, structured_, phones_;
};

class GroupFields {
 public:
  explicit GroupFields(const Card& card);
  GroupFields(const GroupFields&) = delete;
  GroupFields& operator=(const GroupFields&) = delete;

  // Null when the group has no name.
  const char16_t* name() const { return name_ ? name_->c_str() : nullptr; }
  const std::vector<VcGroupMember>& members() const { return members_; }

 private:
  std::optional<std::u16string> name_;
  std::vector<VcGroupMember> members_;
};

// The member uid a MEMBER value names: a signed decimal 64-bit number, optionally after a
// URI scheme ("urn:uuid:17", "luid:17"); nullopt for anything else.
std::optional<std::int64_t> MemberUid(std::u16string_view value);

}  // namespace versit
