// The two small windows in the corner of the screen: the pop-up that asks
// about blocked programs and the short-notice toast. Their fields; what
// they do comes with them.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>

#include "shared/events.h"
#include "ui/foundation/surface.h"

class App;

// A window that floats above the others and never takes the focus.
class PopupBase : public Surface {
public:
    App* owner = nullptr;  // not owned
    float height = 0;      // the height in DIP of the last placement
};

// Toast kinds.
constexpr int32_t kToastDone = 0;
constexpr int32_t kToastAttention = 1;
constexpr int32_t kToastChat = 2;

class InfoToast : public PopupBase {
public:
    std::wstring key;  // a chat toast's group code
    float height = 0;
    std::wstring title;
    std::wstring body;
    std::wstring detail;  // the application whose icon is drawn
    int32_t kind = kToastDone;
    std::function<void()> action;  // run when the body is clicked; may be empty
    uint64_t shown = 0;            // tick of the last showing
};

class NotifyPopup : public PopupBase {
public:
    struct Entry {
        BlockedEvent event;
        int32_t attempts = 1;
    };
    std::deque<Entry> queue;                  // oldest first; the head is shown
    std::map<std::wstring, uint64_t> snoozed;  // lower-case program -> tick until which it is ignored
    bool busy = false;
    bool menuOpen = false;
};
