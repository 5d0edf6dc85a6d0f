// The blocked-program pop-up: a queue of programs waiting for a decision, the
// card of the first one, and the user's answer turned into a configuration
// change through the decisions.
#include <algorithm>
#include <cmath>

#include "shared/appspec.h"
#include "shared/text.h"
#include "ui/app/app.h"
#include "ui/app/page_kit.h"
#include "ui/app/popups.h"
#include "ui/app/publisher.h"
#include "ui/app/temporary.h"
#include "ui/foundation/app_info.h"
#include "ui/foundation/format.h"
#include "ui/foundation/lang.h"
#include "ui/foundation/render.h"
#include "ui/foundation/rule_helpers.h"

namespace {

constexpr float kCardWidth = 384;
constexpr uint64_t kSnoozeMs = 600000;
// Clicks that reach a card in its first moments were meant for what was
// under the pointer before it appeared.
constexpr uint64_t kShowGuardMs = 600;
constexpr uint64_t kMenuGuardMs = 350;
constexpr float kMenuHeight = 260;
constexpr float kMenuRow = 36;
constexpr wchar_t kGlyphClose = 0xE711;
constexpr wchar_t kGlyphDown = 0xE70D;
constexpr wchar_t kGlyphUp = 0xE70E;
constexpr float kMinSentenceRoom = 18;

TextStyle Style(float size, uint32_t weight, uint32_t valign = 1, bool wrap = false) {
    TextStyle s;
    s.size = size;
    s.weight = weight;
    s.halign = 0;
    s.valign = valign;
    s.wrap = wrap;
    return s;
}

D2D1_COLOR_F Border(const Palette& p) {
    return p.dark ? D2D1_COLOR_F{1, 1, 1, 0.2f} : D2D1_COLOR_F{0, 0, 0, 0.12156863f};
}

uint64_t Now() { return GetTickCount64(); }

// "Allow Windows on the local network" and "Don't ask about Windows" share
// a line only where both fit on it (not even in English); otherwise the
// second takes a line of its own above the others.
bool LinksStacked(float cardWidth) {
    return 16 + MeasureText(Translate(L"Allow Windows on the local network"), 400, 14) + 20 +
               MeasureText(Translate(L"Don't ask about Windows"), 400, 14) >
           cardWidth - 16;
}

}  // namespace

bool NotifyPopup::Visible() const { return hwnd && IsWindowVisible(hwnd); }

void NotifyPopup::Repaint() {
    if (hwnd) InvalidateRect(hwnd, nullptr, FALSE);
}

NotifyPopup::Entry* NotifyPopup::Find(const std::wstring& key) {
    // Entries put in the queue by other means than Add get their order here.
    if (index_.size() != queue.size()) Reindex();
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto it = index_.find(key);
        if (it == index_.end()) return nullptr;
        auto pos = std::lower_bound(queue.begin(), queue.end(), it->second,
                                    [](const Entry& e, uint64_t order) { return e.order < order; });
        if (pos != queue.end() && pos->order == it->second && EqualsNoCase(pos->event.app, key)) return &*pos;
        Reindex();
    }
    return nullptr;
}

void NotifyPopup::Reindex() {
    index_.clear();
    for (Entry& e : queue) {
        e.order = nextOrder_++;
        index_[ToLower(e.event.app)] = e.order;
    }
}

void NotifyPopup::AskPublishers() {
    if (!owner) return;
    for (size_t i = 0; i < queue.size() && i < 2; ++i) owner->PublisherOf(queue[i].event.app);
}

void NotifyPopup::Add(const BlockedEvent& event) {
    const std::wstring key = ToLower(event.app);
    auto snooze = snoozed.find(key);
    if (snooze != snoozed.end() && Now() < snooze->second) return;
    if (Entry* queued = Find(key)) {
        if (queued->attempts < INT32_MAX) ++queued->attempts;
        if (Visible()) Repaint();
        return;
    }
    if (queue.size() >= kMaxQueued && queue.size() >= 2) {
        // The shown card stays under the user's pointer.
        index_.erase(ToLower(queue[1].event.app));
        queue.erase(queue.begin() + 1);
        ++overflow;
    }
    queue.push_back({event, 1, nextOrder_++});
    index_[key] = queue.back().order;
    // Only the cards about to be shown ask for their publisher: the answer is
    // usually in by the time the card is drawn.
    if (queue.size() <= 2 && owner) owner->PublisherOf(event.app);
    if (Visible()) {
        Repaint();
        return;
    }
    Show();
    if (owner && owner->notifySound) MessageBeep(MB_ICONEXCLAMATION);
}

