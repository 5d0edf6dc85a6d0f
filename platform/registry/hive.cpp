#include "platform/registry/hive.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "platform/base/win_errors.h"
#include "platform/base/win_strings.h"
#include "platform/machine/machine.h"
#include "platform/machine/win_time.h"

namespace winsim::reg {

const wchar_t kMachineHive[] = L"HKLM";
void (*g_hiveChanged)(const std::wstring& hive) = nullptr;

namespace {

const char kHeader[] = "registry-hive 1";
const char kSuffix[] = ".hive";

std::string Folder() { return StatePath("registry"); }

std::string LockPath(const std::wstring& hive) { return Folder() + "/" + Narrow(hive) + ".lock"; }

bool EnsureFolder() {
    std::string dir = Folder();
    return mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST;
}

// Names may hold any character but line ends and the escape itself.
std::string Escape(const std::wstring& text) {
    std::string out;
    for (char c : Narrow(text)) {
        if (c == '%' || c == '\n' || c == '\r' || c == '\0') {
            static const char kHex[] = "0123456789ABCDEF";
            out += '%';
            out += kHex[(c >> 4) & 0xF];
            out += kHex[c & 0xF];
        } else {
            out += c;
        }
    }
    return out;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool Unescape(const std::string& text, std::wstring& out) {
    std::string raw;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            raw += text[i];
            continue;
        }
        if (i + 2 >= text.size()) return false;
        int hi = HexDigit(text[i + 1]), lo = HexDigit(text[i + 2]);
        if (hi < 0 || lo < 0) return false;
        raw += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    out = Widen(raw);
    return true;
}

std::string Hex(const std::string& bytes) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
    }
    return out;
}

bool Unhex(const std::string& text, std::string& out) {
    if (text.size() % 2) return false;
    out.clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        int hi = HexDigit(text[i]), lo = HexDigit(text[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out += static_cast<char>(hi * 16 + lo);
    }
    return true;
}

void WriteKey(const Key& key, const std::wstring& path, std::string& out) {
    out += "key " + std::to_string(key.lastWrite) + " " + std::to_string(key.valueSeq) + " " +
           std::to_string(key.nameSeq) + " " + Escape(path) + "\n";
    for (const auto& [fold, v] : key.values)
        out += "value " + std::to_string(v.type) + " " + (v.data.empty() ? "-" : Hex(v.data)) + " " + Escape(v.name) + "\n";
    for (const auto& [fold, sub] : key.subkeys) WriteKey(sub, path.empty() ? sub.name : path + L"\\" + sub.name, out);
}

std::string Serialize(const Hive& hive) {
    std::string out = std::string(kHeader) + "\ngeneration " + std::to_string(hive.generation) + "\n";
    WriteKey(hive.root, L"", out);
    return out;
}

// Splits off `count` space-separated fields; the rest of the line is the last.
bool Fields(const std::string& line, size_t count, std::vector<std::string>& fields) {
    fields.clear();
    size_t pos = 0;
    for (size_t i = 0; i < count; ++i) {
        size_t space = line.find(' ', pos);
        if (space == std::string::npos) return false;
        fields.push_back(line.substr(pos, space - pos));
        pos = space + 1;
    }
    fields.push_back(line.substr(pos));
    return true;
}

bool ToU64(const std::string& text, uint64_t& value) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    value = strtoull(text.c_str(), &end, 10);
    return !*end && errno == 0;
}

bool Parse(const std::string& text, Hive& hive) {
    hive = Hive();
    size_t pos = 0;
    Key* current = nullptr;
    bool header = false, rootSeen = false;
    std::vector<std::string> f;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) return false;  // a torn last line
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        if (!header) {
            if (line != kHeader) return false;
            header = true;
        } else if (line.rfind("generation ", 0) == 0) {
            if (!ToU64(line.substr(11), hive.generation)) return false;
        } else if (line.rfind("key ", 0) == 0) {
            uint64_t lastWrite, valueSeq, nameSeq;
            std::wstring path;
            if (!Fields(line.substr(4), 3, f) || !ToU64(f[0], lastWrite) || !ToU64(f[1], valueSeq) ||
                !ToU64(f[2], nameSeq) || !Unescape(f[3], path))
                return false;
            Key* key = &hive.root;
            if (path.empty()) {
                if (rootSeen) return false;
                rootSeen = true;
            } else {
                // Every key line follows its parent's.
                size_t start = 0;
                for (;;) {
                    size_t slash = path.find(L'\\', start);
                    std::wstring name = path.substr(start, slash == std::wstring::npos ? std::wstring::npos : slash - start);
                    if (name.empty()) return false;
                    if (slash == std::wstring::npos) {
                        Key& sub = key->subkeys[Fold(name)];
                        if (!sub.name.empty()) return false;
                        sub.name = name;
                        key = &sub;
                        break;
                    }
                    auto it = key->subkeys.find(Fold(name));
                    if (it == key->subkeys.end()) return false;
                    key = &it->second;
                    start = slash + 1;
                }
            }
            key->lastWrite = lastWrite;
            key->valueSeq = valueSeq;
            key->nameSeq = nameSeq;
            current = key;
        } else if (line.rfind("value ", 0) == 0) {
            uint64_t type;
            Value v;
            if (!current || !Fields(line.substr(6), 2, f) || !ToU64(f[0], type) || type > 0xFFFFFFFFu ||
                !(f[1] == "-" || Unhex(f[1], v.data)) || !Unescape(f[2], v.name))
                return false;
            v.type = static_cast<DWORD>(type);
            current->values[Fold(v.name)] = v;
        } else {
            return false;
        }
    }
    return header && rootSeen;
}

