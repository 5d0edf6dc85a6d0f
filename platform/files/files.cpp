#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/files/file_object.h"
#include "platform/files/sim_files.h"
#include "platform/machine/machine.h"
#include "platform/base/win_errors.h"
#include "platform/files/win_files.h"
#include "platform/base/win_strings.h"
#include "platform/base/win_sync.h"

using namespace winsim;

namespace {

constexpr DWORD kErrorNotSameDevice = 17;
constexpr DWORD kErrorWriteProtect = 19;
constexpr DWORD kErrorDiskFull = 112;
constexpr DWORD kErrorNegativeSeek = 131;
constexpr DWORD kErrorCantResolveFilename = 1921;

constexpr DWORD kReadAccess = FILE_READ_DATA | FILE_EXECUTE;
constexpr DWORD kWriteAccess = FILE_WRITE_DATA | FILE_APPEND_DATA;
constexpr DWORD kDataAccess = kReadAccess | kWriteAccess | DELETE;

DWORD MapGenericAccess(DWORD access) {
    DWORD mapped = access & 0x0FFFFFFFu;
    if (access & GENERIC_READ) mapped |= FILE_READ_DATA | FILE_READ_ATTRIBUTES | FILE_READ_EA | READ_CONTROL | SYNCHRONIZE;
    if (access & GENERIC_WRITE)
        mapped |= FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_ATTRIBUTES | FILE_WRITE_EA | READ_CONTROL | SYNCHRONIZE;
    if (access & GENERIC_EXECUTE) mapped |= FILE_EXECUTE | FILE_READ_ATTRIBUTES | READ_CONTROL | SYNCHRONIZE;
    if (access & GENERIC_ALL)
        mapped |= kReadAccess | kWriteAccess | DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | FILE_READ_EA |
                  FILE_WRITE_EA | READ_CONTROL | SYNCHRONIZE;
    return mapped;
}

DWORD ErrorFromErrno(int err) {
    switch (err) {
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR: return ERROR_ACCESS_DENIED;
    case EEXIST: return ERROR_FILE_EXISTS;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case ENOSPC:
    case EDQUOT: return kErrorDiskFull;
    case EXDEV: return kErrorNotSameDevice;
    case EROFS: return kErrorWriteProtect;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EBUSY:
    case ETXTBSY: return ERROR_SHARING_VIOLATION;
    case ELOOP: return kErrorCantResolveFilename;
    default: return ERROR_WRITE_FAULT;
    }
}

bool Fail(DWORD code) {
    SetLastError(code);
    return false;
}

// --- Paths -------------------------------------------------------------------

// "/proc/self/fd/<fd>", where the host tells where an open file is now.
const char* ProcFdPath(int fd, char (&path)[40]) {
    static const char prefix[] = "/proc/self/fd/";
    std::memcpy(path, prefix, sizeof(prefix) - 1);
    size_t at = sizeof(prefix) - 1;
    char digits[12];
    size_t n = 0;
    unsigned value = fd < 0 ? 0u : static_cast<unsigned>(fd);
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value);
    while (n) path[at++] = digits[--n];
    path[at] = 0;
    return path;
}

bool StartsNoCase(const std::wstring& text, const wchar_t* prefix) {
    size_t n = wcslen(prefix);
    if (text.size() < n) return false;
    for (size_t i = 0; i < n; ++i)
        if (ToLowerChar(text[i]) != ToLowerChar(prefix[i])) return false;
    return true;
}

std::wstring CurrentDirectory() {
    char buf[PATH_MAX];
    if (!getcwd(buf, sizeof(buf))) return L"C:\\";
    return FinalWindowsPathOf(buf);
}

// The absolute form of a Windows path: separators unified, "." and ".."
// resolved, relative paths taken from the current folder. "\\?\" paths are
// taken as they are, as Windows does.
// Whether a path is already in its full form but for the drive letter's
// case: "X:\\" and pieces none of which is empty, "." or "..", no "/".
bool PlainDrivePath(const std::wstring& p) {
    if (p.size() < 3 || p[1] != L':' || p[2] != L'\\') return false;
    size_t start = 3;  // of the current piece
    for (size_t i = 3; i <= p.size(); ++i) {
        if (i < p.size() && p[i] != L'\\') {
            if (p[i] == L'/') return false;
            continue;
        }
        const size_t length = i - start;
        // An empty piece only at the end: the trailing separator kept.
        if (length == 0 && i < p.size()) return false;
        if (p[start] == L'.' && (length == 1 || (length == 2 && p[start + 1] == L'.'))) return false;
        start = i + 1;
    }
    return true;
}

