// The simulated Base Filtering Engine: internal model shared by the wfp_*.cpp
// files. Not part of the Windows API.
//
// One engine per simulated machine, shared by every process started against
// it. The committed state lives in <machine>/machine/wfp/: a snapshot
// (store.bin) and a log of the commits since (store.log), one entry per
// commit holding only what it changed. A commit appends its entry; once the
// log outgrows the snapshot, a commit writes a new snapshot (write and
// rename) and starts an empty log. An entry cut short by a writer that died
// is not committed and is cut off by the next writer. Writers are
// serialised by flock on wfp/txn.lock, held from the start of a transaction
// to its commit or abort, so a competing writer waits (up to the session's
// transaction wait) and readers never block: they read what was committed.
// A small shared-memory page (wfp/shared.bin) carries the committed
// generation, so a reader reads the log's new entries only after a commit,
// and the machine-wide fault switches. A process that holds no copy of the
// state reads outside a transaction through a view of the files
// (wfp_view.cpp): an index of where each filter's record lies, records
// decoded as calls need them, as the state is the kernel's on Windows. Filter changes and net events are
// appended to journals (wfp/journal/) that subscriber threads of any
// process follow.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/base/handles.h"
#include "platform/machine/machine.h"
#include "platform/wfp/wfp_cow_map.h"
#include "platform/wfp/win_fwp.h"
#include "platform/security/win_security.h"

namespace winsim::wfp {

using Bytes = std::vector<uint8_t>;

// Bytes that many objects may hold at once and nobody changes in place: a
// policy's thousands of filters share one security descriptor instead of a
// copy each. A new value is assigned whole.
class SharedBytes {
public:
    SharedBytes() = default;
    SharedBytes(Bytes bytes)
        : p_(bytes.empty() ? nullptr : std::make_shared<const Bytes>(std::move(bytes))) {}
    SharedBytes(const uint8_t* data, size_t size) : SharedBytes(Bytes(data, data + size)) {}
    // The process's one copy of these bytes while any object holds them: a
    // program's id repeats in each of its filters and in the policy that
    // replaces them.
    static SharedBytes Pooled(Bytes bytes);
    // The same, looked up before a copy is made: one is made only for
    // bytes the process holds nowhere yet.
    static SharedBytes Pooled(const uint8_t* data, size_t size);
    const Bytes& get() const { return p_ ? *p_ : Empty(); }
    operator const Bytes&() const { return get(); }
    const uint8_t* data() const { return get().data(); }
    size_t size() const { return get().size(); }
    uint8_t operator[](size_t i) const { return get()[i]; }
    bool empty() const { return !p_; }
    bool Holds(const uint8_t* data, size_t size) const {
        return p_ && p_->size() == size && std::memcmp(p_->data(), data, size) == 0;
    }
    friend bool operator==(const SharedBytes& a, const SharedBytes& b) { return a.p_ == b.p_ || a.get() == b.get(); }
    friend bool operator==(const SharedBytes& a, const Bytes& b) { return a.get() == b; }

private:
    static const Bytes& Empty() {
        static const Bytes empty;
        return empty;
    }
    std::shared_ptr<const Bytes> p_;
};

struct GuidLess {
    // Inline: every table of the model keyed by GUID compares with it.
    bool operator()(const GUID& a, const GUID& b) const {
        if (a.Data1 != b.Data1) return a.Data1 < b.Data1;
        if (a.Data2 != b.Data2) return a.Data2 < b.Data2;
        if (a.Data3 != b.Data3) return a.Data3 < b.Data3;
        return std::memcmp(a.Data4, b.Data4, 8) < 0;
    }
};
bool IsZero(const GUID& g);
GUID NewGuid();
std::wstring GuidText(const GUID& g);
bool ParseGuid(const std::wstring& text, GUID& g);

// ---- the model -----------------------------------------------------------

// One FWP_VALUE0 or FWP_CONDITION_VALUE0, owning what the original pointed to.
struct ValueApart;
struct Value {
    uint32_t type = FWP_EMPTY;
    uint64_t num = 0;   // integers, and the bits of float and double
    SharedBytes bytes;  // arrays, blobs, SIDs, descriptors, v4 (addr, mask), v6 (16 + prefix)