void NotifyPopup::Refresh() {
    if (!owner) return;
    const std::wstring head = queue.empty() ? std::wstring() : queue.front().event.app;
    const Config& config = owner->view.config;
    if (!config.notifications) queue.clear();
    const bool lanAllowed = owner->IsWindowsLanAllowed();
    queue.erase(std::remove_if(queue.begin(), queue.end(),
                               [&](const Entry& e) {
                                   if (owner->FindApp(e.event.app) >= 0) return true;
                                   if (!IsSystemOrSvchost(e.event.app)) return false;
                                   return !config.notify_system ||
                                          (lanAllowed && IsLocalOnlyList(e.event.remote_addr));
                               }),
                queue.end());
    Reindex();
    if (queue.empty()) {
        overflow = 0;
        menuOpen = false;
        if (hwnd) ShowWindow(hwnd, SW_HIDE);
    } else if (EqualsNoCase(queue.front().event.app, head) && Visible()) {
        Repaint();
    } else {
        Show();
    }
}

void NotifyPopup::Tick() {
    const uint64_t now = Now();
    for (auto it = snoozed.begin(); it != snoozed.end();) {
        if (it->second <= now)
            it = snoozed.erase(it);
        else
            ++it;
    }
}

void NotifyPopup::Show() {
    if (queue.empty()) overflow = 0;
    if (!hwnd) return;
    if (queue.empty()) {
        ShowWindow(hwnd, SW_HIDE);
        return;
    }
    AskPublishers();
    menuOpen = false;
    ui.activeId = 0;
    ui.inputGuardUntil = Now() + kShowGuardMs;
    Place(kCardWidth, Height(), 0);
    ShowWindow(hwnd, SW_SHOWNOACTIVATE);
    SetWindowPos(hwnd, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE | SWP_NOACTIVATE);
    Repaint();
    if (owner && owner->toast && owner->toast->IsVisible()) owner->toast->Place();
}

void NotifyPopup::Relayout() {
    if (!Visible() || queue.empty()) return;
    Place(kCardWidth, Height(), 0);
    Repaint();
    if (owner && owner->toast && owner->toast->IsVisible()) owner->toast->Place();
}

void NotifyPopup::Decide(int choice) {
    if (queue.empty() || busy) return;
    const std::wstring program = queue.front().event.app;
    if (choice == 0 || choice == 1) {
        if (!owner) return;
        busy = true;
        Repaint();
        auto done = [this, program](bool ok) { OnDone(program, ok); };
        if (IsSystemSpec(program))
            owner->AddSystemRule(queue.front().event, choice == 0, done);
        else if (choice == 1)
            owner->BlockApp(program, done);
        else
            owner->AllowApp(program, done);
        return;
    }
    if (choice == 2) {
        snoozed[ToLower(program)] = Now() + kSnoozeMs;
        index_.erase(ToLower(program));
        queue.pop_front();
        Show();
    }
}

void NotifyPopup::DecideTemporary(int choice) {
    menuOpen = false;
    if (queue.empty() || busy || !owner) return;
    const std::wstring program = queue.front().event.app;
    if (program.empty() || IsSystemSpec(program)) return;
    busy = true;
    Repaint();
    owner->AllowTemporarily(program, choice, [this, program](bool ok) { OnDone(program, ok); });
}

void NotifyPopup::OnDone(const std::wstring& program, bool ok) {
    busy = false;
    if (!ok) {
        Repaint();
        return;
    }
    queue.erase(std::remove_if(queue.begin(), queue.end(),
                               [&](const Entry& e) { return EqualsNoCase(e.event.app, program); }),
                queue.end());
    Reindex();
    Show();
}

void NotifyPopup::LaterAll() {
    const uint64_t until = Now() + kSnoozeMs;
    for (const Entry& e : queue) snoozed[ToLower(e.event.app)] = until;
    queue.clear();
    index_.clear();
    overflow = 0;
    menuOpen = false;
    ui.blocked = false;
    if (hwnd) ShowWindow(hwnd, SW_HIDE);
}

