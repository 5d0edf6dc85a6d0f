// Supervision state shared by the supervision pass, the module pipe and the
// firewall exceptions. Lock order: ConfigLock before ModulesLock before
// LogLock; ModulesLock is never held while ConfigLock is taken.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "service/host/modules.h"

// (module id, session id), ordered by the id's UTF-16 units, then the session.
struct ModuleSessionKey {
    std::wstring id;
    DWORD session = 0;
    bool operator<(const ModuleSessionKey& o) const;
};

struct ModulesState {
    std::vector<ModuleProcess> processes;
    std::set<std::wstring> firewallExceptions;
    std::set<ModuleSessionKey> closedByUser;
    std::set<ModuleSessionKey> givenUp;
    std::map<ModuleSessionKey, std::vector<uint64_t>> exitTimes;
    std::function<Json()> statusProvider;
};

std::mutex& ModulesLock();
ModulesState& Modules();
