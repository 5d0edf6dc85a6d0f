// The widget gallery, drawn head-less in both themes and, where an X server
// can be started, on a real display; the pictures go to the build folder.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/graphics/sim_graphics.h"
#include "support/gallery.h"
#include "support/harness.h"

namespace {

class GalleryTest : public SurfaceTest {
protected:
    void Show(bool dark) {
        Open(kGalleryWidth, kGalleryHeight, dark);
        surface_->draw = [this](Ui& ui) { DrawGallery(ui, model_); };
        FocusGalleryPath(surface_->ui);
        InvalidateRect(hwnd_, nullptr, FALSE);
        Pump();
        // A pointer resting on the settings icon shows its tooltip once 600 ms
        // have passed.
        Advance(700);
        InvalidateRect(hwnd_, nullptr, FALSE);
        Pump();
    }
    GalleryModel model_;
};

// Once a frame has shown it, the gallery's next frames lay out no text and
// leave no more drawing objects alive: what does not change is kept.
TEST_F(GalleryTest, SteadyFramesLayOutNothing) {
    Show(false);
    winsim::ResetGraphicsCounters();
    for (int i = 0; i < 3; ++i) {
        InvalidateRect(hwnd_, nullptr, FALSE);
        Pump();
    }
    const winsim::GraphicsCounters after = winsim::GetGraphicsCounters();
    EXPECT_GT(after.drawCalls, 0u);
    EXPECT_EQ(after.textLayoutsCreated, 0u);
}

TEST_F(GalleryTest, DarkAndLightHeadless) {
    for (bool dark : {true, false}) {
        Show(dark);
        winsim::WindowImage img = Image();
        ASSERT_EQ(img.width, kGalleryWidth);
        ASSERT_EQ(img.height, kGalleryHeight);
        // The clear colour is the theme's window background.
        uint32_t bg = img.At(kGalleryWidth - 2, 2) & 0xFFFFFF;
        EXPECT_EQ(bg, dark ? 0x202020u : 0xF3F3F3u);
        Screenshot(dark ? "gallery-dark" : "gallery-light");
        DestroyWindow(hwnd_);
        hwnd_ = nullptr;
    }
}

// At 150 % every logical unit is one and a half pixels, text included.
TEST_F(GalleryTest, DarkAtOneAndAHalfTimesTheSize) {
    Open(kGalleryWidth * 3 / 2, kGalleryHeight * 3 / 2, true);
    surface_->SetScale(1.5f);
    surface_->draw = [this](Ui& ui) { DrawGallery(ui, model_); };
    FocusGalleryPath(surface_->ui);
    InvalidateRect(hwnd_, nullptr, FALSE);
    Pump();
    EXPECT_EQ(surface_->ui.width, kGalleryWidth);
    winsim::WindowImage img = Image();
    // The accent button of the first row starts at logical (134, 86).
    EXPECT_EQ(img.At(Px(134 + 3), Px(86 + 3)) & 0xFFFFFF, img.At(Px(134 + 100), Px(86 + 3)) & 0xFFFFFF);
    Screenshot("gallery-dark-150");
}

// Under an X server the gallery is a real window: what the server shows is
// what was drawn. Runs in a child process, as the display is chosen once.
TEST_F(GalleryTest, DrawOnDisplayChild) {
    if (!getenv("BM_GALLERY_CHILD")) GTEST_SKIP() << "run by OnAnXServerTheSamePicture";
    ASSERT_EQ(winsim::ActiveDisplay(), winsim::DisplayKind::X11);
    for (bool dark : {true, false}) {
        Show(dark);
        winsim::WindowImage drawn = Image(), shown;
        // The server maps the window and asks for its picture: wait for it.
        bool same = false;
        for (int i = 0; i < 2000 && !same; ++i) {
            Pump();
            if (winsim::GetScreenImage(hwnd_, shown) && shown.width == drawn.width && shown.height == drawn.height) {
                same = true;
                for (size_t p = 0; p < shown.pixels.size() && same; ++p)
                    same = (shown.pixels[p] & 0xFFFFFF) == (drawn.pixels[p] & 0xFFFFFF);
            }
            if (!same) usleep(10000);
        }
        EXPECT_TRUE(same) << "the X server shows the frame as drawn";
        ASSERT_TRUE(winsim::WritePng(shown, ScreenshotDir() + (dark ? "/gallery-x11-dark.png" : "/gallery-x11-light.png")));
        DestroyWindow(hwnd_);
        hwnd_ = nullptr;
    }
}

TEST_F(GalleryTest, OnAnXServerTheSamePicture) {
    if (getenv("BM_GALLERY_CHILD")) GTEST_SKIP();
    if (access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed";
    winsim::XServer server;
    ASSERT_TRUE(winsim::StartXServer("1280x1024x24", server)) << "Xvfb takes no connections";
    const std::string display = server.display;

    // Head-less pictures of this process, to compare with.
    winsim::WindowImage headless[2];
    for (int i = 0; i < 2; ++i) {
        Show(i == 0);
        headless[i] = Image();
        DestroyWindow(hwnd_);
        hwnd_ = nullptr;
    }

    std::string cmd = "DISPLAY=" + display +
                      " WINSIM_DISPLAY=x11 BM_GALLERY_CHILD=1 /proc/" + std::to_string(getpid()) +
                      "/exe --gtest_filter=GalleryTest.DrawOnDisplayChild >x11-child.log 2>&1";
    int status = std::system(cmd.c_str());
    winsim::StopXServer(server);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "see x11-child.log";

    for (int i = 0; i < 2; ++i) {
        winsim::Image shown;
        ASSERT_TRUE(winsim::ReadPng(ScreenshotDir() + (i == 0 ? "/gallery-x11-dark.png" : "/gallery-x11-light.png"), &shown));
        ASSERT_EQ(shown.width, headless[i].width);
        ASSERT_EQ(shown.height, headless[i].height);
        int differing = 0;
        for (int y = 0; y < shown.height; ++y)
            for (int x = 0; x < shown.width; ++x) {
                if (x >= kSpinnerX && x < kSpinnerX + kSpinnerW && y < 400) continue;
                differing += (shown.Pixel(x, y) & 0xFFFFFF) != (headless[i].At(x, y) & 0xFFFFFF);
            }
        EXPECT_EQ(differing, 0) << (i == 0 ? "dark" : "light") << " gallery differs between X11 and head-less";
    }
}

}  // namespace
