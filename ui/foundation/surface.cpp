/*
 * Keeps a window's drawing and its input in step. HandleMessage records mouse, wheel and key
 * messages in ui and then calls Frame, while repaints and animation ticks go through AskedFrame,
 * which can put them off while pacing is on. Frame runs Paint once to draw, preceded by a layout
 * pass when a click or the wheel is waiting, so that positions are current before the input acts.
 * Afterwards it clears the one-shot input and sets the timers that bring the next frame. Nothing
 * is drawn until hwnd and palette are set.
 */
#include "ui/foundation/surface.h"

#include <algorithm>

namespace {

constexpr float kTooltipDelayMs = 600;

float MouseCoord(int v, float scale) { return static_cast<float>(v) / scale; }

// Every window lives on the one UI thread.
bool g_pacing = false;

}  // namespace

void Surface::PaceFrames(bool on) { g_pacing = on; }

// With pacing on and the last frame 100 ms ago, a timer is set for the remaining 150 ms. Further
// requests before it fires are covered by that one frame.
void Surface::AskedFrame() {
    const uint64_t since = GetTickCount64() - lastFrameTick_;
    if (!g_pacing || since >= kPacedFrameMs) {
        Frame();
        return;
    }
    if (frameOwed_) return;
    frameOwed_ = SetTimer(hwnd, kPacedFrameTimer, static_cast<UINT>(kPacedFrameMs - since), nullptr) != 0;
    // Without a timer nothing would bring the owed frame, so it is drawn now.
    if (!frameOwed_) Frame();
}

Surface::Surface() {
    renderer.scale = 1.0f;
    renderer.generation = 1;
    ui.mouseX = -10000;
    ui.mouseY = -10000;
    ui.cursor = IDC_ARROW;
}

// The Renderer member releases its target and brush and raises its
// generation as it is destroyed, after the Ui.
Surface::~Surface() = default;

bool Surface::IsVisible() const { return hwnd && IsWindowVisible(hwnd); }

void Surface::SetScale(float s) {
    scale = s;
    renderer.scale = s;
    if (renderer.target) renderer.target->SetDpi(96.0f * s, 96.0f * s);
}

// One run of Draw between BeginDraw and EndDraw. The per-pass fields are reset first because Draw
// fills them anew; focus, hover and tooltip are settled after it, when the widgets have reported
// themselves.
void Surface::Paint(bool layoutPass) {
    // Kept text layouts count their age in drawn frames.
    if (!layoutPass) BeginTextFrame();
    renderer.skip = layoutPass;
    if (!renderer.BeginDraw()) {
        renderer.skip = false;
        return;
    }
    RECT rc{};
    GetClientRect(hwnd, &rc);
    ui.window = hwnd;
    ui.renderer = &renderer;
    ui.palette = palette;
    ui.width = static_cast<float>(rc.right - rc.left) / scale;
    ui.height = static_cast<float>(rc.bottom - rc.top) / scale;
    ui.now = GetTickCount64();
    ui.layoutPass = layoutPass;
    ui.hotNow = 0;
    ui.focusOrder.clear();
    ui.wantAnimation = false;
    ui.wantCaret = false;
    ui.blocked = false;
    ui.requestedCursor = IDC_ARROW;
    ui.tooltipRequestId = 0;
    ui.clipStack.clear();
    ui.scrollStack.clear();

    Draw();

    if (!layoutPass) {
        bool moved = false;
        for (auto& k : ui.keys) {
            if (k.handled || k.vk != VK_TAB || k.ctrl) continue;
            k.handled = true;
            size_t n = ui.focusOrder.size();
            if (n == 0) break;
            auto it = std::find(ui.focusOrder.begin(), ui.focusOrder.end(), ui.focusId);
            size_t next;
            if (it != ui.focusOrder.end()) {
                size_t p = static_cast<size_t>(it - ui.focusOrder.begin());
                // Wraps at both ends: with three widgets, Shift+Tab from index 0 gives (0 + 3 - 1)
                // % 3 = 2, and Tab from 2 gives 0. Adding n keeps the unsigned value from going
                // below zero.
                next = k.shift ? (p + n - 1) % n : (p + 1) % n;
            } else {
                next = k.shift ? n - 1 : 0;
            }
            ui.focusId = ui.focusOrder[next];
            ui.focusRing = true;
            moved = true;
        }
        // Seen by the widgets in the next pass, which scroll the newly
        // focused one into view.
        ui.tabMoved = moved;
        if (moved) ui.repaint = true;
        if (ui.pressed) {
            ui.focusId = 0;
            ui.pressed = false;
        }
        if (ui.released) {
            ui.activeId = 0;
            ui.released = false;
        }
    }

    if (ui.hotNow != ui.hotPrev) {
        ui.hotPrev = ui.hotNow;
        // After a layout pass the drawing pass follows at once with the new hotPrev; after a
        // drawing pass only another frame can show the change.
        if (!layoutPass) ui.repaint = true;
    }

    if (!layoutPass) {
        ui.cursor = ui.requestedCursor;
        if (ui.tooltipRequestId != ui.tooltipId) {
            ui.tooltipId = ui.tooltipRequestId;
            ui.tooltipStart = ui.now;
        }
        if (ui.tooltipId) {
            ui.tooltipText.assign(ui.tooltipRequestText);
            ui.tooltipAnchor = ui.tooltipRequestAnchor;
            // std::min keeps the elapsed time from wrapping below zero.
            if (ui.now - std::min(ui.now, ui.tooltipStart) >= kTooltipDelayMs && !ui.mouseDown && palette) {
                float fade = ui.Animate(CombineId(Ui::Id("tooltip.fade"), ui.tooltipId), 1, 100);
                const Palette& p = *palette;
                float w = MeasureText(ui.tooltipText, 400, 12) + 16, h = 28;
                // A tip wider than the window wraps onto as many lines as the
                // window holds: a text cut in its box is read whole here.
                const bool wrap = w > ui.width - 8 && ui.width > 40;
                if (wrap) {
                    // In a window 300 units wide the box is 292 and the text wraps within 276,
                    // leaving 8 at each side.
                    w = ui.width - 8;
                    h = std::min(MeasureTextHeight(ui.tooltipText, 400, 12, w - 16) + 12, std::max(28.0f, ui.height - 8));
                }
                float x = ui.tooltipAnchor.CenterX() - w / 2;
                // The upper bound wins: a window narrower than the tip puts it there.
                x = std::min(std::max(x, 4.0f), ui.width - w - 4);
                float y = ui.tooltipAnchor.Bottom() + 6;
                // No room below the anchor: the tip goes above it. A tall wrapped tip may not fit
                // there either and is then held against the bottom edge, though never above 4.
                if (y + h > ui.height - 4) y = ui.tooltipAnchor.y - h - 6;
                if (wrap && y < 4) y = std::max(4.0f, ui.height - 4 - h);
                RectF box{x, y, w, h};
                renderer.DrawShadow(box, 4, 6, 0.12f * fade);
                renderer.FillRect(box, WithAlpha(p.tooltipFill, fade), 4);
                renderer.StrokeRect(box, WithAlpha(p.controlStroke, fade), 4, 1);
                TextStyle style;
                style.size = 12;
                style.weight = 400;
                style.halign = wrap ? 0 : 1;
                style.valign = 1;
                style.wrap = wrap;
                const RectF textBox = wrap ? RectF{box.x + 8, box.y + 6, box.w - 16, box.h - 12} : box;
                renderer.DrawLabel(ui.tooltipText, textBox, WithAlpha(p.tooltipText, fade), style);
            } else {
                // Keeps frames coming while the delay runs; with the mouse at rest no message
                // would otherwise bring the tip up.
                ui.wantAnimation = true;
            }
        }
    }

    renderer.EndDraw();
    renderer.skip = false;
}

