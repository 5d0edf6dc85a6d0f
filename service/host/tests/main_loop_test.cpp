// The main loop's pass: WFP objects changed by another process are restored
// within one pass, temporary permissions end about 50 ms after their end,
// the health line comes at its hours, and the stop event ends the loop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "platform/files/sim_files.h"
#include "platform/machine/sim_clock.h"
#include "platform/net/sim_net.h"
#include "service/engine/apply.h"
#include "service/engine/hooks.h"
#include "service/engine/policy.h"
#include "service/engine/wfp.h"
#include "service/host/host.h"
#include "service/host/tests/support/host_fixture.h"
#include "service/host/tests/support/pipe_client.h"
#include "shared/config.h"
#include "shared/json.h"
#include "shared/text.h"

namespace {

class MainLoopTest : public HostTest {
protected:
    void Pass() {
        std::lock_guard<std::recursive_mutex> lock(ConfigLock());
        ServiceMainPass();
    }
    std::string AnyOwnFilterKey() {
        WfpEngine& engine = TheWfpEngine();
        std::lock_guard<std::recursive_mutex> guard(engine.EngineLock);
        return engine.fingerprints.empty() ? std::string() : ToUtf8(engine.fingerprints.begin()->first);
    }
    int64_t Now() {
        FILETIME ft;
        GetSystemTimeAsFileTime(&ft);
        return static_cast<int64_t>(winsim::FileTimeValue(ft));
    }
};

TEST_F(MainLoopTest, ChangesFromAnotherProcessAreRestoredWithinOnePass) {
    ASSERT_TRUE(Start());
    const std::string sublayer = GuidText(kWfpSublayerKey);
    const std::string boot = GuidText(BootFilterKey(0));
    struct Case {
        const char* name;
        // The tool's commands for a filter key of the current apply, and the
        // reason the pass must log for it.
        std::vector<std::vector<std::string>> (*tools)(const std::string& key, const std::string& sublayer,
                                                       const std::string& boot);
        std::string (*reason)(const std::string& key, size_t recorded);
    };
    const Case cases[] = {
        {"deleted",
         [](const std::string& key, const std::string&, const std::string&) {
             return std::vector<std::vector<std::string>>{{"wfp", "delete-filter", key, "--unlock"}};
         },
         [](const std::string&, size_t n) {
             return std::to_string(n - 1) + " filters present, " + std::to_string(n) + " expected";
         }},
        {"replaced by another filter",
         [](const std::string& key, const std::string& sub, const std::string&) {
             return std::vector<std::vector<std::string>>{
                 {"wfp", "delete-filter", key, "--unlock"},
                 // Placed by a party that may write into the sublayer.
                 {"@system", "wfp", "add-filter", "--sublayer", sub, "--name", "Other", "--permit", "--persistent"}};
         },
         [](const std::string& key, size_t) { return "filter " + key + " is missing"; }},
        {"modified",
         [](const std::string& key, const std::string&, const std::string&) {
             return std::vector<std::vector<std::string>>{{"wfp", "change-filter", key, "--weight", "15", "--unlock"}};
         },
         [](const std::string& key, size_t) { return "filter " + key + " was modified"; }},
        {"sublayer weight",
         [](const std::string&, const std::string& sub, const std::string&) {
             return std::vector<std::vector<std::string>>{{"wfp", "sublayer-weight", sub, "100"}};
         },
         [](const std::string&, size_t) { return std::string("sublayer priority changed to 100"); }},
        {"boot-time filter",
         [](const std::string&, const std::string&, const std::string& b) {
             return std::vector<std::vector<std::string>>{{"wfp", "delete-filter", b, "--unlock"}};
         },
         [](const std::string&, size_t) { return std::string("7 boot-time filters present, 8 expected"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string key = AnyOwnFilterKey();
        ASSERT_FALSE(key.empty());
        const size_t recorded = TheWfpEngine().fingerprints.size();
        for (auto args : c.tools(key, sublayer, boot)) {
            const bool asSystem = args[0] == "@system";
            if (asSystem) args.erase(args.begin());
            std::string out;
            ASSERT_EQ(Tool(args, &out, asSystem ? "system" : "admin"), 0) << out;
        }
        const uint32_t before = TamperRestoreCount.load();
        Pass();
        EXPECT_TRUE(Logged("Brackmoor filters were modified externally (" + c.reason(key, recorded) + ") - restoring"))
            << ::testing::PrintToString(seenLines_);
        // Nothing was unlocked, so no locking can have failed.
        EXPECT_FALSE(Logged("Locking the WFP")) << ::testing::PrintToString(seenLines_);
        EXPECT_EQ(TamperRestoreCount.load(), before + 1);
        // The restore's own changes are not taken for tampering.
        Pass();
        EXPECT_EQ(TamperRestoreCount.load(), before + 1);
        EXPECT_TRUE(LastError().empty()) << ToUtf8(LastError());
    }
    std::string listing;
    ASSERT_EQ(Tool({"wfp", "list", "sublayers"}, &listing), 0);
    EXPECT_NE(listing.find("65535"), std::string::npos) << listing;
    // The sublayer put back is locked as the service makes it.
    WfpEngine& engine = TheWfpEngine();
    std::lock_guard<std::recursive_mutex> guard(engine.EngineLock);
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_EQ(FwpmSubLayerGetSecurityInfoByKey0(engine.handle, &kWfpSublayerKey, DACL_SECURITY_INFORMATION, nullptr,
                                                nullptr, nullptr, nullptr, &sd),
              0u);
    LPWSTR text = nullptr;
    ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                                     &text, nullptr));
    EXPECT_EQ(ToUtf8(text), "D:P(A;;0xf07ff;;;SY)(A;;0x603f4;;;BA)");
    LocalFree(text);
    FwpmFreeMemory0(&sd);
}

TEST_F(MainLoopTest, TemporaryPermissionEndsAboutFiftyMillisecondsAfterItsEnd) {
    ASSERT_TRUE(Start());
    winsim::FreezeClock(true);
    {
        std::lock_guard<std::recursive_mutex> lock(ConfigLock());
        EXPECT_EQ(MainLoopTimeout(), 15000u);
        AppEntry entry;
        entry.path = L"C:\\Apps\\temp.exe";
        entry.expires = Now() + 3000 * 10000;
        ActiveConfig().apps.push_back(entry);
        EXPECT_EQ(MainLoopTimeout(), 3050u);
    }
    winsim::AdvanceClock(2990);
    Pass();
    EXPECT_EQ(ActiveConfig().apps.size(), 1u);
    {
        std::lock_guard<std::recursive_mutex> lock(ConfigLock());
        EXPECT_EQ(MainLoopTimeout(), 60u);
    }
    winsim::AdvanceClock(60);
    Pass();
    EXPECT_TRUE(ActiveConfig().apps.empty());
    EXPECT_TRUE(Logged("Temporary permission ended: C:\\Apps\\temp.exe"));
    const std::vector<std::string> events = Events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], "{\"type\":\"app_expired\",\"path\":\"C:\\\\Apps\\\\temp.exe\"}");
    EXPECT_EQ(events[1], "{\"type\":\"config_changed\"}");
    Config saved;
    std::wstring error;
    ASSERT_TRUE(LoadConfigFile(Data(L"config.json"), saved, error));
    EXPECT_TRUE(saved.apps.empty());
    EXPECT_TRUE(Exists(Data(L"backups")));
    {
        // An end already past gives the shortest wait.
        std::lock_guard<std::recursive_mutex> lock(ConfigLock());
        AppEntry past;
        past.path = L"C:\\Apps\\past.exe";
        past.expires = Now() - 10000000;
        ActiveConfig().apps.push_back(past);
        EXPECT_EQ(MainLoopTimeout(), 50u);
        ActiveConfig().apps.clear();
    }
}

