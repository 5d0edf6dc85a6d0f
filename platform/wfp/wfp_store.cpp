// The engine's state: the model's tables, the state file and its locks.
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <unordered_map>

#include "platform/wfp/wfp_internal.h"
#include "platform/wfp/sim_wfp.h"
#include "platform/base/win_errors.h"
#include "platform/base/win_guid.h"

namespace winsim::wfp {

bool GuidLess::operator()(const GUID& a, const GUID& b) const {
    if (a.Data1 != b.Data1) return a.Data1 < b.Data1;
    if (a.Data2 != b.Data2) return a.Data2 < b.Data2;
    if (a.Data3 != b.Data3) return a.Data3 < b.Data3;
    return memcmp(a.Data4, b.Data4, 8) < 0;
}

bool IsZero(const GUID& g) { return g == GUID{}; }

GUID NewGuid() {
    GUID g{};
    CoCreateGuid(&g);
    return g;
}

std::wstring GuidText(const GUID& g) {
    wchar_t text[39];
    StringFromGUID2(g, text, 39);
    return text;
}

bool ParseGuid(const std::wstring& input, GUID& g) {
    std::wstring t = input;
    if (t.size() == 38 && t.front() == L'{' && t.back() == L'}') t = t.substr(1, 36);
    if (t.size() != 36 || t[8] != L'-' || t[13] != L'-' || t[18] != L'-' || t[23] != L'-') return false;
    uint8_t bytes[16];
    size_t pos = 0;
    for (int i = 0; i < 16; ++i) {
        if (t[pos] == L'-') ++pos;
        int v = 0;
        for (int k = 0; k < 2; ++k) {
            wchar_t c = t[pos++];
            int d = (c >= L'0' && c <= L'9') ? c - L'0'
                    : (c >= L'a' && c <= L'f') ? c - L'a' + 10
                    : (c >= L'A' && c <= L'F') ? c - L'A' + 10
                                               : -1;
            if (d < 0) return false;
            v = v * 16 + d;
        }
        bytes[i] = static_cast<uint8_t>(v);
    }
    g.Data1 = (uint32_t(bytes[0]) << 24) | (uint32_t(bytes[1]) << 16) | (uint32_t(bytes[2]) << 8) | bytes[3];
    g.Data2 = static_cast<uint16_t>((bytes[4] << 8) | bytes[5]);
    g.Data3 = static_cast<uint16_t>((bytes[6] << 8) | bytes[7]);
    memcpy(g.Data4, bytes + 8, 8);
    return true;
}

const Filter* Store::FindFilter(const GUID& key) const {
    auto it = filterIds.find(key);
    if (it == filterIds.end()) return nullptr;
    auto f = filters.find(it->second);
    return f == filters.end() ? nullptr : f->second.get();
}

// ---- layers and fields -----------------------------------------------------

const std::vector<LayerInfo>& Layers() {
    // Layer ids are the kernel's numbers of these layers.
    static const std::vector<LayerInfo> layers = {
        {FWPM_LAYER_ALE_AUTH_CONNECT_V4, L"ALE Connect v4 Layer",
         L"Authorizes outgoing IPv4 connections and the first packet of other outgoing IPv4 traffic.", 48, false,
         false},
        {FWPM_LAYER_ALE_AUTH_CONNECT_V6, L"ALE Connect v6 Layer",
         L"Authorizes outgoing IPv6 connections and the first packet of other outgoing IPv6 traffic.", 50, true,
         false},
        {FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4, L"ALE Receive/Accept v4 Layer",
         L"Authorizes accepted IPv4 connections and the first packet of other incoming IPv4 traffic.", 44, false,
         true},
        {FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V6, L"ALE Receive/Accept v6 Layer",
         L"Authorizes accepted IPv6 connections and the first packet of other incoming IPv6 traffic.", 46, true,
         true},
    };
    return layers;
}

const LayerInfo* FindLayer(const GUID& key) {
    for (const auto& l : Layers())
        if (l.key == key) return &l;
    return nullptr;
}

const LayerInfo* LayerFor(bool inbound, bool v6) {
    for (const auto& l : Layers())
        if (l.inbound == inbound && l.v6 == v6) return &l;
    return nullptr;
}

const std::vector<FieldInfo>& Fields() {
    static const std::vector<FieldInfo> fields = {
        {FWPM_CONDITION_ALE_APP_ID, FWPM_FIELD_RAW_DATA, FWP_BYTE_BLOB_TYPE, FWP_BYTE_BLOB_TYPE},
        {FWPM_CONDITION_ALE_USER_ID, FWPM_FIELD_RAW_DATA, FWP_SECURITY_DESCRIPTOR_TYPE, FWP_SECURITY_DESCRIPTOR_TYPE},
        {FWPM_CONDITION_IP_LOCAL_ADDRESS, FWPM_FIELD_IP_ADDRESS, FWP_UINT32, FWP_BYTE_ARRAY16_TYPE},
        {FWPM_CONDITION_IP_LOCAL_PORT, FWPM_FIELD_RAW_DATA, FWP_UINT16, FWP_UINT16},
        {FWPM_CONDITION_IP_PROTOCOL, FWPM_FIELD_RAW_DATA, FWP_UINT8, FWP_UINT8},
        {FWPM_CONDITION_IP_REMOTE_ADDRESS, FWPM_FIELD_IP_ADDRESS, FWP_UINT32, FWP_BYTE_ARRAY16_TYPE},
        {FWPM_CONDITION_IP_REMOTE_PORT, FWPM_FIELD_RAW_DATA, FWP_UINT16, FWP_UINT16},
        {FWPM_CONDITION_FLAGS, FWPM_FIELD_FLAGS, FWP_UINT32, FWP_UINT32},
        {FWPM_CONDITION_ALE_PACKAGE_ID, FWPM_FIELD_RAW_DATA, FWP_SID, FWP_SID},
    };
    return fields;
}

const FieldInfo* FindField(const GUID& key) {
    for (const auto& f : Fields())
        if (f.key == key) return &f;
    return nullptr;
}

void AddBuiltins(Store& store) {
    // Windows collects net events unless told not to.
    store.options.emplace(static_cast<uint32_t>(FWPM_ENGINE_COLLECT_NET_EVENTS), 1u);
    if (store.sublayers.count(FWPM_SUBLAYER_UNIVERSAL)) return;
    SubLayer s;
    s.key = FWPM_SUBLAYER_UNIVERSAL;
    s.display.hasName = s.display.hasDescription = true;
    s.display.name = L"Universal sublayer";
    s.display.description = L"The sublayer of filters added without one of their own.";
    s.flags = FWPM_SUBLAYER_FLAG_PERSISTENT;
    s.weight = 0x8000;
    s.builtin = true;
    store.sublayers[s.key] = s;
}

// ---- serialisation -------------------------------------------------------

namespace {

constexpr char kMagic[8] = {'B', 'M', 'W', 'F', 'P', 'S', 'T', '1'};

class Writer {
public:
    Bytes out;
    void U8(uint8_t v) { out.push_back(v); }
    void U16(uint16_t v) { Raw(&v, 2); }
    void U32(uint32_t v) { Raw(&v, 4); }
    void U64(uint64_t v) { Raw(&v, 8); }
    void Raw(const void* p, size_t n) {
        size_t at = out.size();
        out.resize(at + n);
        if (n) memcpy(out.data() + at, p, n);
    }
    void Blob(const Bytes& b) {
        U32(static_cast<uint32_t>(b.size()));
        Raw(b.data(), b.size());
    }
    void Text(const std::wstring& s) {
        U32(static_cast<uint32_t>(s.size()));
        for (wchar_t c : s) U32(static_cast<uint32_t>(c));
    }
    void Guid(const GUID& g) { Raw(&g, sizeof g); }
    void Display(const DisplayData& d) {
        U8(static_cast<uint8_t>((d.hasName ? 1 : 0) | (d.hasDescription ? 2 : 0)));
        Text(d.name);
        Text(d.description);
    }
    void Val(const Value& v) {
        U32(v.type);
        switch (v.type) {
            case FWP_EMPTY:
                break;
            case FWP_UNICODE_STRING_TYPE:
                Text(v.text);
                break;
            case FWP_RANGE_TYPE:
                Val(v.range[0]);
                Val(v.range[1]);
                break;
            default:
                U64(v.num);
                Blob(v.bytes);
        }
    }
};

class Reader {
public:
    Reader(const uint8_t* p, size_t n) : p_(p), end_(p + n) {}
    bool ok = true;
    bool Raw(void* dst, size_t n) {
        if (!ok || static_cast<size_t>(end_ - p_) < n) return ok = false;
        memcpy(dst, p_, n);
        p_ += n;
        return true;
    }
    uint8_t U8() {
        uint8_t v = 0;
        Raw(&v, 1);
        return v;
    }
    uint16_t U16() {
        uint16_t v = 0;
        Raw(&v, 2);
        return v;
    }
    uint32_t U32() {
        uint32_t v = 0;
        Raw(&v, 4);
        return v;
    }
    uint64_t U64() {
        uint64_t v = 0;
        Raw(&v, 8);
        return v;
    }
    Bytes Blob() {
        uint32_t n = U32();
        if (!ok || static_cast<size_t>(end_ - p_) < n) {
            ok = false;
            return {};
        }
        Bytes b(p_, p_ + n);
        p_ += n;
        return b;
    }
    std::wstring Text() {
        uint32_t n = U32();
        if (!ok || static_cast<size_t>(end_ - p_) / 4 < n) {
            ok = false;
            return {};
        }
        std::wstring s(n, L'\0');
        for (uint32_t i = 0; i < n; ++i) s[i] = static_cast<wchar_t>(U32());
        return s;
    }
    GUID Guid() {
        GUID g{};
        Raw(&g, sizeof g);
        return g;
    }
    DisplayData Display() {
        DisplayData d;
        uint8_t f = U8();
        d.hasName = f & 1;
        d.hasDescription = (f & 2) != 0;
        d.name = Text();
        d.description = Text();
        return d;
    }
    Value Val(int depth = 0) {
        Value v;
        v.type = U32();
        switch (v.type) {
            case FWP_EMPTY:
                break;
            case FWP_UNICODE_STRING_TYPE:
                v.text = Text();
                break;
            case FWP_RANGE_TYPE:
                if (depth > 0) {
                    ok = false;
                    break;
                }
                v.range.push_back(Val(depth + 1));
                v.range.push_back(Val(depth + 1));
                break;
            default:
                v.num = U64();
                v.bytes = Blob();
        }
        return v;
    }
    bool AtEnd() const { return p_ == end_; }

private:
    const uint8_t* p_;
    const uint8_t* end_;
};

}  // namespace

Bytes SerializeStore(const Store& store) {
    Writer w;
    w.out.reserve(4096 + store.filters.size() * 512);
    w.Raw(kMagic, 8);
    w.U64(store.generation);
    w.U64(store.maxFilterId);
    w.U32(static_cast<uint32_t>(store.options.size()));
    for (const auto& [k, v] : store.options) {
        w.U32(k);
        w.U32(v);
    }
    uint32_t providers = 0;
    for (const auto& [key, p] : store.providers)
        if (!p.seeded) ++providers;
    w.U32(providers);
    for (const auto& [key, p] : store.providers) {
        if (p.seeded) continue;
        w.Guid(p.key);
        w.Display(p.display);
        w.U32(p.flags);
        w.Blob(p.data);
        w.U8(p.hasServiceName);
        w.Text(p.serviceName);
        w.Blob(p.sd);
        w.Guid(p.owner);
    }
    uint32_t sublayers = 0;
    for (const auto& [key, s] : store.sublayers)
        if (!s.builtin && !s.seeded) ++sublayers;
    w.U32(sublayers);
    for (const auto& [key, s] : store.sublayers) {
        if (s.builtin || s.seeded) continue;
        w.Guid(s.key);
        w.Display(s.display);
        w.U32(s.flags);
        w.U8(s.hasProvider);
        w.Guid(s.provider);
        w.Blob(s.data);
        w.U16(s.weight);
        w.Blob(s.sd);
        w.Guid(s.owner);
    }
    uint32_t filters = 0;
    for (const auto& [id, fp] : store.filters)
        if (!fp->seeded) ++filters;
    w.U32(filters);
    for (const auto& [id, fp] : store.filters) {
        if (fp->seeded) continue;
        const Filter& f = *fp;
        w.Guid(f.key);
        w.Display(f.display);
        w.U32(f.flags);
        w.U8(f.hasProvider);
        w.Guid(f.provider);
        w.Blob(f.data);
        w.Guid(f.layer);
        w.Guid(f.sublayer);
        w.Val(f.weight);
        w.U32(static_cast<uint32_t>(f.conditions.size()));
        for (const auto& c : f.conditions) {
            w.Guid(c.field);
            w.U32(c.match);
            w.Val(c.value);
        }
        w.U32(f.actionType);
        w.Guid(f.actionKey);
        w.Raw(f.context, 16);
        w.U64(f.id);
        w.U64(f.effectiveWeight);
        w.Blob(f.sd);
        w.Guid(f.owner);
    }
    return w.out;
}

bool DeserializeStore(const uint8_t* data, size_t size, Store& store) {
    store = Store{};
    Reader r(data, size);
    char magic[8];
    if (!r.Raw(magic, 8) || memcmp(magic, kMagic, 8) != 0) return false;
    store.generation = r.U64();
    store.maxFilterId = r.U64();
    uint32_t n = r.U32();
    for (uint32_t i = 0; i < n && r.ok; ++i) {
        uint32_t k = r.U32();
        store.options[k] = r.U32();
    }
    n = r.U32();
    for (uint32_t i = 0; i < n && r.ok; ++i) {
        Provider p;
        p.key = r.Guid();
        p.display = r.Display();
        p.flags = r.U32();
        p.data = r.Blob();
        p.hasServiceName = r.U8() != 0;
        p.serviceName = r.Text();
        p.sd = r.Blob();
        p.owner = r.Guid();
        store.providers[p.key] = std::move(p);
    }
    n = r.U32();
    for (uint32_t i = 0; i < n && r.ok; ++i) {
        SubLayer s;
        s.key = r.Guid();
        s.display = r.Display();
        s.flags = r.U32();
        s.hasProvider = r.U8() != 0;
        s.provider = r.Guid();
        s.data = r.Blob();
        s.weight = r.U16();
        s.sd = r.Blob();
        s.owner = r.Guid();
        store.sublayers[s.key] = std::move(s);
    }
    n = r.U32();
    for (uint32_t i = 0; i < n && r.ok; ++i) {
        auto f = std::make_shared<Filter>();
        f->key = r.Guid();
        f->display = r.Display();
        f->flags = r.U32();
        f->hasProvider = r.U8() != 0;
        f->provider = r.Guid();
        f->data = r.Blob();
        f->layer = r.Guid();
        f->sublayer = r.Guid();
        f->weight = r.Val();
        uint32_t conditions = r.U32();
        for (uint32_t c = 0; c < conditions && r.ok; ++c) {
            Condition cond;
            cond.field = r.Guid();
            cond.match = r.U32();
            cond.value = r.Val();
            f->conditions.push_back(std::move(cond));
        }
        f->actionType = r.U32();
        f->actionKey = r.Guid();
        r.Raw(f->context, 16);
        f->id = r.U64();
        f->effectiveWeight = r.U64();
        f->sd = r.Blob();
        f->owner = r.Guid();
        store.filterIds[f->key] = f->id;
        store.filters[f->id] = f;
    }
    if (!r.ok || !r.AtEnd()) return false;
    AddBuiltins(store);
    return true;
}

// ---- the engine of a machine ---------------------------------------------

namespace {

bool MakeDir(const std::string& path) { return mkdir(path.c_str(), 0755) == 0 || errno == EEXIST; }

}  // namespace

Engine& Engine::Current() {
    static std::mutex mutex;
    static auto* engines = new std::unordered_map<std::string, std::unique_ptr<Engine>>;
    std::string root = MachineRoot();
    std::lock_guard<std::mutex> lock(mutex);
    auto& e = (*engines)[root];
    if (!e) e = std::make_unique<Engine>(root);
    return *e;
}

Engine::Engine(const std::string& root) : root_(root), dir_(root + "/machine/wfp") {
    MakeDir(root + "/machine");
    MakeDir(dir_);
    MakeDir(dir_ + "/journal");
    MakeDir(dir_ + "/sessions");
    std::string pagePath = dir_ + "/shared.bin";
    int fd = open(pagePath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0) {
        // Both sides of a race extend with zeros, which is the initial state.
        if (static_cast<size_t>(st.st_size) < sizeof(SharedPage)) {
            if (ftruncate(fd, sizeof(SharedPage)) != 0) {
                // Left unmapped; a private page below keeps the engine usable.
            }
        }
        void* p = mmap(nullptr, sizeof(SharedPage), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (p != MAP_FAILED) page_ = static_cast<SharedPage*>(p);
    }
    if (fd >= 0) close(fd);
    if (!page_) page_ = static_cast<SharedPage*>(calloc(1, sizeof(SharedPage)));
}

bool Engine::Load(std::shared_ptr<const Store>& out, DWORD& error) {
    std::string path = dir_ + "/store.bin";
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    auto store = std::make_shared<Store>();
    if (fd < 0) {
        if (errno != ENOENT) {
            error = ERROR_INVALID_DATA;
            return false;
        }
        AddBuiltins(*store);
        AddFirewallObjects(*store, root_);
        out = store;
        return true;
    }
    Bytes data;
    struct stat st;
    if (fstat(fd, &st) == 0) data.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < data.size()) {
        ssize_t n = read(fd, data.data() + got, data.size() - got);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    if (got != data.size() || !DeserializeStore(data.data(), data.size(), *store)) {
        error = ERROR_INVALID_DATA;
        return false;
    }
    AddFirewallObjects(*store, root_);
    out = store;
    return true;
}

namespace {
std::atomic<bool> g_storeInMemory{false};
std::atomic<uint64_t> g_storeWrites{0}, g_storeBytes{0};
}  // namespace

void KeepStoreInMemory(bool on) { g_storeInMemory.store(on); }

StoreWriteStats StoreWrites() { return StoreWriteStats{g_storeWrites.load(), g_storeBytes.load()}; }

std::shared_ptr<const Store> Engine::Committed(DWORD* error) {
    uint64_t generation = page_->generation.load(std::memory_order_acquire);
    std::lock_guard<std::mutex> lock(cacheMutex_);
    if (cache_ && g_storeInMemory.load()) return cache_;
    if (cache_ && cache_->generation == generation && generation != 0) return cache_;
    std::shared_ptr<const Store> loaded;
    DWORD e = 0;
    if (!Load(loaded, e)) {
        if (error) *error = e;
        return nullptr;
    }
    cache_ = loaded;
    return cache_;
}

int Engine::LockWriter(uint32_t timeoutMs, DWORD& error) {
    std::string path = dir_ + "/txn.lock";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = ERROR_ACCESS_DENIED;
        return -1;
    }
    auto start = std::chrono::steady_clock::now();
    int pause = 1;
    for (;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
        if (errno != EWOULDBLOCK && errno != EINTR) break;
        auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        if (timeoutMs != INFINITE && waited.count() >= timeoutMs) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(pause));
        pause = std::min(pause * 2, 10);
    }
    close(fd);
    error = static_cast<DWORD>(FWP_E_TIMEOUT);
    return -1;
}

