/*
 * Turns the messages between the layer and a phone into byte frames and back. A frame is a length
 * field, a type byte, a 32-bit id and a body; the length counts what follows it. Each Encode
 * function chains appends on a Writer, whose Finish fills in the length. On the receiving side
 * ParseLength checks the length field, ParseFrame splits off the header, and the Decode function
 * for the type reads the body. An encoder and its decoder must name the same fields in the same
 * order, since the body carries no field tags.
 */
#include "connectivity/phone_wire.h"

#include <cstring>
#include <stdexcept>

#include "platform/coding.h"

namespace connectivity {

// Reads the name bytes as little-endian 16-bit units. Halving the size rounds down, so an odd last
// byte is ignored and never read past: 5 bytes give 2 units.
std::u16string PhoneRequest::NameText() const {
  std::u16string text(name.size() / 2, u'\0');
  for (std::size_t i = 0; i < text.size(); ++i)
    text[i] = static_cast<char16_t>(platform::coding::DecodeLE16(&name[2 * i]));
  return text;
}

PhoneLink::~PhoneLink() = default;

}  // namespace connectivity

namespace connectivity::wire {

namespace coding = platform::coding;
using coding::TextCount;

// Leaves room for the length, which is not known until Finish, then writes the header that
// ParseFrame reads back.
Writer::Writer(Type type, std::uint32_t id) {
  out_.resize(kLengthBytes);
  U8(static_cast<std::uint8_t>(type));
  U32(id);
}

// Allocates nothing; it checks the limit before an append. The length field is left out of the
// sum, just as in the value Finish writes, so both sides apply kMaxFrameBytes to the same count.
void Writer::Reserve(std::size_t n) {
  if (out_.size() - kLengthBytes + n > kMaxFrameBytes) throw std::length_error("frame too long");
}

Writer& Writer::U8(std::uint8_t v) {
  Reserve(1);
  coding::PutU8(&out_, v);
  return *this;
}

Writer& Writer::U32(std::uint32_t v) {
  Reserve(4);
  coding::PutLE32(&out_, v);
  return *this;
}

Writer& Writer::I32(std::int32_t v) { return U32(static_cast<std::uint32_t>(v)); }

Writer& Writer::Text(std::u16string_view text) {
  // Checked first so that doubling the size below cannot overflow.
  if (text.size() > kMaxFrameBytes / 2) throw std::length_error("text too long");
  // Four bytes of count plus two for each unit: a text of 3 units takes 10 bytes.
  Reserve(4 + 2 * text.size());
  coding::PutText(&out_, TextCount::Bytes32, text);
  return *this;
}

// A flag byte comes first, so an absent text (one byte, 0) stays distinct from an empty one (1,
// then a zero count: five bytes).
Writer& Writer::OptText(const std::optional<std::u16string>& text) {
  U8(text ? 1 : 0);
  if (text) Text(*text);
  return *this;
}

Writer& Writer::Bytes(std::span<const BYTE> bytes) {
  // Must come before the cast below, which would otherwise cut a huge size down to 32 bits and
  // write a wrong count.
  if (bytes.size() > kMaxFrameBytes) throw std::length_error("bytes too long");
  U32(static_cast<std::uint32_t>(bytes.size()));
  Reserve(bytes.size());
  coding::PutBytes(&out_, bytes);
  return *this;
}

// Ends the frame and moves the buffer out, so the writer must not be used afterwards. For
// EncodeHello the length field holds 9: type 1, id 4, version 4.
std::vector<BYTE> Writer::Finish() {
  coding::EncodeLE32(out_.data(), static_cast<std::uint32_t>(out_.size() - kLengthBytes));
  return std::move(out_);
}

bool Reader::U8(std::uint8_t* v) { return in_.U8(v); }

bool Reader::U32(std::uint32_t* v) { return in_.LE32(v); }

bool Reader::I32(std::int32_t* v) {
  std::uint32_t u;
  if (!U32(&u)) return false;
  *v = static_cast<std::int32_t>(u);
  return true;
}

bool Reader::Text(std::u16string* text) { return in_.Text(TextCount::Bytes32, text); }

bool Reader::OptText(std::optional<std::u16string>* text) {
  std::uint8_t present;
  if (!U8(&present)) return false;
  // The writer produces only 0 and 1; any other flag means the body is malformed, so the reader is
  // put in its failed state too.
  if (present > 1) {
    in_.Fail();
    return false;
  }
  if (present == 0) {
    text->reset();
    return true;
  }
  // Read into a local first, so a truncated text leaves the caller's value as it was.
  std::u16string t;
  if (!Text(&t)) return false;
  *text = std::move(t);
  return true;
}

bool Reader::Bytes(std::vector<BYTE>* bytes) {
  std::uint32_t n;
  std::span<const BYTE> b;
  // The count comes from the peer. Nothing is allocated for it until the reader has found that
  // many bytes in the body.
  if (!U32(&n) || !in_.Bytes(n, &b)) return false;
  // `b` only views the frame's bytes; the copy lets the result outlive them.
  bytes->assign(b.begin(), b.end());
  return true;
}

std::optional<std::uint32_t> ParseLength(std::span<const BYTE, kLengthBytes> field) {
  const std::uint32_t n = platform::coding::DecodeLE32(field.data());
  // A frame must at least hold its header, and the upper bound limits what a peer can make the
  // receiver allocate for one frame.
  if (n < kHeaderBytes || n > kMaxFrameBytes) return std::nullopt;
  return n;
}

namespace {
// A new Type needs a case here as well, or ParseFrame refuses its frames.
bool KnownType(std::uint8_t t) {
  switch (static_cast<Type>(t)) {
    case Type::Hello:
    case Type::Query:
    case Type::Open:
    case Type::EndSession:
    case Type::Command:
    case Type::Cancel:
    case Type::Control:
    case Type::HelloReply:
    case Type::QueryReply:
    case Type::OpenReply:
    case Type::EndSessionReply:
    case Type::CommandReply:
    case Type::ControlReply:
      return true;
  }
  return false;
}
}  // namespace

bool ParseFrame(std::span<const BYTE> afterLength, Frame* out) {
  // The clamp matters for short input: first() with a count beyond the span's size is undefined. A
  // cut-off header then fails in the reads below, before the body's start is computed, and `out`
  // stays untouched.
  Reader r(afterLength.first(std::min<std::size_t>(afterLength.size(), kHeaderBytes)));
  std::uint8_t type;
  std::uint32_t id;
  if (!r.U8(&type) || !r.U32(&id) || !KnownType(type)) return false;
  out->type = static_cast<Type>(type);
  out->id = id;
  out->body.assign(afterLength.begin() + kHeaderBytes, afterLength.end());
  return true;
}

std::vector<BYTE> EncodeHello(std::uint32_t id, std::uint32_t version) {
  return Writer(Type::Hello, id).U32(version).Finish();
}

bool DecodeHello(std::span<const BYTE> body, std::uint32_t* version) {
  Reader r(body);
  return r.U32(version) && r.Done();
}

std::vector<BYTE> EncodeHelloReply(std::uint32_t id, const HelloReply& m) {
  return Writer(Type::HelloReply, id)
      .I32(m.code)
      .U32(m.version)
      .Text(m.identity.deviceId)
      .Text(m.identity.model)
      .Text(m.identity.manufacturer)
      .Text(m.identity.softwareVersion)
      .Finish();
}

// Fields are read straight into `m`, so after a false result it may be partly filled and must not
// be used. The same goes for the other decoders that write into their message directly.
bool DecodeHelloReply(std::span<const BYTE> body, HelloReply* m) {
  Reader r(body);
  return r.I32(&m->code) && r.U32(&m->version) && r.Text(&m->identity.deviceId) &&
         r.Text(&m->identity.model) && r.Text(&m->identity.manufacturer) &&
         r.Text(&m->identity.softwareVersion) && r.Done();
}

std::vector<BYTE> EncodeQuery(std::uint32_t id, const CapabilityQuery& m) {
  return Writer(Type::Query, id)
      .U8(static_cast<std::uint8_t>(m.kind))
      .Text(m.name)
      .OptText(m.subName)
      .OptText(m.element)
      .OptText(m.attribute)
      .OptText(m.attributeValue)
      .OptText(m.field)
      .Finish();
}

bool DecodeQuery(std::span<const BYTE> body, CapabilityQuery* m) {
  Reader r(body);
  std::uint8_t kind;
  // Range-checked before the cast, so no undefined kind gets into the query. A kind added above 4
  // needs this bound raised.
  if (!r.U8(&kind) || kind < 1 || kind > 4) return false;
  m->kind = static_cast<QueryKind>(kind);
  return r.Text(&m->name) && r.OptText(&m->subName) && r.OptText(&m->element) &&
         r.OptText(&m->attribute) && r.OptText(&m->attributeValue) && r.OptText(&m->field) &&
         r.Done();
}

std::vector<BYTE> EncodeQueryReply(std::uint32_t id, const QueryReply& m) {
  Writer w(Type::QueryReply, id);
  w.I32(m.code).U32(static_cast<std::uint32_t>(m.values.size()));
  for (const auto& v : m.values) w.Text(v);
  return w.Finish();
}

bool DecodeQueryReply(std::span<const BYTE> body, QueryReply* m) {
  Reader r(body);
  std::uint32_t n;
  // Once these two reads succeed the body has at least 8 bytes, so the subtraction below cannot
  // wrap. A body of 20 bytes allows at most (20 - 8) / 4 = 3 texts, which also keeps the reserve
  // in proportion to the data received.
  if (!r.I32(&m->code) || !r.U32(&n)) return false;
  // Each text needs at least its 4-byte count: a count beyond that is a lie.
  if (n > (body.size() - 8) / 4) return false;
  m->values.clear();
  m->values.reserve(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    std::u16string v;
    if (!r.Text(&v)) return false;
    m->values.push_back(std::move(v));
  }
  return r.Done();
}

std::vector<BYTE> EncodeOpen(std::uint32_t id, const OpenRequest& m) {
  return Writer(Type::Open, id).U32(m.mediaCode).U32(m.connectFlags).Finish();
}

bool DecodeOpen(std::span<const BYTE> body, OpenRequest* m) {
  Reader r(body);
  return r.U32(&m->mediaCode) && r.U32(&m->connectFlags) && r.Done();
}

std::vector<BYTE> EncodeEmpty(Type type, std::uint32_t id) { return Writer(type, id).Finish(); }

bool DecodeEmpty(std::span<const BYTE> body) { return body.empty(); }

std::vector<BYTE> EncodeCode(Type type, std::uint32_t id, HRESULT code) {
  return Writer(type, id).I32(code).Finish();
}

// True says only that the body was well formed; the code it carries may itself be a failure.
bool DecodeCode(std::span<const BYTE> body, HRESULT* code) {
  Reader r(body);
  return r.I32(code) && r.Done();
}

// `id` pairs the reply with the waiting call, while `commandId` names the command itself, which is
// what a later Cancel refers to. The name travels as raw bytes, so it arrives unchanged even when
// its length is odd.
std::vector<BYTE> EncodeCommand(std::uint32_t id, const PhoneRequest& m) {
  return Writer(Type::Command, id)
      .U32(m.commandId)
      .U32(m.operation)
      .U32(m.flags)
      .U32(m.timeoutMs)
      .Text(m.target)
      .Text(m.contentType)
      .Bytes(m.name)
      .Bytes(m.body)
      .Finish();
}

bool DecodeCommand(std::span<const BYTE> body, PhoneRequest* m) {
  Reader r(body);
  return r.U32(&m->commandId) && r.U32(&m->operation) && r.U32(&m->flags) &&
         r.U32(&m->timeoutMs) && r.Text(&m->target) && r.Text(&m->contentType) &&
         r.Bytes(&m->name) && r.Bytes(&m->body) && r.Done();
}

std::vector<BYTE> EncodeCommandReply(std::uint32_t id, const CommandReply& m) {
  return Writer(Type::CommandReply, id).I32(m.code).U32(m.pieceSize).Bytes(m.answer).Finish();
}

bool DecodeCommandReply(std::span<const BYTE> body, CommandReply* m) {
  Reader r(body);
  return r.I32(&m->code) && r.U32(&m->pieceSize) && r.Bytes(&m->answer) && r.Done();
}

// RemotePhoneLink sends this with id 0, which its Call never hands out, because it waits for no
// reply to a cancel.
std::vector<BYTE> EncodeCancel(std::uint32_t id, std::uint32_t commandId) {
  return Writer(Type::Cancel, id).U32(commandId).Finish();
}

bool DecodeCancel(std::span<const BYTE> body, std::uint32_t* commandId) {
  Reader r(body);
  return r.U32(commandId) && r.Done();
}

// The JSON goes out as counted bytes; it is neither parsed nor converted here.
std::vector<BYTE> EncodeControl(std::uint32_t id, std::string_view json) {
  return Writer(Type::Control, id)
      .Bytes({reinterpret_cast<const BYTE*>(json.data()), json.size()})
      .Finish();
}

bool DecodeControl(std::span<const BYTE> body, std::string* json) {
  Reader r(body);
  std::vector<BYTE> bytes;
  // The whole body is checked before `json` is assigned, so a bad one leaves the caller's string
  // alone.
  if (!r.Bytes(&bytes) || !r.Done()) return false;
  json->assign(bytes.begin(), bytes.end());
  return true;
}

std::vector<BYTE> EncodeControlReply(std::uint32_t id, const ControlReply& m) {
  return Writer(Type::ControlReply, id)
      .I32(m.code)
      .Bytes({reinterpret_cast<const BYTE*>(m.text.data()), m.text.size()})
      .Finish();
}

// On failure `code` may already be overwritten, but `text` is set only once the body has proved
// complete.
bool DecodeControlReply(std::span<const BYTE> body, ControlReply* m) {
  Reader r(body);
  std::vector<BYTE> bytes;
  if (!r.I32(&m->code) || !r.Bytes(&bytes) || !r.Done()) return false;
  m->text.assign(bytes.begin(), bytes.end());
  return true;
}

}  // namespace connectivity::wire
