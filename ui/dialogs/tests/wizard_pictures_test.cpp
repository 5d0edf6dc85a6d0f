// Pictures of the setup wizard's eleven steps over the main window, light and
// dark, on a computer with browsers, common programs and a Start-menu
// program installed: one browser already allowed and one blocked; the
// Windows step in German too, and the program lists at 150 %.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "platform/shell/sim_shell.h"
#include "platform/windows/sim_windows.h"
#include "shared/config.h"
#include "ui/app/setup_launch.h"
#include "ui/app/tests/support/fake_service.h"
#include "ui/dialogs/wizard.h"
#include "ui/foundation/app_info.h"
#include "ui/foundation/lang.h"

namespace {


// The tests run the app on a simulated computer against a FakeService, click through the setup
// wizard and take a screenshot at the chosen steps. SetUp installs the programs that can be found,
// and StartIn builds a fresh app and service for a theme and opens the wizard. It has to come
// before Next, WalkTo or Wizard, which all use app_. Some answers are written straight into the
// wizard's a member instead of being clicked, so a picture can show a state without depending on
// where its controls lie.
const wchar_t* const kChrome = L"C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe";
const wchar_t* const kEdge = L"C:\\Program Files (x86)\\Microsoft\\Edge\\Application\\msedge.exe";

// Indexed by the step number, so the order must match the kWizard constants, and a new step needs
// its name at the same position.
const char* const kStepNames[] = {"welcome", "drives", "devices", "windows", "browsers", "apps",
                                  "remote",  "downloads", "unknown", "summary", "done"};

class WizardPictures : public MirrorTest {
protected:
    void SetUp() override {
        MirrorTest::SetUp();
        // Firefox has no entry in the configuration that StartIn makes, so the browser list shows
        // one without a rule beside the allowed Chrome and the blocked Edge.
        Install(L"C:\\Program Files\\Mozilla Firefox\\firefox.exe", L"Firefox", L"Mozilla Corporation", 0xE66000, {});
        Install(kChrome, L"Google Chrome", L"Google LLC", 0x1A73E8, {});
        Install(kEdge, L"Microsoft Edge", L"Microsoft Corporation", 0x0F7B4F, {});
        Install(L"C:\\Program Files\\Zoom\\bin\\Zoom.exe", L"Zoom Workplace", L"Zoom Communications, Inc.", 0x2D8CFF,
                {});
        Install(L"C:\\Program Files\\Fabrikam\\Studio\\fabrikam.exe", L"Fabrikam Studio", L"Fabrikam, Inc.",
                0x8E44AD, {L"C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\Fabrikam Studio.lnk"});
        Install(L"C:\\Program Files\\Fabrikam\\Studio\\FabrikamSetup.exe", L"Fabrikam Setup", L"Fabrikam, Inc.",
                0x8E44AD, {L"C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\Fabrikam Setup.lnk"});
        // Answers yes for every path. The hook lives outside the fixture, so TearDown has to clear
        // it.
        SignedPathHook = [](const std::wstring&) { return true; };
    }
    // Language, monitor DPI and the hook outlive the app. They are put back here and not at the
    // end of a test, because TearDown also runs after an ASSERT has ended the test early.
    void TearDown() override {
        SignedPathHook = nullptr;
        InitLanguage(L"en");
        winsim::SetMonitorDpi(96);
        MirrorTest::TearDown();
    }
    void Install(const std::wstring& path, const std::wstring& description, const std::wstring& signer,
                 uint32_t colour, std::vector<std::wstring> shortcuts) {
        winsim::shell::ProgramInstall p;
        p.path = path;
        p.signer = signer;
        p.withVersion = true;
        // The same pair of numbers stands here and in each string below. They have to agree, since
        // the strings are filed under a translation.
        p.version.translations = {{0x0409, 0x04B0}};
        p.version.strings = {{0x0409, 0x04B0, L"FileDescription", description},
                             {0x0409, 0x04B0, L"CompanyName", signer}};
        p.iconPng = winsim::shell::BadgeIconPng(colour, description);
        p.shortcuts = std::move(shortcuts);
        std::string error;
        // ASSERT in a helper leaves just the helper: the failure is recorded, but SetUp goes on to
        // the next program.
        ASSERT_TRUE(winsim::shell::InstallProgram(p, &error)) << error;
    }
    // Chrome allowed, Edge blocked, and a program of the user's own.
    void StartIn(const wchar_t* theme) {
        // On a second call the old app goes before the service it talks to, and Pump then works
        // off the messages left over from its window.
        app_.reset();
        service_.reset();
        Pump();
        // Stored before Start, so the new app comes up in this theme.
        PutString(L"Theme", theme);
        service_ = std::make_unique<FakeService>();
        Config c;
        for (auto [path, allow] : {std::pair{kChrome, true}, std::pair{kEdge, false},
                                   std::pair{L"C:\\Tools\\backup.exe", true}}) {
            AppEntry e;
            e.path = path;
            e.action = allow;
            c.apps.push_back(e);
        }
        // The reply must be in place before Start, because the app asks for the configuration
        // while it connects. UntilMirrored then waits for it, so the wizard opens on these three
        // entries.
        service_->Answer("get_config", ConfigReply(c));
        ASSERT_TRUE(Start());
        ASSERT_TRUE(UntilMirrored());
        app_->StartSetupWizard();
        Advance(400);
    }
    // Null when no dialog is open and also when the open one is not the wizard, so a null check
    // covers both.
    SetupWizard* Wizard() { return dynamic_cast<SetupWizard*>(app_->dialog.get()); }
    void Shoot(const std::string& name) {
        // Next leaves the pointer on the primary button, which could otherwise appear highlighted
        // in the picture.
        winsim::SendMouseAway();
        Advance(1000);
        Screenshot(name);
    }
    // The primary button's centre in window pixels, at any scale.
    void Next() {
        const float W = app_->ui.width, H = app_->ui.height;
        // The card is at most 640 by 680, keeps 16 free on each side and is centred on whole
        // units. The button's centre lies 28 + 75 = 103 from its right edge and 36 above its
        // bottom. A 1000 by 800 window puts the card at 180, 60 and the click at 717, 704, or at
        // 1075, 1056 with a scale of 1.5. These numbers must follow the wizard's layout, or the
        // click misses.
        const float w = std::min(640.0f, W - 32), h = std::min(680.0f, H - 32);
        const float x = std::trunc((W - w) / 2), y = std::trunc((H - h) / 2);
        const float scale = app_->ui.renderer ? app_->ui.renderer->scale : 1.0f;
        winsim::SendClick(app_->hwnd, static_cast<int>((x + w - 28 - 75) * scale),
                          static_cast<int>((y + h - 72 + 36) * scale));
        Pump();
        Advance(400);
    }
    // Next until the step shows (a bounded number of times).
    void WalkTo(int32_t step) {
        // It only goes forward: a wizard already past the step is left alone and fails the check
        // below. Twelve tries are more than the ten clicks from the first step to the last, and
        // the limit ends the loop if a click has no effect.
        for (int i = 0; i < 12 && Wizard() && Wizard()->step < step; ++i) Next();
        ASSERT_NE(Wizard(), nullptr);
        ASSERT_EQ(Wizard()->step, step);
    }
};

TEST_F(WizardPictures, EveryStepLightAndDark) {
    for (const wchar_t* theme : {L"light", L"dark"}) {
        StartIn(theme);
        ASSERT_NE(Wizard(), nullptr);
        const std::string suffix = std::string("-") + (theme[0] == L'l' ? "light" : "dark");
        for (int32_t step = kWizardWelcome; step <= kWizardDone; ++step) {
            ASSERT_NE(Wizard(), nullptr);
            ASSERT_EQ(Wizard()->step, step);
            if (step == kWizardRemote) Wizard()->a.remoteDesktop = 1;  // with its note
            char number[8];
            // Two digits keep the pictures in step order when sorted by name.
            snprintf(number, sizeof number, "%02d", step);
            Shoot(std::string("wizard-") + number + "-" + kStepNames[step] + suffix);
            if (step == kWizardSummary) {
                // The summary's button applies the answers, and the last step shows only once the
                // service has replied, so this waits for it. On the other steps the check at the
                // top of the next pass is enough.
                Next();
                ASSERT_TRUE(Until([&] { return Wizard() && Wizard()->step == kWizardDone; }));
            } else if (step < kWizardDone) {
                Next();
            }
        }
    }
}

TEST_F(WizardPictures, TheWindowsStepInGermanAndTheListsAt150) {
    StartIn(L"light");
    // After StartIn, so the app starts in English and the change reaches a wizard that is already
    // open.
    InitLanguage(L"de");
    WalkTo(kWizardWindows);
    Wizard()->a.windows = 1;
    Wizard()->a.defenderAllowed = false;
    Shoot("wizard-03-windows-de-light");
    InitLanguage(L"en");

    // 144 is 150 % of the usual 96. It is set before StartIn so that the new window is created at
    // this scale, which Next then reads from the renderer.
    winsim::SetMonitorDpi(144);
    StartIn(L"dark");
    WalkTo(kWizardBrowsers);
    Shoot("wizard-04-browsers-dark-150");
    Next();
    Shoot("wizard-05-apps-dark-150");
}

TEST_F(WizardPictures, EmptyListsAndAFailedApply) {
    StartIn(L"light");
    // Emptied while the wizard is still on its first step, so both list steps open without
    // programs although SetUp installed some.
    Wizard()->a.browsers.clear();
    Wizard()->a.apps.clear();
    WalkTo(kWizardBrowsers);
    Shoot("wizard-04-browsers-none-light");
    Next();
    Shoot("wizard-05-apps-none-light");
    // Makes the save fail when the summary is confirmed. The wait below is for busy to end and not
    // for the last step, which a refused configuration should not reach.
    service_->Answer("set_config", std::string(R"({"ok":false,"error":"the configuration could not be saved"})"));
    WalkTo(kWizardSummary);
    Advance(800);
    Next();
    ASSERT_TRUE(Until([&] { return !Wizard()->busy; }));
    Shoot("wizard-09-summary-not-saved-light");
}

}  // namespace
