// A PC written as a script: it builds SyncML messages with the project's codec, hands them
// to the phone as the access handler's transport does (a send, 0x120, then a receive,
// 0x130) and reads the phone's answer. Replies answer every command of the phone's last
// message with a status, as a PC must.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "connectivity/phone_link.h"
#include "platform/text.h"
#include "syncengine/syncml_message.h"

namespace phonetest {

namespace sm = syncengine::syncml;

inline std::vector<std::uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

constexpr char kPcDevInf[] =
    "<DevInf xmlns=\"syncml:devinf\"><VerDTD>1.1</VerDTD><Man>Tandemly</Man><Mod>Deskmate</Mod>"
    "<SwV>1.0</SwV><HwV>1.0</HwV><FwV>1.0</FwV><DevID>PC-1</DevID><DevTyp>pc</DevTyp><UTC/><SupportLargeObjs/>"
    "<SupportNumberOfChanges/>"
    "<DataStore><SourceRef>./contacts</SourceRef><Rx-Pref><CTType>text/x-vcard</CTType>"
    "<VerCT>2.1</VerCT></Rx-Pref><Tx-Pref><CTType>text/x-vcard</CTType><VerCT>2.1</VerCT>"
    "</Tx-Pref><SyncCap><SyncType>1</SyncType><SyncType>2</SyncType></SyncCap></DataStore>"
    "</DevInf>";

// Bytes as text with anything unprintable in hexadecimal, for failure output.
inline std::string Printable(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  char hex[8];
  for (std::uint8_t b : bytes) {
    if (b >= 0x20 && b < 0x7F) {
      out.push_back(static_cast<char>(b));
    } else {
      std::snprintf(hex, sizeof hex, "\\x%02X", b);
      out += hex;
    }
  }
  return out;
}

// Our device information as a Put or as the Results of the phone's Get.
inline sm::DevInfCommand PcDevInf(sm::DevInfCommandKind kind, std::uint32_t cmdId) {
  sm::DevInfCommand d;
  d.kind = kind;
  d.cmdId = cmdId;
  d.meta = sm::Meta{};
  d.meta->type = sm::kDevInfXmlType;
  if (kind == sm::DevInfCommandKind::kResults) d.targetRef = "./devinf11";
  sm::Item item;
  item.sourceUri = "./devinf11";
  item.data = Bytes(kPcDevInf);
  d.items.push_back(item);
  return d;
}

class ScriptedPc {
 public:
  ScriptedPc(connectivity::PhoneLink& phone, sm::Version version, sm::Encoding encoding)
      : phone_(phone), version_(version), encoding_(encoding) {}

  sm::Header Header() {
    sm::Header h;
    h.version = version_;
    h.sessionId = sessionId;
    h.msgId = ++msgId_;
    h.targetUri = targetUri;
    h.sourceUri = "PC-1";
    h.maxMsgSize = maxMsgSize;
    if (version_ != sm::Version::k10) h.maxObjSize = 4000000;
    return h;
  }

  std::uint32_t NextCmd() { return ++cmdId_; }

  // Sends raw bytes as a package of `contentType`; the send's code.
  HRESULT SendRaw(const std::vector<std::uint8_t>& bytes, const std::string& contentType) {
    connectivity::PhoneRequest send;
    send.commandId = ++commands_;
    send.operation = connectivity::kOpSendPackage;
    send.timeoutMs = 600000;
    send.contentType = platform::Utf8ToUtf16(contentType);
    send.body = bytes;
    return phone_.Execute(send).code;
  }

  // The phone's waiting message, decoded. Fails the test when there is none.
  sm::Message Receive() {
    connectivity::PhoneRequest receive;
    receive.commandId = ++commands_;
    receive.operation = connectivity::kOpReceivePackage;
    receive.timeoutMs = 600000;
    const connectivity::PhoneAnswer answer = phone_.Execute(receive);
    lastSize = answer.bytes.size();
    sm::Message m;
    EXPECT_EQ(answer.code, S_OK);
    if (answer.code != S_OK) return m;
    const HRESULT decoded = sm::DecodeMessage(answer.bytes, encoding_, m);
    EXPECT_EQ(decoded, S_OK) << "the phone's message: " << Printable(answer.bytes);
    last_ = m;
    if (targetUri.empty() || !m.header.sourceUri.empty()) targetUri = m.header.sourceUri;
    if (version_ == sm::Version::k12) sessionId = m.header.sessionId;
    return m;
  }

  // Sends a message (its header is made here); the send's code.
  HRESULT Send(sm::Message message) {
    message.header = Header();
    std::vector<std::uint8_t> bytes;
    EXPECT_EQ(sm::EncodeMessage(message, encoding_, bytes), S_OK);
    return SendRaw(bytes, sm::ContentTypeOf(encoding_));
  }

  sm::Message Exchange(sm::Message message) {
    EXPECT_EQ(Send(std::move(message)), S_OK);
    return Receive();
  }

