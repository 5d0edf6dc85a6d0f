// Pictures of the main window as a person sees it, light and dark, at
// 100 % and 150 %, with the banner in its kinds; and what they must show.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>

#include "platform/machine/sim_clock.h"
#include "platform/windows/sim_windows.h"
#include "shared/events.h"
#include "shared/json.h"
#include "shared/text.h"
#include "ui/app/tests/support/app_harness.h"
#include "ui/app/tests/support/fake_service.h"
#include "ui/app/tests/support/texts_asked.h"

namespace {

class MainWindowPictures : public MirrorTest {
protected:
    // The state the run command shows: the service running, one program
    // allowed, and a program that is not on the list blocked a moment ago.
    void StartAsTheRunCommandLeavesIt() {
        PutDword(L"SetupDone", 1);
        PutDword(L"StoreNotice102", 1);
        service_ = std::make_unique<FakeService>();
        Config config;
        AppEntry allowed;
        allowed.path = L"C:\\Apps\\Fabrikam\\fabrikam.exe";
        allowed.action = true;
        config.apps = {allowed};
        service_->Answer("get_config", ConfigReply(config));
        FILETIME now;
        GetSystemTimeAsFileTime(&now);
        const int64_t t = static_cast<int64_t>((static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime);
        Json events = Json::MakeArray();
        for (const auto& [program, ago] : {std::pair{L"C:\\Apps\\Fabrikam\\fabrikam.exe", 90},
                                           std::pair{L"C:\\Apps\\Other\\other.exe", 30}}) {
            BlockedEvent e;
            e.app = program;
            e.time = t - ago * 10000000LL;
            e.reason = L"default";
            e.protocol = 6;
            e.local_addr = L"10.0.0.2";
            e.local_port = 50000;
            e.remote_addr = L"203.0.113.5";
            e.remote_port = 443;
            events.PushBack(BlockedEventToJson(e));
        }
        service_->Answer("get_log", R"({"ok":true,"events":)" + events.Dump() + "}");
        ASSERT_TRUE(Start());
        ASSERT_TRUE(UntilMirrored());
        // Past the page's first animations, as a person sees it.
        for (int i = 0; i < 8; ++i) Advance(100);
        winsim::SendMouseAway();
        Pump();
    }
};

TEST_F(MainWindowPictures, LightAndDarkAtTwoScales) {
    struct Case {
        const char* name;
        const wchar_t* theme;
        UINT dpi;
    };
    const Case cases[] = {{"main-window-light", L"light", 96},
                          {"main-window-dark", L"dark", 96},
                          {"main-window-light-150", L"light", 144},
                          {"main-window-dark-150", L"dark", 144}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        winsim::SetMonitorDpi(c.dpi);
        PutString(L"Theme", c.theme);
        StartAsTheRunCommandLeavesIt();
        TextsAsked();
        Screenshot(c.name);
        const std::set<std::wstring> shown = TextsAsked();
        // What the program draws there: its state, the counters and the
        // blocked program with its buttons, not a page with its title alone.
        for (const wchar_t* text : {L"Protected", L"Allowed applications", L"Recently blocked applications", L"Allow"})
            EXPECT_TRUE(shown.count(text)) << ToUtf8(text);
        winsim::WindowImage image;
        ASSERT_TRUE(winsim::GetWindowImage(app_->hwnd, image));
        EXPECT_EQ(image.width, static_cast<int>(1180 * c.dpi / 96));
        // The backdrop shows through: the window is opaque everywhere.
        EXPECT_EQ(image.At(image.width / 2, image.height / 2) >> 24, 0xFFu);
        uint32_t corner = image.At(image.width - 2, image.height - 2);
        bool darkPixel = ((corner >> 16) & 0xFF) < 0x80;
        EXPECT_EQ(darkPixel, std::wstring(c.theme) == L"dark");
        app_.reset();
        service_.reset();
    }
    winsim::SetMonitorDpi(96);
}

// The state the Windows build photographs under Wine, where no service
// runs: the Overview of a first start that finds no service, wide, light,
// at 100 %, so that the two pictures can be laid side by side.
TEST_F(MainWindowPictures, WithoutAServiceAsWineShowsIt) {
    PutString(L"Theme", L"light");
    ASSERT_TRUE(Start());
    for (int i = 0; i < 100 && app_->view.connState != kConnNotRunning; ++i) Advance(100);
    ASSERT_EQ(app_->view.connState, kConnNotRunning);
    for (int i = 0; i < 8; ++i) Advance(100);
    winsim::SendMouseAway();
    Pump();
    TextsAsked();
    Screenshot("main-window-no-service-light");
    const std::set<std::wstring> shown = TextsAsked();
    for (const wchar_t* text : {L"Service not running", L"Allowed applications", L"Recently blocked applications"})
        EXPECT_TRUE(shown.count(text)) << ToUtf8(text);
    winsim::WindowImage image;
    ASSERT_TRUE(winsim::GetWindowImage(app_->hwnd, image));
    EXPECT_EQ(image.width, 1180);
    EXPECT_EQ(app_->page, kPageOverview);
}

TEST_F(MainWindowPictures, BannersAtTheBottom) {
    struct Case {
        const char* name;
        const wchar_t* theme;
        uint32_t kind;
        const wchar_t* title;
        const wchar_t* text;
    };
    const Case cases[] = {
        {"banner-info-light", L"light", kBannerInfo, L"Microsoft Store and Windows add-ons are now off",
         L"A security review found that other programs could also download or send data through this exception, so "
         L"Brackmoor turned it off. If you need the Store or a Windows add-on, turn it on in Settings \u203a Windows "
         L"for that moment."},
        // As the program shows a failed change of the logon task: what to
        // do first, the tool's own words below.
        {"banner-error-dark", L"dark", kBannerError, L"Could not change the startup setting.",
         L"Windows did not accept the change. Try again; if it still fails, restart the computer.\n"
         L"schtasks /Create failed (exit code 1)"},
        {"banner-success-light", L"light", kBannerSuccess, L"Fabrikam can now connect.", L""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PutString(L"Theme", c.theme);
        ASSERT_TRUE(Start());
        app_->ShowBanner(c.kind, c.title, c.text, false);
        // Past its slide-in.
        winsim::AdvanceClock(400);
        Pump();
        Screenshot(c.name);
        app_.reset();
    }
}

}  // namespace
