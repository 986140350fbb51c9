// The phone's ConML side: the "SYNC:" commands of a sync session and the batch files sent
// for them, answered from the phone's stores. docs/conml-phone.md gives what the phone
// answers and when.
#include "conml_handler.h"

#include <array>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <set>

#include "conml_answers.h"
#include "files/file_handler.h"
#include "platform/clock.h"

namespace phone {
namespace {

using conml::BatchEntry;
using conml::Command;
using conml::ResultEntry;
using connectivity::PhoneAnswer;
using connectivity::PhoneRequest;

// Phone results the phone gives of its own accord.
constexpr std::int32_t kNotFound = -1;     // open: no such store
constexpr std::int32_t kNoSuchItem = -12;  // an id or parent the store does not hold
constexpr std::int32_t kBadArgument = -6;  // a move the tree does not allow

// A refusal travels in the code and carries no bytes. Failures to do with a store or item, such as
// opening an unknown store, go into the bytes of an answer made by With.
PhoneAnswer Refused() {
  PhoneAnswer a;
  a.code = connectivity::CONN_E_REFUSED;
  return a;
}

PhoneAnswer With(std::vector<BYTE> bytes) {
  PhoneAnswer a;
  a.bytes = std::move(bytes);
  return a;
}

// Serves sync sessions from state kept between requests. Handle sorts a request into command or
// file and takes the lock; Run carries out commands on the store that OpenStore chose. ListChanges
// notes what was listed, CommitChanges what the PC has taken, and CloseStore turns the difference
// into the state the next session starts from. Creates and replaces arrive either in a command's
// body, with the results fetched by a second command, or as a file that polls work through.
class ConmlHandler final : public RequestHandler {
 public:
  std::optional<PhoneAnswer> Handle(const PhoneRequest& request, PhoneContext& context) override {
    const bool command = conml::LooksLikeCommand(request.name);
    // A file is known by elimination: a no-answer request with a name, no content type and no
    // command prefix.
    const bool file = !command && request.operation == connectivity::kOpConmlNoAnswer &&
                      request.contentType.empty() && !request.name.empty();
    if (!command && !file) return std::nullopt;
    if (request.operation != connectivity::kOpConmlCommand &&
        request.operation != connectivity::kOpConmlNoAnswer)
      return std::nullopt;
    // Tested only once the request is known to be this handler's, so turning ConML off refuses
    // these requests and still returns nullopt for the others.
    if (!context.profile.conml.served) return Refused();
    std::lock_guard<std::mutex> hold(lock_);
    if (file) return ReceiveFile(request, context);
    const auto parsed = conml::ParseCommand(request.name);
    if (!parsed) return Refused();
    // What was left of a cut answer is only asked for straight after it.
    if (parsed->command != Command::GetRestOfData) {
      // Another command drops the pieces even if Run then refuses it. A written file returns above
      // and leaves them in place.
      cut_.clear();
      cuts_.clear();
    }
    return Run(parsed->command, parsed->parameters, request, context);
  }

 private:
  // A batch file parsed by its first poll. Entries before next are done, so next never exceeds the
  // size of entries.
  struct Batch {
    bool creates = true;
    std::vector<BatchEntry> entries;
    std::size_t next = 0;
  };

