// The pages' shared parts drawn in the main window's frame: the connection
// notice and where it leaves the page, the empty-list block's text width,
// and application icons (their size key, and a lost drawing target).
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "platform/graphics/sim_graphics.h"
#include "platform/shell/sim_shell.h"
#include "platform/windows/sim_windows.h"
#include "ui/app/page_kit.h"
#include "ui/app/tests/support/app_harness.h"

namespace {

// Runs a part of the kit as the last thing of every frame.
class KitProbe : public Dialog {
public:
    explicit KitProbe(std::function<void(App&, Ui&)> draw) : draw_(std::move(draw)) {}
    void Draw(App& app, Ui& ui) override { draw_(app, ui); }

private:
    std::function<void(App&, Ui&)> draw_;
};

class PageKitTest : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        PutString(L"Theme", L"light");
        ASSERT_TRUE(Start());
        // The service's state is the test's to set, as its replies would.
        app_->service.Stop();
        Pump();
    }
    void Probe(std::function<void(App&, Ui&)> draw) { app_->OpenDialog(std::make_unique<KitProbe>(std::move(draw))); }
    winsim::WindowImage Image() {
        InvalidateRect(app_->hwnd, nullptr, FALSE);
        UpdateWindow(app_->hwnd);
        winsim::WindowImage image;
        EXPECT_TRUE(winsim::GetWindowImage(app_->hwnd, image));
        return image;
    }
};

// Where the page goes on below the notice: unchanged when none is shown,
// else below a bar as high as its texts need at that width.
TEST_F(PageKitTest, TheConnectionNoticeForEachState) {
    struct Case {
        const char* name;
        int32_t state;
        bool show;
        const wchar_t* error;
        const wchar_t* title;  // null: no notice
        const wchar_t* text;
    };
    const std::wstring longError(300, L'x');
    const std::wstring withReason =
        L"Brackmoor cannot reach its service, so settings cannot be changed. It keeps trying.\n" + longError;
    const Case cases[] = {
        {"connected", kConnConnected, true, L"", nullptr, nullptr},
        {"not asked to show", kConnNotRunning, false, L"", nullptr, nullptr},
        {"connecting", kConnConnecting, true, L"", L"Connecting\u2026", L"Connecting to the Brackmoor service\u2026"},
        {"not running", kConnNotRunning, true, L"", L"Service not running",
         L"The Brackmoor service is not running, so settings cannot be changed. Retrying every 2 seconds\u2026"},
        {"access denied", kConnAccessDenied, true, L"", L"Administrator rights required",
         L"Run Brackmoor as administrator to manage the firewall."},
        {"cannot connect, no reason", kConnError, true, L"", L"Cannot connect to the service",
         L"Brackmoor cannot reach its service, so settings cannot be changed. It keeps trying."},
        // The reason as it came, under the sentence that says what it means.
        {"cannot connect, a long reason", kConnError, true, longError.c_str(), L"Cannot connect to the service",
         withReason.c_str()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        app_->view.connState = c.state;
        app_->view.connError = c.error;
        float below = -1;
        Probe([&](App& app, Ui& ui) { below = pages::ServiceNotice(app, ui, c.show, 300, 100, 260); });
        Image();
        float expected = c.title ? 100 + InfoBarHeight(c.title, c.text, false, 260) + 12 : 100;
        EXPECT_FLOAT_EQ(below, expected);
    }
}

// The text under an empty list's title wraps within 440 units, or within
// the rectangle less 16 on each side when that is narrower.
TEST_F(PageKitTest, AnEmptyListsTextStaysWithinItsWidth) {
    const std::wstring text =
        L"Programs that try to connect without a permission appear here, with the address they tried to reach and "
        L"the reason they were stopped. Nothing was blocked yet.";
    struct Case {
        RectF rect;
        float halfWidth;
    };
    const Case cases[] = {{{320, 200, 200, 400}, 84}, {{100, 200, 1000, 400}, 220}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rect.w);
        Probe([&](App&, Ui& ui) {
            // Over a blank window: the page drawn below has texts of its own.
            if (!ui.layoutPass) ui.renderer->FillRect(RectF{0, 0, ui.width, ui.height}, D2D1_COLOR_F{1, 1, 1, 1});
            pages::EmptyState(ui, c.rect, 0xE81C, L"Nothing blocked", text);
        });
        winsim::WindowImage image = Image();
        const float cx = c.rect.x + c.rect.w / 2, cy = c.rect.y + c.rect.h / 2 - 30;
        int left = image.width, right = -1;
        for (int y = static_cast<int>(cy + 64); y < static_cast<int>(cy + 124); ++y)
            for (int x = 0; x < image.width; ++x)
                if (((image.At(x, y) >> 16) & 0xFF) < 160) {
                    left = std::min(left, x);
                    right = std::max(right, x);
                }
        ASSERT_GE(right, 0) << "the text is drawn";
        EXPECT_GE(left, cx - c.halfWidth - 1);
        EXPECT_LE(right, cx + c.halfWidth + 1);
        // It uses that width: the lines reach well beyond the narrow case's.
        EXPECT_GT(right - left, c.halfWidth * 2 - 60);
    }
}