bool NotifyPopup::ShowsWindowsLan(const Entry& entry) const {
    return owner && IsSystemOrSvchost(entry.event.app) && IsLocalOnlyList(entry.event.remote_addr) &&
           !owner->IsWindowsLanAllowed();
}

bool NotifyPopup::HasClaimedPublisher(const std::wstring& program) {
    if (!owner) return false;
    const PubInfo& info = owner->PublisherOf(program);
    return info.done && !info.signed_ && !AppCompanyName(program).empty();
}

std::wstring NotifyPopup::Describe(const Entry& entry) const {
    const BlockedEvent& e = entry.event;
    std::wstring protocol = ProtocolName(static_cast<uint32_t>(e.protocol));
    if (protocol.empty()) protocol = L"IP";
    const bool inbound = e.direction == 1;
    std::wstring text = TranslateFormat(L"wants to connect to %s (%s, %s).", FormatEndpoint(e).c_str(),
                                        protocol.c_str(), inbound ? Translate(L"inbound") : Translate(L"outbound"));
    const std::wstring purpose =
        DescribePort(static_cast<uint32_t>(e.protocol), inbound ? e.local_port : e.remote_port);
    if (!purpose.empty()) text += L"\n" + TranslateFormat(L"Purpose: %s", Translate(purpose.c_str()));
    if (IsSystemSpec(e.app))
        text += std::wstring(L"\n") + Translate(L"Allowing creates a rule just for this service and just for Windows itself.");
    return text;
}

void NotifyPopup::TempMenuAnchor(const std::wstring& program, float& x, float& y, float h) const {
    x = 16;
    y = h - 16 - 32 + 4;
    if (IsSystemOrSvchost(program)) {
        x = MeasureText(Translate(L"Choose a specific service\u2026"), 400, 14) + 16 + 20;
        y = h - 48 - 44;
    }
}

RectF NotifyPopup::TempMenuRect(float ax, float ay, float cardWidth) const {
    float widest = 0;
    for (int i = 0; i < kTemporaryChoices; ++i) widest = std::max(widest, MeasureText(TemporaryChoiceLabels(i), 400, 14));
    const float w = std::ceil(widest + 24 + 8);
    return RectF{std::min(cardWidth - 8 - w, ax - 4), std::max(ay - 11 - 4 - kMenuHeight, 8.0f), w, kMenuHeight};
}

float NotifyPopup::FixedHeight(const Entry& head) {
    const std::wstring& program = head.event.app;
    float extra = 0;
    if (IsSystemOrSvchost(program)) {
        extra = IsSystemSpec(program) ? 30 : 54;
        if (ShowsWindowsLan(head) && LinksStacked(kCardWidth)) extra += 24;
    }
    const float base = HasClaimedPublisher(program) ? 144 : 124;
    return base + 4 + 18 + 18 + extra + 32 + 16;
}

float NotifyPopup::SentenceRoom(const Entry& head) {
    const float most = MaxHeight();
    // At least a line, whatever the screen.
    return most > 0 ? std::max(kMinSentenceRoom, most - FixedHeight(head)) : 0;
}

const std::wstring& NotifyPopup::ShownSentence(const Entry& head, float width, float room, float& height, bool& cut) {
    std::wstring full = Describe(head);
    if (full != sentenceFor_ || width != sentenceWidth_ || room != sentenceRoom_) {
        sentenceWidth_ = width;
        sentenceRoom_ = room;
        const float whole = MeasureTextHeight(full, 400, 13, width);
        sentenceCut_ = room > 0 && whole > room;
        if (!sentenceCut_) {
            sentenceShown_ = full;
            sentenceHeight_ = whole;
        } else {
            // The longest beginning that fits with the ellipsis. No line holds
            // more characters than the width allows at the narrowest glyph.
            const size_t lines = static_cast<size_t>(room / 13) + 1;
            const size_t perLine = static_cast<size_t>(width / 2) + 1;
            size_t lo = 0, hi = std::min(full.size(), lines * perLine);
            while (lo < hi) {
                const size_t mid = (lo + hi + 1) / 2;
                if (MeasureTextHeight(full.substr(0, mid) + L"\u2026", 400, 13, width) <= room)
                    lo = mid;
                else
                    hi = mid - 1;
            }
            if (lo > 0 && full[lo - 1] >= 0xD800 && full[lo - 1] <= 0xDBFF) --lo;
            sentenceShown_ = full.substr(0, lo) + L"\u2026";
            sentenceHeight_ = MeasureTextHeight(sentenceShown_, 400, 13, width);
        }
        sentenceFor_ = std::move(full);
    }
    height = sentenceHeight_;
    cut = sentenceCut_;
    return sentenceShown_;
}

