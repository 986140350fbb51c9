// The entry points and data layouts of the vCard converter library (libVersitConverter.so).
//
// The library validates vCards (versions 2.1, 3.0 and 4.0) and group vCards and converts
// them into the lists below. Its callers find it at run time (dlopen) and look every entry
// point up by name; this header is what both sides agree on. Layouts are the platform's
// natural C layout (pointers of 8 bytes here), in the field order given.
//
// Thread-safety: every entry point may be called from any thread at any time; the library
// keeps no state but its initialisation count. Results are owned by the library until
// FreeConverterData, which may be called on any thread, also after VCAPI_Terminate.
//
// Results (HRESULT-style; negative is a failure): S_OK (0), or one of VC_E_* below,
// E_INVALIDARG (0x80070057) for an unusable descriptor or result, E_OUTOFMEMORY
// (0x8007000E).
#pragma once

#include <cstdint>

#define VC_API extern "C" __attribute__((visibility("default")))

// Content types.
inline constexpr std::uint32_t kVcContentContact = 1;  // a vCard
inline constexpr std::uint32_t kVcContentGroup = 5;    // a group vCard

// Flags of VCAPI_Initialize: which content types a caller needs. A call for a content type
// that no current initialisation asked for fails with VC_E_UNSUPPORTED.
inline constexpr std::uint32_t kVcInitContacts = 0x01;
inline constexpr std::uint32_t kVcInitGroups = 0x10;

// The document is not a vCard the library accepts (see ValidateVersitData).
inline constexpr std::int32_t VC_E_NOT_VERSIT = static_cast<std::int32_t>(0x8004D001);
// The content type is unknown or was not asked for by any VCAPI_Initialize.
inline constexpr std::int32_t VC_E_UNSUPPORTED = static_cast<std::int32_t>(0x8004D002);
// VCAPI_Initialize has not been called, or every initialisation was terminated.
inline constexpr std::int32_t VC_E_NOT_INITIALIZED = static_cast<std::int32_t>(0x8004D003);

// The marker in the first field of every result; the caller sets it before the call.
inline constexpr std::uint32_t kVcResultMarker = 16;
// Most entries a contact list holds (its count is one byte); further fields are left out.
inline constexpr std::uint32_t kVcMaxListEntries = 255;
// Most bytes of a document (larger ones are refused as not a vCard).
inline constexpr std::uint32_t kVcMaxDocumentBytes = 16u * 1024u * 1024u;

// The document handed to every call; `size` must be at least sizeof(VcInputDescriptor).
struct VcInputDescriptor {
  std::uint32_t size;
  std::uint32_t reserved;  // 0
  std::uint32_t length;    // bytes at `data`
  const std::uint8_t* data;
};

// One field of a contact. `value` is a NUL-terminated UTF-16 text, except for the structured
// subtypes of the second list, where it points to a VcStructuredValue.
struct VcListEntry {
  std::uint32_t reserved0;
  std::uint32_t reserved1;
  std::uint32_t fieldType;
  std::uint32_t fieldSubtype;
  const void* value;
};

// A value of several parts (parts[0] is part 1). A null part is an empty one.
struct VcStructuredValue {
  std::uint32_t size;  // sizeof(VcStructuredValue)
  const char16_t* parts[7];
};

// Result of ConvertFromVersit for kVcContentContact.
struct VcContactResult {
  std::uint32_t marker;  // kVcResultMarker
  std::uint8_t plainCount;
  std::uint8_t pad0[3];
  VcListEntry* plain;  // first list: plain fields
  std::uint8_t phoneCount;
  std::uint8_t pad1[3];
  VcListEntry* phones;  // third list: phone numbers
  std::uint8_t structuredCount;
  std::uint8_t pad2[3];
  VcListEntry* structured;  // second list: structured fields
  void* converterPrivate;   // the library's own; not for callers
  std::uint32_t reserved;
};

// One member of a group: bytes 24 to 31 hold the member contact's uid, most significant
// byte first.
struct VcGroupMember {
  std::uint8_t reserved[24];
  std::uint8_t uidBigEndian[8];
};
static_assert(sizeof(VcGroupMember) == 32);

// Result of ConvertFromVersit for kVcContentGroup.
struct VcGroupResult {
  std::uint32_t marker;  // kVcResultMarker
  const char16_t* name;  // null when the group has no name
  std::uint32_t memberCount;
  VcGroupMember* members;
  void* converterPrivate;  // the library's own; not for callers
};

// Field numbers. Every entry carries a field type, which says where the value belongs, and a
// subtype, which says what it is.
//
// Field type (all three lists): 0 no location given, 1 home (TYPE HOME), 2 work (TYPE WORK).
inline constexpr std::uint32_t kVcLocationNone = 0;
inline constexpr std::uint32_t kVcLocationHome = 1;
inline constexpr std::uint32_t kVcLocationWork = 2;

