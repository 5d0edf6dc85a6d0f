// The pipe commands against a started service in this process: a new
// configuration accepted, refused or undone, backups, the status and its
// order, the commands' lenient members and "file_info", which refuses only
// what cannot be a file of a local drive.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/files/sim_files.h"
#include "platform/machine/sim_clock.h"
#include "platform/wfp/sim_wfp.h"
#include "service/engine/activity.h"
#include "service/engine/apply.h"
#include "service/engine/hooks.h"
#include "service/engine/netevents.h"
#include "service/engine/policy.h"
#include "service/engine/wfp.h"
#include "service/host/commands.h"
#include "service/host/host.h"
#include "service/host/seams.h"
#include "service/host/store.h"
#include "service/host/tests/support/host_fixture.h"
#include "service/host/tests/support/pipe_client.h"
#include "shared/config.h"
#include "shared/json.h"
#include "shared/paths.h"
#include "shared/text.h"

namespace {

// The program most tests ask about: blocked right after a start, permitted once an entry for it is
// in force. One call of Blocked(kApp) therefore tells whether a change reached the simulated
// filters, apart from what the reply or the files say.
const wchar_t kApp[] = L"C:\\Apps\\mail.exe";

// Counts a JSON value together with everything nested in it, so a container counts as one itself:
// {"a":[1,2]} gives 4, for the object, the array and the two numbers.
// AConfigurationTooLargeToReadBackIsRefused uses it to fill a configuration exactly up to
// kMaxJsonValues.
size_t CountValues(const Json& json) {
    size_t count = 1;
    for (const Json& element : json.elements) count += CountValues(element);
    for (const Json& value : json.values) count += CountValues(value);
    return count;
}

// Runs commands in two ways. Command and SetConfigRequest call HandlePipeCommand on the test's own
// thread, which is enough for what a command decides; tests about parsing off the pipe, the order
// of reply and file work, or two commands at once open a TestPipeClient instead. The results are
// then read from three places that have to agree: ActiveConfig, the files of the data folder and
// the simulated filters.
class CommandsTest : public HostTest {
protected:
    // Runs after a failed ASSERT too, so a test may leave early with the folder read-only, the
    // clock frozen or writes failing. All three are undone before the base class's teardown, which
    // then meets a writable folder and a running clock.
    void TearDown() override {
        if (!readOnlyFolder_.empty())
            std::filesystem::permissions(readOnlyFolder_, std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add);
        winsim::FreezeClock(false);
        winsim::files::ClearWriteFailures();
        HostTest::TearDown();
    }

    // A text that does not parse is reported but does not stop the test; the handler then gets
    // whatever the parser left in the request. The text is parsed whole here, not while it comes
    // off a pipe.
    Json Command(const std::string& text) {
        Json request;
        EXPECT_TRUE(Json::Parse(text, request)) << text;
        return HandlePipeCommand(request);
    }
    // Hands over the JSON tree as ConfigToJson builds it, without turning it into text. What is
    // lost or changed on the way through JSON shows up all the same when a test compares
    // ActiveConfig with what it sent.
    Json SetConfigRequest(const Config& config) {
        Json request = Json::MakeObject();
        request["cmd"] = Json("set_config");
        request["config"] = ConfigToJson(config);
        return HandlePipeCommand(request);
    }
    // The entry holds nothing but its path, every other field keeping its default. Tests that need
    // the program's hash recorded set `action` themselves.
    static Config WithApp(const std::wstring& path) {
        Config c;
        AppEntry e;
        e.path = path;
        c.apps.push_back(e);
        return c;
    }
    // Asks the simulated filter engine about one TCP connection to port 443, at an address from a
    // range reserved for documentation. The answer comes from the filters installed at that
    // moment, not from the configuration, so it also shows whether a refused or undone change left
    // filters behind.
    bool Blocked(const std::wstring& program) {
        winsim::wfp::Connection c;
        c.program = program;
        c.remoteAddress = L"203.0.113.5";
        c.remotePort = 443;
        c.protocol = 6;
        return !winsim::wfp::Classify(c).permitted;
    }
    // Returns bare file names, oldest first: the time in a name has a fixed width from year to
    // second, so sorting by text is sorting by time. front() is thus the oldest and back() the
    // newest. No match, or no folder yet, gives an empty list.
    std::vector<std::wstring> Backups() {
        std::vector<std::wstring> names;
        WIN32_FIND_DATAW data;
        HANDLE find = FindFirstFileW(Data(L"backups\\config-*.json").c_str(), &data);
        if (find == INVALID_HANDLE_VALUE) return names;
        // FindFirstFileW has already delivered the first match, so it is taken before the next one
        // is asked for.
        do names.push_back(data.cFileName);
        while (FindNextFileW(find, &data));
        FindClose(find);
        std::sort(names.begin(), names.end());
        return names;
    }
    std::string File(const std::wstring& name) { return ReadHostFile(Data(name)); }
    // std::filesystem needs the path under which the simulation keeps a Windows path on the host,
    // as it knows nothing of the simulated drive letters.
    std::string HostPath(const std::wstring& windowsPath) {
        std::string host;
        EXPECT_TRUE(winsim::HostPathOf(windowsPath, host));
        return host;
    }
    // The host path of a folder a test took write access from, for TearDown to give back; empty
    // when there is none.
    std::string readOnlyFolder_;
};

TEST_F(CommandsTest, AcceptedConfigurationIsAppliedBackedUpSavedAndAnnounced) {
    ASSERT_TRUE(Start());
    ASSERT_TRUE(Blocked(kApp));
    // Kept from before the change, because the backup has to hold the file that was replaced and
    // not the new one.
    const std::string before = File(L"config.json");
    // Takes the lines logged by the start out of the way, so the check below speaks of the change
    // alone.
    NewLogLines();

    Json reply = SetConfigRequest(WithApp(kApp));
    EXPECT_TRUE(reply.Get("ok").AsBool()) << reply.Dump();
    EXPECT_TRUE(reply.Has("filters"));
    EXPECT_FALSE(Blocked(kApp));
    ASSERT_EQ(ActiveConfig().apps.size(), 1u);

    Config saved;
    std::wstring error;
    ASSERT_TRUE(LoadConfigFile(Data(L"config.json"), saved, error)) << ToUtf8(error);
    EXPECT_EQ(saved, ActiveConfig());
    EXPECT_EQ(File(L"config.json.lastgood"), File(L"config.json"));
    // The test write goes to this name first and has to be gone again, whether the change is
    // accepted or not.
    EXPECT_FALSE(Exists(Data(L"config.json.new")));
    const auto backups = Backups();
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_EQ(File(L"backups\\" + backups[0]), before);
    EXPECT_TRUE(Logged("Configuration updated: 1 apps, "));
    const auto events = Events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), "{\"type\":\"config_changed\"}");
}

