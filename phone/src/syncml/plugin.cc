// The plugin's entry points, in the form the engine's plugin interface declares them. Items
// travel through the one field "ITEMDATA" of raw datatypes, read and written through the
// engine's key callbacks, so they pass byte for byte.
#include "plugin.h"

#include <synthesis/engine_defs.h>
#include <synthesis/sync_dbapidef.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace phone::syncml {
namespace {

using sysync::appCharP;
using sysync::cAppCharP;
using sysync::CContext;
using sysync::CVersion;
using sysync::DB_Callback;
using sysync::KeyH;
using sysync::memSize;
using sysync::sInt32;
using sysync::TSyError;
using sysync::uInt32;

constexpr TSyError kOk = 0;
constexpr TSyError kNotFound = 404;
constexpr TSyError kFailed = 500;
constexpr char kItemField[] = "ITEMDATA";

// Guards the map and the counter only. Lookup hands out the raw pointer after the lock is
// released, so it does not protect the store itself while a session uses it.
std::mutex registryLock;
std::map<int, ItemStore*> registry;  // guarded by registryLock
// The last number handed out. Counting starts at 1, so 0, the default in ModuleContext, finds no
// store.
int lastInstance = 0;                // guarded by registryLock

ItemStore* Lookup(int instance) {
  std::lock_guard<std::mutex> hold(registryLock);
  auto it = registry.find(instance);
  return it == registry.end() ? nullptr : it->second;
}

// A copy the engine owns until it hands it back to DisposeObj.
appCharP Give(const std::string& text) {
  // The size plus one carries the closing zero along, so an empty text is still a one-byte block
  // and null means that memory ran out. It must be malloc, because the DisposeObj functions
  // release the block with free.
  auto* p = static_cast<appCharP>(std::malloc(text.size() + 1));
  if (p != nullptr) std::memcpy(p, text.c_str(), text.size() + 1);
  return p;
}

// The engine's handle for one loaded module. The instance stays 0 until Module_PluginParams reads
// it, so a datastore context can only be created after that.
struct ModuleContext {
  int instance = 0;
};

// The state of one open datastore: the store it works on and two cursors over snapshots, one for
// items and one for map rows. Nothing here is locked; only the calls into ItemStore are made for
// several threads. The store is not owned and has to outlive the context.
struct DatastoreContext {
  ItemStore* store = nullptr;
  std::string name;
  DB_Callback cb = nullptr;
  std::vector<ItemListing> listing;
  std::size_t next = 0;
  // Set by LoadAdminData and used by the calls for admin data and map rows, so LoadAdminData has
  // to come first on a context.
  std::string adminKey;
  std::vector<MapRow> maps;
  std::size_t nextMap = 0;
};

DatastoreContext* Ds(CContext c) { return reinterpret_cast<DatastoreContext*>(c); }

// Reads the field in two calls: the first passes no buffer and learns the size, the second fills a
// buffer of that size. For a field of 5 bytes, `size` becomes 5, `out` is 5 zero bytes, and the
// second call overwrites them. After an error `out` holds nothing usable.
TSyError GetItemData(DB_Callback cb, KeyH key, std::vector<BYTE>* out) {
  memSize size = 0;
  TSyError err = cb->ui.GetValue(cb, key, kItemField, sysync::VALTYPE_BUF, nullptr, 0, &size);
  // With no buffer to write to, "too small" and "truncated" are expected answers to the size
  // question, so only other errors end the read.
  if (err != kOk && err != sysync::LOCERR_BUFTOOSMALL && err != sysync::LOCERR_TRUNCATED)
    return err;
  out->assign(size, 0);
  // An empty item is valid and leaves `out` empty; there is nothing to fetch with a second call.
  if (size == 0) return kOk;
  memSize got = 0;
  err = cb->ui.GetValue(cb, key, kItemField, sysync::VALTYPE_BUF, out->data(), size, &got);
  if (err != kOk) return err;
  // Trims the buffer to what was really delivered, so no zero padding reaches the store if the
  // second answer is shorter than the first.
  out->resize(got);
  return kOk;
}

// The length goes along with the pointer, so zero bytes inside an item do not end it.
TSyError SetItemData(DB_Callback cb, KeyH key, const std::vector<BYTE>& data) {
  return cb->ui.SetValue(cb, key, kItemField, sysync::VALTYPE_BUF, data.data(),
                         static_cast<memSize>(data.size()));
}

// Building a std::string from null is undefined, so null becomes empty here. Callers rely on the
// meaning of empty: a null parent is the store's root, and a null token makes every item count as
// changed.
std::string Text(cAppCharP p) { return p == nullptr ? std::string() : std::string(p); }

}  // namespace

