// Helpers for tests of the filtering engine and of its users: sessions that
// close themselves, and filters with their conditions built from plain
// values. Header-only; needs no test framework.
#pragma once

#include <limits.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "platform/win.h"

namespace winsim::wfp::testing {

// A session that is closed when it goes out of scope.
class EngineSession {
public:
    // A failed open does not throw; its code is left in result, which a test should check before
    // using the handle.
    explicit EngineSession(UINT32 flags = 0, UINT32 txnWait = 0, const wchar_t* name = L"test session") {
        FWPM_SESSION0 session{};
        session.displayData.name = const_cast<wchar_t*>(name);
        session.flags = flags;
        session.txnWaitTimeoutInMSec = txnWait;
        result = FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, &session, &handle);
    }
    ~EngineSession() { Close(); }
    // Copies are forbidden because two owners would each close the same handle.
    EngineSession(const EngineSession&) = delete;
    EngineSession& operator=(const EngineSession&) = delete;
    // Clearing the handle makes a repeated call do nothing, so a test may close early and still
    // let the destructor run.
    void Close() {
        if (handle) FwpmEngineClose0(handle);
        handle = nullptr;
    }
    // Lets the object be passed directly wherever an engine handle is expected.
    operator HANDLE() const { return handle; }
    HANDLE handle = nullptr;
    DWORD result = 0;
};

