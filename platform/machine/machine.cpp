/*
 * Keeps a simulated Windows machine in a host folder and answers questions about it: where a
 * Windows path lies on the host and back, who the current user is, and how state files are read,
 * written and locked. Paths start from MachineRoot, which reads the environment on each call, so a
 * change of root takes effect at once. Identities come from the one set for testing, else from a
 * spec in the environment, with names and SIDs looked up in accounts.txt. That file is written by
 * CreateMachine, while later readers notice its changes by its stat data.
 */
#include "platform/machine/machine.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/thread_cache.h"
#include "platform/base/win_strings.h"

namespace winsim {
namespace {

std::mutex g_identityMutex;
std::optional<Identity> g_testIdentity;

const char* const kMachineSidPrefix = "S-1-5-21-3623811015-3361044348-30300820";

// Tries each prefix in turn and takes EEXIST as success: "/a/b" gives an empty prefix, which is
// skipped, then "/a" and "/a/b".
bool MakeDirs(const std::string& path) {
    std::string partial;
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t next = path.find('/', pos);
        if (next == std::string::npos) next = path.size();
        partial = path.substr(0, next);
        if (!partial.empty() && mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) return false;
        pos = next + 1;
    }
    return true;
}

bool WriteText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
}

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsNoCaseAscii(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
    return true;
}

// Names as NTFS compares them: both upper-cased by the simple mapping, so
// "Müller" finds "MÜLLER" as well as "Readme" finds "README".
bool SameFileName(const std::string& a, const std::string& b) {
    if (EqualsNoCaseAscii(a, b)) return true;
    std::wstring wa = Widen(a), wb = Widen(b);
    if (wa.size() != wb.size()) return false;
    for (size_t i = 0; i < wa.size(); ++i)
        if (ToUpperChar(wa[i]) != ToUpperChar(wb[i])) return false;
    return true;
}

// Whether a backslash-separated path has a "." or ".." piece.
bool HasDotPiece(const std::wstring& rest) {
    size_t pos = 0;
    while (pos <= rest.size()) {
        size_t next = rest.find(L'\\', pos);
        if (next == std::wstring::npos) next = rest.size();
        const size_t length = next - pos;
        // Only a whole piece counts: "a..b" and "..." pass.
        if ((length == 1 && rest[pos] == L'.') || (length == 2 && rest[pos] == L'.' && rest[pos + 1] == L'.'))
            return true;
        pos = next + 1;
    }
    return false;
}

// Finds `name` in `dir`, exactly or else without regard to case.
std::string ResolveComponent(const std::string& dir, const std::string& name) {
    struct stat st;
    std::string exact = dir + "/" + name;
    // lstat, so that a link counts by its own name even when its target is gone.
    if (lstat(exact.c_str(), &st) == 0) return name;
    // An empty folder name is the host's root, the base of drive Z. When nothing matches or the
    // folder cannot be read, the name stays as written, which lets a path to a new file be formed.
    DIR* d = opendir(dir.empty() ? "/" : dir.c_str());
    if (!d) return name;
    std::string found = name;
    while (dirent* e = readdir(d)) {
        if (SameFileName(e->d_name, name)) {
            found = e->d_name;
            break;
        }
    }
    closedir(d);
    return found;
}

}  // namespace

std::string MachineRoot() {
    const char* env = getenv("WINSIM_ROOT");
    if (env && *env) return env;
    const char* home = getenv("HOME");
    return std::string(home && *home ? home : "/tmp") + "/.winsim/default";
}

// Goes through the environment, so child processes started later use the same machine.
void SetMachineRoot(const std::string& root) { setenv("WINSIM_ROOT", root.c_str(), 1); }

std::string StatePath(const std::string& name) { return MachineRoot() + "/machine/" + name; }

