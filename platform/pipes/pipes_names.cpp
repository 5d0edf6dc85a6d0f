// Pipe names: the machine's pipe folder, the files that announce a serving
// process, abstract socket addresses and the security hooks.
#include "platform/pipes/pipes_internal.h"

#include <dirent.h>
#include <fcntl.h>
#include <stddef.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/base/random.h"
#include "platform/base/sha.h"
#include "platform/base/win_strings.h"
#include "platform/machine/machine.h"
#include "platform/pipes/win_pipes.h"

namespace winsim::pipes {

namespace {

// wchar_t holds a whole code point here, so one above 0xFFFF counts as the two surrogates Windows
// would store: "a" followed by U+1F600 gives 3.
size_t Utf16Units(const std::wstring& text) {
    size_t n = 0;
    for (wchar_t c : text) n += static_cast<uint32_t>(c) > 0xFFFF ? 2 : 1;
    return n;
}

// Names are mostly ASCII, whose case mapping needs no table.
wchar_t LowerOf(wchar_t c) {
    if (c < 0x80) return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c + (L'a' - L'A')) : c;
    return ToLowerChar(c);
}

// Two digits per byte, high half first, give 64 lowercase characters for input of any length, so
// RouteOf can turn any key into one folder name.
std::string Sha256Hex(const std::string& data) {
    unsigned char digest[Sha256::kDigestSize];
    Sha256Of(data.data(), data.size(), digest);
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    for (size_t i = 0; i < sizeof digest; ++i) {
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 15];
    }
    return hex;
}

uint64_t RandomBits() {
    uint64_t value = 0;
    // When the random source fails, the clock mixed with a stack address stands in, so the caller
    // still gets a value.
    if (!winsim::RandomBytes(&value, sizeof value))
        value = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                reinterpret_cast<uintptr_t>(&value);
    return value;
}

uint32_t OfferedSlots(Registration& r) {
    // The count comes from shared registration data; clamping it keeps the index given to SlotOf
    // below kOfferSlots.
    const uint32_t used = std::min(SlotsUsedOf(r).load(), kOfferSlots);
    uint32_t n = 0;
    for (uint32_t i = 0; i < used; ++i) n += SlotOf(r, i).load() == kSlotOffered ? 1 : 0;
    return n;
}

// A process's start time in clock ticks since boot (0 when it has gone or
// is a zombie): with the process id, it names the process for good.
uint32_t ProcessStartTime(pid_t pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char text[1024];
    // One byte is kept back for the terminator that the string searches below rely on.
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0) return 0;
    text[n] = 0;
    // The name in parentheses may hold anything; the fields follow the last ')'.
    const char* p = strrchr(text, ')');
    if (!p || p[1] != ' ') return 0;
    p += 2;
    if (*p == 'Z' || *p == 'X') return 0;
    // The start time is the 22nd field; the state was the 3rd.
    for (int field = 3; field < 22 && p; ++field) {
        // Each pass steps over one space, so 19 passes lead from field 3 to field 22; a line that
        // ends early leaves p null.
        p = strchr(p, ' ');
        if (p) ++p;
    }
    if (!p) return 0;
    const uint32_t start = static_cast<uint32_t>(strtoull(p, nullptr, 10));
    // 0 is the answer for a process that has gone, so a real start time of 0 is reported as 1.
    return start == 0 ? 1 : start;
}

bool ReadRegistration(const std::string& path, Registration& r) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // A short read or a wrong magic fails, but r may already be overwritten by then; callers must
    // not use it after false.
    const bool ok = pread(fd, &r, sizeof r, 0) == static_cast<ssize_t>(sizeof r) &&
                    memcmp(r.magic, kRegistrationMagic, sizeof r.magic) == 0;
    close(fd);
    r.address[sizeof r.address - 1] = 0;
    return ok;
}

PipeSecurityHooks& Hooks() {
    // Never destroyed, so it stays usable during process exit. Callers hold HooksMutex around each
    // access.
    static auto* h = new PipeSecurityHooks{nullptr, nullptr, nullptr};
    return *h;
}

}  // namespace

bool LocalPipeName(const std::wstring& text, std::wstring& key) {
    static const wchar_t kPrefix[] = L"\\\\.\\pipe\\";
    const size_t prefixLength = sizeof kPrefix / sizeof kPrefix[0] - 1;
    // The bare nine-character prefix is refused, and the limit of 256 units includes the prefix.
    // On failure key keeps its old value.
    if (text.size() <= prefixLength || Utf16Units(text) > 256) return false;
    for (size_t i = 0; i < prefixLength; ++i)
        if (LowerOf(text[i]) != kPrefix[i]) return false;
    key.clear();
    key.reserve(text.size() - prefixLength);
    // Lowering makes names case-insensitive: \\.\PIPE\Foo and \\.\pipe\foo both give the key
    // "foo".
    for (size_t i = prefixLength; i < text.size(); ++i) key += LowerOf(text[i]);
    return true;
}