bool ReadAll(const std::string& path, std::string& text) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    text.clear();
    char buf[16384];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    close(fd);
    return n == 0;
}

struct Cached {
    FileStamp stamp;
    std::shared_ptr<const Hive> hive;
};

std::mutex g_cacheMutex;
std::map<std::string, Cached>& Cache() {
    static auto* cache = new std::map<std::string, Cached>;
    return *cache;
}

}  // namespace

std::wstring Fold(const std::wstring& name) {
    std::wstring out = name;
    for (auto& c : out) c = ToUpperChar(c);
    return out;
}

bool IsUserHiveName(const std::wstring& sid) {
    if (sid.size() < 3 || sid.size() > 184 || (sid[0] != L'S' && sid[0] != L's') || sid[1] != L'-') return false;
    for (size_t i = 2; i < sid.size(); ++i)
        if (!((sid[i] >= L'0' && sid[i] <= L'9') || sid[i] == L'-')) return false;
    return true;
}

std::string HivePath(const std::wstring& hive) { return Folder() + "/" + Narrow(Fold(hive)) + kSuffix; }

bool HiveExists(const std::wstring& hive) {
    struct stat st;
    return stat(HivePath(hive).c_str(), &st) == 0;
}

std::vector<std::wstring> StoredUserHives() {
    std::vector<std::wstring> sids;
    DIR* d = opendir(Folder().c_str());
    if (!d) return sids;
    const size_t suffix = sizeof(kSuffix) - 1;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name.size() <= suffix || name.compare(name.size() - suffix, suffix, kSuffix) != 0) continue;
        std::wstring id = Widen(name.substr(0, name.size() - suffix));
        if (id != kMachineHive) sids.push_back(id);
    }
    closedir(d);
    return sids;
}

std::shared_ptr<const Hive> LoadHive(const std::wstring& hive) {
    static const auto kEmpty = std::make_shared<const Hive>();
    std::string path = HivePath(hive);
    std::lock_guard<std::mutex> guard(g_cacheMutex);
    Cached& c = Cache()[path];
    if (c.hive && c.stamp.Matches(path)) return c.hive;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return kEmpty;
    MachineFileLock lock(LockPath(hive), false);
    FileStamp stamp;
    std::string text;
    auto loaded = std::make_shared<Hive>();
    if (!stamp.Take(path) || !ReadAll(path, text) || !Parse(text, *loaded)) return kEmpty;
    c.stamp = stamp;
    c.hive = loaded;
    return loaded;
}

LSTATUS UpdateHive(const std::wstring& hive,
                   const std::function<LSTATUS(Hive&, uint64_t generation, bool& changed)>& change) {
    if (!EnsureFolder()) return ERROR_ACCESS_DENIED;
    LSTATUS result;
    {
        MachineFileLock lock(LockPath(hive), true);
        if (!lock.ok()) return ERROR_ACCESS_DENIED;
        std::string path = HivePath(hive);
        Hive h;
        std::string text;
        struct stat st;
        if (stat(path.c_str(), &st) == 0) {
            // A damaged hive is left alone for inspection rather than replaced.
            if (!ReadAll(path, text)) return ERROR_ACCESS_DENIED;
            if (!Parse(text, h)) return ERROR_REGISTRY_CORRUPT;
        }
        bool changed = false;
        result = change(h, h.generation + 1, changed);
        if (result != ERROR_SUCCESS || !changed) return result;
        ++h.generation;
        if (!WriteFileWhole(path, Serialize(h))) return ERROR_WRITE_FAULT;
    }
    if (g_hiveChanged) g_hiveChanged(hive);
    return result;
}

const Key* FindKey(const Key& root, const std::vector<std::wstring>& path) {
    const Key* key = &root;
    for (const auto& name : path) {
        auto it = key->subkeys.find(Fold(name));
        if (it == key->subkeys.end()) return nullptr;
        key = &it->second;
    }
    return key;
}

Key* FindKey(Key& root, const std::vector<std::wstring>& path) {
    return const_cast<Key*>(FindKey(static_cast<const Key&>(root), path));
}

}  // namespace winsim::reg
