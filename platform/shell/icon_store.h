// Icon handles of this process, shared with the imaging code that turns an
// icon into a bitmap. Internal to the platform layer.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/windows/win_user.h"

namespace winsim::shell {

// Premultiplied 0xAARRGGBB pixels of a live icon, row by row.
bool IconPixels(HICON icon, int& width, int& height, std::vector<uint32_t>& pixels);
// A new icon handle holding these pixels (premultiplied, row by row).
HICON NewIconFromPixels(int width, int height, std::vector<uint32_t> pixels);

}  // namespace winsim::shell
