// Updates in the window against the real BrackmoorSvc: a check the user asks
// for, which this build's closed update endpoint makes fail, reported once
// with the service's own reason; and, after an installation recorded as the
// service's update copy records it, the program started with --updated
// tells its outcome once.
#include <gtest/gtest.h>

#include <string>

#include "platform/machine/sim_clock.h"
#include "shared/text.h"
#include "tests/support/ui_app_fixture.h"

namespace {

const wchar_t kUpdateKey[] = L"SOFTWARE\\Brackmoor\\Update";

class UiUpdates : public UiAppTest {
protected:
    static void Record(const wchar_t* name, const std::wstring& value) {
        ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, kUpdateKey, name, REG_SZ, value.c_str(),
                                  static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))),
                  ERROR_SUCCESS);
    }
    // What the update copy leaves after the installer ended.
    static void Installed(const std::wstring& version, const std::wstring& result, const std::wstring& detail) {
        Record(L"LastInstallVersion", version);
        Record(L"LastInstallResult", result);
        Record(L"LastInstallDetail", detail);
    }
};

TEST_F(UiUpdates, ACheckThatFailsAtTheServiceIsReportedOnceWithItsReason) {
    Install();
    ASSERT_TRUE(StartUi());
    ASSERT_TRUE(UntilMirrored());
    ASSERT_TRUE(app_->view.status.hasUpdate);
    app_->view.bannerVisible = false;

    app_->CheckUpdateNow();
    EXPECT_TRUE(app_->updateCheckBusy);
    // The service waits for its download rule on the machine's clock first.
    ASSERT_TRUE(Until([&] {
        winsim::AdvanceClock(1000);
        if (app_->updateCheckBusy) app_->RequestStatus();
        return !app_->updateCheckBusy;
    })) << ServiceLogText();
    EXPECT_EQ(app_->view.status.update.state, L"error");
    ASSERT_TRUE(app_->view.bannerVisible);
    EXPECT_EQ(app_->view.bannerKind, kBannerError);
    EXPECT_EQ(app_->view.bannerTitle, L"Could not check for updates.");
    EXPECT_FALSE(app_->view.bannerText.empty());
    EXPECT_EQ(app_->view.bannerText, app_->view.status.update.error);

    app_->view.bannerVisible = false;
    app_->RequestStatus();
    ASSERT_TRUE(Settle());
    EXPECT_FALSE(app_->view.bannerVisible) << "reported once";
    EXPECT_EQ(app_->view.status.update.state, L"error");
}

TEST_F(UiUpdates, TheProgramStartedAfterAnInstallationTellsItsOutcomeOnce) {
    struct Case {
        const wchar_t* result;
        const wchar_t* detail;
        uint32_t kind;
        std::wstring title, text;
    };
    const Case cases[] = {
        {L"ok", L"", kBannerSuccess, L"Brackmoor was updated to version 1.3.0.", L"Your settings and rules were kept."},
        {L"failed", L"the installer ended with 1603", kBannerError, L"The update to Brackmoor 1.3.0 was not installed.",
         L"The previous version keeps running. You can try again later.\nthe installer ended with 1603"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(ToUtf8(c.result));
        Installed(L"1.3.0", c.result, c.detail);
        Install();
        Options updated;
        updated.updated = true;
        ASSERT_TRUE(StartUi(updated));
        ASSERT_TRUE(UntilMirrored());
        ASSERT_TRUE(Until([&] { return app_->updatedNoticeShown; }));
        EXPECT_EQ(app_->view.bannerKind, c.kind);
        EXPECT_EQ(app_->view.bannerTitle, c.title);
        EXPECT_EQ(app_->view.bannerText, c.text);

        app_->view.bannerVisible = false;
        app_->RequestStatus();
        ASSERT_TRUE(Settle());
        EXPECT_FALSE(app_->view.bannerVisible) << "once per run";
        app_.reset();
        ASSERT_EQ(Run({"--uninstall"}).exitCode, 0);
    }
}

}  // namespace
