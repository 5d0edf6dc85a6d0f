// IP-interface change notifications: a thread per registration watches the
// machine's adapter table and calls back when another process (or this one)
// changed it.
#include <atomic>
#include <chrono>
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

class IpChangeNotification : public KObject {
public:
    ~IpChangeNotification() override { Stop(); }
    void Start(ADDRESS_FAMILY family, PIPINTERFACE_CHANGE_CALLBACK callback, PVOID context, bool initial) {
        std::string before = TableText();
        thread_ = std::thread([this, family, callback, context, initial, before]() mutable {
            if (initial) callback(context, nullptr, MibInitialNotification);
            while (!stopping_) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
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
        std::lock_guard<std::mutex> lock(joinMutex_);
        if (!thread_.joinable()) return;
        if (thread_.get_id() == std::this_thread::get_id())
            thread_.detach();
        else
            thread_.join();
    }

private:
    std::atomic<bool> stopping_{false};
    std::mutex joinMutex_;
    std::thread thread_;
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