float NotifyPopup::Height() {
    if (queue.empty()) return 120;
    const Entry& head = queue.front();
    const std::wstring& program = head.event.app;
    float d = 0;
    bool cut = false;
    ShownSentence(head, kCardWidth - 32, SentenceRoom(head), d, cut);
    const float h = FixedHeight(head) + d;
    float result = std::ceil(h);
    if (!program.empty() && !IsSystemSpec(program)) {
        float ax = 0, ay = 0;
        TempMenuAnchor(program, ax, ay, h);
        result = std::ceil(std::max(h, h - ay + 8 + 11 + 4 + 8 + 252));
    }
    // Never past the work area: its header and "Later (all)" stay on screen.
    const float most = MaxHeight();
    return most > 0 ? std::min(result, most) : result;
}

size_t NotifyPopup::MoreCount() const { return queue.empty() ? 0 : queue.size() - 1 + overflow; }

float NotifyPopup::PillWidth() const {
    const std::wstring more = TranslatePlural(static_cast<uint32_t>(MoreCount()), L"+%d more", L"+%d more");
    return std::ceil(MeasureText(more, 600, 12) + 20);
}

void NotifyPopup::OpenMenu(bool toggle) {
    menuOpen = toggle ? !menuOpen : true;
    ui.anims.erase(Ui::Id("pop.temp.anim"));
    ui.inputGuardUntil = std::max(ui.inputGuardUntil, Now() + kMenuGuardMs);
    ui.repaint = true;
    Repaint();
}