std::wstring FullPath(std::wstring p) {
    if (StartsNoCase(p, L"\\\\?\\")) return p;
    if (PlainDrivePath(p)) {
        p[0] = static_cast<wchar_t>(towupper(p[0]));
        return p;
    }
    for (auto& c : p)
        if (c == L'/') c = L'\\';
    std::wstring prefix;  // "C:" or "\\server\share"
    std::wstring rest;
    if (p.size() >= 2 && p[0] == L'\\' && p[1] == L'\\') {
        size_t server = p.find(L'\\', 2);
        size_t share = server == std::wstring::npos ? std::wstring::npos : p.find(L'\\', server + 1);
        prefix = p.substr(0, share);
        rest = share == std::wstring::npos ? L"" : p.substr(share);
    } else if (p.size() >= 2 && p[1] == L':') {
        prefix = std::wstring(1, static_cast<wchar_t>(towupper(p[0]))) + L":";
        rest = p.substr(2);
        if (rest.empty() || rest[0] != L'\\') {
            // "C:name" is relative to the drive's current folder; only the
            // current drive has one here, else its root.
            std::wstring cwd = CurrentDirectory();
            rest = (StartsNoCase(cwd, prefix.c_str()) ? cwd.substr(2) : L"") + L"\\" + rest;
        }
    } else {
        std::wstring cwd = CurrentDirectory();
        if (!p.empty() && p[0] == L'\\') {
            prefix = cwd.substr(0, 2);
            rest = p;
        } else {
            prefix = cwd.substr(0, 2);
            rest = cwd.substr(2) + L"\\" + p;
        }
    }
    std::vector<std::wstring> parts;
    size_t pos = 0;
    while (pos <= rest.size()) {
        size_t next = rest.find(L'\\', pos);
        if (next == std::wstring::npos) next = rest.size();
        std::wstring comp = rest.substr(pos, next - pos);
        pos = next + 1;
        if (comp.empty() || comp == L".") continue;
        if (comp == L"..") {
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(comp);
    }
    std::wstring out = prefix;
    for (const auto& part : parts) out += L"\\" + part;
    bool trailing = !rest.empty() && rest.back() == L'\\';
    if (parts.empty() || trailing) out += L"\\";
    return out;
}

// Characters Windows refuses in a file or folder name.
bool ValidName(const std::wstring& full) {
    size_t start = 0;
    if (StartsNoCase(full, L"\\\\?\\UNC\\")) start = 8;
    else if (StartsNoCase(full, L"\\\\?\\")) start = 4;
    if (full.size() >= start + 2 && full[start + 1] == L':') start += 2;
    for (size_t i = start; i < full.size(); ++i) {
        wchar_t c = full[i];
        if (c < 32 || c == L'<' || c == L'>' || c == L':' || c == L'"' || c == L'|' || c == L'?' || c == L'*')
            return false;
    }
    return true;
}

struct Resolved {
    std::wstring windows;  // absolute Windows path
    std::string host;
    std::string parent;    // host folder that holds it
};

// The absolute Windows path of a name the caller gave, checked.
bool ResolveWindows(LPCWSTR name, std::wstring& windows) {
    if (!name) return Fail(ERROR_INVALID_PARAMETER);
    if (!*name) return Fail(ERROR_PATH_NOT_FOUND);
    windows = FullPath(name);
    if (!ValidName(windows)) return Fail(ERROR_INVALID_NAME);
    return true;
}

void TrimHost(std::string& host) {
    while (host.size() > 1 && host.back() == '/') host.pop_back();
}

// Where an absolute Windows path lies on the host.
bool ResolveHost(Resolved& out) {
    if (!HostPathOf(out.windows, out.host)) return Fail(ERROR_PATH_NOT_FOUND);
    TrimHost(out.host);
    size_t slash = out.host.rfind('/');
    out.parent = slash == 0 || slash == std::string::npos ? "/" : out.host.substr(0, slash);
    return true;
}

bool Resolve(LPCWSTR name, Resolved& out) { return ResolveWindows(name, out.windows) && ResolveHost(out); }

// Why an existing path could not be found: its folder is missing or the file.
DWORD MissingError(const Resolved& r) {
    struct stat st;
    if (stat(r.parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return ERROR_PATH_NOT_FOUND;
    return ERROR_FILE_NOT_FOUND;
}

// A read-only item: the owner has no write bit. Checked here because the
// test machines run as root, which the host never refuses.
bool ReadOnly(const struct stat& st) { return (st.st_mode & S_IWUSR) == 0; }

bool FolderWritable(const std::string& folder) {
    struct stat st;
    return stat(folder.c_str(), &st) == 0 && !ReadOnly(st);
}

// A drive itself (such as a mapped network drive's link) counts as a folder.
bool IsDriveRoot(const std::string& host) {
    std::string drives = MachineRoot() + "/drive_";
    return host.size() == drives.size() + 1 && host.rfind(drives, 0) == 0;
}

uint64_t ToFileTime(const struct timespec& ts) {
    return (static_cast<uint64_t>(ts.tv_sec) + 11644473600ull) * 10000000ull + static_cast<uint64_t>(ts.tv_nsec) / 100;
}

FILETIME AsFileTime(uint64_t value) {
    FILETIME ft;
    ft.dwLowDateTime = static_cast<DWORD>(value & 0xFFFFFFFFu);
    ft.dwHighDateTime = static_cast<DWORD>(value >> 32);
    return ft;
}

DWORD AttributesOf(const struct stat& st, bool link) {
    DWORD attributes = 0;
    if (S_ISDIR(st.st_mode))
        attributes |= FILE_ATTRIBUTE_DIRECTORY;
    else
        attributes |= FILE_ATTRIBUTE_ARCHIVE;
    if (ReadOnly(st)) attributes |= FILE_ATTRIBUTE_READONLY;
    if (link) attributes |= FILE_ATTRIBUTE_REPARSE_POINT;
    return attributes;
}

// stat of the item a path names; a symbolic link reports its target's kind
// with `link` set (a drive root is never a link).
bool StatItem(const std::string& host, struct stat& st, bool& link) {
    link = false;
    if (lstat(host.c_str(), &st) != 0) return false;
    if (S_ISLNK(st.st_mode)) {
        link = !IsDriveRoot(host);
        struct stat target;
        if (stat(host.c_str(), &target) == 0) {
            st = target;
        } else if (!link) {
            return false;
        }
    }
    return true;
}

// --- Sharing -----------------------------------------------------------------
//
// Share modes and delete-pending hold between programs, so the handles of the
// whole machine live in one table, split in 64 shares by the file's key: a
// record per open handle in a slot of memory the machine's processes share
// (<state>/open.slots, 1024 slots a share), or, where a share's slots are
// all taken, an empty file of its own; and a file per pending delete:
//   <state>/open/<shard>/<dev>-<ino>_<pid>-<start>-<serial>_<access>-<share>-<delete on close>
//   <state>/open/<shard>/<dev>-<ino>_pending   (holds the file's host path)
// A record whose process has ended (killed, so it never closed its handles)
// no longer counts and is removed when seen; the process start time in its
// name guards against a reused pid. The shares' locks are in the same
// memory. A change of what a name refers to (a file made, deleted, renamed
// or copied over) holds every share; an open or a close of an existing file
// holds that file's share only, so handles of different files come and go
// side by side, as they do on Windows.

struct Claim {
    DWORD access;
    DWORD share;
    bool deleteOnClose;
};

// A file's key, its device and inode in hex ("803-1a2b"), written into a
// buffer of the caller's: every open and close computes its share from it.
size_t WriteFileKey(uint64_t dev, uint64_t ino, char (&key)[40]) {
    size_t at = 0;
    auto hex = [&](uint64_t value) {
        char digits[16];
        size_t n = 0;
        do {
            digits[n++] = "0123456789abcdef"[value & 0xF];
            value >>= 4;
        } while (value);
        while (n) key[at++] = digits[--n];
    };
    hex(dev);
    key[at++] = '-';
    hex(ino);
    key[at] = 0;
    return at;
}

std::string FileKey(uint64_t dev, uint64_t ino) {
    char key[40];
    return std::string(key, WriteFileKey(dev, ino, key));
}

std::string FileKey(const struct stat& st) { return FileKey(st.st_dev, st.st_ino); }

// The share of the table a file's records and lock belong to, the same in
// every program on the machine.
constexpr unsigned kShares = 64;
unsigned ShareOf(std::string_view key) {
    uint32_t h = 2166136261u;
    for (unsigned char c : key) h = (h ^ c) * 16777619u;
    return h % kShares;
}

unsigned ShareOf(uint64_t dev, uint64_t ino) {
    char key[40];
    return ShareOf(std::string_view(key, WriteFileKey(dev, ino, key)));
}

// The same as two hex digits.
std::string ShardOf(const std::string& key) {
    char shard[4];
    snprintf(shard, sizeof(shard), "%02x", ShareOf(key));
    return shard;
}

// One handle's record in the shared slots.
struct ClaimSlot {
    uint64_t dev, ino;
    uint64_t start, serial;
    int32_t pid;
    uint32_t access, share;
    uint8_t deleteOnClose, used;
    uint8_t unused[2];
};
constexpr size_t kSlotsPerShare = 1024;

// The table's locks: robust mutexes in the shared memory, which uncontended
// cost no system call, and one whose holder was killed passes to the next
// program that asks. Share s is under lock s % kLocks. Fewer locks than
// shares, as a change of a name takes them all at once, and a thread that
// holds as many as 64 locks is more than ThreadSanitizer can follow.
constexpr unsigned kLocks = 32;
struct alignas(64) TableMutex {
    pthread_mutex_t mutex;
};

}  // namespace

// After the slots, so that a table file that held only slots grows into the
// rest with zeros.
struct winsim::OpenTable {
    ClaimSlot slots[kShares * kSlotsPerShare];
    TableMutex locks[kLocks];
    // Pending-delete marks of each share's files: counted up before a mark
    // is written and down once it is removed, so that while it is zero an
    // open or a close need not look for one. A program killed between the
    // two leaves it too high, which costs only that look.
    uint32_t pending[kShares];
    std::atomic<uint32_t> ready;  // the locks are set up, in the boot named
    char boot[40];
    // Counted up whenever a name may have changed under the table's locks:
    // at the end of every hold of the whole table, and where a file's last
    // handle deletes it under its share alone. An open that looks at a name
    // before it holds the file's share knows by it that the name still
    // leads where it looked.
    std::atomic<uint64_t> names;
    // The machine's change journal is switched off (a test's switch): kept
    // here, as every look at a file's sequence number asks.
    std::atomic<uint32_t> journalOff;
    // How far into each share's slots a record was ever written (in this
    // boot): a look at a file's handles reads that far, not through all of
    // the share's slots, most of which no program ever used. Every program
    // that reads the table maps the pages it reads, so reading them all
    // made each program hold the whole table. Kept once `reachKept` is set.
    std::atomic<uint32_t> reach[kShares];
    std::atomic<uint32_t> reachKept;
};

namespace {

// The host's boot, which the table outlives: a lock held when the host
// stopped was never given up by its holder's end.
const std::string& ThisBoot() {
    static const std::string boot = [] {
        std::string id;
        ReadFileWhole("/proc/sys/kernel/random/boot_id", id);
        return id.substr(0, std::min(id.find('\n'), sizeof(OpenTable::boot) - 1));
    }();
    return boot;
}

bool SetUpInThisBoot(const OpenTable& table) {
    return table.ready.load(std::memory_order_acquire) &&
           ThisBoot() == std::string_view(table.boot, strnlen(table.boot, sizeof(table.boot)));
}

// Sets up the locks of a table new to the machine (or to this boot of the
// host), once for all its programs: under a lock of the file, which a
// program killed meanwhile gives up.
bool SetUpLocks(OpenTable& table, int fd) {
    if (SetUpInThisBoot(table) && table.reachKept.load(std::memory_order_acquire)) return true;
    while (flock(fd, LOCK_EX) != 0)
        if (errno != EINTR) return false;
    if (!SetUpInThisBoot(table)) {
        table.ready.store(0, std::memory_order_relaxed);
        // A table new to this boot holds no live record: none is read to
        // tell (reading them would bring the whole table into memory again).
        for (std::atomic<uint32_t>& reach : table.reach) reach.store(0, std::memory_order_relaxed);
        table.reachKept.store(1, std::memory_order_relaxed);
        pthread_mutexattr_t attributes;
        pthread_mutexattr_init(&attributes);
        pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
        pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
        for (TableMutex& lock : table.locks) pthread_mutex_init(&lock.mutex, &attributes);
        pthread_mutexattr_destroy(&attributes);
        snprintf(table.boot, sizeof(table.boot), "%s", ThisBoot().c_str());
        table.ready.store(1, std::memory_order_release);
    }
    // A table set up in this boot by a program that kept no reach: it is
    // worked out from the records there are.
    if (!table.reachKept.load(std::memory_order_acquire)) {
        for (unsigned share = 0; share < kShares; ++share) {
            uint32_t reach = 0;
            for (uint32_t i = 0; i < kSlotsPerShare; ++i)
                if (table.slots[share * kSlotsPerShare + i].used) reach = i + 1;
            table.reach[share].store(reach, std::memory_order_relaxed);
        }
        table.reachKept.store(1, std::memory_order_release);
    }
    flock(fd, LOCK_UN);
    return true;
}

// The table of the machine whose state folder holds `path`, mapped once per
// process; null where it cannot be. Every operation asks, so the usual
// answer costs a shared lock and an fstat, not a path walk under a lock of
// the whole process.
OpenTable* TableAt(const std::string& path) {
    struct Mapping {
        OpenTable* table;
        int fd;
    };
    static std::shared_mutex mutex;
    static auto* mapped = new std::unordered_map<std::string, Mapping>;
    // A machine made again in the same folder has a new file, and the one
    // mapped has lost its name: the old mapping (left in place, as another
    // thread or a handle may still use it) would hold another machine's
    // handles.
    auto current = [](const Mapping& m) {
        struct stat st;
        return fstat(m.fd, &st) == 0 && st.st_nlink > 0;
    };
    {
        std::shared_lock<std::shared_mutex> lock(mutex);
        auto it = mapped->find(path);
        if (it != mapped->end() && current(it->second)) return it->second.table;
    }
    std::lock_guard<std::shared_mutex> lock(mutex);
    auto it = mapped->find(path);
    if (it != mapped->end()) {
        if (current(it->second)) return it->second.table;
        close(it->second.fd);
        mapped->erase(it);
    }
    constexpr size_t bytes = sizeof(OpenTable);
    OpenTable* table = nullptr;
    struct stat st;
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    // Both sides of a race extend with zeros: empty slots.
    if (fd >= 0 && fstat(fd, &st) == 0 &&
        (static_cast<size_t>(st.st_size) >= bytes || ftruncate(fd, static_cast<off_t>(bytes)) == 0)) {
        void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (p != MAP_FAILED) {
            // Read ahead, a look at one share would bring its neighbours'
            // pages in too, and every program would hold the whole table.
            madvise(p, bytes, MADV_RANDOM);
            table = static_cast<OpenTable*>(p);
            if (!SetUpLocks(*table, fd)) {
                munmap(p, bytes);
                table = nullptr;
            }
        }
    }
    // Kept open while mapped, to tell whether the file still has its name;
    // not remembered when it failed: the next handle tries again.
    if (table)
        mapped->emplace(path, Mapping{table, fd});
    else if (fd >= 0)
        close(fd);
    return table;
}

OpenTable* CurrentTable() { return TableAt(StatePath("open.slots")); }

// The folder of a file's records.
std::string TableFolder(const std::string& key) { return StatePath("open") + "/" + ShardOf(key); }

// Makes the folder of a file's records.
bool MakeTableFolder(const std::string& key) {
    const std::string folder = TableFolder(key);
    if (mkdir(folder.c_str(), 0755) == 0 || errno == EEXIST) return true;
    return errno == ENOENT && (mkdir(StatePath("open").c_str(), 0755) == 0 || errno == EEXIST) &&
           (mkdir(folder.c_str(), 0755) == 0 || errno == EEXIST);
}

std::string PendingPath(const std::string& key) { return TableFolder(key) + "/" + key + "_pending"; }

// Holds the whole table (every lock, in order, so that two such holders
// never wait on each other) or, once Take() names the file, one file's
// share. Without a table (a program outside any machine) it holds nothing.
class TableLock {
public:
    explicit TableLock(bool whole = true) : TableLock(CurrentTable(), whole) {}
    TableLock(OpenTable* table, bool whole) : table_(table), whole_(whole) {
        if (whole_)
            for (unsigned lock = 0; lock < kLocks; ++lock) Hold(lock);
    }
    ~TableLock() {
        if (whole_ && table_) table_->names.fetch_add(1, std::memory_order_release);
        for (unsigned lock = kLocks; lock-- > 0;)
            if (held_ >> lock & 1) pthread_mutex_unlock(&table_->locks[lock].mutex);
    }
    TableLock(const TableLock&) = delete;
    TableLock& operator=(const TableLock&) = delete;

    OpenTable* Table() const { return table_; }
    bool Whole() const { return whole_; }
    // Held for one file: takes that file's share.
    void Take(uint64_t dev, uint64_t ino) {
        if (!whole_ && !held_) Hold(ShareOf(dev, ino) % kLocks);
    }
    void Take(const struct stat& st) { Take(st.st_dev, st.st_ino); }

private:
    static_assert(kLocks <= 64, "one bit a lock");
    void Hold(unsigned lock) {
        if (!table_) return;
        pthread_mutex_t* mutex = &table_->locks[lock].mutex;
        int rc = pthread_mutex_lock(mutex);
        // A holder killed in the middle leaves the share's slots as they
        // were: a record half made is unused or names a process that ended,
        // and a pending count too high costs only a look.
        if (rc == EOWNERDEAD) rc = pthread_mutex_consistent(mutex);
        if (rc == 0) held_ |= uint64_t{1} << lock;
    }

    OpenTable* table_;
    bool whole_;
    uint64_t held_ = 0;
};

// Start time of a process in clock ticks since boot, 0 when it is gone.
unsigned long long ProcessStart(pid_t pid) {
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/stat", static_cast<int>(pid));
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char buf[1024];
    ssize_t n = read(fd, buf, sizeof(buf) - 1);
    close(fd);
    if (n <= 0) return 0;
    buf[n] = 0;
    const char* p = strrchr(buf, ')');
    if (!p || !p[1]) return 0;
    // A zombie has ended; its handles are closed as far as others can tell.
    if (p[2] == 'Z' || p[2] == 'X') return 0;
    // Fields after the name: state is field 3, the start time field 22.
    unsigned long long start = 0;
    int field = 2;
    for (const char* q = p + 1; *q && field < 22; ++q) {
        if (*q == ' ') {
            ++field;
            if (field == 22) start = strtoull(q + 1, nullptr, 10);
        }
    }
    return start;
}

// This process's id, as its records carry it: a forked child is a process of
// its own.
pid_t OwnPid() { return static_cast<pid_t>(GetCurrentProcessId()); }

unsigned long long OwnStart() {
    static std::atomic<pid_t> pid{0};
    static std::atomic<unsigned long long> start{0};
    if (pid.load(std::memory_order_acquire) != OwnPid()) {
        start.store(ProcessStart(OwnPid()), std::memory_order_relaxed);
        pid.store(OwnPid(), std::memory_order_release);
    }
    return start.load(std::memory_order_relaxed);
}

// The handles open on a file anywhere on the machine; records of ended
// processes are dropped. Caller holds the table lock.
std::vector<Claim> LiveClaims(OpenTable* table, uint64_t dev, uint64_t ino) {
    const std::string key = FileKey(dev, ino);
    std::vector<Claim> claims;
    // Each process's start is read once per look, however many handles it
    // holds on the file, and this process's own not at all: a file held
    // open a thousand times otherwise cost a thousand reads of /proc at
    // every open of it.
    std::vector<std::pair<pid_t, unsigned long long>> starts{{OwnPid(), OwnStart()}};
    auto startOf = [&starts](pid_t pid) {
        for (const auto& known : starts)
            if (known.first == pid) return known.second;
        starts.emplace_back(pid, ProcessStart(pid));
        return starts.back().second;
    };
    if (table) {
        const unsigned shareIndex = ShareOf(key);
        ClaimSlot* share = table->slots + shareIndex * kSlotsPerShare;
        const size_t reach = std::min<size_t>(table->reach[shareIndex].load(std::memory_order_acquire), kSlotsPerShare);
        for (size_t i = 0; i < reach; ++i) {
            ClaimSlot& slot = share[i];
            if (!slot.used || slot.dev != dev || slot.ino != ino) continue;
            if (startOf(slot.pid) != slot.start) {
                slot.used = 0;
                continue;
            }
            claims.push_back(Claim{slot.access, slot.share, slot.deleteOnClose != 0});
        }
    }
    const std::string folder = TableFolder(key);
    DIR* dir = opendir(folder.c_str());
    if (!dir) return claims;
    const std::string prefix = key + "_";
    while (struct dirent* e = readdir(dir)) {
        const char* name = e->d_name;
        if (strncmp(name, prefix.c_str(), prefix.size()) != 0) continue;
        int pid = 0;
        unsigned long long start = 0, serial = 0;
        unsigned access = 0, share = 0, doc = 0;
        if (sscanf(name + prefix.size(), "%d-%llu-%llu_%x-%x-%u", &pid, &start, &serial, &access, &share, &doc) != 6)
            continue;  // the pending mark
        if (startOf(pid) != start) {
            unlink((folder + "/" + name).c_str());
            continue;
        }
        claims.push_back(Claim{access, share, doc != 0});
    }
    closedir(dir);
    return claims;
}

bool HasPendingMark(const std::string& key) { return access(PendingPath(key).c_str(), F_OK) == 0; }

// The count of a file's share, where the machine has a table; caller holds
// the share.
uint32_t* PendingCount(OpenTable* table, const std::string& key) {
    return table ? &table->pending[ShareOf(key)] : nullptr;
}

// Caller holds the file's share.
bool PendingDelete(OpenTable* table, const std::string& key) {
    const uint32_t* count = PendingCount(table, key);
    return (!count || *count != 0) && HasPendingMark(key);
}

// Whether a file of this share may have a pending delete; without a table
// only the mark tells. Caller holds the file's share.
bool MayBePending(OpenTable* table, uint64_t dev, uint64_t ino) {
    return !table || table->pending[ShareOf(dev, ino)] != 0;
}

bool ReadSmall(const std::string& path, std::string& out) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[PATH_MAX + 64];
    ssize_t n = read(fd, buf, sizeof(buf));
    close(fd);
    if (n < 0) return false;
    out.assign(buf, static_cast<size_t>(n));
    return true;
}

// Caller holds the file's share.
void MarkPending(OpenTable* table, const std::string& key, const std::string& hostPath) {
    uint32_t* count = PendingCount(table, key);
    if (count && !HasPendingMark(key)) ++*count;
    MakeTableFolder(key);
    WriteFileWhole(PendingPath(key), hostPath);
}

// Once no handle is left on a pending file, deletes it. `hostPath` is where
// the file is now (empty: the path recorded when it became pending). Caller
// holds the file's share.
void SettleUnheld(OpenTable* table, const std::string& key, uint64_t dev, uint64_t ino, std::string hostPath) {
    if (!PendingDelete(table, key) || !LiveClaims(table, dev, ino).empty()) return;
    if (hostPath.empty()) ReadSmall(PendingPath(key), hostPath);
    struct stat st;
    if (!hostPath.empty() && lstat(hostPath.c_str(), &st) == 0 && st.st_dev == dev && st.st_ino == ino &&
        unlink(hostPath.c_str()) == 0 && table)
        table->names.fetch_add(1, std::memory_order_release);
    uint32_t* count = PendingCount(table, key);
    if (unlink(PendingPath(key).c_str()) == 0 && count && *count > 0) --*count;
}

// Whether a new open (access, share) may coexist with an existing one.
bool Compatible(DWORD access, DWORD share, const Claim& e) {
    if (!(access & kDataAccess) || !(e.access & kDataAccess)) return true;
    if ((access & kReadAccess) && !(e.share & FILE_SHARE_READ)) return false;
    if ((access & kWriteAccess) && !(e.share & FILE_SHARE_WRITE)) return false;
    if ((access & DELETE) && !(e.share & FILE_SHARE_DELETE)) return false;
    if ((e.access & kReadAccess) && !(share & FILE_SHARE_READ)) return false;
    if ((e.access & kWriteAccess) && !(share & FILE_SHARE_WRITE)) return false;
    if ((e.access & DELETE) && !(share & FILE_SHARE_DELETE)) return false;
    return true;
}

// Caller holds the table lock.
bool SharingAllows(OpenTable* table, const struct stat& st, DWORD access, DWORD share) {
    // An open without data access conflicts with none: the other handles
    // need not be read.
    if (!(access & kDataAccess)) return true;
    for (const Claim& e : LiveClaims(table, st.st_dev, st.st_ino))
        if (!Compatible(access, share, e)) return false;
    return true;
}

// A file whose delete is pending: while handles remain, every open fails with
// ERROR_ACCESS_DENIED; once none remain (their process was killed) the
// delete completes now and `settled` is set. True when the file stands as
// pending (the caller fails); false when it is not pending or has just gone
// (the caller looks at the name again).
bool StillPending(OpenTable* table, const struct stat& st, const std::string& hostPath, bool& settled) {
    settled = false;
    if (!MayBePending(table, st.st_dev, st.st_ino)) return false;
    std::string key = FileKey(st);
    if (!PendingDelete(table, key)) return false;
    if (!LiveClaims(table, st.st_dev, st.st_ino).empty()) return true;
    SettleUnheld(table, key, st.st_dev, st.st_ino, hostPath);
    settled = true;
    return false;
}

bool HeldOpen(OpenTable* table, const struct stat& st) { return !LiveClaims(table, st.st_dev, st.st_ino).empty(); }

// Deletes a file whose handles all share deleting: at once when none is
// open, else it becomes delete-pending. Caller holds the table lock.
bool DeleteOrMarkPending(OpenTable* table, const std::string& hostPath, const struct stat& st) {
    if (HeldOpen(table, st)) {
        MarkPending(table, FileKey(st), hostPath);
        return true;
    }
    if (unlink(hostPath.c_str()) != 0) return Fail(ErrorFromErrno(errno));
    return true;
}

// Records a new handle (nothing when the machine has no table, as for a
// program outside any machine). Caller holds the file's share.
HandleRecord AddClaim(OpenTable* table, const struct stat& st, DWORD access, DWORD share, bool deleteOnClose) {
    static std::atomic<unsigned long long> serial{0};
    HandleRecord record;
    record.dev = static_cast<uint64_t>(st.st_dev);
    record.ino = static_cast<uint64_t>(st.st_ino);
    if (table) {
        const unsigned shareIndex = ShareOf(record.dev, record.ino);
        const size_t first = shareIndex * kSlotsPerShare;
        // A slot left by a process that ended is taken again only once the
        // share has no free one.
        for (int pass = 0; pass < 2; ++pass) {
            for (size_t i = first; i < first + kSlotsPerShare; ++i) {
                ClaimSlot& slot = table->slots[i];
                if (slot.used && (pass == 0 || ProcessStart(slot.pid) == slot.start)) continue;
                slot.dev = record.dev;
                slot.ino = record.ino;
                slot.pid = static_cast<int32_t>(OwnPid());
                slot.start = OwnStart();
                slot.serial = ++serial;
                slot.access = access;
                slot.share = share;
                slot.deleteOnClose = deleteOnClose ? 1 : 0;
                slot.used = 1;
                std::atomic<uint32_t>& reach = table->reach[shareIndex];
                if (reach.load(std::memory_order_relaxed) < i - first + 1)
                    reach.store(static_cast<uint32_t>(i - first + 1), std::memory_order_release);
                record.table = table;
                record.slot = i;
                return record;
            }
        }
    }
    const std::string key = FileKey(st);
    char name[160];
    snprintf(name, sizeof(name), "/%s_%d-%llu-%llu_%x-%x-%u", key.c_str(), static_cast<int>(OwnPid()), OwnStart(),
             ++serial, access, share, deleteOnClose ? 1u : 0u);
    std::string path = TableFolder(key) + name;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 && errno == ENOENT && MakeTableFolder(key))
        fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return record;
    close(fd);
    record.file = path;
    return record;
}

// The volume a host folder is on, as Windows names it: "C:" or "\\server\share".
std::wstring VolumeOf(const std::string& hostFolder) {
    char real[PATH_MAX];
    std::string path = realpath(hostFolder.c_str(), real) ? std::string(real) : hostFolder;
    std::wstring windows = FinalWindowsPathOf(path);
    if (windows.size() > 2 && windows[0] == L'\\' && windows[1] == L'\\') {
        size_t server = windows.find(L'\\', 2);
        size_t share = server == std::wstring::npos ? std::wstring::npos : windows.find(L'\\', server + 1);
        std::wstring volume = windows.substr(0, share);
        for (auto& c : volume) c = ToLowerChar(c);
        return volume;
    }
    return windows.substr(0, 2);
}

bool SyncFolder(const std::string& folder) {
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = fsync(fd) == 0;
    close(fd);
    return ok;
}

bool CopyContents(const std::string& from, const std::string& to, const struct stat& st) {
    int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return Fail(ErrorFromErrno(errno));
    int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) {
        DWORD code = ErrorFromErrno(errno);
        close(in);
        return Fail(code);
    }
    char buf[65536];
    bool ok = true;
    DWORD code = 0;
    for (;;) {
        ssize_t n = read(in, buf, sizeof(buf));
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            code = ErrorFromErrno(errno);
            break;
        }
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(out, buf + done, static_cast<size_t>(n - done));
            if (w < 0) {
                if (errno == EINTR) continue;
                ok = false;
                code = ErrorFromErrno(errno);
                break;
            }
            done += w;
        }
        if (!ok) break;
    }
    if (ok) {
        // Windows keeps the last-write time and the read-only attribute.
        struct timespec times[2] = {st.st_atim, st.st_mtim};
        futimens(out, times);
        fchmod(out, st.st_mode & 07777);
    }
    close(in);
    close(out);
    if (!ok) {
        unlink(to.c_str());
        return Fail(code);
    }
    return true;
}

}  // namespace

