// The main window's frame through its window: the sidebar's width at the
// 1060 threshold and its animation, the entries under the mouse and the
// keyboard, the selection indicator, the status card's mark in each state,
// the Activity log's clearing button and view switch, the banner's slide and
// close button, and the open dialog holding the mouse and the focus keys
// from the sidebar and the page.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/graphics/sim_graphics.h"
#include "platform/machine/sim_clock.h"
#include "platform/windows/sim_windows.h"
#include "shared/events.h"
#include "shared/text.h"
#include "ui/app/tests/support/app_harness.h"
#include "ui/app/tests/support/window_input.h"
#include "ui/foundation/lang.h"
#include "ui/foundation/render.h"

namespace {

using window_input::Click;
using window_input::Key;
using window_input::MoveTo;
using window_input::SetClientSize;

struct Rgb {
    int r, g, b;
};

Rgb At(const winsim::WindowImage& image, int x, int y) {
    uint32_t p = image.At(x, y);
    return Rgb{static_cast<int>((p >> 16) & 0xFF), static_cast<int>((p >> 8) & 0xFF), static_cast<int>(p & 0xFF)};
}

bool Near(const Rgb& a, const Rgb& b, int tolerance) {
    return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

class MainWindowTest : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        PutString(L"Theme", L"light");
        ASSERT_TRUE(Start());
        // The service's state is the test's to set, as its replies would.
        app_->service.Stop();
        Pump();
        app_->view.connState = kConnConnecting;
    }
    // Moves the clock on and lets the animation timer draw; the values of
    // an animation follow the clock, not the number of frames.
    void Wait(uint64_t ms) {
        while (ms) {
            uint64_t step = std::min<uint64_t>(ms, 60);
            winsim::AdvanceClock(step);
            ms -= step;
            Pump();
        }
    }
    winsim::WindowImage Image() {
        InvalidateRect(app_->hwnd, nullptr, FALSE);
        UpdateWindow(app_->hwnd);
        winsim::WindowImage image;
        EXPECT_TRUE(winsim::GetWindowImage(app_->hwnd, image));
        return image;
    }
    void Connected(bool enabled = true) {
        app_->view.connState = kConnConnected;
        app_->view.haveConfig = true;
        app_->view.config.enabled = enabled;
    }
    // The left edge of the page title's letters (dark in the light theme).
    int TitleLeft(const winsim::WindowImage& image) {
        for (int x = 50; x < image.width; ++x)
            for (int y = 45; y < 62; ++y)
                if (At(image, x, y).r < 90) return x;
        return -1;
    }
    // Rows of the selection indicator's bar (the accent at x 8).
    std::pair<int, int> IndicatorRows(const winsim::WindowImage& image) {
        Rgb accent{static_cast<int>(app_->themePalette.accent.r * 255), static_cast<int>(app_->themePalette.accent.g * 255),
                   static_cast<int>(app_->themePalette.accent.b * 255)};
        int first = -1, last = -1;
        for (int y = 0; y < image.height; ++y)
            if (Near(At(image, 8, y), accent, 24)) {
                if (first < 0) first = y;
                last = y;
            }
        return {first, last};
    }
};

// A window exactly 1060 wide has the wide sidebar and 40 of margin; one
// narrower has the compact one and 28: the page starts there, and a click
// where the wide sidebar's labels were reaches the page.
TEST_F(MainWindowTest, TheSidebarIsWideFrom1060UnitsOn) {
    struct Case {
        float width;
        int titleLeft;
        uint32_t pageAfterClickAt150;
    };
    const Case cases[] = {{1180, 320, kPageApplications}, {1060, 320, kPageApplications}, {1059, 88, kPageOverview},
                          {900, 88, kPageOverview}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.width);
        app_->page = kPageOverview;
        SetClientSize(*app_, c.width, 760);
        Wait(200);
        int left = TitleLeft(Image());
        EXPECT_GE(left, c.titleLeft);
        EXPECT_LE(left, c.titleLeft + 4);
        Click(*app_, 150, 132);
        EXPECT_EQ(app_->page, c.pageAfterClickAt150);
    }
    // In the compact sidebar the same entry is under its glyph.
    Click(*app_, 30, 132);
    EXPECT_EQ(app_->page, kPageApplications);
}

