// The main window beside a stand-in service, through its real pipe
// clients: the status card tells a service whose configuration did not read
// from one that is away, and choosing the allowed view asks the service for
// its allowed connections each time it is chosen.
#include <gtest/gtest.h>

#include <string>

#include "platform/windows/sim_windows.h"
#include "ui/app/tests/support/fake_service.h"
#include "ui/app/tests/support/window_input.h"

namespace {

using window_input::Click;

class MainWindowWithService : public MirrorTest {
protected:
    winsim::WindowImage Image() {
        InvalidateRect(app_->hwnd, nullptr, FALSE);
        UpdateWindow(app_->hwnd);
        winsim::WindowImage image;
        EXPECT_TRUE(winsim::GetWindowImage(app_->hwnd, image));
        return image;
    }
    // Dark pixels of the status card's title and subtitle lines.
    static int Ink(const winsim::WindowImage& image, int top, int bottom) {
        int n = 0;
        for (int y = top; y < bottom; ++y)
            for (int x = 44; x < 268; ++x) n += ((image.At(x, y) >> 8) & 0xFF) < 140;
        return n;
    }
    static uint32_t Rgb(const winsim::WindowImage& image, int x, int y) { return image.At(x, y) & 0xFFFFFF; }
};

TEST_F(MainWindowWithService, AnUnreadableConfigurationIsNotShownAsAServiceAway) {
    PutString(L"Theme", L"light");
    service_ = std::make_unique<FakeService>();
    service_->Answer("get_config", R"({"ok":true,"config":{"version":1,"apps":"C:\\Apps\\a.exe"}})");
    ASSERT_TRUE(Start());
    ASSERT_TRUE(Until([&] { return app_->view.ConfigUnreadable(); }));
    app_->view.bannerVisible = false;
    const int card = 760 - 124;
    winsim::WindowImage unreadable = Image();

    Post(kStreamLost, ERROR_FILE_NOT_FOUND, L"the service is not running");
    ASSERT_EQ(app_->view.connState, kConnNotRunning);
    winsim::WindowImage away = Image();

    // Both marked in amber; the titles differ, and so do the second lines:
    // only the service that is away is being retried, the other runs.
    EXPECT_EQ(Rgb(unreadable, 26, card + 22), Rgb(away, 26, card + 22));
    auto differ = [&](int top, int bottom) {
        for (int y = top; y < bottom; ++y)
            for (int x = 44; x < 268; ++x)
                if (unreadable.At(x, y) != away.At(x, y)) return true;
        return false;
    };
    EXPECT_TRUE(differ(card + 10, card + 34));
    EXPECT_TRUE(differ(card + 34, card + 52));
    EXPECT_GT(Ink(unreadable, card + 12, card + 32), 20);
    EXPECT_GT(Ink(unreadable, card + 34, card + 52), 20);
    EXPECT_GT(Ink(away, card + 34, card + 52), 20);
}

TEST_F(MainWindowWithService, ChoosingTheAllowedViewAsksForItsConnectionsEachTime) {
    StartWithService();
    ASSERT_TRUE(UntilMirrored());
    app_->SetPage(kPageActivity);
    ASSERT_TRUE(Settle());
    const size_t before = service_->Count("get_allowed");

    Click(*app_, 518, 96);
    ASSERT_TRUE(Settle());
    EXPECT_EQ(app_->logView.tab, 1u);
    EXPECT_EQ(service_->Count("get_allowed"), before + 1);
    EXPECT_TRUE(app_->allowedLoaded);

    // Staying on it asks nothing; coming back to it asks again.
    Click(*app_, 518, 96);
    ASSERT_TRUE(Settle());
    EXPECT_EQ(service_->Count("get_allowed"), before + 1);
    Click(*app_, 386, 96);
    ASSERT_TRUE(Settle());
    EXPECT_EQ(app_->logView.tab, 0u);
    EXPECT_EQ(service_->Count("get_allowed"), before + 1);
    Click(*app_, 518, 96);
    ASSERT_TRUE(Settle());
    EXPECT_EQ(service_->Count("get_allowed"), before + 2);
}

}  // namespace
