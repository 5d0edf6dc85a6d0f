// The service's two records in the App: the activity log replaced by each
// "get_log" reply, the allowed connections read on the request thread with
// the names of their packages, and the tick that asks for them while they
// are on screen.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/machine/sim_clock.h"
#include "platform/packages/sim_packages.h"
#include "shared/text.h"
#include "ui/app/logs.h"
#include "ui/app/tests/support/fake_service.h"

namespace {

std::string Events(int from, int to) {
    std::string text = R"({"ok":true,"events":[)";
    for (int i = from; i < to; ++i) {
        if (i > from) text += ",";
        text += R"({"time":)" + std::to_string(1000 + i) + R"(,"app":"C:\\Apps\\app)" + std::to_string(i) +
                R"(.exe","dir":"out","protocol":6,"remote_addr":"203.0.113.5","remote_port":443,"reason":"default"})";
    }
    return text + "]}";
}

class LogRequests : public MirrorTest {
protected:
    void SetUp() override {
        MirrorTest::SetUp();
        StartWithService();
        ASSERT_TRUE(UntilMirrored());
    }
    // Asks for the log with this reply; false when no reply came.
    bool LogWith(const std::string& reply) {
        service_->Answer("get_log", reply);
        app_->RequestLog();
        return Settle();
    }
    std::vector<std::wstring> Apps() const {
        std::vector<std::wstring> apps;
        for (const BlockedEvent& e : app_->view.log) apps.push_back(e.app);
        return apps;
    }
};

TEST_F(LogRequests, EachReplyReplacesTheLogWhole) {
    ASSERT_TRUE(LogWith(Events(0, 3)));
    EXPECT_EQ(Apps(), (std::vector<std::wstring>{L"C:\\Apps\\app0.exe", L"C:\\Apps\\app1.exe", L"C:\\Apps\\app2.exe"}));
    EXPECT_EQ(app_->view.log[2].time, 1002);
    EXPECT_EQ(app_->view.log[2].remote_port, 443);
    EXPECT_EQ(app_->view.log[2].count, 1);
    EXPECT_TRUE(app_->view.logLoaded);

    struct Case {
        const char* name;
        std::string reply;
        size_t size;   // of the log afterwards
        int counted;   // raise of blockedCounter
    } cases[] = {
        {"a failed reply keeps it", R"({"ok":false,"error":"the service is stopping"})", 3, 0},
        {"not JSON keeps it", "{", 3, 0},
        {"a shorter log", Events(10, 12), 2, 1},
        {"without events it empties", R"({"ok":true})", 0, 1},
        {"events not a list", R"({"ok":true,"events":{"a":{"app":"x"},"b":{}}})", 0, 1},
        {"a longer log", Events(20, 25), 5, 1},
        {"elements not objects", R"({"ok":true,"events":[1,"x",null]})", 3, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t counter = app_->view.blockedCounter;
        const std::vector<std::wstring> before = Apps();
        ASSERT_TRUE(LogWith(c.reply));
        EXPECT_EQ(app_->view.log.size(), c.size);
        EXPECT_EQ(app_->view.blockedCounter, counter + c.counted);
        if (!c.counted) EXPECT_EQ(Apps(), before);
    }
    // Records whose room was reused hold nothing of what was there before.
    ASSERT_TRUE(LogWith(Events(30, 32)));
    ASSERT_TRUE(LogWith(R"({"ok":true,"events":[{"app":"C:\\x.exe","count":3},{}]})"));
    EXPECT_EQ(app_->view.log[0].app, L"C:\\x.exe");
    EXPECT_EQ(app_->view.log[0].count, 3);
    EXPECT_EQ(app_->view.log[0].remote_addr, L"");
    EXPECT_EQ(app_->view.log[0].time, 0);
    EXPECT_EQ(app_->view.log[1].app, L"");
    EXPECT_EQ(app_->view.log[1].reason, L"");
}

// More than the log holds: the newest 2000, in their order.
TEST_F(LogRequests, ALongerLogKeepsItsNewest) {
    ASSERT_TRUE(LogWith(Events(0, 2500)));
    ASSERT_EQ(app_->view.log.size(), kLogLimit);
    EXPECT_EQ(app_->view.log.front().app, L"C:\\Apps\\app500.exe");
    EXPECT_EQ(app_->view.log.back().app, L"C:\\Apps\\app2499.exe");
}

class AllowedRequests : public LogRequests {
protected:
    bool AllowedWith(const std::string& reply) {
        service_->Answer("get_allowed", reply);
        app_->RequestAllowed();
        return Settle();
    }
};

TEST_F(AllowedRequests, ReadByTheirRulesInTheServicesOrder) {
    ASSERT_TRUE(AllowedWith(R"({"ok":true,"enabled":true,"tracked_rules":["x"],"connections":[
        {"app":"C:\\Apps\\b.exe","dir":"in","protocol":17,"remote_addr":"10.0.0.7","remote_port":53,
         "first":100,"last":200,"count":0,"rule":"DNS"},
        {"app":"C:\\Apps\\a.exe","dir":"IN","protocol":"6","remote_port":70000,"first":1.5,"count":12345678901},
        {"app":5,"package_sid":null,"dir":1,"count":-2}]})"));
    EXPECT_TRUE(app_->allowedLoaded);
    EXPECT_TRUE(app_->allowedLogging);
    EXPECT_FALSE(app_->allowedBusy);
    ASSERT_EQ(app_->allowed.size(), 3u);
    const AllowedConn& b = app_->allowed[0];
    EXPECT_EQ(b.app, L"C:\\Apps\\b.exe");
    EXPECT_EQ(b.direction, 1);
    EXPECT_EQ(b.protocol, 17);
    EXPECT_EQ(b.remote_addr, L"10.0.0.7");
    EXPECT_EQ(b.remote_port, 53);
    EXPECT_EQ(b.first, 100);
    EXPECT_EQ(b.last, 200);
    EXPECT_EQ(b.count, 0) << "no minimum, unlike blocked events";
    EXPECT_EQ(b.rule, L"DNS");
    const AllowedConn& a = app_->allowed[1];
    EXPECT_EQ(a.direction, 0) << "only \"in\" exactly is inbound";
    EXPECT_EQ(a.protocol, 0);
    EXPECT_EQ(a.remote_port, 0);
    EXPECT_EQ(a.first, 1);
    EXPECT_EQ(a.count, 12345678901);
    const AllowedConn& odd = app_->allowed[2];
    EXPECT_TRUE(odd.app.empty() && odd.package_sid.empty());
    EXPECT_EQ(odd.direction, 0);
    EXPECT_EQ(odd.count, 0);
}

