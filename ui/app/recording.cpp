#include "ui/app/recording.h"

#include <algorithm>

#include "shared/text.h"
#include "ui/foundation/app_rules.h"

bool IsAllowedRecordingOn(const Config& config) {
    return config.log_allowed || IsRuleEnabled(config, kRecordedStoreRule);
}

bool IsAppRecorded(const Config& config, const std::wstring& path) {
    if (!IsAllowedRecordingOn(config)) return false;
    if (!config.log_allowed || config.log_allowed_apps.empty()) return true;
    return std::any_of(config.log_allowed_apps.begin(), config.log_allowed_apps.end(),
                       [&](const std::wstring& p) { return EqualsNoCase(p, path); });
}
