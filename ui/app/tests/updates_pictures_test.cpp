// Pictures of what updates show, made from statuses of a stand-in service:
// the toast for a new version, the question before the installation and
// the banners of a check, of the result after an update and of the notice
// about daily checks, light and dark, at 100 % and 150 %. They go to
// $BM_SCREENSHOTS (else "screenshots"); scripts/screenshots.sh collects them.
#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "platform/graphics/sim_graphics.h"
#include "platform/windows/sim_monitors.h"
#include "platform/windows/sim_windows.h"
#include "ui/app/popups.h"
#include "ui/app/tests/support/fake_service.h"
#include "ui/dialogs/confirm.h"
#include "ui/foundation/lang.h"

namespace {

const char kNotes[] =
    "Faster start on computers with many programs. The pop-up names the publisher of services too.";

// The argument is the inside of the "update" object without its braces, which are added here. The
// reply gives 1.2.2, build 1202, as the running version, below the build 1300 that Available()
// offers.
std::string Status(const std::string& update) {
    return R"({"ok":true,"version":"1.2.2","build":"1202","enabled":true,"filters":42,"update":{)" + update + "}}";
}

std::string Available() {
    return Status(std::string(R"("state":"available","last_check":200,"latest":{"version":"1.3.0","build":1300,)") +
                  R"("date":"2026-12-01","size":24641536,"notes_en":")" + kNotes + R"("})");
}

class UpdatePictures : public MirrorTest {
protected:
    void SetUp() override {
        MirrorTest::SetUp();
        PutDword(L"SetupDone", 1);
        PutDword(L"StoreNotice102", 1);
    }
    void TearDown() override {
        // The toast test ends in German and half of its rounds run at 144 dpi; both settings
        // outlive the App, so they are put back for the next test.
        InitLanguage(L"en");
        winsim::SetMonitorDpi(96);
        MirrorTest::TearDown();
    }
    // An App in the theme and at the scale, whose service answers `status`.
    void Open(bool dark, UINT dpi, const std::string& status, const Options& options = Options()) {
        // Scale, theme and the service's answers are all in place before Start, so the first
        // windows and the first replies already match the picture wanted.
        winsim::SetMonitorDpi(dpi);
        PutString(L"Theme", dark ? L"dark" : L"light");
        Config config;
        config.updates_auto_check = true;
        config.apps.push_back(AppEntry());
        config.apps.back().path = L"C:\\Program Files\\Tool\\Tool.exe";
        service_ = std::make_unique<FakeService>();
        service_->Answer("get_config", ConfigReply(config));
        service_->Answer("status", status);
        ASSERT_TRUE(Start(options));
        ASSERT_TRUE(UntilMirrored());
        ASSERT_TRUE(Settle());
    }
    void Close() {
        app_.reset();
        service_.reset();
        Pump();
    }
    static std::string Suffix(bool dark, UINT dpi) {
        // Only 144 dpi is marked: dark at 144 gives "-dark-150", light at 96 gives just "-light".
        return std::string(dark ? "-dark" : "-light") + (dpi == 144 ? "-150" : "");
    }
    void ShotOf(HWND window, const std::string& name) {
        // Pending painting is finished first, as the picture is read from what the window has
        // already drawn.
        UpdateWindow(window);
        Pump();
        winsim::WindowImage shown;
        ASSERT_TRUE(winsim::GetWindowImage(window, shown));
        // An unset and an empty variable both fall back to the folder relative to the working
        // directory.
        const char* env = getenv("BM_SCREENSHOTS");
        const std::string dir = env && *env ? env : "screenshots";
        ASSERT_TRUE(winsim::WritePng(shown, dir + "/" + name + ".png"));
    }
};

TEST_F(UpdatePictures, TheToastAndTheQuestionBeforeTheInstallation) {
    for (bool dark : {false, true}) {
        for (UINT dpi : {96u, 144u}) {
            // All four rounds share one registry, so a value left by the round before is removed
            // and the toast is expected anew each time.
            RegDeleteKeyValueW(HKEY_CURRENT_USER, kSettingsKey, L"UpdateNotifiedBuild");
            Open(dark, dpi, Available());
            ASSERT_TRUE(IsWindowVisible(app_->toast->hwnd));
            ShotOf(app_->toast->hwnd, "update-toast" + Suffix(dark, dpi));
            ShowWindow(app_->toast->hwnd, SW_HIDE);

            app_->InstallUpdate();
            ASSERT_NE(ConfirmSpecOf(app_->dialog.get()), nullptr);
            Screenshot("update-install-question" + Suffix(dark, dpi));
            Close();
        }
    }
    // The longest of the question's texts.
    InitLanguage(L"de");
    Open(false, 96, Available());
    app_->InstallUpdate();
    Screenshot("update-install-question-de-light");
    Close();
}

TEST_F(UpdatePictures, Banners) {
    struct Case {
        const char* name;
        bool dark;
        std::string status;
        bool updated;
        bool check;  // asked for by the user
    };
    const Case cases[] = {
        {"update-banner-updated-light", false,
         Status(R"("state":"idle","last_check":100,"last_install":{"version":"1.3.0","result":"ok","detail":""})"),
         true, false},
        {"update-banner-not-installed-dark", true,
         Status(R"("state":"idle","last_check":100,"last_install":{"version":"1.3.0","result":"failed",)"
                R"("detail":"The installer ended with the exit code 1603."})"),
         true, false},
        {"update-banner-daily-checks-light", false, Status(R"("state":"idle","last_check":100)"), false, false},
        {"update-banner-check-failed-dark", true,
         Status(R"("state":"error","error":"could not connect to update.brackmoor.com","last_check":100)"), false,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RegDeleteKeyValueW(HKEY_CURRENT_USER, kSettingsKey, L"UpdatesNoticeShown");
        // Only the daily checks case leaves the value absent, so that its notice can appear; in
        // the other three it is set beforehand, leaving the banner to their own message.
        if (c.check || c.updated) PutDword(L"UpdatesNoticeShown", 1);
        Options options;
        options.updated = c.updated;
        // A check case starts from an idle status. The failing one is swapped in just before
        // CheckUpdateNow, so the error comes as the answer to the user's request.
        Open(c.dark, 96, c.check ? Status(R"("state":"idle","last_check":100)") : c.status, options);
        if (c.check) {
            service_->Answer("status", c.status);
            app_->CheckUpdateNow();
            ASSERT_TRUE(Settle());
        }
        // The status after the configuration arrived.
        app_->RequestStatus();
        ASSERT_TRUE(Settle());
        ASSERT_TRUE(app_->view.bannerVisible);
        Screenshot(c.name);
        Close();
    }
}

}  // namespace
