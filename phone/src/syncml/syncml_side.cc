/*
 * Passes the PC's SyncML packages to a single engine, which is created on first need and then
 * kept. StartEngine and Handle both hold lock_ around EngineFor and the engine call, so they take
 * turns and cannot create two engines.
 */
#include "phone/syncml_side.h"

#include "connectivity/layer_codes.h"
#include "engine.h"
#include "platform/clock.h"
#include "platform/text.h"

namespace phone {

using connectivity::PhoneAnswer;
using connectivity::PhoneRequest;

SyncMLSide::SyncMLSide(std::string stateDirectory)
    : stateDirectory_(std::move(stateDirectory)) {}

SyncMLSide::~SyncMLSide() = default;

syncml::Engine* SyncMLSide::EngineFor(PhoneContext& context) {
  // Takes no lock itself; callers must hold lock_. Without SyncML in the profile the result stays
  // null, which StartEngine treats as success and Handle as not its request.
  if (!engine_ && context.profile.syncml.present)
    engine_ = std::make_unique<syncml::Engine>(context.profile, context.stores, stateDirectory_);
  return engine_.get();
}

HRESULT SyncMLSide::StartEngine(SimPhone& phone) {
  std::lock_guard<std::mutex> hold(lock_);
  PhoneContext context{phone.profile(), phone.stores()};
  syncml::Engine* engine = EngineFor(context);
  return engine == nullptr ? S_OK : engine->Start();
}

std::optional<PhoneAnswer> SyncMLSide::Handle(const PhoneRequest& request,
                                              PhoneContext& context) {
  // Tested before the lock, so other requests do not wait for a running package.
  if (request.operation != connectivity::kOpSendPackage &&
      request.operation != connectivity::kOpReceivePackage)
    return std::nullopt;
  std::lock_guard<std::mutex> hold(lock_);
  // Taken after the lock, so busy_ does not count time spent waiting for it.
  const ULONGLONG start = GetTickCount64();
  syncml::Engine* engine = EngineFor(context);
  if (engine == nullptr) return std::nullopt;
  PhoneAnswer answer;
  if (request.operation == connectivity::kOpSendPackage) {
    answer.code = engine->Deliver(request.body, platform::Utf16ToUtf8(request.contentType));
  } else {
    answer.code = engine->Collect(&answer.bytes);
  }
  busy_ += GetTickCount64() - start;
  return answer;
}

}  // namespace phone
