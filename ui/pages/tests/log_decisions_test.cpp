// What the Overview's recent list and the blocked list send when a program
// is allowed or blocked there, against a stand-in service that keeps what
// it accepts: the whole configuration with one entry more (a Windows service
// for a record of svchost.exe that names one), the row leaving the recent
// list once the new configuration is in, and the pill the blocked list then
// shows in place of its buttons.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "shared/config.h"
#include "shared/events.h"
#include "ui/app/tests/support/fake_service.h"
#include "ui/foundation/ui.h"
#include "ui/pages/tests/support/log_pages.h"

namespace {

using namespace log_pages;

const std::wstring kSvchost = L"C:\\Windows\\System32\\svchost.exe";
const std::wstring kUpdater = L"C:\\Program Files\\Contoso\\Updater\\updater.exe";

class LogDecisions : public MirrorTest {
protected:
    void StartKeeping(const std::vector<BlockedEvent>& log) {
        PutDword(L"SetupDone", 1);
        kept_.apps = {Entry(L"C:\\Program Files\\Mozilla Firefox\\firefox.exe", true)};
        service_ = std::make_unique<FakeService>();
        service_->Answer("get_config", [this](const Json&) {
            std::lock_guard<std::mutex> g(m_);
            return ConfigReply(kept_);
        });
        service_->Answer("set_config", [this](const Json& request) {
            std::lock_guard<std::mutex> g(m_);
            Config next;
            if (ConfigFromJson(request.Get("config"), next, nullptr)) kept_ = next;
            return std::string(R"({"ok":true,"warnings":[]})");
        });
        Json events = Json::MakeArray();
        for (const BlockedEvent& e : log) events.PushBack(BlockedEventToJson(e));
        service_->Answer("get_log", R"({"ok":true,"events":)" + events.Dump() + "}");
        ASSERT_TRUE(Start());
        ASSERT_TRUE(UntilMirrored());
        window_input::SetClientSize(*app_, 1016, 820);
        Pump();
    }
    Config Kept() {
        std::lock_guard<std::mutex> g(m_);
        return kept_;
    }
    void Press(uint64_t id) {
        app_->ui.SetFocus(id, true);
        window_input::Key(*app_, VK_RETURN);
    }
    // The set_config sent and its configuration back in the copy.
    bool Applied(size_t count) {
        return Until([&] { return service_->Count("set_config") >= count; }, 20) && Settle() &&
               Until([&] { return !app_->view.applyBusy; }, 20) && Settle();
    }
    uint64_t RowId(size_t index) {
        const auto& log = app_->view.log;
        return CombineId(Ui::Id("log.row"),
                         static_cast<uint64_t>(log[index].time) ^ (static_cast<uint64_t>(index) << 40));
    }
    bool Offered(uint64_t id) {
        const auto& order = app_->ui.focusOrder;
        return std::find(order.begin(), order.end(), id) != order.end();
    }
    void Draw() {
        InvalidateRect(app_->hwnd, nullptr, FALSE);
        UpdateWindow(app_->hwnd);
    }

    std::mutex m_;
    Config kept_;
};

TEST_F(LogDecisions, ASvchostRecordOfAServiceAllowsTheServiceNotSvchost) {
    BlockedEvent bits = Blocked(kSvchost, Ago(30));
    bits.service = L"BITS";
    StartKeeping({Blocked(kUpdater, Ago(60)), bits});
    app_->SetPage(kPageActivity);
    Draw();
    ASSERT_EQ(app_->view.log.size(), 2u);
    const uint64_t row = RowId(1);
    ASSERT_TRUE(Offered(CombineId(row, 1)));
    Press(CombineId(row, 1));
    ASSERT_TRUE(Applied(1));
    const Config after = Kept();
    ASSERT_EQ(after.apps.size(), 2u);
    EXPECT_EQ(after.apps[1].path, L"service:BITS");
    EXPECT_TRUE(after.apps[1].action);
    EXPECT_NE(app_->view.bannerTitle.find(L"can now connect."), std::wstring::npos);
    EXPECT_EQ(app_->view.bannerTitle.find(L"svchost"), std::wstring::npos);

    // The record's program is now on the list: a pill in place of the buttons.
    Draw();
    EXPECT_FALSE(Offered(CombineId(row, 1)));
    EXPECT_FALSE(Offered(CombineId(row, 2)));
    EXPECT_TRUE(Offered(CombineId(RowId(0), 2))) << "the other record still asks";
}

TEST_F(LogDecisions, BlockingFromTheOverviewTakesTheProgramOffTheRecentList) {
    StartKeeping({Blocked(kUpdater, Ago(60), L"default", 3), Blocked(L"C:\\Tools\\curl.exe", Ago(30))});
    app_->SetPage(kPageOverview);
    Draw();
    ASSERT_EQ(app_->overviewStats.rows.size(), 2u);
    EXPECT_EQ(app_->overviewStats.rows[1].app, kUpdater);
    const uint64_t second = CombineId(Ui::Id("ov.recent"), 2);
    Press(CombineId(second, 2));
    ASSERT_TRUE(Applied(1));
    const Config after = Kept();
    ASSERT_EQ(after.apps.size(), 2u);
    EXPECT_EQ(after.apps[1].path, kUpdater);
    EXPECT_FALSE(after.apps[1].action);
    Draw();
    ASSERT_EQ(app_->overviewStats.rows.size(), 1u);
    EXPECT_EQ(app_->overviewStats.rows[0].app, L"C:\\Tools\\curl.exe");
    EXPECT_FALSE(Offered(CombineId(second, 2)));

    // Allow on the one left.
    Press(CombineId(CombineId(Ui::Id("ov.recent"), 1), 1));
    ASSERT_TRUE(Applied(2));
    EXPECT_TRUE(Kept().apps.back().action);
    EXPECT_EQ(Kept().apps.back().path, L"C:\\Tools\\curl.exe");
    Draw();
    EXPECT_TRUE(app_->overviewStats.rows.empty());
}

}  // namespace