    const std::wstring& Text() const;         // unicode strings
    const std::vector<Value>& Range() const;  // low, high; empty when not a range
    void SetText(std::wstring text);
    void SetRange(Value low, Value high);

private:
    // Strings and ranges are rare in a policy: kept apart, and never changed
    // once set, they leave the values of thousands of filters small.
    std::shared_ptr<const ValueApart> apart_;
};

struct ValueApart {
    std::wstring text;
    std::vector<Value> range;
};

inline const std::wstring& Value::Text() const {
    static const std::wstring none;
    return apart_ ? apart_->text : none;
}
inline const std::vector<Value>& Value::Range() const {
    static const std::vector<Value> none;
    return apart_ ? apart_->range : none;
}
inline void Value::SetText(std::wstring text) {
    auto apart = std::make_shared<ValueApart>();
    apart->text = std::move(text);
    apart_ = std::move(apart);
}
inline void Value::SetRange(Value low, Value high) {
    auto apart = std::make_shared<ValueApart>();
    apart->range.reserve(2);
    apart->range.push_back(std::move(low));
    apart->range.push_back(std::move(high));
    apart_ = std::move(apart);
}

// Values equal in every field, the parts kept apart included.
inline bool SameValue(const Value& a, const Value& b) {
    if (a.type != b.type || a.num != b.num || a.bytes != b.bytes || a.Text() != b.Text() ||
        a.Range().size() != b.Range().size())
        return false;
    for (size_t i = 0; i < a.Range().size(); ++i)
        if (!SameValue(a.Range()[i], b.Range()[i])) return false;
    return true;
}

struct Condition {
    GUID field{};
    uint32_t match = 0;
    Value value;
};

// Text that many objects repeat, held once: every filter of a policy has the
// same description, and a policy added again repeats the names of the one
// it replaces. Equal texts share one copy while any object holds it; a new
// value is assigned whole.
class SharedText {
public:
    SharedText() = default;
    SharedText(std::wstring text) : p_(Intern(std::move(text))) {}
    SharedText(const wchar_t* text) : p_(Intern(std::wstring_view(text))) {}
    const std::wstring& get() const { return p_ ? *p_ : Empty(); }
    operator const std::wstring&() const { return get(); }
    bool empty() const { return !p_; }
    size_t size() const { return get().size(); }
    const wchar_t* c_str() const { return get().c_str(); }
    friend bool operator==(const SharedText& a, const SharedText& b) { return a.p_ == b.p_ || a.get() == b.get(); }
    friend bool operator==(const SharedText& a, const std::wstring& b) { return a.get() == b; }

private:
    static const std::wstring& Empty() {
        static const std::wstring empty;
        return empty;
    }
    // The pool's copy of the text; null for an empty one.
    static std::shared_ptr<const std::wstring> Intern(std::wstring text);
    static std::shared_ptr<const std::wstring> Intern(std::wstring_view text);
    std::shared_ptr<const std::wstring> p_;
};

struct DisplayData {
    bool hasName = false, hasDescription = false;
    SharedText name, description;
};

struct Provider {
    GUID key{};
    DisplayData display;
    uint32_t flags = 0;
    Bytes data;
    bool hasServiceName = false;
    std::wstring serviceName;
    SharedBytes sd;  // self-relative
    GUID owner{};  // the dynamic session that owns it, zero when none
    bool seeded = false;  // the firewall service's: made from its policy on load, never stored
};

struct SubLayer {
    GUID key{};
    DisplayData display;
    uint32_t flags = 0;
    bool hasProvider = false;
    GUID provider{};
    Bytes data;
    uint16_t weight = 0;
    SharedBytes sd;
    GUID owner{};
    bool builtin = false;
    bool seeded = false;
};

// All of a filter but its key and id, never changed once made: a filter
// added with the content of one deleted in the same transaction (a policy
// replaced whole) shares it, so the transaction's state holds the two
// filters' content once.
struct FilterBody {
    DisplayData display;
    uint32_t flags = 0;
    bool hasProvider = false;
    GUID provider{};
    Bytes data;
    GUID layer{}, sublayer{};
    Value weight;
    std::vector<Condition> conditions;
    uint32_t actionType = 0;
    GUID actionKey{};
    uint8_t context[16] = {};  // rawContext or providerContextKey, as given
    uint64_t effectiveWeight = 0;
    SharedBytes sd;
    GUID owner{};
    bool seeded = false;
};
using FilterBodyPtr = std::shared_ptr<const FilterBody>;
// Everything a reader can see of a filter but its key and id.
bool SameBody(const FilterBody& a, const FilterBody& b);

struct Filter {
    GUID key{};
    uint64_t id = 0;
    FilterBodyPtr body;
};
using FilterPtr = std::shared_ptr<const Filter>;
// A filter of its own body, filled by `fill` before it is shared.
template <class Fill>
std::shared_ptr<Filter> MakeFilter(const GUID& key, uint64_t id, Fill&& fill) {
    auto body = std::make_shared<FilterBody>();
    fill(*body);
    auto f = std::make_shared<Filter>();
    f->key = key;
    f->id = id;
    f->body = std::move(body);
    return f;
}

struct Store {
    uint64_t generation = 0;
    std::map<GUID, Provider, GuidLess> providers;
    std::map<GUID, SubLayer, GuidLess> sublayers;
    // Shared with the copies a transaction makes until it changes them.
    CowMap<uint64_t, FilterPtr> filters;         // by id, the order of enumeration
    CowMap<GUID, uint64_t, GuidLess> filterIds;  // key -> id
    std::map<uint32_t, uint32_t> options;          // engine options
    uint64_t maxFilterId = 0;
    // The firewall's objects were made again from its policy files: every
    // process makes its own again, as the files may have changed before
    // this state was read.
    bool reseeded = false;

