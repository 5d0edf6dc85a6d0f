// The two small windows in the corner of the screen: the pop-up that asks
// about blocked programs, and the short-notice toast with the base both
// share (popup_base.h).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>

#include "shared/events.h"
#include "ui/app/popup_base.h"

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