class AppIconTest : public PageKitTest {
protected:
    void SetUp() override {
        PageKitTest::SetUp();
        winsim::shell::ProgramInstall p;
        p.path = L"C:\\Apps\\Red.exe";
        p.iconPng = winsim::shell::BadgeIconPng(0xC0392B, L"Red.exe");
        std::string error;
        ASSERT_TRUE(winsim::shell::InstallProgram(p, &error)) << error;
    }
    // The icon drawn 16 wide at (400, 300) in every frame.
    void DrawIcon(const std::wstring& spec) {
        Probe([spec](App& app, Ui& ui) { DrawAppIcon(app, ui, spec, RectF{400, 300, 16, 16}); });
    }
};

// The key's size follows the pixels the icon covers: 32 at most is small.
TEST_F(AppIconTest, SmallAndLargeIconsByTheirPixels) {
    struct Case {
        float scale;
        const wchar_t* key;
    };
    const Case cases[] = {{1.0f, L"c:\\apps\\red.exe|S"}, {2.0f, L"c:\\apps\\red.exe|S"}, {2.25f, L"c:\\apps\\red.exe|L"}};
    DrawIcon(L"C:\\Apps\\RED.exe");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scale);
        app_->SetScale(c.scale);
        Image();
        EXPECT_EQ(app_->icons.sources.count(c.key), 1u);
        EXPECT_EQ(app_->icons.targets[&app_->renderer].bitmaps.count(c.key), 1u);
    }
    app_->SetScale(1.0f);
}

// A lost drawing target's bitmaps are made again from the kept source,
// which is not read from the program again.
TEST_F(AppIconTest, ALostTargetConvertsAgainWithoutLoadingAgain) {
    DrawIcon(L"C:\\Apps\\Red.exe");
    winsim::WindowImage before = Image();
    EXPECT_GT((before.At(408, 308) >> 16) & 0xFF, 150u) << "the program's red icon";
    const uint64_t queries = winsim::shell::FileIconQueries();
    const IconTarget& record = app_->icons.targets[&app_->renderer];
    const uint32_t generation = record.generation;
    ASSERT_NE(record.bitmaps.at(L"c:\\apps\\red.exe|S"), nullptr);

    winsim::GraphicsFaults faults;
    faults.deviceLosses = 1;
    winsim::SetGraphicsFaults(faults);
    Image();
    winsim::ClearGraphicsFaults();
    winsim::WindowImage after = Image();
    EXPECT_NE(app_->icons.targets[&app_->renderer].generation, generation);
    EXPECT_EQ(app_->icons.targets[&app_->renderer].generation, app_->renderer.generation);
    EXPECT_NE(record.bitmaps.at(L"c:\\apps\\red.exe|S"), nullptr);
    EXPECT_EQ(after.At(408, 308), before.At(408, 308));
    EXPECT_EQ(winsim::shell::FileIconQueries(), queries);
}

// Without an app path the placeholder's mark; a program that is not there
// gets the system's generic program icon.
TEST_F(AppIconTest, PlaceholdersAndMissingPrograms) {
    auto ink = [](const winsim::WindowImage& image) {
        int n = 0;
        for (int y = 300; y < 316; ++y)
            for (int x = 400; x < 416; ++x) n += ((image.At(x, y) >> 16) & 0xFF) < 200;
        return n;
    };
    DrawIcon(L"");
    EXPECT_GT(ink(Image()), 4);
    EXPECT_TRUE(app_->icons.sources.empty()) << "nothing to load";
    DrawIcon(L"C:\\Apps\\Gone.exe");
    Image();
    EXPECT_EQ(app_->icons.sources.count(L"c:\\apps\\gone.exe|S"), 1u);
    EXPECT_FALSE(app_->icons.sources[L"c:\\apps\\gone.exe|S"].found);
}

}  // namespace
