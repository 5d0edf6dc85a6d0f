// IP-interface change notifications: a thread per registration watches the
// machine's adapter table and calls back when another process (or this one)
// changed it.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/base/handles.h"
#include "platform/base/win_errors.h"
#include "platform/base/win_sync.h"
#include "platform/machine/machine.h"
#include "platform/net/sim_net.h"
#include "platform/net/win_inet.h"
#include "platform/net/win_iphlp.h"

namespace winsim {
namespace {

std::string TableText() {
    std::ifstream in(StatePath("adapters.txt"), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Wakes the notification thread when the adapter table may have changed:
// writers replace machine/adapters.txt by rename, and a test may write it in
// place. -1 when no watch could be made; the thread then looks every 50 ms.
int WatchTable() {
    const int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd < 0) return -1;
    if (inotify_add_watch(fd, StatePath("").c_str(),
                          IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE | IN_ONLYDIR) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// True when the events read name the table; the folder also holds files
// that change often, which the thread need not read the table for.
bool DrainNamesTable(int fd) {
    bool named = false;
    alignas(inotify_event) char buffer[4096];
    for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;) {
        for (ssize_t at = 0; at < got;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
            if ((e->mask & IN_Q_OVERFLOW) || (e->len && std::strcmp(e->name, "adapters.txt") == 0)) named = true;
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
    }
    return named;
}

class IpChangeNotification : public KObject {
public:
    ~IpChangeNotification() override {
        Stop();
        if (watch_ >= 0) close(watch_);
        if (wake_ >= 0) close(wake_);
    }
    void Start(ADDRESS_FAMILY family, PIPINTERFACE_CHANGE_CALLBACK callback, PVOID context, bool initial) {
        // The watch is made before the table is first read, so no change
        // falls between the two.
        watch_ = WatchTable();
        wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        std::string before = TableText();
        thread_ = std::thread([this, family, callback, context, initial, before]() mutable {
            if (initial) callback(context, nullptr, MibInitialNotification);
            while (!stopping_) {
                if (!WaitForChange()) continue;
                std::string now = TableText();
                if (now == before) continue;
                before = now;
                std::vector<NetAdapter> adapters = LoadAdapters();
                MIB_IPINTERFACE_ROW row{};
                row.Family = family == AF_UNSPEC ? static_cast<ADDRESS_FAMILY>(AF_INET) : family;
                row.InterfaceIndex = adapters.empty() ? 0 : adapters.back().index;
                row.InterfaceLuid.Value = row.InterfaceIndex;
                if (!stopping_) callback(context, &row, MibParameterNotification);
            }
        });
    }
    void Stop() {
        stopping_ = true;
        if (wake_ >= 0) {
            const uint64_t one = 1;
            [[maybe_unused]] ssize_t ignored = write(wake_, &one, sizeof one);
        }
        std::lock_guard<std::mutex> lock(joinMutex_);
        if (!thread_.joinable()) return;
        if (thread_.get_id() == std::this_thread::get_id())
            thread_.detach();
        else
            thread_.join();
    }

private:
    // Sleeps until the table may have changed or the notification stops;
    // true when the table is worth reading again.
    bool WaitForChange() {
        if (watch_ < 0 || wake_ < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            return true;
        }
        pollfd fds[2] = {{watch_, POLLIN, 0}, {wake_, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) return false;
        return (fds[0].revents & POLLIN) && DrainNamesTable(watch_);
    }

    std::atomic<bool> stopping_{false};
    std::mutex joinMutex_;
    std::thread thread_;
    int watch_ = -1;
    int wake_ = -1;
};

}  // namespace
}  // namespace winsim

using namespace winsim;

DWORD NotifyIpInterfaceChange(ADDRESS_FAMILY family, PIPINTERFACE_CHANGE_CALLBACK callback, PVOID context,
                              BOOLEAN initialNotification, HANDLE* handle) {
    if (!callback || !handle || (family != AF_UNSPEC && family != AF_INET && family != AF_INET6))
        return ERROR_INVALID_PARAMETER;
    auto n = std::make_shared<IpChangeNotification>();
    n->Start(family, callback, context, initialNotification != 0);
    *handle = NewHandle(n);
    return ERROR_SUCCESS;
}

DWORD CancelMibChangeNotify2(HANDLE handle) {
    auto n = ObjectAs<IpChangeNotification>(handle);
    if (!n) return ERROR_INVALID_HANDLE;
    n->Stop();
    CloseHandle(handle);
    return ERROR_SUCCESS;
}
