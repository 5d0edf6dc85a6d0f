// Every save of the configuration goes through the one checked writer: a
// configuration that would not load again is refused and logged, and
// config.json and its last working copy keep what they hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "service/engine/hooks.h"
#include "service/host/host.h"
#include "service/host/store.h"
#include "service/host/tests/support/host_fixture.h"
#include "shared/config.h"
#include "shared/json.h"
#include "shared/presets.h"
#include "shared/text.h"

namespace {

size_t CountValues(const Json& json) {
    size_t count = 1;
    for (const Json& element : json.elements) count += CountValues(element);
    for (const Json& value : json.values) count += CountValues(value);
    return count;
}

class ConfigSavesTest : public HostTest {
protected:
    void MarkCreated() {
        DWORD one = 1;
        ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Brackmoor", L"ConfigCreated", REG_DWORD, &one,
                                  sizeof one),
                  ERROR_SUCCESS);
    }
};

// A configuration that loads can grow past what the reader takes: here the
// newer predefined rules added at the start. Neither that save nor a later
// one replaces the files with text that would not load at the next start.
TEST_F(ConfigSavesTest, ASaveThatCouldNotBeReadBackIsRefusedAndLeavesBothFilesAsTheyWere) {
    // Filled up to the reader's limit with cheap values: list ids that
    // name no list, each one value.
    Config c;
    c.presets_version = 1;
    c.rules.clear();
    c.blocklists.clear();
    AppEntry app;
    app.path = L"C:\\Apps\\a.exe";
    c.apps.push_back(app);
    Config upgraded = c;
    ASSERT_TRUE(UpgradePresets(upgraded));
    ASSERT_GT(CountValues(ConfigToJson(upgraded)), CountValues(ConfigToJson(c)));
    c.blocklists.assign(kMaxJsonValues - CountValues(ConfigToJson(c)), L"x");
    std::wstring error;
    ASSERT_TRUE(SaveConfigFile(Data(L"config.json"), c, error)) << ToUtf8(error);
    const std::string onDisk = ReadHostFile(Data(L"config.json"));
    MarkCreated();

    ASSERT_TRUE(Start());
    EXPECT_TRUE(Logged("Predefined rules updated to generation 9 (new ones added)"));
    EXPECT_TRUE(Logged("Cannot save configuration: configuration too large: it would be saved as "));
    // The saves after the start (recorded details, pruning, ended
    // permissions) take the same way.
    {
        std::lock_guard<std::recursive_mutex> lock(ConfigLock());
        ASSERT_EQ(ActiveConfig().rules.size(), upgraded.rules.size());
        NewLogLines();
        SaveActiveConfig();
    }
    const std::vector<std::string> lines = NewLogLines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.rfind("Cannot save configuration: configuration too large: it would be saved as ", 0) == 0;
    })) << ::testing::PrintToString(lines);
    // Not EXPECT_EQ: a diff of texts this long would not end.
    EXPECT_TRUE(ReadHostFile(Data(L"config.json")) == onDisk) << "config.json was replaced";
    EXPECT_TRUE(ReadHostFile(Data(L"config.json.lastgood")) == onDisk) << "config.json.lastgood was replaced";
    EXPECT_FALSE(Exists(Data(L"config.json.tmp")));
    // Both files still hold what was written above, which loads: the next
    // start finds every entry.
}

}  // namespace