// Writes a temporary file beside the target and renames it over it, so a reader finds either the
// old content or the new, whole. The temporary must be in the same folder because rename does not
// cross file systems. On failure it is removed and the old file stays.
bool WriteFileWhole(const std::string& hostPath, const void* data, size_t size, unsigned mode, bool durable) {
    static std::atomic<unsigned> counter{0};
    // Unique per process and thread, so concurrent writers never share one.
    const std::string temp = hostPath + ".tmp." + std::to_string(getpid()) + "." + std::to_string(counter++);
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0) return false;
    const char* bytes = static_cast<const char*>(data);
    size_t done = 0;
    while (done < size) {
        ssize_t n = write(fd, bytes + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    // With durable set, the sync comes before the rename, so the name does not point at data that
    // has yet to reach the disk.
    bool ok = done == size && (!durable || fsync(fd) == 0);
    ok = close(fd) == 0 && ok;
    if (!ok || rename(temp.c_str(), hostPath.c_str()) != 0) {
        unlink(temp.c_str());
        return false;
    }
    return true;
}

bool WriteFileWhole(const std::string& hostPath, const std::string& data, unsigned mode) {
    return WriteFileWhole(hostPath, data.data(), data.size(), mode);
}

bool ReadFileWhole(const std::string& hostPath, std::string& data) {
    std::ifstream in(hostPath, std::ios::binary);
    if (!in) return false;
    // Whole buffers at a time: programs of tens of megabytes are read too.
    std::ostringstream whole;
    // An empty file inserts nothing and sets the stream's fail bit, which is not looked at: the
    // result is an empty string and true.
    whole << in.rdbuf();
    data = std::move(whole).str();
    return true;
}

bool FileStamp::Take(const std::string& hostPath) {
    struct stat st;
    valid_ = stat(hostPath.c_str(), &st) == 0;
    if (!valid_) return false;
    path_ = hostPath;
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    size_ = st.st_size;
    sec_ = st.st_mtim.tv_sec;
    nsec_ = st.st_mtim.tv_nsec;
    return true;
}

bool FileStamp::Matches(const std::string& hostPath) const {
    struct stat st;
    if (!valid_ || path_ != hostPath || stat(hostPath.c_str(), &st) != 0) return false;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // A file changed less than two seconds ago does not match, since a second write of equal size
    // could carry the same timestamp. One modified at second 100 can first match at 102; a time in
    // the future does not match either.
    if (now.tv_sec - st.st_mtim.tv_sec < 2) return false;
    return dev_ == static_cast<uint64_t>(st.st_dev) && ino_ == static_cast<uint64_t>(st.st_ino) &&
           size_ == st.st_size && sec_ == st.st_mtim.tv_sec && nsec_ == st.st_mtim.tv_nsec;
}

// Waits until the lock is granted. flock ties it to this open descriptor, so two lock objects in
// one process compete as two processes do. When opening or locking fails, fd_ is negative and
// nothing is held.
MachineFileLock::MachineFileLock(const std::string& lockPath, bool exclusive) {
    fd_ = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) return;
    while (flock(fd_, exclusive ? LOCK_EX : LOCK_SH) != 0) {
        if (errno != EINTR) {
            close(fd_);
            fd_ = -1;
            return;
        }
    }
}

MachineFileLock::~MachineFileLock() {
    if (fd_ >= 0) close(fd_);  // closing releases the lock
}

// May run again on an existing machine: folders that exist are accepted, and accounts.txt and the
// program files are written only when missing, so later changes to them survive.
bool CreateMachine(const std::string& root, std::string* error) {
    static const char* const kFolders[] = {
        "machine",
        "unc",
        "drive_c/Windows/System32/drivers/etc",
        "drive_c/Windows/System32/config",
        "drive_c/Windows/SysWOW64",
        "drive_c/Windows/Temp",
        "drive_c/Program Files/Common Files",
        "drive_c/Program Files (x86)/Common Files",
        "drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs",
        "drive_c/Users/Public/Desktop",
        "drive_c/Users/Administrator/Desktop",
        "drive_c/Users/Administrator/AppData/Local/Temp",
        "drive_c/Users/Administrator/AppData/Roaming/Microsoft/Windows/Start Menu/Programs",
        "drive_c/Users/alice/Desktop",
        "drive_c/Users/alice/AppData/Local/Temp",
        "drive_c/Users/alice/AppData/Roaming/Microsoft/Windows/Start Menu/Programs",
        "drive_c/Users/bob/Desktop",
        "drive_c/Users/bob/AppData/Local/Temp",
        "drive_c/Users/bob/AppData/Roaming/Microsoft/Windows/Start Menu/Programs",
    };
    for (const char* f : kFolders) {
        if (!MakeDirs(root + "/" + f)) {
            if (error) *error = "cannot create " + root + "/" + f + ": " + strerror(errno);
            return false;
        }
    }
    std::string accounts = root + "/machine/accounts.txt";
    if (access(accounts.c_str(), F_OK) != 0) {
        // name rid administrator
        if (!WriteText(accounts, "Administrator 500 1\nalice 1001 1\nbob 1002 0\n")) {
            if (error) *error = "cannot write " + accounts;
            return false;
        }
    }
    // The kernel "program" of the System entry and a few programs of Windows.
    for (const char* f : {"drive_c/Windows/System32/ntoskrnl.exe", "drive_c/Windows/System32/svchost.exe",
                          "drive_c/Windows/System32/lsass.exe", "drive_c/Windows/explorer.exe",
                          "drive_c/Windows/System32/notepad.exe", "drive_c/Windows/System32/schtasks.exe",
                          "drive_c/Windows/System32/wevtutil.exe"}) {
        std::string p = root + "/" + f;
        if (access(p.c_str(), F_OK) != 0) WriteText(p, std::string("MZ simulated ") + f + "\n");
    }
    return true;
}

