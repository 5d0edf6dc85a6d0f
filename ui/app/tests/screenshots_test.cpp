// Pictures of the main window as a person sees it, light and dark, at
// 100 % and 150 %, with the banner in its kinds; and what they must show.
#include <gtest/gtest.h>

#include <string>

#include "platform/machine/sim_clock.h"
#include "platform/windows/sim_windows.h"
#include "ui/app/tests/support/app_harness.h"

namespace {

class MainWindowPictures : public AppTest {};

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
        ASSERT_TRUE(Start());
        Screenshot(c.name);
        winsim::WindowImage image;
        ASSERT_TRUE(winsim::GetWindowImage(app_->hwnd, image));
        EXPECT_EQ(image.width, static_cast<int>(1180 * c.dpi / 96));
        // The backdrop shows through: the window is opaque everywhere.
        EXPECT_EQ(image.At(image.width / 2, image.height / 2) >> 24, 0xFFu);
        uint32_t corner = image.At(image.width - 2, image.height - 2);
        bool darkPixel = ((corner >> 16) & 0xFF) < 0x80;
        EXPECT_EQ(darkPixel, std::wstring(c.theme) == L"dark");
        app_.reset();
    }
    winsim::SetMonitorDpi(96);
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
        {"banner-error-dark", L"dark", kBannerError, L"Could not change the startup setting.",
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