PipeRoute RouteOf(const std::wstring& key) {
    static auto* mutex = new std::mutex;
    static auto* routes = new std::unordered_map<std::string, PipeRoute>;
    constexpr size_t kRoutesKept = 256;
    // The state path is looked up on each call and is part of the cache key, so a changed path
    // cannot return a route cached under the old one.
    const std::string base = StatePath("pipes/");
    std::string id = base;
    id += '\0';
    id += Narrow(key);
    {
        std::lock_guard<std::mutex> lock(*mutex);
        auto it = routes->find(id);
        if (it != routes->end()) return it->second;
    }
    PipeRoute route;
    // Hashing runs outside the lock. Two threads may both compute the same route; emplace then
    // keeps the first, and both results are equal.
    route.folder = base + Sha256Hex(Narrow(key));
    std::lock_guard<std::mutex> lock(*mutex);
    // Dropping the whole cache costs no more than recomputing, and callers hold copies of routes,
    // not references into the map.
    if (routes->size() >= kRoutesKept) routes->clear();
    routes->emplace(std::move(id), route);
    return route;
}

bool MakeFolders(const std::string& path) {
    // The pipe's folder usually exists already: one call then.
    if (mkdir(path.c_str(), 0777) == 0 || errno == EEXIST) return true;
    // Starting at 1 skips the leading slash: "/a/b" tries "/a", then "/a/b". A folder that another
    // process makes meanwhile counts as success.
    for (size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos != path.size() && path[pos] != '/') continue;
        std::string partial = path.substr(0, pos);
        if (mkdir(partial.c_str(), 0777) != 0 && errno != EEXIST) return false;
    }
    return true;
}

socklen_t AbstractAddress(const std::string& name, sockaddr_un& address) {
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    // Byte 0 of sun_path stays zero, which marks the address as abstract; a name too long for the
    // rest is cut.
    size_t n = std::min(name.size(), sizeof address.sun_path - 1);
    memcpy(address.sun_path + 1, name.data(), n);
    // The length must be exact, because trailing zero bytes count as part of an abstract name. A
    // five-byte name gives the offset plus 6.
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
}

void AppendHex(std::string& out, uint64_t value, int digits) {
    static const char kHex[] = "0123456789abcdef";
    // Highest digit first, zero-padded: 0x2f with four digits appends "002f". Bits above the
    // requested digits are dropped.
    for (int i = digits - 1; i >= 0; --i) out += kHex[(value >> (4 * i)) & 15];
}

std::string UniqueToken() {
    static std::atomic<uint64_t> counter{0};
    static std::atomic<uint64_t> bits{0};
    static std::atomic<pid_t> bitsPid{0};
    const pid_t pid = OwnPid();
    // A forked child inherits these statics, so a changed process id makes it draw fresh bits.
    if (bitsPid.load() != pid) {
        // Stored before bitsPid, so a thread that finds its own pid there also finds bits drawn
        // for it. The counter separates tokens within one process.
        bits = RandomBits();
        bitsPid = pid;
    }
    std::string text = std::to_string(pid);
    text += '-';
    text += std::to_string(++counter);
    text += '-';
    AppendHex(text, bits.load(), 16);
    return text;
}

ClientClaim ClientClaimOf(const sockaddr_un& address, socklen_t length) {
    ClientClaim claim;
    const size_t prefix = sizeof kClientPrefix - 1;
    // The fields after the prefix are access, slot and stamp in hex, 8-4-16 digits with dashes
    // between: 30 characters. Anything beyond them is ignored.
    constexpr size_t kFields = 8 + 1 + 4 + 1 + 16;
    // An unbound client's address may end before sun_path; the test avoids an unsigned wrap and
    // gives length 0, which returns the default claim.
    size_t pathLength = length > offsetof(sockaddr_un, sun_path) ? length - offsetof(sockaddr_un, sun_path) : 0;
    if (pathLength < 1 + prefix + kFields || address.sun_path[0] != '\0') return claim;
    if (memcmp(address.sun_path + 1, kClientPrefix, prefix) != 0) return claim;
    const std::string fields(address.sun_path + 1 + prefix, kFields);
    if (fields[8] != '-' || fields[13] != '-') return claim;
    const std::string access = fields.substr(0, 8), slot = fields.substr(9, 4), stamp = fields.substr(14, 16);
    for (const std::string* hex : {&access, &slot, &stamp})
        if (hex->find_first_not_of("0123456789abcdef") != std::string::npos) return claim;
    // The digit check above has to come first, since strtoul would also accept leading spaces, a
    // sign or "0x".
    claim.access = static_cast<DWORD>(strtoul(access.c_str(), nullptr, 16));
    claim.slot = static_cast<uint32_t>(strtoul(slot.c_str(), nullptr, 16));
    claim.stamp = strtoull(stamp.c_str(), nullptr, 16);
    return claim;
}