// A user interface's copy may be older than the service's removal of a
// permission that ran out: what it sends never brings such an entry back.
TEST_F(CommandsTest, APermissionThatRanOutIsNotTakenBackFromTheUserInterface) {
    ASSERT_TRUE(Start());
    // FILETIME counts steps of 100 nanoseconds, 10,000,000 to the second, so a minute is 60 x
    // 10,000,000 = 600,000,000.
    constexpr int64_t kMinute = 600000000;  // in FILETIME units
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    // Read after Start, so an entry added at `now` was decided during this run of the service.
    // That is what separates restart.exe, which stays, from restarted.exe with its added time of
    // 1, which goes.
    const int64_t now = static_cast<int64_t>(winsim::FileTimeValue(ft));
    // An `expires` of 0 sets no end by time: always.exe stays with it. ended.exe ran out a single
    // step of 100 nanoseconds before `now`, hour.exe has 60 minutes left, far more than the test
    // takes. until_reboot entries are judged by `added` instead.
    struct Entry {
        const wchar_t* path;
        int64_t added, expires;
        bool untilReboot;
        bool kept;
    } entries[] = {
        {L"C:\\Apps\\ended.exe", now - 10 * kMinute, now - 1, false, false},
        {L"C:\\Apps\\restarted.exe", 1, 0, true, false},  // decided before this start
        {L"C:\\Apps\\hour.exe", now, now + 60 * kMinute, false, true},
        {L"C:\\Apps\\restart.exe", now, 0, true, true},
        {L"C:\\Apps\\always.exe", 0, 0, false, true},
    };
    Config sent;
    std::vector<std::wstring> kept;
    for (const Entry& e : entries) {
        AppEntry a;
        a.path = e.path;
        a.action = true;
        a.added = e.added;
        a.expires = e.expires;
        a.until_reboot = e.untilReboot;
        sent.apps.push_back(a);
        // Collected in the order sent, as the comparison below covers order too: dropping an entry
        // must not reorder the rest.
        if (e.kept) kept.push_back(e.path);
    }
    // Sent as text, so the times and the until_reboot mark also pass through writing and parsing
    // as they do from a real user interface.
    Json reply = Command(R"({"cmd":"set_config","config":)" + ConfigToJson(sent).Dump() + "}");
    ASSERT_TRUE(reply.Get("ok").AsBool()) << reply.Dump();
    Config held;
    std::wstring error;
    ASSERT_TRUE(ConfigFromJson(Command(R"({"cmd":"get_config"})").Get("config"), held, &error)) << ToUtf8(error);
    std::vector<std::wstring> paths;
    for (const AppEntry& a : held.apps) paths.push_back(a.path);
    EXPECT_EQ(paths, kept);
    Config saved;
    ASSERT_TRUE(LoadConfigFile(Data(L"config.json"), saved, error)) << ToUtf8(error);
    // Comparing with the reply of get_config would not be enough: an entry dropped only in memory
    // would return from the file at the next start.
    EXPECT_EQ(saved.apps, held.apps);
    EXPECT_TRUE(Blocked(L"C:\\Apps\\ended.exe"));
    EXPECT_FALSE(Blocked(L"C:\\Apps\\hour.exe"));
}

// The files hold what the apply recorded (here the allowed program's
// hash); a change that records nothing is saved as it came.
TEST_F(CommandsTest, WhatTheApplyRecordsIsSavedWithTheRest) {
    ASSERT_TRUE(Start());
    // The file has to exist before the request, since the hash is taken from its content while the
    // configuration is applied.
    PutFile(kApp, "an unsigned program");
    Config first = WithApp(kApp);
    first.apps[0].action = true;
    Json reply = SetConfigRequest(first);
    ASSERT_TRUE(reply.Get("ok").AsBool()) << reply.Dump();
    ASSERT_EQ(ActiveConfig().apps.size(), 1u);
    // The request carried no hash, so the one found here was added by the apply. The comparison of
    // the file with ActiveConfig below then proves that the text was made after that addition.
    ASSERT_EQ(ActiveConfig().apps[0].sha256.size(), 1u);
    Config saved;
    std::wstring error;
    ASSERT_TRUE(LoadConfigFile(Data(L"config.json"), saved, error)) << ToUtf8(error);
    EXPECT_EQ(saved, ActiveConfig());
    EXPECT_EQ(File(L"config.json.lastgood"), File(L"config.json"));

    // The next change, as the user interface sends it: the configuration in
    // force with one more entry, whose file does not exist.
    Config second = ActiveConfig();
    AppEntry more;
    more.path = L"C:\\Apps\\missing.exe";
    second.apps.push_back(more);
    reply = SetConfigRequest(second);
    ASSERT_TRUE(reply.Get("ok").AsBool()) << reply.Dump();
    // Equal to what was sent, field by field: the apply neither dropped the hash it was given nor
    // put anything into the new entry.
    EXPECT_EQ(ActiveConfig(), second);
    ASSERT_TRUE(LoadConfigFile(Data(L"config.json"), saved, error)) << ToUtf8(error);
    EXPECT_EQ(saved, second);
    EXPECT_EQ(File(L"config.json.lastgood"), File(L"config.json"));
    EXPECT_FALSE(Exists(Data(L"config.json.new")));
}

// A configuration whose file could not be read back is refused as invalid,
// whatever else it holds, before anything is written or the filters change:
// also one that reaches that size only with what the resolution records
// (here the allowed program's hash), as the file holds that too.
TEST_F(CommandsTest, AConfigurationTooLargeToReadBackIsRefused) {
    ASSERT_TRUE(Start());
    PutFile(kApp, "an unsigned program");
    const std::string before = File(L"config.json");
    const Config active = ActiveConfig();
    const size_t filters = FilterCount();
    const size_t backups = Backups().size();
    Config large = WithApp(kApp);
    // The list alone reaches the limit with its kMaxJsonValues strings; the objects and arrays
    // around it push the count past it, so this one is too large before any hash is added.
    large.blocklists.assign(kMaxJsonValues, L"x");
    Config recorded = WithApp(kApp);
    recorded.apps[0].action = true;
    // Emptied before the count on the next line is taken. That count is worked out before assign
    // replaces the list, so any default entries would be counted although they are about to go,
    // and the result would fall short of the limit.
    recorded.blocklists.clear();
    // Fills the configuration up to the limit exactly. If the rest counts 40 values,
    // kMaxJsonValues - 40 strings are added, and the single hash the apply records is then already
    // too much.
    recorded.blocklists.assign(kMaxJsonValues - CountValues(ConfigToJson(recorded)), L"x");
    std::wstring error;
    // Proves the starting point: as sent, this configuration still fits. Without it the second
    // case could be refused for the same reason as the first and would show nothing about the
    // recorded hash.
    ASSERT_TRUE(ConfigFitsFile(recorded, &error)) << ToUtf8(error);
    struct Case {
        const char* name;
        const Config& config;
    } cases[] = {{"too large as sent", large}, {"too large with the recorded hash", recorded}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NewLogLines();
        Json reply = SetConfigRequest(c.config);
        EXPECT_FALSE(reply.Get("ok").AsBool());
        // rfind with position 0 can match only at the very start, so a result of 0 means "begins
        // with". The other tests compare the beginnings of errors in the same way.
        EXPECT_EQ(reply.Get("error").stringValue.rfind("Invalid configuration: configuration too large: ", 0), 0u)
            << reply.Dump().substr(0, 300);
        EXPECT_EQ(ActiveConfig(), active);
        EXPECT_EQ(File(L"config.json"), before);
        EXPECT_EQ(Backups().size(), backups);
        EXPECT_FALSE(Exists(Data(L"config.json.new")));
        EXPECT_TRUE(Blocked(kApp));
        EXPECT_EQ(FilterCount(), filters);
        // Unchanged filters could also mean that they were changed and put back. The missing log
        // line shows that the refusal came before they were touched.
        EXPECT_FALSE(Logged("restoring the previous filters"));
    }
}