// The number is raised before use and not given back by UnregisterStore, so an old number finds
// nothing rather than a newer store. The registry does not own the store.
int RegisterStore(ItemStore* store) {
  std::lock_guard<std::mutex> hold(registryLock);
  registry[++lastInstance] = store;
  return lastInstance;
}

// Stops new lookups only. A DatastoreContext created earlier keeps its pointer, so the engine's
// contexts must be gone before the store is destroyed. An unknown number does nothing.
void UnregisterStore(int instance) {
  std::lock_guard<std::mutex> hold(registryLock);
  registry.erase(instance);
}

}  // namespace phone::syncml

using namespace phone::syncml;  // NOLINT: the entry points below are the engine's names.
using sysync::appCharP;
using sysync::cAppCharP;
using sysync::CContext;
using sysync::cItemID;
using sysync::cMapID;
using sysync::CVersion;
using sysync::DB_Callback;
using sysync::ItemID;
using sysync::KeyH;
using sysync::MapID;
using sysync::sInt32;
using sysync::TSyError;
using sysync::uInt32;

// Module_Version, for example, becomes OrbPhoneSyncML_Module_Version. The prefix has to stay equal
// to kPluginModule, and default visibility keeps the symbol findable in a program built with
// hidden symbols.
#define ORB_PLUGIN(name) __attribute__((visibility("default"))) OrbPhoneSyncML_##name

