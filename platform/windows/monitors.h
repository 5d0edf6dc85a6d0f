// The monitor layout as the windows see it. Internal to the platform layer.
#pragma once

#include "platform/windows/win_user.h"

namespace winsim::monitors {

// The DPI of the monitor that holds most of a screen rectangle (the primary
// monitor's when none does). Reads the layout: never call with the windows'
// lock held.
UINT DpiOf(const RECT& screenRect);
// Which monitor of the layout holds most of it (the primary when none does).
int IndexOf(const RECT& screenRect);

}  // namespace winsim::monitors
