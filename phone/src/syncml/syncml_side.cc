#include "phone/syncml_side.h"

#include "connectivity/layer_codes.h"
#include "engine.h"
#include "platform/text.h"

namespace phone {

using connectivity::PhoneAnswer;
using connectivity::PhoneRequest;

SyncMLSide::SyncMLSide(std::string stateDirectory)
    : stateDirectory_(std::move(stateDirectory)) {}

SyncMLSide::~SyncMLSide() = default;

syncml::Engine* SyncMLSide::EngineFor(const Profile& profile) {
  std::lock_guard<std::mutex> hold(lock_);
  if (!engine_ && profile.syncml.present)
    engine_ = std::make_unique<syncml::Engine>(profile, stateDirectory_);
  return engine_.get();
}

void SyncMLSide::Attach(const Profile& profile) { EngineFor(profile); }

std::optional<PhoneAnswer> SyncMLSide::Handle(const PhoneRequest& request,
                                              PhoneContext& context) {
  if (request.operation != connectivity::kOpSendPackage &&
      request.operation != connectivity::kOpReceivePackage)
    return std::nullopt;
  syncml::Engine* engine = EngineFor(context.profile);
  if (engine == nullptr) return std::nullopt;
  PhoneAnswer answer;
  std::lock_guard<std::mutex> serial(engineLock_);
  if (request.operation == connectivity::kOpSendPackage) {
    answer.code = engine->Deliver(request.body, platform::Utf16ToUtf8(request.contentType));
  } else {
    answer.code = engine->Collect(&answer.bytes);
  }
  return answer;
}

namespace {
std::vector<BYTE> Bytes(const std::string& s) { return {s.begin(), s.end()}; }
}  // namespace

std::string SyncMLSide::UserAdd(const std::string& store, std::string data) {
  std::lock_guard<std::mutex> hold(lock_);
  return engine_ ? engine_->items().UserAdd(store, Bytes(data)) : std::string();
}

bool SyncMLSide::UserReplace(const std::string& store, const std::string& luid,
                             std::string data) {
  std::lock_guard<std::mutex> hold(lock_);
  return engine_ && engine_->items().UserReplace(store, luid, Bytes(data));
}

bool SyncMLSide::UserDelete(const std::string& store, const std::string& luid) {
  std::lock_guard<std::mutex> hold(lock_);
  return engine_ && engine_->items().UserDelete(store, luid);
}

std::map<std::string, std::string> SyncMLSide::Items(const std::string& store) {
  std::lock_guard<std::mutex> hold(lock_);
  std::map<std::string, std::string> out;
  if (!engine_) return out;
  for (const auto& [luid, item] : engine_->items().Snapshot(store))
    out[luid] = std::string(item.data.begin(), item.data.end());
  return out;
}

}  // namespace phone
