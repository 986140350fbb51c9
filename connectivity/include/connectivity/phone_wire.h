// The framing between the connectivity layer and a phone in another process
// (docs/phone-protocol.md is the reference; keep both in step).
//
// Frame: u32 length (little-endian) of what follows, then u8 message type, u32 message id,
// then the message's fields. 5 <= length <= kMaxFrameBytes. Field encodings (all integers
// little-endian):
//   u8, u32, i32   as they are
//   text           u32 byte count (even), then UTF-16LE code units
//   optional text  u8 0 (absent) or 1 followed by a text
//   bytes          u32 count, then the bytes
// A reply carries the id of its request. Every reader checks each field against the bytes
// that are left and rejects a message with bytes left over: the peer is not trusted.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "connectivity/phone_link.h"
#include "platform/coding.h"

namespace connectivity::wire {

inline constexpr std::uint32_t kProtocolVersion = 1;
inline constexpr std::uint32_t kLengthBytes = 4;
inline constexpr std::uint32_t kHeaderBytes = 5;  // type and id
inline constexpr std::uint32_t kMaxFrameBytes = 64u << 20;
// Once a frame has begun, the longest its sender may pause before the rest of it (clock ms).
inline constexpr DWORD kFrameStallMs = 30000;

enum class Type : std::uint8_t {
  Hello = 0x01,
  Query = 0x02,
  Open = 0x03,
  EndSession = 0x04,
  Command = 0x05,
  Cancel = 0x06,  // no reply
  Control = 0x07,
  HelloReply = 0x81,
  QueryReply = 0x82,
  OpenReply = 0x83,
  EndSessionReply = 0x84,
  CommandReply = 0x85,
  ControlReply = 0x87,
};

// One frame without its length field.
struct Frame {
  Type type = Type::Hello;
  std::uint32_t id = 0;
  std::vector<BYTE> body;  // the fields after type and id
};

// Builds one frame. Throws std::length_error when it would exceed kMaxFrameBytes and
// std::bad_alloc when memory runs out.
class ORB_CONN_API Writer {
 public:
  Writer(Type type, std::uint32_t id);
  Writer& U8(std::uint8_t v);
  Writer& U32(std::uint32_t v);
  Writer& I32(std::int32_t v);
  Writer& Text(std::u16string_view text);
  Writer& OptText(const std::optional<std::u16string>& text);
  Writer& Bytes(std::span<const BYTE> bytes);
  // The whole frame, length field included.
  std::vector<BYTE> Finish();

 private:
  // Throws std::length_error unless `n` more bytes keep the frame within kMaxFrameBytes.
  void Reserve(std::size_t n);
  std::vector<BYTE> out_;
};

// Reads the fields of a frame's body. Every getter returns false (and leaves its output
// unspecified) when the field runs past the end; the reader then stays failed.
class ORB_CONN_API Reader {
 public:
  explicit Reader(std::span<const BYTE> body) : in_(body) {}
  bool U8(std::uint8_t* v);
  bool U32(std::uint32_t* v);
  bool I32(std::int32_t* v);
  bool Text(std::u16string* text);
  bool OptText(std::optional<std::u16string>* text);
  bool Bytes(std::vector<BYTE>* bytes);
  // True when every byte was read and no getter failed.
  bool Done() const { return in_.Done(); }

 private:
  platform::coding::Reader in_;
};

// The body length announced by a frame's length field, or nullopt when it is out of bounds.
ORB_CONN_API std::optional<std::uint32_t> ParseLength(std::span<const BYTE, kLengthBytes> field);
// Splits the bytes after the length field into type, id and body. False when fewer than
// kHeaderBytes or the type is unknown.
ORB_CONN_API bool ParseFrame(std::span<const BYTE> afterLength, Frame* out);

// --- Messages ---------------------------------------------------------------------------
struct HelloReply {
  HRESULT code = S_OK;
  std::uint32_t version = kProtocolVersion;
  PhoneIdentity identity;
};
struct QueryReply {
  HRESULT code = S_OK;
  std::vector<std::u16string> values;
};
struct OpenRequest {
  DWORD mediaCode = 0;
  DWORD connectFlags = 0;
};
struct CommandReply {
  HRESULT code = S_OK;
  DWORD pieceSize = 0;
  std::vector<BYTE> answer;
};
struct ControlReply {
  HRESULT code = S_OK;
  std::string text;  // UTF-8
};

// Encoders give whole frames (they throw as Writer does); decoders take a frame's body and
// return false for a malformed one.
ORB_CONN_API std::vector<BYTE> EncodeHello(std::uint32_t id, std::uint32_t version);
ORB_CONN_API bool DecodeHello(std::span<const BYTE> body, std::uint32_t* version);
ORB_CONN_API std::vector<BYTE> EncodeHelloReply(std::uint32_t id, const HelloReply& m);
ORB_CONN_API bool DecodeHelloReply(std::span<const BYTE> body, HelloReply* m);
ORB_CONN_API std::vector<BYTE> EncodeQuery(std::uint32_t id, const CapabilityQuery& m);
ORB_CONN_API bool DecodeQuery(std::span<const BYTE> body, CapabilityQuery* m);
ORB_CONN_API std::vector<BYTE> EncodeQueryReply(std::uint32_t id, const QueryReply& m);
ORB_CONN_API bool DecodeQueryReply(std::span<const BYTE> body, QueryReply* m);
ORB_CONN_API std::vector<BYTE> EncodeOpen(std::uint32_t id, const OpenRequest& m);
ORB_CONN_API bool DecodeOpen(std::span<const BYTE> body, OpenRequest* m);
// EndSession has no fields; its reply, OpenReply and EndSessionReply carry one i32 code.
ORB_CONN_API std::vector<BYTE> EncodeEmpty(Type type, std::uint32_t id);
ORB_CONN_API bool DecodeEmpty(std::span<const BYTE> body);
ORB_CONN_API std::vector<BYTE> EncodeCode(Type type, std::uint32_t id, HRESULT code);
ORB_CONN_API bool DecodeCode(std::span<const BYTE> body, HRESULT* code);
ORB_CONN_API std::vector<BYTE> EncodeCommand(std::uint32_t id, const PhoneRequest& m);
ORB_CONN_API bool DecodeCommand(std::span<const BYTE> body, PhoneRequest* m);
ORB_CONN_API std::vector<BYTE> EncodeCommandReply(std::uint32_t id, const CommandReply& m);
ORB_CONN_API bool DecodeCommandReply(std::span<const BYTE> body, CommandReply* m);
ORB_CONN_API std::vector<BYTE> EncodeCancel(std::uint32_t id, std::uint32_t commandId);
ORB_CONN_API bool DecodeCancel(std::span<const BYTE> body, std::uint32_t* commandId);
ORB_CONN_API std::vector<BYTE> EncodeControl(std::uint32_t id, std::string_view json);
ORB_CONN_API bool DecodeControl(std::span<const BYTE> body, std::string* json);
ORB_CONN_API std::vector<BYTE> EncodeControlReply(std::uint32_t id, const ControlReply& m);
ORB_CONN_API bool DecodeControlReply(std::span<const BYTE> body, ControlReply* m);

}  // namespace connectivity::wire
