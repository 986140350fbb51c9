// Fuzz target of the frames a phone in another process sends (and that the phone reads):
// any bytes are read or refused without a crash, and a message that is read encodes to a
// frame that reads back as the same message.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "connectivity/phone_wire.h"

namespace {

namespace wire = connectivity::wire;
using Bytes = std::vector<BYTE>;

// The body of a whole frame made by an encoder.
std::span<const BYTE> BodyOf(const Bytes& frame, wire::Frame* parsed) {
  // The length prefix counts only the bytes after itself, so a frame of 20 bytes must state 16. A
  // trap ends the process, which is how the fuzzer learns of a broken rule; here the frame comes
  // from our own encoder, so a refusal is a failure.
  const auto length = wire::ParseLength(std::span<const BYTE, wire::kLengthBytes>(frame.data(), 4));
  if (!length || *length != frame.size() - wire::kLengthBytes) __builtin_trap();
  if (!wire::ParseFrame(std::span(frame).subspan(wire::kLengthBytes), parsed)) __builtin_trap();
  // The span does not own its bytes, so `frame` and `parsed` must both outlive it.
  return parsed->body;
}

// decode(body) -> m; encode(m) must decode again and encode to the same frame.
template <class M, class Decode, class Encode>
void RoundTrip(std::span<const BYTE> body, Decode decode, Encode encode) {
  M m{};
  // Refusing the fuzzer's bytes is a valid outcome, so the run simply ends here. Once a message
  // has been read, each later failure is a trap.
  if (!decode(body, &m)) return;
  const Bytes frame = encode(m);
  wire::Frame parsed;
  M again{};
  if (!decode(BodyOf(frame, &parsed), &again)) __builtin_trap();
  // Comparing frames rather than messages needs no equality operator on M. The input itself is not
  // compared, only the two encoded frames.
  if (encode(again) != frame) __builtin_trap();
}

}  // namespace

// Unwraps the input in the order a receiver would, length, frame, then body by type, and gives up
// quietly at the first refusal.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // `first<kLengthBytes>()` below requires at least that many bytes.
  if (size < wire::kLengthBytes) return 0;
  const std::span<const BYTE> bytes(data, size);
  // Only the validity of the length is tested here; it is not compared with the bytes that follow,
  // so the fuzzer need not find a matching length to reach the decoders.
  if (!wire::ParseLength(bytes.first<wire::kLengthBytes>())) return 0;
  wire::Frame frame;
  if (!wire::ParseFrame(bytes.subspan(wire::kLengthBytes), &frame)) return 0;
  const std::uint32_t id = frame.id;
  const wire::Type type = frame.type;
  const std::span<const BYTE> body = frame.body;
  // There is no default branch: a type without a case here falls through to the return.
  switch (type) {
    case wire::Type::Hello:
      RoundTrip<std::uint32_t>(body, wire::DecodeHello,
                               [&](std::uint32_t v) { return wire::EncodeHello(id, v); });
      break;
    case wire::Type::HelloReply:
      RoundTrip<wire::HelloReply>(body, wire::DecodeHelloReply,
                                  [&](const auto& m) { return wire::EncodeHelloReply(id, m); });
      break;
    case wire::Type::Query:
      RoundTrip<connectivity::CapabilityQuery>(
          body, wire::DecodeQuery, [&](const auto& m) { return wire::EncodeQuery(id, m); });
      break;
    case wire::Type::QueryReply:
      RoundTrip<wire::QueryReply>(body, wire::DecodeQueryReply,
                                  [&](const auto& m) { return wire::EncodeQueryReply(id, m); });
      break;
    case wire::Type::Open:
      RoundTrip<wire::OpenRequest>(body, wire::DecodeOpen,
                                   [&](const auto& m) { return wire::EncodeOpen(id, m); });
      break;
    case wire::Type::EndSession:
      if (wire::DecodeEmpty(body)) {
        wire::Frame parsed;
        // An empty body yields no message for RoundTrip, so only the emptiness is checked. The
        // encoded frame is a temporary, which lives until the end of this whole condition and so
        // outlasts the span over it.
        if (!wire::DecodeEmpty(BodyOf(wire::EncodeEmpty(type, id), &parsed))) __builtin_trap();
      }
      break;
    case wire::Type::OpenReply:
    case wire::Type::EndSessionReply:
      // Both replies carry just a code, so the type goes to the encoder to keep the frame's own
      // kind.
      RoundTrip<HRESULT>(body, wire::DecodeCode,
                         [&](HRESULT code) { return wire::EncodeCode(type, id, code); });
      break;
    case wire::Type::Command:
      RoundTrip<connectivity::PhoneRequest>(
          body, wire::DecodeCommand, [&](const auto& m) { return wire::EncodeCommand(id, m); });
      break;
    case wire::Type::CommandReply:
      RoundTrip<wire::CommandReply>(body, wire::DecodeCommandReply,
                                    [&](const auto& m) { return wire::EncodeCommandReply(id, m); });
      break;
    case wire::Type::Cancel:
      RoundTrip<std::uint32_t>(body, wire::DecodeCancel,
                               [&](std::uint32_t v) { return wire::EncodeCancel(id, v); });
      break;
    case wire::Type::Control:
      RoundTrip<std::string>(body, wire::DecodeControl,
                             [&](const std::string& json) { return wire::EncodeControl(id, json); });
      break;
    case wire::Type::ControlReply:
      RoundTrip<wire::ControlReply>(body, wire::DecodeControlReply,
                                    [&](const auto& m) { return wire::EncodeControlReply(id, m); });
      break;
  }
  return 0;
}