// Subtypes of the first list (plain fields), one per property. The value is the property's
// text with escapes resolved; for inline binary values (PHOTO, LOGO, SOUND, KEY in BASE64)
// it is the BASE64 text without white space. 9, 10 and 19 are media and keys, which a
// search index has no use for.
enum VcPlainSubtype : std::uint32_t {
  kVcFormattedName = 1,  // FN
  kVcNickname = 2,       // NICKNAME
  kVcTitle = 3,          // TITLE
  kVcRole = 4,           // ROLE
  kVcNote = 5,           // NOTE
  kVcUrl = 6,            // URL
  kVcBirthday = 7,       // BDAY
  kVcEmail = 8,          // EMAIL
  kVcPhoto = 9,          // PHOTO
  kVcLogo = 10,          // LOGO
  kVcLabel = 11,         // LABEL (a delivery address as one text)
  kVcCategories = 12,    // CATEGORIES (the list as written, commas kept)
  kVcTimeZone = 13,      // TZ
  kVcGeo = 14,           // GEO
  kVcMailer = 15,        // MAILER
  kVcSortString = 16,    // SORT-STRING
  kVcClass = 17,         // CLASS
  kVcUid = 18,           // UID
  kVcSoundOrKey = 19,    // SOUND, KEY
  kVcRevision = 20,      // REV
  kVcExtension = 21,     // any X- property (its name is not kept)
  kVcImpp = 22,          // IMPP
  kVcAnniversary = 23,   // ANNIVERSARY
  kVcGender = 24,        // GENDER
  kVcLanguage = 25,      // LANG
  kVcCalendarUri = 26,   // FBURL, CALURI, CALADRURI
  kVcRelated = 27,       // RELATED
};

// Subtypes of the second list (structured fields); the value is a VcStructuredValue whose
// parts are the property's components in the order written (components past the seventh
// are joined to the seventh with ';').
enum VcStructuredSubtype : std::uint32_t {
  kVcName = 256,          // N: family, given, additional, prefix, suffix
  kVcAddress = 257,       // ADR: PO box, extended, street, locality, region, postal code, country
  kVcOrganization = 258,  // ORG: name, then units
};

// Subtypes of the third list (TEL), one per kind of number. A TEL with several TYPE values
// gets the first of: cell, fax, pager, car, video, ISDN, PCS, modem, BBS, textphone, text,
// voice, message; with none of them, voice. The value is the number as written ("tel:"
// removed from a URI value).
enum VcPhoneSubtype : std::uint32_t {
  kVcPhoneVoice = 1,
  kVcPhoneCell = 2,
  kVcPhoneFax = 3,
  kVcPhonePager = 4,
  kVcPhoneVideo = 5,
  kVcPhoneMessage = 6,
  kVcPhoneBbs = 7,
  kVcPhoneModem = 8,
  kVcPhoneCar = 9,
  kVcPhoneIsdn = 10,
  kVcPhonePcs = 11,
  kVcPhoneText = 12,
  kVcPhoneTextphone = 13,
};

// Entry points (exported by these names; each caller looks them up at every call).
//
// VCAPI_Initialize(flags, reserved): counts one initialisation; the flags say which content
//   types the caller needs. Always S_OK.
// VCAPI_Terminate(reserved): ends one initialisation; S_OK, or VC_E_NOT_INITIALIZED when
//   none is left.
// ValidateVersitData(type, input): S_OK when the document is exactly one well-formed vCard
//   of that content type: optional white space and byte order mark, "BEGIN:VCARD", a
//   VERSION of 2.1, 3.0 or 4.0, well-formed content lines (folded lines, grouped properties,
//   parameters, QUOTED-PRINTABLE with soft line breaks, BASE64), "END:VCARD", nothing but
//   white space after it. Nested vCards (AGENT) are allowed and ignored. No NUL bytes.
//   VC_E_NOT_VERSIT otherwise.
// ConvertFromVersit(type, input, result): validates as above and fills the result of that
//   type (VcContactResult or VcGroupResult, marker set by the caller); the result is owned
//   by the library until FreeConverterData. On failure the result is left empty.
// ValidateAndConvertVersitData(type, input, result): ConvertFromVersit in one reading of the
//   document that also settles ValidateVersitData's answer: for every document it returns
//   what ValidateVersitData returns (E_OUTOFMEMORY aside), and for a valid one fills the
//   result as ConvertFromVersit does. This library's own addition: callers that find it
//   missing validate and convert with the two entry points above.
// FreeConverterData(type, result): frees what ConvertFromVersit put into the result and
//   empties it; S_OK (also for a result that holds nothing), E_INVALIDARG for a wrong marker.
using VcInitializeFn = std::int32_t (*)(std::uint32_t flags, std::uint32_t reserved);
using VcTerminateFn = std::int32_t (*)(std::uint32_t reserved);
using VcValidateFn = std::int32_t (*)(std::uint32_t contentType, const VcInputDescriptor* input);
using VcConvertFn = std::int32_t (*)(std::uint32_t contentType, const VcInputDescriptor* input,
                                     void* result);
using VcFreeFn = std::int32_t (*)(std::uint32_t contentType, void* result);

inline constexpr const char kVcInitializeName[] = "VCAPI_Initialize";
inline constexpr const char kVcTerminateName[] = "VCAPI_Terminate";
inline constexpr const char kVcValidateName[] = "ValidateVersitData";
inline constexpr const char kVcConvertName[] = "ConvertFromVersit";
inline constexpr const char kVcFreeName[] = "FreeConverterData";
inline constexpr const char kVcValidateConvertName[] = "ValidateAndConvertVersitData";
