// The service's status: every member read by its rule, the update states
// that count as busy, and a reply that fails leaving the last status alone.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "shared/text.h"
#include "ui/app/status.h"
#include "ui/app/tests/support/fake_service.h"

namespace {

ServiceStatus Read(const std::string& text) {
    Json j;
    EXPECT_TRUE(Json::Parse(text, j)) << text;
    return StatusFromJson(j);
}

TEST(StatusReply, AReplyWithNothingElseGivesTheInitialStatus) {
    const ServiceStatus s = Read(R"({"ok":true})");
    EXPECT_TRUE(s.version.empty() && s.build.empty() && s.last_error.empty() && s.fallback.empty());
    EXPECT_EQ(s.filters, 0);
    EXPECT_FALSE(s.enabled || s.boot_filter || s.blocklists_busy || s.hasUpdate);
    EXPECT_TRUE(s.warnings.empty() && s.changed_apps.empty() && s.blocklists.empty());
    EXPECT_TRUE(s.update.auto_);
    EXPECT_FALSE(s.update.hasLatest);
}

TEST(StatusReply, EveryMemberAsTheServiceSendsIt) {
    const ServiceStatus s = Read(R"({"ok":true,"version":"1.2.2","build":"1202","enabled":true,"filters":57,
        "boot_filter":true,"last_error":"","fallback":"block-all","fallback_cause":"engine failed",
        "fallback_from":"config.json","warnings":["w1"],"changed_apps":["C:\\Apps\\a.exe"],
        "blocklists":[{"id":"drop","entries":1234,"updated":133500000000000000,"source":"cache","error":""},
                      {"id":"own","entries":0,"updated":0,"source":"","error":"download failed"}],
        "blocklists_busy":true,"net_events":99,"modules_running":1,
        "update":{"state":"available","auto":false,"channel":"stable","last_check":133400000000000000,
                  "error":"x","progress":40,
                  "latest":{"version":"1.3.0","build":1300,"date":"2025-01-02","size":5000000,
                            "notes_sk":"Opravy","notes_en":"Fixes"},
                  "last_install":{"version":"1.2.1","result":"ok","detail":"","time":133300000000000000}}})");
    EXPECT_EQ(s.version, L"1.2.2");
    EXPECT_EQ(s.build, L"1202");
    EXPECT_TRUE(s.enabled && s.boot_filter && s.blocklists_busy && s.hasUpdate);
    EXPECT_EQ(s.filters, 57);
    EXPECT_EQ(s.fallback, L"block-all");
    EXPECT_EQ(s.fallback_cause, L"engine failed");
    EXPECT_EQ(s.fallback_from, L"config.json");
    EXPECT_EQ(s.warnings, std::vector<std::wstring>{L"w1"});
    EXPECT_EQ(s.changed_apps, std::vector<std::wstring>{L"C:\\Apps\\a.exe"});
    ASSERT_EQ(s.blocklists.size(), 2u);
    EXPECT_EQ(s.blocklists[0].id, L"drop");
    EXPECT_EQ(s.blocklists[0].entries, 1234);
    EXPECT_EQ(s.blocklists[0].updated, 133500000000000000);
    EXPECT_EQ(s.blocklists[0].source, L"cache");
    EXPECT_EQ(s.blocklists[1].error, L"download failed");
    const UpdateInfo& u = s.update;
    EXPECT_EQ(u.state, L"available");
    EXPECT_FALSE(u.auto_);
    EXPECT_EQ(u.channel, L"stable");
    EXPECT_EQ(u.last_check, 133400000000000000);
    EXPECT_EQ(u.error, L"x");
    EXPECT_EQ(u.progress, 40);
    EXPECT_TRUE(u.hasLatest);
    EXPECT_EQ(u.latest.version, L"1.3.0");
    EXPECT_EQ(u.latest.build, 1300);
    EXPECT_EQ(u.latest.date, L"2025-01-02");
    EXPECT_EQ(u.latest.size, 5000000);
    EXPECT_EQ(u.latest.notes_sk, L"Opravy");
    EXPECT_EQ(u.latest.notes_en, L"Fixes");
    EXPECT_EQ(u.last_install.version, L"1.2.1");
    EXPECT_EQ(u.last_install.result, L"ok");
    EXPECT_EQ(u.last_install.time, 133300000000000000);
}

