// The first-run setup beside the real BrackmoorSvc on a machine where
// browsers and programs were installed with winsim (files, version
// information, Start-menu shortcuts): the first start of the user interface
// opens the wizard, the user keeps one browser and leaves the other out, and
// once applied the service's filters let exactly the chosen one connect.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/machine/sim_clock.h"
#include "platform/wfp/wfp_testing.h"
#include "platform/windows/sim_windows.h"
#include "shared/config.h"
#include "shared/text.h"
#include "tests/support/ui_app_fixture.h"
#include "ui/app/setup_launch.h"
#include "ui/dialogs/wizard.h"

namespace {

constexpr int kFooterY = 40 + 680 - 72 + 36;
constexpr int kPrimaryX = 270 + 640 - 28 - 75;

const wchar_t* const kFirefox = L"C:\\Program Files\\Mozilla Firefox\\firefox.exe";
const wchar_t* const kChrome = L"C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe";
const wchar_t* const kEditor = L"C:\\Program Files\\Fabrikam\\Editor\\editor.exe";

class SetupWizardE2E : public UiAppTest {
protected:
    void SetUp() override {
        UiAppTest::SetUp();
        firstStart_ = true;
    }
    void TearDown() override {
        UiAppTest::TearDown();
    }
    // As a setup program would, through the machine's own tool.
    static int Winsim(const std::string& args) {
        return std::system(("'" + winsim::wfp::testing::WinsimPath() + "' " + args + " >/dev/null 2>&1").c_str());
    }
    SetupWizard* Wizard() { return dynamic_cast<SetupWizard*>(app_ ? app_->dialog.get() : nullptr); }
    // Time moves past the guard that follows each step change.
    void Pass(uint64_t ms = 400) {
        winsim::AdvanceClock(ms);
        winsim::PumpMessages();
        InvalidateRect(app_->hwnd, nullptr, FALSE);
        winsim::PumpMessages();
    }
    void Next() {
        winsim::SendClick(app_->hwnd, kPrimaryX, kFooterY);
        winsim::PumpMessages();
        Pass();
    }
    void Key(UINT vk) {
        winsim::SendKeyPress(app_->hwnd, vk);
        winsim::PumpMessages();
    }
};

TEST_F(SetupWizardE2E, TheChosenBrowserConnectsAndTheOneLeftOutStaysBlocked) {
    const std::string menu = "'C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\";
    ASSERT_EQ(Winsim("install-program '" + ToUtf8(kFirefox) + "' --signer 'Mozilla Corporation' --description Firefox "
                     "--shortcut " + menu + "Firefox.lnk'"), 0);
    ASSERT_EQ(Winsim("install-program '" + ToUtf8(kChrome) + "' --signer 'Google LLC' --description 'Google Chrome' "
                     "--shortcut " + menu + "Google Chrome.lnk'"), 0);
    ASSERT_EQ(Winsim("install-program '" + ToUtf8(kEditor) + "' --signer 'Fabrikam, Inc.' --description Editor "
                     "--shortcut " + menu + "Fabrikam Editor.lnk'"), 0);

    // Nothing is allowed yet: the service blocks all three.
    Install(Config());
    ASSERT_TRUE(Blocked(kFirefox));
    ASSERT_TRUE(Blocked(kChrome));
    ASSERT_TRUE(Blocked(kEditor));

    ASSERT_TRUE(StartUi());
    ASSERT_TRUE(UntilMirrored());
    ASSERT_TRUE(Until([&] {
        Pass(500);
        return Wizard() != nullptr;
    })) << "the first start opens the setup";
    Pass();

    SetupWizard* w = Wizard();
    while (w->step < kWizardBrowsers) Next();
    ASSERT_EQ(w->step, kWizardBrowsers);
    ASSERT_EQ(w->a.browsers.size(), 2u);
    EXPECT_EQ(w->a.browsers[0].name, L"Google Chrome");
    EXPECT_TRUE(w->a.browsers[0].selected) << "new browsers start ticked";
    // Down to Chrome's row, Space unticks it.
    Key(VK_DOWN);
    Key(VK_SPACE);
    EXPECT_FALSE(w->a.browsers[0].selected);
    EXPECT_TRUE(w->a.browsers[1].selected);

    Next();
    ASSERT_EQ(w->step, kWizardApps);
    ASSERT_EQ(w->a.apps.size(), 1u) << "the Start-menu program besides the browsers";
    EXPECT_EQ(w->a.apps[0].name, L"Fabrikam Editor");
    EXPECT_FALSE(w->a.apps[0].selected);

    while (w->step < kWizardSummary) Next();
    Pass(800);
    Next();
    ASSERT_TRUE(Until([&] { return Wizard() && Wizard()->step == kWizardDone; })) << ToUtf8(w->error);

    // What the service holds and what its filters do.
    Json reply = Ask(R"({"cmd":"get_config"})");
    Config held;
    ASSERT_TRUE(ConfigFromJson(reply.Get("config"), held));
    EXPECT_EQ(held, app_->view.config);
    EXPECT_TRUE(ServiceProgramTest::WaitFor([&] { return !Blocked(kFirefox); })) << ServiceLogText();
    EXPECT_TRUE(Blocked(kChrome));
    EXPECT_TRUE(Blocked(kEditor));
    DWORD done = 0, size = sizeof(done);
    EXPECT_EQ(RegGetValueW(HKEY_CURRENT_USER, kSettingsKey, L"SetupDone", RRF_RT_REG_DWORD, nullptr, &done, &size),
              ERROR_SUCCESS);
    EXPECT_EQ(done, 1u);
}

}  // namespace