    const Filter* FindFilter(const GUID& key) const;
};

// The built-in layers this engine classifies.
struct LayerInfo {
    GUID key;
    const wchar_t* name;
    const wchar_t* description;
    uint16_t id;
    bool v6;
    bool inbound;
};
const LayerInfo* FindLayer(const GUID& key);
const LayerInfo* LayerFor(bool inbound, bool v6);
const std::vector<LayerInfo>& Layers();
// The fields a condition may name in these layers, with their data type.
struct FieldInfo {
    GUID key;
    FWPM_FIELD_TYPE type;
    FWP_DATA_TYPE v4Type, v6Type;
};
const std::vector<FieldInfo>& Fields();
const FieldInfo* FindField(const GUID& key);


// ---- the committed state as read outside a transaction -------------------

// The state files a view was read from, kept open: a compaction that
// replaces them meanwhile leaves the view's records where they were.
struct StoreFiles {
    int snapshot = -1, log = -1;
    bool wideText = false;  // a snapshot written by an older build
    StoreFiles() = default;
    StoreFiles(const StoreFiles&) = delete;
    StoreFiles& operator=(const StoreFiles&) = delete;
    ~StoreFiles();
};

// Where a filter of a view lies: its record in one of the files, or one of
// the firewall's objects made in memory.
struct FilterSlot {
    enum Source : uint8_t { kSnapshot, kLog, kSeeded, kGone };
    uint64_t id = 0;
    uint64_t at = 0;  // offset of its record; for a seeded filter, its index in `seeded`
    // The id its record holds: another filter's, deleted since, when this
    // one was added with that one's content (its key is then its own too).
    uint64_t recordId = 0;
    uint32_t size = 0;
    Source source = kSnapshot;
    GUID key{};
};

// What an enumeration's template and access check look at, read from a
// record without decoding the rest of it.
struct FilterFacts {
    uint32_t flags = 0;
    bool hasProvider = false;
    GUID provider{}, layer{};
    uint32_t actionType = 0;
    uint64_t effectiveWeight = 0;
    Bytes sd;
};

// Reads records of a view through one small buffer that reads ahead, so
// records that follow each other cost one read.
class RecordReader {
public:
    // The record's bytes, valid until the next call; null when unreadable.
    const uint8_t* At(int fd, uint64_t at, uint32_t size);

private:
    int fd_ = -1;
    uint64_t start_ = 0;
    size_t length_ = 0;
    Bytes buffer_;
};

// The committed state as a process that holds no copy of it reads it: the
// few providers, sublayers and options decoded, the filters as an index of
// where their records lie, each decoded when a call needs it. The memory it
// takes grows with the number of filters by a few dozen bytes each.
class CommittedView {
public:
    Store objects;  // generation, options, providers and sublayers; no filters
    std::vector<FilterSlot> filters;                   // by id, the order of enumeration
    std::vector<std::pair<GUID, uint64_t>> filterIds;  // key -> id, by key
    std::vector<FilterPtr> seeded;
    std::shared_ptr<const StoreFiles> files;