// The conditions of one filter, with the values they point to.
class Conditions {
public:
    // Add returns the new condition's value; the assignment binds tighter than the comma, so the
    // value is stored first and *this is then returned for chaining. The other one-value shortcuts
    // work the same way.
    Conditions& Protocol(UINT8 p) { return Add(FWPM_CONDITION_IP_PROTOCOL, FWP_MATCH_EQUAL, FWP_UINT8).uint8 = p, *this; }
    Conditions& RemotePort(UINT16 p) {
        return Add(FWPM_CONDITION_IP_REMOTE_PORT, FWP_MATCH_EQUAL, FWP_UINT16).uint16 = p, *this;
    }
    Conditions& LocalPort(UINT16 p) {
        return Add(FWPM_CONDITION_IP_LOCAL_PORT, FWP_MATCH_EQUAL, FWP_UINT16).uint16 = p, *this;
    }
    Conditions& RemotePortRange(UINT16 low, UINT16 high) {
        // The condition holds just a pointer to the range, so the range is stored in this object
        // and not on the stack.
        FWP_RANGE0& r = ranges_.emplace_back();
        r.valueLow.type = r.valueHigh.type = FWP_UINT16;
        r.valueLow.uint16 = low;
        r.valueHigh.uint16 = high;
        Add(FWPM_CONDITION_IP_REMOTE_PORT, FWP_MATCH_RANGE, FWP_RANGE_TYPE).rangeValue = &r;
        return *this;
    }
    // Host byte order, as the engine compares IPv4 addresses.
    Conditions& RemoteV4(UINT32 address) {
        return Add(FWPM_CONDITION_IP_REMOTE_ADDRESS, FWP_MATCH_EQUAL, FWP_UINT32).uint32 = address, *this;
    }
    Conditions& RemoteV4Range(UINT32 first, UINT32 last) {
        FWP_RANGE0& r = ranges_.emplace_back();
        r.valueLow.type = r.valueHigh.type = FWP_UINT32;
        r.valueLow.uint32 = first;
        r.valueHigh.uint32 = last;
        Add(FWPM_CONDITION_IP_REMOTE_ADDRESS, FWP_MATCH_RANGE, FWP_RANGE_TYPE).rangeValue = &r;
        return *this;
    }
    Conditions& RemoteV4Mask(UINT32 address, UINT32 mask) {
        FWP_V4_ADDR_AND_MASK& m = v4_.emplace_back(FWP_V4_ADDR_AND_MASK{address, mask});
        Add(FWPM_CONDITION_IP_REMOTE_ADDRESS, FWP_MATCH_EQUAL, FWP_V4_ADDR_MASK).v4AddrMask = &m;
        return *this;
    }
    // The array reference makes the compiler insist on exactly 16 bytes, given in network order.
    // The prefix counts bits, so 64 covers the first 8 bytes.
    Conditions& RemoteV6(const UINT8 (&address)[16], UINT8 prefix) {
        FWP_V6_ADDR_AND_MASK& m = v6_.emplace_back();
        memcpy(m.addr, address, 16);
        m.prefixLength = prefix;
        Add(FWPM_CONDITION_IP_REMOTE_ADDRESS, FWP_MATCH_EQUAL, FWP_V6_ADDR_MASK).v6AddrMask = &m;
        return *this;
    }
    Conditions& Loopback() {
        // Asks for the loopback bit to be set, whatever other flags the traffic carries.
        return Add(FWPM_CONDITION_FLAGS, FWP_MATCH_FLAGS_ALL_SET, FWP_UINT32).uint32 = FWP_CONDITION_FLAG_IS_LOOPBACK,
               *this;
    }
    // The app id of a program (its file, or the path when it does not exist).
    Conditions& App(const std::wstring& path) {
        // Must reach its final size before the blob below takes data(), since growth can move the
        // buffer.
        std::vector<UINT8>& bytes = bytes_.emplace_back();
        FWP_BYTE_BLOB* blob = nullptr;
        if (FwpmGetAppIdFromFileName0(path.c_str(), &blob) == ERROR_SUCCESS) {
            // Copied so that the engine's blob can be freed at once and this object owns the
            // bytes.
            bytes.assign(blob->data, blob->data + blob->size);
            FwpmFreeMemory0(reinterpret_cast<void**>(&blob));
        } else {
            std::wstring device;
            wchar_t target[1024];
            // Swaps the drive for its device name: for C:\a.exe, "C:" is looked up and "\a.exe" is
            // appended to the result. The path needs at least two characters, as substr(2) throws
            // on a shorter one.
            if (path.size() > 2 && QueryDosDeviceW(path.substr(0, 2).c_str(), target, 1024)) device = target;
            device += path.substr(2);
            // App ids are kept in lower case, so the hand-built one must be too.
            CharLowerBuffW(device.data(), static_cast<DWORD>(device.size()));
            for (wchar_t c : device) {
                // Writes 16-bit units, low byte first, whatever the size of wchar_t: 'c' becomes
                // 63 00 in hex.
                bytes.push_back(static_cast<UINT8>(c & 0xFF));
                bytes.push_back(static_cast<UINT8>((c >> 8) & 0xFF));
            }
            // The two-byte terminator is part of the id and counts in its size: a device path of
            // 20 characters gives 42 bytes.
            bytes.push_back(0);
            bytes.push_back(0);
        }
        FWP_BYTE_BLOB& b = blobs_.emplace_back(FWP_BYTE_BLOB{static_cast<UINT32>(bytes.size()), bytes.data()});
        Add(FWPM_CONDITION_ALE_APP_ID, FWP_MATCH_EQUAL, FWP_BYTE_BLOB_TYPE).byteBlob = &b;
        return *this;
    }
    // Matches a user (or group, or service) SID as the firewall describes it.
    Conditions& User(const std::wstring& sid) {
        // Owner is local service, and the single allow entry grants the CC right to the given SID.
        // The SID is in text form, such as S-1-5-18.
        std::wstring sddl = L"O:LSD:(A;;CC;;;" + sid + L")";
        PSECURITY_DESCRIPTOR sd = nullptr;
        ULONG size = 0;
        ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, &size);
        // The conversion allocates the descriptor with LocalAlloc, so it is copied here before
        // LocalFree releases it.
        std::vector<UINT8>& bytes = bytes_.emplace_back(static_cast<UINT8*>(sd), static_cast<UINT8*>(sd) + size);
        LocalFree(sd);
        FWP_BYTE_BLOB& b = blobs_.emplace_back(FWP_BYTE_BLOB{static_cast<UINT32>(bytes.size()), bytes.data()});
        // Despite its name, this member takes a blob with a size, not a bare descriptor.
        Add(FWPM_CONDITION_ALE_USER_ID, FWP_MATCH_EQUAL, FWP_SECURITY_DESCRIPTOR_TYPE).sd = &b;
        return *this;
    }
    Conditions& Package(const std::wstring& sidText) {
        PSID sid = nullptr;
        ConvertStringSidToSidW(sidText.c_str(), &sid);
        // A SID encodes its own length, so the bytes are passed without a blob around them.
        std::vector<UINT8>& bytes =
            bytes_.emplace_back(static_cast<UINT8*>(sid), static_cast<UINT8*>(sid) + GetLengthSid(sid));
        LocalFree(sid);
        Add(FWPM_CONDITION_ALE_PACKAGE_ID, FWP_MATCH_EQUAL, FWP_SID).sid = reinterpret_cast<SID*>(bytes.data());
        return *this;
    }
    // Any condition, for values the shortcuts above do not cover.
    FWP_CONDITION_VALUE0& Add(const GUID& field, FWP_MATCH_TYPE match, FWP_DATA_TYPE type) {
        // The new entry is zeroed. The returned reference points into a vector, so it must be
        // filled before the next Add, which may move the entries.
        FWPM_FILTER_CONDITION0& c = list_.emplace_back();
        c.fieldKey = field;
        c.matchType = match;
        c.conditionValue.type = type;
        return c.conditionValue;
    }
    UINT32 Count() const { return static_cast<UINT32>(list_.size()); }
    // Valid until the next Add. Null goes with a count of zero, for a filter without conditions.
    FWPM_FILTER_CONDITION0* Data() { return list_.empty() ? nullptr : list_.data(); }

