#include "ui/foundation/tests/support/app_lookup.h"

#include "shared/paths.h"
#include "shared/text.h"
#include "ui/foundation/format.h"

int FindAppIn(const Config& config, const std::wstring& path) {
    std::wstring target = ExpandEnv(path);
    for (size_t i = 0; i < config.apps.size(); ++i)
        if (EqualsNoCase(ExpandEnv(config.apps[i].path), target)) return static_cast<int>(i);
    for (size_t i = 0; i < config.apps.size(); ++i) {
        std::wstring text = ExpandEnv(config.apps[i].path);
        if (text.find_first_of(L"*?") != std::wstring::npos && WildcardMatch(text.c_str(), target.c_str()))
            return static_cast<int>(i);
    }
    return -1;
}

AppLookup LookupOf(const Config& config) {
    return AppLookup{&config, [&config](const std::wstring& p) { return FindAppIn(config, p); }};
}