bool winsim::files::JournalOff(const FileObject* file) {
    OpenTable* table = file ? file->Claim().table : nullptr;
    if (!table) table = CurrentTable();
    return table && table->journalOff.load(std::memory_order_acquire) != 0;
}

bool winsim::files::SetJournalOff(bool off) {
    mkdir(StatePath("").c_str(), 0755);
    OpenTable* table = CurrentTable();
    if (!table) return false;
    table->journalOff.store(off ? 1 : 0, std::memory_order_release);
    return true;
}

void winsim::files::HoldOpenFilesTable() {
    static TableLock* held = new TableLock;
    (void)held;
}

// --- FileObject ----------------------------------------------------------------

FileObject::~FileObject() {
    if (claim_.table || !claim_.file.empty()) {
        // The table the handle was recorded in, which a machine made again
        // since no longer uses.
        TableLock lock(claim_.table ? claim_.table : CurrentTable(), false);
        lock.Take(claim_.dev, claim_.ino);
        OpenTable* table = lock.Table();
        bool deleteOnClose = false;
        if (claim_.table) {
            ClaimSlot& slot = claim_.table->slots[claim_.slot];
            deleteOnClose = slot.deleteOnClose != 0;
            // A forked child's copy of the handle leaves its parent's record.
            if (slot.pid == static_cast<int32_t>(OwnPid())) slot.used = 0;
        } else {
            deleteOnClose = claim_.file.size() > 2 && claim_.file.compare(claim_.file.size() - 2, 2, "-1") == 0;
            unlink(claim_.file.c_str());
        }
        // Pending deletes are marked in the current machine's folder: one
        // made again since has none of this handle's.
        const std::string key =
            deleteOnClose || MayBePending(table, claim_.dev, claim_.ino) ? FileKey(claim_.dev, claim_.ino) : "";
        if ((deleteOnClose || (!key.empty() && PendingDelete(table, key))) && table == CurrentTable()) {
            // Where the file is now: a handle follows its file through renames,
            // so the file deleted is the one it refers to, not the path it was
            // opened by.
            std::string now;
            char link[40];
            char buf[PATH_MAX];
            ssize_t n = readlink(ProcFdPath(fd_, link), buf, sizeof(buf) - 1);
            const std::string deleted = " (deleted)";
            if (n > 0) now.assign(buf, static_cast<size_t>(n));
            if (now.size() > deleted.size() && now.compare(now.size() - deleted.size(), deleted.size(), deleted) == 0)
                now.clear();
            if (deleteOnClose && !now.empty()) MarkPending(table, key, now);
            SettleUnheld(table, key, claim_.dev, claim_.ino, now);
        }
    }
    if (fd_ >= 0) close(fd_);
}