TEST_F(MainLoopTest, APassCompactsTheHeapOnlyOnceAppliesHavePaused) {
    ASSERT_TRUE(Start());
    winsim::FreezeClock(true);
    {
        std::lock_guard<std::recursive_mutex> lock(ConfigLock());
        Reapply(L"test");
    }
    Pass();
    EXPECT_TRUE(HeapCompactionDue()) << "an apply just ended";
    winsim::AdvanceClock(kHeapCompactQuietMs);
    Pass();
    EXPECT_FALSE(HeapCompactionDue());
}

TEST_F(MainLoopTest, HealthLineAfterFiveMinutesThenHourly) {
    ASSERT_TRUE(Start());
    winsim::FreezeClock(true);
    ProcessStartTick = GetTickCount64();
    LastHealthTick = 0;
    winsim::AdvanceClock(299999);
    Pass();
    EXPECT_FALSE(Logged("Health: "));
    winsim::AdvanceClock(1);
    Pass();
    EXPECT_TRUE(Logged("Health: up 0.1 h, memory "));
    EXPECT_TRUE(Logged(" handles, protection on, "));
    size_t healthLines = 0;
    auto count = [&] {
        healthLines = 0;
        NewLogLines();
        for (const auto& l : seenLines_) healthLines += l.rfind("Health: ", 0) == 0;
        return healthLines;
    };
    EXPECT_EQ(count(), 1u);
    winsim::AdvanceClock(3599999);
    Pass();
    EXPECT_EQ(count(), 1u);
    winsim::AdvanceClock(1);
    Pass();
    EXPECT_EQ(count(), 2u);
}