  PhoneAnswer Run(Command command, std::span<const BYTE> p, const PhoneRequest& request,
                  PhoneContext& c) {
    // These two commands work without an open store, so they are handled ahead of the open_ check;
    // the second switch can rely on store_.
    switch (command) {
      case Command::OpenStore:
        return Open(p, c);
      case Command::ListStores:
        return conml::NoParameters(p) ? ListStores(c) : Refused();
      default:
        break;
    }
    if (!open_) return Refused();
    PhoneStores& stores = c.stores;
    const bool plain = conml::NoParameters(p);
    switch (command) {
      case Command::ResetChangeInfo: {
        if (!plain) return Refused();
        ConmlState state = stores.Conml(store_);
        state.reset = true;
        state.carried.clear();
        stores.SetConml(store_, state);
        // Without this, a close after an earlier ListChanges would clear the reset flag just
        // stored, and the full listing would never be sent. The flag is stored at once, so it does
        // not depend on a later close.
        listed_ = false;
        listedIds_.clear();
        committed_.clear();
        return {};
      }
      case Command::GetStoreFormat: {
        if (!plain) return Refused();
        // Four zero bytes are the u32 result 0 that goes ahead of the format.
        std::vector<BYTE> out(4, 0);
        const auto body = conml::StoreFormatBytes(FormatOf(*Settings(c)));
        out.insert(out.end(), body.begin(), body.end());
        return With(std::move(out));
      }
      case Command::SetRemoteStoreFormat:
        if (!plain || request.body.empty()) return Refused();
        // The body is kept as it came, without being parsed. Stores of the same type share one
        // path.
        stores.PutFile(FormatFile(Settings(c)->type), request.body);
        return {};
      case Command::ListChanges:
        return plain ? ListChanges(c) : Refused();
      case Command::ReadItems: {
        std::vector<std::uint32_t> ids;
        return conml::ReadIdList(p, &ids) ? ReadItems(ids, c) : Refused();
      }
      case Command::GetRestOfData:
        return plain ? RestOfData() : Refused();
      case Command::CommitChanges: {
        std::vector<std::uint32_t> ids;
        if (!conml::ReadIdList(p, &ids)) return Refused();
        // Ids add up over several CommitChanges commands. One that was not listed has no effect,
        // because Close looks only at listed ids.
        committed_.insert(ids.begin(), ids.end());
        return {};
      }
      case Command::GetParents: {
        std::vector<std::uint32_t> ids;
        return conml::ReadIdList(p, &ids) ? Parents(ids, c) : Refused();
      }
      case Command::DeleteItems: {
        std::vector<std::uint32_t> ids;
        return conml::ReadIdList(p, &ids) ? Deletes(ids, c) : Refused();
      }
      case Command::MoveItems: {
        std::vector<std::pair<std::uint32_t, std::uint32_t>> moves;
        return conml::ReadMoveList(p, &moves) ? Moves(moves, c) : Refused();
      }
      case Command::CreateItems:
      case Command::ReplaceItems: {
        const bool creates = command == Command::CreateItems;
        std::vector<BatchEntry> entries;
        const bool read = creates ? conml::ReadCreateBatch(request.body, &entries)
                                  : conml::ReadReplaceBatch(request.body, &entries);
        // The whole batch must parse before its first entry is applied, so a malformed batch
        // changes nothing.
        if (!plain || !read) return Refused();
        auto& response = creates ? createResponse_ : replaceResponse_;
        // Results of an earlier batch that were not fetched are dropped here; creates and replaces
        // have separate lists and do not disturb each other.
        response.clear();
        for (const auto& e : entries) response.push_back(Apply(creates, e, c));
        return {};
      }
      case Command::GetCreateItemsResponse:
      case Command::GetReplaceItemsResponse: {
        if (!plain) return Refused();
        const bool creates = command == Command::GetCreateItemsResponse;
        auto& response = creates ? createResponse_ : replaceResponse_;
        auto out = conml::Results(
            response, creates ? conml::ResultLayout::Creates : conml::ResultLayout::Results);
        // Results are handed out once: asking again without a new batch gives a count of 0.
        response.clear();
        return With(std::move(out));
      }
      case Command::GetCreateItems:
      case Command::GetReplaceItems: {
        std::u16string path;
        if (!conml::ReadPollPath(p, &path)) return Refused();
        return Poll(command == Command::GetCreateItems, path, c);
      }
      case Command::Cancel:
        if (!plain) return Refused();
        // batches_ holds files that a poll has begun and not finished. Entries already applied
        // stay applied.
        for (const auto& [path, batch] : batches_) stores.RemoveFile(path);
        batches_.clear();
        // Eight zero bytes: nothing remaining and no entries. With an empty list the choice of
        // layout makes no difference.
        return With(conml::PollAnswer(0, {}, true));
      case Command::CloseStore:
        return plain ? Close(c) : Refused();
      default:
        return Refused();
    }
  }