void NotifyPopup::Draw() {
    Ui& u = ui;
    const Palette& p = *palette;
    const float W = u.width, H = u.height;
    const bool paint = !u.layoutPass && u.renderer;
    if (paint) renderer.FillRect(RectF{0, 0, W, H}, p.solidFill);
    if (queue.empty() || !owner) return;
    if (paint) renderer.StrokeRect(RectF{0, 0, W, H}, Border(p), 0, 1);

    // A copy: a decision below may take the head out of the queue.
    const Entry head = queue.front();
    const std::wstring& program = head.event.app;
    const bool windows = IsSystemOrSvchost(program);
    const bool hasTemp = !program.empty() && !IsSystemSpec(program);
    float ax = 0, ay = 0;
    if (hasTemp)
        TempMenuAnchor(program, ax, ay, H);
    else
        menuOpen = false;

    if (menuOpen && paint && u.pressed && !u.MouseIn(TempMenuRect(ax, ay, W))) {
        menuOpen = false;
        u.repaint = true;
        u.pressed = false;
    }
    const bool menuWasOpen = menuOpen;
    if (menuOpen) u.blocked = true;

    // Header band.
    if (paint) {
        if (p.danger.a > 0.001f) renderer.FillRect(RectF{0, 0, W, 38}, p.danger);
        renderer.DrawLogoAlertMark(RectF{13, 12, 18, 18}, D2D1_COLOR_F{1, 1, 1, 1});
        // Up to the pill of waiting programs, else up to the close button:
        // the longer translations of the title fit when nothing waits.
        const float end = MoreCount() > 0 ? W - 46 - PillWidth() - 8 : W - 46;
        if (end - 38 > 0)
            renderer.DrawLabel(Translate(L"Brackmoor blocked a connection"), RectF{38, 9, end - 38, 20},
                               D2D1_COLOR_F{1, 1, 1, 1}, Style(13, 600));
    }
    const D2D1_COLOR_F white{1, 1, 1, 1};
    if (u.IconButton(Ui::Id("pop.close"), RectF{W - 38, 5, 28, 28}, kGlyphClose, Translate(L"Later (all)"), true,
                     &white, 11)) {
        LaterAll();
        return;
    }
    if (MoreCount() > 0) {
        const std::wstring more = TranslatePlural(static_cast<uint32_t>(MoreCount()), L"+%d more", L"+%d more");
        u.Pill(more, white, D2D1_COLOR_F{1, 1, 1, 0.22f}, 0, W - 46 - PillWidth(), 19);
    }

    // The program.
    DrawAppIcon(*owner, u, program, RectF{16, 48, 40, 40});
    // Texts cut to their box show whole in a tooltip.
    const std::wstring name = AppDisplayName(program);
    const RectF nameBox{68, 46, W - 84, 24};
    if (paint) renderer.DrawLabel(name, nameBox, p.textPrimary, Style(15, 600));
    if (u.MouseIn(nameBox) && MeasureText(name, 600, 15) > nameBox.w)
        u.Tooltip(Ui::Id("pop.name"), nameBox, name);
    PublisherLine(*owner, u, Ui::Id("pop.pub"), program, false, 68, 81, W - 84, 13);
    float y = 94;
    if (HasClaimedPublisher(program)) {
        const std::wstring line = TranslateFormat(L"claims: %s", AppCompanyName(program).c_str()) + L"  \u00B7  " +
                                  Translate(L"not verified");
        const RectF box{68, 94, std::min(W - 84, MeasureText(line, 400, 12) + 2), 20};
        if (paint) renderer.DrawLabel(line, box, p.textTertiary, Style(12, 400));
        if (u.MouseIn(box))
            u.Tooltip(Ui::Id("pop.claim"), box,
                      Translate(L"From the file's version info \u2014 not verified, anyone can write this."));
        y = 114;
    }
    if (std::fabs(Height() - height) > 0.5f && hwnd) PostMessageW(hwnd, kMsgRelayoutPopup, 0, 0);

    const std::wstring description = AppDescription(program);
    const RectF descriptionBox{68, y, W - 84, 20};
    if (u.MouseIn(descriptionBox) && MeasureText(description, 400, 12) > descriptionBox.w)
        u.Tooltip(Ui::Id("pop.path"), descriptionBox, description);
    float d = 0;
    bool cut = false;
    const std::wstring& sentence = ShownSentence(head, W - 32, SentenceRoom(head), d, cut);
    const RectF sentenceBox{16, y + 30, W - 32, d + 4};
    if (cut && u.MouseIn(sentenceBox)) u.Tooltip(Ui::Id("pop.sentence"), sentenceBox, Describe(head));
    if (paint) {
        renderer.DrawLabel(description, descriptionBox, p.textTertiary, Style(12, 400));
        renderer.DrawLabel(sentence, sentenceBox, p.textPrimary, Style(13, 400, 0, true));
        std::wstring note = Translate(L"It is not on your list, so it was blocked.");
        if (head.attempts > 1)
            note += L" \u00B7 " +
                    TranslatePlural(static_cast<uint32_t>(head.attempts), L"%d attempt", L"%d attempts");
        renderer.DrawLabel(note, RectF{16, y + 30 + d + 4, W - 32, 18}, p.textTertiary, Style(12, 400));
    }

    // The row of buttons and the links above it.
    if (u.now < u.inputGuardUntil) u.wantAnimation = true;
    const bool enabled = !busy && owner->CanChange();
    if (windows) {
        float x = 16, nosysY = H - 68;
        if (ShowsWindowsLan(head)) {
            const wchar_t* label = Translate(L"Allow Windows on the local network");
            if (u.Link(Ui::Id("pop.winlan"), label, enabled, x, H - 68)) {
                busy = true;
                owner->SetWindowsLan(true, [this](bool) {
                    busy = false;
                    Repaint();
                });
            }
            x += MeasureText(label, 400, 14) + 20;
            if (LinksStacked(W)) {
                x = 16;
                nosysY = IsSystemSpec(program) ? H - 92 : H - 116;
            }
        }
        if (u.Link(Ui::Id("pop.nosys"), Translate(L"Don't ask about Windows"), enabled, x, nosysY))
            owner->SetNotifySystem(false);
        if (!IsSystemSpec(program) &&
            u.Link(Ui::Id("pop.svcpick"), Translate(L"Choose a specific service\u2026"), enabled, 16, H - 92)) {
            App* app = owner;
            app->ShowMain();
            app->SetPage(kPageApplications);
            app->OpenServicePicker();
        }
    }
    if (windows && hasTemp) {
        const wchar_t* label = Translate(L"Allow temporarily\u2026");
        if (u.Link(Ui::Id("pop.temp"), label, enabled, ax, ay)) OpenMenu(false);
        if (paint)
            renderer.DrawGlyph(menuOpen ? kGlyphUp : kGlyphDown,
                               RectF{ax + MeasureText(label, 400, 14) + 4, ay - 8, 12, 16},
                               enabled ? p.accentText : p.textDisabled, 9);
    }

    const float third = (W - 48) / 3;
    const PubInfo& pub = owner->PublisherOf(program);
    const bool primary = pub.done && pub.signed_;
    const bool split = hasTemp && !windows;
    const wchar_t* allowLabel = hasTemp ? Translate(L"Allow permanently") : Translate(L"Allow");
    const float aw = std::ceil(MeasureText(allowLabel, 400, 14) + 28 + (split ? 32 : 0));
    const float bw = std::max(aw, third);
    const float other = (W - 48 - bw) / 2;
    const int style = primary ? 1 : 0;
    bool decided = false;
    if (u.Button(Ui::Id("pop.allow"), RectF{16, H - 48, split ? bw - 32 : bw, 32}, allowLabel, style, enabled)) {
        Decide(0);
        decided = true;
    }
    if (split) {
        const RectF more{16 + bw - 30, H - 48, 30, 32};
        if (u.Button(Ui::Id("pop.allowmore"), more, L"", style, enabled, menuOpen ? kGlyphUp : kGlyphDown))
            OpenMenu(true);
        if (!menuOpen && u.MouseIn(more))
            u.Tooltip(Ui::Id("pop.allowmore.tip"), more, Translate(L"Allow only for a while\u2026"));
    }
    if (u.Button(Ui::Id("pop.block"), RectF{16 + bw + 8, H - 48, other, 32}, Translate(L"Block"), 0, enabled) &&
        !decided) {
        Decide(1);
        decided = true;
    }
    if (u.Button(Ui::Id("pop.later"), RectF{16 + bw + 8 + other + 8, H - 48, other, 32}, Translate(L"Later"), 0,
                 !busy) &&
        !decided) {
        Decide(2);
        decided = true;
    }
    if (busy) u.Spinner(p.accent, W - 26, H - 62, 6);
    u.blocked = false;

    if (menuWasOpen && menuOpen && !queue.empty()) DrawTempMenu(enabled, ax, ay);
}