TEST_F(MainLoopTest, StopEventEndsTheLoopAndAWakeRunsAPass) {
    ASSERT_TRUE(Start());
    std::thread loop(ServiceMainLoop);
    const std::string key = AnyOwnFilterKey();
    ASSERT_EQ(Tool({"wfp", "delete-filter", key, "--unlock"}), 0);
    // The filter-change subscription wakes the loop; its pass restores.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (TamperRestoreCount.load() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(TamperRestoreCount.load(), 1u);
    SetEvent(StopEvent.load());
    loop.join();
}

// The key a pass compares with the applied one.
ResolutionKey FreshKey() {
    std::lock_guard<std::recursive_mutex> lock(ConfigLock());
    Config copy = ActiveConfig();
    std::vector<std::wstring> warnings;
    bool changed = false;
    ResolutionKey key;
    ResolveKey(copy, changed, warnings, key);
    key += L"|dns:" + DnsServers();
    if (Hooks().BuildModuleRules) Hooks().BuildModuleRules(copy, warnings, key);
    return key;
}

TEST_F(MainLoopTest, DnsServerChangeReappliesOnlyWhileProtectionIsOn) {
    ASSERT_TRUE(Start());
    std::vector<winsim::NetAdapter> adapters = winsim::LoadAdapters();
    ASSERT_FALSE(adapters.empty());
    struct Case {
        bool enabled;
        const wchar_t* dns;
        uint32_t reapplies;
    };
    for (const Case& c : {Case{true, L"192.0.2.53", 1}, Case{false, L"192.0.2.54", 0}}) {
        {
            std::lock_guard<std::recursive_mutex> lock(ConfigLock());
            ActiveConfig().enabled = c.enabled;
            Reapply(L"test");
        }
        Pass();  // settles anything the switch left
        const uint32_t before = ReapplyCount.load();
        std::string error;
        ASSERT_TRUE(winsim::SetAdapterDnsServers(adapters.back().name, {c.dns}, &error)) << error;
        Pass();
        EXPECT_EQ(ReapplyCount.load() - before, c.reapplies) << c.enabled;
        if (c.enabled) {
            // The re-apply took the new server into its key.
            EXPECT_NE(DnsServers().find(c.dns), std::wstring::npos);
            EXPECT_EQ(AppliedResolutionKey(), FreshKey());
        }
        Pass();
        EXPECT_EQ(ReapplyCount.load() - before, c.reapplies) << c.enabled;
    }
}