  // Looked up again on each call, so no pointer into the stores is kept from one request to the
  // next.
  const PhoneStore* Settings(PhoneContext& c) const { return c.stores.Settings(store_); }

  // Where the format the PC sent for a store is kept: named by the store's type, so that no
  // store name becomes part of a path.
  static std::u16string FormatFile(std::uint32_t type) {
    // Type 0x1A gives C:\System\Formats\0000001A.fmt. That is 30 characters and a terminator,
    // which fits in the 40; all are ASCII, so copying them one by one to char16_t is enough.
    char name[40];
    std::snprintf(name, sizeof name, "C:\\System\\Formats\\%08X.fmt", static_cast<unsigned>(type));
    return std::u16string(name, name + std::char_traits<char>::length(name));
  }

  PhoneAnswer Open(std::span<const BYTE> p, PhoneContext& c) {
    conml::OpenParameters o;
    // Malformed parameters leave the current session as it was. Once they parse, the old session
    // ends even if the store is not found.
    if (!conml::ReadOpenParameters(p, &o)) return Refused();
    open_ = false;
    listed_ = false;
    listedIds_.clear();
    committed_.clear();
    createResponse_.clear();
    replaceResponse_.clear();
    // Provider and name select the store; the context and domain are parsed but play no part here.
    const auto found = c.stores.FindOpen(o.provider, o.name);
    if (!found) return With(conml::OpenAnswer(1, kNotFound, false, false, {}));
    open_ = true;
    // The name comes from the store found, not from the request, because creates_ and ruleUses_
    // compare names exactly and would otherwise count one store under two spellings.
    store_ = found->name;
    const ConmlState state = c.stores.Conml(store_);
    return With(
        conml::OpenAnswer(1, 0, Settings(c)->formatWanted, !state.anchor.empty(), state.anchor));
  }

  PhoneAnswer ListStores(PhoneContext& c) {
    std::vector<conml::ListedStore> out;
    for (const auto& s : c.stores.List()) {
      const PhoneStore* settings = c.stores.Settings(s.name);
      conml::ListedStore l;
      l.provider = s.provider;
      l.version = "1.0";
      l.name = conml::Narrow(s.name);
      // A store without a mime type is listed with a type count of 0.
      if (!settings->mime.empty()) l.mimeTypes.push_back(settings->mime);
      out.push_back(std::move(l));
    }
    return With(conml::StoreList(out));
  }

  static StoreFormat FormatOf(const PhoneStore& s) {
    // A store with no format of its own gets a minimal one: a single type and no properties.
    if (s.format) return *s.format;
    StoreFormat f;
    f.displayName = conml::Narrow(s.name);
    f.formats.push_back({s.mime.empty() ? "application/octet-stream" : s.mime, "1.0", {}});
    return f;
  }