    uint64_t Generation() const { return objects.generation; }
    const FilterSlot* ById(uint64_t id) const;
    const FilterSlot* ByKey(const GUID& key) const;
    // Null when the record cannot be read.
    FilterPtr Decode(const FilterSlot& slot, RecordReader& reader) const;
    bool Facts(const FilterSlot& slot, RecordReader& reader, FilterFacts& facts) const;
};
// Reads the view of the state files in `dir` as Engine::Load reads the whole
// state, in pieces of bounded size.
bool BuildView(const std::string& dir, const std::string& root, CommittedView& view, DWORD& error);
// The size the view's file buffer starts with (tests: a tiny one makes
// every record straddle the buffer's end).
void SetViewBufferForTesting(size_t bytes);
// The whole state read from the files in pieces of bounded size, by the
// readers that DeserializeStore and ApplyStoreChanges run over bytes in
// memory: the snapshot (`size`: the file's), and the log's whole entries
// from `from` on (`end`: where the last whole one ends; 1 read, 0 not the
// very next generation when catching up, -1 damaged).
bool ReadSnapshotFile(int fd, Store& store, const std::string& root, uint64_t& size);
int ReadLogFile(int fd, uint64_t from, Store& store, bool catchingUp, const std::string& root, uint64_t& end);
// Store reads counted by the engine's statistics.
void CountStoreRead(uint64_t bytes, bool newRead);

// What a read outside a transaction sees: the whole state where the process
// holds it (or in a transaction), else a view of the files.
struct Reading {
    const Store* store = nullptr;
    std::shared_ptr<const Store> held;
    std::shared_ptr<const CommittedView> view;
    const Store& Objects() const { return store ? *store : view->objects; }
    // Null when there is none; `error` set when its record cannot be read.
    FilterPtr FilterByKey(const GUID& key, DWORD& error) const;
    FilterPtr FilterById(uint64_t id, DWORD& error) const;
};

// ---- the machine's engine ------------------------------------------------

struct Fault {
    std::atomic<uint32_t> code;
    std::atomic<int32_t> remaining;  // -1: always
};

// The shared page of the machine (all zero when new).
struct SharedPage {
    std::atomic<uint64_t> generation;
    std::atomic<uint64_t> nextFilterId;
    std::atomic<uint64_t> sessionEpoch;  // sessions opened before a raise are lost
    std::atomic<uint32_t> lostCode;
    Fault engineOpen, begin, commit, subscribe;
    std::atomic<uint32_t> netEventSubscribe4Missing;
    std::atomic<uint32_t> filterAddCode;
    std::atomic<int32_t> filterAddSkip;
    std::atomic<uint32_t> filterAddNameLength;
    char16_t filterAddName[256];
    // Added last, so the page of a machine made by an older build only grows.
    std::atomic<uint32_t> filterEnumCode;
    std::atomic<int32_t> filterEnumSkip;
    std::atomic<uint32_t> filterDeleteCode;
    std::atomic<int32_t> filterDeleteSkip;
    Fault netEventSubscribe, setOption;
};

// One filter added or deleted by a commit, as the filters' journal tells
// it. A policy replaced whole is tens of thousands of them, held until the
// commit: the filter itself (which the committed state or the transaction
// holds anyway) stands for its key, id, layer and provider.
struct FilterChange {
    FilterPtr filter;
    uint32_t type = 0;        // FWPM_CHANGE_ADD or FWPM_CHANGE_DELETE
    bool bySession = false;  // made by the committing session; else the engine's own
};
// In blocks of a fixed size rather than one array that doubles: a
// replaced policy's changes take their own size, with no copy of them all
// made as the list grows.
using FilterChanges = std::deque<FilterChange>;
// The same as a subscriber reads it from the journal.
struct JournaledChange {
    uint32_t type = 0;
    GUID key{};
    uint64_t id = 0;
    GUID layer{};
    bool hasProvider = false;
    GUID provider{};
    GUID session{};  // the session that made the change; zero for the engine's own
};

// Which snapshot file a state was read from (all zero: none).
struct SnapshotStamp {
    uint64_t dev = 0, ino = 0, size = 0;
    int64_t mtime = 0;
    void Take(int fd);
    static SnapshotStamp Of(const std::string& path);
    bool operator==(const SnapshotStamp&) const = default;
};

class Engine {
public:
    // The engine of the current machine (MachineRoot()).
    static Engine& Current();