void Surface::Frame() {
    if (!hwnd || !palette) return;
    lastFrameTick_ = GetTickCount64();
    // This frame pays the owed one. SetTimer repeats until killed, so leaving it would draw again
    // every time it elapsed.
    if (frameOwed_) {
        KillTimer(hwnd, kPacedFrameTimer);
        frameOwed_ = false;
    }
    bool pending = ui.pressed || ui.released || ui.wheel != 0;
    // A click may land where no move was seen. The layout pass updates hotPrev for the pointer's
    // place with the input held back, so that the drawing pass meets the click with current
    // positions and the input is offered only once.
    if (pending) {
        bool pressed = ui.pressed, released = ui.released, doubleClick = ui.doubleClick, down = ui.mouseDown;
        float mx = ui.mouseX, my = ui.mouseY, wheel = ui.wheel;
        heldKeys_.swap(ui.keys);
        heldChars_.swap(ui.chars);
        ui.keys.clear();
        ui.chars.clear();
        ui.pressed = ui.released = false;
        ui.wheel = 0;
        Paint(true);
        ui.pressed = pressed;
        ui.released = released;
        ui.doubleClick = doubleClick;
        ui.mouseDown = down;
        ui.mouseX = mx;
        ui.mouseY = my;
        ui.wheel = wheel;
        ui.keys.swap(heldKeys_);
        ui.chars.swap(heldChars_);
    }
    Paint(false);
    ui.doubleClick = ui.released = ui.pressed = false;
    ui.wheel = 0;
    ui.keys.clear();
    ui.chars.clear();
    if (ui.wantAnimation || ui.repaint) {
        ui.repaint = false;
        // An armed timer is left alone: setting it again on every mouse move would keep pushing
        // the tick back.
        if (!animTimerOn) {
            SetTimer(hwnd, kAnimTimer, 15, nullptr);
            animTimerOn = true;
        }
    } else {
        ui.repaint = false;
        if (animTimerOn) {
            KillTimer(hwnd, kAnimTimer);
            animTimerOn = false;
        }
    }
    if (ui.wantCaret != caretTimerOn) {
        if (ui.wantCaret)
            SetTimer(hwnd, kCaretTimer, 265, nullptr);
        else
            KillTimer(hwnd, kCaretTimer);
        caretTimerOn = ui.wantCaret;
    }
    AfterFrame();
}