  // Lists 1 added, 2 replaced, 3 moved, 4 deleted items, 5 deleted folders; after
  // ResetChangeInfo every item in list 1. What the PC did not commit at its last close is
  // listed again.
  PhoneAnswer ListChanges(PhoneContext& c) {
    PhoneStores& stores = c.stores;
    // The number is taken first: a change made while the lists are built is listed now and
    // again next time, never lost.
    listedSeq_ = stores.Sequence(store_);
    const ConmlState state = stores.Conml(store_);
    const ChangeSet changes = state.reset ? stores.Everything(store_)
                                          : stores.ChangesSince(store_, state.base, Origin::ConML);
    // List number n sits at index n - 1, here and in the carried and listed ids.
    std::array<std::vector<std::uint32_t>, 5> lists{changes.added, changes.replaced, changes.moved,
                                                    changes.deletedItems, changes.deletedFolders};
    std::set<std::uint32_t> listed;
    for (const auto& l : lists) listed.insert(l.begin(), l.end());
    if (!state.reset) {
      // A reset already lists everything, so carried ids are merged in only without one.
      for (const auto& [id, list] : state.carried) {
        // A fresh change outranks the carried one, so that an id is not added a second time.
        // Numbers outside 1 to 5 would index past the array.
        if (listed.count(id) != 0 || list < 1 || list > 5) continue;
        const bool present = stores.Item(store_, id).has_value();
        // Lists 1 to 3 need the item to exist, 4 and 5 need it gone. Id 7 carried in list 1 but
        // deleted since gives present false against true and is skipped.
        if (present != (list <= 3)) continue;  // what happened since is listed already
        lists[list - 1].push_back(id);
        listed.insert(id);
      }
      // Carried ids were appended behind the fresh ones, so list 1 is ordered anew.
      stores.Order(store_, &lists[0]);
    }
    listed_ = true;
    // A second ListChanges replaces the first: Close carries over on the basis of the latest lists
    // alone.
    listedIds_.clear();
    // Should an id stand in two lists, say 2 and 3, the later one, 3, is kept.
    for (int i = 0; i < 5; ++i)
      for (std::uint32_t id : lists[i]) listedIds_[id] = i + 1;
    return With(conml::ChangeLists(lists));
  }

  // The result a profile rule gives this item of `command`, if one does.
  std::optional<std::int32_t> RuleResult(PhoneContext& c, std::string_view command,
                                         std::uint32_t id, std::uint32_t nth) {
    // The first rule that fits and has uses left wins. Callers pass 0 for whichever of id and nth
    // does not apply: creates have no id yet, the other commands are not counted.
    const PhoneStore* s = Settings(c);
    for (std::size_t i = 0; i < s->itemResults.size(); ++i) {
      const ItemResultRule& r = s->itemResults[i];
      if (r.command != command) continue;
      // A rule without an id must have nth set, as it is dereferenced here.
      if (r.id ? *r.id != id : *r.nth != nth) continue;
      // Uses are counted per store and rule position, and opening or closing a store does not
      // reset them.
      std::uint32_t& used = ruleUses_[{store_, i}];
      // Zero means no limit. With times 2, the third match passes over this rule and goes on to
      // those after it.
      if (r.times != 0 && used >= r.times) continue;
      ++used;
      return r.result;
    }
    return std::nullopt;
  }

  // What the PC is sent of an item: a status-byte store's items start with their status.
  static std::vector<BYTE> WireContent(const PhoneItem& item) {
    // Status 1 with content 41 42 goes out as 01 41 42. Folders never get the extra byte; Apply
    // removes it on the way in by the same distinction.
    if (!item.status || item.IsFolder()) return item.content;
    std::vector<BYTE> out;
    out.reserve(item.content.size() + 1);
    out.push_back(*item.status);
    out.insert(out.end(), item.content.begin(), item.content.end());
    return out;
  }

  PhoneAnswer ReadItems(const std::vector<std::uint32_t>& ids, PhoneContext& c) {
    std::vector<conml::ItemEntry> entries;
    entries.reserve(ids.size());
    // One entry per requested id, in the order asked and with duplicates kept; a failing id does
    // not stop the others.
    for (std::uint32_t id : ids) {
      conml::ItemEntry e;
      e.id = id;
      const auto item = c.stores.Item(store_, id);
      // The rule is asked before the item is looked at, so a profile can make an existing item
      // fail.
      if (const auto r = RuleResult(c, "read", id, 0)) {
        e.result = *r;
      } else if (!item) {
        e.result = kNoSuchItem;
      } else {
        e.parent = item->parent;
        e.mime = item->mime;
        e.content = WireContent(*item);
      }
      entries.push_back(std::move(e));
    }
    std::vector<std::size_t> starts;
    std::vector<BYTE> answer = conml::Items(entries, &starts);
    const auto cuts = conml::CutPoints(answer.size(), starts, c.profile.conml.answerLimit);
    if (cuts.empty()) return With(std::move(answer));
    // Copied before the whole answer is moved into cut_. The cut offsets count from the start of
    // that answer, so the part already sent stays in it.
    std::vector<BYTE> first(answer.begin(), answer.begin() + static_cast<std::ptrdiff_t>(cuts[0]));
    cut_ = std::move(answer);
    cuts_.assign(cuts.begin(), cuts.end());
    return With(std::move(first));
  }

