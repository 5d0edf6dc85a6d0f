// Pictures of what the actions show, each reached through the action itself
// against a stand-in service: the questions before protection, boot-time
// protection, an entry or a record goes (in the longest language too), and
// the banners a download of the lists ends with.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/graphics/sim_graphics.h"
#include "platform/machine/sim_clock.h"
#include "platform/windows/sim_windows.h"
#include "ui/app/tests/support/action_harness.h"
#include "ui/foundation/lang.h"

namespace {

class ActionPictures : public ActionTest {
protected:
    void SetUp() override {
        ActionTest::SetUp();
        winsim::SetPixelsDrawn(true);
    }
    void TearDown() override {
        InitLanguage(L"en");
        winsim::SetMonitorDpi(96);
        ActionTest::TearDown();
    }
    void StartAs(const wchar_t* theme, UINT dpi, const Config& config) {
        winsim::SetMonitorDpi(dpi);
        PutString(L"Theme", theme);
        StartWith(config);
    }
    // Once the dialog or banner has slid in.
    void Picture(const std::string& name) {
        Advance(400);
        Screenshot(name);
    }
};

Config WithEntries() {
    Config c;
    AppEntry e;
    e.path = L"C:\\Program Files\\Fabrikam\\Mail\\mail.exe";
    c.apps.push_back(e);
    c.blocklists = {L"drop", L"my-networks"};
    return c;
}

TEST_F(ActionPictures, Questions) {
    struct Case {
        const char* name;
        const wchar_t* theme;
        UINT dpi;
        const wchar_t* language;
        std::function<void(App&)> open;
    } cases[] = {
        {"confirm-protection-off-light", L"light", 96, L"en", [](App& a) { a.SetProtection(false); }},
        {"confirm-protection-off-de-dark-150", L"dark", 144, L"de", [](App& a) { a.SetProtection(false); }},
        {"confirm-boot-time-off-dark", L"dark", 96, L"en", [](App& a) { a.SetBootTime(false); }},
        {"confirm-remove-entry-light", L"light", 96, L"en",
         [](App& a) { a.DeleteApp(L"C:\\Program Files\\Fabrikam\\Mail\\mail.exe"); }},
        {"confirm-clear-allowed-ru-light-150", L"light", 144, L"ru", [](App& a) { a.ClearAllowed(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InitLanguage(c.language);
        StartAs(c.theme, c.dpi, WithEntries());
        c.open(*app_);
        ASSERT_NE(Confirmation(), nullptr);
        Picture(c.name);
        app_.reset();
        service_.reset();
    }
}

TEST_F(ActionPictures, ListDownloadBanners) {
    struct Case {
        const char* name;
        const wchar_t* theme;
        UINT dpi;
        std::string after;
    } cases[] = {
        {"banner-lists-some-failed-light", L"light", 96,
         R"([{"id":"drop","entries":1342,"updated":200,"error":""},{"id":"my-networks","entries":3,"updated":100,"error":"download failed: HTTP 404"}])"},
        {"banner-lists-failed-dark-150", L"dark", 144,
         R"([{"id":"drop","entries":1300,"updated":100,"error":""},{"id":"my-networks","entries":3,"updated":100,"error":"the server's certificate is not trusted"}])"},
        {"banner-lists-updated-dark", L"dark", 96,
         R"([{"id":"drop","entries":1342,"updated":200,"error":""},{"id":"my-networks","entries":4,"updated":200,"error":""}])"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartAs(c.theme, c.dpi, WithEntries());
        const std::string before =
            R"({"ok":true,"blocklists":[{"id":"drop","entries":1300,"updated":100,"error":""},{"id":"my-networks","entries":3,"updated":100,"error":""}]})";
        const std::string after = R"({"ok":true,"blocklists":)" + c.after + "}";
        service_->Answer("status", before);
        app_->RequestStatus();
        ASSERT_TRUE(Settle());
        service_->Answer("status", after);
        app_->UpdateBlocklistsNow();
        ASSERT_TRUE(Settle());
        ASSERT_TRUE(Settle());
        ASSERT_FALSE(app_->blocklistBusy);
        Picture(c.name);
        app_.reset();
        service_.reset();
    }
}

}  // namespace
