// The SyncML DS exchange of one run (docs/syncml-protocol.md has the message flow).
//
// SyncML 1.2: the PC is the server. It sends the server-alerted notification package, then
// answers the phone's client packages. SyncML 1.0 and 1.1: the PC is the client (device type
// "pc") and opens the session itself. Both roles drive the store only through the
// SyncCmdNotify slots, on the run's thread.
//
// A peer's message is read whole and checked before anything of it is applied: a message
// that does not decode, names another session, skips or repeats a MsgID, answers a command
// we did not send, or carries a command the session's state does not allow ends the run
// with the decoder's code or SYNCML_E_OUT_OF_ORDER, and no slot is called for its commands.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "protocol.h"
#include "syncengine/syncml_message.h"

namespace syncengine {

struct SyncMLOptions {
  // The representation of the first message we write before the peer has written one
  // (the notification package aside); afterwards we answer in the peer's representation.
  syncml::Encoding firstEncoding = syncml::Encoding::kWbxml;
  // What we announce: the largest message and the largest item we take.
  std::uint64_t maxMsgSize = 1u << 20;
  std::uint64_t maxObjSize = 16u << 20;
  // The server-alerted notification's digest inputs (no password by default: local
  // sessions carry no credentials).
  std::string notificationPassword;
  std::string notificationNonce;
};

class SyncMLSession final : public SyncSessionProtocol {
 public:
  explicit SyncMLSession(SyncMLOptions options = {});
  HRESULT Run(SyncRunContext& context) override;

 private:
  enum class Phase { kInit, kPeerSync, kResults, kMapStatus };

  // What we sent and still expect a status for, by (MsgID, CmdID).
  enum class SentKind { kAlert, kPut, kGet, kResults, kSync, kChange, kMap, kOther };
  struct SentCommand {
    SentKind kind = SentKind::kOther;
    ChangeKind change = ChangeKind::kAdd;
    DWORD itemId = 0;
    bool lastChunk = true;
    std::string luid;     // the store's LUID of the change
    std::string wireUri;  // how the message named it
  };

  // A change of ours on its way out; a large one leaves in pieces.
  struct Outgoing {
    QueuedChange change;
    std::size_t offset = 0;
    bool aborted = false;
    // The data travel base64: every piece is, and holds whole groups of three bytes.
    bool base64 = false;
  };

  // A chunked item of the peer being joined.
  struct Incoming {
    syncml::ChangeKind kind = syncml::ChangeKind::kAdd;
    std::uint32_t cmdId = 0;
    // Larger than we take: the pieces are answered 413 and dropped.
    bool refused = false;
    std::string luid;
    std::string parent;
    std::string mimeType;
    std::string format;
    std::optional<std::uint64_t> declaredSize;
    std::vector<std::uint8_t> data;
  };

  // One round: the session's flow per role.
  HRESULT RunServer();
  HRESULT RunClient();

  // Messages. Receive reads, decodes and checks one message of the peer for `phase`
  // (nothing of a refused message is kept); Transmit encodes and sends one of ours.
  HRESULT Receive(Phase phase, syncml::Message& message);
  HRESULT Check(const syncml::Message& message, Phase phase) const;
  HRESULT Transmit(syncml::Message& message, bool lastOfSession);
  syncml::Message NewMessage();
  // Reads the peer's package for `phase` to its Final, answering each message that is not
  // final with our statuses and Alert 222.
  HRESULT ReceivePackage(Phase phase);
  // Sends our statuses, `commands` and (for the sync package) our changes, split across
  // messages by the peer's MaxMsgSize; each message but the last waits for the peer's
  // answer (its statuses, Alert 222), which is read in `answerPhase`.
  HRESULT SendPackage(std::vector<syncml::Command> commands, bool withSync, bool lastOfSession,
                      Phase answerPhase);

  // Applying a checked message of the peer.
  HRESULT Apply(const syncml::Message& message);
  HRESULT ApplyStatus(const syncml::Status& status);
  HRESULT ApplyAlert(const syncml::Message& message, const syncml::Alert& alert);
  HRESULT ApplyDevInf(const syncml::Message& message, const syncml::DevInfCommand& command);
  HRESULT ApplySync(const syncml::Message& message, const syncml::Sync& sync);
  HRESULT ApplyChange(const syncml::Message& message, const syncml::Change& change,
                      const syncml::Sync& sync);
  HRESULT DeliverChange(const Incoming& item, std::uint32_t& code);
  HRESULT ApplyMap(const syncml::Message& message, const syncml::Map& map);
  void Reply(const syncml::Message& message, std::uint32_t cmdRef, const char* cmd,
             std::uint32_t code, std::string targetRef = {}, std::string sourceRef = {});

  // Our commands.
  HRESULT OurDevInf(syncml::DevInfCommandKind kind, syncml::DevInfCommand& out);
  syncml::Alert OurAlert(std::uint32_t code) const;
  syncml::Alert NextMessageAlert() const;
  // Appends our Sync with as many of our changes as fit a message of `limit` bytes, the
  // first that does not fit split; `complete` when none is left.
  HRESULT FillSync(syncml::Message& message, std::size_t limit, bool& complete);
  void NumberCommands(syncml::Message& message);
  void Enqueue(QueuedChange change);
  // The length of the next piece of `out` at most `chunk` long.
  static std::size_t PieceLength(const Outgoing& out, std::size_t chunk);
  syncml::Change ChangeCommand(const Outgoing& out, std::size_t chunk, bool& last) const;
  void Remember(const syncml::Message& message);

  SyncMLOptions options_;
  SyncRunContext* context_ = nullptr;
  bool server_ = true;
  syncml::Version version_ = syncml::Version::k12;
  syncml::Encoding encoding_ = syncml::Encoding::kWbxml;
  std::string sessionId_;
  std::string localUri_;   // the PC (the datastore session's server id)
  std::string peerUri_;    // the phone (its device id)
  std::string localStore_;  // our store's URI
  std::string peerStore_;   // the phone's store URI, as its Alert or our database names it
  std::uint32_t ourMsgId_ = 0;
  std::uint32_t peerMsgId_ = 0;
  std::uint32_t nextCmdId_ = 1;
  std::optional<std::uint64_t> peerMaxMsgSize_;
  bool peerFinal_ = false;
  bool alerted_ = false;
  std::uint32_t syncType_ = syncml::kAlertTwoWay;

  std::map<std::pair<std::uint32_t, std::uint32_t>, SentCommand> sent_;
  std::vector<syncml::Status> replies_;
  std::vector<syncml::Command> pendingResults_;
  std::deque<Outgoing> outgoing_;
  std::uint32_t changesAnnounced_ = 0;
  bool syncOpen_ = false;  // our sync package has begun and not ended
  std::optional<Incoming> incoming_;
  std::vector<syncml::MapItem> ourMap_;  // client role: the phone's adds
  std::map<std::string, DWORD> sentAdds_;  // temporary LUID -> engine item id

  DWORD addsReceived_ = 0, replacesReceived_ = 0, deletesReceived_ = 0;
  DWORD addsSent_ = 0, replacesSent_ = 0, deletesSent_ = 0, failures_ = 0;
};

}  // namespace syncengine
