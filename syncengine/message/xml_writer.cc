// The model to compact SyncML XML. Element order follows the representation DTDs of
// SyncML 1.0 to 1.2; pugixml does every escape and splits CDATA where it must.
#include <pugixml.hpp>

#include <new>
#include <sstream>
#include <string>

#include "codec_internal.h"
#include "syncengine/syncml_errors.h"

namespace syncengine::syncml::detail {

namespace {

// Builds a pugixml tree from a Message and serializes it to a single unindented UTF-8 string.
// WriteXml creates the root, has a Writer append the header, then hands each body command to the
// Writer method for its variant alternative; changes, items and Meta are written below that
// through shared helpers. The Writer's only state is the protocol version, which the Require
// checks consult before a version-bound element is added. Those checks and malformed content throw
// EncodeFailure, which WriteXml turns into an HRESULT with an empty output string.
constexpr char kMetInfNs[] = "syncml:metinf";
constexpr char kDevInfNs[] = "syncml:devinf";

const char* NamespaceOf(Version v) {
  switch (v) {
    case Version::k10: return "SYNCML:SYNCML1.0";
    case Version::k11: return "SYNCML:SYNCML1.1";
    case Version::k12: return "SYNCML:SYNCML1.2";
  }
  return "";
}

// Raised inside the writer, caught at WriteXml.
struct EncodeFailure {
  HRESULT code;
};

class Writer {
 public:
  explicit Writer(Version version) : version_(version) {}

  // An empty value still produces the element; TextIfAny is the variant that leaves it out.
  void Text(pugi::xml_node parent, const char* name, const std::string& value) {
    parent.append_child(name).text().set(value.c_str());
  }
  void TextIfAny(pugi::xml_node parent, const char* name, const std::string& value) {
    if (!value.empty()) Text(parent, name, value);
  }
  void Number(pugi::xml_node parent, const char* name, std::uint64_t value) {
    parent.append_child(name).text().set(static_cast<unsigned long long>(value));
  }
  // A flag is an empty element whose presence means true, so false writes nothing at all.
  void Flag(pugi::xml_node parent, const char* name, bool set) {
    if (set) parent.append_child(name);
  }
  // An optional location is left out when it is empty; a required one is always written.
  void LocUri(pugi::xml_node parent, const char* name, const std::string& uri,
              const std::string& locName = {}, bool required = false) {
    // A name alone is enough to write an optional location, which then carries an empty LocURI.
    if (!required && uri.empty() && locName.empty()) return;
    pugi::xml_node node = parent.append_child(name);
    Text(node, "LocURI", uri);
    TextIfAny(node, "LocName", locName);
  }
  // Callers pass whether the feature is in use, so the check can stand unconditionally at the top
  // of a method. A Move in a 1.1 message throws; the same call with false passes in every version.
  void Require12(bool used) {
    if (used && version_ != Version::k12) throw EncodeFailure{SYNCML_E_NOT_IN_VERSION};
  }
  void Require11(bool used) {
    if (used && version_ == Version::k10) throw EncodeFailure{SYNCML_E_NOT_IN_VERSION};
  }

  // A MetInf element carries its namespace itself, which is also what switches the WBXML
  // converter to the MetInf code page.
  pugi::xml_node MetInf(pugi::xml_node meta, const char* name) {
    pugi::xml_node node = meta.append_child(name);
    node.append_attribute("xmlns").set_value(kMetInfNs);
    return node;
  }

