// A process with the drawing back end started, and a head-less window to
// draw into and read back.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/graphics/sim_graphics.h"
#include "ui/foundation/render.h"

namespace testing_support {

class GraphicsTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A window handle of this test with the given client size.
    HWND Window(int width, int height);
    // The last frame the window presented.
    winsim::Image Frame(HWND hwnd);
    // Writes an image where a person can open it (the test's build folder).
    std::string Save(const winsim::Image& image, const std::string& name);
};

// Colour helpers for probes.
struct Rgb {
    int r, g, b;
};
Rgb At(const winsim::Image& image, int x, int y);
bool Near(Rgb a, Rgb b, int tolerance = 8);

}  // namespace testing_support