  // A message that answers every command of the phone's last one; `addCode` is the status
  // of the phone's adds (and of replaces and deletes).
  sm::Message Reply(std::uint32_t addCode = 201) {
    sm::Message m;
    sm::Status hdr;
    hdr.cmdId = NextCmd();
    hdr.msgRef = last_.header.msgId;
    hdr.cmd = "SyncHdr";
    hdr.targetRefs = {last_.header.sourceUri};
    hdr.sourceRefs = {last_.header.targetUri};
    hdr.code = 200;
    m.body.emplace_back(hdr);
    for (const auto& c : last_.body) {
      auto status = [&](std::uint32_t cmdRef, const std::string& cmd, std::uint32_t code,
                        const std::string& target, const std::string& source) {
        sm::Status s;
        s.cmdId = NextCmd();
        s.msgRef = last_.header.msgId;
        s.cmdRef = cmdRef;
        s.cmd = cmd;
        if (!target.empty()) s.targetRefs = {target};
        if (!source.empty()) s.sourceRefs = {source};
        s.code = code;
        return s;
      };
      if (const auto* a = std::get_if<sm::Alert>(&c)) {
        const auto& item = a->items.empty() ? sm::Item{} : a->items[0];
        auto s = status(a->cmdId, "Alert", 200, item.targetUri, item.sourceUri);
        if (item.meta && item.meta->anchor) {
          sm::Item echo;
          echo.meta = sm::Meta{};
          echo.meta->anchor = sm::Anchor{std::nullopt, item.meta->anchor->next};
          s.items.push_back(echo);
        }
        m.body.emplace_back(s);
      } else if (const auto* d = std::get_if<sm::DevInfCommand>(&c)) {
        const char* name = d->kind == sm::DevInfCommandKind::kPut     ? "Put"
                           : d->kind == sm::DevInfCommandKind::kGet   ? "Get"
                                                                      : "Results";
        m.body.emplace_back(status(d->cmdId, name, 200, "", ""));
        if (d->kind == sm::DevInfCommandKind::kGet) {
          sm::DevInfCommand results = PcDevInf(sm::DevInfCommandKind::kResults, NextCmd());
          results.msgRef = last_.header.msgId;
          results.cmdRef = d->cmdId;
          m.body.emplace_back(results);
        }
      } else if (const auto* s = std::get_if<sm::Sync>(&c)) {
        m.body.emplace_back(status(s->cmdId, "Sync", 200, s->targetUri, s->sourceUri));
        for (const auto& ch : s->changes) {
          const char* name = ch.kind == sm::ChangeKind::kAdd       ? "Add"
                             : ch.kind == sm::ChangeKind::kReplace ? "Replace"
                             : ch.kind == sm::ChangeKind::kDelete  ? "Delete"
                                                                   : "Move";
          const auto& item = ch.items.empty() ? sm::Item{} : ch.items[0];
          // A piece of a split item is taken with 213.
          const std::uint32_t code = item.moreData                   ? 213
                                     : ch.kind == sm::ChangeKind::kAdd ? addCode
                                     : addCode == 201                ? 200
                                                                     : addCode;
          m.body.emplace_back(status(ch.cmdId, name, code, "", item.sourceUri));
        }
      } else if (const auto* map = std::get_if<sm::Map>(&c)) {
        m.body.emplace_back(status(map->cmdId, "Map", 200, map->targetUri, map->sourceUri));
      }
    }
    m.final = true;
    return m;
  }

  // While the phone's package goes on (its last message was not final): our statuses and an
  // Alert 222 for its next message. The phone's messages, the last one final.
  std::vector<sm::Message> DrainPackage(const std::string& phoneStore, const std::string& pcStore) {
    std::vector<sm::Message> messages;
    for (int guard = 0; !last_.final && guard < 100; ++guard) {
      sm::Message next = Reply();
      next.final = false;
      sm::Alert more;
      more.cmdId = NextCmd();
      more.code = sm::kAlertNextMessage;
      sm::Item item;
      item.targetUri = phoneStore;
      item.sourceUri = pcStore;
      more.items.push_back(item);
      next.body.emplace_back(more);
      messages.push_back(Exchange(next));
    }
    return messages;
  }

  const sm::Message& last() const { return last_; }
  sm::Version version() const { return version_; }

  std::string sessionId = "1";
  std::size_t lastSize = 0;  // bytes of the phone's last message
  std::uint64_t maxMsgSize = 20000;  // what we announce
  std::string targetUri;

 private:
  connectivity::PhoneLink& phone_;
  sm::Version version_;
  sm::Encoding encoding_;
  std::uint32_t msgId_ = 0;
  std::uint32_t cmdId_ = 0;
  std::uint32_t commands_ = 0;
  sm::Message last_;
};

// The Sync of a store in a phone's message, or null.
inline const sm::Sync* FindSync(const sm::Message& m, const std::string& target) {
  for (const auto& c : m.body)
    if (const auto* s = std::get_if<sm::Sync>(&c))
      if (s->targetUri == target || target.empty()) return s;
  return nullptr;
}

inline std::vector<const sm::Status*> Statuses(const sm::Message& m, const std::string& cmd) {
  std::vector<const sm::Status*> out;
  for (const auto& c : m.body)
    if (const auto* s = std::get_if<sm::Status>(&c))
      if (s->cmd == cmd) out.push_back(s);
  return out;
}

// The message as XML text, for failure output.
inline std::string Show(const sm::Message& m) {
  std::vector<std::uint8_t> bytes;
  if (sm::EncodeMessage(m, sm::Encoding::kXml, bytes) != S_OK) return "(not encodable)";
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace phonetest