TEST_F(AllowedRequests, EachGoodReplyReplacesTheListAFailedOneLeavesIt) {
    ASSERT_TRUE(AllowedWith(R"({"ok":true,"enabled":true,"connections":[{"app":"C:\\a.exe"}]})"));
    uint32_t revision = app_->allowedRevision;
    struct Case {
        const char* name;
        std::string reply;
        size_t size;
        bool logging, replaced;
    } cases[] = {
        {"refused", R"({"ok":false,"error":"x"})", 1, true, false},
        {"not JSON", "[", 1, true, false},
        {"recording, no connections", R"({"ok":true,"enabled":true})", 0, true, true},
        {"not recording", R"({"ok":true,"enabled":false,"connections":[]})", 0, false, true},
        {"enabled not a boolean", R"({"ok":true,"enabled":"yes","connections":[{},{}]})", 2, false, true},
        {"connections not a list", R"({"ok":true,"enabled":true,"connections":{"a":{}}})", 0, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(AllowedWith(c.reply));
        EXPECT_FALSE(app_->allowedBusy);
        EXPECT_TRUE(app_->allowedLoaded);
        EXPECT_EQ(app_->allowed.size(), c.size);
        EXPECT_EQ(app_->allowedLogging, c.logging);
        EXPECT_EQ(app_->allowedRevision, revision + (c.replaced ? 1 : 0));
        revision = app_->allowedRevision;
    }
}

// Asked only while connected and one at a time; a request not sent leaves
// the time of the last one.
TEST_F(AllowedRequests, OneRequestAtATimeAndOnlyWhileConnected) {
    service_->Hold("get_allowed");
    const uint64_t start = GetTickCount64();
    app_->RequestAllowed();
    EXPECT_TRUE(app_->allowedBusy);
    EXPECT_EQ(app_->allowedRequestTick, start);
    ASSERT_TRUE(Until([&] { return service_->Count("get_allowed") == 1; }));
    winsim::AdvanceClock(5000);
    app_->RequestAllowed();
    EXPECT_EQ(app_->allowedRequestTick, start);
    service_->Release();
    ASSERT_TRUE(Until([&] { return !app_->allowedBusy; }));
    ASSERT_TRUE(Settle());
    EXPECT_EQ(service_->Count("get_allowed"), 1u);

    Post(kStreamLost, ERROR_BROKEN_PIPE, L"connection to the service was lost");
    app_->RequestAllowed();
    EXPECT_FALSE(app_->allowedBusy);
    EXPECT_EQ(app_->allowedRequestTick, start);
    ASSERT_TRUE(Settle());
    EXPECT_EQ(service_->Count("get_allowed"), 1u);
}

// A package's connection is named by the package once its name is known; a
// package without one keeps the service's text, and is not asked again.
TEST_F(AllowedRequests, PackagesAreNamedAndLookedUpOncePerRun) {
    std::string error;
    ASSERT_TRUE(winsim::packages::AddAppContainerMapping(L"HKCU", L"contoso.notes_pub1", L"Notes", &error)) << error;
    const std::wstring known = winsim::packages::AppContainerSidOf(L"contoso.notes_pub1");
    const std::wstring unknown = winsim::packages::AppContainerSidOf(L"contoso.later_pub2");
    const std::string reply = ToUtf8(
        L"{\"ok\":true,\"enabled\":true,\"connections\":[{\"app\":\"C:\\\\Program Files\\\\WindowsApps\\\\n.exe\","
        L"\"package_sid\":\"" + known + L"\"},{\"app\":\"C:\\\\Other\\\\l.exe\",\"package_sid\":\"" + unknown +
        L"\"},{\"app\":\"C:\\\\Plain\\\\p.exe\"}]}");
    ASSERT_TRUE(AllowedWith(reply));
    ASSERT_EQ(app_->allowed.size(), 3u);
    EXPECT_EQ(app_->allowed[0].app, L"package:contoso.notes_pub1");
    EXPECT_EQ(app_->allowed[1].app, L"C:\\Other\\l.exe");
    EXPECT_EQ(app_->allowed[2].app, L"C:\\Plain\\p.exe");
    EXPECT_EQ(app_->packageNames.size(), 2u);
    EXPECT_EQ(app_->packageNames[unknown], L"");

    // Known from now on, but this run already asked.
    ASSERT_TRUE(winsim::packages::AddAppContainerMapping(L"HKCU", L"contoso.later_pub2", L"Later", &error)) << error;
    ASSERT_TRUE(AllowedWith(reply));
    EXPECT_EQ(app_->allowed[1].app, L"C:\\Other\\l.exe");
    EXPECT_EQ(app_->allowed[0].app, L"package:contoso.notes_pub1");
}

class AllowedPoll : public AllowedRequests {};

// While the allowed view is on screen (or a dialog asks until a time), the
// tick asks every 2.9 s, and only while the service records them.
TEST_F(AllowedPoll, TheTickAsksWhileTheListIsOnScreen) {
    struct Case {
        const char* name;
        uint32_t page, tab;
        uint64_t pollFor;  // from now, 0: no dialog asks
        bool logAllowed, minimised, hidden;
        bool polls;
    } cases[] = {
        {"the allowed view", kPageActivity, 1, 0, true, false, false, true},
        {"the blocked view", kPageActivity, 0, 0, true, false, false, false},
        {"another page", kPageRules, 1, 0, true, false, false, false},
        {"a dialog asks", kPageRules, 0, 60000, true, false, false, true},
        {"not recorded", kPageActivity, 1, 0, false, false, false, false},
        {"minimised", kPageActivity, 1, 0, true, true, false, false},
        {"hidden", kPageActivity, 1, 0, true, false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        app_->ShowMain();
        if (c.minimised) ShowWindow(app_->hwnd, SW_MINIMIZE);
        if (c.hidden) ShowWindow(app_->hwnd, SW_HIDE);
        app_->page = c.page;
        app_->logView.tab = c.tab;
        app_->allowedPollUntil = c.pollFor ? GetTickCount64() + c.pollFor : 0;
        app_->view.config.log_allowed = c.logAllowed;
        app_->allowedRequestTick = GetTickCount64();
        std::vector<uint64_t> asked;
        uint64_t seen = app_->allowedRequestTick;
        for (int i = 0; i < 20; ++i) {
            Advance(500);
            if (app_->allowedRequestTick != seen) asked.push_back(seen = app_->allowedRequestTick);
            ASSERT_TRUE(Until([&] { return !app_->allowedBusy; }));
        }
        if (!c.polls) {
            EXPECT_TRUE(asked.empty());
            continue;
        }
        ASSERT_GE(asked.size(), 2u);
        for (size_t i = 1; i < asked.size(); ++i) EXPECT_GE(asked[i] - asked[i - 1], 2900u);
        for (size_t i = 1; i < asked.size(); ++i) EXPECT_LE(asked[i] - asked[i - 1], 3500u);
    }
}

}  // namespace
