// The widget gallery, drawn head-less in both themes and, where an X server
// can be started, on a real display; the pictures go to the build folder.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>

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

}  // namespace
