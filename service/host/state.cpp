#include "service/host/state.h"

#include "service/host/seams.h"

std::atomic<HANDLE> StopEvent{nullptr};
std::atomic<HANDLE> ConsoleStopped{nullptr};
std::atomic<uint64_t> ProcessStartTick{0};
std::atomic<uint64_t> LastHealthTick{0};
std::atomic<uint32_t> TamperRestoreCount{0};
std::atomic<HANDLE> IpChangeHandle{nullptr};
std::atomic<uint64_t> ServiceStartTick{0};
std::atomic<uint64_t> FirstCheckDelay{0};
std::atomic<int64_t> LastCheckTime{0};
std::atomic<bool> UpdateStatusChanged{false};
std::atomic<bool> UpdateRuleRequested{false};
std::atomic<bool> UpdateRuleActive{false};

HostSeams& Seams() {
    static HostSeams* seams = new HostSeams;
    return *seams;
}