    explicit Engine(const std::string& root);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;
    const std::string& Dir() const { return dir_; }
    SharedPage& Page() { return *page_; }

    // The last committed state; an error only when the state files are
    // unreadable. `exact` (writers, under the writer lock) also takes in
    // what the files hold beyond what the shared page announced.
    std::shared_ptr<const Store> Committed(DWORD* error = nullptr, bool exact = false);
    // What a read outside a transaction reads: the whole committed state
    // when this process holds it, else a view of the files.
    bool Readable(Reading& reading, DWORD& error);
    // Whether this process holds the whole committed state (tests).
    bool HoldsWholeState();
    // A subscription of this process starts or ends. A process that follows
    // the engine (a service guarding its filters) lives with it: it keeps the
    // state it read between uses, as Windows' engine keeps its own, and takes
    // in other processes' commits from the log when it is next called.
    void Follow(bool start);

    // Takes the machine's writer lock, waiting up to `timeoutMs` (INFINITE
    // waits for ever); -1 with FWP_E_TIMEOUT set in `error` on time-out.
    int LockWriter(uint32_t timeoutMs, DWORD& error);
    void UnlockWriter(int fd);
    // Writes `store`, made from the committed state `base`, as the new
    // committed state (writer lock held) and journals the filter changes,
    // those marked as the session's under `session`. The store is moved
    // into the cache of the committed state: the caller's copy is left
    // empty.
    DWORD Publish(const Store& base, Store& store, const FilterChanges& changes,
                  const GUID& session = GUID{});

    uint64_t NextFilterId(const Store& store);

