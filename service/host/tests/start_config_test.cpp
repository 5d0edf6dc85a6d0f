// The start sequence's choice of configuration: the default of a first
// start, a damaged or lost file moved aside and restored, the strict
// configuration when nothing usable is left, and temporary permissions that
// ended while the service was stopped.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/files/sim_files.h"
#include "platform/wfp/sim_wfp.h"

#include "service/engine/hooks.h"
#include "service/engine/wfp.h"
#include "service/host/host.h"
#include "service/host/store.h"
#include "service/host/tests/support/host_fixture.h"
#include "shared/config.h"
#include "shared/json.h"
#include "shared/text.h"

namespace {

class StartConfigTest : public HostTest {
protected:
    std::string DefaultText() { return ConfigToJson(Config()).Dump(true) + "\n"; }
    void Write(const std::wstring& name, const std::string& text) { PutFile(Data(name), text); }
    void MarkCreated() {
        DWORD one = 1;
        ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Brackmoor", L"ConfigCreated", REG_DWORD, &one,
                                  sizeof one),
                  ERROR_SUCCESS);
    }
    Config WithApp(const std::wstring& path, int64_t expires = 0) {
        Config c;
        AppEntry e;
        e.path = path;
        e.expires = expires;
        c.apps.push_back(e);
        return c;
    }
    static bool Permitted(const std::wstring& program) {
        winsim::wfp::Connection c;
        c.program = program;
        c.remoteAddress = L"203.0.113.5";
        c.remotePort = 443;
        return winsim::wfp::Classify(c).permitted;
    }
};

TEST_F(StartConfigTest, FirstStartWritesTheDefaultConfigurationAndItsCopy) {
    EXPECT_FALSE(IsConfigCreated());
    ASSERT_TRUE(Start());
    EXPECT_EQ(ReadHostFile(Data(L"config.json")), DefaultText());
    EXPECT_EQ(ReadHostFile(Data(L"config.json.lastgood")), DefaultText());
    EXPECT_TRUE(IsConfigCreated());
    EXPECT_TRUE(Logged("Brackmoor service 1.2.2 (48) starting"));
    EXPECT_TRUE(Logged("Created default configuration (strict whitelist)"));
    EXPECT_TRUE(Logged("(protection ON)"));
    EXPECT_TRUE(Fallback().empty());
    EXPECT_TRUE(FallbackCause().empty());
    EXPECT_GT(FilterCount(), 0u);
}

