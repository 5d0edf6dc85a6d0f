// The service's one session with the filtering engine: its own provider and
// sublayer, the descriptor that locks its objects against administrators,
// the one-transaction replacement of all its filters with their
// fingerprints, the boot-time filters and the removal of everything.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/win.h"
#include "shared/config.h"
#include "service/engine/policy_types.h"

// What the service remembers about each of its own filters, so that a net
// event can be attributed to the rule or program behind it.
enum : uint32_t {
    kFilterOutbound = 0,  // ALE connect layers
    kFilterInbound = 1,   // ALE receive/accept layers
};
enum : uint32_t {
    kFilterKindDefault = 0,   // block-all and per-service blocks
    kFilterKindApp = 1,       // application targets and integrity blocks
    kFilterKindRule = 2,
    kFilterKindLoopback = 3,
};
struct FilterInfo {
    uint32_t direction = kFilterOutbound;
    uint32_t kind = kFilterKindDefault;
    // Rule name, target label or path, service name of a per-service block;
    // empty otherwise.
    std::wstring name;

    bool operator==(const FilterInfo&) const = default;
};

// Walks a map that keeps its entries by position and makes each entry's
// pair as it is reached: the maps below hold no pairs to point into.
template <typename Map>
class PositionIterator {
public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = typename Map::value_type;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = value_type;
    struct Arrow {
        value_type entry;
        const value_type* operator->() const { return &entry; }
    };

    PositionIterator() = default;
    PositionIterator(const Map* map, size_t at) : map_(map), at_(at) {}
    value_type operator*() const { return map_->EntryAt(at_); }
    Arrow operator->() const { return Arrow{**this}; }
    PositionIterator& operator++() {
        ++at_;
        return *this;
    }
    PositionIterator operator++(int) {
        PositionIterator was = *this;
        ++at_;
        return was;
    }
    bool operator==(const PositionIterator&) const = default;
    size_t position() const { return at_; }

private:
    const Map* map_ = nullptr;
    size_t at_ = 0;
};

// Filter id -> what it is. Held as it stays resident for the life of the
// service: records in id order in one block, their names in another, a name
// kept once for the filters of one program or rule that follow each other.
// Its entries read as pairs of id and FilterInfo.
class FilterMap {
public:
    using key_type = UINT64;
    using mapped_type = FilterInfo;
    using value_type = std::pair<UINT64, FilterInfo>;

    using const_iterator = PositionIterator<FilterMap>;
    using iterator = const_iterator;

    // Sets the record of one id: `map[id] = info`.
    class Slot {
    public:
        Slot& operator=(const FilterInfo& info) {
            map_.insert_or_assign(id_, info);
            return *this;
        }

    private:
        friend class FilterMap;
        Slot(FilterMap& map, UINT64 id) : map_(map), id_(id) {}
        FilterMap& map_;
        UINT64 id_;
    };

    size_t size() const { return records_.size(); }
    bool empty() const { return records_.empty(); }
    size_t capacity() const { return records_.capacity(); }
    // Empties the map; its storage stays for the next filling.
    void clear();
    void reserve(size_t filters);
    const_iterator begin() const { return const_iterator(this, 0); }
    const_iterator end() const { return const_iterator(this, records_.size()); }
    const_iterator find(UINT64 id) const;
    size_t count(UINT64 id) const { return find(id) == end() ? 0 : 1; }
    // What is known of one id; false for an id not in the map.
    bool Lookup(UINT64 id, FilterInfo& info) const;
    void insert_or_assign(UINT64 id, const FilterInfo& info);
    // The same without a FilterInfo of its own (no copy of the name).
    void insert_or_assign(UINT64 id, uint32_t direction, uint32_t kind, std::wstring_view name);
    Slot operator[](UINT64 id) { return Slot(*this, id); }
    void swap(FilterMap& other) noexcept;
    bool operator==(const FilterMap& other) const;

private:
    friend class PositionIterator<FilterMap>;
    value_type EntryAt(size_t at) const { return value_type(records_[at].id, InfoAt(at)); }
    struct Record {
        UINT64 id;
        uint32_t direction : 1;
        uint32_t kind : 31;
        uint32_t nameAt;
        uint32_t nameLength;
    };
    FilterInfo InfoAt(size_t at) const;
    std::wstring_view NameOf(const Record& record) const {
        return std::wstring_view(names_).substr(record.nameAt, record.nameLength);
    }
    size_t LowerBound(UINT64 id) const;