private:
    std::vector<FWPM_FILTER_CONDITION0> list_;  // pointers into it are taken only by the engine
    // These stores are deques because appending to one never moves existing elements, so pointers
    // already held in list_ stay good. A vector here would break them. Pass the object by
    // reference: the conditions in a copy still point into the original.
    std::deque<FWP_RANGE0> ranges_;
    std::deque<FWP_V4_ADDR_AND_MASK> v4_;
    std::deque<FWP_V6_ADDR_AND_MASK> v6_;
    // A condition or blob points to each vector's buffer, so the contents must not change size
    // afterwards.
    std::deque<std::vector<UINT8>> bytes_;
    std::deque<FWP_BYTE_BLOB> blobs_;
};

// One filter to add, with plain defaults: a persistent-free outbound IPv4
// block at weight 0 in the universal sublayer.
struct FilterSpec {
    GUID key{};
    std::wstring name = L"test filter";
    std::wstring description;  // none when empty
    GUID layer = FWPM_LAYER_ALE_AUTH_CONNECT_V4;
    GUID sublayer{};
    bool hasProvider = false;
    // Read only when hasProvider is set.
    GUID provider{};
    // Sent as FWP_UINT8, which the platform takes as a weight range from 0 to 15 and not as an
    // exact weight.
    UINT8 weight = 0;
    bool permit = false;
    UINT32 flags = 0;
    Conditions conditions;
};

// The filter structure borrows strings, provider and conditions from spec, which must therefore
// outlive the call. The spec is not const because those fields are plain pointers. The new
// filter's id goes to id when one is given.
inline DWORD AddFilter(HANDLE engine, FilterSpec& spec, UINT64* id = nullptr, PSECURITY_DESCRIPTOR sd = nullptr) {
    FWPM_FILTER0 f{};
    f.filterKey = spec.key;
    f.displayData.name = const_cast<wchar_t*>(spec.name.c_str());
    // An empty description is sent as a null pointer, not as an empty string.
    if (!spec.description.empty()) f.displayData.description = const_cast<wchar_t*>(spec.description.c_str());
    f.flags = spec.flags;
    f.providerKey = spec.hasProvider ? &spec.provider : nullptr;
    f.layerKey = spec.layer;
    f.subLayerKey = spec.sublayer;
    f.weight.type = FWP_UINT8;
    f.weight.uint8 = spec.weight;
    f.numFilterConditions = spec.conditions.Count();
    f.filterCondition = spec.conditions.Data();
    f.action.type = spec.permit ? FWP_ACTION_PERMIT : FWP_ACTION_BLOCK;
    return FwpmFilterAdd0(engine, &f, sd, id);
}

inline DWORD AddProvider(HANDLE engine, const GUID& key, const wchar_t* name, UINT32 flags,
                         PSECURITY_DESCRIPTOR sd = nullptr) {
    FWPM_PROVIDER0 p{};
    p.providerKey = key;
    p.displayData.name = const_cast<wchar_t*>(name);
    p.flags = flags;
    return FwpmProviderAdd0(engine, &p, sd);
}