namespace {

// Where a Windows path's drive or share lies on the host (`base`) and the
// rest of the path after it; false for a path that names no drive or share.
// `look` allows the look at an other drive's folder.
bool SplitDrive(const std::wstring& windowsPath, std::string& base, std::wstring& rest, bool look) {
    std::wstring p = windowsPath;
    for (auto& c : p)
        if (c == L'/') c = L'\\';
    auto startsNoCase = [&](const std::wstring& prefix) {
        if (p.size() < prefix.size()) return false;
        for (size_t i = 0; i < prefix.size(); ++i)
            if (towlower(p[i]) != towlower(prefix[i])) return false;
        return true;
    };
    // Tested before the shorter prefix, which would match too. Eight characters go and two
    // backslashes return: "\\?\UNC\srv\share" becomes "\\srv\share".
    if (startsNoCase(L"\\\\?\\UNC\\")) {
        p = L"\\\\" + p.substr(8);
    } else if (startsNoCase(L"\\\\?\\") || startsNoCase(L"\\??\\")) {
        p = p.substr(4);
    }
    // After the colon must come the end or a backslash, so "C:" is accepted and "C:file" is
    // refused.
    if (p.size() >= 2 && p[1] == L':' && iswalpha(p[0]) && (p.size() == 2 || p[2] == L'\\')) {
        wchar_t drive = towupper(p[0]);
        // Drive Z is the whole host: with an empty base, "Z:\etc\hosts" becomes "/etc/hosts".
        if (drive == L'Z') {
            base = "";
        } else if (drive == L'C') {
            base = MachineRoot() + "/drive_c";
        } else {
            // Other drives exist when the machine has a folder or link for them
            // (a mapped network drive is a link into unc/).
            std::string d = MachineRoot() + "/drive_" + static_cast<char>(tolower(drive));
            struct stat st;
            if (look && stat(d.c_str(), &st) != 0) return false;
            base = d;
        }
        rest = p.size() > 3 ? p.substr(3) : L"";
    } else if (p.size() > 2 && p[0] == L'\\' && p[1] == L'\\') {
        base = MachineRoot() + "/unc";
        rest = p.substr(2);
        size_t server = rest.find(L'\\');
        // A server alone is not enough: "\\srv" and "\\srv\" are refused, "\\srv\share" passes.
        if (server == 0 || server == std::wstring::npos || server + 1 >= rest.size()) return false;
    } else {
        return false;
    }
    return true;
}

// The host path spelled as the Windows path is, without a look at the
// disk; false where the rest has a "." or ".." piece or names only the base.
bool SpelledAsWritten(const std::string& base, const std::wstring& rest, std::string& exact) {
    if (rest.find(L'.') != std::wstring::npos && HasDotPiece(rest)) return false;
    // Converted whole: a separator is one byte of its own in UTF-8.
    const std::string narrow = Narrow(rest);
    exact.reserve(base.size() + narrow.size() + 1);
    exact = base;
    size_t at = 0;
    while (at <= narrow.size()) {
        size_t next = narrow.find('\\', at);
        if (next == std::string::npos) next = narrow.size();
        if (next > at) {
            exact += '/';
            exact.append(narrow, at, next - at);
        }
        at = next + 1;
    }
    return !exact.empty() && exact.size() > base.size();
}

}  // namespace

// The letter case stays as given, so the result may miss a file whose name differs in case. host
// may be overwritten even when this returns false.
bool HostPathAsWritten(const std::wstring& windowsPath, std::string& host) {
    std::string base;
    std::wstring rest;
    return SplitDrive(windowsPath, base, rest, false) && SpelledAsWritten(base, rest, host);
}

