// The process-wide state of module supervision, under ModulesLock.
#include "service/host/module_state.h"

#include "shared/text.h"

std::mutex& ModulesLock() {
    static std::mutex m;
    return m;
}
ModulesState& Modules() {
    static ModulesState s;
    return s;
}

int CountModuleInstances(const std::wstring& id) {
    std::lock_guard<std::mutex> lock(ModulesLock());
    int n = 0;
    for (const ModuleProcess& p : Modules().processes)
        if (p.id == id) ++n;
    return n;
}

int CountRunningModules() {
    std::lock_guard<std::mutex> lock(ModulesLock());
    return static_cast<int>(Modules().processes.size());
}

bool ModuleSessionKey::operator<(const ModuleSessionKey& o) const {
    const int c = CompareUtf16(id, o.id);
    return c != 0 ? c < 0 : session < o.session;
}
