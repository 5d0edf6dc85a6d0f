// The small drawn windows in the corner of the primary monitor's work area
// that never take the focus from the program the user works in: the base
// they share and the short-notice toast.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/win.h"
#include "ui/foundation/surface.h"

class App;

// Posted to a pop-up's own window when its content wants another height.
constexpr UINT kMsgRelayoutPopup = WM_APP + 20;

class PopupBase : public Surface {
public:
    App* owner = nullptr;  // not owned
    float height = 0;      // the height in DIP of the last placement

    PopupBase() = default;
    // The window goes with the object: no message may reach it afterwards.
    ~PopupBase() override;

    // Registers the class (a second time is harmless) and makes the hidden
    // window; false when it cannot be made, and the object stays windowless.
    bool Create(App& owner, const wchar_t* className);
    // Width and height in DIP; the offset in physical pixels above the
    // bottom margin.
    void Place(float width, float height, float bottomOffset);
    // The most a pop-up may be high in DIP: the primary monitor's work area
    // less the margins above and below; 0 when it is not known.
    float MaxHeight() const;

    static LRESULT CALLBACK StaticWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    virtual LRESULT WndProc(UINT message, WPARAM wParam, LPARAM lParam);
    // Runs on kMsgRelayoutPopup.
    virtual void Relayout() {}
};

// Toast kinds.
constexpr int32_t kToastDone = 0;
constexpr int32_t kToastAttention = 1;
constexpr int32_t kToastChat = 2;
constexpr int32_t kToastUpdate = 3;  // a new version to install

// The width of the toast in DIP.
constexpr float kToastWidth = 384;

class InfoToast : public PopupBase {
public:
    std::wstring key;  // a chat toast's group code, set by its owner after Show
    float height = 0;  // of the notice in DIP, measured by Show
    std::wstring title;
    std::wstring body;
    std::wstring detail;  // the application whose icon is drawn
    int32_t kind = kToastDone;
    std::function<void()> action;  // run when the body is clicked; may be empty
    uint64_t shown = 0;            // tick of the last showing

    // Shows the notice; false when it was not shown: no window, or a chat
    // message's toast is up and this notice is of another kind (its action
    // is then dropped). A caller that must not lose the notice asks again.
    bool Show(const std::wstring& title, const std::wstring& body, const std::wstring& detail, int32_t kind,
              std::function<void()> action);
    // Above the pop-up while that is visible.
    void Place();
    void Draw() override;
};