  void WriteMeta(pugi::xml_node parent, const Meta& meta) {
    Require11(meta.maxObjSize.has_value());
    // The element is written even when no field is set, so callers decide beforehand whether a
    // Meta is wanted.
    pugi::xml_node node = parent.append_child("Meta");
    if (!meta.format.empty()) MetInf(node, "Format").text().set(meta.format.c_str());
    if (!meta.type.empty()) MetInf(node, "Type").text().set(meta.type.c_str());
    if (meta.size) MetInf(node, "Size").text().set(static_cast<unsigned long long>(*meta.size));
    if (meta.anchor) {
      // Last and Next get no xmlns of their own: they inherit the default namespace declared on
      // Anchor. An absent last omits the element, while a present but empty one is written empty.
      pugi::xml_node anchor = MetInf(node, "Anchor");
      if (meta.anchor->last) Text(anchor, "Last", *meta.anchor->last);
      Text(anchor, "Next", meta.anchor->next);
    }
    if (meta.maxMsgSize) {
      MetInf(node, "MaxMsgSize").text().set(static_cast<unsigned long long>(*meta.maxMsgSize));
    }
    if (meta.maxObjSize) {
      MetInf(node, "MaxObjSize").text().set(static_cast<unsigned long long>(*meta.maxObjSize));
    }
  }

  void WriteDevInf(pugi::xml_node data, const std::vector<std::uint8_t>& document) {
    pugi::xml_document parsed;
    // parse_eol is switched off because it would turn each CR LF of the embedded document into a
    // single LF.
    if (!parsed.load_buffer(document.data(), document.size(),
                            pugi::parse_default & ~pugi::parse_eol)) {
      throw EncodeFailure{SYNCML_E_STRUCTURE};
    }
    // Taking the root element leaves the document's own XML declaration behind, which would not be
    // well-formed in the middle of ours.
    pugi::xml_node root = parsed.document_element();
    if (std::string_view(root.name()) != "DevInf") throw EncodeFailure{SYNCML_E_STRUCTURE};
    // The copy is deep and belongs to the output tree, so the parsed document can go away on
    // return.
    pugi::xml_node copy = data.append_copy(root);
    if (!copy.attribute("xmlns")) copy.prepend_attribute("xmlns").set_value(kDevInfNs);
  }

  void WriteItem(pugi::xml_node parent, const Item& item, const std::string& commandType) {
    Require12(!item.targetParentUri.empty() || !item.sourceParentUri.empty());
    pugi::xml_node node = parent.append_child("Item");
    LocUri(node, "Target", item.targetUri);
    LocUri(node, "Source", item.sourceUri);
    LocUri(node, "SourceParent", item.sourceParentUri);
    LocUri(node, "TargetParent", item.targetParentUri);

    // The item's own type wins over the command's. The result decides whether the data is embedded
    // as XML elements or written as text.
    const std::string& type = item.meta && !item.meta->type.empty() ? item.meta->type
                                                                      : commandType;
    const bool devInf = type == kDevInfXmlType;
    bool base64 = false;
    // The model holds raw bytes and the encoding is chosen here: base64 when the item's Format
    // asks for it or when the bytes cannot travel as text. Device information is exempt because it
    // is nested as markup.
    if (item.data && !devInf) {
      base64 = (item.meta && item.meta->format == kFormatBase64) || !TravelsAsText(*item.data);
    }
    // Base64 chosen here must be announced, so an item without a Meta gets one holding just the
    // Format. The change is made on a copy, as the message is const.
    if (item.meta || base64) {
      Meta meta = item.meta.value_or(Meta{});
      if (base64) meta.format = kFormatBase64;
      WriteMeta(node, meta);
    }
    // Absent data writes no Data element; present but empty text writes an empty one, so the two
    // stay distinct.
    if (item.data) {
      pugi::xml_node data = node.append_child("Data");
      if (devInf) {
        WriteDevInf(data, *item.data);
      } else if (base64) {
        data.append_child(pugi::node_pcdata).set_value(Base64Encode(*item.data).c_str());
      } else if (!item.data->empty()) {
        std::string text(item.data->begin(), item.data->end());
        // CDATA lets text that is itself markup pass without every angle bracket and ampersand
        // being escaped.
        data.append_child(pugi::node_cdata).set_value(text.c_str());
      }
    }
    Flag(node, "MoreData", item.moreData);
  }

