// The two small windows in the corner of the screen: the pop-up that asks
// about blocked programs, and the short-notice toast with the base both
// share (popup_base.h).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>

#include "shared/events.h"
#include "ui/app/popup_base.h"
#include "ui/foundation/render_types.h"

// The card that asks about a blocked program, one program at a time.
class NotifyPopup : public PopupBase {
public:
    struct Entry {
        BlockedEvent event;
        int32_t attempts = 1;  // blocked connections of the program while it waited
        uint64_t order = 0;    // rises along the queue; finds the entry from the index
    };
    // Programs waiting at most, as the service keeps at most this many events
    // for a subscriber: the newest are kept, the oldest behind the shown one
    // give way and are counted in the "+N more" figure.
    static constexpr size_t kMaxQueued = 1000;
    std::deque<Entry> queue;                  // oldest first; the head is shown
    std::map<std::wstring, uint64_t> snoozed;  // lower-case program -> tick until which it is ignored
    bool busy = false;                        // a decision's change is on its way
    bool menuOpen = false;                    // the duration menu
    // Programs that gave way to newer ones since the queue was last empty.
    size_t overflow = 0;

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
    // The programs waiting besides the shown one, as the pill counts them.
    size_t MoreCount() const;
    bool Visible() const;
    void Repaint();
    // The queued entry of a program, found through the index; null when
    // none is queued.
    Entry* Find(const std::wstring& key);
    // Builds the index again after the queue changed other than at its ends.
    void Reindex();
    // The publisher look-ups of the shown card and of the next one.
    void AskPublishers();
    // The card's height without the connection sentence.
    float FixedHeight(const Entry& head);
    // The room for the sentence in a card that fits the work area.
    float SentenceRoom(const Entry& head);
    // The connection sentence as the card shows it at `width`: whole when it
    // fits `room`, else cut with an ellipsis; its height and whether it was
    // cut. Kept until the sentence, width or room change.
    const std::wstring& ShownSentence(const Entry& head, float width, float room, float& height, bool& cut);

    std::wstring sentenceFor_;
    float sentenceWidth_ = 0, sentenceRoom_ = 0, sentenceHeight_ = 0;
    bool sentenceCut_ = false;
    std::wstring sentenceShown_;

    std::unordered_map<std::wstring, uint64_t> index_;  // lower-case program -> its entry's order
    uint64_t nextOrder_ = 1;
};
