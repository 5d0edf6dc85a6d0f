// The service's modules as the user interface keeps them (the "get_modules"
// reply). Data only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One network use a module declares.
struct ModuleNetItem {
    std::wstring dir;  // "in", "out" or "both"
    std::wstring scope;
    std::wstring why;
    int32_t protocol = 0;
    int32_t port = 0;
};

struct ModuleItem {
    std::wstring id;
    std::wstring name;
    std::wstring version;
    std::wstring publisher;
    std::wstring description;
    std::wstring grant;  // sent back to approve what the module asks for
    std::wstring path;
    std::wstring problem;
    std::wstring approved_version;  // not empty: the module counts as added
    std::wstring signer;
    std::vector<std::wstring> permissions;
    std::vector<ModuleNetItem> network;
    bool installed = false;
    bool verified = false;
    bool enabled = false;
    bool needs_approval = false;
    bool active = false;
    int32_t running = 0;  // the module's processes
};

struct ModuleListState {
    bool loaded = false;       // a good reply came, ever
    bool busy = false;         // a "get_modules" request is in flight
    uint64_t requestTick = 0;  // of the last request
    std::vector<ModuleItem> items;
    std::wstring error;       // of the last failed request
    std::wstring changingId;  // the module whose "set_module" is in flight
};
