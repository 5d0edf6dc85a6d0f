// The committed state as a process reads it when it holds no copy of it:
// the state files streamed through a bounded buffer into an index of where
// each filter's record lies; records are decoded one at a time on demand.
// On Windows this state lives in the kernel's engine, so a caller's memory
// should grow with what it asks for, not with the whole store.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <unordered_map>

#include "platform/wfp/wfp_codec.h"
#include "platform/wfp/wfp_internal.h"
#include "platform/base/win_errors.h"

namespace winsim::wfp {

using namespace codec;

StoreFiles::~StoreFiles() {
    if (snapshot >= 0) close(snapshot);
    if (log >= 0) close(log);
}

namespace {

// Reads up to `size` bytes at `at`; how many were read, -1 on an error.
ssize_t ReadUpTo(int fd, uint8_t* to, size_t size, uint64_t at) {
    size_t got = 0;
    while (got < size) {
        ssize_t n = pread(fd, to + got, size - got, static_cast<off_t>(at + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

std::atomic<size_t> g_streamBuffer{128 * 1024};
constexpr size_t kReadAhead = 64 * 1024;

// A file read front to back through a buffer of bounded size; a record
// that straddles the buffer's end is parsed again once more is read, and
// the buffer grows only for a record larger than itself.
class StreamIn {
public:
    StreamIn(int fd, uint64_t from, uint64_t end, bool counted)
        : fd_(fd), base_(from), end_(end), counted_(counted) {
        buffer_.resize(static_cast<size_t>(std::min<uint64_t>(g_streamBuffer.load(), std::max<uint64_t>(end - from, 1))));
        data_ = buffer_.data();
    }
    // Bytes already in memory, read in place.
    StreamIn(const uint8_t* data, size_t size) : data_(data), end_(size), length_(size) {}
    uint64_t Offset() const { return base_ + pos_; }
    bool Failed() const { return failed_; }

    // Runs `parse` on the bytes ahead, no further than `limit` (an offset
    // in the file); consumes what it took. False when even all the bytes up
    // to `limit` do not hold what it reads, or the file could not be read.
    template <class Fn>
    bool Parse(uint64_t limit, bool wide, Fn&& parse) {
        for (;;) {
            const uint64_t ahead = limit > Offset() ? limit - Offset() : 0;
            const size_t available = static_cast<size_t>(std::min<uint64_t>(length_ - pos_, ahead));
            Reader r(data_ + pos_, available, wide);
            parse(r);
            if (r.ok) {
                pos_ += r.Used();
                return true;
            }
            if (available == ahead || !More()) return false;
        }
    }

    // Hands the next `n` bytes to `chunk` in the pieces the buffer holds.
    template <class Fn>
    bool Consume(uint64_t n, Fn&& chunk) {
        while (n > 0) {
            if (pos_ == length_ && !More()) return false;
            const size_t piece = static_cast<size_t>(std::min<uint64_t>(n, length_ - pos_));
            chunk(data_ + pos_, piece);
            pos_ += piece;
            n -= piece;
        }
        return true;
    }

    void Seek(uint64_t offset) {
        if (offset >= base_ && offset <= base_ + length_) {
            pos_ = static_cast<size_t>(offset - base_);
            return;
        }
        base_ = offset;
        pos_ = length_ = 0;
    }

private:
    // Reads more after what the buffer holds; false at the end or on an error.
    bool More() {
        if (fd_ < 0) return false;
        if (pos_ > 0) {
            memmove(buffer_.data(), buffer_.data() + pos_, length_ - pos_);
            base_ += pos_;
            length_ -= pos_;
            pos_ = 0;
        }
        if (length_ == buffer_.size()) {
            buffer_.resize(buffer_.size() * 2);
            data_ = buffer_.data();
        }
        const uint64_t at = base_ + length_;
        if (at >= end_) return false;
        const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer_.size() - length_, end_ - at));
        ssize_t n = ReadUpTo(fd_, buffer_.data() + length_, want, at);
        if (n <= 0) {
            failed_ = n < 0;
            return false;
        }
        length_ += static_cast<size_t>(n);
        if (counted_) CountStoreRead(static_cast<uint64_t>(n), false);
        return true;
    }

    int fd_ = -1;  // none: the bytes were given whole
    const uint8_t* data_ = nullptr;  // the buffer's bytes, or the given ones
    uint64_t base_ = 0;  // the file offset of the buffer's first byte
    uint64_t end_;
    bool counted_ = false;
    Bytes buffer_;
    size_t pos_ = 0, length_ = 0;
    bool failed_ = false;
};

struct GuidHash {
    size_t operator()(const GUID& g) const {
        uint64_t a = 0, b = 0;
        memcpy(&a, &g, 8);
        memcpy(&b, reinterpret_cast<const uint8_t*>(&g) + 8, 8);
        return static_cast<size_t>(a * 0x9E3779B97F4A7C15ull ^ b);
    }
};

// The filter tables of a view while the files are read, changed as the
// whole state's tables are (PlaceFilter, a dropped filter, the firewall's
// objects made again). Slots stay in id order: new ids come in rising
// order, and the rare one that does not waits aside until the end.
class IndexBuilder {
public:
    explicit IndexBuilder(CommittedView& view) : view_(view), slots_(view.filters) {}

    void Place(const FilterSlot& slot) {
        if (const FilterSlot* old = Live(slot.id); old && !(old->key == slot.key)) keys_.erase(old->key);
        auto byKey = keys_.find(slot.key);
        if (byKey != keys_.end() && byKey->second != slot.id) Kill(byKey->second);
        keys_[slot.key] = slot.id;
        Set(slot);
    }

    void Drop(uint64_t id) {
        if (const FilterSlot* old = Live(id)) {
            keys_.erase(old->key);
            Kill(id);
        }
    }

    // The filter `from` goes on as `to` under `key`, its record where it
    // was; false when there is no such filter of the files.
    bool Move(uint64_t from, uint64_t to, const GUID& key) {
        const FilterSlot* old = Live(from);
        if (!old || old->source == FilterSlot::kSeeded) return false;
        FilterSlot slot = *old;
        slot.id = to;
        slot.key = key;
        Drop(from);
        Place(slot);
        return true;
    }

    // The firewall's objects as AddFirewallObjects makes them in a store.
    void AddSeeded(const std::string& root) {
        Store made;
        AddFirewallObjects(made, root);
        for (auto& [key, p] : made.providers) view_.objects.providers[key] = std::move(p);
        for (auto& [key, s] : made.sublayers) view_.objects.sublayers[key] = std::move(s);
        for (const auto& [key, id] : made.filterIds) keys_[key] = id;
        for (auto& [id, f] : made.filters) {
            FilterSlot slot;
            slot.id = id;
            slot.key = f->key;
            slot.source = FilterSlot::kSeeded;
            slot.at = view_.seeded.size();
            view_.seeded.push_back(std::move(f));
            Set(slot);
        }
    }

    void RemoveSeeded() {
        auto remove = [this](FilterSlot& slot) {
            if (slot.source != FilterSlot::kSeeded) return false;
            keys_.erase(slot.key);
            return true;
        };
        for (FilterSlot& slot : slots_)
            if (remove(slot)) slot.source = FilterSlot::kGone;
        for (auto it = aside_.begin(); it != aside_.end();) it = remove(it->second) ? aside_.erase(it) : std::next(it);
        auto& objects = view_.objects;
        for (auto it = objects.sublayers.begin(); it != objects.sublayers.end();)
            it = it->second.seeded ? objects.sublayers.erase(it) : std::next(it);
        for (auto it = objects.providers.begin(); it != objects.providers.end();)
            it = it->second.seeded ? objects.providers.erase(it) : std::next(it);
    }

    void Finish() {
        std::erase_if(slots_, [](const FilterSlot& s) { return s.source == FilterSlot::kGone; });
        if (!aside_.empty()) {
            std::vector<FilterSlot> merged;
            merged.reserve(slots_.size() + aside_.size());
            auto a = aside_.begin();
            for (const FilterSlot& s : slots_) {
                for (; a != aside_.end() && a->first < s.id; ++a) merged.push_back(a->second);
                merged.push_back(s);
            }
            for (; a != aside_.end(); ++a) merged.push_back(a->second);
            slots_ = std::move(merged);
            aside_.clear();
        }
        slots_.shrink_to_fit();
        view_.filterIds.assign(keys_.begin(), keys_.end());
        keys_ = {};
        std::sort(view_.filterIds.begin(), view_.filterIds.end(),
                  [](const auto& a, const auto& b) { return GuidLess()(a.first, b.first); });
        view_.filterIds.shrink_to_fit();
        std::vector<FilterPtr> kept;
        for (FilterSlot& s : slots_) {
            if (s.source != FilterSlot::kSeeded) continue;
            kept.push_back(std::move(view_.seeded[s.at]));
            s.at = kept.size() - 1;
        }
        view_.seeded = std::move(kept);
    }

private:
    // The slot of `id` in the ordered run, gone or not; null when absent.
    FilterSlot* InRun(uint64_t id) {
        auto it = std::lower_bound(slots_.begin(), slots_.end(), id,
                                   [](const FilterSlot& s, uint64_t v) { return s.id < v; });
        return it != slots_.end() && it->id == id ? &*it : nullptr;
    }
    FilterSlot* Live(uint64_t id) {
        if (FilterSlot* s = InRun(id)) return s->source == FilterSlot::kGone ? nullptr : s;
        auto it = aside_.find(id);
        return it == aside_.end() ? nullptr : &it->second;
    }
    void Set(const FilterSlot& slot) {
        if (FilterSlot* s = InRun(slot.id)) {
            *s = slot;
        } else if (slots_.empty() || slot.id > slots_.back().id) {
            slots_.push_back(slot);
        } else {
            aside_[slot.id] = slot;
        }
    }
    void Kill(uint64_t id) {
        if (FilterSlot* s = InRun(id)) s->source = FilterSlot::kGone;
        aside_.erase(id);
    }

    CommittedView& view_;
    std::vector<FilterSlot>& slots_;
    std::map<uint64_t, FilterSlot> aside_;
    std::unordered_map<GUID, uint64_t, GuidHash> keys_;
};

bool FileSize(int fd, uint64_t& size) {
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    size = static_cast<uint64_t>(st.st_size);
    return true;
}

// What the readers below fill: a view's index, or a whole store.
class ViewTarget {
public:
    ViewTarget(CommittedView& view, const std::string& root) : view_(view), index_(view), root_(root) {}
    Store& Objects() { return view_.objects; }
    bool TakeFilter(StreamIn& in, uint64_t limit, bool wide, FilterSlot::Source source) {
        FilterSlot slot;
        slot.source = source;
        slot.at = in.Offset();
        if (!in.Parse(limit, wide, [&](Reader& r) { ScanFilter(r, slot.key, slot.id); })) return false;
        slot.size = static_cast<uint32_t>(in.Offset() - slot.at);
        slot.recordId = slot.id;
        index_.Place(slot);
        return true;
    }
    void Drop(uint64_t id) { index_.Drop(id); }
    bool Move(uint64_t from, uint64_t to, const GUID& key) { return index_.Move(from, to, key); }
    void Seed() { index_.AddSeeded(root_); }
    void Reseed() {
        index_.RemoveSeeded();
        index_.AddSeeded(root_);
    }
    void Finish() { index_.Finish(); }
    void EndSnapshot() {}

private:
    CommittedView& view_;
    IndexBuilder index_;
    const std::string& root_;
};

class WholeTarget {
public:
    WholeTarget(Store& store, const std::string& root) : store_(store), root_(root) {}
    Store& Objects() { return store_; }
    bool TakeFilter(StreamIn& in, uint64_t limit, bool wide, FilterSlot::Source source) {
        std::shared_ptr<Filter> f;
        if (!in.Parse(limit, wide, [&](Reader& r) { f = GetFilter(r, &lastSd_); })) return false;
        if (source == FilterSlot::kSnapshot) {
            const uint64_t id = f->id;
            snapshot_.emplace_back(id, std::move(f));
        } else {
            PlaceFilter(store_, std::move(f));
        }
        return true;
    }
    // A snapshot holds its filters in id order, each key once: its tables
    // are built whole rather than searched and grown filter by filter. A
    // snapshot that breaks that order is placed one by one, as a log is.
    void EndSnapshot() {
        if (snapshot_.empty()) return;
        bool whole = store_.filters.empty() && store_.filterIds.empty();
        for (size_t i = 1; whole && i < snapshot_.size(); ++i) whole = snapshot_[i - 1].first < snapshot_[i].first;
        std::vector<std::pair<GUID, uint64_t>> keys;
        if (whole) {
            keys.reserve(snapshot_.size());
            for (const auto& [id, f] : snapshot_) keys.emplace_back(f->key, id);
            std::sort(keys.begin(), keys.end(),
                      [](const auto& a, const auto& b) { return GuidLess()(a.first, b.first); });
            for (size_t i = 1; whole && i < keys.size(); ++i) whole = !(keys[i - 1].first == keys[i].first);
        }
        if (whole) {
            store_.filterIds.AssignSorted(std::move(keys));
            store_.filters.AssignSorted(std::move(snapshot_));
        } else {
            for (auto& [id, f] : snapshot_) PlaceFilter(store_, std::move(f));
        }
        snapshot_.clear();
    }
    void Drop(uint64_t id) {
        auto it = store_.filters.find(id);
        if (it == store_.filters.end()) return;
        store_.filterIds.erase(it->second->key);
        store_.filters.erase(it);
    }
    bool Move(uint64_t from, uint64_t to, const GUID& key) {
        auto it = store_.filters.find(from);
        if (it == store_.filters.end() || it->second->body->seeded) return false;
        auto moved = std::make_shared<Filter>(*it->second);
        moved->id = to;
        moved->key = key;
        store_.filterIds.erase(it->second->key);
        store_.filters.erase(it);
        PlaceFilter(store_, std::move(moved));
        return true;
    }
    void Reseed() {
        RemoveFirewallObjects(store_);
        AddFirewallObjects(store_, root_);
    }

private:
    Store& store_;
    const std::string& root_;
    std::vector<std::pair<uint64_t, FilterPtr>> snapshot_;
    SharedBytes lastSd_;  // a policy's filters have one descriptor between them
};

// The snapshot, `size` bytes from the stream's start.
template <class Target>
bool ReadSnapshot(StreamIn& in, uint64_t size, Target& target, bool& wide) {
    char magic[8] = {};
    if (!in.Parse(size, false, [&](Reader& r) { r.Raw(magic, 8); })) return false;
    wide = memcmp(magic, kMagicV1, 8) == 0;
    if (!wide && memcmp(magic, kMagic, 8) != 0) return false;
    Store& objects = target.Objects();
    uint32_t n = 0;
    if (!in.Parse(size, wide, [&](Reader& r) {
            objects.generation = r.U64();
            objects.maxFilterId = r.U64();
            n = r.U32();
        }))
        return false;
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t k = 0, v = 0;
        if (!in.Parse(size, wide, [&](Reader& r) {
                k = r.U32();
                v = r.U32();
            }))
            return false;
        objects.options[k] = v;
    }
    auto count = [&](uint32_t& out) { return in.Parse(size, wide, [&](Reader& r) { out = r.U32(); }); };
    if (!count(n)) return false;
    for (uint32_t i = 0; i < n; ++i) {
        Provider p;
        if (!in.Parse(size, wide, [&](Reader& r) { p = GetProvider(r); })) return false;
        objects.providers[p.key] = std::move(p);
    }
    if (!count(n)) return false;
    for (uint32_t i = 0; i < n; ++i) {
        SubLayer s;
        if (!in.Parse(size, wide, [&](Reader& r) { s = GetSubLayer(r); })) return false;
        objects.sublayers[s.key] = std::move(s);
    }
    if (!count(n)) return false;
    for (uint32_t i = 0; i < n; ++i)
        if (!target.TakeFilter(in, size, wide, FilterSlot::kSnapshot)) return false;
    target.EndSnapshot();
    if (in.Offset() != size) return false;
    AddBuiltins(objects);
    return true;
}

template <class Target>
bool ReadSnapshot(int fd, Target& target, bool& wide) {
    uint64_t size = 0;
    if (!FileSize(fd, size)) return false;
    CountStoreRead(0, true);
    StreamIn in(fd, 0, size, true);
    return ReadSnapshot(in, size, target, wide);
}

// One log entry (its payload at `at`): what one commit changed.
template <class Target>
bool ApplyLogEntry(StreamIn& in, uint64_t at, uint32_t size, Target& target) {
    const uint64_t end = at + size;
    in.Seek(at);
    uint64_t generation = 0, maxFilterId = 0;
    if (!in.Parse(end, false, [&](Reader& r) {
            generation = r.U64();
            maxFilterId = r.U64();
        }))
        return false;
    Store& objects = target.Objects();
    while (in.Offset() < end) {
        uint8_t op = 0;
        if (!in.Parse(end, false, [&](Reader& r) { op = r.U8(); })) return false;
        bool ok = true;
        switch (op) {
            case kPutProvider: {
                Provider p;
                ok = in.Parse(end, false, [&](Reader& r) { p = GetProvider(r); });
                if (ok) objects.providers[p.key] = std::move(p);
                break;
            }
            case kDropProvider:
            case kDropSubLayer: {
                GUID key{};
                ok = in.Parse(end, false, [&](Reader& r) { key = r.Guid(); });
                if (ok && op == kDropProvider) objects.providers.erase(key);
                if (ok && op == kDropSubLayer) objects.sublayers.erase(key);
                break;
            }
            case kPutSubLayer: {
                SubLayer s;
                ok = in.Parse(end, false, [&](Reader& r) { s = GetSubLayer(r); });
                if (ok) objects.sublayers[s.key] = std::move(s);
                break;
            }
            case kPutFilter:
                ok = target.TakeFilter(in, end, false, FilterSlot::kLog);
                break;
            case kDropFilter: {
                uint64_t id = 0;
                ok = in.Parse(end, false, [&](Reader& r) { id = r.U64(); });
                if (ok) target.Drop(id);
                break;
            }
            case kMoveFilter: {
                uint64_t from = 0, to = 0;
                GUID key{};
                ok = in.Parse(end, false, [&](Reader& r) {
                    from = r.U64();
                    to = r.U64();
                    key = r.Guid();
                });
                // A move of a filter the state does not hold is damage.
                ok = ok && from != to && target.Move(from, to, key);
                break;
            }
            case kOptions: {
                std::map<uint32_t, uint32_t> options;
                uint32_t n = 0;
                ok = in.Parse(end, false, [&](Reader& r) { n = r.U32(); });
                for (uint32_t i = 0; i < n && ok; ++i) {
                    uint32_t k = 0, v = 0;
                    ok = in.Parse(end, false, [&](Reader& r) {
                        k = r.U32();
                        v = r.U32();
                    });
                    options[k] = v;
                }
                if (ok) objects.options = std::move(options);
                break;
            }
            case kReseed:
                target.Reseed();
                break;
            default:
                return false;
        }
        if (!ok) return false;
    }
    objects.generation = generation;
    objects.maxFilterId = maxFilterId;
    return true;
}

// The log's whole entries from `from` on, as far as the file goes now: an
// entry cut short, or with a bad checksum at the very end, is one whose
// writer died; damage before other entries is an error. Entries the state
// already holds (a compaction cut short, or a log that follows a snapshot
// of the state held) are passed over; when catching up, any other but the
// very next generation ends the read (kStale). `end` is where
// the last whole entry read ends.
enum class LogRead { kRead, kStale, kError };

template <class Target>
LogRead ReadLogEntries(int fd, uint64_t from, Target& target, bool catchingUp, uint64_t& end) {
    uint64_t size = 0;
    if (!FileSize(fd, size)) return LogRead::kError;
    CountStoreRead(0, true);
    end = from;
    if (size <= from) return LogRead::kRead;
    StreamIn in(fd, from, size, true);
    // The payload is read twice: summed, then applied once whole.
    StreamIn payload(fd, from, size, false);
    if (from == 0) {
        // A log without its whole header has no entries yet.
        if (size < sizeof kLogMagic) return LogRead::kRead;
        char magic[8] = {};
        if (!in.Parse(size, false, [&](Reader& r) { r.Raw(magic, 8); }) || memcmp(magic, kLogMagic, 8) != 0)
            return LogRead::kError;
        end = in.Offset();
    }
    Store& objects = target.Objects();
    while (size - in.Offset() >= kEntryHeader) {
        uint32_t length = 0;
        uint64_t sum = 0;
        if (!in.Parse(size, false, [&](Reader& r) {
                length = r.U32();
                sum = r.U64();
            }))
            return in.Failed() ? LogRead::kError : LogRead::kRead;
        const uint64_t at = in.Offset();
        if (size - at < length) break;
        uint64_t h = kChecksumSeed;
        uint8_t head[8] = {};
        uint64_t taken = 0;
        if (!in.Consume(length, [&](const uint8_t* p, size_t n) {
                h = Checksum(p, n, h);
                for (size_t i = 0; i < n && taken < 8; ++i) head[taken++] = p[i];
            }))
            return LogRead::kError;
        if (h != sum) {
            if (at + length == size) break;
            return LogRead::kError;
        }
        uint64_t generation = 0;
        if (length >= 8) memcpy(&generation, head, 8);
        if (catchingUp && generation > objects.generation && generation != objects.generation + 1)
            return LogRead::kStale;
        if (generation > objects.generation && !ApplyLogEntry(payload, at, length, target)) return LogRead::kError;
        end = at + length;
    }
    return LogRead::kRead;
}

}  // namespace

void SetViewBufferForTesting(size_t bytes) { g_streamBuffer.store(std::max<size_t>(bytes, 1)); }

bool DeserializeStore(const uint8_t* data, size_t size, Store& store) {
    store = Store{};
    const std::string noRoot;  // a snapshot never makes the firewall's objects
    WholeTarget target(store, noRoot);
    StreamIn in(data, size);
    bool wide = false;
    return ReadSnapshot(in, size, target, wide);
}

bool ApplyStoreChanges(const uint8_t* data, size_t size, Store& store, const std::string& root) {
    WholeTarget target(store, root);
    StreamIn in(data, size);
    return ApplyLogEntry(in, 0, static_cast<uint32_t>(size), target);
}

bool ReadSnapshotFile(int fd, Store& store, const std::string& root, uint64_t& size) {
    store = Store{};
    WholeTarget target(store, root);
    bool wide = false;
    if (!ReadSnapshot(fd, target, wide)) return false;
    return FileSize(fd, size);
}

int ReadLogFile(int fd, uint64_t from, Store& store, bool catchingUp, const std::string& root, uint64_t& end) {
    WholeTarget target(store, root);
    switch (ReadLogEntries(fd, from, target, catchingUp, end)) {
        case LogRead::kRead:
            return 1;
        case LogRead::kStale:
            return 0;
        default:
            return -1;
    }
}

bool BuildView(const std::string& dir, const std::string& root, CommittedView& view, DWORD& error) {
    auto files = std::make_shared<StoreFiles>();
    // The log first, as the whole state is read: a compaction between the
    // two opens leaves an older log beside a newer snapshot, whose entries
    // the snapshot already holds.
    files->log = open((dir + "/store.log").c_str(), O_RDONLY | O_CLOEXEC);
    if (files->log < 0 && errno != ENOENT) {
        error = ERROR_INVALID_DATA;
        return false;
    }
    files->snapshot = open((dir + "/store.bin").c_str(), O_RDONLY | O_CLOEXEC);
    ViewTarget target(view, root);
    if (files->snapshot < 0) {
        if (errno != ENOENT) {
            error = ERROR_INVALID_DATA;
            return false;
        }
        AddBuiltins(view.objects);
    } else if (!ReadSnapshot(files->snapshot, target, files->wideText)) {
        error = ERROR_INVALID_DATA;
        return false;
    }
    target.Seed();
    uint64_t end = 0;
    if (files->log >= 0 && ReadLogEntries(files->log, 0, target, false, end) != LogRead::kRead) {
        error = ERROR_INVALID_DATA;
        return false;
    }
    target.Finish();
    view.files = std::move(files);
    return true;
}

// ---- records -----------------------------------------------------------------

const uint8_t* RecordReader::At(int fd, uint64_t at, uint32_t size) {
    if (fd == fd_ && at >= start_ && at + size <= start_ + length_) return buffer_.data() + (at - start_);
    const size_t want = std::max<size_t>(size, kReadAhead);
    if (buffer_.size() < want) buffer_.resize(want);
    fd_ = -1;
    ssize_t n = ReadUpTo(fd, buffer_.data(), want, at);
    if (n < static_cast<ssize_t>(size)) return nullptr;
    fd_ = fd;
    start_ = at;
    length_ = static_cast<size_t>(n);
    return buffer_.data();
}

const FilterSlot* CommittedView::ById(uint64_t id) const {
    auto it = std::lower_bound(filters.begin(), filters.end(), id,
                               [](const FilterSlot& s, uint64_t v) { return s.id < v; });
    return it != filters.end() && it->id == id ? &*it : nullptr;
}

const FilterSlot* CommittedView::ByKey(const GUID& key) const {
    auto it = std::lower_bound(filterIds.begin(), filterIds.end(), key,
                               [](const auto& e, const GUID& k) { return GuidLess()(e.first, k); });
    if (it == filterIds.end() || !(it->first == key)) return nullptr;
    return ById(it->second);
}

namespace {

// The record of a slot read from its file; null when unreadable.
const uint8_t* RecordOf(const CommittedView& view, const FilterSlot& slot, RecordReader& reader) {
    const int fd = slot.source == FilterSlot::kSnapshot ? view.files->snapshot : view.files->log;
    return fd < 0 ? nullptr : reader.At(fd, slot.at, slot.size);
}

}  // namespace

FilterPtr CommittedView::Decode(const FilterSlot& slot, RecordReader& reader) const {
    if (slot.source == FilterSlot::kSeeded) return seeded[slot.at];
    const uint8_t* record = RecordOf(*this, slot, reader);
    if (!record) return nullptr;
    Reader r(record, slot.size, slot.source == FilterSlot::kSnapshot && files->wideText);
    std::shared_ptr<Filter> f = GetFilter(r);
    // The files under an open view are never rewritten: a record that no
    // longer reads back is damage.
    if (!r.ok || f->id != slot.recordId) return nullptr;
    f->id = slot.id;
    f->key = slot.key;
    return f;
}

bool CommittedView::Facts(const FilterSlot& slot, RecordReader& reader, FilterFacts& facts) const {
    if (slot.source == FilterSlot::kSeeded) {
        const FilterBody& f = *seeded[slot.at]->body;
        facts.flags = f.flags;
        facts.hasProvider = f.hasProvider;
        facts.provider = f.provider;
        facts.layer = f.layer;
        facts.actionType = f.actionType;
        facts.effectiveWeight = f.effectiveWeight;
        facts.sd = f.sd;
        return true;
    }
    const uint8_t* record = RecordOf(*this, slot, reader);
    if (!record) return false;
    Reader r(record, slot.size, slot.source == FilterSlot::kSnapshot && files->wideText);
    GUID key{};
    uint64_t id = 0;
    return ScanFilter(r, key, id, &facts) && id == slot.recordId;
}

// ---- reads -------------------------------------------------------------------

FilterPtr Reading::FilterByKey(const GUID& key, DWORD& error) const {
    if (store) {
        auto it = store->filterIds.find(key);
        if (it == store->filterIds.end()) return nullptr;
        auto f = store->filters.find(it->second);
        return f == store->filters.end() ? nullptr : f->second;
    }
    const FilterSlot* slot = view->ByKey(key);
    if (!slot) return nullptr;
    RecordReader reader;
    FilterPtr f = view->Decode(*slot, reader);
    if (!f) error = ERROR_INVALID_DATA;
    return f;
}

FilterPtr Reading::FilterById(uint64_t id, DWORD& error) const {
    if (store) {
        auto f = store->filters.find(id);
        return f == store->filters.end() ? nullptr : f->second;
    }
    const FilterSlot* slot = view->ById(id);
    if (!slot) return nullptr;
    RecordReader reader;
    FilterPtr f = view->Decode(*slot, reader);
    if (!f) error = ERROR_INVALID_DATA;
    return f;
}

}  // namespace winsim::wfp