// The width follows over 180 ms; the sidebar looks compact as soon as it is
// narrower than 200, before it reaches 60.
TEST_F(MainWindowTest, TheWidthAnimatesAndTheCompactLookComesBelow200) {
    auto wordmarkInk = [&] {
        winsim::WindowImage image = Image();
        int ink = 0;
        for (int x = 110; x < 140; ++x)
            for (int y = 27; y < 38; ++y) ink += At(image, x, y).r < 120;
        return ink;
    };
    ASSERT_GT(wordmarkInk(), 10);
    SetClientSize(*app_, 1000, 760);
    Wait(15);  // about 265 wide
    EXPECT_GT(wordmarkInk(), 10);
    EXPECT_GT(TitleLeft(Image()), 200);
    Wait(15);  // about 187 wide
    EXPECT_EQ(wordmarkInk(), 0);
    Wait(200);
    EXPECT_NEAR(TitleLeft(Image()), 88 + 2, 2);
    // Back to wide over the same time.
    SetClientSize(*app_, 1180, 760);
    Wait(200);
    EXPECT_GT(wordmarkInk(), 10);
    EXPECT_NEAR(TitleLeft(Image()), 320 + 2, 2);
}

TEST_F(MainWindowTest, EntriesSwitchPagesByMouseAndKeyboard) {
    struct Entry {
        float y;
        uint32_t page;
    };
    // Each fixed entry, the fifth after the divider, the last at the bottom.
    const Entry entries[] = {{88, kPageOverview},  {132, kPageApplications}, {176, kPageRules},
                             {220, kPageActivity}, {281, kPageMarket},       {760 - 28, kPageSettings}};
    app_->page = kPageSettings;
    for (const auto& e : entries) {
        SCOPED_TRACE(e.page);
        app_->menuOpen = true;
        Click(*app_, 120, e.y);
        EXPECT_EQ(app_->page, e.page);
        EXPECT_FALSE(app_->menuOpen) << "a new page closes the menu";
    }
    // The entry of the page shown does nothing.
    app_->menuOpen = true;
    Click(*app_, 120, 760 - 28);
    EXPECT_EQ(app_->page, kPageSettings);
    EXPECT_TRUE(app_->menuOpen);
    // The divider's gap and the space above the status card are no entry.
    for (float y : {250.0f, 400.0f}) {
        Click(*app_, 120, y);
        EXPECT_EQ(app_->page, kPageSettings);
    }

    // Tab reaches the entries in order; Enter and Space choose.
    Click(*app_, 700, 400);
    Key(*app_, VK_TAB);
    Key(*app_, VK_TAB);
    Key(*app_, VK_RETURN);
    EXPECT_EQ(app_->page, kPageApplications);
    EXPECT_EQ(app_->ui.focusId, 0u) << "a new page starts without focus";
    Key(*app_, VK_TAB);
    Key(*app_, VK_TAB);
    Key(*app_, VK_TAB);
    Key(*app_, VK_SPACE);
    EXPECT_EQ(app_->page, kPageRules);
}

TEST_F(MainWindowTest, TheCompactSidebarNamesItsEntriesInTooltips) {
    SetClientSize(*app_, 1000, 760);
    Wait(200);
    MoveTo(*app_, 30, 176);
    Wait(700);
    EXPECT_EQ(app_->ui.tooltipText, L"Rules");
    CurrentLanguage = FindLanguage(L"de");
    MoveTo(*app_, 30, 220);
    Wait(700);
    EXPECT_EQ(app_->ui.tooltipText, L"Aktivit\u00E4tsprotokoll");
    CurrentLanguage = 0;
    // The wide sidebar shows its labels and needs none.
    SetClientSize(*app_, 1180, 760);
    Wait(200);
    MoveTo(*app_, 120, 88);
    Wait(700);
    EXPECT_EQ(app_->ui.tooltipId, 0u);
}