    std::string JournalDir() const { return dir_ + "/journal"; }

private:
    std::shared_ptr<const Store> CommittedLocked(DWORD* error, bool exact);
    bool Load(std::shared_ptr<Store>& out, DWORD& error);
    // Applies the log's entries past the cached state to it; false when
    // the whole state must be read again.
    bool CatchUp(DWORD& error);
    // Another process folded the log into a new snapshot: one made from the
    // state held here is taken up with the log that follows it instead of
    // reading the whole state again (a process that classifies connections
    // folds what the service just committed once it idles). False when the
    // snapshot holds another state.
    bool TakeUpFolded();
    // Applies the log's whole entries past logEnd_; when catching up, only
    // an unbroken run of generations (false otherwise, nothing taken).
    bool ReadLog(Store& store, bool catchingUp, DWORD& error);
    // Appends what `store` changed from `base`, the state on disk; false
    // when the log cannot take it and a snapshot is due instead.
    bool Append(const Store& base, const Store& store, bool& unchanged, uint64_t& written);
    bool Compact(const Store& store, uint64_t& written);
    void CloseLog();
    // Made to hold the cached state; wakes the thread that lets it go.
    void Used();
    void ReleaseWhenIdle();
    // Under cacheMutex_: folds a long log into a new snapshot before the
    // cached state is let go.
    void FoldLogBeforeRelease();
    std::string root_, dir_;
    SharedPage* page_ = nullptr;
    std::mutex cacheMutex_;
    std::shared_ptr<const Store> cache_;
    // The view read while no whole state was held, and the page's
    // generation when the files were found to hold less.
    std::shared_ptr<const CommittedView> view_;
    uint64_t viewSettled_ = 0;
    // The log as this process last read or wrote it: its file, and where
    // its last whole entry ends.
    int logFd_ = -1;
    uint64_t logDev_ = 0, logIno_ = 0, logEnd_ = 0;
    uint64_t snapshotBytes_ = 0;
    SnapshotStamp snapshotStamp_;
    // The generation of the state the file holds as far as read.
    uint64_t diskGeneration_ = 0;
    // The page's generation when the files were found to hold less.
    uint64_t settled_ = 0;
    // The cached state is let go once the process has not used it for a
    // while, as the engine's state lives outside its clients.
    std::atomic<int64_t> lastUse_{0};
    bool releasing_ = false;
    // Set by the destructor: the releasing thread ends at its next wake.
    std::atomic<bool> closing_{false};
    // Subscriptions this process holds (under cacheMutex_).
    int followers_ = 0;
};


// Serialisation of the store (for the state file).
Bytes SerializeStore(const Store& store);
bool DeserializeStore(const uint8_t* data, size_t size, Store& store);
// One commit as an entry of the change log: what `after` changed from
// `before`; false when nothing did.
// The entry starts `headroom` bytes into `out`.
bool EncodeStoreChanges(const Store& before, const Store& after, Bytes& out, size_t headroom = 0);
bool ApplyStoreChanges(const uint8_t* data, size_t size, Store& store, const std::string& root);
void AddBuiltins(Store& store);
// The Windows Defender Firewall's objects, made from the machine's firewall
// policy (sim_firewall.h) whenever the store is loaded.
void AddFirewallObjects(Store& store, const std::string& root);
void RemoveFirewallObjects(Store& store);

// ---- journals ------------------------------------------------------------

// Appends whole records (each a length and its bytes) to <dir>/<name>.<n>,
// starting a new file past a size limit. Safe across processes.
bool JournalAppend(const std::string& dir, const std::string& name, const std::vector<Bytes>& records);
// The same for records already framed, each its length and its bytes.
bool JournalAppendFramed(const std::string& dir, const std::string& name, const Bytes& framed);

// The most records one wait of a follower hands out: a replaced policy is
// tens of thousands of them, each a block of its own, megabytes if all were
// held at once; the rest wait in the journal for the next call.
inline constexpr size_t kJournalBatch = 512;

// Follows a journal from its end at the time it is opened.
class JournalFollower {
public:
    JournalFollower(std::string dir, std::string name);
    ~JournalFollower();
    bool Open();
    // Waits until records arrive, Stop() is called or `timeoutMs` passes;
    // returns the complete records read so far (maybe none), at most
    // kJournalBatch, in order.
    std::vector<Bytes> Wait(int timeoutMs);
    void Stop();
    bool Stopped() const { return stopped_; }

private:
    void ReadAvailable(std::vector<Bytes>& out);
    bool SwitchToNext();
    std::string dir_, name_;
    uint64_t current_ = 0;
    int fd_ = -1, inotify_ = -1, wake_ = -1;
    Bytes pending_;
    std::atomic<bool> stopped_{false};
};

// Appends the changes to the filters' journal as framed records.
bool JournalAppendFilterChanges(const std::string& dir, const FilterChanges& changes, const GUID& session);

// One net event as journaled.
struct NetEventRecord {
    uint32_t type = FWPM_NET_EVENT_TYPE_CLASSIFY_DROP;
    uint64_t timeStamp = 0;
    uint32_t flags = 0;
    uint32_t ipVersion = FWP_IP_VERSION_V4;
    uint8_t protocol = 0;
    uint8_t local[16] = {}, remote[16] = {};  // IPv4: the host-order number in the first four bytes
    uint16_t localPort = 0, remotePort = 0;
    Bytes appId, userId, packageSid;
    uint64_t filterId = 0;
    uint16_t layerId = 0;
    uint32_t direction = FWP_DIRECTION_OUTBOUND;
    bool loopback = false;
};
Bytes EncodeNetEvent(const NetEventRecord& e);
bool DecodeNetEvent(const Bytes& r, NetEventRecord& e);
void EmitNetEvent(Engine& engine, const NetEventRecord& e);

// ---- sessions --------------------------------------------------------------

class Session : public KObject {
public:
    Engine* engine = nullptr;
    GUID key{};
    std::wstring name, description;
    uint32_t flags = 0;
    uint32_t txnTimeout = 0;
    Identity identity;
    std::vector<TokenSid> sids;
    uint64_t epoch = 0;
    mutable std::atomic<uint32_t> lostCode{0};
    int sessionLockFd = -1;  // dynamic sessions: held while the session lives