// True means only that the path names a drive or share: the file itself need not exist, and pieces
// that are not found keep their given spelling.
bool HostPathOf(const std::wstring& windowsPath, std::string& host) {
    std::string base;
    std::wstring rest;
    if (!SplitDrive(windowsPath, base, rest, true)) return false;
    // A path named in its own letter case needs one look: when it exists as
    // written, every folder on its way does too.
    std::string exact;
    struct stat st;
    if (SpelledAsWritten(base, rest, exact) && lstat(exact.c_str(), &st) == 0) {
        host = std::move(exact);
        return true;
    }
    // Otherwise the path is walked piece by piece, each looked up in the folder found so far.
    // "c:\WINDOWS\temp" first finds "Windows" in drive_c and then "Temp" inside it.
    std::string current = base;
    size_t pos = 0;
    while (pos <= rest.size()) {
        size_t next = rest.find(L'\\', pos);
        if (next == std::wstring::npos) next = rest.size();
        std::wstring comp = rest.substr(pos, next - pos);
        pos = next + 1;
        if (comp.empty() || comp == L".") continue;
        if (comp == L"..") {
            size_t slash = current.rfind('/');
            // ".." cuts the last piece but stops at the base, so "C:\..\x" stays in drive_c. The
            // cut is made on the text, without following links.
            if (slash != std::string::npos && current.size() > base.size()) current.resize(slash);
            continue;
        }
        const std::string name = ResolveComponent(current, Narrow(comp));
        current += '/';
        current += name;
    }
    host = current.empty() ? "/" : current;
    return true;
}

std::wstring WindowsPathOf(const std::string& hostPath) {
    std::string drive = MachineRoot() + "/drive_c";
    std::string unc = MachineRoot() + "/unc";
    std::wstring result;
    std::string rest;
    // The slash in the prefix keeps a sibling such as "drive_c2" from counting as drive C.
    if (hostPath == drive || hostPath.rfind(drive + "/", 0) == 0) {
        result = L"C:";
        rest = hostPath.substr(drive.size());
    } else if (hostPath.rfind(unc + "/", 0) == 0) {
        // One backslash is enough, since the rest begins with a slash that becomes the second.
        result = L"\\";
        rest = hostPath.substr(unc.size());
    } else {
        result = L"Z:";
        rest = hostPath;
    }
    if (rest.empty()) rest = "/";
    for (char& c : rest)
        if (c == '/') c = '\\';
    return result + Widen(rest);
}

namespace {

// A spec is "system", "admin", "admin:name", "limited:name" or "user:name". The part before the
// name decides the rights, whatever the administrator column of accounts.txt says. Text that
// merely starts with "admin" counts as "admin"; what matches no form, the empty spec included,
// gives Administrator when the process runs as root and alice otherwise.
Identity Parse(const std::string& spec) {
    if (spec == "system") return SystemIdentity();
    if (spec.rfind("admin", 0) == 0) {
        Identity id = AdminIdentity();
        if (spec.size() > 6 && spec[5] == ':') {
            id = UserIdentity(Widen(spec.substr(6)));
            id.account = Account::Administrator;
            id.elevated = true;
        }
        return id;
    }
    if (spec.rfind("limited:", 0) == 0) {
        Identity id = UserIdentity(Widen(spec.substr(8)));
        id.account = Account::Administrator;
        id.elevated = false;
        return id;
    }
    if (spec.rfind("user:", 0) == 0) return UserIdentity(Widen(spec.substr(5)));
    return geteuid() == 0 ? AdminIdentity() : UserIdentity(L"alice");
}

std::string UserSid(unsigned rid) { return std::string(kMachineSidPrefix) + "-" + std::to_string(rid); }

// The machine's accounts (name and relative id) as accounts.txt lists them,
// read again only when the file changed: every access check of a pipe's
// client asks for an identity. `generation` changes with what is read.
using AccountList = std::vector<std::pair<std::string, unsigned>>;

// The list is handed out as a shared pointer to const data, so a caller can keep reading it while
// another thread puts a new one in the cache.
std::shared_ptr<const AccountList> Accounts(uint64_t* generation = nullptr) {
    struct Cache {
        std::mutex mutex;
        std::string path;
        struct stat seen {};
        bool valid = false;
        uint64_t generation = 0;
        std::shared_ptr<const AccountList> accounts = std::make_shared<AccountList>();
    };
    static Cache* cache = new Cache;  // usable during static destruction
    const std::string path = StatePath("accounts.txt");
    struct stat now {};
    // The stat comes before the reading: a write in between leaves the older stamp in the cache,
    // so the next call can notice the difference.
    const bool exists = stat(path.c_str(), &now) == 0;
    std::lock_guard<std::mutex> lock(cache->mutex);
    // A missing file leaves valid false, so each call then reads again and raises the generation,
    // and CurrentIdentity parses each time.
    if (!(exists && cache->valid && cache->path == path && cache->seen.st_dev == now.st_dev &&
          cache->seen.st_ino == now.st_ino && cache->seen.st_size == now.st_size &&
          cache->seen.st_mtim.tv_sec == now.st_mtim.tv_sec && cache->seen.st_mtim.tv_nsec == now.st_mtim.tv_nsec)) {
        auto accounts = std::make_shared<AccountList>();
        std::ifstream in(path);
        std::string n;
        unsigned r;
        int admin;
        while (in >> n >> r >> admin) accounts->emplace_back(n, r);
        cache->path = path;
        cache->seen = now;
        cache->valid = exists;
        cache->accounts = std::move(accounts);
        ++cache->generation;
    }
    if (generation) *generation = cache->generation;
    return cache->accounts;
}

}  // namespace