  // The next piece of the last cut answer; empty when nothing is left of it.
  PhoneAnswer RestOfData() {
    if (cuts_.empty()) return {};
    const std::size_t from = cuts_.front();
    cuts_.pop_front();
    // With cuts 28 and 53 in 60 bytes, ReadItems has sent 0 to 28; this sends 28 to 53, then 53 to
    // 60, and frees the answer after the last piece.
    const std::size_t to = cuts_.empty() ? cut_.size() : cuts_.front();
    std::vector<BYTE> piece(cut_.begin() + static_cast<std::ptrdiff_t>(from),
                            cut_.begin() + static_cast<std::ptrdiff_t>(to));
    if (cuts_.empty()) cut_.clear();
    return With(std::move(piece));
  }

  PhoneAnswer Parents(const std::vector<std::uint32_t>& ids, PhoneContext& c) {
    std::vector<ResultEntry> out;
    for (std::uint32_t id : ids) {
      ResultEntry e{id, 0, 0};
      const auto item = c.stores.Item(store_, id);
      if (const auto r = RuleResult(c, "parents", id, 0))
        e.result = *r;
      else if (!item)
        e.result = kNoSuchItem;
      else
        e.value = item->parent;
      out.push_back(e);
    }
    return With(conml::Results(out, conml::ResultLayout::Parents));
  }

  static std::int32_t PhoneResultOf(HRESULT hr) {
    if (SUCCEEDED(hr)) return 0;
    // Failures other than not found all become kBadArgument; the PC does not see the HRESULT
    // itself.
    return hr == connectivity::CONN_E_NOT_FOUND ? kNoSuchItem : kBadArgument;
  }

  PhoneAnswer Deletes(const std::vector<std::uint32_t>& ids, PhoneContext& c) {
    std::vector<ResultEntry> out;
    for (std::uint32_t id : ids) {
      ResultEntry e{id, 0, 0};
      if (const auto r = RuleResult(c, "delete", id, 0))
        e.result = *r;
      else
        e.result = PhoneResultOf(c.stores.Delete(store_, id, Origin::ConML));
      out.push_back(e);
    }
    return With(conml::Results(out, conml::ResultLayout::Results));
  }

  PhoneAnswer Moves(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& moves,
                    PhoneContext& c) {
    std::vector<ResultEntry> out;
    // Moves run in the order given, so a later one meets the tree as the earlier ones left it.
    for (const auto& [id, parent] : moves) {
      ResultEntry e{id, 0, 0};
      if (const auto r = RuleResult(c, "move", id, 0))
        e.result = *r;
      else
        e.result = PhoneResultOf(c.stores.Move(store_, id, parent, Origin::ConML));
      out.push_back(e);
    }
    return With(conml::Results(out, conml::ResultLayout::Results));
  }