    std::vector<Record> records_;
    std::wstring names_;
};
// Filter key as GUID text -> fingerprint text (UTF-8), in the order of the
// key texts. Held as it stays resident for the life of the service: the
// keys as GUIDs beside the texts, all texts in one buffer, so a large
// configuration's map is two blocks instead of three per filter, and the
// parts of texts that filters share are kept once (the conditions once for
// the filters that follow each other). Its entries read as
// pairs of key text and fingerprint text.
class FingerprintMap {
public:
    using key_type = std::wstring;
    using mapped_type = std::string;
    using value_type = std::pair<std::wstring, std::string>;

    using const_iterator = PositionIterator<FingerprintMap>;
    using iterator = const_iterator;

    size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    // Empties the map; its storage stays for the next filling.
    void clear();
    const_iterator begin() const { return const_iterator(this, 0); }
    const_iterator end() const { return const_iterator(this, entries_.size()); }
    const_iterator find(const GUID& key) const;
    // By key text; end() for a text that is no GUID's.
    const_iterator find(const std::wstring& keyText) const;
    size_t count(const std::wstring& keyText) const { return find(keyText) == end() ? 0 : 1; }
    // Throws std::out_of_range for a key not in the map.
    std::string at(const std::wstring& keyText) const;
    // The text of a key; false when the map has none.
    bool Lookup(const GUID& key, std::string& fingerprint) const;
    // Adds or replaces the text of a key.
    void Set(const GUID& key, std::string_view fingerprint);
    size_t erase(const GUID& key);
    size_t erase(const std::wstring& keyText);
    void swap(FingerprintMap& other) noexcept;
    bool operator==(const FingerprintMap& other) const;

    // Fills the map: each key, in any order, with its text; the map is in
    // key order again once the builder is gone. Equal parts of texts are
    // kept once while it lives.
    class Builder {
    public:
        // `entries` and `textBytes`: about how many keys and how much text
        // are coming (the last map's figures), so nothing grows by copying.
        Builder(FingerprintMap& map, size_t entries, size_t textBytes = 0);
        ~Builder();
        Builder(const Builder&) = delete;
        Builder& operator=(const Builder&) = delete;
        void Add(const GUID& key, std::string_view text);
        // Where a piece of text stands once kept (kept now when new), for
        // a caller that knows which filters' pieces are equal.
        using Piece = std::pair<uint32_t, uint32_t>;
        Piece Keep(std::string_view piece);
        // The same without looking for an equal piece, for a caller that
        // knows of none (or would keep a rare copy rather than look).
        Piece KeepApart(std::string_view piece);
        // The text of a piece kept.
        std::string_view Text(Piece piece) const;
        // A key whose text is two pieces already kept.
        void Add(const GUID& key, Piece head, Piece tail);

    private:
        struct Index;
        uint32_t Intern(std::string_view piece);
        FingerprintMap& map_;
        std::unique_ptr<Index> index_;
    };
    // How much text the map holds, its pieces kept once.
    size_t TextBytes() const { return pieces_.size(); }

private:
    // A text is two pieces of the one buffer: what precedes the conditions,
    // and the conditions.
    struct Entry {
        GUID key;
        uint32_t headAt;
        uint32_t headLength;
        uint32_t tailAt;
        uint32_t tailLength;
    };
    friend class PositionIterator<FingerprintMap>;
    value_type EntryAt(size_t at) const;
    std::string Text(const Entry& entry) const;
    size_t LowerBound(const GUID& key) const;

    std::vector<Entry> entries_;
    std::string pieces_;
};

// The process-wide filtering state. Lock order: EngineLock, then StatsLock.
struct WfpEngine {
    WfpEngine() = default;
    WfpEngine(const WfpEngine&) = delete;
    WfpEngine& operator=(const WfpEngine&) = delete;

