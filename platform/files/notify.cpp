// Folder change notifications on inotify. One inotify descriptor serves the
// process; a reader thread turns its events into the signal state of the
// notification objects, which waits see like any other kernel object.
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/base/handles.h"
#include "platform/machine/machine.h"
#include "platform/base/win_errors.h"
#include "platform/files/win_files.h"
#include "platform/files/win_notify.h"
#include "platform/base/win_sync.h"

namespace winsim {
namespace {

// Turns inotify events on host folders into signalled notification handles.
// FindFirstChangeNotificationW resolves the folder, creates a ChangeNotification and enters it in
// the Registry, which maps each watch descriptor to the objects sharing it. The reader thread
// takes events in batches, and each object counts those its own filter lets through and becomes
// signalled. A wait records how many changes it has seen; FindNextChangeNotification compares that
// with the count to decide whether the handle stays signalled. Closing the last handle takes the
// object out of the Registry.
constexpr DWORD kAllFilters = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                              FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_SIZE |
                              FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_LAST_ACCESS |
                              FILE_NOTIFY_CHANGE_CREATION | FILE_NOTIFY_CHANGE_SECURITY;

class ChangeNotification : public KObject {
public:
    explicit ChangeNotification(DWORD filter) : filter_(filter) {}

    // All called with WaitMutex() held.
    bool Signaled() const override { return signaled_; }
    // The signal is left on: a finished wait doesn't reset the handle, only Rearm does.
    void Acquire() override { consumed_ = changes_; }  // the wait saw every change so far
    void LastHandleClosed() override;

    void Changed(uint32_t inotifyMask);
    // Skips the filter, since the end of the watch concerns each object whatever it asked for. The
    // signal then stays on for good, as Rearm returns before touching it.
    void Lost() {
        lost_ = true;
        signaled_ = true;
    }
    // Keeps the signal if changes came after the last wait. One event and a wait give changes_ 1
    // and consumed_ 1; a second event makes changes_ 2, so Rearm stays signalled and sets
    // consumed_ to 2. With nothing new, the next Rearm clears the signal.
    bool Rearm() {
        if (lost_) return false;
        signaled_ = changes_ != consumed_;
        consumed_ = changes_;
        return true;
    }

    // -1 means the object has no watch, either not yet or no longer.
    int wd = -1;  // guarded by the registry's mutex

private:
    DWORD filter_;
    bool signaled_ = false;
    bool lost_ = false;
    uint64_t changes_ = 0;
    uint64_t consumed_ = 0;
};

// Which notification filters an inotify event answers.
DWORD FiltersOf(uint32_t mask) {
    DWORD f = 0;
    // A rename inside the folder arrives as two events, moved-from and moved-to, and so counts as
    // two changes.
    if (mask & (IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO))
        f |= (mask & IN_ISDIR) ? FILE_NOTIFY_CHANGE_DIR_NAME : FILE_NOTIFY_CHANGE_FILE_NAME;
    if (mask & IN_MODIFY) f |= FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE;
    // Sent when a file opened for writing is closed, even if nothing was written.
    if (mask & IN_CLOSE_WRITE) f |= FILE_NOTIFY_CHANGE_LAST_WRITE;
    // Mode, owner and time changes all arrive as IN_ATTRIB.
    if (mask & IN_ATTRIB)
        f |= FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_SECURITY | FILE_NOTIFY_CHANGE_LAST_WRITE |
             FILE_NOTIFY_CHANGE_LAST_ACCESS | FILE_NOTIFY_CHANGE_CREATION;
    if (mask & IN_ACCESS) f |= FILE_NOTIFY_CHANGE_LAST_ACCESS;
    return f;
}

void ChangeNotification::Changed(uint32_t inotifyMask) {
    if (!(FiltersOf(inotifyMask) & filter_)) return;
    ++changes_;
    signaled_ = true;
}

class Registry {
public:
    static Registry& Get() {
        static Registry* r = new Registry;  // lives as long as its reader thread
        return *r;
    }

    // Watches the host folder for `n`; false with the last error set.
    bool Add(const std::string& host, ChangeNotification* n, DWORD filter) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (fd_ < 0) {
            SetLastError(ERROR_TOO_MANY_OPEN_FILES);
            return false;
        }
        // A second watch on the same folder yields the same descriptor. IN_MASK_ADD then adds to
        // its mask instead of replacing it, so an earlier watcher's IN_ACCESS survives; events an
        // object didn't ask for are dropped by its own filter in Changed.
        uint32_t mask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB |
                        IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_MASK_ADD;
        if (filter & FILE_NOTIFY_CHANGE_LAST_ACCESS) mask |= IN_ACCESS;
        int wd = inotify_add_watch(fd_, host.c_str(), mask);
        if (wd < 0) {
            // ENOTDIR can still come up after the caller's folder check if the path is replaced in
            // between, because of IN_ONLYDIR. The last case also takes in ENOSPC, the user's limit
            // on watches.
            SetLastError(errno == ENOENT ? ERROR_FILE_NOT_FOUND
                         : errno == ENOTDIR ? ERROR_DIRECTORY
                         : errno == EACCES ? ERROR_ACCESS_DENIED
                                           : ERROR_TOO_MANY_OPEN_FILES);
            return false;
        }
        // The lock is held from before the watch was made, so the reader can't dispatch its first
        // event until the object is listed.
        n->wd = wd;
        watches_[wd].push_back(n);
        return true;
    }