// A pass looks at the program files of the configuration; one on a slow or
// hung disk (held here, each look in turn) must not hold up a command. The
// entries trust updates of one publisher and their files are gone: the
// pruning and the resolution's check both look at every one of them.
TEST_F(MainLoopTest, AStatusIsAnsweredWhileAPassLooksAtTheProgramFiles) {
    ASSERT_TRUE(Start());
    Config config;
    for (int i = 0; i < 20; ++i) {
        AppEntry e;
        e.path = Format(L"C:\\Apps\\Tool 1.%d\\tool%d.exe", i, i);
        e.signer = L"Contoso Ltd";
        config.apps.push_back(e);
    }
    AppEntry held;
    held.path = L"C:\\Apps\\Held 2.0\\held.exe";
    held.signer = L"Contoso Ltd";
    config.apps.push_back(held);
    Json request = Json::MakeObject();
    request["cmd"] = Json("set_config");
    request["config"] = ConfigToJson(config);
    {
        TestPipeClient client;
        ASSERT_TRUE(client.Open());
        const std::string reply = client.Ask(request.Dump());
        ASSERT_EQ(reply.rfind(R"({"ok":true)", 0), 0u) << reply;
    }

    auto waitFor = [](const std::function<bool()>& condition, int seconds) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    };
    winsim::files::HoldLookups(L"\\held.exe");
    std::atomic<bool> ended{false};
    std::thread loop([&] {
        ServiceMainLoop();
        ended = true;
    });
    struct Ended {
        std::thread& loop;
        ~Ended() {
            winsim::files::ReleaseLookups();
            SetEvent(StopEvent.load());
            loop.join();
        }
    } endedAtLast{loop};
    SetEvent(WakeEvent.load());
    size_t looks = 0;
    for (;;) {
        ASSERT_TRUE(waitFor([&] { return winsim::files::HeldLookups() > 0 || ended; }, 60));
        if (winsim::files::HeldLookups() == 0) break;
        SCOPED_TRACE(++looks);
        std::atomic<bool> answered{false};
        std::string status;
        std::thread asker([&] {
            TestPipeClient client;
            if (client.Open()) status = client.Ask(R"({"cmd":"status"})");
            answered = true;
        });
        // Only a guard: the reply comes at once unless the lock is held.
        const bool inTime = waitFor([&] { return answered.load(); }, 30);
        EXPECT_TRUE(inTime);
        if (!inTime) winsim::files::ReleaseLookups();
        asker.join();
        EXPECT_EQ(status.rfind(R"({"ok":true)", 0), 0u) << status;
        if (!inTime) break;
        if (looks == 1) SetEvent(StopEvent.load());  // the loop ends after this pass
        winsim::files::PassHeldLookups();
    }
    EXPECT_GE(looks, 2u);  // the pruning's and the resolution's
}

// A pass looks at the program files before it takes the lock; a change of
// the configuration that began meanwhile (set through the pipe, or the end
// of a temporary permission that the pass itself carries out) is applied
// with a key of its own. The pass must see that its look is of another
// configuration and not take the difference of keys for a changed file, which
// would apply the whole configuration once more. The look is held at a file
// of the configuration looked at while the change is made.
TEST_F(MainLoopTest, AChangeMadeWhileAPassLooksIsNotAppliedAgainByThePass) {
    ASSERT_TRUE(Start());
    auto setConfig = [](const Config& config) {
        Json request = Json::MakeObject();
        request["cmd"] = Json("set_config");
        request["config"] = ConfigToJson(config);
        TestPipeClient client;
        return client.Open() ? client.Ask(request.Dump()) : std::string("the pipe cannot be opened");
    };
    auto entry = [](const wchar_t* path, int64_t expires) {
        AppEntry e;
        e.path = path;
        e.expires = expires;
        return e;
    };
    auto waitFor = [](const std::function<bool()>& condition) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    };
    struct Case {
        const char* name;
        bool temporary;      // one entry's permission ends while the look is held
        uint32_t reapplies;  // by the pass: the end's own
    };
    for (const Case& c : {Case{"a configuration set through the pipe", false, 0},
                          Case{"a temporary permission that the pass ends", true, 1}}) {
        SCOPED_TRACE(c.name);
        constexpr int64_t kEndsInMs = 30000;
        Config looked;
        looked.apps.push_back(entry(L"C:\\Apps\\Held\\held.exe", 0));
        looked.apps.push_back(entry(L"C:\\Apps\\Kept\\kept.exe", c.temporary ? Now() + kEndsInMs * 10000 : 0));
        std::string reply = setConfig(looked);
        ASSERT_EQ(reply.rfind(R"({"ok":true)", 0), 0u) << reply;
        Pass();  // settles anything the change left
        // Without the held file, so its apply is not held.
        Config next;
        next.apps.push_back(entry(L"C:\\Apps\\Kept\\kept.exe", 0));
        next.apps.push_back(entry(L"C:\\Apps\\New\\new.exe", 0));

        const uint32_t before = ReapplyCount.load();
        ResetEvent(StopEvent.load());
        winsim::files::HoldLookups(L"\\held.exe");
        std::thread loop(ServiceMainLoop);
        struct Ended {
            std::thread& loop;
            ~Ended() {
                winsim::files::ReleaseLookups();
                SetEvent(StopEvent.load());
                if (loop.joinable()) loop.join();
            }
        } endedAtLast{loop};
        SetEvent(WakeEvent.load());
        ASSERT_TRUE(waitFor([] { return winsim::files::HeldLookups() > 0; }));
        if (c.temporary) {
            winsim::AdvanceClock(kEndsInMs + 1000);
        } else {
            reply = setConfig(next);
            ASSERT_EQ(reply.rfind(R"({"ok":true)", 0), 0u) << reply;
        }
        SetEvent(StopEvent.load());  // the loop ends after this pass
        winsim::files::ReleaseLookups();
        loop.join();
        EXPECT_EQ(ReapplyCount.load() - before, c.reapplies);
        EXPECT_FALSE(Logged("Brackmoor filters were modified externally"));
    }
}

