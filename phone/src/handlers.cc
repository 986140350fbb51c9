// The phone's request handlers and their table.
#include <pugixml.hpp>
#include <sstream>

#include "conml_handler.h"
#include "files/file_handler.h"
#include "phone/sim_phone.h"
#include "platform/text.h"

namespace phone {
namespace {

using connectivity::PhoneAnswer;
using connectivity::PhoneRequest;

std::string Utf8(std::u16string_view text) { return platform::Utf16ToUtf8(text); }

// The session probe and hold of the sync worker: the phone is there.
class SessionHandler final : public RequestHandler {
 public:
  std::optional<PhoneAnswer> Handle(const PhoneRequest& request, PhoneContext&) override {
    if (request.operation != connectivity::kOpSessionProbe &&
        request.operation != connectivity::kOpSessionHold)
      return std::nullopt;
    return PhoneAnswer{};
  }
};

// The capability request: the phone's capability description as a document
// (docs/phone-protocol.md).
class CapabilityHandler final : public RequestHandler {
 public:
  std::optional<PhoneAnswer> Handle(const PhoneRequest& request, PhoneContext& context) override {
    if (request.operation != connectivity::kOpCapability) return std::nullopt;
    const Profile& p = context.profile;
    if (!p.conml.served) {
      PhoneAnswer refused;
      refused.code = connectivity::CONN_E_REFUSED;
      return refused;
    }
    pugi::xml_document doc;
    auto decl = doc.append_child(pugi::node_declaration);
    decl.append_attribute("version") = "1.0";
    decl.append_attribute("encoding") = "UTF-8";
    auto root = doc.append_child("Capability");
    root.append_attribute("Version") = "1.0";
    auto general = root.append_child("General");
    general.append_child("Manufacturer").text() = Utf8(p.identity.manufacturer).c_str();
    general.append_child("Model").text() = Utf8(p.identity.model).c_str();
    general.append_child("SN").text() = Utf8(p.identity.deviceId).c_str();
    general.append_child("SW").append_attribute("Version") =
        Utf8(p.identity.softwareVersion).c_str();
    for (const auto& [name, object] : p.objects) {
      auto service = root.append_child("Service");
      service.append_child("Name").text() = Utf8(name).c_str();
      for (const auto& [field, values] : object.fields)
        for (const auto& v : values)
          service.append_child(Utf8(field).c_str()).text() = Utf8(v).c_str();
      for (const auto& [element, entries] : object.elements) {
        for (const auto& entry : entries) {
          auto e = service.append_child(Utf8(element).c_str());
          for (const auto& [attr, values] : entry.attributes)
            for (const auto& v : values) e.append_child(Utf8(attr).c_str()).text() = Utf8(v).c_str();
        }
      }
    }
    std::ostringstream out;
    doc.save(out, "  ", pugi::format_default, pugi::encoding_utf8);
    const std::string text = out.str();
    PhoneAnswer answer;
    answer.bytes.assign(text.begin(), text.end());
    return answer;
  }
};

}  // namespace

// The table. Later parts of the phone add their handlers here: the SyncML side (0x120 sends
// a package, 0x130 receives one). The file requests (folder listings 0x34, "LISTP:-:" and
// "METADATA:" commands, whole and partial reads, deletes 0x20, probes 0x43) come before the
// ConML side, which takes the file writes (0x22) with its batch files.
std::vector<std::shared_ptr<RequestHandler>> DefaultHandlers() {
  return {
      std::make_shared<SessionHandler>(),
      std::make_shared<CapabilityHandler>(),
      MakeFileHandler(),
      MakeConmlHandler(),
  };
}

}  // namespace phone