// Without an icon font (Wine has neither of Windows' own) the compact
// sidebar still tells its entries apart: each shows the start of its label
// where its icon would be, not the same empty box as the others.
TEST_F(MainWindowTest, WithoutAnIconFontTheCompactSidebarStillNamesItsEntries) {
    app_.reset();
    Pump();
    ShutdownGraphics();
    struct Cleared {
        ~Cleared() { winsim::ClearGraphicsFaults(); }
    } cleared;
    winsim::GraphicsFaults faults;
    faults.iconFontsMissing = true;
    winsim::SetGraphicsFaults(faults);
    ASSERT_TRUE(InitGraphics());
    ASSERT_TRUE(Start());
    app_->service.Stop();
    Pump();
    app_->view.connState = kConnConnecting;
    SetClientSize(*app_, 1000, 760);
    Wait(200);
    const winsim::WindowImage image = Image();
    // Applications, Rules, Activity log and the marketplace, none selected.
    std::vector<std::vector<uint32_t>> cells;
    for (int cy : {132, 176, 220, 281}) {
        SCOPED_TRACE(cy);
        std::vector<uint32_t> cell;
        int ink = 0;
        for (int y = cy - 10; y < cy + 10; ++y)
            for (int x = 12; x < 48; ++x) {
                cell.push_back(image.At(x, y));
                ink += At(image, x, y).r < 128;
            }
        EXPECT_GT(ink, 10);
        for (const auto& other : cells) EXPECT_NE(other, cell);
        cells.push_back(std::move(cell));
    }
}

// The bar beside the selected entry moves to a newly chosen one over 220 ms.
TEST_F(MainWindowTest, TheSelectionIndicatorFollowsThePage) {
    auto rows = IndicatorRows(Image());
    EXPECT_NEAR(rows.first, 68 + 11, 1);  // 18 high, centred on the 40 of the entry
    EXPECT_NEAR(rows.second, 68 + 28, 1);
    Click(*app_, 120, 176);
    Wait(105);
    rows = IndicatorRows(Image());
    EXPECT_GT(rows.first, 68 + 11 + 20);
    EXPECT_LT(rows.first, 156 + 11);
    Wait(150);
    rows = IndicatorRows(Image());
    EXPECT_NEAR(rows.first, 156 + 11, 1);
    // A page without an entry in the sidebar has no bar.
    app_->page = kPageModule;
    EXPECT_EQ(IndicatorRows(Image()).first, -1);
}

// The mark of the status card in each state, wide and compact.
TEST_F(MainWindowTest, TheStatusCardMarksEachConnectionState) {
    struct Case {
        const char* name;
        int32_t conn;
        bool haveConfig;
        bool enabled;
        Rgb dot;
    };
    const Rgb grey{110, 110, 110}, green{15, 123, 15}, red{196, 43, 28}, amber{157, 93, 0};
    const Case cases[] = {
        {"connecting", kConnConnecting, false, true, grey},
        {"protected", kConnConnected, true, true, green},
        {"protection off", kConnConnected, true, false, red},
        // Told as the overview tells it: the configuration is on its way.
        {"connected without a configuration yet", kConnConnected, false, true, grey},
        {"not running", kConnNotRunning, true, true, amber},
        {"administrator rights", kConnAccessDenied, false, true, amber},
        {"cannot connect", kConnError, false, true, amber},
    };
    for (bool compact : {false, true}) {
        SetClientSize(*app_, compact ? 1000 : 1180, 760);
        Wait(200);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (compact ? ", compact" : ""));
            app_->view.connState = c.conn;
            app_->view.haveConfig = c.haveConfig;
            app_->view.config.enabled = c.enabled;
            if (compact)
                EXPECT_TRUE(Near(At(Image(), 30, 760 - 100 + 20), c.dot, 24));
            else
                EXPECT_TRUE(Near(At(Image(), 26, 760 - 124 + 22), c.dot, 24));
        }
    }
}

class ActivityHeaderTest : public MainWindowTest {
protected:
    void SetUp() override {
        MainWindowTest::SetUp();
        app_->SetPage(kPageActivity);
    }
    bool ClearEnabled() {
        Image();
        const auto& order = app_->ui.focusOrder;
        return std::find(order.begin(), order.end(), Ui::Id("log.clear")) != order.end();
    }
};

