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
#include "ui/foundation/render_types.h"

// The card that asks about a blocked program, one program at a time.
class NotifyPopup : public PopupBase {
public:
    struct Entry {
        BlockedEvent event;
        int32_t attempts = 1;  // blocked connections of the program while it waited
    };
    std::deque<Entry> queue;                  // oldest first; the head is shown
    std::map<std::wstring, uint64_t> snoozed;  // lower-case program -> tick until which it is ignored
    bool busy = false;                        // a decision's change is on its way
    bool menuOpen = false;                    // the duration menu

    // Queues a program (once; its later blocks count as attempts) unless
    // it is snoozed.
    void Add(const BlockedEvent& event);
    // Drops what needs no decision any more after the configuration changed.
    void Refresh();
    // Forgets the snoozes whose time has come.
    void Tick();
    // The head's card, or hidden when nothing waits.
    void Show();
    // 0 allow, 1 block, 2 later.
    void Decide(int choice);
    void DecideTemporary(int choice);
    float Height();
    std::wstring Describe(const Entry& entry) const;
    void TempMenuAnchor(const std::wstring& program, float& x, float& y, float cardHeight) const;
    RectF TempMenuRect(float ax, float ay, float cardWidth) const;
    bool HasClaimedPublisher(const std::wstring& program);
    void Relayout() override;
    void Draw() override;

private:
    void OnDone(const std::wstring& program, bool ok);
    void DrawTempMenu(bool enabled, float ax, float ay);
    void OpenMenu(bool toggle);
    void LaterAll();
    // The link that allows Windows on the local network is offered.
    bool ShowsWindowsLan(const Entry& entry) const;
    float PillWidth() const;
    bool Visible() const;
    void Repaint();
};