BOOL FileObject::Read(void* buffer, DWORD size, DWORD* done) {
    *done = 0;
    if (directory_) return Fail(ERROR_INVALID_FUNCTION);
    if (!(access_ & FILE_READ_DATA)) return Fail(ERROR_ACCESS_DENIED);
    files::WaitWhileReadHeld(windowsPath_);
    for (;;) {
        ssize_t n = read(fd_, buffer, size);
        if (n >= 0) {
            *done = static_cast<DWORD>(n);
            return TRUE;  // zero bytes at the end of the file is a success
        }
        if (errno != EINTR) return Fail(ErrorFromErrno(errno));
    }
}

BOOL FileObject::Write(const void* buffer, DWORD size, DWORD* done) {
    *done = 0;
    if (directory_) return Fail(ERROR_INVALID_FUNCTION);
    if (!(access_ & kWriteAccess)) return Fail(ERROR_ACCESS_DENIED);
    DWORD fault = 0;
    if (files::WriteFailureFor(windowsPath_, fault)) return Fail(fault);
    if (append_) lseek(fd_, 0, SEEK_END);
    const char* p = static_cast<const char*>(buffer);
    while (*done < size) {
        ssize_t n = write(fd_, p + *done, size - *done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Fail(ErrorFromErrno(errno));
        }
        *done += static_cast<DWORD>(n);
    }
    return TRUE;
}