TEST_F(ActivityHeaderTest, ClearingIsOfferedOnlyForAListTheServiceCanClear) {
    struct Case {
        const char* name;
        uint32_t tab;
        int32_t conn;
        bool haveConfig;
        bool logEntries;
        bool allowedEntries;
        bool enabled;
    };
    const Case cases[] = {
        {"blocked view with entries", 0, kConnConnected, true, true, false, true},
        {"blocked view before the configuration", 0, kConnConnected, false, true, false, true},
        {"blocked view, empty", 0, kConnConnected, true, false, true, false},
        {"blocked view, service away", 0, kConnNotRunning, true, true, false, false},
        {"blocked view, connecting", 0, kConnConnecting, true, true, false, false},
        {"allowed view with entries", 1, kConnConnected, true, false, true, true},
        {"allowed view before the configuration", 1, kConnConnected, false, true, true, false},
        {"allowed view, empty", 1, kConnConnected, true, true, false, false},
        {"allowed view, service away", 1, kConnError, true, true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        app_->logView.tab = c.tab;
        app_->view.connState = c.conn;
        app_->view.haveConfig = c.haveConfig;
        app_->view.log.assign(c.logEntries ? 1 : 0, BlockedEvent{});
        app_->allowed.assign(c.allowedEntries ? 1 : 0, AllowedConn{});
        EXPECT_EQ(ClearEnabled(), c.enabled);
    }
}

// The view switch sits below the connection notice, whose height moves it.
TEST_F(ActivityHeaderTest, TheViewSwitchBelowTheNotice) {
    Connected();
    Click(*app_, 518, 96);
    EXPECT_EQ(app_->logView.tab, 1u);
    Click(*app_, 518, 96);
    EXPECT_EQ(app_->logView.tab, 1u);
    Click(*app_, 386, 96);
    EXPECT_EQ(app_->logView.tab, 0u);

    // Not running: the notice of 820 units' width stands where the switch was.
    app_->view.connState = kConnNotRunning;
    Click(*app_, 518, 96);
    EXPECT_EQ(app_->logView.tab, 0u);
    float notice =
        InfoBarHeight(L"Service not running",
                      L"The Brackmoor service is not running, so settings cannot be changed. Retrying every 2 "
                      L"seconds\u2026",
                      false, 820);
    Click(*app_, 518, 80 + notice + 12 + 16);
    EXPECT_EQ(app_->logView.tab, 1u);
}

TEST_F(MainWindowTest, TheBannerSlidesInAndClosesByItsButton) {
    Connected();
    const wchar_t* title = L"Fabrikam Sync can now connect.";
    const float height = InfoBarHeight(title, L"", true, 720);
    const float closeX = 370 + 720 - 24, closeY = 760 - height - 24 + 24;

    app_->ShowBanner(kBannerSuccess, title, L"", true);
    Wait(200);
    winsim::AdvanceClock(10);
    app_->ShowBanner(kBannerError, L"Second", L"", false);
    // A new banner starts again from 24 lower: its close button is not yet
    // where it will stop.
    Click(*app_, closeX, closeY - 10);
    EXPECT_TRUE(app_->view.bannerVisible);
    Wait(200);
    Click(*app_, closeX, closeY - 10);
    EXPECT_FALSE(app_->view.bannerVisible);
}

// A banner whose text wraps stands taller than the one before it, with the
// same title: its close button is where its own height puts it.
TEST_F(MainWindowTest, ABannerStandsAsTallAsItsText) {
    Connected();
    const wchar_t* title = L"The change could not be applied.";
    const std::wstring longText(L"the rule's remote addresses are not valid: 10.0.0.0/33, 192.0.2.300, 2001:db8::/129, "
                                L"198.51.100.0/40 and 203.0.113.7-203.0.113.1; nothing was changed, the previous "
                                L"settings are still in effect");
    const float shortHeight = InfoBarHeight(title, L"", true, 720);
    const float longHeight = InfoBarHeight(title, longText, true, 720);
    ASSERT_GT(longHeight, shortHeight + 8);
    const float closeX = 370 + 720 - 24;

    app_->ShowBanner(kBannerError, title, L"", false);
    Wait(200);
    winsim::AdvanceClock(10);
    app_->ShowBanner(kBannerError, title, longText, false);
    Wait(200);
    Click(*app_, closeX, 760 - longHeight - 24 + 12);
    EXPECT_FALSE(app_->view.bannerVisible);
}

// A banner hides nothing of the page: the page ends above it, so no text of
// any page shows under it, on the pages with long lists and the Overview's
// cards, in English and German, with the wide sidebar and the compact one.
TEST_F(MainWindowTest, ABannerHidesNothingOfThePage) {
    Connected();
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    const int64_t time = static_cast<int64_t>((static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime);
    for (int i = 0; i < 40; ++i) {
        AppEntry e;
        e.path = L"C:\\Apps\\tool" + std::to_wstring(i) + L".exe";
        e.action = i % 3 != 0;
        app_->view.config.apps.push_back(e);
        BlockedEvent b;
        b.time = time - static_cast<int64_t>(i) * 600000000LL;
        b.app = e.path;
        b.protocol = 6;
        b.remote_addr = L"198.51.100." + std::to_wstring(i + 1);
        b.remote_port = 443;
        b.reason = L"default";
        app_->view.log.push_back(b);
    }
    app_->view.logLoaded = true;
    ++app_->view.blockedCounter;
    ++app_->view.configRevision;
    const std::wstring reason = L"invalid rule 'Printer': invalid IP address: 300.1.1.1";
    for (const wchar_t* language : {L"en", L"de"}) {
        InitLanguage(language);
        for (float width : {1180.0f, 900.0f}) {
            for (uint32_t page : {kPageOverview, kPageApplications, kPageActivity, kPageSettings}) {
                SCOPED_TRACE(ToUtf8(language) + " " + std::to_string(static_cast<int>(width)) + " page " +
                             std::to_string(page));
                SetClientSize(*app_, width, 760);
                app_->SetPage(page);
                const std::wstring title = Translate(L"The service rejected the change.");
                const std::wstring text =
                    std::wstring(Translate(L"Nothing was changed \u2014 the previous settings are still in effect.")) +
                    L"\n" + reason;
                app_->ShowBanner(kBannerError, title, text, false);
                Wait(300);
                RecordDrawnTexts(true);
                Image();
                std::vector<DrawnText> drawn = TakeDrawnTexts();
                RecordDrawnTexts(false);
                // The banner's message, its title first; its box starts 14
                // above and 44 left of it.
                auto banner = std::find_if(drawn.begin(), drawn.end(),
                                           [&](const DrawnText& d) { return d.text.rfind(title, 0) == 0; });
                ASSERT_NE(banner, drawn.end());
                const float top = banner->rect.y - 14, left = banner->rect.x - 44;
                size_t under = 0;
                for (auto d = drawn.begin(); d != banner; ++d) {
                    const RectF& v = d->visible;
                    if (v.w <= 0 || v.h <= 0) continue;
                    if (v.y + v.h > top + 1 && v.x + v.w > left && v.x < left + 720) {
                        ++under;
                        ADD_FAILURE() << "under the banner: " << ToUtf8(d->text) << " at y " << v.y << " to "
                                      << v.y + v.h << ", the banner from " << top;
                    }
                }
                EXPECT_EQ(under, 0u);
                app_->view.bannerVisible = false;
                Wait(50);
            }
        }
    }
    InitLanguage(L"en");
}

TEST_F(MainWindowTest, AnOpenDialogHoldsTheMouseAndFocusKeysFromSidebarAndPage) {
    Connected();
    int destroyed = 0;
    app_->OpenDialog(std::make_unique<ProbeDialog>(&destroyed));
    app_->ShowBanner(kBannerInfo, L"Behind the dialog", L"", false);
    Wait(300);  // past the guard that keeps the opening click from the dialog
    auto* dialog = static_cast<ProbeDialog*>(app_->dialog.get());
    int draws = dialog->draws;
    Click(*app_, 120, 176);
    EXPECT_EQ(app_->page, kPageOverview);
    const float height = InfoBarHeight(L"Behind the dialog", L"", true, 720);
    Click(*app_, 370 + 720 - 24, 760 - height - 24 + 24);
    EXPECT_TRUE(app_->view.bannerVisible);
    Key(*app_, VK_TAB);
    Key(*app_, VK_RETURN);
    EXPECT_EQ(app_->page, kPageOverview);
    EXPECT_TRUE(app_->ui.focusOrder.empty()) << "nothing below the dialog takes the focus";
    EXPECT_GT(dialog->draws, draws) << "the dialog is drawn on top, every frame";
    MoveTo(*app_, 120, 176);
    EXPECT_EQ(app_->ui.hotPrev, 0u);

    // Once it has closed it is gone from the next frame on, and deleted
    // after that frame.
    dialog->closed = true;
    Image();
    EXPECT_EQ(app_->dialog, nullptr);
    EXPECT_EQ(destroyed, 0);
    Pump();
    EXPECT_EQ(destroyed, 1);
    Wait(200);
    Click(*app_, 120, 176);
    EXPECT_EQ(app_->page, kPageRules);
}

}  // namespace