TEST_F(MainLoopTest, SessionChangeControlWakesTheLoop) {
    EXPECT_EQ(ServiceCtrlHandler(SERVICE_CONTROL_SESSIONCHANGE, WTS_SESSION_LOGON, nullptr, nullptr), NO_ERROR);
    EXPECT_EQ(WaitForSingleObject(WakeEvent.load(), 0), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_EQ(ServiceCtrlHandler(SERVICE_CONTROL_INTERROGATE, 0, nullptr, nullptr), NO_ERROR);
    EXPECT_EQ(ServiceCtrlHandler(SERVICE_CONTROL_PAUSE, 0, nullptr, nullptr),
              static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED));
}

// The console's control handler stops the loop for every event. After a
// close, logoff or shutdown Windows ends the process as soon as the handler
// returns, so the handler returns only once the console's stop is done;
// after Ctrl+C or Ctrl+Break it returns at once and the process goes on.
TEST_F(MainLoopTest, ConsoleHandlerWaitsForTheStopWhereTheProcessEndsAfterIt) {
    HANDLE savedStop = StopEvent.load();
    struct Case {
        DWORD event;
        bool waits;
    };
    for (const Case& c : {Case{CTRL_C_EVENT, false}, Case{CTRL_BREAK_EVENT, false}, Case{CTRL_CLOSE_EVENT, true},
                          Case{CTRL_LOGOFF_EVENT, true}, Case{CTRL_SHUTDOWN_EVENT, true}}) {
        SCOPED_TRACE(c.event);
        HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        HANDLE stopped = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        HANDLE returned = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        StopEvent = stop;
        ConsoleStopped = stopped;
        std::atomic<bool> stopDone{false}, doneWhenReturned{false};
        std::thread handler([&] {
            EXPECT_TRUE(ConsoleCtrlHandler(c.event));
            doneWhenReturned = stopDone.load();
            SetEvent(returned);
        });
        // The main thread's side: the loop ends, the stop runs, then says so.
        ASSERT_EQ(WaitForSingleObject(stop, 30000), static_cast<DWORD>(WAIT_OBJECT_0));
        if (!c.waits) {
            EXPECT_EQ(WaitForSingleObject(returned, 30000), static_cast<DWORD>(WAIT_OBJECT_0));
            EXPECT_FALSE(doneWhenReturned.load());
        } else {
            // A handler that returned now would let the process end mid-stop.
            EXPECT_EQ(WaitForSingleObject(returned, 200), static_cast<DWORD>(WAIT_TIMEOUT));
        }
        stopDone = true;
        SetEvent(stopped);
        handler.join();
        if (c.waits) {
            EXPECT_TRUE(doneWhenReturned.load());
        }
        for (HANDLE h : {stop, stopped, returned}) CloseHandle(h);
    }
    StopEvent = savedStop;
    ConsoleStopped = nullptr;
}

}  // namespace
