/*
 * Exercises the SyncML message codec from both ends. One group of tests builds model messages in
 * code, sends them through EncodeMessage and DecodeMessage as XML and as WBXML, and compares the
 * result with the original. The other group hands the decoder raw XML or WBXML and checks the
 * model it yields or the error code it returns. FullMessage and OneAdd supply the models, and
 * ExpectRefused holds the rule that a refused input leaves an empty Message. The tests share
 * constants but no mutable state, so they can run in any order.
 */
#include "syncengine/syncml_message.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "message/codec_internal.h"
#include "syncengine/syncml_errors.h"
#include "syncengine/testing/wbxml_tool.h"

namespace syncengine::syncml {
namespace {

using namespace std::string_literals;

// The view decides the length: a std::string keeps its embedded NULs, while a char array or plain
// literal ends at the first NUL. Data with NUL bytes must therefore reach this as a std::string
// built with a length or with the s suffix.
std::vector<std::uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Mixes what text transport could damage: two-byte UTF-8, the markup characters & and <, and CR LF
// line ends, which an XML parser may turn into a bare LF.
constexpr char kVCard[] =
    "BEGIN:VCARD\r\nVERSION:2.1\r\nN:M\xC3\xBCller;Anna & <Bob>\r\nTEL;CELL:+49 170 1\r\n"
    "NOTE;ENCODING=QUOTED-PRINTABLE:a=0D=0Ab\r\nEND:VCARD\r\n";
// Its CTCap properties and SupportHierarchicalSync are in no code page before DevInf 1.2:
// WBXML of 1.0 and 1.1 carries them as literals.
constexpr char kDevInf[] =
    "<DevInf xmlns=\"syncml:devinf\"><VerDTD>1.2</VerDTD><Man>Tandemly</Man>"
    "<DevID>PC-1</DevID><DevTyp>server</DevTyp><DataStore><SourceRef>./contacts</SourceRef>"
    "<SupportHierarchicalSync/><CTCap><CTType>text/x-vMessage</CTType><VerCT>1.0</VerCT>"
    "<Property><PropName>read</PropName><DataType>bool</DataType></Property></CTCap>"
    "</DataStore></DevInf>";

// Leaves data and meta unset, so a caller adds just what its command needs.
Item LocItem(std::string target, std::string source) {
  Item item;
  item.targetUri = std::move(target);
  item.sourceUri = std::move(source);
  return item;
}

// A message with every command of the model that `version` has.
Message FullMessage(Version version) {
  // Guards what exists from 1.2 on, here the parent addresses and the Move command. What 1.0 lacks
  // is guarded separately by comparing with k10.
  const bool v12 = version == Version::k12;
  Message m;
  m.header.version = version;
  m.header.sessionId = "42";
  m.header.msgId = 3;
  m.header.targetUri = "IMEI:350000000000001";
  m.header.targetName = "phone";
  m.header.sourceUri = "PC-1";
  m.header.maxMsgSize = 20000;
  // The encoder refuses a 1.0 message that has this field with SYNCML_E_NOT_IN_VERSION, so setting
  // it for each version would break the 1.0 round trip.
  if (version != Version::k10) m.header.maxObjSize = 4000000;

  Status hdr;
  hdr.cmdId = 1;
  hdr.msgRef = 2;
  // The header has no CmdID of its own; a Status that answers it refers to command 0.
  hdr.cmdRef = 0;
  hdr.cmd = "SyncHdr";
  hdr.targetRefs = {"PC-1"};
  hdr.sourceRefs = {"IMEI:350000000000001"};
  hdr.code = 200;
  m.body.emplace_back(hdr);

  Status alertStatus;
  alertStatus.cmdId = 2;
  alertStatus.msgRef = 2;
  alertStatus.cmdRef = 5;
  alertStatus.cmd = "Alert";
  alertStatus.code = 508;
  Item anchorEcho = LocItem("", "");
  // Data that is present but empty, unlike the items further down that leave it unset. The round
  // trip has to bring it back as present.
  anchorEcho.data = Bytes("");
  anchorEcho.meta = Meta{};
  // An anchor without its first value. The slow sync alert below has both values, so the two forms
  // are both covered.
  anchorEcho.meta->anchor = Anchor{std::nullopt, "20240101T000000Z"};
  alertStatus.items.push_back(anchorEcho);
  m.body.emplace_back(alertStatus);

  Alert alert;
  alert.cmdId = 3;
  alert.code = kAlertSlowSync;
  Item anchors = LocItem("./contacts", "Contacts");
  anchors.meta = Meta{};
  anchors.meta->anchor = Anchor{std::string("1"), "2"};
  alert.items.push_back(anchors);
  m.body.emplace_back(alert);

  Alert next;
  next.cmdId = 4;
  next.noResp = true;
  next.code = kAlertNextMessage;
  next.items.push_back(LocItem("IMEI:350000000000001", "PC-1"));
  m.body.emplace_back(next);

  DevInfCommand put;
  put.kind = DevInfCommandKind::kPut;
  put.cmdId = 5;
  put.meta = Meta{};
  put.meta->type = kDevInfXmlType;
  Item devinf = LocItem("", v12 ? "./devinf12" : "./devinf11");
  // The model holds the device information as serialized bytes, although XML carries it as an
  // embedded element. The decoder has to turn that element back into bytes equal to these, so a
  // change in the spelling of kDevInf, such as blanks between elements, can break the round trip.
  devinf.data = Bytes(kDevInf);
  put.items.push_back(devinf);
  m.body.emplace_back(put);

  // Copying put keeps its meta type; the kind, the id and the items are then replaced, because a
  // Get names the wanted document and carries no data.
  DevInfCommand get = put;
  get.kind = DevInfCommandKind::kGet;
  get.cmdId = 6;
  get.items = {LocItem(v12 ? "./devinf12" : "./devinf11", "")};
  m.body.emplace_back(get);

  // Copied from put as well, but this one keeps the device information item and adds the
  // references to the request it answers.
  DevInfCommand results = put;
  results.kind = DevInfCommandKind::kResults;
  results.cmdId = 7;
  results.msgRef = 1;
  results.cmdRef = 4;
  results.targetRef = "./devinf12";
  m.body.emplace_back(results);

  Sync sync;
  sync.cmdId = 8;
  sync.targetUri = "./contacts";
  sync.sourceUri = "Contacts";
  sync.meta = Meta{};
  sync.meta->maxObjSize = std::nullopt;
  sync.meta->type = "text/x-vcard";
  // The count is carried as given and not compared with the changes: a 1.1 message holds three
  // changes here, as Move is left out, and the 4 must still come back.
  if (version != Version::k10) sync.numberOfChanges = 4;
  Change add;
  add.kind = ChangeKind::kAdd;
  add.cmdId = 9;
  add.meta = Meta{};
  add.meta->type = "text/x-vcard";
  Item card = LocItem("", "12");
  card.data = Bytes(kVCard);
  // Has to be set before the item is pushed, since the push copies it. The Replace below is copied
  // from this Add and so inherits the parent too.
  if (v12) card.sourceParentUri = "7";
  add.items.push_back(card);
  sync.changes.push_back(add);
  Change replace = add;
  replace.kind = ChangeKind::kReplace;
  replace.cmdId = 10;
  replace.items[0].targetUri = "1001";
  replace.items[0].moreData = true;
  replace.items[0].meta = Meta{};
  // With moreData set the item is one chunk of a larger object, so the size speaks of the whole
  // object and does not match the length of the vCard held here.
  replace.items[0].meta->size = 123456;
  sync.changes.push_back(replace);
  Change del;
  del.kind = ChangeKind::kDelete;
  del.cmdId = 11;
  del.noResp = true;
  del.items = {LocItem("1002", "")};
  sync.changes.push_back(del);
  if (v12) {
    Change move;
    move.kind = ChangeKind::kMove;
    move.cmdId = 12;
    // A Move carries addresses without data: the item and its new parent.
    Item moved = LocItem("1003", "14");
    moved.targetParentUri = "2000";
    move.items.push_back(moved);
    sync.changes.push_back(move);
  }
  m.body.emplace_back(sync);

  // Ids run in document order, with the Sync's changes counted in. Below 1.2 the Move's id 12 is
  // skipped, which leaves a gap but no duplicate.
  Map map;
  map.cmdId = 13;
  map.targetUri = "./contacts";
  map.sourceUri = "Contacts";
  map.items = {MapItem{"1001", "12"}, MapItem{"1004", "15"}};
  m.body.emplace_back(map);
  m.final = true;
  return m;
}

// The round-trip tests loop over these two arrays, so a version or encoding added to the codec is
// covered there once it is listed here. FullMessage then needs its conditions checked for the new
// version.
const Version kVersions[] = {Version::k10, Version::k11, Version::k12};
const Encoding kEncodings[] = {Encoding::kXml, Encoding::kWbxml};

// Names the combination in a failure message, for example "1.2 wbxml", since the assertions inside
// the loops are the same for each pass.
std::string Label(Version v, Encoding e) {
  return std::string(VerDtdOf(v)) + (e == Encoding::kXml ? " xml" : " wbxml");
}

TEST(SyncMLMessage, EveryCommandRoundTripsInEachVersionAndEncoding) {
  for (Version v : kVersions) {
    for (Encoding e : kEncodings) {
      SCOPED_TRACE(Label(v, e));
      const Message original = FullMessage(v);
      std::vector<std::uint8_t> bytes;
      // A failed ASSERT leaves the whole test, so later combinations do not run. The comparison
      // below is an EXPECT and lets the loop go on.
      ASSERT_EQ(EncodeMessage(original, e, bytes), S_OK);
      Message decoded;
      ASSERT_EQ(DecodeMessage(bytes, e, decoded), S_OK);
      EXPECT_EQ(decoded, original);
    }
  }
}

// Reads the output with pugixml instead of DecodeMessage, so that a mistake made alike by encoder
// and decoder would still show.
TEST(SyncMLMessage, XmlIsWellFormedSyncMLOfItsVersion) {
  for (Version v : kVersions) {
    std::vector<std::uint8_t> bytes;
    ASSERT_EQ(EncodeMessage(FullMessage(v), Encoding::kXml, bytes), S_OK);
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_buffer(bytes.data(), bytes.size()));
    pugi::xml_node root = doc.document_element();
    EXPECT_STREQ(root.name(), "SyncML");
    // The namespace ends in the DTD version, for example SYNCML:SYNCML1.2. The element names are
    // compared without a prefix, so this has to be the default namespace.
    EXPECT_EQ(std::string(root.attribute("xmlns").value()),
              std::string("SYNCML:SYNCML") + VerDtdOf(v));
    EXPECT_STREQ(root.child("SyncHdr").child_value("VerProto"), VerProtoOf(v));
    // The device information travels as the embedded element, not as text.
    EXPECT_TRUE(root.child("SyncBody").child("Put").child("Item").child("Data").child("DevInf"));
  }
}

#ifdef ORB_WBXML2XML_PATH
// The WBXML we write is what libwbxml2's own tool reads back to the same document.
TEST(SyncMLMessage, WbxmlDecodesWithTheLibrarysToolToTheSameDocument) {
  for (Version v : kVersions) {
    SCOPED_TRACE(VerDtdOf(v));
    const Message original = FullMessage(v);
    std::vector<std::uint8_t> wbxml, xml;
    ASSERT_EQ(EncodeMessage(original, Encoding::kWbxml, wbxml), S_OK);
    // The tool turns the WBXML into XML, which then goes through the XML decoder. Equality at the
    // end therefore ties the WBXML writer to both the library's reading and our XML reading.
    ASSERT_TRUE(syncengine_test::Wbxml2Xml(ORB_WBXML2XML_PATH, wbxml, xml));
    Message decoded;
    ASSERT_EQ(DecodeMessage(xml, Encoding::kXml, decoded), S_OK);
    EXPECT_EQ(decoded, original);
  }
}
#endif

// A minimal message with one Sync holding one Add. It sets no field that some version lacks, so
// the same model can be encoded for each of them. The Add's kind is left at the default of Change.
Message OneAdd(Version v, std::vector<std::uint8_t> data) {
  Message m;
  m.header.version = v;
  m.header.sessionId = "1";
  m.header.msgId = 1;
  m.header.targetUri = "phone";
  m.header.sourceUri = "pc";
  Sync sync;
  sync.cmdId = 1;
  Change add;
  add.cmdId = 2;
  add.meta = Meta{};
  add.meta->type = "application/octet-stream";
  Item item = LocItem("", "1");
  item.data = std::move(data);
  add.items.push_back(item);
  sync.changes.push_back(add);
  m.body.emplace_back(sync);
  return m;
}

// Returns a reference into m, so the message must outlive its use. A missing command, change or
// item throws, but the data itself is dereferenced unchecked and must be present.
const std::vector<std::uint8_t>& AddedData(const Message& m) {
  return *std::get<Sync>(m.body.at(0)).changes.at(0).items.at(0).data;
}

// Item data arrive byte for byte whatever they hold.
TEST(SyncMLMessage, ItemDataPassByteForByte) {
  // Cases marked false hold what XML text can't carry unchanged: a bare CR or LF that line-end
  // handling may rewrite, the "]]>" that would close a CDATA section, control bytes, and 0xFC,
  // which is not valid UTF-8 there. Strings with a NUL are built with an explicit length, as a
  // literal would end at it.
  const struct {
    const char* name;
    std::string data;
    bool asText;  // travels as it is, not base64
  } kCases[] = {
      {"vCard with CR LF", kVCard, true},
      {"empty", "", true},
      {"only blanks", "  \t ", true},
      {"bare LF", "BEGIN:VCARD\nEND:VCARD\n", false},
      {"bare CR", "a\rb", false},
      {"CDATA end", "x]]>y", false},
      {"NUL and control bytes", std::string("a\0b\x01\x7f", 5), false},
      {"8-bit text", "M\xFCller", false},
      {"MMS status byte", std::string(1, '\0'), false},
  };
  for (Version v : kVersions) {
    for (Encoding e : kEncodings) {
      for (const auto& c : kCases) {
        SCOPED_TRACE(Label(v, e) + ": " + c.name);
        const Message original = OneAdd(v, Bytes(c.data));
        std::vector<std::uint8_t> bytes;
        ASSERT_EQ(EncodeMessage(original, e, bytes), S_OK);
        Message decoded;
        ASSERT_EQ(DecodeMessage(bytes, e, decoded), S_OK);
        EXPECT_EQ(AddedData(decoded), Bytes(c.data));
        // Comparing whole messages also catches a Meta left behind by the base64 transport, which
        // the original doesn't have.
        EXPECT_EQ(decoded, original);
        // The flag is tested one way: a false case only has to come back unchanged, however it
        // travelled. Empty data is left out because searching for an empty string succeeds in any
        // message.
        if (c.asText && !c.data.empty()) {
          // As text the bytes stand in the message as they are (CDATA, WBXML opaque).
          const std::string wire(bytes.begin(), bytes.end());
          EXPECT_NE(wire.find(c.data), std::string::npos);
          EXPECT_EQ(wire.find(">b64<"), std::string::npos);
        }
      }
    }
  }
}

// A peer's WBXML carries any item data as opaque bytes, not base64 (as phones write binary
// MMS and 8-bit texts): they arrive byte for byte, beside text items in the same message.
TEST(SyncMLMessage, PeersOpaqueBytesInWbxmlPassByteForByte) {
  // Plain text that the encoder writes as raw opaque bytes, so it can be found again in the
  // output. Its 18 bytes keep the length below 0x80, that is in one byte, which the offsets below
  // depend on.
  const std::string kMarker = "MARKERMARKERMARKER";
  const std::string kCases[] = {
      std::string("a\0b\x01\x7f", 5), "x]]>y", "M\xFCller", "bare\nLF", std::string(1, '\0'),
      // Text that looks like the decoder's own stand-in for set-aside bytes.
      "orbopaque0x0",
      std::string(300, '\x02'),  // longer than one length byte
  };
  for (const std::string& data : kCases) {
    // PrintToString escapes control bytes, so the failing case stays readable.
    SCOPED_TRACE(::testing::PrintToString(data));
    Message original = OneAdd(Version::k12, Bytes(kMarker));
    // A text item after it.
    Change text = std::get<Sync>(original.body[0]).changes[0];
    // Ids 1 and 2 belong to the Sync and the first Add.
    text.cmdId = 3;
    text.items[0].data = Bytes(kVCard);
    std::get<Sync>(original.body[0]).changes.push_back(text);
    std::vector<std::uint8_t> wbxml;
    ASSERT_EQ(EncodeMessage(original, Encoding::kWbxml, wbxml), S_OK);
    // The marker's opaque (OPAQUE, one length byte, bytes) becomes the peer's raw bytes.
    const std::string wire(wbxml.begin(), wbxml.end());
    // Positions in the string equal positions in the vector, since it is a byte-for-byte copy.
    const std::size_t at = wire.find(kMarker);
    ASSERT_NE(at, std::string::npos);
    ASSERT_GE(at, 2u);
    // Makes sure the layout is the expected one: the OPAQUE token two bytes before the data, the
    // length one byte before.
    ASSERT_EQ(wbxml[at - 2], 0xC3);
    // Copies up to and including the OPAQUE token and drops the marker's old length byte.
    std::vector<std::uint8_t> peer(wbxml.begin(), wbxml.begin() + static_cast<std::ptrdiff_t>(at - 1));
    // Lengths are written seven bits at a time, high part first, with 0x80 set on each byte but
    // the last. For 300 this gives 0x80 | 2 = 0x82 and then 300 & 0x7F = 0x2C, and 2 * 128 + 44 =
    // 300. Two bytes are enough up to 16383.
    if (data.size() >= 0x80) peer.push_back(static_cast<std::uint8_t>(0x80 | (data.size() >> 7)));
    peer.push_back(static_cast<std::uint8_t>(data.size() & 0x7F));
    peer.insert(peer.end(), data.begin(), data.end());
    // The rest, with the closing tags and the second item, follows unchanged. No enclosing length
    // needs adjusting, because elements end with a token.
    peer.insert(peer.end(), wbxml.begin() + static_cast<std::ptrdiff_t>(at + kMarker.size()),
                wbxml.end());
    Message decoded;
    ASSERT_EQ(DecodeMessage(peer, Encoding::kWbxml, decoded), S_OK);
    const auto& changes = std::get<Sync>(decoded.body.at(0)).changes;
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(*changes[0].items.at(0).data, Bytes(data));
    // Shows that the opaque bytes of the first item neither shift nor replace the text of the
    // second.
    EXPECT_EQ(*changes[1].items.at(0).data, Bytes(kVCard));
  }
}

TEST(SyncMLMessage, Base64ItemsOfThePeerAreDecoded) {
  // Format on the command, on the item, and base64 broken across lines.
  const char* kXml[] = {
      "<SyncML><SyncHdr><VerDTD>1.1</VerDTD><VerProto>SyncML/1.1</VerProto><SessionID>1"
      "</SessionID><MsgID>1</MsgID><Target><LocURI>a</LocURI></Target><Source><LocURI>b"
      "</LocURI></Source></SyncHdr><SyncBody><Sync><CmdID>1</CmdID><Add><CmdID>2</CmdID>"
      "<Meta><Format xmlns='syncml:metinf'>b64</Format></Meta><Item><Data>QUJD\r\nREVG"
      "</Data></Item></Add></Sync></SyncBody></SyncML>",
      "<SyncML><SyncHdr><VerDTD>1.1</VerDTD><VerProto>SyncML/1.1</VerProto><SessionID>1"
      "</SessionID><MsgID>1</MsgID><Target><LocURI>a</LocURI></Target><Source><LocURI>b"
      "</LocURI></Source></SyncHdr><SyncBody><Sync><CmdID>1</CmdID><Add><CmdID>2</CmdID>"
      "<Item><Meta><mi:Format xmlns:mi='syncml:metinf'>b64</mi:Format></Meta>"
      "<Data>QUJDREVG</Data></Item></Add></Sync></SyncBody></SyncML>",
  };
  for (const char* xml : kXml) {
    Message m;
    ASSERT_EQ(DecodeMessage(Bytes(xml), Encoding::kXml, m), S_OK) << xml;
    const Change& add = std::get<Sync>(m.body.at(0)).changes.at(0);
    // QUJD decodes to ABC and REVG to DEF; the line break between them in the first case must be
    // skipped.
    EXPECT_EQ(*add.items.at(0).data, Bytes("ABCDEF"));
    // Format was the sole content of each Meta. Once the data is decoded it no longer applies, and
    // the Meta disappears with it instead of staying as an empty one.
    EXPECT_FALSE(add.meta.has_value());
    EXPECT_FALSE(add.items.at(0).meta.has_value());
  }
}

// The header's Cred and the alert's Correlator are accepted without an error. Exec and Copy, which
// the model has no fields for, keep just their name and id.
TEST(SyncMLMessage, AlertCodesAndPeerCommandsAreKeptAsTheyCame) {
  const std::string xml =
      "<SyncML xmlns='SYNCML:SYNCML1.2'><SyncHdr><VerDTD>1.2</VerDTD><VerProto>SyncML/1.2"
      "</VerProto><SessionID>9</SessionID><MsgID>1</MsgID><Target><LocURI>a</LocURI></Target>"
      "<Source><LocURI>b</LocURI></Source><Cred><Data>x</Data></Cred></SyncHdr><SyncBody>"
      "<Alert><CmdID>1</CmdID><Data>223</Data><Correlator>c</Correlator></Alert>"
      "<Exec><CmdID>2</CmdID><Item><Target><LocURI>x</LocURI></Target></Item></Exec>"
      "<Sync><CmdID>3</CmdID><Copy><CmdID>4</CmdID></Copy></Sync><Final/></SyncBody></SyncML>";
  Message m;
  ASSERT_EQ(DecodeMessage(Bytes(xml), Encoding::kXml, m), S_OK);
  ASSERT_EQ(m.body.size(), 3u);
  EXPECT_EQ(std::get<Alert>(m.body[0]).code, 223u);
  EXPECT_EQ(std::get<OtherCommand>(m.body[1]), (OtherCommand{"Exec", 2}));
  const Change& copy = std::get<Sync>(m.body[2]).changes.at(0);
  EXPECT_EQ(copy.kind, ChangeKind::kOther);
  EXPECT_EQ(copy.otherName, "Copy");
  EXPECT_EQ(copy.cmdId, 4u);
  EXPECT_TRUE(m.final);
  // What the model keeps only from the peer is not written back.
  std::vector<std::uint8_t> out;
  // Exec and Copy have lost their content in the model, so writing them would send a different
  // command. The encoder refuses the message as a whole and leaves no partial output.
  EXPECT_EQ(EncodeMessage(m, Encoding::kXml, out), SYNCML_E_STRUCTURE);
  EXPECT_TRUE(out.empty());
}

TEST(SyncMLMessage, ElementsAVersionDoesNotHaveAreNotWritten) {
  Message move = FullMessage(Version::k12);
  move.header.version = Version::k11;  // the 1.2 message has Move and SourceParent
  // Built as 1.1, so Move and SourceParent are absent and can't be the reason for the refusal.
  Message objSize = FullMessage(Version::k11);
  objSize.header.version = Version::k10;  // MaxObjSize and NumberOfChanges
  for (const Message& m : {move, objSize}) {
    std::vector<std::uint8_t> out;
    EXPECT_EQ(EncodeMessage(m, Encoding::kXml, out), SYNCML_E_NOT_IN_VERSION);
    EXPECT_TRUE(out.empty());
  }
}

// A message the decoder refuses leaves nothing behind.
void ExpectRefused(std::span<const std::uint8_t> bytes, Encoding e, HRESULT expected,
                   const std::string& label) {
  // Filled beforehand, so a decoder that returned an error without clearing its output would fail
  // the comparison below.
  Message m = FullMessage(Version::k12);
  EXPECT_EQ(DecodeMessage(bytes, e, m), expected) << label;
  EXPECT_EQ(m, Message{}) << label;
}

// A valid 1.2 header, so the error in a case that uses it comes from what surrounds it. The root
// may omit its namespace; one that contradicts VerDTD is refused.
constexpr char kHdr[] =
    "<SyncHdr><VerDTD>1.2</VerDTD><VerProto>SyncML/1.2</VerProto><SessionID>1</SessionID>"
    "<MsgID>1</MsgID><Target><LocURI>a</LocURI></Target><Source><LocURI>b</LocURI></Source>"
    "</SyncHdr>";

TEST(SyncMLMessage, MalformedAndOutOfOrderXmlIsRefused) {
  const std::string h = kHdr;
  // The codes separate the stages: TRUNCATED for input that stops early, including empty input,
  // MALFORMED for broken tags, STRUCTURE for well-formed XML with missing, repeated or misplaced
  // elements, BAD_VALUE for unreadable content and VERSION for an unknown or contradictory
  // version. CmdID must come first and once, and nothing may follow Final. The id 4294967296 is
  // 2^32, one more than 32 bits can hold.
  const struct {
    std::string xml;
    HRESULT code;
  } kCases[] = {
      {"", SYNCML_E_TRUNCATED},
      {"<SyncML>" + h + "<SyncBody><Final/>", SYNCML_E_TRUNCATED},
      {"<SyncML>" + h + "<SyncBody></Sync></SyncBody></SyncML>", SYNCML_E_MALFORMED},
      {"<SyncML>" + h + "<SyncBody><Alert><CmdID>1</CmdID></Alert x></SyncBody></SyncML>",
       SYNCML_E_MALFORMED},
      {"<SyncML><SyncBody/>" + h + "</SyncML>", SYNCML_E_STRUCTURE},
      {"<SyncML>" + h + "</SyncML>", SYNCML_E_STRUCTURE},
      {"<SyncML>" + h + "<SyncBody/><SyncBody/></SyncML>", SYNCML_E_STRUCTURE},
      {"<Other>" + h + "<SyncBody/></Other>", SYNCML_E_STRUCTURE},
      {"<SyncML>" + h + "<SyncBody><Final/><Alert><CmdID>1</CmdID></Alert></SyncBody></SyncML>",
       SYNCML_E_STRUCTURE},
      {"<SyncML>" + h + "<SyncBody><Alert><Data>200</Data><CmdID>1</CmdID></Alert></SyncBody>"
       "</SyncML>", SYNCML_E_STRUCTURE},
      {"<SyncML>" + h + "<SyncBody><Alert><CmdID>1</CmdID><CmdID>2</CmdID></Alert></SyncBody>"
       "</SyncML>", SYNCML_E_STRUCTURE},
      {"<SyncML>" + h + "<SyncBody><Sync><CmdID>1</CmdID><Status><CmdID>2</CmdID></Status>"
       "</Sync></SyncBody></SyncML>", SYNCML_E_STRUCTURE},
      {"<SyncML>" + h + "<SyncBody><Status><CmdID>1</CmdID><MsgRef>1</MsgRef></Status>"
       "</SyncBody></SyncML>", SYNCML_E_STRUCTURE},
      {"<SyncML>" + h + "<SyncBody><Map><CmdID>1</CmdID><Target><LocURI>a</LocURI></Target>"
       "<Source><LocURI>b</LocURI></Source><MapItem><Target><LocURI>1</LocURI></Target>"
       "</MapItem></Map></SyncBody></SyncML>", SYNCML_E_STRUCTURE},
      {"<SyncML>" + h + "<SyncBody><Alert><CmdID>x1</CmdID></Alert></SyncBody></SyncML>",
       SYNCML_E_BAD_VALUE},
      {"<SyncML>" + h + "<SyncBody><Alert><CmdID>4294967296</CmdID></Alert></SyncBody></SyncML>",
       SYNCML_E_BAD_VALUE},
      {"<SyncML>" + h + "<SyncBody><Alert><CmdID>-1</CmdID></Alert></SyncBody></SyncML>",
       SYNCML_E_BAD_VALUE},
      {"<SyncML>" + h + "<SyncBody><Sync><CmdID>1</CmdID><Add><CmdID>2</CmdID><Item><Meta>"
       "<Format>b64</Format></Meta><Data>*not base64*</Data></Item></Add></Sync></SyncBody>"
       "</SyncML>", SYNCML_E_BAD_VALUE},
      {"<SyncML xmlns='SYNCML:SYNCML1.1'>" + h + "<SyncBody/></SyncML>", SYNCML_E_VERSION},
      {"<SyncML><SyncHdr><VerDTD>2.0</VerDTD><VerProto>SyncML/2.0</VerProto><SessionID>1"
       "</SessionID><MsgID>1</MsgID><Target><LocURI>a</LocURI></Target><Source><LocURI>b"
       "</LocURI></Source></SyncHdr><SyncBody/></SyncML>", SYNCML_E_VERSION},
  };
  for (const auto& c : kCases) ExpectRefused(Bytes(c.xml), Encoding::kXml, c.code, c.xml);
}

TEST(SyncMLMessage, EveryTruncationOfAMessageIsRefused) {
  for (Encoding e : kEncodings) {
    std::vector<std::uint8_t> bytes;
    ASSERT_EQ(EncodeMessage(FullMessage(Version::k12), e, bytes), S_OK);
    // The XML's last bytes are "</SyncML>"; a cut inside the final end tag is still a
    // truncation, a cut after it is the whole message.
    for (std::size_t n = 0; n < bytes.size(); ++n) {
      // Filled anew for each cut, so that content left over from a failed decode would show.
      Message m = FullMessage(Version::k11);
      HRESULT hr = DecodeMessage(std::span(bytes.data(), n), e, m);
      // Which code comes back depends on where the cut falls, so the test accepts these three. A
      // version or value error would mean the decoder judged content before it knew the message
      // was complete.
      EXPECT_TRUE(hr == SYNCML_E_TRUNCATED || hr == SYNCML_E_MALFORMED ||
                  hr == SYNCML_E_STRUCTURE)
          << "cut at " << n << " of " << bytes.size() << ": 0x" << std::hex << hr;
      EXPECT_EQ(m, Message{});
    }
  }
}

TEST(SyncMLMessage, OversizedAndForeignInputIsRefused) {
  // One byte above the limit. Being all blanks, the input would fail in any case, so the expected
  // code shows that the size is checked first.
  std::vector<std::uint8_t> huge(kMaxDecodedMessageSize + 1, ' ');
  ExpectRefused(huge, Encoding::kXml, SYNCML_E_TOO_LARGE, "huge");
  const std::uint8_t kGarbage[] = {0x03, 0x7f, 0x6a, 0x00, 0xff, 0xff, 0xff};
  Message m;
  // Requires a failure but leaves the code open.
  EXPECT_TRUE(FAILED(DecodeMessage(kGarbage, Encoding::kWbxml, m)));
  EXPECT_EQ(m, Message{});
}

// libwbxml2 trusts parts of its input; these reach it only after the grammar check, which
// refuses each. The first crashed the library (a document under a public id it has no
// language for, with opaque data).
TEST(SyncMLMessage, HostileWbxmlIsRefusedBeforeTheLibrary) {
  // Appends as many closing bytes as opening ones, so the document is balanced and its depth is
  // what gets it refused.
  auto deep = [] {
    std::string d = "\x02\x9f\x53\x6a\x00"s;
    for (int i = 0; i < 40; ++i) d += '\x6d';
    d.append(40, '\x01');
    return d;
  };
  // The s suffix keeps embedded NULs; without it a document would end at its first zero byte. A
  // literal is split, as in "\x03" "abc", where the next characters are hex digits, because the
  // escape would otherwise swallow them.
  const struct {
    const char* name;
    std::string wbxml;
    HRESULT code;
  } kCases[] = {
      {"libwbxml2 crash, unknown public id with opaque",
       "\x00\x0e\x01\x9f\x51\x6a\x00\x6d\x6c\x71\x03\x31\x2e\x30\x00\x01"
                   "\x72\x03SyncML/\x03\x31\x00\x01\x6c\x71\x03\x30nne\x00\x01\x01\x67\x57"
                   "\x03pc\x00\x01\x01\x01\x6b\x6a\x31\x32\x00\x01\x5a\x00\x01\x53\x00\x30"
                   "\x4f\xc3\x08\x65\x46\x31\x64\x50\x67\x6f\x42\x01\x01\x01\x01\x01\x01"s,
       SYNCML_E_MALFORMED},
      {"unknown public id, balanced", "\x02\x0e\x6a\x00\x71\xc3\x01\x01\x01"s,
       SYNCML_E_MALFORMED},
      {"WBXML version 4", "\x04\x9f\x53\x6a\x00\x2d"s, SYNCML_E_MALFORMED},
      {"public id text not SyncML",
       "\x02\x00\x00\x6a\x04-//X\x00\x2d"s, SYNCML_E_MALFORMED},
      {"public id index outside the table", "\x02\x00\x09\x6a\x01\x00\x2d"s,
       SYNCML_E_MALFORMED},
      {"UTF-16 charset", "\x02\x9f\x53\x87\x77\x00\x2d"s, SYNCML_E_MALFORMED},
      {"string table past the end", "\x02\x9f\x53\x6a\x7f\x2d"s,
       SYNCML_E_TRUNCATED},
      {"six-byte mb_u_int32", "\x02\x9f\x53\x6a\x00\x6d\xc3\x81\x81\x81\x81\x81\x01"s,
       SYNCML_E_MALFORMED},
      {"opaque past the end", "\x02\x9f\x53\x6a\x00\x6d\xc3\x7f\x41\x01"s,
       SYNCML_E_TRUNCATED},
      {"inline string without NUL", "\x02\x9f\x53\x6a\x00\x6d\x03" "abc"s,
       SYNCML_E_TRUNCATED},
      {"STR_T outside the table", "\x02\x9f\x53\x6a\x02x\x00\x6d\x83\x05\x01"s,
       SYNCML_E_MALFORMED},
      {"an END too few", "\x02\x9f\x53\x6a\x00\x6d\x6c\x01"s, SYNCML_E_TRUNCATED},
      {"an END too many", "\x02\x9f\x53\x6a\x00\x6d\x01\x01"s,
       SYNCML_E_MALFORMED},
      {"a second root", "\x02\x9f\x53\x6a\x00\x2d\x2d"s, SYNCML_E_MALFORMED},
      {"text where the root must start", "\x02\x9f\x53\x6a\x00\x03x\x00"s,
       SYNCML_E_MALFORMED},
      {"attribute value before its start",
       "\x02\x9f\x53\x6a\x00\xad\x90\x01\x01"s, SYNCML_E_MALFORMED},
      {"empty attribute list", "\x02\x9f\x53\x6a\x00\xad\x01\x01"s,
       SYNCML_E_MALFORMED},
      {"nesting beyond the bound", deep(), SYNCML_E_MALFORMED},
      {"entity beyond Unicode (libwbxml2 asserts)",
       "\x02\x9f\x53\x6a\x00\x6d\x02\x8f\xff\xff\xff\x7f\x01"s, SYNCML_E_MALFORMED},
      {"entity zero", "\x02\x9f\x53\x6a\x00\x6d\x02\x00\x01"s, SYNCML_E_MALFORMED},
      // libwbxml2 reads only the token of an extension outside WML, so the inline string
      // after it was read as tokens, here an entity beyond Unicode.
      {"inline extension in content",
       "\x02\x9f\x53\x6a\x00\x6d\x42\x02\x8f\xff\xff\xff\x7f\x00\x01"s,
       SYNCML_E_MALFORMED},
      {"table extension in content", "\x02\x9f\x53\x6a\x02x\x00\x6d\x82\x00\x01"s,
       SYNCML_E_MALFORMED},
      {"extension in an attribute", "\x02\x9f\x53\x6a\x00\xad\x05\xc0\x01\x01"s,
       SYNCML_E_MALFORMED},
  };
  for (const auto& c : kCases)
    ExpectRefused(Bytes(c.wbxml), Encoding::kWbxml, c.code, c.name);

  // The grammar takes what it describes: attributes, a processing instruction, a literal
  // tag, a public id by text. Whether libwbxml2 then reads such a document is its own
  // matter; it must not be refused as malformed by the check.
  const std::string kFine = "\x02\x00\x00\x6a\x1e-//SYNCML//DTD SyncML 1.2//EN\x00"
                          "\x43\x05\x03v\x00\x01\xed\x05\x90\x01\x01"s;
  // Calls the check directly, since DecodeMessage could fail later for reasons that have nothing
  // to do with the grammar.
  EXPECT_EQ(detail::CheckWbxmlGrammar(Bytes(kFine)), S_OK);
}

// The variable starts as XML and changes with each accepted type, so each check proves that the
// function wrote it. Matching ignores case and parameters such as charset, but a type that merely
// shares the vnd.syncml prefix is not accepted.
TEST(SyncMLMessage, ContentTypes) {
  Encoding e = Encoding::kXml;
  EXPECT_TRUE(EncodingOfContentType("application/vnd.syncml+wbxml", e));
  EXPECT_EQ(e, Encoding::kWbxml);
  EXPECT_TRUE(EncodingOfContentType("Application/Vnd.SyncML+XML; charset=UTF-8", e));
  EXPECT_EQ(e, Encoding::kXml);
  EXPECT_FALSE(EncodingOfContentType("application/vnd.syncml.ds.notification", e));
  EXPECT_FALSE(EncodingOfContentType("", e));
  EXPECT_STREQ(ContentTypeOf(Encoding::kWbxml), "application/vnd.syncml+wbxml");
}

}  // namespace
}  // namespace syncengine::syncml