    // The map holds plain pointers, so an object has to leave it before it is destroyed. If the
    // watch already ended, wd is -1, nothing is found and there is nothing to undo.
    void Remove(ChangeNotification* n) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = watches_.find(n->wd);
        if (it == watches_.end()) return;
        auto& list = it->second;
        for (size_t i = 0; i < list.size(); ++i) {
            if (list[i] == n) {
                list.erase(list.begin() + static_cast<long>(i));
                break;
            }
        }
        // The kernel watch is shared and goes only with its last object. The IN_IGNORED event this
        // causes finds no entry in Dispatch and is passed over.
        if (list.empty()) {
            inotify_rm_watch(fd_, it->first);
            watches_.erase(it);
        }
        n->wd = -1;
    }

private:
    Registry() {
        // If this fails, fd_ stays negative, no thread starts and Add refuses each request.
        fd_ = inotify_init1(IN_CLOEXEC);
        if (fd_ >= 0) std::thread([this] { Read(); }).detach();
    }

    void Read() {
        // Room for at least 64 events with the longest names. The alignment is needed because the
        // bytes are read in place as inotify_event.
        alignas(struct inotify_event) char buffer[64 * (sizeof(struct inotify_event) + NAME_MAX + 1)];
        for (;;) {
            ssize_t n = read(fd_, buffer, sizeof(buffer));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            std::lock_guard<std::mutex> lock(mutex_);
            {
                std::lock_guard<std::mutex> wait(WaitMutex());
                for (ssize_t at = 0; at < n;) {
                    auto* e = reinterpret_cast<struct inotify_event*>(buffer + at);
                    // `len` includes the padding after the name: "a.txt" takes 16 bytes, so with
                    // the 16-byte header the next event starts at 32. The kernel never splits an
                    // event between reads.
                    at += static_cast<ssize_t>(sizeof(struct inotify_event) + e->len);
                    Dispatch(*e);
                }
            }
            NotifyWaiters();
        }
    }

    // With both locks held.
    void Dispatch(const struct inotify_event& e) {
        // Must come before the lookup, as an overflow event carries descriptor -1 and would match
        // no entry.
        if (e.mask & IN_Q_OVERFLOW) {
            // Events were dropped: every watcher must look again.
            for (auto& [wd, list] : watches_)
                for (auto* n : list) n->Changed(IN_MODIFY | IN_ATTRIB | IN_CREATE);
            return;
        }
        auto it = watches_.find(e.wd);
        if (it == watches_.end()) return;
        if (e.mask & (IN_DELETE_SELF | IN_IGNORED | IN_UNMOUNT)) {
            // The folder is gone: the handle is signalled once more and
            // cannot be re-armed.
            for (auto* n : it->second) {
                n->Lost();
                n->wd = -1;
            }
            // IN_IGNORED means the kernel has already dropped the watch, so there is none left to
            // remove.
            if (!(e.mask & IN_IGNORED)) inotify_rm_watch(fd_, e.wd);
            watches_.erase(it);
            return;
        }
        for (auto* n : it->second) n->Changed(e.mask);
    }

    std::mutex mutex_;
    int fd_ = -1;
    std::unordered_map<int, std::vector<ChangeNotification*>> watches_;
};

void ChangeNotification::LastHandleClosed() { Registry::Get().Remove(this); }

}  // namespace
}  // namespace winsim

using namespace winsim;

HANDLE FindFirstChangeNotificationW(LPCWSTR pathName, BOOL watchSubtree, DWORD notifyFilter) {
    if (!pathName || !*pathName || notifyFilter == 0 || (notifyFilter & ~kAllFilters)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    // inotify watches one folder, not its subfolders.
    if (watchSubtree) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return INVALID_HANDLE_VALUE;
    }
    DWORD size = GetFullPathNameW(pathName, 0, nullptr, nullptr);
    std::wstring full(size, L'\0');
    if (size == 0 || (size = GetFullPathNameW(pathName, size, full.data(), nullptr)) == 0)
        return INVALID_HANDLE_VALUE;
    full.resize(size);
    std::string host;
    if (!HostPathOf(full, host)) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    struct stat st;
    // Tells a missing folder (file not found) from a path that runs through a plain file (path not
    // found).
    if (stat(host.c_str(), &st) != 0) {
        SetLastError(errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    if (!S_ISDIR(st.st_mode)) {
        SetLastError(ERROR_DIRECTORY);
        return INVALID_HANDLE_VALUE;
    }
    // The Registry doesn't own the object; this shared pointer keeps it alive until the handle
    // does.
    auto object = std::make_shared<ChangeNotification>(notifyFilter);
    if (!Registry::Get().Add(host, object.get(), notifyFilter)) return INVALID_HANDLE_VALUE;
    return NewHandle(object);
}

BOOL FindNextChangeNotification(HANDLE changeHandle) {
    auto n = ObjectAs<ChangeNotification>(changeHandle);
    if (!n) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    bool ok;
    bool signaled;
    {
        // One lock spans both calls, so no event can slip in between re-arming and reading the
        // signal.
        std::lock_guard<std::mutex> lock(WaitMutex());
        ok = n->Rearm();
        signaled = n->Signaled();
    }
    if (!ok) {
        // The folder was deleted; a deleted folder answers with access denied.
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (signaled) NotifyWaiters();
    return TRUE;
}

BOOL FindCloseChangeNotification(HANDLE changeHandle) {
    if (!ObjectAs<ChangeNotification>(changeHandle)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return CloseHandle(changeHandle);
}