// Members of the wrong kind read as missing; numbers a field cannot hold or
// mean are ignored; lists keep their order, an element of another kind
// giving an empty text.
TEST(StatusReply, MembersOfTheWrongKindOrSize) {
    struct Case {
        const char* name;
        const char* json;
        bool (*check)(const ServiceStatus&);
    };
    const Case cases[] = {
        {"filters 12.7", R"({"filters":12.7})", [](const ServiceStatus& s) { return s.filters == 12; }},
        {"filters as text", R"({"filters":"12"})", [](const ServiceStatus& s) { return s.filters == 0; }},
        {"filters negative", R"({"filters":-5})", [](const ServiceStatus& s) { return s.filters == 0; }},
        {"filters beyond its field", R"({"filters":4294967297})",
         [](const ServiceStatus& s) { return s.filters == 0; }},
        {"filters at its field's end", R"({"filters":2147483647})",
         [](const ServiceStatus& s) { return s.filters == INT_MAX; }},
        {"enabled 1", R"({"enabled":1,"boot_filter":"true","blocklists_busy":null})",
         [](const ServiceStatus& s) { return !s.enabled && !s.boot_filter && !s.blocklists_busy; }},
        {"warnings of mixed kinds", R"({"warnings":["a",5,"b"]})",
         [](const ServiceStatus& s) { return s.warnings == std::vector<std::wstring>{L"a", L"", L"b"}; }},
        {"warnings as one text", R"({"warnings":"a","changed_apps":{"x":"y"}})",
         [](const ServiceStatus& s) { return s.warnings.empty() && s.changed_apps.empty(); }},
        {"version as a number", R"({"version":122,"build":1202})",
         [](const ServiceStatus& s) { return s.version.empty() && s.build.empty(); }},
        {"update idle", R"({"update":{"state":"idle"}})",
         [](const ServiceStatus& s) { return s.hasUpdate && !s.update.hasLatest && s.update.auto_; }},
        {"update auto 0", R"({"update":{"auto":0}})", [](const ServiceStatus& s) { return s.update.auto_; }},
        {"update auto false", R"({"update":{"auto":false}})",
         [](const ServiceStatus& s) { return !s.update.auto_; }},
        {"update not an object", R"({"update":["available"]})",
         [](const ServiceStatus& s) { return !s.hasUpdate && s.update.state.empty() && s.update.auto_; }},
        {"latest not an object", R"({"update":{"latest":"1.3.0","last_install":7}})",
         [](const ServiceStatus& s) { return s.hasUpdate && !s.update.hasLatest && s.update.latest.version.empty(); }},
        {"latest with negative size", R"({"update":{"latest":{"size":-1,"build":"1300"}}})",
         [](const ServiceStatus& s) { return s.update.hasLatest && s.update.latest.size == 0 && s.update.latest.build == 0; }},
        {"a blocklist that is not an object", R"({"blocklists":[5,{"id":"drop","entries":-3}]})",
         [](const ServiceStatus& s) {
             return s.blocklists.size() == 2 && s.blocklists[0].id.empty() && s.blocklists[1].id == L"drop" &&
                    s.blocklists[1].entries == 0;
         }},
    };
    for (const Case& c : cases) EXPECT_TRUE(c.check(Read(c.json))) << c.name;
}

TEST(StatusReply, ListsAndTextsAreBounded) {
    std::string warnings = R"({"warnings":[)";
    for (int i = 0; i < 10000; ++i) warnings += (i ? ",\"w" : "\"w") + std::to_string(i) + "\"";
    warnings += R"(],"version":")" + std::string(5u << 20, 'v') + R"("})";
    const ServiceStatus s = Read(warnings);
    EXPECT_EQ(s.warnings.size(), 4096u);
    EXPECT_EQ(s.warnings.back(), L"w4095") << "the first ones, in order";
    EXPECT_EQ(Utf16Length(s.version), 32767u);
}

TEST(StatusReply, OnlyTheRunningUpdateStatesAreBusy) {
    const struct {
        const wchar_t* state;
        bool busy;
    } cases[] = {{L"checking", true},  {L"downloading", true}, {L"verifying", true}, {L"installing", true},
                 {L"available", false}, {L"error", false},      {L"idle", false},     {L"", false},
                 {L"Checking", false},  {L"checking ", false}};
    for (const auto& c : cases) EXPECT_EQ(IsUpdateBusy(c.state), c.busy) << ToUtf8(c.state);
}

class StatusRequests : public MirrorTest {};

// A status that fails, is not delivered or says "ok" other than true leaves
// the last one as it was.
TEST_F(StatusRequests, AFailedStatusChangesNothing) {
    StartWithService();
    ASSERT_TRUE(UntilMirrored());
    EXPECT_EQ(app_->view.status.version, L"1.2.2");
    EXPECT_EQ(app_->view.status.filters, 42);
    EXPECT_TRUE(app_->view.status.enabled);

    for (const char* reply : {R"({"ok":false,"error":"the service is stopping"})", R"({"ok":"true","filters":1})",
                              "not json", R"([{"ok":true}])"}) {
        SCOPED_TRACE(reply);
        service_->Answer("status", reply);
        app_->RequestStatus();
        ASSERT_TRUE(Settle());
        EXPECT_TRUE(app_->view.statusKnown);
        EXPECT_EQ(app_->view.status.filters, 42);
    }
    service_->Answer("status", R"({"ok":true,"filters":7})");
    app_->RequestStatus();
    ASSERT_TRUE(Settle());
    EXPECT_EQ(app_->view.status.filters, 7);
    EXPECT_TRUE(app_->view.status.version.empty()) << "replaced whole, not merged";
}

// The tick asks the service itself: every 10 s, and every second while the
// service says its update runs.
TEST_F(StatusRequests, TheTickAsksAtThePaceTheStatusSets) {
    StartWithService();
    ASSERT_TRUE(UntilMirrored());
    service_->Forget();
    Advance(9000);
    ASSERT_TRUE(Settle());
    EXPECT_EQ(service_->Count("status"), 0u);
    Advance(1000);
    ASSERT_TRUE(Until([&] { return service_->Count("status") == 1; }));

    service_->Answer("status", R"({"ok":true,"update":{"state":"installing","progress":30}})");
    Advance(10000);
    ASSERT_TRUE(Until([&] { return app_->view.status.update.state == L"installing"; }));
    const size_t asked = service_->Count("status");
    for (int second = 1; second <= 3; ++second) {
        Advance(1000);
        ASSERT_TRUE(Until([&] { return service_->Count("status") == asked + second; }));
    }
    service_->Answer("status", R"({"ok":true,"update":{"state":"idle"}})");
    ASSERT_TRUE(Until([&] {
        Advance(1000);
        return app_->view.status.update.state == L"idle";
    }));
    ASSERT_TRUE(Settle());
    const size_t idle = service_->Count("status");
    Advance(5000);
    ASSERT_TRUE(Settle());
    EXPECT_EQ(service_->Count("status"), idle) << "back to every 10 s";
}

}  // namespace
