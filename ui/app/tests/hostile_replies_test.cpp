// Replies from a service process the elevated program does not control:
// members of the wrong kind, negative or huge numbers, texts of megabytes,
// lists of a hundred thousand elements. Each gives a clear state (a banner or
// an ignored member) with bounded memory, and the window goes on answering
// and drawing.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "shared/text.h"
#include "ui/app/logs.h"
#include "ui/app/reply_readers.h"
#include "ui/app/tests/support/fake_service.h"

namespace {

std::string Repeat(const std::string& item, size_t n) {
    std::string text;
    text.reserve(item.size() * n + n);
    for (size_t i = 0; i < n; ++i) {
        if (i) text += ',';
        text += item;
    }
    return text;
}

const std::string kMegaText = std::string(8u << 20, 'm');

class HostileReplies : public MirrorTest {};

TEST_F(HostileReplies, EachGivesAClearStateAndTheWindowGoesOn) {
    StartWithService();
    ASSERT_TRUE(UntilMirrored());
    struct Case {
        const char* name;
        const char* cmd;
        std::string reply;
        void (*ask)(App&);
        bool (*check)(const App&);
    };
    auto status = [](App& a) { a.RequestStatus(); };
    auto config = [](App& a) { a.RequestConfig(); };
    auto log = [](App& a) { a.RequestLog(); };
    auto allowed = [](App& a) { a.RequestAllowed(); };
    auto change = [](App& a) {
        Config c = a.view.config;
        c.log_allowed = !c.log_allowed;
        a.ApplyConfig(c, L"Saved.", nullptr);
    };
    const Case cases[] = {
        {"status: numbers of no meaning", "status",
         R"({"ok":true,"filters":-5,"blocklists":[{"id":"drop","entries":-1,"updated":"x"}],)"
         R"("update":{"latest":{"size":-9,"build":1e300},"progress":"50"}})",
         status,
         [](const App& a) {
             const ServiceStatus& s = a.view.status;
             return s.filters == 0 && s.blocklists.size() == 1 && s.blocklists[0].entries == 0 &&
                    s.update.latest.size == 0 && s.update.latest.build == 0 && s.update.progress == 0;
         }},
        {"status: a text of megabytes", "status", R"({"ok":true,"version":")" + kMegaText + R"("})", status,
         [](const App& a) { return Utf16Length(a.view.status.version) == kMaxServiceText; }},
        {"status: 100,000 warnings and lists", "status",
         R"({"ok":true,"warnings":[)" + Repeat(R"("w")", 100000) + R"(],"changed_apps":[)" +
             Repeat(R"("C:\\a.exe")", 100000) + R"(],"blocklists":[)" + Repeat(R"({"id":"x"})", 100000) + "]}",
         status,
         [](const App& a) {
             const ServiceStatus& s = a.view.status;
             return s.warnings.size() == kMaxStatusItems && s.changed_apps.size() == kMaxStatusItems &&
                    s.blocklists.size() == kMaxStatusItems;
         }},
        {"status: every member of the wrong kind", "status",
         R"({"ok":true,"version":1,"enabled":"yes","filters":[],"warnings":7,"update":"idle","blocklists":{}})",
         status,
         [](const App& a) {
             const ServiceStatus& s = a.view.status;
             return a.view.statusKnown && s.version.empty() && !s.enabled && s.filters == 0 && s.warnings.empty() &&
                    !s.hasUpdate && s.blocklists.empty();
         }},
        {"configuration not an object", "get_config", R"({"ok":true,"config":17})", config,
         [](const App& a) {
             return a.view.bannerVisible && a.view.bannerTitle == L"The service sent an invalid configuration." &&
                    a.view.haveConfig;
         }},
        {"configuration with a member of the wrong kind", "get_config",
         R"({"ok":true,"config":{"version":1,"enabled":"on"}})", config,
         [](const App& a) {
             return a.view.bannerVisible && a.view.bannerTitle == L"The service sent an invalid configuration.";
         }},
        {"configuration refused with megabytes of reason", "get_config",
         R"({"ok":false,"error":")" + kMegaText + R"("})", config,
         [](const App& a) {
             return a.view.bannerTitle == L"Could not read the configuration." &&
                    Utf16Length(a.view.bannerText) == kMaxBannerText && a.view.bannerText.back() == L'\u2026';
         }},
        {"log of 100,000 entries", "get_log",
         R"({"ok":true,"events":[)" + Repeat(R"({"app":"C:\\Apps\\a.exe","count":1e300,"local_port":-1})", 100000) +
             "]}",
         log,
         [](const App& a) {
             return a.view.log.size() == kLogLimit && a.view.log[0].count == INT32_MAX && a.view.log[0].local_port == 0;
         }},
        {"log entry with a text of megabytes", "get_log",
         R"({"ok":true,"events":[{"app":")" + kMegaText + R"(","rule":")" + kMegaText.substr(0, 1 << 20) + R"("}]})",
         log,
         [](const App& a) {
             return a.view.log.size() == 1 && Utf16Length(a.view.log[0].app) == kMaxServiceText &&
                    Utf16Length(a.view.log[0].rule) == kMaxServiceText;
         }},
        {"100,000 allowed connections", "get_allowed",
         R"({"ok":true,"enabled":true,"connections":[)" + Repeat(R"({"app":"C:\\a.exe","count":-4})", 100000) + "]}",
         allowed, [](const App& a) { return a.allowed.size() == kAllowedLimit && a.allowed[0].count == 0; }},
        {"a change accepted with 100,000 warnings", "set_config",
         R"({"ok":true,"warnings":[)" + Repeat("\"" + std::string(100, 'w') + "\"", 100000) + "]}", change,
         [](const App& a) {
             return a.view.bannerTitle == L"Applied with warnings:" &&
                    Utf16Length(a.view.bannerText) <= kMaxBannerText;
         }},
        {"a change refused with megabytes of reason", "set_config",
         R"({"ok":false,"error":")" + kMegaText + R"("})", change,
         [](const App& a) {
             return a.view.bannerTitle == L"The service rejected the change." &&
                    a.view.bannerText.size() < kMaxBannerText + 100;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service_->Answer(c.cmd, c.reply);
        app_->view.bannerVisible = false;
        c.ask(*app_);
        ASSERT_TRUE(Settle());
        ASSERT_TRUE(Until([&] { return !app_->view.applyBusy && !app_->allowedBusy; }));
        EXPECT_TRUE(c.check(*app_));
        EXPECT_EQ(app_->view.connState, kConnConnected);
        // A frame with whatever the reply left in view.
        InvalidateRect(app_->hwnd, nullptr, FALSE);
        UpdateWindow(app_->hwnd);
        // The service behaves again.
        service_->AnswerAsRunning();
    }
}

}  // namespace
