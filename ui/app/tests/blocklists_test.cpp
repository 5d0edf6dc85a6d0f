// A download of the lists asked for now, through a stand-in service whose
// statuses the test writes, on the machine's clock: the banner each outcome
// gives, the 90 s bound on a service that stays busy, the request refused,
// no list to update, and a status that was already on its way when the
// download was asked for, which cannot tell its outcome.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "ui/app/service_view.h"
#include "ui/foundation/lang.h"
#include "ui/app/tests/support/action_harness.h"

namespace {

const wchar_t kDrop[] = L"Malicious networks (Spamhaus DROP)";

class Blocklists : public ActionTest {
protected:
    void SetUp() override {
        ActionTest::SetUp();
        Config c = InitialConfigCopy();
        c.blocklists = {L"drop", L"mine"};
        StartWith(c);
        service_->Answer("status", [this](const Json&) {
            std::lock_guard<std::mutex> g(m_);
            return afterRequest_ && updateServed_ ? status_ : before_;
        });
        service_->Answer("update_blocklists", [this](const Json&) {
            std::lock_guard<std::mutex> g(m_);
            updateServed_ = true;
            return updateReply_;
        });
        app_->RequestStatus();
        ASSERT_TRUE(Settle());
        ASSERT_EQ(app_->view.status.blocklists.size(), 2u);
    }
    // The status from the download's request on.
    void Status(const std::string& lists, bool busy = false) {
        std::lock_guard<std::mutex> g(m_);
        status_ = std::string(R"({"ok":true,"enabled":true,"blocklists_busy":)") + (busy ? "true" : "false") +
                  R"(,"blocklists":)" + lists + "}";
    }
    void UpdateReply(const std::string& reply) {
        std::lock_guard<std::mutex> g(m_);
        updateReply_ = reply;
    }
    // The status of before the download, in the App too.
    void Reset() {
        {
            std::lock_guard<std::mutex> g(m_);
            updateServed_ = false;
        }
        app_->RequestStatus();
        ASSERT_TRUE(Settle());
        service_->Forget();
        app_->view.bannerVisible = false;
    }
    // Asks for the download and lets every reply in, the status that its
    // reply asks for too.
    void UpdateNow() {
        app_->UpdateBlocklistsNow();
        ASSERT_TRUE(Settle());
        ASSERT_TRUE(Settle());
    }
    void ExpectBanner(uint32_t kind, const std::wstring& title, const std::wstring& text, bool autoHide) {
        EXPECT_TRUE(app_->view.bannerVisible);
        EXPECT_EQ(app_->view.bannerKind, kind);
        EXPECT_EQ(app_->view.bannerTitle, title);
        EXPECT_EQ(app_->view.bannerText, text);
        EXPECT_EQ(app_->view.bannerAutoHide, autoHide);
    }
    void ExpectWaiting() {
        EXPECT_TRUE(app_->blocklistBusy);
        ExpectBanner(kBannerInfo, L"Downloading the lists\u2026", L"The result appears here in a few seconds.",
                     false);
    }