    HANDLE handle = nullptr;             // the open session; null while closed
    std::recursive_mutex EngineLock;     // guards handle and every use of the session
    std::mutex StatsLock;                // guards filters
    FilterMap filters;                   // the filters of the last successful replacement
    FilterMap spare_filters;             // empty; its buckets serve the next replacement's map
    FingerprintMap fingerprints;         // the filters checked for tampering
    std::vector<GUID> added_keys;        // keys added by the replacement that is running
    std::vector<GUID> enum_keys;         // the keys a replacement enumerates, kept for the next
    // -1 unknown, else how many boot-time filters should exist.
    int32_t expected_boot_filters = -1;
    HANDLE wake_event = nullptr;         // set on every filter change; null: no subscription
    HANDLE change_subscription = nullptr;
    // Integrity blocks were added outside a full replacement; the main loop
    // re-applies while it is set.
    std::atomic<bool> IntegrityBlocksActive{false};
};

// The service's instance.
WfpEngine& TheWfpEngine();

// Fixed keys, the same on every computer.
extern const GUID kWfpProviderKey;  // {6B2A1F30-7C4E-4D8A-9F13-2E5B8C71A0D4}
extern const GUID kWfpSublayerKey;  // {9D4E6A12-3B7F-4C21-8E95-A1C3F0B2D746}
constexpr int kBootFilterCount = 8;
// {E1B7C3A0-5D2F-4A6E-B8C9-0F1E2D3C4B50} + index, index 0 to 7.
GUID BootFilterKey(int index);

// ---- session and object security --------------------------------------

// Opens the session unless it is open, makes sure of provider and sublayer
// and, when the engine has a wake event, subscribes to filter changes.
bool OpenEngine(WfpEngine& engine, std::wstring& error);
// Ends the subscription and closes the session; the persistent objects stay.
void CloseEngine(WfpEngine& engine);
// Whether the service's instance has an open session.
bool IsEngineOpen();
// Adds provider and sublayer, or locks them again when they exist (only as
// LocalSystem). Added by another identity (an administrator's console) they
// grant full access to SY and BA, so that identity can link to them; the
// service locks them at its next start. The caller holds EngineLock and has
// no transaction open.
bool EnsureProviderSublayer(WfpEngine& engine, std::wstring& error);
// LocalSystem full access, administrators read-only; built once, never freed;
// null when it cannot be built.
PSECURITY_DESCRIPTOR WfpObjectSd();
// Logs the outcome of re-locking "provider" or "sublayer", once per distinct
// outcome.
void LockWfpObject(const wchar_t* object, DWORD result);
// Whether this process runs as LocalSystem; decided once.
bool IsLocalSystem();
// Grants full access back on the listed filters (and on sublayer and
// provider) so that an administrator can delete them. Nothing as LocalSystem.
void SetWfpSecurity(WfpEngine& engine, const std::vector<GUID>& filterKeys, bool alsoSublayerAndProvider);
// Number of own filters of the service's instance.
size_t FilterCount();
// What is known of one of the service's own filters; false for any other id.
bool LookupFilter(UINT64 filterId, FilterInfo& info);
// Filter-change callback: sets the event passed as context.
void CALLBACK SetEventCallback(void* context, const FWPM_FILTER_CHANGE0* change);

