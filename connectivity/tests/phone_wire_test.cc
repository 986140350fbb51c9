// The framing to a phone in another process: every message survives its round trip, and
// no cut, lie or leftover in a frame gets past the readers.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>

#include "connectivity/phone_wire.h"
#include "connectivity/socket_channel.h"

namespace {

namespace wire = connectivity::wire;
using connectivity::CapabilityQuery;
using connectivity::PhoneRequest;

// A frame without its length field, as the readers get it.
wire::Frame Parse(const std::vector<BYTE>& frame) {
  EXPECT_GE(frame.size(), wire::kLengthBytes + wire::kHeaderBytes);
  const auto length = wire::ParseLength(std::span<const BYTE, 4>(frame.data(), 4));
  EXPECT_TRUE(length);
  // The length counts what follows it and not its own 4 bytes, so a frame of 30 bytes states 26.
  EXPECT_EQ(frame.size() - 4, *length);
  wire::Frame f;
  EXPECT_TRUE(wire::ParseFrame(std::span<const BYTE>(frame).subspan(4), &f));
  return f;
}

// One message: its encoding, and a decoder that must accept exactly its body.
struct Message {
  const char* name;
  std::vector<BYTE> frame;
  // Returns true only if the body was accepted and the fields it compares came back with the
  // values that were encoded.
  std::function<bool(std::span<const BYTE>)> decode;
};

// Both the round trip and the cut test run over this table, so a message added here is covered by
// both.
std::vector<Message> Messages() {
  PhoneRequest command;
  command.commandId = 7;
  command.operation = 0x35;
  command.flags = 0x81;
  command.timeoutMs = 300000;
  command.target = u"C:\\Data\\Images";
  command.contentType = u"x-obex/capability";
  // The zero bytes between the letters would cut the name short in a decoder that treats it as
  // terminated text. The body below has a zero inside for the same reason.
  command.name = {'p', 0, 'i', 0, 'c', 0};
  command.body = {1, 2, 3, 0, 255};
  // The sub-name is left unset on purpose: the decoder must give back an absent text, not an empty
  // one.
  CapabilityQuery query;
  query.kind = connectivity::QueryKind::DeviceValues;
  query.name = u"Text Messages";
  query.element = u"Ext";
  query.attribute = u"XNam";
  query.attributeValue = u"SyncProfile";
  query.field = u"XVal";
  wire::HelloReply hello{S_OK, wire::kProtocolVersion,
                         {u"354000000000022", u"N22", u"Tandemly", u"022.010"}};
  // The empty text in the middle must survive as an entry of its own, and the last text has a
  // character beyond ASCII.
  wire::QueryReply queryReply{S_OK, {u"HostAddress=x", u"", u"Database=\u00e9"}};
  wire::CommandReply commandReply{MakeHResult(0x8004350E), 8000, {9, 8, 7}};
  wire::ControlReply controlReply{S_OK, "{\"commandCount\":3}"};

  // The decoders that compare with the values above capture them by copy, since these locals are
  // gone when the tests call the decoders.
  return {
      {"hello", wire::EncodeHello(1, 1),
       [](auto b) {
         std::uint32_t v;
         return wire::DecodeHello(b, &v) && v == 1;
       }},
      {"hello reply", wire::EncodeHelloReply(2, hello),
       [=](auto b) {
         wire::HelloReply m;
         return wire::DecodeHelloReply(b, &m) && m.identity.deviceId == hello.identity.deviceId &&
                m.identity.softwareVersion == u"022.010";
       }},
      {"query", wire::EncodeQuery(3, query),
       [=](auto b) {
         CapabilityQuery m;
         return wire::DecodeQuery(b, &m) && m.kind == query.kind && m.name == query.name &&
                !m.subName && m.attributeValue == query.attributeValue && m.field == u"XVal";
       }},
      {"query reply", wire::EncodeQueryReply(4, queryReply),
       [=](auto b) {
         wire::QueryReply m;
         return wire::DecodeQueryReply(b, &m) && m.values == queryReply.values;
       }},
      {"open", wire::EncodeOpen(5, {3, 0x10}),
       [](auto b) {
         wire::OpenRequest m;
         return wire::DecodeOpen(b, &m) && m.mediaCode == 3 && m.connectFlags == 0x10;
       }},
      {"code", wire::EncodeCode(wire::Type::OpenReply, 6, S_FALSE),
       [](auto b) {
         HRESULT c;
         return wire::DecodeCode(b, &c) && c == S_FALSE;
       }},
      {"command", wire::EncodeCommand(7, command),
       [=](auto b) {
         PhoneRequest m;
         return wire::DecodeCommand(b, &m) && m.commandId == 7 && m.operation == 0x35 &&
                m.flags == 0x81 && m.timeoutMs == 300000 && m.target == command.target &&
                m.contentType == command.contentType && m.name == command.name &&
                m.body == command.body;
       }},
      {"command reply", wire::EncodeCommandReply(8, commandReply),
       [=](auto b) {
         wire::CommandReply m;
         return wire::DecodeCommandReply(b, &m) && m.code == commandReply.code &&
                m.pieceSize == 8000 && m.answer == commandReply.answer;
       }},
      {"cancel", wire::EncodeCancel(0, 42),
       [](auto b) {
         std::uint32_t id;
         return wire::DecodeCancel(b, &id) && id == 42;
       }},
      {"control", wire::EncodeControl(9, "{\"clearFaults\":true}"),
       [](auto b) {
         std::string j;
         return wire::DecodeControl(b, &j) && j == "{\"clearFaults\":true}";
       }},
      {"control reply", wire::EncodeControlReply(10, controlReply),
       [=](auto b) {
         wire::ControlReply m;
         return wire::DecodeControlReply(b, &m) && m.text == controlReply.text;
       }},
  };
}

TEST(PhoneWire, MessagesSurviveTheRoundTrip) {
  for (const auto& m : Messages()) {
    const wire::Frame f = Parse(m.frame);
    EXPECT_TRUE(m.decode(f.body)) << m.name;
  }
}

TEST(PhoneWire, CutOrExtendedBodiesAreRejected) {
  for (const auto& m : Messages()) {
    const wire::Frame f = Parse(m.frame);
    // Tries each shorter length from 0 up to one byte less than the whole; a 4-byte body is cut to
    // 0, 1, 2 and 3 bytes. A decoder passes only if it checks the bytes left before each field.
    for (std::size_t cut = 0; cut < f.body.size(); ++cut)
      EXPECT_FALSE(m.decode(std::span<const BYTE>(f.body).first(cut))) << m.name << " cut " << cut;
    std::vector<BYTE> longer = f.body;
    // One byte too many must fail as well, so a decoder has to check that it used up the whole
    // body.
    longer.push_back(0);
    EXPECT_FALSE(m.decode(longer)) << m.name << " with a byte left over";
  }
}

TEST(PhoneWire, LyingCountsAreRejected) {
  struct Case {
    const char* name;
    std::vector<BYTE> body;
  };
  // Numbers are sent lowest byte first, so 0, 0, 0, 0x40 is 0x40000000. A decoder that made room
  // by the stated count would ask for over a billion texts before it noticed that none follow.
  const Case cases[] = {
      // code, count 0x40000000 texts, nothing behind them
      {"query reply count", {0, 0, 0, 0, 0, 0, 0, 0x40}},
      // code, one text of 3 bytes (odd)
      {"odd text", {0, 0, 0, 0, 1, 0, 0, 0, 3, 0, 0, 0, 'a', 0, 'b'}},
      // code, one text claiming 4 GiB
      {"huge text", {0, 0, 0, 0, 1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const auto& c : cases) {
    wire::QueryReply m;
    EXPECT_FALSE(wire::DecodeQueryReply(c.body, &m)) << c.name;
  }
  // An optional text marker other than 0 or 1.
  std::vector<BYTE> query = Parse(wire::EncodeQuery(1, CapabilityQuery{})).body;
  query[5] = 2;  // kind, empty name (4 bytes), then the sub-name marker
  CapabilityQuery q;
  EXPECT_FALSE(wire::DecodeQuery(query, &q));
  query[0] = 9;  // no such query kind
  // Puts the marker right again, which leaves the kind as the only thing wrong.
  query[5] = 0;
  EXPECT_FALSE(wire::DecodeQuery(query, &q));
}

TEST(PhoneWire, FrameHeadersAreChecked) {
  // A length of 4 has no room for a type byte and a 4-byte id.
  const BYTE tooShort[4] = {4, 0, 0, 0};
  EXPECT_FALSE(wire::ParseLength(std::span<const BYTE, 4>(tooShort)));
  // Just one above the limit, to test the exact boundary, and split lowest byte first as in a real
  // length field.
  const std::uint32_t over = wire::kMaxFrameBytes + 1;
  const BYTE tooLong[4] = {static_cast<BYTE>(over), static_cast<BYTE>(over >> 8),
                           static_cast<BYTE>(over >> 16), static_cast<BYTE>(over >> 24)};
  EXPECT_FALSE(wire::ParseLength(std::span<const BYTE, 4>(tooLong)));
  wire::Frame f;
  // The header is complete here and only its type is unknown, while the next one breaks off inside
  // the id.
  const BYTE unknownType[5] = {0x42, 1, 0, 0, 0};
  EXPECT_FALSE(wire::ParseFrame(unknownType, &f));
  const BYTE cutHeader[3] = {0x01, 1, 0};
  EXPECT_FALSE(wire::ParseFrame(cutHeader, &f));
}

// Frames through a socket: a whole frame arrives whole, a bad length is no frame, a peer
// that stops in the middle of a frame has closed.
TEST(PhoneWire, ChannelReadsFramesAndRejectsBadOnes) {
  int fds[2];
  ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
  connectivity::SocketChannel reader, writer;
  // From here on the channels have the two ends of the pair, and the test closes neither itself.
  reader.Adopt(fds[0]);
  writer.Adopt(fds[1]);
  ASSERT_TRUE(writer.SendFrame(wire::EncodeCancel(3, 99)));
  wire::Frame f;
  ASSERT_EQ(connectivity::SocketChannel::ReadResult::Frame, reader.ReadFrame(&f));
  EXPECT_EQ(wire::Type::Cancel, f.type);
  EXPECT_EQ(3u, f.id);

  // Only a length field is sent, so once the reader has taken its 4 bytes nothing is left over to
  // be mistaken for the start of the next frame.
  ASSERT_TRUE(writer.SendFrame({1, 0, 0, 0}));  // length 1: shorter than any header
  EXPECT_EQ(connectivity::SocketChannel::ReadResult::Malformed, reader.ReadFrame(&f));

  ASSERT_TRUE(writer.SendFrame({20, 0, 0, 0, 0x05, 1}));  // promises 20 bytes, sends 2
  // Ends the stream after the 2 bytes. Without it the reader would go on waiting for the other 18.
  writer.Shutdown();
  EXPECT_EQ(connectivity::SocketChannel::ReadResult::Closed, reader.ReadFrame(&f));
}

TEST(PhoneWire, ConnectToNoServerTimesOut) {
  connectivity::SocketChannel c;
  // Nothing listens at this path, so Connect runs into its time-out, kept short at 30 to keep the
  // test quick.
  EXPECT_EQ(connectivity::CONN_E_TIMEOUT, c.Connect("/tmp/orb-no-such-phone.sock", 30));
  // A path of 200 characters does not fit into a Unix socket address, which has room for 108 bytes
  // on Linux, so it is refused as an argument and not reported as a time-out.
  EXPECT_EQ(connectivity::CONN_E_INVALID_ARG, c.Connect(std::string(200, 'x'), 30));
}

}  // namespace
