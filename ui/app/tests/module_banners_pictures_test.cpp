// Pictures of the banners a module's change ends with, from a stand-in
// service's replies: turned on, turned off, removed and refused, light and
// dark (the dark ones at 150 %), and in German, whose texts run longest. They go
// to $BM_SCREENSHOTS (else "screenshots"); scripts/screenshots.sh collects them.
#include <gtest/gtest.h>

#include <string>

#include "platform/windows/sim_windows.h"
#include "ui/app/tests/support/fake_service.h"
#include "ui/foundation/lang.h"

namespace {

class ModuleBannerPictures : public MirrorTest {
protected:
    void SetUp() override {
        MirrorTest::SetUp();
        PutDword(L"SetupDone", 1);
        PutDword(L"StoreNotice102", 1);
        PutDword(L"UpdatesNoticeShown", 1);
    }
    void TearDown() override {
        InitLanguage(L"en");
        winsim::SetMonitorDpi(96);
        MirrorTest::TearDown();
    }
};

TEST_F(ModuleBannerPictures, TheOutcomesOfAChange) {
    struct Case {
        const char* name;
        bool enabled, remove;
        const char* reply;
    };
    const Case cases[] = {
        {"on", true, false, R"({"ok":true,"warnings":[]})"},
        {"off", false, false, R"({"ok":true,"warnings":[]})"},
        {"removed", false, true, R"({"ok":true,"warnings":[]})"},
        {"refused", true, false,
         R"({"ok":false,"error":"The module's permissions differ from what was shown - please look at them again."})"},
    };
    struct Look {
        const wchar_t* language;
        bool dark;
        UINT dpi;
        const char* suffix;
    };
    const Look looks[] = {{L"en", false, 96, "-light"}, {L"en", true, 144, "-dark-150"}, {L"de", false, 96, "-de-light"}};
    for (const auto& look : looks) {
        SCOPED_TRACE(look.suffix);
        InitLanguage(look.language);
        winsim::SetMonitorDpi(look.dpi);
        PutString(L"Theme", look.dark ? L"dark" : L"light");
        service_ = std::make_unique<FakeService>();
        service_->Answer("get_modules", R"({"ok":true,"modules":[{"id":"lan-messages","name":"LAN Chat"}]})");
        ASSERT_TRUE(Start());
        ASSERT_TRUE(UntilMirrored());
        ASSERT_TRUE(Settle());
        // The sidebar's marker has moved to the page once a second passed.
        app_->SetPage(kPageMarket);
        Advance(1000);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            service_->Answer("set_module", c.reply);
            app_->SetModuleEnabled(L"lan-messages", c.enabled, c.enabled ? L"net:both/17/47652/lan" : L"", c.remove);
            ASSERT_TRUE(Settle());
            ASSERT_TRUE(app_->view.bannerVisible);
            Screenshot(std::string("module-banner-") + c.name + look.suffix);
        }
        app_.reset();
        service_.reset();
        Pump();
    }
}

}  // namespace