TEST_F(StartConfigTest, DamagedOrLostFileIsReplacedByTheBestCopyLeft) {
    const std::string good = ConfigToJson(WithApp(L"C:\\Apps\\good.exe")).Dump(true) + "\n";
    const std::string older = ConfigToJson(WithApp(L"C:\\Apps\\older.exe")).Dump(true) + "\n";
    struct Case {
        const char* name;
        const char* config;     // null: missing
        const char* lastgood;   // null: missing
        bool backups;           // 10:00 readable, 11:00 damaged
        const char* fallback;
        const char* cause;
        const char* from;
        const char* logLine;
    };
    const Case cases[] = {
        {"corrupt, last copy", "{not json", "good", false, "restored", "corrupt", "lastgood",
         "Configuration restored from the last working copy"},
        {"missing, last copy", nullptr, "good", false, "restored", "missing", "lastgood",
         "Configuration file is missing although it existed before"},
        {"corrupt, backups", "[]", "{broken", true, "restored", "corrupt", "2026-01-02 10:00:00",
         "Configuration restored from the backup of 2026-01-02 10:00:00"},
        {"corrupt, nothing", "{not json", "{broken", false, "strict", "corrupt", "",
         "Strict fallback: all traffic blocked except loopback"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        MarkCreated();
        if (c.config) Write(L"config.json", c.config);
        if (c.lastgood) Write(L"config.json.lastgood", std::string(c.lastgood) == "good" ? good : c.lastgood);
        if (c.backups) {
            Write(L"backups\\config-20260102-100000.json", older);
            Write(L"backups\\config-20260102-110000.json", "{damaged");
        }
        ASSERT_TRUE(Start());
        EXPECT_EQ(ToUtf8(Fallback()), c.fallback);
        EXPECT_EQ(ToUtf8(FallbackCause()), c.cause);
        EXPECT_EQ(ToUtf8(FallbackFrom()), c.from);
        EXPECT_TRUE(Logged(c.logLine));
        if (c.config) EXPECT_EQ(ReadHostFile(Data(L"config.json.bad")), c.config);
        const std::string now = ReadHostFile(Data(L"config.json"));
        if (std::string(c.fallback) == "strict") {
            Config strict;
            std::wstring error;
            ASSERT_TRUE(LoadConfigFile(Data(L"config.json"), strict, error));
            EXPECT_TRUE(strict.enabled && strict.allow_loopback && strict.boot_time_filter);
            for (const Rule& r : strict.rules) EXPECT_FALSE(r.enabled) << ToUtf8(r.name);
            // The strict configuration never becomes the last working copy.
            EXPECT_EQ(ReadHostFile(Data(L"config.json.lastgood")), c.lastgood);
        } else {
            EXPECT_EQ(now, c.backups ? older : good);
            EXPECT_EQ(ReadHostFile(Data(L"config.json.lastgood")), now);
        }
    }
}

TEST_F(StartConfigTest, TemporaryPermissionThatEndedWhileStoppedIsRemoved) {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    const int64_t now = static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
    Config c = WithApp(L"C:\\Apps\\old.exe", now - 10000000);
    AppEntry keep;
    keep.path = L"C:\\Apps\\kept.exe";
    c.apps.push_back(keep);
    std::wstring error;
    ASSERT_TRUE(SaveConfigFile(Data(L"config.json"), c, error));
    MarkCreated();
    ASSERT_TRUE(Start());
    EXPECT_TRUE(Logged("Temporary permission ended: C:\\Apps\\old.exe"));
    Config saved;
    ASSERT_TRUE(LoadConfigFile(Data(L"config.json"), saved, error));
    ASSERT_EQ(saved.apps.size(), 1u);
    EXPECT_EQ(saved.apps[0].path, L"C:\\Apps\\kept.exe");
    EXPECT_TRUE(Events().empty());  // nobody can be listening yet
}

TEST_F(StartConfigTest, ProtectionOffIsAppliedLikeAnyOtherConfiguration) {
    Config c;
    c.enabled = false;
    std::wstring error;
    ASSERT_TRUE(SaveConfigFile(Data(L"config.json"), c, error));
    ASSERT_TRUE(Start());
    EXPECT_TRUE(Logged("(protection OFF)"));
    EXPECT_TRUE(LastError().empty());
}

// The first start after the installation finds no filter of the service's:
// while its configuration is resolved (held here at its program's file),
// everything is blocked already. A later start keeps the last apply's
// filters in force meanwhile, so an allowed program is not cut off.
TEST_F(StartConfigTest, NoProgramIsPermittedUnknownWhileTheFirstApplyResolves) {
    const std::wstring known = L"C:\\Apps\\known.exe", unknown = L"C:\\Apps\\unknown.exe";
    PutFile(known, "MZ");
    std::wstring error;
    ASSERT_TRUE(SaveConfigFile(Data(L"config.json"), WithApp(known), error));
    MarkCreated();
    struct Case {
        const char* name;
        bool knownPermittedMeanwhile;
    } cases[] = {
        {"first start", false},
        {"a start that finds the last apply's filters", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        winsim::files::HoldLookups(L"\\known.exe");
        std::atomic<bool> started{false};
        std::thread start([&] { started = CoreStart(); });
        struct Released {
            std::thread& start;
            ~Released() {
                winsim::files::ReleaseLookups();
                start.join();
            }
        } released{start};
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (winsim::files::HeldLookups() == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ASSERT_GT(winsim::files::HeldLookups(), 0u);
        EXPECT_FALSE(Permitted(unknown));
        EXPECT_EQ(Permitted(known), c.knownPermittedMeanwhile);
        winsim::files::ReleaseLookups();
        start.join();
        start = std::thread([] {});
        ASSERT_TRUE(started);
        EXPECT_TRUE(Permitted(known));
        EXPECT_FALSE(Permitted(unknown));
        CoreStop();
    }
}

TEST_F(StartConfigTest, BackupsKeepTheTenNewestNames) {
    ASSERT_TRUE(Start());
    for (int i = 0; i < 11; ++i)
        Write(L"backups\\config-2025010" + std::to_wstring(i % 10) + L"-0" + std::to_wstring(i / 10) + L"0000.json",
              "{}");
    BackupConfig();
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW(Data(L"backups\\config-*.json").c_str(), &data);
    ASSERT_NE(find, INVALID_HANDLE_VALUE);
    std::vector<std::wstring> names;
    do names.push_back(data.cFileName);
    while (FindNextFileW(find, &data));
    FindClose(find);
    EXPECT_EQ(names.size(), 10u);
    for (const auto& n : names) EXPECT_NE(n, L"config-20250100-000000.json");
}

}  // namespace