  // One create or replace of a batch, done on the phone; its answer entry.
  ResultEntry Apply(bool creates, const BatchEntry& e, PhoneContext& c) {
    const PhoneStore* s = Settings(c);
    ResultEntry out{e.key, 0, 0};
    // A create names its mime type, but a replace entry carries none, so the stored item has to
    // tell whether it is a folder.
    const bool folder = creates ? e.mime == kFolderMime : [&] {
      const auto item = c.stores.Item(store_, e.key);
      return item && item->IsFolder();
    }();
    // A status-byte store's items come with the status in front.
    std::optional<std::uint8_t> status;
    // Works on a copy, since the original length is needed again below to recognise a change of
    // status alone.
    std::vector<BYTE> content = e.content;
    // Content 01 41 42 becomes status 1 and content 41 42. Empty content yields no status.
    if (s->statusByte && !folder && !content.empty()) {
      status = content.front();
      content.erase(content.begin());
    }
    if (creates) {
      // Counted before the rule is asked, so the first create is number 1 and creates that a rule
      // fails count too. The count runs on over later sessions.
      const std::uint32_t nth = ++creates_[store_];
      if (const auto r = RuleResult(c, "create", 0, nth)) {
        out.result = *r;
        return out;
      }
      PhoneItem item;
      item.parent = e.parent;
      item.mime = e.mime;
      item.content = std::move(content);
      item.status = status;
      std::uint32_t id = 0;
      out.result = PhoneResultOf(c.stores.Add(store_, std::move(item), Origin::ConML, &id));
      // The new id reaches the PC only when the result is 0; PutResults leaves the value out
      // otherwise.
      out.value = id;
      return out;
    }
    if (const auto r = RuleResult(c, "replace", e.key, 0)) {
      out.result = *r;
      return out;
    }
    // Read before the change, since its parent is compared with the entry's further down. A parent
    // of 0 in the entry leaves the item where it is.
    const auto current = c.stores.Item(store_, e.key);
    if (!current) {
      out.result = kNoSuchItem;
      return out;
    }
    HRESULT hr;
    // A lone status byte goes to SetStatus, because Replace would be given empty content for the
    // item. An entry with no bytes has no status and does go to Replace.
    if (status && content.empty() && e.content.size() == 1)
      hr = c.stores.SetStatus(store_, e.key, *status, Origin::ConML);  // only the flag changed
    else
      hr = c.stores.Replace(store_, e.key, std::move(content), std::nullopt, status, Origin::ConML);
    // The PC names the parent it has for the item; a different folder moves it there.
    if (SUCCEEDED(hr) && e.parent != current->parent && e.parent != 0)
      c.stores.Move(store_, e.key, e.parent, Origin::ConML);
    out.result = PhoneResultOf(hr);
    return out;
  }

  // A file written to the phone, maybe a batch file: kept in the file tree until a poll has
  // processed all of it.
  PhoneAnswer ReceiveFile(const PhoneRequest& request, PhoneContext& c) {
    PhoneAnswer a;
    std::u16string path;
    a.code = WriteRequestedFile(request, c, &path);
    // A new file at the same path must be parsed afresh; otherwise the next poll would go on with
    // the entries of the old one. A failed write leaves the running batch alone.
    if (SUCCEEDED(a.code)) batches_.erase(path);
    return a;
  }

  // Each poll processes up to itemsPerPoll more entries of the batch; `remaining` counts the
  // entries not processed yet. The file goes once every entry is done.
  PhoneAnswer Poll(bool creates, const std::u16string& path, PhoneContext& c) {
    // The file is read and parsed by its first poll; later polls go on from the parsed entries.
    auto it = batches_.find(path);
    if (it == batches_.end()) {
      const auto bytes = c.stores.GetFile(path);
      if (!bytes) {
        PhoneAnswer a;
        a.code = connectivity::CONN_E_NOT_FOUND;
        return a;
      }
      Batch b;
      b.creates = creates;
      const bool read = creates ? conml::ReadCreateBatch(*bytes, &b.entries)
                                : conml::ReadReplaceBatch(*bytes, &b.entries);
      // A malformed batch is removed before any entry is applied, and the poll is refused.
      if (!read) {
        c.stores.RemoveFile(path);
        return Refused();
      }
      it = batches_.emplace(path, std::move(b)).first;
    }
    Batch& b = it->second;
    // A batch begun as creates cannot be polled as replaces, or the reverse; the refusal leaves
    // its progress unchanged.
    if (b.creates != creates) return Refused();
    std::vector<ResultEntry> done;
    // With 25 entries and itemsPerPoll 10, three polls process 10, 10 and 5 and report 15, 5 and 0
    // remaining.
    const std::size_t stop =
        std::min<std::size_t>(b.entries.size(), b.next + c.profile.conml.itemsPerPoll);
    for (; b.next < stop; ++b.next) done.push_back(Apply(creates, b.entries[b.next], c));
    const auto remaining = static_cast<std::uint32_t>(b.entries.size() - b.next);
    // An empty batch ends here on its first poll. The erase invalidates b, so remaining is worked
    // out before it.
    if (remaining == 0) {
      batches_.erase(it);
      c.stores.RemoveFile(path);
    }
    return With(conml::PollAnswer(remaining, done, creates));
  }