    std::mutex m_;
    bool afterRequest_ = true;
    bool updateServed_ = false;
    std::string before_ =
        R"({"ok":true,"enabled":true,"blocklists_busy":false,"blocklists":[{"id":"drop","entries":800,"updated":100,"error":""},{"id":"mine","entries":5,"updated":100,"error":""}]})";
    std::string status_ = before_;
    std::string updateReply_ = R"({"ok":true})";
};

TEST_F(Blocklists, EachOutcomeGivesItsBanner) {
    struct Case {
        const char* name;
        std::string lists;
        uint32_t kind;
        std::wstring title, text;
        bool autoHide;
    } cases[] = {
        {"both stored anew",
         R"([{"id":"drop","entries":900,"updated":200,"error":""},{"id":"mine","entries":5,"updated":200,"error":""}])",
         kBannerSuccess, L"The lists were updated.",
         std::wstring(kDrop) + L": 900 addresses\nmine: 5 addresses", true},
        {"one failed",
         R"([{"id":"drop","entries":900,"updated":200,"error":""},{"id":"mine","entries":5,"updated":100,"error":"http 503"}])",
         kBannerWarning, L"Some lists could not be updated.",
         std::wstring(kDrop) + L": 900 addresses\nmine: http 503", false},
        {"both failed, one silently and one gone from the status",
         R"([{"id":"drop","entries":800,"updated":100,"error":""}])", kBannerError,
         L"The lists could not be updated.",
         std::wstring(kDrop) + L": no answer from the server\nmine: no answer from the server\n" +
             L"The previous lists stay in use.",
         false},
        {"an error beside a new time is a failure",
         R"([{"id":"drop","entries":900,"updated":200,"error":"bad list"},{"id":"MINE","entries":5,"updated":300,"error":""}])",
         kBannerWarning, L"Some lists could not be updated.",
         L"mine: 5 addresses\n" + std::wstring(kDrop) + L": bad list", false},
        {"the last of two entries of one id decides",
         R"([{"id":"drop","entries":1,"updated":200,"error":""},{"id":"drop","entries":2,"updated":100,"error":""},{"id":"mine","entries":5,"updated":200,"error":""}])",
         kBannerWarning, L"Some lists could not be updated.",
         L"mine: 5 addresses\n" + std::wstring(kDrop) + L": no answer from the server", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        Status(c.lists);
        UpdateNow();
        EXPECT_FALSE(app_->blocklistBusy);
        ExpectBanner(c.kind, c.title, c.text, c.autoHide);
        EXPECT_EQ(service_->Count("update_blocklists"), 1u);
    }
}

// A service that keeps reporting its download as running is waited for
// 90 s from the request; the status after that ends the wait.
TEST_F(Blocklists, AServiceBusyForMoreThan90sEndsTheWait) {
    Status(R"([{"id":"drop","entries":800,"updated":100,"error":""},{"id":"mine","entries":5,"updated":100,"error":"old failure"}])",
           true);
    UpdateNow();
    ExpectWaiting();
    Advance(90000);  // the tick asks every second
    ASSERT_TRUE(Settle());
    ExpectWaiting();
    Advance(1000);
    ASSERT_TRUE(Settle());
    EXPECT_FALSE(app_->blocklistBusy);
    ExpectBanner(kBannerError, L"The lists could not be updated.",
                 std::wstring(kDrop) + L": no answer from the server\nmine: old failure\nThe previous lists stay in use.",
                 false);
}

// Stored anew before the bound, the lists count even while the service
// still says it is busy with the next.
TEST_F(Blocklists, WhileBusyAStatusWaitsThenTheFirstAfterTheBusyOneTells) {
    Status(R"([{"id":"drop","entries":900,"updated":200,"error":""},{"id":"mine","entries":5,"updated":100,"error":""}])",
           true);
    UpdateNow();
    ExpectWaiting();
    Status(R"([{"id":"drop","entries":900,"updated":200,"error":""},{"id":"mine","entries":6,"updated":200,"error":""}])");
    Advance(1000);
    ASSERT_TRUE(Settle());
    ExpectBanner(kBannerSuccess, L"The lists were updated.",
                 std::wstring(kDrop) + L": 900 addresses\nmine: 6 addresses", true);
}

TEST_F(Blocklists, ARefusedRequestEndsTheWaitWithTheServicesWords) {
    UpdateReply(R"({"ok":false,"error":"the service is stopping"})");
    UpdateNow();
    EXPECT_FALSE(app_->blocklistBusy);
    ExpectBanner(kBannerError, L"The lists could not be updated.", L"the service is stopping", false);
    Advance(1000);
    ASSERT_TRUE(Settle());
    EXPECT_EQ(app_->view.bannerText, L"the service is stopping") << "no later status judges a request that failed";
}

TEST_F(Blocklists, WithNoListOnNothingIsAsked) {
    struct Case {
        const char* name;
        std::vector<std::wstring> on;
    } cases[] = {
        {"no list on", {}},
        {"a list on that the status does not know", {L"other"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        app_->view.config.blocklists = c.on;
        UpdateNow();
        EXPECT_FALSE(app_->blocklistBusy);
        EXPECT_EQ(service_->Count("update_blocklists"), 0u);
        ExpectBanner(kBannerWarning, L"No list is turned on.", L"Turn on a list first, then update it.", true);
    }
}

// A status asked for just before the download is answered before it: it
// still shows the old times and must not be read as "nothing came".
TEST_F(Blocklists, AStatusAheadOfTheRequestDoesNotTellTheOutcome) {
    Status(R"([{"id":"drop","entries":900,"updated":200,"error":""},{"id":"mine","entries":5,"updated":200,"error":""}])");
    service_->Forget();
    service_->Hold("status");
    app_->RequestStatus();  // the tick's, say
    app_->UpdateBlocklistsNow();
    service_->Release();
    ASSERT_TRUE(Settle());
    ASSERT_TRUE(Settle());
    EXPECT_EQ(service_->Commands(), (std::vector<std::string>{"status", "update_blocklists", "status"}));
    ExpectBanner(kBannerSuccess, L"The lists were updated.",
                 std::wstring(kDrop) + L": 900 addresses\nmine: 5 addresses", true);
}

// The names of the lists: the catalogue's, translated, else the id.
TEST_F(Blocklists, ListsAreNamedInTheLanguageShown) {
    InitLanguage(L"de");
    Status(R"([{"id":"drop","entries":900,"updated":200,"error":""},{"id":"mine","entries":1,"updated":200,"error":""}])");
    UpdateNow();
    EXPECT_EQ(app_->view.bannerText, L"Schädliche Netzwerke (Spamhaus DROP): " +
                                         std::wstring(TranslateFormat(L"%lld addresses", 900LL)) + L"\nmine: " +
                                         TranslateFormat(L"%lld addresses", 1LL));
    InitLanguage(L"en");
}

}  // namespace