void Engine::UnlockWriter(int fd) {
    if (fd < 0) return;
    flock(fd, LOCK_UN);
    close(fd);
}

uint64_t Engine::NextFilterId(const Store& store) {
    for (;;) {
        uint64_t id = page_->nextFilterId.fetch_add(1) + 1;
        if (id > store.maxFilterId) return id;
        // The page was made anew: continue above the ids already stored.
        uint64_t expected = id;
        page_->nextFilterId.compare_exchange_strong(expected, store.maxFilterId);
    }
}

DWORD Engine::Publish(Store& store, const std::vector<FilterChange>& changes) {
    uint64_t current = page_->generation.load(std::memory_order_acquire);
    store.generation = std::max(store.generation, current) + 1;
    if (!g_storeInMemory.load()) {
        Bytes bytes = SerializeStore(store);
        std::string path = dir_ + "/store.bin";
        if (!WriteFileWhole(path, bytes.data(), bytes.size())) return ERROR_WRITE_FAULT;
        g_storeWrites.fetch_add(1);
        g_storeBytes.fetch_add(bytes.size());
    }
    uint64_t generation = store.generation;
    {
        std::lock_guard<std::mutex> lock(cacheMutex_);
        cache_ = std::make_shared<const Store>(std::move(store));
    }
    page_->generation.store(generation, std::memory_order_release);
    if (!changes.empty()) JournalAppend(JournalDir(), "filters", EncodeFilterChanges(changes));
    return ERROR_SUCCESS;
}

}  // namespace winsim::wfp
