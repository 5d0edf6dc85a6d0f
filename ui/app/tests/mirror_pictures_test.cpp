// Pictures of the banners that the service's answers bring, each reached
// through the real requests against a stand-in service: a refused change in
// English and in German, a change applied with warnings, a configuration
// that does not read, and a reason cut to what a banner holds.
#include <gtest/gtest.h>

#include <string>

#include "platform/machine/sim_clock.h"
#include "platform/windows/sim_windows.h"
#include "ui/app/tests/support/fake_service.h"
#include "ui/foundation/lang.h"

namespace {

class MirrorPictures : public MirrorTest {
protected:
    void TearDown() override {
        InitLanguage(L"en");
        winsim::SetMonitorDpi(96);
        MirrorTest::TearDown();
    }
    void StartAs(const wchar_t* theme, UINT dpi) {
        winsim::SetMonitorDpi(dpi);
        PutString(L"Theme", theme);
        StartWithService();
        ASSERT_TRUE(UntilMirrored());
    }
    // A change the stand-in answers with `reply`; the picture once the
    // banner has slid in.
    void Change(const std::string& reply, const std::string& picture) {
        service_->Answer("set_config", reply);
        Config changed = app_->view.config;
        changed.log_allowed = true;
        bool done = false;
        ASSERT_TRUE(app_->ApplyConfig(changed, L"", [&](bool) { done = true; }));
        ASSERT_TRUE(Until([&] { return done; }));
        ASSERT_TRUE(Settle());
        Picture(picture);
    }
    void Picture(const std::string& name) {
        ASSERT_TRUE(app_->view.bannerVisible);
        winsim::AdvanceClock(400);
        Pump();
        Screenshot(name);
    }
};

TEST_F(MirrorPictures, ARefusedChange) {
    StartAs(L"light", 96);
    Change(R"({"ok":false,"error":"invalid rule 'Printer': invalid IP address: 300.1.1.1"})",
           "banner-change-refused-light");
}

TEST_F(MirrorPictures, ARefusedChangeInGerman) {
    InitLanguage(L"de");
    StartAs(L"dark", 96);
    Change(R"({"ok":false,"error":"invalid rule 'Printer': invalid IP address: 300.1.1.1"})",
           "banner-change-refused-de-dark");
}

TEST_F(MirrorPictures, AChangeAppliedWithWarnings) {
    StartAs(L"light", 144);
    Change(R"({"ok":true,"warnings":["The rule \"Printer\" names a program that does not exist: C:\\Tools\\print.exe",)"
           R"("The blocklist \"drop\" is not loaded yet; it is used once downloaded"]})",
           "banner-applied-with-warnings-light-150");
}

TEST_F(MirrorPictures, AConfigurationThatDoesNotRead) {
    winsim::SetMonitorDpi(144);
    PutString(L"Theme", L"dark");
    service_ = std::make_unique<FakeService>();
    service_->Answer("get_config", R"({"ok":true,"config":{"version":1,"rules":[{"name":"Printer","remote":7}]}})");
    ASSERT_TRUE(Start());
    ASSERT_TRUE(Until([&] { return app_->view.bannerVisible; }));
    Picture("banner-invalid-configuration-dark-150");
}

TEST_F(MirrorPictures, AReasonCutToWhatABannerHolds) {
    StartAs(L"light", 96);
    // A long reason as a service may give it: many different problems, one
    // after another.
    std::string reason;
    for (int i = 1; reason.size() < 5000; ++i)
        reason += "rule 'Office printer " + std::to_string(i) + "' names a program that does not exist: "
                  "C:\\\\Program Files\\\\Office Tools " + std::to_string(i) + "\\\\print-helper.exe; ";
    Change(R"({"ok":false,"error":")" + reason + R"("})", "banner-long-reason-light");
}

}  // namespace
