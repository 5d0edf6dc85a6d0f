// MessageBeep: counted per type, for tests to see which sound was asked.
#include <map>
#include <mutex>

#include "platform/windows/sim_windows.h"
#include "platform/windows/win_user.h"

namespace {

std::mutex& BeepLock() {
    static std::mutex m;
    return m;
}

std::map<UINT, int>& Beeps() {
    static std::map<UINT, int> beeps;
    return beeps;
}

}  // namespace

BOOL MessageBeep(UINT type) {
    std::lock_guard<std::mutex> g(BeepLock());
    ++Beeps()[type];
    return TRUE;
}

namespace winsim {

int MessageBeeps(UINT type) {
    std::lock_guard<std::mutex> g(BeepLock());
    auto it = Beeps().find(type);
    return it == Beeps().end() ? 0 : it->second;
}

}  // namespace winsim