  // What the PC listed and did not commit is carried to the next session; the anchor moves.
  PhoneAnswer Close(PhoneContext& c) {
    ConmlState state = c.stores.Conml(store_);
    // A session that closes without ListChanges keeps the old base, reset flag and carried ids, so
    // its successor still lists what is outstanding.
    if (listed_) {
      state.base = listedSeq_;
      state.reset = false;
      state.carried.clear();
      // If ids 5 and 9 were listed in lists 1 and 4 and only 5 was committed, carried becomes 9 in
      // list 4.
      for (const auto& [id, list] : listedIds_)
        if (committed_.count(id) == 0) state.carried[id] = list;
    }
    if (state.epoch.empty()) {
      // NowFileTime counts units of 100 ns, so dividing by 10000 gives milliseconds. The mask
      // keeps 24 bits, exactly six hex digits, which fit with the terminator. A store keeps its
      // epoch once it has one.
      char epoch[8];
      std::snprintf(epoch, sizeof epoch, "%06llx",
                    static_cast<unsigned long long>(platform::NowFileTime() / 10000) & 0xFFFFFF);
      state.epoch = epoch;
    }
    // Raised before the anchor is written, so that two closes in a row give different anchors.
    ++state.closes;
    char anchor[24];
    // Epoch 0a1b2c and close 7 give 0a1b2c00000007. The remainder keeps the number at eight
    // digits, starting over at 0 after 99999999.
    std::snprintf(anchor, sizeof anchor, "%s%08u", state.epoch.c_str(),
                  static_cast<unsigned>(state.closes % 100000000));
    state.anchor = anchor;
    c.stores.SetConml(store_, state);
    open_ = false;
    listed_ = false;
    listedIds_.clear();
    committed_.clear();
    batches_.clear();
    // The same anchor that the next Open of this store sends, here without any fields around it or
    // a terminator.
    return With(std::vector<BYTE>(state.anchor.begin(), state.anchor.end()));
  }

  std::mutex lock_;  // one session at a time; taken before the stores' own lock
  bool open_ = false;
  // Set by a successful Open and meaningful only while open_ is true.
  std::u16string store_;
  bool listed_ = false;
  // The stores' sequence number from just before the lists were built; Close makes it the new
  // base.
  std::uint64_t listedSeq_ = 0;
  // Id to list number, 1 to 5, for the latest ListChanges.
  std::map<std::uint32_t, int> listedIds_;
  std::set<std::uint32_t> committed_;
  std::vector<BYTE> cut_;
  // Offsets into cut_ where the pieces still to be sent begin, in ascending order; empty when
  // nothing is waiting.
  std::deque<std::size_t> cuts_;
  // Results of CreateItems and ReplaceItems, waiting for the matching response command or the next
  // open.
  std::vector<ResultEntry> createResponse_, replaceResponse_;
  std::map<std::u16string, Batch, NoCaseLess> batches_;
  // Store name and position in itemResults to the uses so far; reordering a store's rules would
  // shift the counts to other rules.
  std::map<std::pair<std::u16string, std::size_t>, std::uint32_t> ruleUses_;
  std::map<std::u16string, std::uint32_t> creates_;
};

}  // namespace

// The session lives inside the object, so all requests of a session have to reach the same
// handler; a second one would start with no store open.
std::shared_ptr<RequestHandler> MakeConmlHandler() { return std::make_shared<ConmlHandler>(); }

}  // namespace phone
