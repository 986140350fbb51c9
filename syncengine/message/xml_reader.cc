// SyncML XML to the model. The reader takes hostile input: it builds the whole message
// or nothing, checks every number, and refuses a document whose commands are out of their
// place. Elements it does not use (Cred, Chal, Lang, LocName of items, EMI, ...) are
// skipped; a command it does not hold is kept by name (OtherCommand, ChangeKind::kOther).
#include <pugixml.hpp>

#include <charconv>
#include <limits>
#include <new>
#include <set>
#include <string>
#include <string_view>

#include "codec_internal.h"
#include "syncengine/syncml_errors.h"

namespace syncengine::syncml::detail {

namespace {

struct DecodeFailure {
  HRESULT code;
};

[[noreturn]] void Fail(HRESULT code) { throw DecodeFailure{code}; }

// Element names without a namespace prefix ("mi:Type" is "Type").
std::string_view NameOf(pugi::xml_node node) {
  std::string_view name = node.name();
  std::size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// Names that stand for a command or a message part; met where they do not belong they make
// the message out of order, where any other unknown element is only skipped.
bool IsStructural(std::string_view name) {
  static const std::set<std::string_view> kNames = {
      "SyncHdr", "SyncBody", "Final",   "Status", "Alert",  "Put",      "Get",
      "Results", "Sync",     "Map",     "Add",    "Replace", "Delete",  "Move",
      "Copy",    "Atomic",   "Sequence", "Exec",  "Search", "MapItem"};
  return kNames.count(name) != 0;
}

// The character content of a text element: its text and CDATA pieces joined. An element
// inside a text element is out of place.
std::string TextOf(pugi::xml_node node) {
  std::string text;
  for (pugi::xml_node child : node.children()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
      text += child.value();
    } else if (child.type() == pugi::node_element) {
      Fail(SYNCML_E_STRUCTURE);
    }
  }
  return text;
}

std::string_view Trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

std::uint64_t NumberOf(pugi::xml_node node, std::uint64_t max) {
  std::string text = TextOf(node);
  std::string_view digits = Trim(text);
  if (digits.empty()) Fail(SYNCML_E_BAD_VALUE);
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size() || value > max) {
    Fail(SYNCML_E_BAD_VALUE);
  }
  return value;
}

std::uint32_t Number32(pugi::xml_node node) {
  return static_cast<std::uint32_t>(NumberOf(node, std::numeric_limits<std::uint32_t>::max()));
}

// Single-valued elements: a second one is refused.
template <typename T>
void SetOnce(std::optional<T>& slot, T value) {
  if (slot) Fail(SYNCML_E_STRUCTURE);
  slot = std::move(value);
}
void SetOnce(bool& seen) {
  if (seen) Fail(SYNCML_E_STRUCTURE);
  seen = true;
}

// Walks the element children of a node, refusing structural names that the caller does
// not take.
template <typename F>
void ForEachElement(pugi::xml_node node, F&& take) {
  for (pugi::xml_node child : node.children()) {
    if (child.type() != pugi::node_element) continue;
    std::string_view name = NameOf(child);
    if (!take(name, child) && IsStructural(name)) Fail(SYNCML_E_STRUCTURE);
  }
}

// Target, Source, SourceParent, TargetParent: LocURI and an optional LocName.
struct Location {
  std::string uri;
  std::string name;
};
Location LocationOf(pugi::xml_node node) {
  std::optional<std::string> uri, name;
  ForEachElement(node, [&](std::string_view n, pugi::xml_node child) {
    if (n == "LocURI") SetOnce(uri, TextOf(child));
    else if (n == "LocName") SetOnce(name, TextOf(child));
    else return false;
    return true;
  });
  if (!uri) Fail(SYNCML_E_STRUCTURE);
  return Location{std::move(*uri), name.value_or(std::string())};
}

Meta MetaOf(pugi::xml_node node) {
  std::optional<std::string> format, type;
  std::optional<std::uint64_t> size, maxMsg, maxObj;
  std::optional<Anchor> anchor;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  ForEachElement(node, [&](std::string_view n, pugi::xml_node child) {
    if (n == "Format") SetOnce(format, TextOf(child));
    else if (n == "Type") SetOnce(type, TextOf(child));
    else if (n == "Size") SetOnce(size, NumberOf(child, kMax));
    else if (n == "MaxMsgSize") SetOnce(maxMsg, NumberOf(child, kMax));
    else if (n == "MaxObjSize") SetOnce(maxObj, NumberOf(child, kMax));
    else if (n == "Anchor") {
      std::optional<std::string> last, next;
      ForEachElement(child, [&](std::string_view a, pugi::xml_node part) {
        if (a == "Last") SetOnce(last, TextOf(part));
        else if (a == "Next") SetOnce(next, TextOf(part));
        else return false;
        return true;
      });
      if (!next) Fail(SYNCML_E_STRUCTURE);
      SetOnce(anchor, Anchor{std::move(last), std::move(*next)});
    } else {
      return false;
    }
    return true;
  });
  Meta meta;
  meta.format = format.value_or(std::string());
  meta.type = type.value_or(std::string());
  meta.size = size;
  meta.maxMsgSize = maxMsg;
  meta.maxObjSize = maxObj;
  meta.anchor = std::move(anchor);
  return meta;
}

// The opaque bytes of the WBXML message being read (DecodeMessage reads one message at a
// time per thread).
thread_local const OpaqueBytes* tOpaques = nullptr;

// Data: character content, or one embedded DevInf element or Anchor (a status of an Alert
// echoes the anchors there), kept as its XML text; a placeholder of opaque bytes gives
// those bytes.
std::vector<std::uint8_t> DataOf(pugi::xml_node node) {
  pugi::xml_node element;
  std::string text;
  for (pugi::xml_node child : node.children()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
      text += child.value();
    } else if (child.type() == pugi::node_element) {
      if (element || (NameOf(child) != "DevInf" && NameOf(child) != "Anchor"))
        Fail(SYNCML_E_STRUCTURE);
      element = child;
    }
  }
  if (element) {
    if (!Trim(text).empty()) Fail(SYNCML_E_STRUCTURE);
    text.clear();
    StringSink sink(text);
    element.print(sink, "", pugi::format_raw, pugi::encoding_utf8);
  } else if (tOpaques != nullptr) {
    if (auto it = tOpaques->find(text); it != tOpaques->end()) return it->second;
  }
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

// Meta Format "b64" is the codec's business: the data leave it decoded and the format
// leaves the model with it.
void UndoBase64(std::optional<Meta>& meta, std::vector<Item>& items) {
  const bool commandB64 = meta && meta->format == kFormatBase64;
  for (Item& item : items) {
    const bool itemB64 = item.meta && item.meta->format == kFormatBase64;
    const bool inherit = commandB64 && !(item.meta && !item.meta->format.empty());
    if (!itemB64 && !inherit) continue;
    if (item.data) {
      std::vector<std::uint8_t> decoded;
      std::string_view text(reinterpret_cast<const char*>(item.data->data()), item.data->size());
      if (!Base64Decode(text, decoded)) Fail(SYNCML_E_BAD_VALUE);
      *item.data = std::move(decoded);
    }
    if (itemB64) {
      item.meta->format.clear();
      if (*item.meta == Meta{}) item.meta.reset();
    }
  }
  if (commandB64) {
    meta->format.clear();
    if (*meta == Meta{}) meta.reset();
  }
}

Item ItemOf(pugi::xml_node node) {
  std::optional<Location> target, source, sourceParent, targetParent;
  std::optional<Meta> meta;
  std::optional<std::vector<std::uint8_t>> data;
  bool moreData = false;
  ForEachElement(node, [&](std::string_view n, pugi::xml_node child) {
    if (n == "Target") SetOnce(target, LocationOf(child));
    else if (n == "Source") SetOnce(source, LocationOf(child));
    else if (n == "SourceParent") SetOnce(sourceParent, LocationOf(child));
    else if (n == "TargetParent") SetOnce(targetParent, LocationOf(child));
    else if (n == "Meta") SetOnce(meta, MetaOf(child));
    else if (n == "Data") SetOnce(data, DataOf(child));
    else if (n == "MoreData") SetOnce(moreData);
    else return false;
    return true;
  });
  Item item;
  if (target) item.targetUri = std::move(target->uri);
  if (source) item.sourceUri = std::move(source->uri);
  if (sourceParent) item.sourceParentUri = std::move(sourceParent->uri);
  if (targetParent) item.targetParentUri = std::move(targetParent->uri);
  item.meta = std::move(meta);
  item.data = std::move(data);
  item.moreData = moreData;
  return item;
}

// Every command starts with its CmdID.
std::uint32_t LeadingCmdId(pugi::xml_node command) {
  pugi::xml_node first = command.find_child(
      [](pugi::xml_node n) { return n.type() == pugi::node_element; });
  if (!first || NameOf(first) != "CmdID") Fail(SYNCML_E_STRUCTURE);
  return Number32(first);
}

// Reads the parts of a command that all of them share; `more` takes the rest.
template <typename F>
std::uint32_t CommandParts(pugi::xml_node node, bool* noResp, F&& more) {
  std::uint32_t cmdId = LeadingCmdId(node);
  bool cmdIdSeen = false;
  bool noRespSeen = false;
  ForEachElement(node, [&](std::string_view n, pugi::xml_node child) {
    if (n == "CmdID") {
      SetOnce(cmdIdSeen);
    } else if (n == "NoResp" && noResp) {
      SetOnce(noRespSeen);
    } else {
      return more(n, child);
    }
    return true;
  });
  if (noResp) *noResp = noRespSeen;
  return cmdId;
}

Status StatusOf(pugi::xml_node node) {
  Status s;
  std::optional<std::uint32_t> msgRef, cmdRef, code;
  std::optional<std::string> cmd;
  s.cmdId = CommandParts(node, nullptr, [&](std::string_view n, pugi::xml_node child) {
    if (n == "MsgRef") SetOnce(msgRef, Number32(child));
    else if (n == "CmdRef") SetOnce(cmdRef, Number32(child));
    else if (n == "Cmd") SetOnce(cmd, TextOf(child));
    else if (n == "TargetRef") s.targetRefs.push_back(TextOf(child));
    else if (n == "SourceRef") s.sourceRefs.push_back(TextOf(child));
    else if (n == "Data") SetOnce(code, Number32(child));
    else if (n == "Item") s.items.push_back(ItemOf(child));
    else return false;
    return true;
  });
  if (!msgRef || !cmdRef || !cmd || !code) Fail(SYNCML_E_STRUCTURE);
  s.msgRef = *msgRef;
  s.cmdRef = *cmdRef;
  s.cmd = std::move(*cmd);
  s.code = *code;
  std::optional<Meta> none;
  UndoBase64(none, s.items);
  return s;
}

Alert AlertOf(pugi::xml_node node) {
  Alert a;
  std::optional<std::uint32_t> code;
  a.cmdId = CommandParts(node, &a.noResp, [&](std::string_view n, pugi::xml_node child) {
    if (n == "Data") SetOnce(code, Number32(child));
    else if (n == "Item") a.items.push_back(ItemOf(child));
    else return false;
    return true;
  });
  a.code = code.value_or(0);
  std::optional<Meta> none;
  UndoBase64(none, a.items);
  return a;
}

DevInfCommand DevInfCommandOf(pugi::xml_node node, DevInfCommandKind kind) {
  DevInfCommand c;
  c.kind = kind;
  const bool results = kind == DevInfCommandKind::kResults;
  std::optional<std::uint32_t> msgRef, cmdRef;
  std::optional<std::string> targetRef, sourceRef;
  c.cmdId = CommandParts(node, results ? nullptr : &c.noResp,
                         [&](std::string_view n, pugi::xml_node child) {
    if (n == "Meta") SetOnce(c.meta, MetaOf(child));
    else if (n == "Item") c.items.push_back(ItemOf(child));
    else if (results && n == "MsgRef") SetOnce(msgRef, Number32(child));
    else if (results && n == "CmdRef") SetOnce(cmdRef, Number32(child));
    else if (results && n == "TargetRef") SetOnce(targetRef, TextOf(child));
    else if (results && n == "SourceRef") SetOnce(sourceRef, TextOf(child));
    else return false;
    return true;
  });
  if (results && !cmdRef) Fail(SYNCML_E_STRUCTURE);
  c.msgRef = msgRef.value_or(0);
  c.cmdRef = cmdRef.value_or(0);
  c.targetRef = targetRef.value_or(std::string());
  c.sourceRef = sourceRef.value_or(std::string());
  UndoBase64(c.meta, c.items);
  return c;
}

Change ChangeOf(pugi::xml_node node, ChangeKind kind) {
  Change c;
  c.kind = kind;
  if (kind == ChangeKind::kOther) {
    c.otherName = std::string(NameOf(node));
    c.cmdId = LeadingCmdId(node);
    return c;
  }
  c.cmdId = CommandParts(node, &c.noResp, [&](std::string_view n, pugi::xml_node child) {
    if (n == "Meta") SetOnce(c.meta, MetaOf(child));
    else if (n == "Item") c.items.push_back(ItemOf(child));
    else return false;
    return true;
  });
  UndoBase64(c.meta, c.items);
  return c;
}

Sync SyncOf(pugi::xml_node node) {
  Sync s;
  std::optional<Location> target, source;
  s.cmdId = CommandParts(node, &s.noResp, [&](std::string_view n, pugi::xml_node child) {
    if (n == "Target") SetOnce(target, LocationOf(child));
    else if (n == "Source") SetOnce(source, LocationOf(child));
    else if (n == "Meta") SetOnce(s.meta, MetaOf(child));
    else if (n == "NumberOfChanges") SetOnce(s.numberOfChanges, Number32(child));
    else if (n == "Add") s.changes.push_back(ChangeOf(child, ChangeKind::kAdd));
    else if (n == "Replace") s.changes.push_back(ChangeOf(child, ChangeKind::kReplace));
    else if (n == "Delete") s.changes.push_back(ChangeOf(child, ChangeKind::kDelete));
    else if (n == "Move") s.changes.push_back(ChangeOf(child, ChangeKind::kMove));
    else if (n == "Copy" || n == "Atomic" || n == "Sequence") {
      s.changes.push_back(ChangeOf(child, ChangeKind::kOther));
    } else {
      return false;
    }
    return true;
  });
  if (target) s.targetUri = std::move(target->uri);
  if (source) s.sourceUri = std::move(source->uri);
  return s;
}

Map MapOf(pugi::xml_node node) {
  Map m;
  std::optional<Location> target, source;
  m.cmdId = CommandParts(node, nullptr, [&](std::string_view n, pugi::xml_node child) {
    if (n == "Target") SetOnce(target, LocationOf(child));
    else if (n == "Source") SetOnce(source, LocationOf(child));
    else if (n == "MapItem") {
      std::optional<Location> t, s;
      ForEachElement(child, [&](std::string_view a, pugi::xml_node part) {
        if (a == "Target") SetOnce(t, LocationOf(part));
        else if (a == "Source") SetOnce(s, LocationOf(part));
        else return false;
        return true;
      });
      if (!t || !s) Fail(SYNCML_E_STRUCTURE);
      m.items.push_back(MapItem{std::move(t->uri), std::move(s->uri)});
    } else {
      return false;
    }
    return true;
  });
  if (!target || !source) Fail(SYNCML_E_STRUCTURE);
  m.targetUri = std::move(target->uri);
  m.sourceUri = std::move(source->uri);
  return m;
}

Version VersionOf(std::string_view verDtd) {
  verDtd = Trim(verDtd);
  if (verDtd == "1.0") return Version::k10;
  if (verDtd == "1.1") return Version::k11;
  if (verDtd == "1.2") return Version::k12;
  Fail(SYNCML_E_VERSION);
}

Header HeaderOf(pugi::xml_node node, std::string_view rootNamespace) {
  Header h;
  std::optional<std::string> verDtd, verProto, sessionId, respUri;
  std::optional<std::uint32_t> msgId;
  std::optional<Location> target, source;
  std::optional<Meta> meta;
  bool noResp = false;
  ForEachElement(node, [&](std::string_view n, pugi::xml_node child) {
    if (n == "VerDTD") SetOnce(verDtd, TextOf(child));
    else if (n == "VerProto") SetOnce(verProto, TextOf(child));
    else if (n == "SessionID") SetOnce(sessionId, TextOf(child));
    else if (n == "MsgID") SetOnce(msgId, Number32(child));
    else if (n == "Target") SetOnce(target, LocationOf(child));
    else if (n == "Source") SetOnce(source, LocationOf(child));
    else if (n == "RespURI") SetOnce(respUri, TextOf(child));
    else if (n == "NoResp") SetOnce(noResp);
    else if (n == "Meta") SetOnce(meta, MetaOf(child));
    else return false;
    return true;
  });
  if (!verDtd || !verProto || !sessionId || !msgId || !target || !source) {
    Fail(SYNCML_E_STRUCTURE);
  }
  h.version = VersionOf(*verDtd);
  if (Trim(*verProto) != VerProtoOf(h.version)) Fail(SYNCML_E_VERSION);
  if (!rootNamespace.empty()) {
    std::string expected = std::string("SYNCML:SYNCML") + VerDtdOf(h.version);
    if (!EqualsNoCase(rootNamespace, expected)) Fail(SYNCML_E_VERSION);
  }
  h.sessionId = std::move(*sessionId);
  h.msgId = *msgId;
  h.targetUri = std::move(target->uri);
  h.targetName = std::move(target->name);
  h.sourceUri = std::move(source->uri);
  h.sourceName = std::move(source->name);
  h.respUri = respUri.value_or(std::string());
  h.noResp = noResp;
  if (meta) {
    h.maxMsgSize = meta->maxMsgSize;
    h.maxObjSize = meta->maxObjSize;
  }
  return h;
}

void BodyOf(pugi::xml_node node, Message& message) {
  bool final = false;
  for (pugi::xml_node child : node.children()) {
    if (child.type() != pugi::node_element) continue;
    std::string_view n = NameOf(child);
    if (final) Fail(SYNCML_E_STRUCTURE);  // nothing follows Final
    if (n == "Final") {
      final = true;
    } else if (n == "Status") {
      message.body.emplace_back(StatusOf(child));
    } else if (n == "Alert") {
      message.body.emplace_back(AlertOf(child));
    } else if (n == "Put") {
      message.body.emplace_back(DevInfCommandOf(child, DevInfCommandKind::kPut));
    } else if (n == "Get") {
      message.body.emplace_back(DevInfCommandOf(child, DevInfCommandKind::kGet));
    } else if (n == "Results") {
      message.body.emplace_back(DevInfCommandOf(child, DevInfCommandKind::kResults));
    } else if (n == "Sync") {
      message.body.emplace_back(SyncOf(child));
    } else if (n == "Map") {
      message.body.emplace_back(MapOf(child));
    } else if (IsStructural(n) && n != "SyncHdr" && n != "SyncBody" && n != "MapItem") {
      message.body.emplace_back(OtherCommand{std::string(n), LeadingCmdId(child)});
    } else {
      Fail(SYNCML_E_STRUCTURE);
    }
  }
  message.final = final;
}

HRESULT ParseFailure(const pugi::xml_parse_result& result, std::size_t size) {
  if (result.status == pugi::status_no_document_element) return SYNCML_E_TRUNCATED;
  if (result.status == pugi::status_out_of_memory) return E_OUTOFMEMORY;
  // An error at the very end of the input is a document that stops too early.
  if (result.offset >= 0 && static_cast<std::size_t>(result.offset) + 1 >= size) {
    return SYNCML_E_TRUNCATED;
  }
  return SYNCML_E_MALFORMED;
}

}  // namespace

