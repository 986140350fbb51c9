// What a contact's and a group's vCard turn into: the lists and the member list of the
// results in versit_api.h, held by one object whose addresses stay put while it lives.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vcard_parser.h"
#include "versit/versit_api.h"

namespace versit {

// Owns every text and structured value the entries point to. Filled one property at a time;
// a property past a full list costs nothing.
class ContactFields {
 public:
  ContactFields() = default;
  explicit ContactFields(const Card& card);
  ContactFields(const ContactFields&) = delete;
  ContactFields& operator=(const ContactFields&) = delete;

  void Add(const Property& property);

  const std::vector<VcListEntry>& plain() const { return plain_; }
  const std::vector<VcListEntry>& structured() const { return structured_; }
  const std::vector<VcListEntry>& phones() const { return phones_; }

 private:
  const char16_t* Keep(std::u16string text);
  static bool Full(const std::vector<VcListEntry>& list) {
    return list.size() >= kVcMaxListEntries;
  }
  void AddStructured(std::uint32_t type, std::uint32_t subtype, const Property& property);

  std::deque<std::u16string> texts_;
  std::deque<VcStructuredValue> values_;
  std::vector<VcListEntry> plain_, structured_, phones_;
};

// A group's name (its FN, else the first non-empty component of its N) and its members.
class GroupFields {
 public:
  GroupFields() = default;
  explicit GroupFields(const Card& card);
  GroupFields(const GroupFields&) = delete;
  GroupFields& operator=(const GroupFields&) = delete;

  void Add(const Property& property);
  // Lays the members added out as members() gives them; called once, after the last Add.
  void Finish();

  // Null when the group has no name.
  const char16_t* name() const {
    return name_ ? name_->c_str() : fromN_ ? fromN_->c_str() : nullptr;
  }
  const std::vector<VcGroupMember>& members() const { return members_; }

 private:
  std::optional<std::u16string> name_, fromN_;
  // Until Finish: the member uids, in blocks (a member costs 8 bytes, not the 32 of its entry,
  // and no growing array is copied).
  std::deque<std::uint64_t> uids_;
  std::vector<VcGroupMember> members_;
};

// The fields of the document's one vCard, read in one pass that keeps only the fields; null
// when the document is not exactly one well-formed vCard.
std::unique_ptr<ContactFields> ReadContactFields(std::string_view document);
std::unique_ptr<GroupFields> ReadGroupFields(std::string_view document);

// The member uid a MEMBER value names: a signed decimal 64-bit number, optionally after a
// URI scheme ("urn:uuid:17", "luid:17"); nullopt for anything else.
std::optional<std::int64_t> MemberUid(std::u16string_view value);

}  // namespace versit