// ---- replacement, fingerprints, boot-time filters ----------------------

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper case, UTF-8.
std::string GuidText(const GUID& guid);
// The same text in UTF-16, as the fingerprint map holds it.
std::wstring GuidWideText(const GUID& guid);
// The GUID of such a UTF-16 text; false for any other text.
bool ParseGuidText(const std::wstring& text, GUID& guid);
// The order of the texts of two GUIDs: the text writes each part's digits
// most significant first, so it is the order of the parts' numbers (Data4's
// bytes in turn). Inline, as sorts of tens of thousands of keys ask it.
inline bool GuidTextLess(const GUID& a, const GUID& b) {
    if (a.Data1 != b.Data1) return a.Data1 < b.Data1;
    if (a.Data2 != b.Data2) return a.Data2 < b.Data2;
    if (a.Data3 != b.Data3) return a.Data3 < b.Data3;
    return std::memcmp(a.Data4, b.Data4, sizeof a.Data4) < 0;
}
// The same order as a function object, which a sort calls inline.
struct GuidTextOrder {
    bool operator()(const GUID& a, const GUID& b) const { return GuidTextLess(a, b); }
};
// Sorts `items` by GuidTextLess of key(item). Every apply sorts its tens of
// thousands of new keys twice, and keys are made at random: they are put in
// buckets by the first bits of their first part in place, and each bucket
// (a few keys) is then sorted on its own; a bucket that keys made otherwise
// crowd is sorted as a whole would be.
template <class Item, class Key>
void SortByGuidText(std::vector<Item>& items, const Key& key) {
    auto less = [&key](const Item& a, const Item& b) { return GuidTextLess(key(a), key(b)); };
    constexpr int kMostBits = 12;
    const size_t count = items.size();
    if (count < 64) {
        std::sort(items.begin(), items.end(), less);
        return;
    }
    int bits = 1;
    while ((size_t{2} << bits) <= count && bits < kMostBits) ++bits;
    const int shift = 32 - bits;
    auto bucketOf = [&](const Item& item) {
        return static_cast<size_t>(static_cast<uint32_t>(key(item).Data1) >> shift);
    };
    const size_t buckets = size_t{1} << bits;
    std::array<uint32_t, (size_t{1} << kMostBits) + 1> start{};
    std::array<uint32_t, (size_t{1} << kMostBits)> next;
    for (const Item& item : items) ++start[bucketOf(item) + 1];
    for (size_t b = 0; b < buckets; ++b) start[b + 1] += start[b];
    std::copy(start.begin(), start.begin() + static_cast<std::ptrdiff_t>(buckets), next.begin());
    // Each item is moved to its bucket's next free place, the one found
    // there taken on in turn.
    for (size_t b = 0; b < buckets; ++b) {
        while (next[b] < start[b + 1]) {
            const size_t home = bucketOf(items[next[b]]);
            if (home == b)
                ++next[b];
            else
                std::swap(items[next[b]], items[next[home]++]);
        }
    }
    for (size_t b = 0; b < buckets; ++b) {
        const auto from = items.begin() + start[b], to = items.begin() + start[b + 1];
        if (to - from <= 16) {
            for (auto i = from + (from != to); i < to; ++i)
                for (auto j = i; j > from && less(*j, *(j - 1)); --j) std::swap(*j, *(j - 1));
        } else {
            std::sort(from, to, less);
        }
    }
}
// "t<type>:" and the value (ranges recursively), appended to `text`.
void FilterValueText(std::string& text, const FWP_VALUE0& value);
void FilterValueText(std::string& text, const FWP_CONDITION_VALUE0& value);
// The comparable text of a filter as the engine enumerates it: layer,
// sublayer, action, flags, weight, provider and conditions, never the key.
std::string FilterFingerprint(const FWPM_FILTER0& filter);
// Every filter in the own provider or sublayer except the boot-time ones;
// with a map, their fingerprints by key text and the keys in the order of
// their texts. The caller holds EngineLock.
bool EnumOwnFilters(WfpEngine& engine, std::vector<GUID>& keys, std::wstring& error,
                    FingerprintMap* fingerprints = nullptr);
// As EnumOwnFilters, with fingerprints only of the keys in `only` (sorted
// by GuidTextLess), and the keys left in the engine's order.
bool EnumOwnFiltersOf(WfpEngine& engine, const std::vector<GUID>& only, std::vector<GUID>& keys,
                      std::wstring& error, FingerprintMap& fingerprints);
// Whether the engine holds any filter of the service's but the boot-time
// ones; false also when it cannot tell. The caller holds EngineLock.
bool HoldsOwnFilters(WfpEngine& engine);
// How many of the eight boot-time keys exist.
int CountBootFilters();
int CountBootFilters(WfpEngine& engine);
// Deletes every own filter and adds the configuration's in one transaction;
// on any failure the previous filters, their map and fingerprints stay.
bool ReplaceFilters(const Config& effective, const std::vector<FilterTarget>& targets,
                    std::vector<std::wstring>& warnings, std::wstring& error);
bool ReplaceFilters(WfpEngine& engine, const Config& effective, const std::vector<FilterTarget>& targets,
                    std::vector<std::wstring>& warnings, std::wstring& error);
// Installs (block, and loopback permits when allowed) or removes the
// boot-time filters.
bool InstallBootFilters(bool install, bool allowLoopback, std::wstring& error);
bool InstallBootFilters(WfpEngine& engine, bool install, bool allowLoopback, std::wstring& error);
// With a session of its own: deletes every own and boot-time filter, and on
// request the sublayer and the provider.
bool RemoveAllFilters(bool alsoProviderAndSublayer, std::wstring& error);
