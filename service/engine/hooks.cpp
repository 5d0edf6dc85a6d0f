#include "service/engine/hooks.h"

namespace {

struct ConfigState {
    std::recursive_mutex lock;
    Config active;
    std::atomic<uint64_t> changesBegun{0};
    std::wstring lastError, fallback, fallbackCause, fallbackFrom;
};

// Never destroyed: threads may still use it while the program ends.
ConfigState& State() {
    static ConfigState* state = new ConfigState;
    return *state;
}

}  // namespace

std::atomic<bool> ServiceStopping{false};
std::atomic<HANDLE> WakeEvent{nullptr};

std::recursive_mutex& ConfigLock() { return State().lock; }
Config& ActiveConfig() { return State().active; }
uint64_t ConfigChangesBegun() { return State().changesBegun.load(); }
void BeginConfigChange() { State().changesBegun.fetch_add(1); }
std::wstring& LastError() { return State().lastError; }
std::wstring& Fallback() { return State().fallback; }
std::wstring& FallbackCause() { return State().fallbackCause; }
std::wstring& FallbackFrom() { return State().fallbackFrom; }

ServiceHooks& Hooks() {
    static ServiceHooks* hooks = new ServiceHooks;
    return *hooks;
}
