// Whether allowed connections are recorded, and for which entry: one rule
// for the allowed view, the application details and the timer that fetches
// the record.
#include <gtest/gtest.h>

#include "shared/config.h"
#include "ui/app/recording.h"
#include "ui/foundation/app_rules.h"

namespace {

TEST(Recording, OneRuleForEveryScreen) {
    struct Case {
        bool logAllowed;
        bool storeRule;
        std::vector<std::wstring> apps;
        bool on;
        bool toolRecorded;
    };
    const Case cases[] = {
        {false, false, {}, false, false},
        {true, false, {}, true, true},  // an empty list: every allowed application
        {true, false, {L"c:\\APPS\\tool.exe"}, true, true},
        {true, false, {L"C:\\Apps\\other.exe"}, true, false},
        {false, true, {}, true, true},  // only the store's rule: recorded, the list does not apply
        {false, true, {L"C:\\Apps\\other.exe"}, true, true},
    };
    for (const Case& c : cases) {
        Config config;
        config.log_allowed = c.logAllowed;
        config.log_allowed_apps = c.apps;
        SetRuleEnabled(config, kRecordedStoreRule, c.storeRule, true);
        EXPECT_EQ(IsAllowedRecordingOn(config), c.on) << c.logAllowed << c.storeRule;
        EXPECT_EQ(IsAppRecorded(config, L"C:\\Apps\\tool.exe"), c.toolRecorded) << c.logAllowed << c.storeRule;
    }
}

}  // namespace
