// The Overview and the Activity log beside the real BrackmoorSvc: a
// connection the machine blocks reaches the blocked list and the Overview's
// recent programs, one it lets through reaches the allowed list while
// recording is on, and Allow on the blocked row makes the service's filters
// permit that program.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "platform/wfp/sim_wfp.h"
#include "platform/windows/sim_windows.h"
#include "shared/config.h"
#include "shared/text.h"
#include "tests/support/ui_app_fixture.h"
#include "ui/foundation/ui.h"

namespace {

const std::wstring kUnknown = L"C:\\Apps\\unknown.exe";
const std::wstring kBrowser = L"C:\\Apps\\Browser\\browser.exe";

class UiLogPages : public UiAppTest {
protected:
    void Draw() {
        InvalidateRect(app_->hwnd, nullptr, FALSE);
        UpdateWindow(app_->hwnd);
    }
    bool Offered(uint64_t id) {
        const auto& order = app_->ui.focusOrder;
        return std::find(order.begin(), order.end(), id) != order.end();
    }
    // The index in the App's log of the program's newest record, or -1.
    int LogIndexOf(const std::wstring& program) {
        const auto& log = app_->view.log;
        for (size_t i = log.size(); i-- > 0;)
            if (EqualsNoCase(log[i].app, program)) return static_cast<int>(i);
        return -1;
    }
};

TEST_F(UiLogPages, BlockedAndAllowedConnectionsAppearInTheirListsAndAllowTakesEffect) {
    PutFile(kUnknown, "unknown");
    PutFile(kBrowser, "browser");
    Config config;
    AppEntry browser;
    browser.path = kBrowser;
    config.apps = {browser};
    config.log_allowed = true;
    Install(config);
    ASSERT_TRUE(StartUi());
    ASSERT_TRUE(UntilMirrored());

    // The machine's connections: one blocked, one let through.
    ASSERT_TRUE(Blocked(kUnknown, L"198.51.100.20"));
    winsim::wfp::Connection out;
    out.program = kBrowser;
    out.remoteAddress = L"203.0.113.80";
    out.remotePort = 443;
    ASSERT_TRUE(winsim::wfp::Classify(out).permitted);

    // The blocked one arrives by the event stream, on the Overview first.
    ASSERT_TRUE(Until([&] { return LogIndexOf(kUnknown) >= 0; })) << ServiceLogText();
    app_->SetPage(kPageOverview);
    Draw();
    ASSERT_EQ(app_->overviewStats.rows.size(), 1u);
    EXPECT_TRUE(EqualsNoCase(app_->overviewStats.rows[0].app, kUnknown));
    EXPECT_GE(app_->overviewStats.blockedToday, 1u);

    app_->SetPage(kPageActivity);
    Draw();
    const int index = LogIndexOf(kUnknown);
    ASSERT_GE(index, 0);
    EXPECT_NE(std::find(app_->logView.blockedRows.begin(), app_->logView.blockedRows.end(), index),
              app_->logView.blockedRows.end());
    EXPECT_EQ(app_->view.log[static_cast<size_t>(index)].remote_addr, L"198.51.100.20");

    // The allowed one in the other view, once asked for.
    app_->logView.tab = 1;
    app_->RequestAllowed();
    ASSERT_TRUE(Until([&] {
        if (!app_->allowedLoaded || app_->allowed.empty()) {
            app_->RequestAllowed();
            return false;
        }
        return true;
    }));
    Draw();
    ASSERT_EQ(app_->logView.allowedRows.size(), 1u);
    const AllowedConn& c = app_->allowed[static_cast<size_t>(app_->logView.allowedRows[0])];
    EXPECT_TRUE(EqualsNoCase(c.app, kBrowser));
    EXPECT_EQ(c.remote_addr, L"203.0.113.80");
    EXPECT_EQ(c.remote_port, 443);

    // Allow on the blocked row, by keyboard: the service lets the program through.
    app_->logView.tab = 0;
    Draw();
    const auto& log = app_->view.log;
    const uint64_t row = CombineId(Ui::Id("log.row"), static_cast<uint64_t>(log[static_cast<size_t>(index)].time) ^
                                                          (static_cast<uint64_t>(index) << 40));
    ASSERT_TRUE(Offered(CombineId(row, 1)));
    app_->ui.SetFocus(CombineId(row, 1), true);
    winsim::SendKeyPress(app_->hwnd, VK_RETURN);
    winsim::PumpMessages();
    ASSERT_TRUE(Until([&] { return !app_->view.applyBusy && app_->FindApp(kUnknown) >= 0; }));
    ASSERT_TRUE(Settle());
    EXPECT_FALSE(Blocked(kUnknown, L"198.51.100.20"));
    Draw();
    EXPECT_FALSE(Offered(CombineId(row, 1))) << "the row shows the program's state instead";
    app_->SetPage(kPageOverview);
    Draw();
    EXPECT_TRUE(app_->overviewStats.rows.empty());
}

}  // namespace