  void WriteItems(pugi::xml_node parent, const std::vector<Item>& items,
                  const std::optional<Meta>& commandMeta) {
    const std::string type = commandMeta ? commandMeta->type : std::string();
    for (const Item& item : items) WriteItem(parent, item, type);
  }

  void WriteStatus(pugi::xml_node body, const Status& s) {
    pugi::xml_node node = body.append_child("Status");
    // The writer assigns no ids: they go out as they stand, 0 included.
    Number(node, "CmdID", s.cmdId);
    Number(node, "MsgRef", s.msgRef);
    Number(node, "CmdRef", s.cmdRef);
    Text(node, "Cmd", s.cmd);
    for (const std::string& ref : s.targetRefs) Text(node, "TargetRef", ref);
    for (const std::string& ref : s.sourceRefs) Text(node, "SourceRef", ref);
    Number(node, "Data", s.code);
    // With no command Meta to inherit from, an item here counts as device information only if its
    // own Meta says so.
    WriteItems(node, s.items, std::nullopt);
  }

  void WriteAlert(pugi::xml_node body, const Alert& a) {
    pugi::xml_node node = body.append_child("Alert");
    Number(node, "CmdID", a.cmdId);
    Flag(node, "NoResp", a.noResp);
    Number(node, "Data", a.code);
    WriteItems(node, a.items, std::nullopt);
  }

  void WriteDevInfCommand(pugi::xml_node body, const DevInfCommand& c) {
    const char* name = c.kind == DevInfCommandKind::kPut   ? "Put"
                       : c.kind == DevInfCommandKind::kGet ? "Get"
                                                           : "Results";
    pugi::xml_node node = body.append_child(name);
    Number(node, "CmdID", c.cmdId);
    if (c.kind == DevInfCommandKind::kResults) {
      // A msgRef of 0 stands for no reference and is left out, whereas CmdRef is written whatever
      // its value.
      if (c.msgRef != 0) Number(node, "MsgRef", c.msgRef);
      Number(node, "CmdRef", c.cmdRef);
      if (c.meta) WriteMeta(node, *c.meta);
      TextIfAny(node, "TargetRef", c.targetRef);
      TextIfAny(node, "SourceRef", c.sourceRef);
    } else {
      Flag(node, "NoResp", c.noResp);
      if (c.meta) WriteMeta(node, *c.meta);
    }
    // The command's Meta is passed on because OurDevInf sets the type there and not on the item;
    // without it the document would be written as text instead of nested elements.
    WriteItems(node, c.items, c.meta);
  }

  void WriteChange(pugi::xml_node sync, const Change& c) {
    const char* name = nullptr;
    switch (c.kind) {
      case ChangeKind::kAdd: name = "Add"; break;
      case ChangeKind::kReplace: name = "Replace"; break;
      case ChangeKind::kDelete: name = "Delete"; break;
      case ChangeKind::kMove: name = "Move"; Require12(true); break;
      // This kind has no element name here, so it fails the whole message instead of being
      // skipped. Throwing before the append also keeps name from being null below.
      case ChangeKind::kOther: throw EncodeFailure{SYNCML_E_STRUCTURE};
    }
    pugi::xml_node node = sync.append_child(name);
    Number(node, "CmdID", c.cmdId);
    Flag(node, "NoResp", c.noResp);
    if (c.meta) WriteMeta(node, *c.meta);
    WriteItems(node, c.items, c.meta);
  }

  void WriteSync(pugi::xml_node body, const Sync& s) {
    Require11(s.numberOfChanges.has_value());
    pugi::xml_node node = body.append_child("Sync");
    Number(node, "CmdID", s.cmdId);
    Flag(node, "NoResp", s.noResp);
    LocUri(node, "Target", s.targetUri);
    LocUri(node, "Source", s.sourceUri);
    if (s.meta) WriteMeta(node, *s.meta);
    // An announced count of 0 is still written; only an absent one is left out.
    if (s.numberOfChanges) Number(node, "NumberOfChanges", *s.numberOfChanges);
    for (const Change& change : s.changes) WriteChange(node, change);
  }