Identity SystemIdentity() {
    Identity id;
    id.account = Account::LocalSystem;
    id.userName = L"SYSTEM";
    id.sid = L"S-1-5-18";
    id.elevated = true;
    return id;
}

Identity AdminIdentity() {
    Identity id = UserIdentity(L"Administrator");
    id.account = Account::Administrator;
    id.elevated = true;
    return id;
}

// Looks the name up without regard to ASCII case and takes the spelling of accounts.txt: "ALICE"
// gives "alice" with relative id 1001 on a new machine. The account is User even for a listed
// administrator; callers that need more raise it afterwards.
Identity UserIdentity(const std::wstring& name) {
    Identity id;
    id.account = Account::User;
    id.userName = name;
    unsigned rid = 0;
    const std::shared_ptr<const AccountList> accounts = Accounts();
    for (const auto& [n, r] : *accounts) {
        if (EqualsNoCaseAscii(n, Narrow(name))) {
            rid = r;
            id.userName = Widen(n);
        }
    }
    if (rid == 0) {
        // An account the machine does not list still gets a stable SID.
        unsigned h = 2166136261u;
        for (wchar_t c : name) h = (h ^ static_cast<unsigned>(towlower(c))) * 16777619u;
        // Gives 2000 to 101999, clear of the ids CreateMachine writes. The hash takes lower-cased
        // letters, so "Carol" and "carol" get the same SID.
        rid = 2000 + h % 100000;
    }
    id.sid = Widen(UserSid(rid));
    return id;
}

namespace {
// The identity this thread last parsed, with what it depends on.
struct ParsedIdentity {
    std::string spec;
    uid_t euid = 0;
    // The generation from Accounts, not a number of accounts.
    uint64_t accounts = 0;
    bool valid = false;
    Identity identity;
};
}  // namespace

Identity IdentityFromSpec(const std::string& spec) { return Parse(spec); }

// An identity set for testing wins over WINSIM_IDENTITY. Otherwise the result is parsed once per
// thread and reused while the spec, the effective user and the accounts' generation stay the same.
Identity CurrentIdentity() {
    {
        std::lock_guard<std::mutex> lock(g_identityMutex);
        if (g_testIdentity) return *g_testIdentity;
    }
    const char* env = getenv("WINSIM_IDENTITY");
    const std::string spec = env ? env : "";
    // Parsed again only when what it depends on changed, and every time
    // once the thread's cache is gone.
    ParsedIdentity* cached = ThreadCache<ParsedIdentity>();
    if (!cached) return Parse(spec);
    ParsedIdentity& last = *cached;
    const uid_t euid = geteuid();
    uint64_t accounts = 0;
    // Taken before Parse: when accounts.txt changes in between, the next call finds a newer
    // generation and parses again.
    Accounts(&accounts);
    if (!last.valid || last.spec != spec || last.euid != euid || last.accounts != accounts) {
        last.identity = Parse(spec);
        last.spec = spec;
        last.euid = euid;
        last.accounts = accounts;
        last.valid = true;
    }
    return last.identity;
}

// Copies the identity, so the pointer need only be valid during the call. It holds for all threads
// until null removes it.
void SetIdentityForTesting(const Identity* identity) {
    std::lock_guard<std::mutex> lock(g_identityMutex);
    if (identity)
        g_testIdentity = *identity;
    else
        g_testIdentity.reset();
}

