// Stand-ins for what the sync worker drives until the real ones exist: the sync engine and
// the ConML synchronisations. Each writes its calls into the back-ends' log
// (store/tests/recording_backend.h), so a test sees one ordered story of a synchronisation,
// and runs a hook of the test inside its run.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "access_services.h"
#include "store/testing/recording_backend.h"

namespace orbpim::test_support {

inline constexpr DWORD kEngineSession = 5;

class RecordingEngine final : public ISyncEngineCalls {
 public:
  explicit RecordingEngine(std::shared_ptr<BackendLog> log) : log_(std::move(log)) {}

  // Runs inside Run with the transport the worker registered (the engine's thread in the
  // real library). Its result is the run's. Default: S_OK.
  std::function<HRESULT(SyncPackageNotify&)> onRun;

  HRESULT Initialize() override {
    log_->Add("Engine.Initialize");
    return log_->ResultOf("Engine.Initialize");
  }
  HRESULT CreateSession(std::u16string_view deviceId, std::u16string_view model,
                        std::u16string_view manufacturer, DWORD deviceLevel,
                        DWORD* session) override {
    log_->Add("Engine.CreateSession(" + Narrow(deviceId) + "," + Narrow(model) + "," +
              Narrow(manufacturer) + "," + std::to_string(deviceLevel) + ")");
    *session = kEngineSession;
    return log_->ResultOf("Engine.CreateSession");
  }
  LONG StartListening(SyncPackageNotify& transport, DWORD session) override {
    transport_ = &transport;
    log_->Add("Engine.StartListening(" + std::to_string(session) + ")");
    return 0;
  }
  HRESULT Run(DWORD session, const SyncMLRunValues& values) override {
    log_->Add("Engine.Run(" + std::to_string(session) + "," +
              std::to_string(values.datastoreSession) + ")");
    if (onRun) return onRun(*transport_);
    return log_->ResultOf("Engine.Run");
  }
  void EndRun(DWORD datastore) override {
    log_->Add("Engine.EndRun(" + std::to_string(datastore) + ")");
  }
  void Release(DWORD session) override {
    log_->Add("Engine.Release(" + std::to_string(session) + ")");
  }
  void Shutdown() override { log_->Add("Engine.Shutdown"); }

 private:
  std::shared_ptr<BackendLog> log_;
  SyncPackageNotify* transport_ = nullptr;
};

class RecordingConnMLSync final : public IConnMLSynchronizer {
 public:
  explicit RecordingConnMLSync(std::shared_ptr<BackendLog> log) : log_(std::move(log)) {}

  // Runs inside either run with the transport; its result is the run's. Default: the
  // scripted result of "ConnMLSync.Run" / "ConnMLSync.Files".
  std::function<HRESULT(ConnMLPackageNotify&)> onRun;

  HRESULT RunStoreSession(DWORD deviceLevel, ConnMLPackageNotify& transport, ConnMLCmdNotify*,
                          bool newMmsStore) override {
    log_->Add("ConnMLSync.Run(" + std::to_string(deviceLevel) + "," +
              std::to_string(newMmsStore ? 1 : 0) + ")");
    if (onRun) return onRun(transport);
    return log_->ResultOf("ConnMLSync.Run");
  }
  HRESULT RunFileSync(IFileSystemHandler&, ConnMLPackageNotify& transport, ConnMLCmdNotify*,
                      DWORD mediaCode, DWORD optionsHigh) override {
    log_->Add("ConnMLSync.Files(" + std::to_string(mediaCode) + "," +
              std::to_string(optionsHigh) + ")");
    if (onRun) return onRun(transport);
    return log_->ResultOf("ConnMLSync.Files");
  }

 private:
  std::shared_ptr<BackendLog> log_;
};

}  // namespace orbpim::test_support