  void WriteMap(pugi::xml_node body, const Map& m) {
    pugi::xml_node node = body.append_child("Map");
    Number(node, "CmdID", m.cmdId);
    // Map locations are passed as required, so an empty URI gives an empty LocURI and not a
    // missing element.
    LocUri(node, "Target", m.targetUri, {}, true);
    LocUri(node, "Source", m.sourceUri, {}, true);
    for (const MapItem& item : m.items) {
      pugi::xml_node mapItem = node.append_child("MapItem");
      LocUri(mapItem, "Target", item.targetUri, {}, true);
      LocUri(mapItem, "Source", item.sourceUri, {}, true);
    }
  }

  void WriteHeader(pugi::xml_node root, const Header& h) {
    Require11(h.maxObjSize.has_value());
    pugi::xml_node node = root.append_child("SyncHdr");
    Text(node, "VerDTD", VerDtdOf(h.version));
    Text(node, "VerProto", VerProtoOf(h.version));
    Text(node, "SessionID", h.sessionId);
    Number(node, "MsgID", h.msgId);
    LocUri(node, "Target", h.targetUri, h.targetName, true);
    LocUri(node, "Source", h.sourceUri, h.sourceName, true);
    TextIfAny(node, "RespURI", h.respUri);
    Flag(node, "NoResp", h.noResp);
    // The size limits travel inside a Meta, built only when at least one is set so that no empty
    // Meta appears in the header.
    if (h.maxMsgSize || h.maxObjSize) {
      Meta meta;
      meta.maxMsgSize = h.maxMsgSize;
      meta.maxObjSize = h.maxObjSize;
      WriteMeta(node, meta);
    }
  }

 private:
  Version version_;
};

}  // namespace

HRESULT WriteXml(const Message& message, std::string& xml) {
  xml.clear();
  try {
    pugi::xml_document doc;
    pugi::xml_node decl = doc.append_child(pugi::node_declaration);
    decl.append_attribute("version").set_value("1.0");
    decl.append_attribute("encoding").set_value("UTF-8");
    pugi::xml_node root = doc.append_child("SyncML");
    root.append_attribute("xmlns").set_value(NamespaceOf(message.header.version));

    // The namespace, the header's version strings and the Require checks all derive from this one
    // header version, so they cannot disagree.
    Writer writer(message.header.version);
    writer.WriteHeader(root, message.header);
    pugi::xml_node body = root.append_child("SyncBody");
    for (const Command& command : message.body) {
      if (const auto* s = std::get_if<Status>(&command)) {
        writer.WriteStatus(body, *s);
      } else if (const auto* a = std::get_if<Alert>(&command)) {
        writer.WriteAlert(body, *a);
      } else if (const auto* d = std::get_if<DevInfCommand>(&command)) {
        writer.WriteDevInfCommand(body, *d);
      } else if (const auto* y = std::get_if<Sync>(&command)) {
        writer.WriteSync(body, *y);
      } else if (const auto* m = std::get_if<Map>(&command)) {
        writer.WriteMap(body, *m);
      } else {
        // A command with no writing method, such as OtherCommand, fails the message. The tree has
        // not been saved yet, so xml is still empty from the clear on entry.
        return SYNCML_E_STRUCTURE;
      }
    }
    // Final has to follow the commands in SyncBody, so it is appended after the loop.
    if (message.final) body.append_child("Final");

    StringSink sink(xml);
    // No declaration of pugixml's own (ours is in the tree), no indentation, no BOM.
    doc.save(sink, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
    return S_OK;
  } catch (const EncodeFailure& failure) {
    xml.clear();
    return failure.code;
  } catch (const std::bad_alloc&) {
    // Memory may run out partway through the save, so whatever text has already been collected is
    // dropped.
    xml.clear();
    return E_OUTOFMEMORY;
  }
}

}  // namespace syncengine::syncml::detail
