// The SyncML DS message as the engine builds and reads it (SyncML 1.0, 1.1 and 1.2), with
// its two representations: "application/vnd.syncml+xml" and "application/vnd.syncml+wbxml".
//
// The model holds what the engine's sessions use and nothing more: the header, the
// commands Status, Alert, Put, Get, Results, Sync (with Add, Replace, Delete, Move), Map
// and the Final flag. Texts are UTF-8 as on the wire; item data are opaque bytes. A command
// the model does not know (Copy, Atomic, Exec, Search, Sequence) is kept by name and CmdID
// so the session can answer it with a status; the encoder never writes one.
//
// Item data. The encoder writes the bytes as they are (CDATA in XML, opaque in WBXML) when
// both representations carry them unchanged: valid UTF-8 without control characters other
// than TAB and CR LF pairs, and without "]]>". Other data (binary MMS, 8-bit texts, bare
// line ends) travels base64 with the item's Meta Format "b64", which the decoder undoes, so
// every item arrives byte for byte. A device information document (Meta Type
// kDevInfXmlType) travels as the embedded DevInf element in XML and as the embedded WBXML
// document in WBXML; the model holds it as the document's XML text.
//
// The functions are pure and thread-compatible; none throws.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/types.h"

namespace syncengine::syncml {

enum class Version { k10, k11, k12 };
enum class Encoding { kXml, kWbxml };

inline constexpr char kXmlContentType[] = "application/vnd.syncml+xml";
inline constexpr char kWbxmlContentType[] = "application/vnd.syncml+wbxml";
inline constexpr char kDevInfXmlType[] = "application/vnd.syncml-devinf+xml";
// The item Meta Format of data that travels base64.
inline constexpr char kFormatBase64[] = "b64";
// Decoder input limit: a larger message is refused before it is parsed.
inline constexpr std::size_t kMaxDecodedMessageSize = 16u * 1024u * 1024u;

// Alert codes the engine acts on; any other code is kept as it came.
inline constexpr std::uint32_t kAlertTwoWay = 200;
inline constexpr std::uint32_t kAlertSlowSync = 201;
inline constexpr std::uint32_t kAlertNextMessage = 222;
inline constexpr std::uint32_t kStatusRefreshRequired = 508;

struct Anchor {
  std::optional<std::string> last;
  std::string next;
  friend bool operator==(const Anchor&, const Anchor&) = default;
};

// The MetInf elements the engine uses. Empty texts and unset numbers are not written.
struct Meta {
  std::string type;
  std::string format;
  std::optional<std::uint64_t> size;
  std::optional<std::uint64_t> maxMsgSize;
  std::optional<std::uint64_t> maxObjSize;
  std::optional<Anchor> anchor;
  friend bool operator==(const Meta&, const Meta&) = default;
};

struct Item {
  std::string targetUri;
  std::string sourceUri;
  // SyncML 1.2 only.
  std::string targetParentUri;
  std::string sourceParentUri;
  std::optional<Meta> meta;
  // Absent: no Data element. Meta Format "b64" is handled by the codec (see above) and
  // does not show here unless the caller set it.
  std::optional<std::vector<std::uint8_t>> data;
  bool moreData = false;
  friend bool operator==(const Item&, const Item&) = default;
};

struct Status {
  std::uint32_t cmdId = 0;
  std::uint32_t msgRef = 0;
  std::uint32_t cmdRef = 0;  // 0 for the status of the header
  std::string cmd;           // "SyncHdr", "Alert", "Add", ...
  std::vector<std::string> targetRefs;
  std::vector<std::string> sourceRefs;
  std::uint32_t code = 0;    // the Data
  std::vector<Item> items;
  friend bool operator==(const Status&, const Status&) = default;
};

struct Alert {
  std::uint32_t cmdId = 0;
  bool noResp = false;
  std::uint32_t code = 0;
  std::vector<Item> items;  // Target/Source LocURI of the stores, Meta Anchor
  friend bool operator==(const Alert&, const Alert&) = default;
};

// Put, Get and Results share their form; Results also carries its references.
enum class DevInfCommandKind { kPut, kGet, kResults };
struct DevInfCommand {
  DevInfCommandKind kind = DevInfCommandKind::kPut;
  std::uint32_t cmdId = 0;
  bool noResp = false;
  // Results only.
  std::uint32_t msgRef = 0;
  std::uint32_t cmdRef = 0;
  std::string targetRef;
  std::string sourceRef;
  std::optional<Meta> meta;
  std::vector<Item> items;
  friend bool operator==(const DevInfCommand&, const DevInfCommand&) = default;
};

// kOther: a command inside Sync that the model does not hold (Copy, Atomic, Sequence); only
// decoded, never encoded, so the session can answer it.
enum class ChangeKind { kAdd, kReplace, kDelete, kMove, kOther };
struct Change {
  ChangeKind kind = ChangeKind::kAdd;
  std::string otherName;  // kOther only
  std::uint32_t cmdId = 0;
  bool noResp = false;
  std::optional<Meta> meta;
  std::vector<Item> items;
  friend bool operator==(const Change&, const Change&) = default;
};

struct Sync {
  std::uint32_t cmdId = 0;
  bool noResp = false;
  std::string targetUri;
  std::string sourceUri;
  std::optional<Meta> meta;
  std::optional<std::uint32_t> numberOfChanges;  // SyncML 1.1 and later
  std::vector<Change> changes;
  friend bool operator==(const Sync&, const Sync&) = default;
};

struct MapItem {
  std::string targetUri;  // the server's id
  std::string sourceUri;  // the client's LUID
  friend bool operator==(const MapItem&, const MapItem&) = default;
};

struct Map {
  std::uint32_t cmdId = 0;
  std::string targetUri;
  std::string sourceUri;
  std::vector<MapItem> items;
  friend bool operator==(const Map&, const Map&) = default;
};

// A command of the peer that the model does not hold; only decoded, never encoded.
struct OtherCommand {
  std::string name;
  std::uint32_t cmdId = 0;
  friend bool operator==(const OtherCommand&, const OtherCommand&) = default;
};

using Command = std::variant<Status, Alert, DevInfCommand, Sync, Map, OtherCommand>;

struct Header {
  Version version = Version::k12;
  std::string sessionId;
  std::uint32_t msgId = 0;
  std::string targetUri;
  std::string targetName;
  std::string sourceUri;
  std::string sourceName;
  std::string respUri;
  bool noResp = false;
  std::optional<std::uint64_t> maxMsgSize;
  std::optional<std::uint64_t> maxObjSize;  // SyncML 1.1 and later
  friend bool operator==(const Header&, const Header&) = default;
};

struct Message {
  Header header;
  std::vector<Command> body;
  bool final = false;
  friend bool operator==(const Message&, const Message&) = default;
};

// The SyncML message's bytes in `encoding`. Returns S_OK and fills `out` (replaced), or a
// SYNCML_E_* code (syncengine/syncml_errors.h) and leaves `out` empty:
// SYNCML_E_NOT_IN_VERSION, SYNCML_E_STRUCTURE for an OtherCommand or an unparsable DevInf
// document, SYNCML_E_WBXML, E_OUTOFMEMORY.
HRESULT EncodeMessage(const Message& message, Encoding encoding, std::vector<std::uint8_t>& out);

// Reads a whole message. Returns S_OK with `out` filled, or a SYNCML_E_* code with `out`
// reset to a default Message: SYNCML_E_TOO_LARGE, SYNCML_E_MALFORMED, SYNCML_E_TRUNCATED,
// SYNCML_E_STRUCTURE, SYNCML_E_BAD_VALUE, SYNCML_E_VERSION, E_OUTOFMEMORY.
HRESULT DecodeMessage(std::span<const std::uint8_t> bytes, Encoding encoding, Message& out);

// True when item data travel as they are (see "Item data" above); else they travel base64.
bool TravelsAsText(std::span<const std::uint8_t> data);

// The encoding a content type names; false for any other content type. Parameters after
// ";" (a charset) are ignored, case is not.
bool EncodingOfContentType(std::string_view contentType, Encoding& encoding);
const char* ContentTypeOf(Encoding encoding);

// The protocol texts of a version: "1.2", "SyncML/1.2", "SYNCML:SYNCML1.2".
const char* VerDtdOf(Version version);
const char* VerProtoOf(Version version);

}  // namespace syncengine::syncml
