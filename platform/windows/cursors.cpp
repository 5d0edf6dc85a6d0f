// Cursors: the system's shared cursors and the one shown.

#include "platform/base/win_errors.h"
#include "platform/windows/display.h"
#include "platform/windows/window_table.h"

using namespace winsim::windows;

// Nothing is loaded: the handle is just the id plus 0x10000, so 32512 (0x7F00) gives 0x17F00, and
// ShownCursorId subtracts the same offset to get the id back.
HCURSOR LoadCursorW(HINSTANCE instance, LPCWSTR name) {
    if (instance || !IS_INTRESOURCE(name)) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    unsigned id = static_cast<unsigned>(reinterpret_cast<ULONG_PTR>(name));
    switch (id) {
    case 32512: case 32513: case 32514: case 32515: case 32646: case 32648: case 32649: case 32650:
        // A shared system cursor: the same handle every time.
        return reinterpret_cast<HCURSOR>(static_cast<uintptr_t>(0x10000 + id));
    default:
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
}

HCURSOR SetCursor(HCURSOR cursor) {
    HCURSOR old;
    HWND over;
    {
        std::lock_guard<std::mutex> lock(S().m);
        old = S().cursor;
        S().cursor = cursor;
        // A window holding the capture gets the new shape even when the pointer is over another
        // one.
        over = S().capture ? S().capture : S().pointerWindow;
    }
    // Called after the lock's scope ends, since ShownCursorId takes the same non-recursive mutex
    // and would deadlock inside it.
    if (cursor != old) winsim::display::CursorChanged(over, winsim::ShownCursorId());
    return old;
}

namespace winsim {

unsigned ShownCursorId() {
    std::lock_guard<std::mutex> lock(S().m);
    auto v = reinterpret_cast<uintptr_t>(S().cursor);
    // A null cursor yields 0, for which the X display falls back to its arrow shape.
    return v >= 0x10000 ? static_cast<unsigned>(v - 0x10000) : 0;
}

}  // namespace winsim