extern "C" {

TSyError ORB_PLUGIN(Module_CreateContext)(CContext* mContext, cAppCharP, cAppCharP, cAppCharP,
                                          DB_Callback) {
  *mContext = reinterpret_cast<CContext>(new (std::nothrow) ModuleContext);
  // The allocation does not throw, since no exception may pass into the engine through these C
  // entry points; a zero handle turns into status 500 instead.
  return *mContext == 0 ? 500 : 0;
}

CVersion ORB_PLUGIN(Module_Version)(CContext) { return sysync::VP_CurrentVersion; }

TSyError ORB_PLUGIN(Module_Capabilities)(CContext, appCharP* caps) {
  *caps = Give("ITEM_AS_KEY:yes\r\nDESCRIPTION:The simulated phone's stores\r\n");
  return *caps == nullptr ? 500 : 0;
}

TSyError ORB_PLUGIN(Module_PluginParams)(CContext mContext, cAppCharP params, CVersion) {
  const std::string text = params == nullptr ? "" : params;
  // The engine hands the parameters over as "name:value" lines.
  const auto at = text.find("instance:");
  if (at == std::string::npos) return 0;
  // For "instance:3" followed by a line end, the 9 skips the word and its colon, and atoi stops
  // behind the 3. Text that is no number gives 0, which CreateContext later answers with 404.
  reinterpret_cast<ModuleContext*>(mContext)->instance = std::atoi(text.c_str() + at + 9);
  return 0;
}

void ORB_PLUGIN(Module_DisposeObj)(CContext, void* memory) { std::free(memory); }

TSyError ORB_PLUGIN(Module_DeleteContext)(CContext mContext) {
  // The handle has to be cast back to the type it was created with, or delete would run on the
  // wrong type.
  delete reinterpret_cast<ModuleContext*>(mContext);
  return 0;
}

// The session part: the phone keeps no session state of its own and checks no login (the
// PC reaches it only over the cable, with no credentials in the protocol).
struct SessionContext {
  char unused = 0;  // a context must be a real object; C and C++ size empty ones differently
};

TSyError ORB_PLUGIN(Session_CreateContext)(CContext* sContext, cAppCharP, DB_Callback) {
  *sContext = reinterpret_cast<CContext>(new (std::nothrow) SessionContext);
  return *sContext == 0 ? 500 : 0;
}
TSyError ORB_PLUGIN(Session_AdaptItem)(CContext, appCharP*, appCharP*, appCharP*, uInt32) {
  return 0;
}
// Both outputs get an allocated empty text rather than null, which the engine hands back through
// Session_DisposeObj like any other.
TSyError ORB_PLUGIN(Session_CheckDevice)(CContext, cAppCharP, appCharP* sDevKey, appCharP* nonce) {
  *sDevKey = Give("");
  *nonce = Give("");
  return 0;
}
TSyError ORB_PLUGIN(Session_GetNonce)(CContext, appCharP* nonce) {
  *nonce = Give("");
  return 0;
}
TSyError ORB_PLUGIN(Session_SaveNonce)(CContext, cAppCharP) { return 0; }
TSyError ORB_PLUGIN(Session_SaveDeviceInfo)(CContext, cAppCharP) { return 0; }
TSyError ORB_PLUGIN(Session_GetDBTime)(CContext, appCharP*) { return 404; }
sInt32 ORB_PLUGIN(Session_PasswordMode)(CContext) { return sysync::Password_ClrText_IN; }
TSyError ORB_PLUGIN(Session_Login)(CContext, cAppCharP, appCharP* sPassword, appCharP* sUsrKey) {
  *sPassword = Give("");
  *sUsrKey = Give("");
  return 0;
}
TSyError ORB_PLUGIN(Session_Logout)(CContext) { return 0; }
void ORB_PLUGIN(Session_DisposeObj)(CContext, void* memory) { std::free(memory); }
void ORB_PLUGIN(Session_ThreadMayChangeNow)(CContext) {}
void ORB_PLUGIN(Session_DispItems)(CContext, bool, cAppCharP) {}
TSyError ORB_PLUGIN(Session_DeleteContext)(CContext sContext) {
  delete reinterpret_cast<SessionContext*>(sContext);
  return 0;
}

// Joins the engine's datastore to an ItemStore: the callback carries the module context, its
// instance number finds the store, and the context name must be one that store serves. Either one
// missing gives 404, before anything is allocated or `aContext` is written.
TSyError ORB_PLUGIN(CreateContext)(CContext* aContext, cAppCharP aContextName, DB_Callback aCB,
                                   cAppCharP, cAppCharP) {
  const auto* module = reinterpret_cast<ModuleContext*>(aCB->mContext);
  ItemStore* store = module == nullptr ? nullptr : Lookup(module->instance);
  const std::string name = aContextName == nullptr ? "" : aContextName;
  if (store == nullptr || !store->HasStore(name)) return 404;
  auto* ds = new (std::nothrow) DatastoreContext;
  if (ds == nullptr) return 500;
  ds->store = store;
  ds->name = name;
  ds->cb = aCB;
  *aContext = reinterpret_cast<CContext>(ds);
  return 0;
}

uInt32 ORB_PLUGIN(ContextSupport)(CContext, cAppCharP) { return 0; }
uInt32 ORB_PLUGIN(FilterSupport)(CContext, cAppCharP) { return 0; }
void ORB_PLUGIN(ThreadMayChangeNow)(CContext) {}
void ORB_PLUGIN(WriteLogData)(CContext, cAppCharP) {}
void ORB_PLUGIN(DispItems)(CContext, bool, cAppCharP) {}

TSyError ORB_PLUGIN(LoadAdminData)(CContext c, cAppCharP locDB, cAppCharP remDB,
                                   appCharP* adminData) {
  DatastoreContext* ds = Ds(c);
  // Stored before the lookup, because a first sync finds no admin data and leaves with 404, yet
  // SaveAdminData and the map calls still need the key. Local "notes" and remote "Notes" give
  // "notes|Notes".
  ds->adminKey = Text(locDB) + "|" + Text(remDB);
  auto admin = ds->store->LoadAdmin(ds->adminKey);
  if (!admin) return 404;
  *adminData = Give(*admin);
  return *adminData == nullptr ? 500 : 0;
}

TSyError ORB_PLUGIN(SaveAdminData)(CContext c, cAppCharP adminData) {
  DatastoreContext* ds = Ds(c);
  ds->store->SaveAdmin(ds->adminKey, Text(adminData));
  return 0;
}

bool ORB_PLUGIN(ReadNextMapItem)(CContext c, MapID mID, bool first) {
  DatastoreContext* ds = Ds(c);
  // `first` takes a fresh copy of the rows and rewinds, so map changes made during a walk do not
  // disturb the cursor. With two rows the calls return true, true and then false.
  if (first) {
    ds->maps = ds->store->Maps(ds->adminKey);
    ds->nextMap = 0;
  }
  if (ds->nextMap >= ds->maps.size()) return false;
  const MapRow& row = ds->maps[ds->nextMap++];
  // Both ids are separate allocations that pass to the engine; the row itself stays in the
  // snapshot.
  mID->localID = Give(row.localId);
  mID->remoteID = Give(row.remoteId);
  mID->flags = row.flags;
  mID->ident = row.ident;
  return true;
}

TSyError ORB_PLUGIN(InsertMapItem)(CContext c, cMapID mID) {
  DatastoreContext* ds = Ds(c);
  ds->store->PutMap(ds->adminKey, {Text(mID->localID), Text(mID->remoteID), mID->flags, mID->ident});
  return 0;
}

TSyError ORB_PLUGIN(UpdateMapItem)(CContext c, cMapID mID) {
  DatastoreContext* ds = Ds(c);
  // The same call as for an insert, since PutMap covers both cases; a row the engine believes to
  // exist needs no check here.
  ds->store->PutMap(ds->adminKey, {Text(mID->localID), Text(mID->remoteID), mID->flags, mID->ident});
  return 0;
}

TSyError ORB_PLUGIN(DeleteMapItem)(CContext c, cMapID mID) {
  DatastoreContext* ds = Ds(c);
  ds->store->DeleteMap(ds->adminKey, {Text(mID->localID), Text(mID->remoteID), mID->flags, mID->ident});
  return 0;
}

TSyError ORB_PLUGIN(StartDataRead)(CContext c, cAppCharP lastToken, cAppCharP) {
  DatastoreContext* ds = Ds(c);
  // A snapshot: items added after this call are not part of the walk.
  ds->listing = ds->store->List(ds->name, Text(lastToken));
  ds->next = 0;
  return 0;
}

// Only the ids and whether each changed: the engine reads an item's data (ReadItemAsKey) when
// it sends the item, so a store's items are not all held in the engine's sync set at once,
// and a run with nothing changed copies no data. An item the phone's user deletes after the
// listing answers 404 there, which the engine takes as gone.
TSyError ORB_PLUGIN(ReadNextItemAsKey)(CContext c, ItemID aID, KeyH, sInt32* aStatus, bool) {
  DatastoreContext* ds = Ds(c);
  // The end of the list is no error. The call still returns 0, and only `aStatus` tells an item
  // from the end.
  if (ds->next < ds->listing.size()) {
    const ItemListing& entry = ds->listing[ds->next++];
    aID->item = Give(entry.luid);
    aID->parent = Give(entry.parent);
    *aStatus = entry.changed ? sysync::ReadNextItem_Changed : sysync::ReadNextItem_Unchanged;
    return 0;
  }
  *aStatus = sysync::ReadNextItem_EOF;
  return 0;
}

TSyError ORB_PLUGIN(ReadItemAsKey)(CContext c, cItemID aID, KeyH aItemKey) {
  DatastoreContext* ds = Ds(c);
  // Reads the live store, not the listing, so an item replaced since StartDataRead is sent with
  // its newer content.
  auto data = ds->store->Read(ds->name, Text(aID->item));
  if (!data) return kNotFound;
  return SetItemData(ds->cb, aItemKey, *data);
}

TSyError ORB_PLUGIN(EndDataRead)(CContext c) {
  // With the listing empty, a further ReadNextItemAsKey reports the end until StartDataRead runs
  // again.
  Ds(c)->listing.clear();
  return 0;
}

// There is no transaction to open: each insert, replace, move or delete takes effect in the store
// when it is called.
TSyError ORB_PLUGIN(StartDataWrite)(CContext) { return 0; }

TSyError ORB_PLUGIN(InsertItemAsKey)(CContext c, KeyH aItemKey, ItemID aID) {
  DatastoreContext* ds = Ds(c);
  std::vector<BYTE> data;
  if (GetItemData(ds->cb, aItemKey, &data) != 0) return kFailed;
  std::string luid;
  const std::uint32_t refused =
      ds->store->Insert(ds->name, Text(aID->parent), std::move(data), &luid);
  // The store's refusal goes to the engine unchanged, so a failure rule with status 420 arrives as
  // 420. The new id is set only on success.
  if (refused != 0) return static_cast<TSyError>(refused);
  aID->item = Give(luid);
  return 0;
}

TSyError ORB_PLUGIN(UpdateItemAsKey)(CContext c, KeyH aItemKey, cItemID aID, ItemID updID) {
  DatastoreContext* ds = Ds(c);
  std::vector<BYTE> data;
  // The data is fetched before the store is touched, so a failed read leaves the old item in
  // place.
  if (GetItemData(ds->cb, aItemKey, &data) != 0) return kFailed;
  if (updID != nullptr) updID->item = nullptr;  // the item keeps its id
  return static_cast<TSyError>(ds->store->Replace(ds->name, Text(aID->item), std::move(data)));
}

TSyError ORB_PLUGIN(MoveItem)(CContext c, cItemID aID, cAppCharP newParID) {
  DatastoreContext* ds = Ds(c);
  // A null new parent becomes the empty text and moves the item to the root.
  return static_cast<TSyError>(ds->store->Move(ds->name, Text(aID->item), Text(newParID)));
}

TSyError ORB_PLUGIN(DeleteItem)(CContext c, cItemID aID) {
  DatastoreContext* ds = Ds(c);
  return static_cast<TSyError>(ds->store->Remove(ds->name, Text(aID->item)));
}

TSyError ORB_PLUGIN(EndDataWrite)(CContext c, bool, appCharP* newToken) {
  *newToken = Give(Ds(c)->store->Token(Ds(c)->name));
  return *newToken == nullptr ? 500 : 0;
}

// The text forms of the item calls, blobs and the rest: the engine connects them all, and
// uses the key forms (ITEM_AS_KEY) and text admin data this plugin asks for.
TSyError ORB_PLUGIN(LoadAdminDataAsKey)(CContext, cAppCharP, cAppCharP, KeyH) { return 501; }
TSyError ORB_PLUGIN(SaveAdminDataAsKey)(CContext, KeyH) { return 501; }
TSyError ORB_PLUGIN(ReadNextItem)(CContext, ItemID, appCharP*, sInt32* aStatus, bool) {
  *aStatus = sysync::ReadNextItem_EOF;
  return 501;
}
TSyError ORB_PLUGIN(ReadItem)(CContext, cItemID, appCharP*) { return 501; }
TSyError ORB_PLUGIN(InsertItem)(CContext, cAppCharP, ItemID) { return 501; }
TSyError ORB_PLUGIN(UpdateItem)(CContext, cAppCharP, cItemID, ItemID) { return 501; }
TSyError ORB_PLUGIN(ReadBlob)(CContext, cItemID, cAppCharP, sysync::appPointer*, sysync::memSize*,
                              sysync::memSize*, bool, bool*) {
  return 404;
}
TSyError ORB_PLUGIN(WriteBlob)(CContext, cItemID, cAppCharP, sysync::appPointer, sysync::memSize,
                               sysync::memSize, bool, bool) {
  return 501;
}
// WriteBlob refuses every blob, so there is none to delete and success is the true answer.
TSyError ORB_PLUGIN(DeleteBlob)(CContext, cItemID, cAppCharP) { return 0; }
// InsertItemAsKey already returned the final id, so nothing is left to settle here.
TSyError ORB_PLUGIN(FinalizeLocalID)(CContext, cItemID, ItemID) { return 0; }
TSyError ORB_PLUGIN(DeleteSyncSet)(CContext) { return 501; }

TSyError ORB_PLUGIN(AdaptItem)(CContext, appCharP*, appCharP*, appCharP*, uInt32) { return 0; }

void ORB_PLUGIN(DisposeObj)(CContext, void* memory) { std::free(memory); }

TSyError ORB_PLUGIN(DeleteContext)(CContext c) {
  // Frees the snapshots with the context; the ItemStore stays, as other contexts may use it.
  delete Ds(c);
  return 0;
}

}  // extern "C"