bool Surface::HandleMessage(UINT msg, WPARAM wParam, LPARAM lParam, LRESULT& result) {
    result = 0;
    auto pointer = [&] {
        ui.mouseX = MouseCoord(GET_X_LPARAM(lParam), scale);
        ui.mouseY = MouseCoord(GET_Y_LPARAM(lParam), scale);
    };
    switch (msg) {
    case WM_SIZE:
        renderer.Resize();
        if (wParam != SIZE_MINIMIZED) Frame();
        return true;
    case WM_PAINT: {
        PAINTSTRUCT ps;
        // Validates the window even when the frame is put off; otherwise Windows would go on
        // sending WM_PAINT.
        BeginPaint(hwnd, &ps);
        EndPaint(hwnd, &ps);
        AskedFrame();
        return true;
    }
    case WM_ERASEBKGND:
        result = 1;
        return true;
    case WM_SETCURSOR:
        if (LOWORD(lParam) != HTCLIENT) return false;
        SetCursor(LoadCursorW(nullptr, ui.cursor));
        result = 1;
        return true;
    case WM_MOUSEMOVE:
        pointer();
        ui.mouseDown = (wParam & MK_LBUTTON) != 0;
        // TME_LEAVE is reported once per request, so the first move after a leave asks again.
        if (!trackingLeave) {
            TRACKMOUSEEVENT t{sizeof(TRACKMOUSEEVENT), TME_LEAVE, hwnd, 0};
            TrackMouseEvent(&t);
            trackingLeave = true;
        }
        Frame();
        return true;
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK:
        pointer();
        ui.mouseDown = true;
        ui.pressed = true;
        ui.doubleClick = msg == WM_LBUTTONDBLCLK;
        SetCapture(hwnd);
        Frame();
        return true;
    case WM_LBUTTONUP:
        pointer();
        // Cleared before ReleaseCapture, which sends WM_CAPTURECHANGED at once; with mouseDown
        // still set that handler would drop activeId before the release is handled.
        ui.mouseDown = false;
        ui.released = true;
        if (GetCapture() == hwnd) ReleaseCapture();
        Frame();
        return true;
    case WM_MOUSEWHEEL: {
        POINT pt{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
        ScreenToClient(hwnd, &pt);
        ui.mouseX = static_cast<float>(pt.x) / scale;
        ui.mouseY = static_cast<float>(pt.y) / scale;
        // A full notch adds 1; a finer wheel's delta of 60 adds 0.5.
        ui.wheel += static_cast<float>(GET_WHEEL_DELTA_WPARAM(wParam)) / WHEEL_DELTA;
        Frame();
        return true;
    }
    case WM_CAPTURECHANGED:
        // Capture taken away with the button down: the active widget is let go without released
        // being set.
        if (!ui.mouseDown) return true;
        ui.mouseDown = false;
        ui.activeId = 0;
        Frame();
        return true;
    case WM_MOUSELEAVE:
        trackingLeave = false;
        // A drag goes on outside the window, so the pointer's real position is kept.
        if (GetCapture() == hwnd) return true;
        ui.mouseX = -10000;
        ui.mouseY = -10000;
        Frame();
        return true;
    case WM_KEYDOWN:
        ui.keys.push_back(KeyPress{static_cast<uint32_t>(wParam), GetKeyState(VK_CONTROL) < 0,
                                   GetKeyState(VK_SHIFT) < 0, false});
        Frame();
        return true;
    case WM_CHAR: {
        uint32_t c = static_cast<uint32_t>(wParam);
        if (c < 32 || c == 127) return true;
        // WM_CHAR carries UTF-16 units: a pair arrives as two messages.
        if (c >= 0xD800 && c <= 0xDBFF) {
            highSurrogate_ = c;
            return true;
        }
        if (c >= 0xDC00 && c <= 0xDFFF) {
            if (!highSurrogate_) return true;  // half a character: nothing to type
            uint32_t high = highSurrogate_;
            highSurrogate_ = 0;
            if (sizeof(wchar_t) == 4) {
                // The pair D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
                ui.chars.push_back(static_cast<wchar_t>(0x10000 + ((high - 0xD800) << 10) + (c - 0xDC00)));
            } else {
                ui.chars.push_back(static_cast<wchar_t>(high));
                ui.chars.push_back(static_cast<wchar_t>(c));
            }
            Frame();
            return true;
        }
        highSurrogate_ = 0;
        ui.chars.push_back(static_cast<wchar_t>(c));
        Frame();
        return true;
    }
    case WM_TIMER:
        if (wParam == kAnimTimer) {
            // Killed first, so each tick is used once and Frame arms the next only if it is still
            // needed.
            KillTimer(hwnd, kAnimTimer);
            animTimerOn = false;
            AskedFrame();
            return true;
        }
        if (wParam == kPacedFrameTimer) {
            // Frame, not AskedFrame: a wait measured slightly short would be put off again.
            Frame();
            return true;
        }
        if (wParam == kCaretTimer) {
            Frame();
            return true;
        }
        return false;
    default:
        return false;
    }
}