// Null for provider leaves the sublayer without one. Sublayers of higher weight are evaluated
// first.
inline DWORD AddSubLayer(HANDLE engine, const GUID& key, const wchar_t* name, UINT16 weight, UINT32 flags,
                         const GUID* provider = nullptr, PSECURITY_DESCRIPTOR sd = nullptr) {
    FWPM_SUBLAYER0 s{};
    s.subLayerKey = key;
    s.displayData.name = const_cast<wchar_t*>(name);
    s.flags = flags;
    s.providerKey = const_cast<GUID*>(provider);
    s.weight = weight;
    return FwpmSubLayerAdd0(engine, &s, sd);
}

// A self-relative descriptor from SDDL text, freed with the object.
class Descriptor {
public:
    // A failed conversion leaves sd_ null, which Get then returns and LocalFree accepts.
    explicit Descriptor(const wchar_t* sddl) {
        ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd_, nullptr);
    }
    ~Descriptor() { LocalFree(sd_); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    PSECURITY_DESCRIPTOR Get() const { return sd_; }
    // The result points into the descriptor and is valid only while this object lives. Null stands
    // both for no DACL and for a null DACL.
    PACL Dacl() const {
        BOOL present = FALSE, defaulted = FALSE;
        PACL dacl = nullptr;
        GetSecurityDescriptorDacl(sd_, &present, &dacl, &defaulted);
        return dacl;
    }

private:
    PSECURITY_DESCRIPTOR sd_ = nullptr;
};

// Every filter of the engine, as enumeration without a template returns them.
inline std::vector<FWPM_FILTER0> EnumerateFilters(HANDLE engine, std::vector<std::shared_ptr<void>>& keepAlive,
                                                  DWORD* error = nullptr) {
    // The entries are shallow copies whose strings and conditions still lie in the engine's pages,
    // so keepAlive must outlive the returned vector.
    std::vector<FWPM_FILTER0> all;
    HANDLE e = nullptr;
    DWORD r = FwpmFilterCreateEnumHandle0(engine, nullptr, &e);
    while (r == ERROR_SUCCESS) {
        FWPM_FILTER0** page = nullptr;
        UINT32 n = 0;
        // Reads pages of 512 until one comes back short: 1100 filters take pages of 512, 512 and
        // 76, while exactly 1024 need a third, empty page. On an error the filters read so far are
        // still returned, so check error.
        r = FwpmFilterEnum0(engine, e, 512, &page, &n);
        if (r != ERROR_SUCCESS) break;
        for (UINT32 i = 0; i < n; ++i) all.push_back(*page[i]);
        // FwpmFreeMemory0 wants the address of a pointer, so the deleter passes that of its own
        // parameter.
        if (page) keepAlive.emplace_back(page, [](void* p) { FwpmFreeMemory0(&p); });
        if (n < 512) break;
    }
    if (e) FwpmFilterDestroyEnumHandle0(engine, e);
    if (error) *error = r;
    return all;
}

// The machine's tool next to the test programs (the build's platform/tools),
// or where WINSIM_TEST_TOOLS says.
inline std::string WinsimPath() {
    if (const char* dir = getenv("WINSIM_TEST_TOOLS")) return std::string(dir) + "/winsim";
    char self[PATH_MAX];
    // readlink adds no terminator, so one byte is kept back for it.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    // Without a path of its own, it leaves the shell to find the tool through PATH.
    if (n <= 0) return "winsim";
    self[n] = 0;
    std::string dir = self;
    // For a test at /b/platform/some_test this gives /b/platform/tools/winsim.
    return dir.substr(0, dir.rfind('/')) + "/tools/winsim";
}

// Runs the tool in a process of its own against the current machine; its
// exit code, with what it printed in `output`.
inline int RunWinsim(const std::vector<std::string>& args, std::string* output = nullptr) {
    std::string command = "'" + WinsimPath() + "'";
    for (const std::string& a : args) {
        std::string quoted;
        // Inside single quotes the shell treats just the quote itself as special, so each one
        // closes the string, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
        for (char c : a) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        command += " '" + quoted + "'";
    }
    command += " 2>&1";
    // Flushes every output stream, so no buffered text is carried into the child process.
    fflush(nullptr);
    FILE* p = popen(command.c_str(), "r");
    if (!p) return -1;
    char buffer[4096];
    size_t n;
    std::string all;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) all.append(buffer, n);
    // The pipe is read to its end first, since a child blocked on a full pipe would never exit and
    // pclose waits for it.
    int status = pclose(p);
    if (output) *output = all;
    // -1 means that popen failed or the process did not exit normally; the shell itself returns
    // 127 when it cannot find the tool.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace winsim::wfp::testing