TEST_F(CommandsTest, RefusedConfigurationChangesNothing) {
    ASSERT_TRUE(Start());
    const std::string before = File(L"config.json");
    const Config active = ActiveConfig();
    // A missing configuration, one that is not an object, and one that is well formed but holds a
    // port above 65535: each is refused under the same prefix.
    struct Case {
        const char* request;
        const char* error;  // the beginning of the error
    } cases[] = {
        {R"({"cmd":"set_config"})", "Invalid configuration: "},
        {R"({"cmd":"set_config","config":[1]})", "Invalid configuration: "},
        {R"({"cmd":"set_config","config":{"rules":[{"name":"x","remote_ports":"99999"}]}})",
         "Invalid configuration: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        Json reply = Command(c.request);
        EXPECT_FALSE(reply.Get("ok").AsBool());
        EXPECT_EQ(reply.Get("error").stringValue.rfind(c.error, 0), 0u) << reply.Dump();
        // The error has to be longer than its prefix, so a reason follows, whatever its wording.
        EXPECT_GT(reply.Get("error").stringValue.size(), strlen(c.error));
    }
    EXPECT_EQ(ActiveConfig(), active);
    EXPECT_EQ(File(L"config.json"), before);
    EXPECT_TRUE(Backups().empty());
    EXPECT_TRUE(Events().empty());
}

// A request's entries are read while its text comes off the pipe: what the
// service makes of them is what the configuration's value gives, repeated
// members and the order of the checks included.
TEST_F(CommandsTest, TheEntriesOfARequestOffThePipeReadAsItsConfigurationGivesThem) {
    ASSERT_TRUE(Start());
    // The cases run in order on one service, and the last depends on the one before: "status" must
    // leave in force the two programs just set. Of a repeated member the last one counts, so a
    // broken first "apps" does no harm while a broken last one refuses the request. In the second
    // case both members are wrong, and the error names 'enabled', which is checked first. Entries
    // are numbered from 1.
    struct Case {
        const char* request;
        const char* error;  // the whole error; null: accepted
        std::vector<std::wstring> apps;
    } cases[] = {
        {R"({"cmd":"set_config","config":{"apps":[{"path":"C:\\Apps\\a.exe"},"C:\\Apps\\b.exe"]}})",
         "Invalid configuration: application #2 is not an object", {}},
        {R"({"cmd":"set_config","config":{"enabled":1,"apps":[{"path":7}]}})",
         "Invalid configuration: 'enabled' must be true or false", {}},
        {R"({"cmd":"set_config","config":{"apps":[{"path":7}],"apps":[{"path":"C:\\Apps\\mail.exe"}]}})", nullptr,
         {kApp}},
        {R"({"cmd":"set_config","config":{"apps":[{"path":"C:\\Apps\\a.exe"}],"apps":[{"path":"C:\\Apps\\mail.exe"}]}})",
         nullptr, {kApp}},
        {R"({"cmd":"set_config","config":{"apps":[{"path":"C:\\Apps\\a.exe"}],"apps":{}}})",
         "Invalid configuration: 'apps' must be an array", {}},
        {R"({"config":{"apps":[{"path":"C:\\Apps\\a.exe"}]},"cmd":"set_config","config":{"enabled":true}})", nullptr,
         {}},
        {R"({"cmd":"set_config","config":{"apps":[{"path":"C:\\Apps\\a.exe"},{"path":"C:\\Apps\\mail.exe"}]}})",
         nullptr, {L"C:\\Apps\\a.exe", kApp}},
        // Another command with such a member ignores it, as before.
        {R"({"cmd":"status","config":{"apps":[{"path":7}]}})", nullptr, {L"C:\\Apps\\a.exe", kApp}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        // Taken anew for each case, since accepted cases change what a later refusal has to leave
        // alone.
        const Config before = ActiveConfig();
        // A real connection, because the entries are read while the text arrives; Command would
        // parse it whole first.
        TestPipeClient client;
        ASSERT_TRUE(client.Open());
        Json reply;
        ASSERT_TRUE(Json::Parse(client.Ask(c.request), reply));
        if (c.error) {
            EXPECT_EQ(reply.Get("error").stringValue, c.error) << reply.Dump();
            EXPECT_EQ(ActiveConfig(), before);
            continue;
        }
        EXPECT_TRUE(reply.Get("ok").AsBool()) << reply.Dump();
        std::vector<std::wstring> apps;
        for (const AppEntry& app : ActiveConfig().apps) apps.push_back(app.path);
        EXPECT_EQ(apps, c.apps);
    }
    EXPECT_FALSE(Blocked(kApp));
}

// Environment variables expand within a bound over the whole configuration
// (a variable may hold 32,767 characters). A configuration past it is
// refused before anything changes and before the configuration lock is
// taken: its reply comes while another command holds the lock (an update
// check, held here), so it holds up no status either. What a large real
// configuration names stays well within it.
TEST_F(CommandsTest, PathsThatExpandPastTheBoundAreRefusedBeforeTheLock) {
    ASSERT_TRUE(Start());
    // Puts a permission in force first. The refusals below then have something to lose, and kApp
    // being still permitted at the end shows that the filters stayed.
    ASSERT_TRUE(SetConfigRequest(WithApp(kApp)).Get("ok").AsBool());
    ASSERT_FALSE(Blocked(kApp));
    const std::string before = File(L"config.json");
    const Config active = ActiveConfig();
    const size_t filters = FilterCount();
    std::wstring manyPaths;
    // %Path% is 6 characters long, so this is 1,740 characters naming the variable 290 times; the
    // first 60 characters taken below name it 10 times.
    for (int i = 0; i < 290; ++i) manyPaths += L"%Path%";
    const std::wstring tenPaths = manyPaths.substr(0, 60);
    // Puts `count` entries after the one for kApp. The number in each path keeps them all
    // different, so the total really grows with the count.
    auto entries = [](const std::wstring& middle, int count) {
        Config c = WithApp(kApp);
        for (int i = 0; i < count; ++i) {
            AppEntry e;
            e.path = L"C:\\Apps\\" + std::to_wstring(i) + L"\\" + middle + L"\\app.exe";
            c.apps.push_back(e);
        }
        return c;
    };
    struct Case {
        const char* name;
        Config config;
    };
    // The bound is one sum over the whole configuration. These two put the long paths outside the
    // application list, into 200 rules or 200 recorded programs, each naming the variable 290
    // times.
    Config inRules = WithApp(kApp), inRecorded = WithApp(kApp);
    for (int i = 0; i < 200; ++i) {
        Rule rule;
        rule.name = L"r" + std::to_wstring(i);
        rule.app = L"C:\\" + std::to_wstring(i) + manyPaths + L"\\app.exe";
        inRules.rules.push_back(rule);
        inRecorded.log_allowed_apps.push_back(rule.app);
    }
    // What counts is the total after expansion. 5,000 entries with 10 uses each make 50,000 uses,
    // so a variable of 84 characters already gives 4,200,000, past the bound of 4,194,304, though
    // one entry by itself comes to less than a thousand.
    const Case cases[] = {
        {"1,000 entries naming a long variable many times", entries(manyPaths, 1000)},
        {"entries that fit one by one but not together", entries(tenPaths, 5000)},
        {"rules' programs", inRules},
        {"recorded programs", inRecorded},
    };
    // Shared and captured by value, as the seam's function is kept outside this test's scope and
    // must not refer to locals that have gone.
    auto release = std::make_shared<std::atomic<bool>>(false);
    auto holding = std::make_shared<std::atomic<bool>>(false);
    // Stands in for the update check, which runs with the configuration lock held. It reports that
    // it has begun and then stays until `release` is set, so the lock is held for as long as the
    // test wants.
    Seams().UpdateTick = [release, holding](const Config&, bool) {
        *holding = true;
        while (!release->load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    };
    // Needs a thread and a connection of its own, since the reply to this command comes only once
    // the seam returns.
    std::thread holder([] {
        TestPipeClient client;
        if (client.Open()) client.Ask(R"({"cmd":"check_update"})");
    });
    // Ends the holding thread however the test is left. It is declared after `holder` and so
    // destroyed before it; a std::thread destroyed while still joinable would end the process.
    struct Released {
        std::shared_ptr<std::atomic<bool>> flag;
        std::thread& holder;
        ~Released() {
            *flag = true;
            // Only after the flag is set: joining first would wait for a thread that itself waits
            // for the flag.
            holder.join();
        }
    } releasedAtEnd{release, holder};
    while (!*holding) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Json request = Json::MakeObject();
        request["cmd"] = Json("set_config");
        request["config"] = ConfigToJson(c.config);
        const std::string text = request.Dump();
        std::atomic<bool> answered{false};
        std::string reply;
        // Asked from another thread so that a request stuck on the lock is noticed by the deadline
        // instead of hanging the test. `reply` needs no guard of its own, as it is read only after
        // the join.
        std::thread asker([&] {
            TestPipeClient client;
            if (client.Open()) reply = client.Ask(text);
            answered = true;
        });
        // Only a guard: the reply comes at once unless it waits for the lock.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!answered && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_TRUE(answered);
        if (!answered) *release = true;  // the lock goes, so the test ends
        asker.join();
        // The whole text is compared, so a failed connection, which leaves the reply empty, does
        // not pass as a refusal.
        EXPECT_EQ(reply, R"({"ok":false,"error":"The configuration's paths are too long once their environment )"
                         R"(variables are expanded (more than 4194304 characters in all), so nothing was changed"})");
    }
    *release = true;
    // Compared whole, as either could be megabytes to print.
    EXPECT_TRUE(ActiveConfig() == active);
    EXPECT_TRUE(File(L"config.json") == before);
    EXPECT_EQ(FilterCount(), filters);
    EXPECT_FALSE(Blocked(kApp));

    // Programs in folders named by variables, as a real configuration has
    // them: even 16,384 stay within the bound, and a change is applied.
    Config large = WithApp(kApp);
    // Each path names two variables with short values, so even this many entries expand to far
    // less than the long paths above.
    for (int i = 0; i < 16384; ++i) {
        AppEntry e;
        e.path = L"%ProgramFiles%\\Vendor " + std::to_wstring(i) + L"\\%PROCESSOR_ARCHITECTURE%\\app.exe";
        large.apps.push_back(e);
    }
    std::wstring error;
    EXPECT_TRUE(ExpansionWithinBound(large, error)) << ToUtf8(error);
    // The bound was checked directly on the full list above; the request is sent with the first
    // 100 entries, kApp and 99 of the others.
    large.apps.resize(100);
    const Json reply = SetConfigRequest(large);
    EXPECT_TRUE(reply.Get("ok").AsBool()) << reply.Dump().substr(0, 300);
}

TEST_F(CommandsTest, TestWriteThatFailsChangesNothing) {
    ASSERT_TRUE(Start());
    const std::string before = File(L"config.json");
    // Noted before the access is taken away, so that TearDown can give it back whatever happens in
    // between.
    readOnlyFolder_ = HostPath(DataDir());
    // Takes away the right to create files in the folder but not to read them, so the comparison
    // with `before` still works.
    std::filesystem::permissions(readOnlyFolder_, std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::remove);
    Json reply = SetConfigRequest(WithApp(kApp));
    EXPECT_EQ(reply.Get("error").stringValue.rfind("The configuration cannot be saved, so nothing was changed: ", 0), 0u)
        << reply.Dump();
    // The entry would have permitted kApp. That it is still blocked shows the test write comes
    // before the apply.
    EXPECT_TRUE(Blocked(kApp));
    EXPECT_TRUE(ActiveConfig().apps.empty());
    EXPECT_EQ(File(L"config.json"), before);
    EXPECT_TRUE(Logged("Rejected configuration (cannot be saved, nothing changed): "));
}

// A change through the pipe makes the files a restart reads durable before
// it is answered; the test write, deleted at once, is never flushed. A full
// disk leaves no file half made: at the test write nothing changes, at the
// file in force the change is undone and the last working copy stays, at
// the last working copy the change stands and the copy keeps what it held.
TEST_F(CommandsTest, AChangeFlushesTheSavedFilesAndNotTheTestWrite) {
    ASSERT_TRUE(Start());
    // Both files' texts are flushed, and the folder once, with the file in
    // force moved into it: the last working copy's move rides on the next
    // flush of the folder, so after a power loss it is never the newer.
    const std::vector<std::wstring> both = {L"config.json", L"config.json.lastgood.tmp", L"config.json.tmp"};
    // In the third case the copy's text has been flushed although the save fails, so a flushed
    // temporary file does not mean that the copy was replaced. In the fourth the file in force is
    // saved and the reply is ok, since a failed copy is only logged. The last case shows that the
    // failures leave nothing behind that hinders the next change.
    struct Case {
        const char* name;
        const wchar_t* failing;  // the name whose writes fail, if any
        const char* error;       // the reply's error begins so; null: accepted
        bool lastGoodSaved;
        std::vector<std::wstring> flushed;  // files, and the names a flush of their folder made durable
    } cases[] = {
        {"accepted", nullptr, nullptr, true, both},
        {"the test write's disk full", L"\\config.json.new", "The configuration cannot be saved, so nothing was changed: ",
         false, {}},
        {"the saved file's disk full", L"\\config.json.tmp",
         "The configuration could not be saved, so the change was undone: ", false, {L"config.json.lastgood.tmp"}},
        {"the last working copy's disk full", L"\\config.json.lastgood.tmp", nullptr, false,
         {L"config.json", L"config.json.tmp"}},
        {"accepted again", nullptr, nullptr, true, both},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string before = File(L"config.json"), lastGoodBefore = File(L"config.json.lastgood");
        // Set before the flushes are listed and lifted only after the second reply, so it also
        // covers the work done once the first reply is out.
        if (c.failing) winsim::files::FailWrites(c.failing, 112);  // a full disk
        winsim::files::ListFlushes();
        NewLogLines();
        Json request = Json::MakeObject();
        request["cmd"] = Json("set_config");
        // A new program in each case, so every request is a real change and the file's text
        // differs from the one before it.
        request["config"] = ConfigToJson(WithApp(L"C:\\Apps\\app" + std::to_wstring(n++) + L".exe"));
        TestPipeClient client;
        ASSERT_TRUE(client.Open());
        Json reply;
        ASSERT_TRUE(Json::Parse(client.Ask(request.Dump()), reply));
        // The last working copy is moved into place once the reply is out:
        // the connection's next reply comes after that.
        ASSERT_FALSE(client.Ask(R"({"cmd":"status"})").empty());
        winsim::files::ClearWriteFailures();
        std::vector<std::wstring> flushed = winsim::files::FlushesListed();
        // Keeps the part after the last backslash, as the expected lists hold bare names.
        for (std::wstring& path : flushed) path = path.substr(path.find_last_of(L'\\') + 1);
        std::sort(flushed.begin(), flushed.end());
        // A name flushed more than once counts once here; unique needs the sorting above, as it
        // drops only neighbouring repeats.
        flushed.erase(std::unique(flushed.begin(), flushed.end()), flushed.end());
        EXPECT_EQ(flushed, c.flushed);
        // Neither a success nor a full disk may leave one of the temporary names behind.
        for (const wchar_t* left : {L"config.json.new", L"config.json.new.tmp", L"config.json.tmp",
                                    L"config.json.lastgood.tmp"})
            EXPECT_FALSE(Exists(Data(left))) << ToUtf8(left);
        if (c.error) {
            EXPECT_EQ(reply.Get("error").stringValue.rfind(c.error, 0), 0u) << reply.Dump();
            EXPECT_EQ(File(L"config.json"), before);
        } else {
            EXPECT_TRUE(reply.Get("ok").AsBool()) << reply.Dump();
            Config saved;
            std::wstring error;
            ASSERT_TRUE(LoadConfigFile(Data(L"config.json"), saved, error)) << ToUtf8(error);
            EXPECT_EQ(saved, ActiveConfig());
        }
        if (c.lastGoodSaved)
            EXPECT_EQ(File(L"config.json.lastgood"), File(L"config.json"));
        else
            EXPECT_EQ(File(L"config.json.lastgood"), lastGoodBefore);
        bool lastGoodLogged = false;
        for (const std::string& line : NewLogLines())
            lastGoodLogged |= line.find("Cannot save the last working configuration: ") != std::string::npos;
        // True in one case only, the one where a write fails and the change is accepted all the
        // same.
        EXPECT_EQ(lastGoodLogged, c.failing && !c.error);
    }
}

// The reply to a change waits for the file in force to be durable, not for
// the last working copy's move into place, which follows it: the copy is
// the older meanwhile, never the newer.
TEST_F(CommandsTest, TheReplyToAChangeComesBeforeTheLastWorkingCopysMove) {
    ASSERT_TRUE(Start());
    // The second round starts from a copy that a delayed move has put in place, so it shows that
    // the first delay leaves nothing pending.
    for (int n = 0; n < 2; ++n) {
        SCOPED_TRACE(n);
        const std::string lastGoodBefore = File(L"config.json.lastgood");
        // Stops the move onto the last working copy until ReleaseMoves, which makes the moment
        // between the reply and the move long enough to look at.
        winsim::files::HoldMoves(L"\\config.json.lastgood");
        winsim::files::ListFlushes();
        Json request = Json::MakeObject();
        request["cmd"] = Json("set_config");
        request["config"] = ConfigToJson(WithApp(L"C:\\Apps\\later" + std::to_wstring(n) + L".exe"));
        TestPipeClient client;
        ASSERT_TRUE(client.Open());
        // On another thread, because the request would not return while the move is held if the
        // reply did wait for it.
        auto asked = std::async(std::launch::async, [&] { return client.Ask(request.Dump()); });
        // Kept as a value and checked only after ReleaseMoves. A failing ASSERT here would leave
        // the test with the move held, and the future of std::async waits for its task when it is
        // destroyed.
        const bool replied = asked.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        const bool moveWaits = winsim::files::HeldMoves() == 1;
        const std::string lastGoodAtReply = File(L"config.json.lastgood");
        // Taken before the release, so it lists what was durable when the reply came and nothing
        // that the move may add.
        std::vector<std::wstring> flushed = winsim::files::FlushesListed();
        winsim::files::ReleaseMoves();
        Json reply;
        ASSERT_TRUE(Json::Parse(asked.get(), reply));
        EXPECT_TRUE(replied) << "the reply waited for the last working copy's move";
        EXPECT_TRUE(moveWaits);
        EXPECT_TRUE(reply.Get("ok").AsBool()) << reply.Dump();
        EXPECT_EQ(lastGoodAtReply, lastGoodBefore);
        Config saved;
        std::wstring error;
        ASSERT_TRUE(LoadConfigFile(Data(L"config.json"), saved, error)) << ToUtf8(error);
        EXPECT_EQ(saved, ActiveConfig());
        for (std::wstring& path : flushed) path = path.substr(path.find_last_of(L'\\') + 1);
        std::sort(flushed.begin(), flushed.end());
        // Repeats are not removed here, unlike in the test above, so each name has to be flushed
        // exactly once.
        EXPECT_EQ(flushed, (std::vector<std::wstring>{L"config.json", L"config.json.lastgood.tmp", L"config.json.tmp"}));
        // The connection's next reply comes once the move is made.
        ASSERT_FALSE(client.Ask(R"({"cmd":"status"})").empty());
        EXPECT_EQ(File(L"config.json.lastgood"), File(L"config.json"));
        EXPECT_FALSE(Exists(Data(L"config.json.lastgood.tmp")));
    }
}

TEST_F(CommandsTest, SaveThatFailsPutsThePreviousFiltersBack) {
    ASSERT_TRUE(Start());
    ASSERT_TRUE(SetConfigRequest(WithApp(L"C:\\Apps\\first.exe")).Get("ok").AsBool());
    const std::string before = File(L"config.json");
    const size_t filters = FilterCount();
    // Makes only the last step fail: a read-only config.json cannot be replaced, while the test
    // write and the backup, which use other names, still succeed.
    ASSERT_TRUE(SetFileAttributesW(Data(L"config.json").c_str(), FILE_ATTRIBUTE_READONLY));
    winsim::FreezeClock(true);
    // One second further on a stopped clock. Backups are named to the second, so without this step
    // the second backup could take the first one's name and the count below would be 1 instead of
    // 2.
    winsim::AdvanceClock(1000);

    Json reply = SetConfigRequest(WithApp(kApp));
    EXPECT_EQ(reply.Get("error").stringValue.rfind("The configuration could not be saved, so the change was undone: ", 0),
              0u)
        << reply.Dump();
    EXPECT_TRUE(Logged("Saving the configuration failed ("));
    EXPECT_TRUE(Logged(") - restoring the previous filters"));
    EXPECT_FALSE(Logged("Restoring the previous filters failed"));
    EXPECT_TRUE(Blocked(kApp));
    // The filters put back are those of the change before, not those of a fresh start, which would
    // block this program.
    EXPECT_FALSE(Blocked(L"C:\\Apps\\first.exe"));
    EXPECT_EQ(FilterCount(), filters);
    ASSERT_EQ(ActiveConfig().apps.size(), 1u);
    EXPECT_EQ(ActiveConfig().apps[0].path, L"C:\\Apps\\first.exe");
    EXPECT_EQ(File(L"config.json"), before);
    // The copy of the file that was to be replaced is kept.
    const auto backups = Backups();
    ASSERT_EQ(backups.size(), 2u);
    // The backup is made before the save, so it stays even though the save failed. At index 1 it
    // is the newer of the two.
    EXPECT_EQ(File(L"backups\\" + backups[1]), before);
}

TEST_F(CommandsTest, FullDiskAtTheSaveUndoesTheChange) {
    ASSERT_TRUE(Start());
    const std::string before = File(L"config.json");
    // Matches the temporary file of config.json and not the test write, so the new filters are
    // already in force when the disk runs full. 112 is 0x70, the code in the expected error.
    winsim::files::FailWrites(L"\\config.json.tmp", 112);
    Json reply = SetConfigRequest(WithApp(kApp));
    EXPECT_EQ(reply.Get("error").stringValue,
              "The configuration could not be saved, so the change was undone: cannot write "
              "C:\\ProgramData\\Brackmoor\\config.json.tmp: 0x00000070 - There is not enough space on the disk.")
        << reply.Dump();
    EXPECT_TRUE(Blocked(kApp));
    EXPECT_TRUE(ActiveConfig().apps.empty());
    EXPECT_EQ(File(L"config.json"), before);
    // The user interface must not hear of a change that was undone, whatever other events were
    // sent.
    for (const std::string& event : Events()) EXPECT_EQ(event.find("config_changed"), std::string::npos);
}

TEST_F(CommandsTest, ElevenChangesKeepTenBackupsAndOneSecondKeepsOne) {
    ASSERT_TRUE(Start());
    winsim::FreezeClock(true);
    std::vector<std::wstring> seen;
    for (int i = 0; i < 11; ++i) {
        // Moves the stopped clock on by one second, which gives each change a backup name of its
        // own.
        winsim::AdvanceClock(1000);
        Config c = WithApp(L"C:\\Apps\\app" + std::to_wstring(i) + L".exe");
        ASSERT_TRUE(SetConfigRequest(c).Get("ok").AsBool());
        const auto names = Backups();
        if (i < 10) {
            EXPECT_EQ(names.size(), static_cast<size_t>(i + 1));
        }
        // Remembers the newest name after each change, to tell below which backup was dropped.
        seen.push_back(names.back());
    }
    const auto names = Backups();
    ASSERT_EQ(names.size(), 10u);
    // The eleventh backup pushed out the oldest, seen[0], so the ten that remain run from seen[1]
    // to seen[10].
    EXPECT_EQ(names.front(), seen[1]);
    EXPECT_EQ(names.back(), seen[10]);

    // A second change within the same second replaces that second's copy.
    ASSERT_TRUE(SetConfigRequest(WithApp(kApp)).Get("ok").AsBool());
    // The clock has not moved since the last change, so the new backup gets the same name: the
    // list stays as it is and no older backup is pushed out.
    EXPECT_EQ(Backups(), names);
}

TEST_F(CommandsTest, ProtectionOffIsLoggedBeforeTheUpdateLine) {
    ASSERT_TRUE(Start());
    NewLogLines();
    Config off;
    off.enabled = false;
    ASSERT_TRUE(SetConfigRequest(off).Get("ok").AsBool());
    const auto lines = NewLogLines();
    ASSERT_GE(lines.size(), 2u);
    // The change of protection is the last line but one and the summary the last, so neither may
    // be followed by another line of the same change.
    EXPECT_EQ(lines[lines.size() - 2], "Protection turned OFF");
    EXPECT_EQ(lines.back().rfind("Configuration updated: 0 apps, ", 0), 0u) << lines.back();
}

TEST_F(CommandsTest, AcceptedChangeEndsTheStrictFallback) {
    ASSERT_TRUE(Start());
    {
        // Sets the state by hand, as if the start had found a damaged configuration, under the
        // lock that guards it.
        std::lock_guard<std::recursive_mutex> lock(ConfigLock());
        Fallback() = L"strict";
        FallbackCause() = L"corrupt";
    }
    Json status = Command(R"({"cmd":"status"})");
    EXPECT_EQ(status.Get("fallback").stringValue, "strict");
    Json reply = SetConfigRequest(WithApp(kApp));
    EXPECT_TRUE(reply.Get("ok").AsBool());
    // The reply to an accepted change is the status, which leaves these members out when no
    // fallback is in force.
    EXPECT_FALSE(reply.Has("fallback"));
    EXPECT_FALSE(reply.Has("fallback_cause"));
    Config lastGood;
    std::wstring error;
    ASSERT_TRUE(LoadConfigFile(Data(L"config.json.lastgood"), lastGood, error));
    // The last working copy is not written while the strict fallback lasts. Finding the new entry
    // in it shows that the fallback was ended before the save, not after it.
    EXPECT_EQ(lastGood.apps.size(), 1u);
}

TEST_F(CommandsTest, ModulesOfTheRequestGiveWayToTheActiveOnes) {
    ASSERT_TRUE(Start());
    ModuleEntry module;
    module.id = L"lan-messages";
    module.enabled = true;
    {
        std::lock_guard<std::recursive_mutex> lock(ConfigLock());
        // Written straight into the configuration, since set_module would refuse a module whose
        // file is not installed.
        ActiveConfig().modules = {module};
    }
    Config wanted = WithApp(kApp);
    ModuleEntry other;
    other.id = L"other";
    wanted.modules = {other};
    ASSERT_TRUE(SetConfigRequest(wanted).Get("ok").AsBool());
    // The request's module list is dropped, neither merged nor refused, while its applications are
    // taken over.
    ASSERT_EQ(ActiveConfig().modules.size(), 1u);
    EXPECT_EQ(ActiveConfig().modules[0].id, L"lan-messages");
    EXPECT_EQ(ActiveConfig().apps.size(), 1u);
}

TEST_F(CommandsTest, StatusMembersInOrder) {
    ASSERT_TRUE(Start());
    // The user interface gets these members in a fixed order. Those about a fallback come between
    // the two lists, and only as far as they apply.
    const std::vector<std::string> always = {"ok",       "version",     "build",        "enabled",       "filters",
                                             "boot_filter", "last_error", "blocklists", "blocklists_busy", "update"};
    const std::vector<std::string> tail = {"net_events", "net_drops", "warnings", "changed_apps", "modules_running"};
    // fallback_from appears only when there is a source to name. fallback_cause comes with any
    // fallback, even with the empty cause that the loop sets.
    struct Case {
        const wchar_t* fallback;
        const wchar_t* from;
        std::vector<std::string> middle;
    } cases[] = {
        {L"", L"", {}},
        {L"strict", L"", {"fallback", "fallback_cause"}},
        {L"restored", L"2026-01-02 03:04:05", {"fallback", "fallback_cause", "fallback_from"}},
    };
    for (const Case& c : cases) {
        {
            std::lock_guard<std::recursive_mutex> lock(ConfigLock());
            Fallback() = c.fallback;
            FallbackFrom() = c.from;
            FallbackCause().clear();
        }
        std::vector<std::string> expected = always;
        expected.insert(expected.end(), c.middle.begin(), c.middle.end());
        expected.insert(expected.end(), tail.begin(), tail.end());
        Json status = Command(R"({"cmd":"status"})");
        // Compares names and order in one step, so a member added, lost or moved makes this fail.
        EXPECT_EQ(status.keys, expected);
        EXPECT_EQ(status.Get("version").stringValue, "1.2.2");
        EXPECT_EQ(status.Get("build").stringValue, "48");
        EXPECT_TRUE(status.Get("filters").IsInteger());
        EXPECT_TRUE(status.Get("modules_running").IsInteger());
        EXPECT_EQ(status.Get("blocklists").kind, static_cast<uint32_t>(Json::Array));
        EXPECT_EQ(status.Get("update").Get("state").stringValue, "idle");
    }
}

TEST_F(CommandsTest, CommandRepliesAndTheirMembers) {
    ASSERT_TRUE(Start());
    PutFile(kApp, "program");
    // One variable leads to a local folder and the other to a network share, because file_info
    // judges a path after expansion. The refusal still quotes the path as it was sent.
    SetEnvironmentVariableW(L"APPS", L"C:\\Apps");
    SetEnvironmentVariableW(L"REMOTE", L"\\\\server\\share");
    // Replies are compared as whole text, so the order of their members counts. Command names are
    // matched exactly, upper and lower case included, and a name that is missing or not a string
    // is treated as empty.
    struct Case {
        const char* request;
        const char* reply;  // whole compact reply
    } cases[] = {
        {R"({"cmd":"STATUS"})", R"({"ok":false,"error":"unknown command: STATUS"})"},
        {R"({"cmd":5})", R"({"ok":false,"error":"unknown command: "})"},
        {R"({})", R"({"ok":false,"error":"unknown command: "})"},
        {R"({"cmd":"set_module","id":"lan-messages","enabled":true})",
         R"({"ok":false,"error":"The module cannot be turned on: the module file is missing"})"},
        {R"({"cmd":"set_module","id":"no-such-module","enabled":true})",
         R"({"ok":false,"error":"unknown module: no-such-module"})"},
        {R"({"cmd":"update_blocklists"})", R"({"ok":true})"},
        // Before the check: while a check runs, an installation is refused
        // as busy instead.
        {R"({"cmd":"install_update"})", R"({"ok":false,"error":"no update is available"})"},
        {R"({"cmd":"check_update"})", R"({"ok":true})"},
        {R"({"cmd":"clear_allowed"})", R"({"ok":true})"},
        {R"({"cmd":"clear_log"})", R"({"ok":true})"},
        {R"({"cmd":"get_log"})", R"({"ok":true,"events":[]})"},
        {R"({"cmd":"get_allowed"})", R"({"ok":true,"enabled":false,"tracked_rules":[],"connections":[]})"},
        {R"({"cmd":"file_info"})", R"({"ok":false,"error":"missing path"})"},
        {R"({"cmd":"file_info","path":7})", R"({"ok":false,"error":"missing path"})"},
        {R"({"cmd":"file_info","path":"service:NoSuchService"})",
         R"({"ok":true,"exists":false,"signed":false,"signer":""})"},
        {R"({"cmd":"file_info","path":"C:\\Apps\\mail.exe"})",
         R"({"ok":true,"exists":true,"signed":false,"signer":""})"},
        {R"({"cmd":"file_info","path":"C:\\Apps\\none.exe"})",
         R"({"ok":true,"exists":false,"signed":false,"signer":""})"},
        {R"({"cmd":"file_info","path":"\\\\server\\share\\a.exe"})",
         R"({"ok":false,"error":"not a local file: \\\\server\\share\\a.exe"})"},
        {R"({"cmd":"file_info","path":"\\\\?\\UNC\\server\\share\\a.exe"})",
         R"({"ok":false,"error":"not a local file: \\\\?\\UNC\\server\\share\\a.exe"})"},
        {R"({"cmd":"file_info","path":"\\\\.\\pipe\\Brackmoor"})",
         R"({"ok":false,"error":"not a local file: \\\\.\\pipe\\Brackmoor"})"},
        {R"({"cmd":"file_info","path":"\\Device\\HarddiskVolume1\\a.exe"})",
         R"({"ok":true,"exists":false,"signed":false,"signer":""})"},
        {R"({"cmd":"file_info","path":"//server/share/a.exe"})",
         R"({"ok":false,"error":"not a local file: //server/share/a.exe"})"},
        {R"({"cmd":"file_info","path":"\\\\?\\C:\\Apps\\mail.exe"})",
         R"({"ok":false,"error":"not a local file: \\\\?\\C:\\Apps\\mail.exe"})"},
        {R"({"cmd":"file_info","path":"\\??\\C:\\Apps\\mail.exe"})",
         R"({"ok":false,"error":"not a local file: \\??\\C:\\Apps\\mail.exe"})"},
        {R"({"cmd":"file_info","path":"%REMOTE%\\a.exe"})",
         R"({"ok":false,"error":"not a local file: %REMOTE%\\a.exe"})"},
        // Whatever could still be a file of this computer is answered, as
        // the lookup finds it or not.
        {R"({"cmd":"file_info","path":"mail.exe"})", R"({"ok":true,"exists":false,"signed":false,"signer":""})"},
        {R"({"cmd":"file_info","path":"service:"})", R"({"ok":true,"exists":false,"signed":false,"signer":""})"},
        {R"({"cmd":"file_info","path":"service:  "})", R"({"ok":true,"exists":false,"signed":false,"signer":""})"},
        {R"({"cmd":"file_info","path":"   "})", R"({"ok":true,"exists":false,"signed":false,"signer":""})"},
        {R"({"cmd":"file_info","path":"%NO_SUCH_VARIABLE%\\mail.exe"})",
         R"({"ok":true,"exists":false,"signed":false,"signer":""})"},
        {R"({"cmd":"file_info","path":"C:\\Apps\\%NO_SUCH_VARIABLE%.exe"})",
         R"({"ok":true,"exists":false,"signed":false,"signer":""})"},
        {R"({"cmd":"file_info","path":"%APPS%\\mail.exe"})", R"({"ok":true,"exists":true,"signed":false,"signer":""})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        EXPECT_EQ(Command(c.request).Dump(), c.reply);
    }
    // The built-in module is listed even when its file is not installed.
    const Json modules = Command(R"({"cmd":"get_modules"})");
    EXPECT_TRUE(modules.Get("ok").AsBool());
    ASSERT_EQ(modules.Get("modules").Size(), 1u);
    EXPECT_EQ(modules.Get("modules").At(0).Get("id").stringValue, "lan-messages");
    EXPECT_FALSE(modules.Get("modules").At(0).Get("installed").AsBool());
    EXPECT_EQ(modules.Get("modules").At(0).Get("problem").stringValue, "the module file is missing");
    // The kernel has a file of its own.
    EXPECT_TRUE(Command(R"({"cmd":"file_info","path":"System"})").Get("ok").AsBool());
    // A mapped network drive is not local either.
    ASSERT_TRUE(winsim::MapNetworkDrive(L'N', L"\\\\server\\share"));
    EXPECT_EQ(Command(R"({"cmd":"file_info","path":"N:\\a.exe"})").Get("error").stringValue,
              "not a local file: N:\\a.exe");
    // Variables belong to the process and not to the test, so they are removed for the tests that
    // follow.
    SetEnvironmentVariableW(L"APPS", nullptr);
    SetEnvironmentVariableW(L"REMOTE", nullptr);
}

TEST_F(CommandsTest, CommandsPassTheirMembersToTheOtherParts) {
    ASSERT_TRUE(Start());
    DWORD session = 0;
    // A value that the command would not pass by itself, so an empty string below proves that the
    // function was called.
    std::wstring language = L"unset";
    Seams().StartUpdateInstall = [&](DWORD s, const std::wstring& lang, HANDLE, std::wstring&) {
        session = s;
        language = lang;
        return true;
    };
    // A member of the wrong type counts as missing and does not refuse the command: the language
    // becomes empty, and the absent session is passed on as 0xFFFFFFFF.
    EXPECT_EQ(Command(R"({"cmd":"install_update","lang":3})").Dump(), R"({"ok":true})");
    EXPECT_EQ(session, 0xFFFFFFFFu);
    EXPECT_EQ(language, L"");
    EXPECT_EQ(Command(R"({"cmd":"install_update","session":2,"lang":"de"})").Dump(), R"({"ok":true})");
    EXPECT_EQ(session, 2u);
    EXPECT_EQ(language, L"de");

    bool manualCheck = false;
    // Only the flag is of interest: a check asked for by command is marked as manual.
    Seams().UpdateTick = [&](const Config&, bool manual) { manualCheck = manual; };
    Command(R"({"cmd":"check_update"})");
    EXPECT_TRUE(manualCheck);

    // A removal turns the module off whatever "enabled" was sent as.
    int supervised = 0;
    Seams().SuperviseModules = [&](const Config&) { ++supervised; };
    // Does for a removal no more than empty the module list and reports success, so the log line
    // and the call to SuperviseModules checked below come from the command and not from here.
    Seams().SetModule = [](Config& config, const std::wstring& id, bool, const std::wstring&, std::wstring&,
                           bool remove) {
        if (remove) config.modules.clear();
        (void)id;
        return true;
    };
    NewLogLines();
    // "enabled" is a string here and not a boolean, and the removal still succeeds and is logged
    // as OFF.
    EXPECT_TRUE(Command(R"({"cmd":"set_module","id":"lan-messages","remove":true,"enabled":"yes"})").Get("ok").AsBool());
    EXPECT_TRUE(Logged("Module lan-messages turned OFF"));
    EXPECT_EQ(supervised, 1);
}

TEST_F(CommandsTest, LogAndAllowedConnectionsAreReadAndCleared) {
    ASSERT_TRUE(Start());
    BlockedEvent event;
    event.app = L"C:\\Apps\\x.exe";
    event.remote_addr = L"203.0.113.9";
    // Puts the event into the log directly, without a blocked connection, so the count of 1 is
    // this event alone.
    RecordBlockedEvent(event);
    EXPECT_EQ(Command(R"({"cmd":"get_log"})").Get("events").Size(), 1u);
    EXPECT_EQ(Command(R"({"cmd":"clear_log"})").Dump(), R"({"ok":true})");
    EXPECT_EQ(Command(R"({"cmd":"get_log"})").Get("events").Size(), 0u);

    {
        std::lock_guard<std::recursive_mutex> lock(ConfigLock());
        // Switched on in memory only; get_allowed reports this setting as "enabled".
        ActiveConfig().log_allowed = true;
    }
    {
        // The tracking state has a lock of its own. The braces release it before the command runs
        // on this same thread, as a std::mutex cannot be taken twice by one thread.
        std::lock_guard<std::mutex> lock(TrackLock());
        AllowedConn connection;
        connection.app = L"C:\\Apps\\y.exe";
        AllowedConns()[L"key"] = connection;
        Tracking().TrackedRules = {L"Web"};
    }
    Json allowed = Command(R"({"cmd":"get_allowed"})");
    EXPECT_TRUE(allowed.Get("enabled").AsBool());
    EXPECT_EQ(allowed.Get("tracked_rules").Dump(), R"(["Web"])");
    EXPECT_EQ(allowed.Get("connections").Size(), 1u);
    EXPECT_EQ(Command(R"({"cmd":"clear_allowed"})").Dump(), R"({"ok":true})");
    EXPECT_EQ(Command(R"({"cmd":"get_allowed"})").Get("connections").Size(), 0u);
    std::lock_guard<std::mutex> lock(TrackLock());
    // Put in by hand, and outliving the test unless it is taken out here.
    Tracking().TrackedRules.clear();
}

TEST_F(CommandsTest, EveryCommandIsRefusedWhileTheServiceStops) {
    ASSERT_TRUE(Start());
    // Set by hand while the service still runs. The unknown command gets the same answer as the
    // known ones, so the check comes before the command's name is looked at.
    ServiceStopping = true;
    for (const char* request : {R"({"cmd":"status"})", R"({"cmd":"clear_log"})", R"({"cmd":"nonsense"})"})
        EXPECT_EQ(Command(request).Dump(), R"({"ok":false,"error":"the service is stopping"})");
    // The flag is shared by the whole process, so it is lowered again before the teardown and the
    // next test.
    ServiceStopping = false;
}

}  // namespace