HRESULT ReadXml(std::span<const std::uint8_t> xml, Message& out, const OpaqueBytes* opaques) {
  struct Scope {
    explicit Scope(const OpaqueBytes* o) { tOpaques = o; }
    ~Scope() { tOpaques = nullptr; }
  } scope(opaques);
  try {
    pugi::xml_document doc;
    // CR LF stays as it came (item data are bytes); no attribute normalisation; whitespace
    // between elements is dropped, but not a Data that holds only whitespace.
    const unsigned options = pugi::parse_cdata | pugi::parse_escapes | pugi::parse_ws_pcdata_single;
    pugi::xml_parse_result result = doc.load_buffer(xml.data(), xml.size(), options);
    if (!result) return ParseFailure(result, xml.size());

    pugi::xml_node root;
    for (pugi::xml_node child : doc.children()) {
      if (child.type() == pugi::node_element) {
        if (root) return SYNCML_E_STRUCTURE;
        root = child;
      } else if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
        return SYNCML_E_STRUCTURE;
      }
    }
    if (!root || NameOf(root) != "SyncML") return SYNCML_E_STRUCTURE;

    // SyncHdr, then SyncBody, and nothing else.
    pugi::xml_node parts[2];
    int count = 0;
    for (pugi::xml_node child : root.children()) {
      if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
        return SYNCML_E_STRUCTURE;
      }
      if (child.type() != pugi::node_element) continue;
      if (count == 2) return SYNCML_E_STRUCTURE;
      parts[count++] = child;
    }
    if (count != 2 || NameOf(parts[0]) != "SyncHdr" || NameOf(parts[1]) != "SyncBody") {
      return SYNCML_E_STRUCTURE;
    }

    Message message;
    message.header = HeaderOf(parts[0], root.attribute("xmlns").value());
    BodyOf(parts[1], message);
    out = std::move(message);
    return S_OK;
  } catch (const DecodeFailure& failure) {
    return failure.code;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

}  // namespace syncengine::syncml::detail