void NotifyPopup::DrawTempMenu(bool enabled, float ax, float ay) {
    Ui& u = ui;
    const Palette& p = *palette;
    const bool paint = !u.layoutPass && u.renderer;
    const RectF r = TempMenuRect(ax, ay, u.width);
    const float a = u.Animate(Ui::Id("pop.temp.anim"), 1, 120);
    const float top = r.y + (1 - a) * 6;
    const RectF box{r.x, top, r.w, r.h};
    if (paint) {
        renderer.DrawShadow(box, 8, 16, a * 0.22f);
        renderer.FillRect(box, WithAlpha(p.solidFill, a), 8);
        const D2D1_COLOR_F edge = p.dark ? D2D1_COLOR_F{1, 1, 1, 0.2f * a} : D2D1_COLOR_F{0, 0, 0, 0.12156863f * a};
        renderer.StrokeRect(RectF{box.x + 0.5f, box.y + 0.5f, box.w - 1, box.h - 1}, edge, 7.5f, 1);
    }
    for (int i = 0; i < kTemporaryChoices; ++i) {
        const uint64_t id = Ui::Id("pop.temp.item", static_cast<uint64_t>(i + 1));
        const RectF row{r.x + 4, top + 4 + kMenuRow * static_cast<float>(i), r.w - 8, kMenuRow};
        const Interaction in = u.Interact(id, row, enabled, false);
        const float hover = u.Animate(CombineId(id, 1), in.hot ? 1.0f : 0.0f, 120);
        if (in.hot) u.requestedCursor = IDC_HAND;
        if (paint) {
            if (in.held)
                renderer.FillRect(row, p.subtleFillPressed, 4);
            else if (hover > 0)
                renderer.FillRect(row, WithAlpha(p.subtleFillHover, hover * a), 4);
            renderer.DrawLabel(TemporaryChoiceLabels(i), RectF{r.x + 16, row.y, r.w - 28, 35},
                               WithAlpha(enabled ? p.textPrimary : p.textDisabled, a), Style(14, 400));
        }
        if (in.clicked && enabled) {
            Repaint();
            DecideTemporary(i);
            return;
        }
    }
    if (a < 1) u.wantAnimation = true;
}
