// The base of every drawn window (a window, its renderer and its widget
// context, turning window messages into input and running two-pass frames)
// and the base of the in-window dialogs.
#pragma once

#include "platform/win.h"
#include "ui/foundation/render.h"
#include "ui/foundation/theme.h"
#include "ui/foundation/ui.h"

class App;

class Surface {
public:
    HWND hwnd = nullptr;
    Renderer renderer;
    Ui ui;
    Palette* palette = nullptr;
    float scale = 1.0f;
    bool trackingLeave = false;
    bool animTimerOn = false;
    bool caretTimerOn = false;

    static constexpr UINT_PTR kAnimTimer = 0xA101;
    static constexpr UINT_PTR kCaretTimer = 0xA102;
    static constexpr UINT_PTR kPacedFrameTimer = 0xA103;
    // While a burst of work lasts, a window draws what it was asked to
    // repaint, and its animations, at most once in this time (the last of
    // them later, on a timer); what the user's input asks is drawn at once.
    static constexpr uint64_t kPacedFrameMs = 250;
    static void PaceFrames(bool on);

    Surface();
    virtual ~Surface();
    Surface(const Surface&) = delete;
    Surface& operator=(const Surface&) = delete;

    virtual void Draw() = 0;
    virtual void AfterFrame() {}

    bool IsVisible() const;
    void SetScale(float scale);
    void Paint(bool layoutPass);
    void Frame();
    bool HandleMessage(UINT msg, WPARAM wParam, LPARAM lParam, LRESULT& result);

private:
    // A frame a repaint or an animation asks for: now, or when paced later.
    void AskedFrame();
    uint64_t lastFrameTick_ = 0;
    bool frameOwed_ = false;
    // Saved input while a layout pass runs, kept to spare allocations.
    std::vector<KeyPress> heldKeys_;
    std::wstring heldChars_;
    // The first half of a character outside the Basic Multilingual Plane,
    // waiting for its second WM_CHAR.
    uint32_t highSurrogate_ = 0;
};

class Dialog {
public:
    bool closed = false;
    virtual ~Dialog() = default;
    virtual void Draw(App& app, Ui& ui) = 0;
};