bool InstanceAlive(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // A shared lock is refused with EWOULDBLOCK just when someone holds the file exclusively,
    // which is the sign of life. A lock gained here goes with the close.
    bool alive = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(fd);
    return alive;
}

uint64_t OwnStamp() {
    static std::atomic<uint64_t> stamp{0};
    const pid_t pid = OwnPid();
    uint64_t s = stamp.load();
    if (static_cast<pid_t>(s >> 32) != pid) {
        // The first open of this process (or of a fork of it).
        uint32_t start = ProcessStartTime(pid);
        // Process id in the high half, start time in the low half: pid 2 with start 5 gives
        // 0x0000000200000005. After a fork the high half no longer matches and the stamp is
        // rebuilt.
        s = (static_cast<uint64_t>(static_cast<uint32_t>(pid)) << 32) | (start == 0 ? 1 : start);
        stamp.store(s);
    }
    return s;
}

bool StampGone(uint64_t stamp) {
    const pid_t pid = static_cast<pid_t>(stamp >> 32);
    // An exited process reads as 0 and a reused id has another start time, so either differs from
    // the stamp's low half.
    return ProcessStartTime(pid) != static_cast<uint32_t>(stamp);
}

std::vector<std::string> InstanceFiles(const std::string& folder) {
    std::vector<std::string> names;
    DIR* d = opendir(folder.c_str());
    if (!d) return names;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(d);
    return names;
}

bool ReadInfo(const std::string& folder, PipeInfo& info) {
    FILE* f = fopen((folder + "/.info").c_str(), "re");
    if (!f) return false;
    unsigned long m = 0, a = 0, t = 0, type = 0;
    bool ok = fscanf(f, "%lu %lu %lu %lu", &m, &a, &t, &type) == 4;
    fclose(f);
    // The order must match what WriteInfo prints. A file without four numbers leaves info
    // untouched.
    if (ok) info = {static_cast<DWORD>(m), static_cast<DWORD>(a), static_cast<DWORD>(t), static_cast<DWORD>(type)};
    return ok;
}

bool WritePipeFile(const std::string& path, const void* data, size_t size) {
    return WriteFileWhole(path, data, size, 0666, false);
}

bool WriteInfo(const std::string& folder, const PipeInfo& info) {
    char text[128];
    // Four numbers of at most 20 digits plus four separators need 84 characters, so the text is
    // never cut and n is its true length.
    int n = snprintf(text, sizeof text, "%lu %lu %lu %lu\n", static_cast<unsigned long>(info.maxInstances),
                     static_cast<unsigned long>(info.access), static_cast<unsigned long>(info.defaultTimeOut),
                     static_cast<unsigned long>(info.pipeType));
    return WritePipeFile(folder + "/.info", text, static_cast<size_t>(n));
}

std::vector<uint8_t> ReadDescriptor(const std::string& folder) {
    // A missing file and an empty one both come back as an empty vector, which callers treat as no
    // descriptor.
    std::vector<uint8_t> bytes;
    FILE* f = fopen((folder + "/.sd").c_str(), "rbe");
    if (!f) return bytes;
    unsigned char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
    fclose(f);
    return bytes;
}

InstanceScan ScanInstances(const std::string& folder) {
    InstanceScan scan;
    for (const std::string& name : InstanceFiles(folder)) {
        std::string path = folder + "/" + name;
        if (!InstanceAlive(path)) {
            // Counting also cleans up: files whose owner no longer holds the lock are removed.
            // CreateNamedPipeW scans under the name's .lock file.
            unlink(path.c_str());
            continue;
        }
        Registration r;
        if (!ReadRegistration(path, r)) continue;
        // One file can stand for several instances, so its counts are added: files with live 3 and
        // 1 give 4.
        scan.live += static_cast<int>(r.live);
        scan.listening += static_cast<int>(OfferedSlots(r));
    }
    return scan;
}

std::mutex& HooksMutex() {
    static auto* m = new std::mutex;
    return *m;
}

PipeSecurityHooks CurrentHooks() {
    // The caller gets a copy, so hooks are called without this mutex held.
    std::lock_guard<std::mutex> lock(HooksMutex());
    return Hooks();
}

bool DirectionAllows(DWORD pipeAccess, DWORD wanted) {
    // The pipe's direction is named from the server's side: a client reads what the server sends,
    // so reading needs OUTBOUND and writing needs INBOUND. Rights outside both masks pass.
    if ((wanted & kReadRights) && !(pipeAccess & PIPE_ACCESS_OUTBOUND)) return false;
    if ((wanted & kWriteRights) && !(pipeAccess & PIPE_ACCESS_INBOUND)) return false;
    return true;
}

}  // namespace winsim::pipes

using namespace winsim;
using namespace winsim::pipes;

void winsim::SetPipeSecurityHooks(const PipeSecurityHooks& hooks) {
    std::lock_guard<std::mutex> lock(HooksMutex());
    // All hooks are replaced together under the mutex; copies handed out by CurrentHooks earlier
    // keep the old set.
    Hooks() = hooks;
}