BOOL FileObject::Flush() {
    if (!(access_ & kWriteAccess)) return Fail(ERROR_ACCESS_DENIED);
    if (fsync(fd_) != 0) return Fail(ErrorFromErrno(errno));
    files::NoteFlush(windowsPath_);
    return TRUE;
}

namespace {

// CreateFileW of an existing file that is named as it is spelled on disk,
// with one look at the name: the open itself. The file's share is known only
// once it is open, so the share is taken after, and the open counts only
// when no name changed under the table's locks meanwhile (a delete, a
// rename, a file made); then every check below sees the file that was
// opened, as when the share is taken first. Returns false, having changed
// nothing, where the caller must take the usual way: the name is spelled
// otherwise on disk, is missing or a folder, cannot be opened so, or a name
// changed meanwhile.
bool OpenAsWritten(const std::wstring& windows, DWORD access, DWORD shareMode, DWORD disposition,
                   DWORD flagsAndAttributes, HANDLE& handle) {
    if (disposition == CREATE_NEW) return false;
    std::string host;
    if (!HostPathAsWritten(windows, host)) return false;
    TrimHost(host);
    OpenTable* table = CurrentTable();
    if (!table) return false;
    const uint64_t names = table->names.load(std::memory_order_acquire);
    const bool truncate = disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING;
    const bool read = (access & kReadAccess) != 0;
    const bool write = (access & kWriteAccess) != 0 || truncate;
    const bool append = (access & FILE_APPEND_DATA) && !(access & FILE_WRITE_DATA);
    // Without waiting: a pipe or device of the host is opened the usual way,
    // after its checks; a file or folder ignores the flag.
    int flags = O_CLOEXEC | O_NONBLOCK | (read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY);
    if (append) flags |= O_APPEND;
    const int fd = open(host.c_str(), flags);
    if (fd < 0) return false;
    struct stat st;
    if (fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
        close(fd);
        return false;
    }
    const bool directory = S_ISDIR(st.st_mode);
    // A folder opens only with backup semantics, and never as a file to empty.
    if (directory && (!(flagsAndAttributes & FILE_FLAG_BACKUP_SEMANTICS) || truncate)) {
        close(fd);
        SetLastError(ERROR_ACCESS_DENIED);
        return true;
    }
    files::WaitWhileOpenAfterLookHeld(windows);
    TableLock lock(table, false);
    lock.Take(st);
    bool settled = false;
    if (table->names.load(std::memory_order_acquire) != names) {
        close(fd);
        return false;
    }
    if (!directory && StillPending(table, st, host, settled)) {
        close(fd);
        SetLastError(ERROR_ACCESS_DENIED);
        return true;
    }
    if (settled) {
        close(fd);
        return false;
    }
    const bool wantsWrite = (access & (kWriteAccess | DELETE)) != 0;
    DWORD error = 0;
    if (!directory && ReadOnly(st) && (wantsWrite || truncate))
        error = ERROR_ACCESS_DENIED;
    else if (!SharingAllows(table, st, access, shareMode))
        error = ERROR_SHARING_VIOLATION;
    else if (truncate && ftruncate(fd, 0) != 0)
        error = ErrorFromErrno(errno);
    if (error) {
        close(fd);
        SetLastError(error);
        return true;
    }
    std::wstring windowsPath = windows;
    auto object = std::make_shared<FileObject>(fd, std::move(host), std::move(windowsPath), access, directory, append);
    object->SetClaim(AddClaim(table, st, access, shareMode, (flagsAndAttributes & FILE_FLAG_DELETE_ON_CLOSE) != 0));
    handle = NewHandle(object);
    // Windows reports whether an existing file was opened or overwritten.
    SetLastError(disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS ? ERROR_ALREADY_EXISTS : 0);
    return true;
}

}  // namespace

// --- The API ---------------------------------------------------------------------

HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode, LPSECURITY_ATTRIBUTES,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE) {
    if (fileName) winsim::files::NoteOpen(fileName);
    if (fileName && StartsNoCase(fileName, L"\\\\.\\pipe\\")) {
        HANDLE pipe = OpenPipeClient(fileName, desiredAccess);
        return pipe ? pipe : INVALID_HANDLE_VALUE;
    }
    if (creationDisposition < CREATE_NEW || creationDisposition > TRUNCATE_EXISTING ||
        (shareMode & ~(FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    files::WaitWhileLookupHeld(fileName);
    Resolved r;
    if (!ResolveWindows(fileName, r.windows)) return INVALID_HANDLE_VALUE;
    DWORD access = MapGenericAccess(desiredAccess);
    const bool validRequest = !(creationDisposition == TRUNCATE_EXISTING && !(access & FILE_WRITE_DATA)) &&
                              !((flagsAndAttributes & FILE_FLAG_DELETE_ON_CLOSE) && !(access & DELETE));
    HANDLE quick = INVALID_HANDLE_VALUE;
    if (validRequest && OpenAsWritten(r.windows, access, shareMode, creationDisposition, flagsAndAttributes, quick))
        return quick;
    if (!ResolveHost(r)) return INVALID_HANDLE_VALUE;
    if (creationDisposition == TRUNCATE_EXISTING && !(access & FILE_WRITE_DATA)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    if (flagsAndAttributes & FILE_FLAG_DELETE_ON_CLOSE) {
        if (!(access & DELETE)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return INVALID_HANDLE_VALUE;
        }
    }
    const bool backup = (flagsAndAttributes & FILE_FLAG_BACKUP_SEMANTICS) != 0;
    const bool wantsWrite = (access & (kWriteAccess | DELETE)) != 0;

    // An existing file is opened under its own share's lock; a file to be
    // made (or found missing, or changed meanwhile) under the whole table's.
    // The name is looked at before the share is known, so another program
    // may change what it names before the lock is held: the file opened must
    // be the one looked at.
    for (bool whole = false;; whole = true) {
        TableLock lock(whole);
        OpenTable* table = lock.Table();
        struct stat st;
        bool exists = stat(r.host.c_str(), &st) == 0;
        if (exists && !whole) files::WaitWhileOpenAfterLookHeld(r.windows);
        if (exists) lock.Take(st);
        bool settled = false;
        if (exists && !S_ISDIR(st.st_mode) && StillPending(table, st, r.host, settled)) {
            SetLastError(ERROR_ACCESS_DENIED);
            return INVALID_HANDLE_VALUE;
        }
        if (settled && !lock.Whole()) continue;
        if (settled && stat(r.host.c_str(), &st) != 0) exists = false;
        if (!exists && !lock.Whole()) continue;
        if (!exists && errno != ENOENT) {
            SetLastError(errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : ErrorFromErrno(errno));
            return INVALID_HANDLE_VALUE;
        }
        DWORD existedError = 0;
        bool truncate = false;
        bool create = false;
        if (exists) {
            if (S_ISDIR(st.st_mode)) {
                // A folder opens only with backup semantics, and never as a file to create or empty.
                if (!backup || creationDisposition == CREATE_ALWAYS || creationDisposition == TRUNCATE_EXISTING) {
                    SetLastError(ERROR_ACCESS_DENIED);
                    return INVALID_HANDLE_VALUE;
                }
            }
            switch (creationDisposition) {
            case CREATE_NEW:
                SetLastError(ERROR_FILE_EXISTS);
                return INVALID_HANDLE_VALUE;
            case CREATE_ALWAYS:
                truncate = true;
                existedError = ERROR_ALREADY_EXISTS;
                break;
            case OPEN_ALWAYS:
                existedError = ERROR_ALREADY_EXISTS;
                break;
            case TRUNCATE_EXISTING:
                truncate = true;
                break;
            default:
                break;
            }
            if (!S_ISDIR(st.st_mode) && ReadOnly(st) && (wantsWrite || truncate)) {
                SetLastError(ERROR_ACCESS_DENIED);
                return INVALID_HANDLE_VALUE;
            }
            if (!SharingAllows(table, st, access, shareMode)) {
                SetLastError(ERROR_SHARING_VIOLATION);
                return INVALID_HANDLE_VALUE;
            }
        } else {
            if (creationDisposition == OPEN_EXISTING || creationDisposition == TRUNCATE_EXISTING) {
                SetLastError(MissingError(r));
                return INVALID_HANDLE_VALUE;
            }
            struct stat parent;
            if (stat(r.parent.c_str(), &parent) != 0 || !S_ISDIR(parent.st_mode)) {
                SetLastError(ERROR_PATH_NOT_FOUND);
                return INVALID_HANDLE_VALUE;
            }
            if (ReadOnly(parent)) {
                SetLastError(ERROR_ACCESS_DENIED);
                return INVALID_HANDLE_VALUE;
            }
            create = true;
        }

        const bool directory = exists && S_ISDIR(st.st_mode);
        // Append-only access writes at the end whatever the position, and a write
        // lands whole there even while other programs append to the same file.
        const bool append = !directory && (access & FILE_APPEND_DATA) && !(access & FILE_WRITE_DATA);
        int flags = O_CLOEXEC;
        if (directory) {
            flags |= O_RDONLY | O_DIRECTORY;
        } else {
            bool read = (access & kReadAccess) != 0;
            bool write = (access & kWriteAccess) != 0 || truncate;
            flags |= read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY;
            if (create) flags |= O_CREAT | O_EXCL;
            if (append) flags |= O_APPEND;
        }
        // A new file may be run, as the access list a Windows folder hands down
        // allows: a program written by a download starts like any other.
        mode_t mode = (flagsAndAttributes & FILE_ATTRIBUTE_READONLY) ? 0555 : 0755;
        int fd = open(r.host.c_str(), flags, mode);
        if (fd < 0 && !create && !directory && errno == EACCES && !(access & (kDataAccess))) {
            // Attribute-only access needs no read permission on Windows.
            fd = open(r.host.c_str(), O_PATH | O_CLOEXEC);
        }
        if (fd < 0 && errno == ENOENT && !lock.Whole()) continue;
        if (fd < 0) {
            SetLastError(ErrorFromErrno(errno));
            return INVALID_HANDLE_VALUE;
        }
        struct stat opened;
        const bool known = fstat(fd, &opened) == 0;
        if (known && !lock.Whole() && (opened.st_dev != st.st_dev || opened.st_ino != st.st_ino)) {
            close(fd);
            continue;
        }
        // Emptied only now that the file is known to be the one whose
        // sharing was checked.
        if (!known || (truncate && ftruncate(fd, 0) != 0)) {
            const DWORD error = ErrorFromErrno(errno);
            close(fd);
            SetLastError(error);
            return INVALID_HANDLE_VALUE;
        }
        auto object = std::make_shared<FileObject>(fd, r.host, r.windows, access, directory, append);
        object->SetClaim(
            AddClaim(table, opened, access, shareMode, (flagsAndAttributes & FILE_FLAG_DELETE_ON_CLOSE) != 0));
        HANDLE h = NewHandle(object);
        // Windows reports whether an existing file was opened or overwritten.
        SetLastError(existedError);
        return h;
    }
}

DWORD GetFileAttributesW(LPCWSTR fileName) {
    files::WaitWhileLookupHeld(fileName);
    Resolved r;
    if (!Resolve(fileName, r)) return INVALID_FILE_ATTRIBUTES;
    struct stat st;
    bool link;
    if (!StatItem(r.host, st, link)) {
        SetLastError(errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : errno == ENOENT ? MissingError(r) : ErrorFromErrno(errno));
        return INVALID_FILE_ATTRIBUTES;
    }
    return AttributesOf(st, link);
}

BOOL GetFileAttributesExW(LPCWSTR fileName, GET_FILEEX_INFO_LEVELS infoLevel, LPVOID fileInformation) {
    if (infoLevel != GetFileExInfoStandard || !fileInformation) return Fail(ERROR_INVALID_PARAMETER);
    files::WaitWhileLookupHeld(fileName);
    Resolved r;
    if (!Resolve(fileName, r)) return FALSE;
    struct stat st;
    bool link;
    if (!StatItem(r.host, st, link))
        return Fail(errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : errno == ENOENT ? MissingError(r) : ErrorFromErrno(errno));
    auto* data = static_cast<WIN32_FILE_ATTRIBUTE_DATA*>(fileInformation);
    data->dwFileAttributes = AttributesOf(st, link);
    // The birth time where the file system keeps one, else the older of the
    // status-change and modification times.
    struct timespec created = st.st_ctim.tv_sec < st.st_mtim.tv_sec ? st.st_ctim : st.st_mtim;
    struct statx sx;
    if (statx(AT_FDCWD, r.host.c_str(), 0, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME)) {
        created.tv_sec = sx.stx_btime.tv_sec;
        created.tv_nsec = sx.stx_btime.tv_nsec;
    }
    data->ftCreationTime = AsFileTime(ToFileTime(created));
    data->ftLastAccessTime = AsFileTime(ToFileTime(st.st_atim));
    data->ftLastWriteTime = AsFileTime(ToFileTime(st.st_mtim));
    uint64_t size = S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size);
    data->nFileSizeHigh = static_cast<DWORD>(size >> 32);
    data->nFileSizeLow = static_cast<DWORD>(size & 0xFFFFFFFFu);
    return TRUE;
}

BOOL SetFileAttributesW(LPCWSTR fileName, DWORD fileAttributes) {
    Resolved r;
    if (!Resolve(fileName, r)) return FALSE;
    struct stat st;
    if (stat(r.host.c_str(), &st) != 0)
        return Fail(errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : errno == ENOENT ? MissingError(r) : ErrorFromErrno(errno));
    mode_t mode = st.st_mode & 07777;
    if (fileAttributes & FILE_ATTRIBUTE_READONLY)
        mode &= ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH);
    else
        mode |= S_IWUSR;
    if (chmod(r.host.c_str(), mode) != 0) return Fail(ErrorFromErrno(errno));
    return TRUE;
}

BOOL GetFileSizeEx(HANDLE file, LARGE_INTEGER* fileSize) {
    auto object = ObjectAs<FileObject>(file);
    if (!object) return Fail(ERROR_INVALID_HANDLE);
    if (!fileSize) return Fail(ERROR_INVALID_PARAMETER);
    struct stat st;
    if (fstat(object->Fd(), &st) != 0) return Fail(ErrorFromErrno(errno));
    fileSize->QuadPart = S_ISDIR(st.st_mode) ? 0 : static_cast<LONGLONG>(st.st_size);
    return TRUE;
}

BOOL GetFileInformationByHandle(HANDLE file, LPBY_HANDLE_FILE_INFORMATION info) {
    auto object = ObjectAs<FileObject>(file);
    if (!object) return Fail(ERROR_INVALID_HANDLE);
    if (!info) return Fail(ERROR_INVALID_PARAMETER);
    // One look at the open file, whatever its access: the birth time where
    // the file system keeps one, as GetFileAttributesExW reports it.
    struct statx sx;
    if (statx(object->Fd(), "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0)
        return Fail(ErrorFromErrno(errno));
    struct stat st {};
    st.st_mode = sx.stx_mode;
    info->dwFileAttributes = AttributesOf(st, false);
    struct timespec created = {static_cast<time_t>(sx.stx_mtime.tv_sec), static_cast<long>(sx.stx_mtime.tv_nsec)};
    if (sx.stx_ctime.tv_sec < sx.stx_mtime.tv_sec) created = {sx.stx_ctime.tv_sec, sx.stx_ctime.tv_nsec};
    if (sx.stx_mask & STATX_BTIME) created = {sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec};
    info->ftCreationTime = AsFileTime(ToFileTime(created));
    info->ftLastAccessTime = AsFileTime(ToFileTime({sx.stx_atime.tv_sec, sx.stx_atime.tv_nsec}));
    info->ftLastWriteTime = AsFileTime(ToFileTime({sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec}));
    info->dwVolumeSerialNumber = static_cast<DWORD>((sx.stx_dev_major << 20) ^ sx.stx_dev_minor);
    const uint64_t size = S_ISDIR(sx.stx_mode) ? 0 : sx.stx_size;
    info->nFileSizeHigh = static_cast<DWORD>(size >> 32);
    info->nFileSizeLow = static_cast<DWORD>(size & 0xFFFFFFFFu);
    info->nNumberOfLinks = sx.stx_nlink;
    info->nFileIndexHigh = static_cast<DWORD>(sx.stx_ino >> 32);
    info->nFileIndexLow = static_cast<DWORD>(sx.stx_ino & 0xFFFFFFFFu);
    return TRUE;
}

BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distanceToMove, LARGE_INTEGER* newFilePointer, DWORD moveMethod) {
    auto object = ObjectAs<FileObject>(file);
    if (!object) return Fail(ERROR_INVALID_HANDLE);
    int whence = moveMethod == FILE_BEGIN ? SEEK_SET : moveMethod == FILE_CURRENT ? SEEK_CUR : moveMethod == FILE_END ? SEEK_END : -1;
    if (whence < 0) return Fail(ERROR_INVALID_PARAMETER);
    off_t base = whence == SEEK_SET ? 0 : lseek(object->Fd(), 0, whence);
    if (base < 0) return Fail(ErrorFromErrno(errno));
    if (base + distanceToMove.QuadPart < 0) return Fail(kErrorNegativeSeek);
    off_t pos = lseek(object->Fd(), base + distanceToMove.QuadPart, SEEK_SET);
    if (pos < 0) return Fail(ErrorFromErrno(errno));
    if (newFilePointer) newFilePointer->QuadPart = pos;
    return TRUE;
}

BOOL SetEndOfFile(HANDLE file) {
    auto object = ObjectAs<FileObject>(file);
    if (!object) return Fail(ERROR_INVALID_HANDLE);
    if (object->IsDirectory() || !(object->Access() & FILE_WRITE_DATA)) return Fail(ERROR_ACCESS_DENIED);
    off_t pos = lseek(object->Fd(), 0, SEEK_CUR);
    if (pos < 0 || ftruncate(object->Fd(), pos) != 0) return Fail(ErrorFromErrno(errno));
    return TRUE;
}

BOOL DeleteFileW(LPCWSTR fileName) {
    Resolved r;
    if (!Resolve(fileName, r)) return FALSE;
    TableLock lock;
    struct stat st;
    if (lstat(r.host.c_str(), &st) != 0)
        return Fail(errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : errno == ENOENT ? MissingError(r) : ErrorFromErrno(errno));
    if (S_ISDIR(st.st_mode) || (ReadOnly(st) && !S_ISLNK(st.st_mode)) || !FolderWritable(r.parent))
        return Fail(ERROR_ACCESS_DENIED);
    if (S_ISLNK(st.st_mode)) {
        if (unlink(r.host.c_str()) != 0) return Fail(ErrorFromErrno(errno));
        return TRUE;
    }
    // Deleting opens the file for DELETE, which a pending delete refuses.
    OpenTable* table = lock.Table();
    bool settled = false;
    if (StillPending(table, st, r.host, settled)) return Fail(ERROR_ACCESS_DENIED);
    if (settled && lstat(r.host.c_str(), &st) != 0) return Fail(ERROR_FILE_NOT_FOUND);
    if (!SharingAllows(table, st, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE))
        return Fail(ERROR_SHARING_VIOLATION);
    // With handles still open the name stays until the last one closes.
    return DeleteOrMarkPending(table, r.host, st) ? TRUE : FALSE;
}

BOOL MoveFileExW(LPCWSTR existingFileName, LPCWSTR newFileName, DWORD flags) {
    if (!newFileName || (flags & MOVEFILE_DELAY_UNTIL_REBOOT)) return Fail(ERROR_INVALID_PARAMETER);
    files::WaitWhileMoveHeld(newFileName);
    Resolved from, to;
    if (!Resolve(existingFileName, from) || !Resolve(newFileName, to)) return FALSE;
    TableLock lock;
    struct stat src;
    if (lstat(from.host.c_str(), &src) != 0)
        return Fail(errno == ENOTDIR ? ERROR_PATH_NOT_FOUND
                                     : errno == ENOENT ? MissingError(from) : ErrorFromErrno(errno));
    OpenTable* table = lock.Table();
    bool settled = false;
    if (S_ISREG(src.st_mode) && StillPending(table, src, from.host, settled)) return Fail(ERROR_ACCESS_DENIED);
    if (settled && lstat(from.host.c_str(), &src) != 0) return Fail(ERROR_FILE_NOT_FOUND);
    struct stat toParent;
    if (stat(to.parent.c_str(), &toParent) != 0 || !S_ISDIR(toParent.st_mode)) return Fail(ERROR_PATH_NOT_FOUND);
    if (!FolderWritable(from.parent) || ReadOnly(toParent)) return Fail(ERROR_ACCESS_DENIED);
    if (!S_ISLNK(src.st_mode) && !SharingAllows(table, src, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE))
        return Fail(ERROR_SHARING_VIOLATION);
    // Each drive letter and each share is a volume of its own, whatever
    // host folder lies behind it; a rename cannot cross volumes.
    const bool otherVolume = VolumeOf(from.parent) != VolumeOf(to.parent);
    std::string target = to.host;
    struct stat dst;
    if (lstat(to.host.c_str(), &dst) == 0) {
        if (dst.st_dev == src.st_dev && dst.st_ino == src.st_ino) {
            // Same item under another spelling: a change of case only.
            std::wstring name = to.windows.substr(to.windows.find_last_of(L'\\') + 1);
            target = to.parent + "/" + Narrow(name);
        } else {
            if (!(flags & MOVEFILE_REPLACE_EXISTING)) return Fail(ERROR_ALREADY_EXISTS);
            if (S_ISDIR(dst.st_mode) || S_ISDIR(src.st_mode) || (ReadOnly(dst) && !S_ISLNK(dst.st_mode)))
                return Fail(ERROR_ACCESS_DENIED);
            // A file open anywhere cannot be replaced, whatever it shares.
            if (S_ISREG(dst.st_mode) && StillPending(table, dst, to.host, settled)) return Fail(ERROR_ACCESS_DENIED);
            if (S_ISREG(dst.st_mode) && (!settled || lstat(to.host.c_str(), &dst) == 0) && HeldOpen(table, dst))
                return Fail(ERROR_ACCESS_DENIED);
        }
    }
    if (otherVolume || rename(from.host.c_str(), target.c_str()) != 0) {
        if (!otherVolume && errno != EXDEV) return Fail(ErrorFromErrno(errno));
        if (!(flags & MOVEFILE_COPY_ALLOWED) || S_ISDIR(src.st_mode)) return Fail(kErrorNotSameDevice);
        if (!CopyContents(from.host, target, src)) return FALSE;
        if (S_ISREG(src.st_mode)) DeleteOrMarkPending(table, from.host, src);
        else unlink(from.host.c_str());
    }
    if (flags & MOVEFILE_WRITE_THROUGH) {
        SyncFolder(to.parent);
        if (from.parent != to.parent) SyncFolder(from.parent);
        files::NoteFlush(to.windows);
    }
    return TRUE;
}

BOOL CopyFileW(LPCWSTR existingFileName, LPCWSTR newFileName, BOOL failIfExists) {
    Resolved from, to;
    if (!Resolve(existingFileName, from) || !Resolve(newFileName, to)) return FALSE;
    TableLock lock;
    struct stat src;
    if (stat(from.host.c_str(), &src) != 0)
        return Fail(errno == ENOTDIR ? ERROR_PATH_NOT_FOUND
                                     : errno == ENOENT ? MissingError(from) : ErrorFromErrno(errno));
    if (S_ISDIR(src.st_mode)) return Fail(ERROR_ACCESS_DENIED);
    OpenTable* table = lock.Table();
    if (!SharingAllows(table, src, FILE_READ_DATA, FILE_SHARE_READ)) return Fail(ERROR_SHARING_VIOLATION);
    struct stat toParent;
    if (stat(to.parent.c_str(), &toParent) != 0 || !S_ISDIR(toParent.st_mode)) return Fail(ERROR_PATH_NOT_FOUND);
    struct stat dst;
    if (stat(to.host.c_str(), &dst) == 0) {
        if (dst.st_dev == src.st_dev && dst.st_ino == src.st_ino) return Fail(ERROR_SHARING_VIOLATION);
        if (failIfExists) return Fail(ERROR_FILE_EXISTS);
        bool settled = false;
        if (S_ISDIR(dst.st_mode) || ReadOnly(dst) || StillPending(table, dst, to.host, settled))
            return Fail(ERROR_ACCESS_DENIED);
        if (!SharingAllows(table, dst, FILE_WRITE_DATA, 0)) return Fail(ERROR_SHARING_VIOLATION);
    } else if (ReadOnly(toParent)) {
        return Fail(ERROR_ACCESS_DENIED);
    }
    return CopyContents(from.host, to.host, src) ? TRUE : FALSE;
}

BOOL CreateDirectoryW(LPCWSTR pathName, LPSECURITY_ATTRIBUTES) {
    Resolved r;
    if (!Resolve(pathName, r)) return FALSE;
    struct stat st;
    if (lstat(r.host.c_str(), &st) == 0) return Fail(ERROR_ALREADY_EXISTS);
    struct stat parent;
    if (stat(r.parent.c_str(), &parent) != 0 || !S_ISDIR(parent.st_mode)) return Fail(ERROR_PATH_NOT_FOUND);
    if (ReadOnly(parent)) return Fail(ERROR_ACCESS_DENIED);
    if (mkdir(r.host.c_str(), 0755) != 0) return Fail(errno == EEXIST ? ERROR_ALREADY_EXISTS : ErrorFromErrno(errno));
    return TRUE;
}

BOOL RemoveDirectoryW(LPCWSTR pathName) {
    Resolved r;
    if (!Resolve(pathName, r)) return FALSE;
    struct stat st;
    if (lstat(r.host.c_str(), &st) != 0)
        return Fail(errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : errno == ENOENT ? MissingError(r) : ErrorFromErrno(errno));
    if (S_ISLNK(st.st_mode)) {
        struct stat target;
        if (stat(r.host.c_str(), &target) != 0 || !S_ISDIR(target.st_mode)) return Fail(ERROR_DIRECTORY);
        if (!FolderWritable(r.parent)) return Fail(ERROR_ACCESS_DENIED);
        if (unlink(r.host.c_str()) != 0) return Fail(ErrorFromErrno(errno));
        return TRUE;
    }
    if (!S_ISDIR(st.st_mode)) return Fail(ERROR_DIRECTORY);
    if (!FolderWritable(r.parent)) return Fail(ERROR_ACCESS_DENIED);
    if (rmdir(r.host.c_str()) != 0)
        return Fail(errno == ENOTEMPTY || errno == EEXIST ? ERROR_DIR_NOT_EMPTY : ErrorFromErrno(errno));
    return TRUE;
}

namespace {

// Copies `text` out as the path functions of Windows do: the length without
// the terminator when it fits, else the size needed with it.
DWORD CopyOut(const std::wstring& text, LPWSTR buffer, DWORD size) {
    if (!buffer || size <= text.size()) return static_cast<DWORD>(text.size() + 1);
    std::memcpy(buffer, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
    return static_cast<DWORD>(text.size());
}

}  // namespace

DWORD GetFinalPathNameByHandleW(HANDLE file, LPWSTR filePath, DWORD size, DWORD flags) {
    auto object = ObjectAs<FileObject>(file);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    DWORD volume = flags & 0x7u;
    if ((flags & ~0xFu) || (volume != VOLUME_NAME_DOS && volume != VOLUME_NAME_NT && volume != VOLUME_NAME_NONE)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // The handle follows the file through renames; the host knows where it is now.
    char link[40];
    char buf[PATH_MAX];
    ssize_t n = readlink(ProcFdPath(object->Fd(), link), buf, sizeof(buf) - 1);
    std::string host = n > 0 ? std::string(buf, static_cast<size_t>(n)) : object->HostPath();
    const std::string deleted = " (deleted)";
    if (host.size() > deleted.size() && host.compare(host.size() - deleted.size(), deleted.size(), deleted) == 0) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return 0;
    }
    std::wstring path = FinalWindowsPathOf(host);  // "C:\..." or "\\server\share\..."
    bool unc = path.size() > 2 && path[0] == L'\\' && path[1] == L'\\';
    std::wstring result;
    if (volume == VOLUME_NAME_DOS) {
        result = unc ? L"\\\\?\\UNC\\" + path.substr(2) : L"\\\\?\\" + path;
    } else if (volume == VOLUME_NAME_NT) {
        if (unc) {
            result = L"\\Device\\Mup\\" + path.substr(2);
        } else {
            // C: is the first volume, Z: (the host) the second, other drives follow.
            wchar_t letter = path[0];
            int number = letter == L'C' ? 1 : letter == L'Z' ? 2 : 3 + (letter - L'A');
            result = L"\\Device\\HarddiskVolume" + std::to_wstring(number) + path.substr(2);
        }
    } else {
        if (unc) {
            size_t server = path.find(L'\\', 2);
            size_t share = server == std::wstring::npos ? std::wstring::npos : path.find(L'\\', server + 1);
            result = share == std::wstring::npos ? L"\\" : path.substr(share);
        } else {
            result = path.substr(2);
        }
    }
    return CopyOut(result, filePath, size);
}

DWORD GetFullPathNameW(LPCWSTR fileName, DWORD bufferLength, LPWSTR buffer, LPWSTR* filePart) {
    if (!fileName || !*fileName) {
        SetLastError(ERROR_INVALID_NAME);
        return 0;
    }
    std::wstring full = FullPath(fileName);
    DWORD result = CopyOut(full, buffer, bufferLength);
    if (filePart && result == full.size()) {
        size_t slash = full.find_last_of(L'\\');
        *filePart = slash + 1 < full.size() ? buffer + slash + 1 : nullptr;
    }
    return result;
}
