// Key change notifications. A write of this process re-checks the watches
// at once; writes of other processes arrive through inotify on the folder of
// the hive files. Each watch compares the change counters of its key (and
// subtree) with those it saw when registered.
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <map>
#include <mutex>
#include <thread>

#include "platform/base/win_errors.h"
#include "platform/base/win_sync.h"
#include "platform/machine/machine.h"
#include "platform/registry/hive.h"
#include "platform/registry/keys.h"
#include "platform/registry/win_registry.h"

namespace winsim::reg {
namespace {

struct Watch {
    uintptr_t keyId;
    std::string hivePath;
    Where where;
    bool subtree;
    DWORD filter;
    HANDLE event;  // our own handle, so the caller may close theirs
    uint64_t seen;
};

uint64_t Counter(const Key& key, bool subtree, DWORD filter) {
    uint64_t seq = 0;
    if (filter & REG_NOTIFY_CHANGE_LAST_SET) seq = key.valueSeq;
    if ((filter & REG_NOTIFY_CHANGE_NAME) && key.nameSeq > seq) seq = key.nameSeq;
    if (subtree)
        for (const auto& [fold, sub] : key.subkeys) {
            uint64_t s = Counter(sub, true, filter);
            if (s > seq) seq = s;
        }
    return seq;
}

class Watches {
public:
    static Watches& Get() {
        static auto* w = new Watches;  // lives as long as its reader thread
        return *w;
    }

    LSTATUS Add(Watch watch) {
        std::lock_guard<std::mutex> guard(mutex_);
        if (!Watched(watch.hivePath)) return ERROR_NOT_ENOUGH_MEMORY;
        HANDLE own = nullptr;
        if (!DuplicateHandle(GetCurrentProcess(), watch.event, GetCurrentProcess(), &own, 0, FALSE,
                             DUPLICATE_SAME_ACCESS))
            return ERROR_INVALID_HANDLE;
        watch.event = own;
        watches_.push_back(watch);
        return ERROR_SUCCESS;
    }

    void End(uintptr_t keyId) {
        std::lock_guard<std::mutex> guard(mutex_);
        for (auto it = watches_.begin(); it != watches_.end();) {
            if (it->keyId == keyId) {
                Signal(*it);
                it = watches_.erase(it);
            } else {
                ++it;
            }
        }
    }

    void Recheck(const std::string& hivePath) {
        std::lock_guard<std::mutex> guard(mutex_);
        std::shared_ptr<const Hive> hive;
        for (auto it = watches_.begin(); it != watches_.end();) {
            if (it->hivePath != hivePath) {
                ++it;
                continue;
            }
            if (!hive) hive = LoadHive(it->where.hive);
            const Key* key = FindKey(hive->root, it->where.path);
            // A deleted key reports as a change too.
            if (!key || Counter(*key, it->subtree, it->filter) != it->seen) {
                Signal(*it);
                it = watches_.erase(it);
            } else {
                ++it;
            }
        }
    }

private:
    static void Signal(Watch& w) {
        SetEvent(w.event);
        CloseHandle(w.event);
    }

    Watches() {
        fd_ = inotify_init1(IN_CLOEXEC);
        if (fd_ >= 0) std::thread([this] { Read(); }).detach();
    }

    // Called with mutex_ held: the folder of the hive is watched.
    bool Watched(const std::string& hivePath) {
        if (fd_ < 0) return false;
        std::string dir = hivePath.substr(0, hivePath.rfind('/'));
        mkdir(dir.c_str(), 0755);
        int wd = inotify_add_watch(fd_, dir.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE | IN_ONLYDIR);
        if (wd < 0) return false;
        folders_[wd] = dir;
        return true;
    }

    void Read() {
        alignas(struct inotify_event) char buffer[64 * (sizeof(struct inotify_event) + NAME_MAX + 1)];
        for (;;) {
            ssize_t n = read(fd_, buffer, sizeof(buffer));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            std::vector<std::string> changed;
            {
                std::lock_guard<std::mutex> guard(mutex_);
                for (ssize_t at = 0; at < n;) {
                    auto* e = reinterpret_cast<struct inotify_event*>(buffer + at);
                    at += static_cast<ssize_t>(sizeof(struct inotify_event) + e->len);
                    if (e->mask & IN_IGNORED) {
                        folders_.erase(e->wd);
                        continue;
                    }
                    auto it = folders_.find(e->wd);
                    if (it == folders_.end() || !e->len) continue;
                    std::string name = e->name;
                    if (name.size() > 5 && name.compare(name.size() - 5, 5, ".hive") == 0)
                        changed.push_back(it->second + "/" + name);
                }
            }
            for (const auto& path : changed) Recheck(path);
        }
    }

    std::mutex mutex_;
    int fd_ = -1;
    std::map<int, std::string> folders_;
    std::vector<Watch> watches_;
};

void HiveChanged(const std::wstring& hive) { Watches::Get().Recheck(HivePath(hive)); }

}  // namespace

LSTATUS AddWatch(uintptr_t keyId, const Where& where, bool subtree, DWORD filter, HANDLE event) {
    g_hiveChanged = HiveChanged;
    Watch w{keyId, HivePath(where.hive.empty() ? L"-" : where.hive), where, subtree, filter, event, 0};
    if (!where.hive.empty()) {
        auto hive = LoadHive(where.hive);
        const Key* key = FindKey(hive->root, where.path);
        if (!key) return ERROR_KEY_DELETED;
        w.seen = Counter(*key, subtree, filter);
    }
    return Watches::Get().Add(w);
}

void EndWatches(uintptr_t keyId) { Watches::Get().End(keyId); }

}  // namespace winsim::reg
