// The user's actions on the configuration against the real BrackmoorSvc,
// answered by keyboard as a person answers their questions: protection
// turned off lets an unknown program through and turned on blocks it again,
// a removed entry's program is blocked again, and the cleared activity log
// is empty at the service.
#include <gtest/gtest.h>

#include <functional>

#include <string>

#include "platform/machine/sim_clock.h"
#include "platform/windows/sim_windows.h"
#include "shared/config.h"
#include "shared/text.h"
#include "tests/support/ui_app_fixture.h"
#include "ui/dialogs/confirm.h"

namespace {

class UiActions : public UiAppTest {
protected:
    Config ServiceConfig() {
        Config config;
        std::wstring error;
        EXPECT_TRUE(LoadConfigFile(Data(L"config.json"), config, error)) << ToUtf8(error);
        return config;
    }
    void Key(UINT vk) {
        winsim::SendKeyPress(app_->hwnd, vk);
        winsim::PumpMessages();
    }
    // Opens a question and, `wait` ms after it opened, Tab and Enter: its
    // confirm button once armed, else Cancel. This process's clock stands
    // still meanwhile, so a slow machine does not arm the button early.
    void Question(const std::function<void()>& open, uint64_t wait) {
        winsim::FreezeClock(true);
        open();
        ASSERT_NE(ConfirmSpecOf(app_->dialog.get()), nullptr);
        winsim::PumpMessages();
        winsim::AdvanceClock(wait);
        winsim::PumpMessages();
        Key(VK_TAB);
        Key(VK_RETURN);
        winsim::PumpMessages();
        winsim::FreezeClock(false);
    }
    bool UntilBanner(const std::wstring& title) {
        return Until([&] { return !app_->view.applyBusy && app_->view.bannerTitle == title; });
    }
};

TEST_F(UiActions, ProtectionOffLetsAnUnknownProgramThroughOnlyOnceConfirmed) {
    PutFile(L"C:\\Apps\\unknown.exe", "unknown");
    Install();
    ASSERT_TRUE(StartUi());
    ASSERT_TRUE(UntilMirrored());
    EXPECT_TRUE(Blocked(L"C:\\Apps\\unknown.exe"));

    Question([&] { app_->SetProtection(false); }, 1000);  // too early: Cancel
    EXPECT_EQ(app_->dialog, nullptr);
    ASSERT_TRUE(Settle());
    EXPECT_TRUE(ServiceConfig().enabled);
    EXPECT_TRUE(Blocked(L"C:\\Apps\\unknown.exe"));

    Question([&] { app_->SetProtection(false); }, 1500);
    ASSERT_TRUE(UntilBanner(L"Protection is off. All traffic is allowed."));
    EXPECT_FALSE(ServiceConfig().enabled);
    EXPECT_FALSE(Blocked(L"C:\\Apps\\unknown.exe"));

    app_->SetProtection(true);
    EXPECT_EQ(app_->dialog, nullptr) << "turning it on never asks";
    ASSERT_TRUE(UntilBanner(L"Protection is on."));
    EXPECT_TRUE(ServiceConfig().enabled);
    EXPECT_TRUE(Blocked(L"C:\\Apps\\unknown.exe"));
}

TEST_F(UiActions, ARemovedEntrysProgramIsBlockedAgain) {
    PutFile(L"C:\\Apps\\browser.exe", "browser");
    Config config;
    AppEntry browser;
    browser.path = L"C:\\Apps\\browser.exe";
    config.apps.push_back(browser);
    Install(config);
    ASSERT_TRUE(StartUi());
    ASSERT_TRUE(UntilMirrored());
    EXPECT_FALSE(Blocked(L"C:\\Apps\\browser.exe"));

    Question([&] { app_->DeleteApp(L"c:\\apps\\BROWSER.exe"); }, 600);
    ASSERT_TRUE(UntilBanner(L"BROWSER.exe was removed from the list."));
    EXPECT_TRUE(ServiceConfig().apps.empty());
    EXPECT_TRUE(Blocked(L"C:\\Apps\\browser.exe"));
}

TEST_F(UiActions, TheClearedActivityLogIsEmptyAtTheService) {
    PutFile(L"C:\\Apps\\unknown.exe", "unknown");
    Install();
    ASSERT_TRUE(StartUi());
    ASSERT_TRUE(UntilMirrored());
    EXPECT_TRUE(Blocked(L"C:\\Apps\\unknown.exe"));
    ASSERT_TRUE(WaitFor([] { return Ask(R"({"cmd":"get_log"})").Get("events").Size() == 1; }));

    Question([&] { app_->ClearLog(); }, 600);
    ASSERT_TRUE(Until([&] { return app_->view.bannerTitle == L"The activity log was cleared."; }));
    ASSERT_TRUE(Settle());
    EXPECT_EQ(Ask(R"({"cmd":"get_log"})").Get("events").Size(), 0u);
    EXPECT_TRUE(app_->view.log.empty()) << "read again after the clearing";
}

}  // namespace
