// Any bytes as a module manifest: the parser ends, an accepted manifest keeps
// every limit it checks, and its fingerprint and rules follow from it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "service/host/modules.h"
#include "shared/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    ModuleManifest m;
    std::wstring error;
    if (!ParseModuleManifest(text, m, error)) {
        if (error.empty()) abort();
        return 0;
    }
    if (size > kMaxManifestBytes || m.id.empty() || m.id.size() > 40 || m.name.empty() || m.version.empty() ||
        m.publisher.empty() || m.run != L"user_session" || m.network.size() > kMaxModuleNetworkEntries)
        abort();
    for (size_t i = 0; i < m.permissions.size(); ++i) {
        if (!IsKnownModulePermission(m.permissions[i])) abort();
        if (i && CompareUtf16(m.permissions[i - 1], m.permissions[i]) >= 0) abort();
    }
    size_t expectRules = 0;
    for (const ModuleNetworkEntry& e : m.network) {
        if (e.dir > 2 || (e.protocol != 6 && e.protocol != 17) || e.port < 1 || e.port > 65535 || e.scope != L"lan" ||
            e.why.empty())
            abort();
        expectRules += e.dir == 2 ? 2 : 1;
    }
    if (ModuleFirewallRules(m, L"C:\\m.exe").size() != expectRules) abort();
    ModuleManifest again;
    std::wstring error2;
    if (!ParseModuleManifest(text, again, error2) || ModuleGrantKeys(again) != ModuleGrantKeys(m)) abort();
    return 0;
}