    std::recursive_mutex mutex;
    bool closed = false;
    bool inTxn = false, readOnly = false;
    int writerFd = -1;
    std::unique_ptr<Store> working;
    std::shared_ptr<const Store> base;      // what `working` was made from
    std::shared_ptr<const Store> snapshot;  // read-only transactions
    FilterChanges changes;
    // The filters the transaction deleted, in order, as their places in
    // `changes` (which holds them), and the first one an added filter may
    // still repeat.
    std::vector<uint32_t> deleted;
    size_t nextDeleted = 0;
    bool dirty = false;
    std::vector<HANDLE> subscriptions;

    // The last access check and the last descriptor made for a new object:
    // a policy's filters mostly share one descriptor, so the same check and
    // the same completion repeat for thousands of them in a row.
    struct Repeated {
        std::mutex mutex;
        Bytes checkedSd;
        ACCESS_MASK checkedRights = 0;
        bool granted = false, checked = false;
        Bytes givenSd;
        SharedBytes madeSd;
        bool made = false;
        // The engine's own descriptor never changes: its answers by rights.
        std::vector<std::pair<ACCESS_MASK, bool>> engineChecks;
    };
    mutable Repeated repeated;

    bool Dynamic() const { return (flags & FWPM_SESSION_FLAG_DYNAMIC) != 0; }
};

// A subscription: a thread of its own that follows a journal and hands each
// record to `deliver` while the session lives.
class Subscription : public KObject {
public:
    enum Kind { FilterChanges, NetEvents };
    Subscription(Kind kind, std::weak_ptr<Session> session, std::unique_ptr<JournalFollower> follower,
                 std::function<void(const Bytes&)> deliver);
    ~Subscription() override;
    // The thread holds `self`, so a subscription ended from its own callback
    // lives until that callback has returned.
    void Start(std::shared_ptr<Subscription> self);
    // Returns once no callback runs any more (at once on the callback's own thread).
    void Stop();
    const Kind kind;
    const std::weak_ptr<Session> session;

private:
    void Run();
    std::unique_ptr<JournalFollower> follower_;
    std::function<void(const Bytes&)> deliver_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
};

// Registers a started subscription with its session and hands out its handle.
HANDLE AddSubscription(Session& s, std::shared_ptr<Subscription> subscription);
// Ends a subscription of the session; ERROR_INVALID_HANDLE when the handle
// is not one of the session's subscriptions of that kind.
DWORD EndSubscription(Session& s, HANDLE handle, Subscription::Kind kind);
bool SessionLost(const Session& s);

// Locks the session behind a handle; error set when the handle is unknown,
// closed or lost.
class SessionRef {
public:
    explicit SessionRef(HANDLE h);
    Session* operator->() { return session_.get(); }
    Session& operator*() { return *session_; }
    DWORD Error() const { return error_; }
    std::shared_ptr<Session> Shared() { return session_; }

private:
    std::shared_ptr<Session> session_;
    std::unique_lock<std::recursive_mutex> lock_;
    DWORD error_ = 0;
};

// What a write returns when it succeeded without changing anything: nothing
// is stored then. Never handed to a caller.
inline constexpr DWORD kUnchanged = 0xFFFFFFFFu;

// Runs `fn` on the store a write goes to: the open transaction's copy, or an
// implicit transaction of its own that commits when `fn` succeeds (and
// changed something).
DWORD WithWritable(Session& s, const std::function<DWORD(Store&, FilterChanges&)>& fn);
// Runs `fn` on the state the session sees.
DWORD WithReading(Session& s, const std::function<DWORD(const Reading&)>& fn);
// The same for reads of providers, sublayers and options only: a view's
// store holds no filters.
DWORD WithReadable(Session& s, const std::function<DWORD(const Store&)>& fn);

// Access checks of the session's caller.
bool EngineAllows(const Session& s, ACCESS_MASK rights);
bool ObjectAllows(const Session& s, const Bytes& sd, ACCESS_MASK rights);
const GENERIC_MAPPING& WfpMapping();
// The descriptor a new object gets: the given one completed with the
// creator's owner and group and the default DACL where it names none.
DWORD ObjectDescriptor(const Session& s, PSECURITY_DESCRIPTOR given, SharedBytes& sd);
DWORD ObjectDescriptor(const Session& s, PSECURITY_DESCRIPTOR given, Bytes& sd);
// Sets the parts of a stored descriptor named by `info`.
DWORD UpdateDescriptor(const Session& s, Bytes& sd, SECURITY_INFORMATION info, const SID* owner, const SID* group,
                       const ACL* dacl, const ACL* sacl);

// Removes objects owned by dynamic sessions that no longer live (writer lock held).
void RemoveOrphans(Engine& engine, Store& store, FilterChanges& changes);
std::string SessionLockPath(Engine& engine, const GUID& key);
// Whether the dynamic session `key` still lives (its process has not ended).
bool SessionAlive(Engine& engine, const GUID& key);

// Checks a fault switch of the shared page; true (with the code) when it fires.
bool FaultFires(Fault& f, DWORD& code);
// Checks a switch that fails the nth call from now once; true (with the
// code) when it fires.
bool NthFaultFires(std::atomic<uint32_t>& code, std::atomic<int32_t>& skip, DWORD& fired);

void NoteApiUse();

// ---- values in and out ----------------------------------------------------

// Memory handed to callers, freed as one by FwpmFreeMemory0.
class Arena {
public:
    void* Alloc(size_t bytes);
    template <class T>
    T* New(size_t count = 1) {
        return static_cast<T*>(Alloc(sizeof(T) * (count ? count : 1)));
    }
    wchar_t* String(const std::wstring& s);
    uint8_t* Copy(const Bytes& b);

private:
    std::vector<std::unique_ptr<uint8_t[]>> blocks_;
    // The unused rest of the block pieces are taken from.
    uint8_t* free_ = nullptr;
    size_t left_ = 0, block_ = 0;
};
// Registers `arena` under the pointer handed to the caller.
void Hand(void* root, std::unique_ptr<Arena> arena);

DWORD ReadValue(const FWP_VALUE0& in, Value& out);
DWORD ReadConditionValue(const FWP_CONDITION_VALUE0& in, Value& out);
void WriteValue(Arena& arena, const Value& in, FWP_VALUE0& out);
void WriteConditionValue(Arena& arena, const Value& in, FWP_CONDITION_VALUE0& out);
DWORD ReadDisplay(const FWPM_DISPLAY_DATA0& in, DisplayData& out);
void WriteDisplay(Arena& arena, const DisplayData& in, FWPM_DISPLAY_DATA0& out);
DWORD ReadBlob(const FWP_BYTE_BLOB& in, Bytes& out);
void WriteBlob(Arena& arena, const Bytes& in, FWP_BYTE_BLOB& out);

// Checks a condition against the layer it is meant for.
DWORD ValidateCondition(const Condition& c, const LayerInfo& layer);

void WriteFilter(Arena& arena, const Filter& f, FWPM_FILTER0& out);
void WriteProvider(Arena& arena, const Provider& p, FWPM_PROVIDER0& out);
void WriteSubLayer(Arena& arena, const SubLayer& s, FWPM_SUBLAYER0& out);

// The lower-case NT device path of a program (UTF-16LE with its terminating
// zero): the file's final path when it exists, else built from the text as
// given; "System" stands for the kernel.
bool AppIdOf(const std::wstring& program, Bytes& appId, bool requireFile, DWORD& error);
Bytes Utf16Bytes(const std::wstring& text, bool terminate);

}  // namespace winsim::wfp
