// When update checks run (moved clock), the rule that lets update traffic
// through, and the update object of the status and the pipe commands.
#include <gtest/gtest.h>

#include "platform/machine/sim_clock.h"
#include "service/engine/hooks.h"
#include "service/host/commands.h"
#include "service/host/host.h"
#include "service/host/tests/support/update_server.h"
#include "service/host/update.h"
#include "shared/paths.h"
#include "shared/text.h"

namespace {

// The tests move a frozen clock by hand, run single update passes and count how often the fake
// server was asked for its manifest, so a check that starts too early or too late shows up as a
// wrong count. The manifest is a 404 unless a test serves a real one, which makes checks fail by
// default. The rule and the status object are tested without waiting for a check: flags and state
// are set directly, then the rule builder, the main pass or a pipe command is called and its
// result compared.
constexpr uint64_t kMinute = 60000;
constexpr uint64_t kHour = 60 * kMinute;

class UpdateScheduleTest : public UpdateServerTest {
protected:
    void SetUp() override {
        UpdateServerTest::SetUp();
        // Tests step to one millisecond before a check is due and then onto it, which works only
        // if real time does not add to the clock.
        winsim::FreezeClock(true);
        winsim::TestResponse missing;
        missing.status = 404;
        server_.Serve("/dl/update/latest.json", missing);
    }
    void TearDown() override {
        winsim::FreezeClock(false);
        UpdateServerTest::TearDown();
    }
    // One automatic tick; the number of manifest requests afterwards.
    size_t Tick() {
        {
            // The lock is held for the pass only: kept during the wait below, it could block a
            // worker that needs the configuration.
            std::lock_guard<std::recursive_mutex> lock(ConfigLock());
            UpdateTick(ActiveConfig(), false);
        }
        // Without this wait the count could be read before the worker has sent its request. The
        // count is the total since the test began, not that of this tick.
        EXPECT_TRUE(WaitForWorker());
        return server_.Requests("/dl/update/latest.json");
    }
    // In FILETIME units of 100 ns, so an hour is 3600 * 10,000,000 = 36,000,000,000, the offset
    // used by the registry tests.
    int64_t Now() {
        FILETIME ft;
        GetSystemTimeAsFileTime(&ft);
        return static_cast<int64_t>(winsim::FileTimeValue(ft));
    }
};

TEST_F(UpdateScheduleTest, FirstCheckAfterTenToFifteenMinutesThenHourlyUntilOneSucceedsThenDaily) {
    ASSERT_TRUE(Start());
    // The delay differs within its range, so the test reads the chosen one and steps to its exact
    // edge: nothing at delay - 1, a request at delay.
    const uint64_t delay = FirstCheckDelay.load();
    EXPECT_GE(delay, 10 * kMinute);
    EXPECT_LT(delay, 15 * kMinute);
    EXPECT_EQ(Tick(), 0u);
    winsim::AdvanceClock(delay - 1);
    EXPECT_EQ(Tick(), 0u);
    winsim::AdvanceClock(1);
    EXPECT_EQ(Tick(), 1u);
    EXPECT_EQ(State(), L"error");

    // A failed check is tried again an hour later, not at the next pass.
    winsim::AdvanceClock(30 * kMinute);
    EXPECT_EQ(Tick(), 1u);
    winsim::AdvanceClock(30 * kMinute - 1);
    EXPECT_EQ(Tick(), 1u);
    // The manifest is in place before the last millisecond of the hour passes (30 min + 30 min - 1
    // ms + 1 ms), so the second request succeeds and the daily interval applies from there.
    ServeManifest(ManifestFields().Text(Base()));
    winsim::AdvanceClock(1);
    EXPECT_EQ(Tick(), 2u);
    EXPECT_EQ(State(), L"available");

    // After a success the next check follows a day later.
    winsim::AdvanceClock(23 * kHour);
    EXPECT_EQ(Tick(), 2u);
    winsim::AdvanceClock(kHour);
    EXPECT_EQ(Tick(), 3u);
}

TEST_F(UpdateScheduleTest, LastCheckFromTheRegistry) {
    // One hour old: no automatic check until a day after it.
    SetUpdateQword(L"LastCheck", static_cast<uint64_t>(Now()) - 36000000000ull);
    ASSERT_TRUE(Start());
    EXPECT_NE(LastCheckTime.load(), 0);
    // Fifteen minutes is past any first delay, so only the stored check can hold this one back.
    // Its age goes from 1 h 15 min to 23 h 15 min, and then to 24 h 15 min, when the check runs.
    winsim::AdvanceClock(15 * kMinute);
    EXPECT_EQ(Tick(), 0u);
    winsim::AdvanceClock(22 * kHour);
    EXPECT_EQ(Tick(), 0u);
    winsim::AdvanceClock(kHour);
    EXPECT_EQ(Tick(), 1u);
}

TEST_F(UpdateScheduleTest, LastCheckInTheFutureCountsAsMissing) {
    SetUpdateQword(L"LastCheck", static_cast<uint64_t>(Now()) + 36000000000ull);
    ASSERT_TRUE(Start());
    EXPECT_EQ(LastCheckTime.load(), 0);
    // Past any first delay again: with the future time dropped, nothing else postpones the check.
    winsim::AdvanceClock(15 * kMinute);
    EXPECT_EQ(Tick(), 1u);
}

TEST_F(UpdateScheduleTest, AutomaticChecksOffButTheCommandStillChecks) {
    ASSERT_TRUE(Start());
    {
        std::lock_guard<std::recursive_mutex> lock(ConfigLock());
        ActiveConfig().updates_auto_check = false;
    }
    winsim::AdvanceClock(2 * 24 * kHour);
    EXPECT_EQ(Tick(), 0u);
    Json request = Json::MakeObject();
    request["cmd"] = Json("check_update");
    // The reply is ok although the manifest is a 404: it does not carry the outcome of the check.
    EXPECT_TRUE(HandlePipeCommand(request).Get("ok").AsBool());
    EXPECT_TRUE(WaitForWorker());
    EXPECT_EQ(server_.Requests("/dl/update/latest.json"), 1u);

    // A manual check in between also moves the hour of the automatic ones.
    {
        std::lock_guard<std::recursive_mutex> lock(ConfigLock());
        ActiveConfig().updates_auto_check = true;
    }
    // Two days have passed without an automatic check, yet none starts: the manual one failed at
    // this same clock time, so the next is due an hour after it.
    EXPECT_EQ(Tick(), 1u);
    winsim::AdvanceClock(kHour);
    EXPECT_EQ(Tick(), 2u);

    // While a worker runs or an installation is pending the command starts
    // nothing and still succeeds.
    UpdateBusy = true;
    EXPECT_TRUE(HandlePipeCommand(request).Get("ok").AsBool());
    UpdateBusy = false;
    SetUpdateState(L"installing", L"");
    SetUpdateDword(L"PendingBuild", 49);
    EXPECT_TRUE(HandlePipeCommand(request).Get("ok").AsBool());
    EXPECT_TRUE(WaitForWorker());
    // Still the two requests from before, so neither command reached the server.
    EXPECT_EQ(server_.Requests("/dl/update/latest.json"), 2u);
}

TEST_F(UpdateScheduleTest, UpdateRuleFollowsTheSettingsAndTheWorkers) {
    struct Case {
        bool autoCheck, enabled, requested;
        // In these rows `ready` is false only when `enabled` is on and neither automatic checks
        // nor a request call for the rule. With `enabled` off no rule is added, but `ready` is
        // true all the same.
        bool added, active, ready;
    } cases[] = {
        {true, true, false, true, true, true},   {false, true, false, false, false, false},
        {false, true, true, true, true, true},   {true, false, false, false, false, true},
        {false, false, false, false, false, true},
    };
    for (const Case& c : cases) {
        Config config;
        config.updates_auto_check = c.autoCheck;
        config.enabled = c.enabled;
        UpdateRuleRequested = c.requested;
        std::vector<Rule> rules;
        AddUpdateRule(config, rules);
        // An assertion that ends the test, as rules[0] is read below.
        ASSERT_EQ(rules.size(), c.added ? 1u : 0u);
        EXPECT_EQ(UpdateRuleActive.load(), c.active);
        EXPECT_EQ(UpdateRuleReady.load(), c.ready);
        if (c.added) {
            const Rule& r = rules[0];
            EXPECT_EQ(r.name, L"Brackmoor updates");
            EXPECT_TRUE(r.enabled && r.action);
            EXPECT_EQ(r.direction, kDirectionOut);
            EXPECT_EQ(r.protocol, 6);
            EXPECT_EQ(r.remote_ports, L"443");
            EXPECT_TRUE(r.remote.empty() && r.local_ports.empty() && r.user.empty());
            EXPECT_EQ(r.app, ProgramPath());
        }
    }
    UpdateRuleRequested = false;

    // The main loop puts the rule in force while a worker asks for it.
    Config config;
    config.updates_auto_check = false;
    // Written before the start so that the service loads it: with automatic checks on, the rule
    // could be active without any request, as in the first row above.
    PutFile(DataDir() + L"\\config.json", ConfigToJson(config).Dump());
    ASSERT_TRUE(Start());
    EXPECT_FALSE(UpdateRuleActive);
    UpdateRuleRequested = true;
    {
        std::lock_guard<std::recursive_mutex> lock(ConfigLock());
        ServiceMainPass();
    }
    EXPECT_TRUE(UpdateRuleActive);
    EXPECT_TRUE(UpdateRuleReady);
    // Withdrawing the request is not enough by itself to be tested here: the next pass evaluates
    // the rule again and takes it out of force.
    UpdateRuleRequested = false;
    {
        std::lock_guard<std::recursive_mutex> lock(ConfigLock());
        ServiceMainPass();
    }
    EXPECT_FALSE(UpdateRuleActive);
}

TEST_F(UpdateScheduleTest, StatusWithoutACheckAndDuringADownload) {
    ASSERT_TRUE(Start());
    Json request = Json::MakeObject();
    request["cmd"] = Json("status");
    Json update = HandlePipeCommand(request).Get("update");
    // The whole key list is compared, so it also proves that "progress" is absent while idle.
    // "last_check" is present even without a check, as 0.
    EXPECT_EQ(update.keys, (std::vector<std::string>{"state", "auto", "channel", "last_check"}));
    EXPECT_EQ(update.Get("state").AsWString(), L"idle");
    EXPECT_EQ(update.Get("last_check").AsInt64(), 0);
    {
        // State and progress change together under their lock. It is not recursive, so it is
        // released before the command, which may take it on this same thread.
        std::lock_guard<std::mutex> lock(UpdateStateLock());
        UpdateData().state = L"downloading";
        UpdateData().progress = 42;
    }
    update = HandlePipeCommand(request).Get("update");
    EXPECT_EQ(update.Get("progress").AsInt64(), 42);
    SetUpdateState(L"verifying", L"");
    // The key disappears with the download state instead of staying at 42.
    EXPECT_FALSE(HandlePipeCommand(request).Get("update").Has("progress"));

    // "install_update" replies with the refusal.
    Json install = Json::MakeObject();
    install["cmd"] = Json("install_update");
    // The state is still "verifying" here, so there is no available update to install.
    const Json reply = HandlePipeCommand(install);
    EXPECT_FALSE(reply.Get("ok").AsBool());
    EXPECT_EQ(reply.Get("error").AsWString(), L"no update is available");
}

}  // namespace