bool MapNetworkDrive(wchar_t letter, const std::wstring& share) {
    wchar_t upper = static_cast<wchar_t>(towupper(letter));
    if (upper < L'A' || upper > L'Z' || upper == L'C' || upper == L'Z') return false;
    if (share.size() < 5 || share[0] != L'\\' || share[1] != L'\\') return false;
    std::wstring rest = share.substr(2);
    while (!rest.empty() && rest.back() == L'\\') rest.pop_back();
    size_t sep = rest.find(L'\\');
    // Exactly one server and one share are wanted: "\\srv\share\" passes once its trailing
    // backslash is dropped, "\\srv\share\sub" is refused.
    if (sep == 0 || sep == std::wstring::npos || sep + 1 >= rest.size() ||
        rest.find(L'\\', sep + 1) != std::wstring::npos)
        return false;
    std::string target = MachineRoot() + "/unc/" + Narrow(rest.substr(0, sep)) + "/" + Narrow(rest.substr(sep + 1));
    if (!MakeDirs(target)) return false;
    std::string link = MachineRoot() + "/drive_" + static_cast<char>(tolower(static_cast<int>(upper)));
    struct stat st;
    if (lstat(link.c_str(), &st) == 0) {
        // A link from an earlier mapping is replaced, but a real drive folder is left alone and
        // the call fails.
        if (!S_ISLNK(st.st_mode) || unlink(link.c_str()) != 0) return false;
    }
    return symlink(target.c_str(), link.c_str()) == 0;
}

// Expects a path with its links already resolved, which is why the root is resolved too before the
// two are compared. A file on a mapped drive really lies under unc/ and therefore comes back by
// its share name.
std::wstring FinalWindowsPathOf(const std::string& realHostPath) {
    // The machine folder's own final path, looked up once per folder: every
    // app id of the filtering engine comes here.
    struct RootSeen {
        // The root as MachineRoot gave it, and its resolved form, empty when resolving failed.
        std::string named, real;
    };
    std::string root = MachineRoot();
    {
        // Each thread keeps its own: the app ids of a resolution are looked
        // up on several threads at once.
        RootSeen* last = ThreadCache<RootSeen>();
        RootSeen fresh;
        RootSeen& seen = last ? *last : fresh;
        // A relative folder's final path follows the current folder.
        if (root != seen.named || seen.real.empty() || root.empty() || root[0] != '/') {
            char* real = realpath(root.c_str(), nullptr);
            seen.named = root;
            seen.real = real ? real : "";
            free(real);
        }
        if (!seen.real.empty()) root = seen.real;
    }
    const std::string_view host(realHostPath);
    // Whether the host path is the folder `root` + `piece` or inside it.
    auto under = [&](std::string_view piece) {
        const size_t end = root.size() + piece.size();
        return host.size() >= end && host.compare(0, root.size(), root) == 0 &&
               host.compare(root.size(), piece.size(), piece) == 0 && (host.size() == end || host[end] == '/');
    };
    // `prefix` and the rest with Windows separators.
    auto windows = [](std::wstring prefix, std::string_view rest) {
        const std::wstring wide = Widen(std::string(rest));
        prefix.reserve(prefix.size() + wide.size());
        for (wchar_t c : wide) prefix += c == L'/' ? L'\\' : c;
        return prefix;
    };
    // At least one character must follow "/unc/". The copy starts at the slash before the server,
    // which makes the second backslash: "/unc/srv/share" gives "\\srv\share".
    if (under("/unc") && host.size() > root.size() + 5) return windows(L"\\", host.substr(root.size() + 4));
    const size_t letterAt = root.size() + 7;
    if (host.size() > letterAt && host.compare(0, root.size(), root) == 0 &&
        host.compare(root.size(), 7, "/drive_") == 0) {
        const char letter = host[letterAt];
        // The eight characters "/drive_d" must end the path or be followed by a slash, so
        // "/drive_data" is not taken for drive D.
        if (isalpha(static_cast<unsigned char>(letter)) && under(host.substr(root.size(), 8))) {
            const std::string_view rest = host.substr(letterAt + 1);
            return windows(std::wstring(1, static_cast<wchar_t>(toupper(letter))) + L":", rest.empty() ? "/" : rest);
        }
    }
    return windows(L"Z:", host);
}

}  // namespace winsim
