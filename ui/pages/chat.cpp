/*
 * Builds the LAN Chat page and handles its input, and supplies the byte count, send check and time
 * text it uses. Chat picks one view per call: turned off, unreadable, starting, no groups, or the
 * group list beside the open conversation. Its direct renderer calls are skipped in a layout pass,
 * while buttons, rows and scroll areas are submitted in either pass. GroupColumn may change
 * app.chat.selected, so it runs before Conversation, which shows that group. Dialogs, sending and
 * turning the module on go through app.Defer instead of running while the page is being built.
 */
#include "ui/pages/chat.h"

#include <algorithm>
#include <cmath>
#include <cwchar>
#include <unordered_map>

#include "platform/win.h"
#include "shared/text.h"
#include "ui/app/app.h"
#include "ui/app/module_catalog.h"
#include "ui/app/page_kit.h"
#include "ui/dialogs/chat_dialogs.h"
#include "ui/foundation/format.h"
#include "ui/foundation/lang.h"
#include "ui/foundation/render.h"

namespace {

constexpr wchar_t kChatGlyph = 0xE8BD;
constexpr float kGroupRow = 44;
// Distance from the top of one row to the top of the next: the 44 of a row plus a gap of 4.
constexpr float kGroupPitch = 48;

TextStyle Style(float size, uint32_t weight, uint32_t halign = 0, uint32_t valign = 1, bool wrap = false) {
    TextStyle s;
    s.size = size;
    s.weight = weight;
    s.halign = halign;
    s.valign = valign;
    s.wrap = wrap;
    return s;
}

// Expects local time, since it is compared with GetLocalTime; a UTC value would give the wrong
// answer near midnight.
bool StartsToday(const SYSTEMTIME& t) {
    SYSTEMTIME today;
    GetLocalTime(&today);
    return t.wYear == today.wYear && t.wMonth == today.wMonth && t.wDay == today.wDay;
}

// The meta and status lines of messages, made once per message and
// language and day, so that a steady frame makes no text.
struct LineCache {
    // Keyed by MessageKey. A changed message gets a new key, and its old line stays here until the
    // whole map is cleared.
    std::unordered_map<uint64_t, std::wstring> lines;
    int32_t language = -2;
    WORD day = 0;
};

// Being a template, this has a separate static cache for each callable type, so the two lambdas in
// Conversation fill two caches, each with its own limit. The returned reference survives later
// insertions but not a clear, so use it before the next call. Nothing locks the cache; keep the
// calls on one thread.
template <typename Make>
const std::wstring& CachedLine(uint64_t key, Make&& make) {
    static LineCache cache;
    SYSTEMTIME today;
    GetLocalTime(&today);
    // The day counts because FormatChatTime drops the date for today's messages, so yesterday's
    // lines go stale at midnight. The initial day 0 matches no real day, so the first call always
    // fills in the fields. Past 4096 lines the map starts afresh instead of growing.
    if (cache.language != CurrentLanguage || cache.day != today.wDay || cache.lines.size() > 4096) {
        cache.lines.clear();
        cache.language = CurrentLanguage;
        cache.day = today.wDay;
    }
    auto it = cache.lines.find(key);
    // make runs only on a miss, so a line already held costs no formatting.
    if (it == cache.lines.end()) it = cache.lines.emplace(key, make()).first;
    return it->second;
}

// Mixes in whatever can change a cached line: the group, the message's id and time, its delivery
// count, and the failed and mine flags. When another member confirms, delivered.size() grows, the
// key changes and the "Received by" line is built again.
uint64_t MessageKey(uint64_t groupHash, const ChatMessageItem& m, uint64_t kind) {
    uint64_t h = CombineId(groupHash, Fnv1aUtf16(m.id) ^ static_cast<uint64_t>(m.ts));
    // The factor keeps the kinds far apart. For kind 2, three confirmations and an own message
    // that did not fail, the sum is 2000006 + 6 + 0 + 7919 = 2007931.
    h = CombineId(h, kind * 1000003u + m.delivered.size() * 2 + (m.failed ? 1 : 0) + (m.mine ? 7919 : 0));
    return h ? h : 1;
}

// The result points into app.chat.groups and holds only while that list is unchanged. It is null
// when the selected code matches no group.
const ChatGroupItem* SelectedGroup(const App& app) {
    for (const ChatGroupItem& g : app.chat.groups)
        if (g.code == app.chat.selected) return &g;
    return nullptr;
}

void Toolbar(App& app, Ui& ui, const RectF& c) {
    float right = c.x + c.w;
    // Places buttons from right to left, so the order of the calls is the order on screen,
    // starting at the right edge. With right at 1000 and a text 72 wide, w is 120, the button
    // starts at 880 and the next one ends at 872.
    auto button = [&](const char* id, std::wstring_view text, int style, wchar_t glyph) {
        const float w = std::ceil(MeasureText(text, 400, 14) + 48);
        right -= w;
        const bool clicked = ui.Button(Ui::Id(id), RectF{right, 32, w, 32}, text, style, true, glyph);
        right -= 8;
        return clicked;
    };
    if (button("chat.new", Translate(L"New group"), 1, 0xE710))
        app.Defer([&app] { MakeChatDialog(app, kChatDialogNew); });
    if (button("chat.join", Translate(L"Join a group"), 0, 0xE710))
        app.Defer([&app] { MakeChatDialog(app, kChatDialogJoin); });
    // Kept between frames: made again only when the name or the language changes.
    static std::wstring label, labelName;
    static int32_t labelLanguage = -2;
    // The test for an empty label covers the first call with no display name, when labelName
    // already equals it.
    if (labelLanguage != CurrentLanguage || labelName != app.chat.displayName || label.empty()) {
        labelLanguage = CurrentLanguage;
        labelName = app.chat.displayName;
        label = std::wstring(Translate(L"Your name")) + L": " + (labelName.empty() ? L"?" : labelName);
    }
    if (button("chat.me", label, 0, 0xE77B)) app.Defer([&app] { MakeChatDialog(app, kChatDialogName); });
}

void GroupColumn(App& app, Ui& ui, const RectF& column) {
    const Palette& p = *ui.palette;
    const bool draw = !ui.layoutPass && ui.renderer;
    // Only drawing depends on this; scrolling and row interaction below run in either pass.
    if (draw) {
        ui.renderer->FillRect(column, p.cardFill, 8);
        ui.renderer->StrokeRect(column, p.cardStroke, 8, 1);
    }
    // The list scrolls, so that every group can be reached however short
    // the window is.
    const uint64_t scrollId = Ui::Id("chat.groups");
    const RectF view{column.x, column.y + 1, column.w, column.h - 2};
    const float offset = ui.BeginScroll(scrollId, view);
    const size_t n = app.chat.groups.size();
    const float contentHeight = 8 + static_cast<float>(n) * kGroupPitch + 4;
    // A click is only noted in the loop and applied after it, so every row of this pass is drawn
    // against the same selection.
    const std::wstring* clicked = nullptr;
    for (size_t i = 0; i < n; ++i) {
        const ChatGroupItem& g = app.chat.groups[i];
        const RectF row{column.x + 6, column.y + 8 + static_cast<float>(i) * kGroupPitch - offset, column.w - 12,
                        kGroupRow};
        // The id comes from the group's code, not its position, so focus stays with the group when
        // the list is reordered.
        const uint64_t id = Ui::Id("chat.grp", Fnv1aUtf16(g.code));
        const bool visible = row.y + row.h >= view.y && row.y <= view.y + view.h;
        // Rows out of view still take part in the focus order.
        const Interaction in = ui.Interact(id, row, true, true);
        // Scrolls only when Tab moved the focus in this frame; otherwise a focused row would keep
        // pulling the list back while the user scrolls away.
        if (in.focused && in.ring && ui.tabMoved) ui.ScrollIntoView(row);
        if (in.clicked) clicked = &g.code;
        if (!draw || !visible) continue;
        const bool selected = g.code == app.chat.selected;
        Renderer& r = *ui.renderer;
        if (selected) {
            r.FillRect(row, p.subtleFillHover, 6);
            r.FillRect(RectF{row.x + 1, row.y + row.h / 2 - 9, 3, 18}, p.accent, 1.5f);
        } else if (in.held) {
            r.FillRect(row, p.subtleFillPressed, 6);
        } else if (in.hot) {
            r.FillRect(row, p.subtleFillHover, 6);
        }
        float badge = 0;
        auto unread = app.chat.unread.find(g.code);
        if (unread != app.chat.unread.end() && unread->second > 0) {
            wchar_t number[16];
            std::swprintf(number, 16, L"%u", static_cast<unsigned>(unread->second));
            // The badge's width is worked out before the name is drawn, because the name gives up
            // that space. In a row 228 wide the name gets 206, or 168 beside a badge of 30.
            badge = std::ceil(MeasureText(number, 600, 12) + 20);
            ui.Pill(number, p.textOnAccent, p.accent, 0, row.x + row.w - 8 - badge, row.y + row.h / 2);
        }
        r.DrawLabel(g.name, RectF{row.x + 14, row.y, row.w - 14 - 8 - (badge > 0 ? badge + 8 : 0), row.h},
                    p.textPrimary, Style(14, selected ? 600 : 400));
        if (in.focused && in.ring)
            r.StrokeRect(RectF{row.x - 3, row.y - 3, row.w + 6, row.h + 6}, p.focusRing, 9, 2);
    }
    ui.EndScroll(scrollId, contentHeight);
    // Chat looks up the selected group after this returns, so the new conversation appears in the
    // same pass. The flag makes Conversation jump to the newest message.
    if (clicked) {
        app.chat.selected = *clicked;
        app.chat.unread[*clicked] = 0;
        app.chatScrollToEnd = true;
    }
}

void Conversation(App& app, Ui& ui, const RectF& pane, const ChatGroupItem& group) {
    const Palette& p = *ui.palette;
    const bool draw = !ui.layoutPass && ui.renderer;
    // Showing a conversation counts as reading it, so its unread count is cleared on every pass,
    // not only on a click.
    app.chat.unread[group.code] = 0;
    if (draw) {
        ui.renderer->FillRect(pane, p.cardFill, 8);
        ui.renderer->StrokeRect(pane, p.cardStroke, 8, 1);
    }
    const float innerX = pane.x + 20, innerW = pane.w - 40;

    // Header: the name and the group's two buttons.
    const wchar_t* leaveText = Translate(L"Leave");
    const wchar_t* codeText = Translate(L"Group code");
    const float leaveW = std::ceil(MeasureText(leaveText, 400, 14) + 24);
    const float codeW = std::ceil(MeasureText(codeText, 400, 14) + 48);
    // The header is laid out from the right: Leave first, then the code button, and the name takes
    // what is left, clamped to zero in a narrow pane.
    const float leaveX = pane.x + pane.w - 20 - leaveW;
    const float codeX = leaveX - 8 - codeW;
    const float hy = pane.y + 12;
    if (draw)
        ui.renderer->DrawLabel(group.name, RectF{innerX, hy, std::max(0.0f, codeX - 24 - innerX), 32}, p.textPrimary,
                               Style(18, 600));
    if (ui.Button(Ui::Id("chat.code"), RectF{codeX, hy, codeW, 32}, codeText, 0, true, 0xE72E))
        app.Defer([&app] { MakeChatDialog(app, kChatDialogCode); });
    if (ui.Button(Ui::Id("chat.leave"), RectF{leaveX, hy, leaveW, 32}, leaveText, 3))
        app.Defer([&app] { MakeChatDialog(app, kChatDialogLeave); });
    // The half unit puts a line of width 1 in the middle of a pixel row at normal scale, so it is
    // not smeared over two.
    if (draw) ui.renderer->DrawLine(p.divider, pane.x, pane.y + 56.5f, pane.x + pane.w, pane.y + 56.5f, 1);

    // The messages.
    const uint64_t groupHash = Fnv1aUtf16(group.code);
    // The group is part of the id, so each conversation keeps its own scroll position.
    const uint64_t scrollId = Ui::Id("chat.scroll", groupHash);
    // The header takes 57 above and the composer 60 below. The composer's sepY relies on the same
    // 60, so change them together.
    const RectF list{pane.x, pane.y + 57, pane.w, std::max(0.0f, pane.h - 57 - 60)};
    // The widest text in a bubble; the 24 is the padding of 12 on either side. An innerW of 660
    // gives 495 - 24 = 471, and from about 694 upwards the cap gives 496.
    const float limit = std::min(0.75f * innerW, 520.0f) - 24;
    const float offset = ui.BeginScroll(scrollId, list);
    float y = list.y + 12 - offset;
    if (group.messages.empty() && draw) {
        ui.renderer->DrawLabel(
            Translate(L"No messages yet. Messages from other members appear here while this computer is switched on."),
            RectF{innerX + 40, list.y + 52, std::max(0.0f, innerW - 80), 60}, p.textTertiary, Style(14, 400, 1, 0, true));
    }
    const float innerRight = innerX + innerW;
    // Messages out of view are measured too, because the position of later ones and the scroll
    // height depend on every height before them. Only drawing is skipped.
    for (const ChatMessageItem& m : group.messages) {
        const float w = std::min(MeasureText(m.text, 400, 14) + 2, limit);
        const float h = MeasureTextHeight(m.text, 400, 14, w);
        const float itemHeight = 18 + h + 16 + (m.mine ? 2 + 18 : 0) + 10;
        const bool visible = y + itemHeight >= list.y - 30 && y <= list.y + list.h + 30;
        if (draw && visible) {
            Renderer& r = *ui.renderer;
            const std::wstring& meta = CachedLine(MessageKey(groupHash, m, 1), [&] {
                return m.mine ? FormatChatTime(m.ts) : m.from + L" \u00B7 " + FormatChatTime(m.ts);
            });
            r.DrawLabel(meta, RectF{innerX, y, innerW, 16}, p.textTertiary, Style(11, 400, m.mine ? 2 : 0));
            const RectF bubble{m.mine ? innerRight - (w + 24) : innerX, y + 18, w + 24, h + 16};
            if (m.mine) {
                r.FillRect(bubble, p.accent, 8);
            } else {
                r.FillRect(bubble, p.controlFill, 8);
                r.StrokeRect(bubble, p.cardStroke, 8, 1);
            }
            r.DrawLabel(m.text, RectF{bubble.x + 12, bubble.y + 8, w + 1, h + 1}, m.mine ? p.textOnAccent : p.textPrimary,
                        Style(14, 400, 0, 0, true));
            if (m.mine) {
                const float sy = y + 18 + h + 16 + 2;
                // A failure takes precedence over confirmations, and a message with neither is
                // reported as sent but unconfirmed.
                if (m.failed) {
                    r.DrawLabel(Translate(L"Not sent - no local network"), RectF{innerX, sy, innerW, 16}, p.critical,
                                Style(11, 400, 2));
                } else if (!m.delivered.empty()) {
                    const std::wstring& line = CachedLine(MessageKey(groupHash, m, 2), [&] {
                        std::wstring names;
                        for (const std::wstring& n : m.delivered) {
                            if (!names.empty()) names += L", ";
                            names += n;
                        }
                        return TranslateFormat(L"Received by: %s", names.c_str());
                    });
                    r.DrawLabel(line, RectF{innerX, sy, innerW, 16}, p.textTertiary, Style(11, 400, 2));
                } else {
                    r.DrawLabel(Translate(L"Sent - nobody has confirmed it yet"), RectF{innerX, sy, innerW, 16},
                                p.textTertiary, Style(11, 400, 2));
                }
            }
        }
        y += itemHeight;
    }
    // Adding the offset back cancels the scrolling in y, which leaves the top margin of 12 plus
    // all item heights. Two items of 64 give 140 wherever the list is scrolled.
    const float contentHeight = y + offset - list.y;
    if (app.chatScrollToEnd) {
        ScrollState& s = ui.scrolls[scrollId];
        // Setting both values leaves no distance to scroll gradually. Content of 900 in a list of
        // 400 gives 500; content that fits gives 0. The messages above were already placed with
        // the old offset, hence the repaint.
        s.offset = s.target = std::max(0.0f, contentHeight - list.h);
        app.chatScrollToEnd = false;
        ui.repaint = true;
    }
    ui.EndScroll(scrollId, contentHeight);

    // The composer.
    const float sepY = pane.y + pane.h - 60;
    if (draw) ui.renderer->DrawLine(p.divider, pane.x, sepY + 0.5f, pane.x + pane.w, sepY + 0.5f, 1);
    const wchar_t* sendText = Translate(L"Send");
    const float sendW = std::ceil(MeasureText(sendText, 400, 14) + 48);
    const float cy = sepY + 13;
    // Kept apart from sendable because an empty box cannot be sent yet is no error to be marked.
    const bool tooLong = Utf8Length(app.chat.composeText) > kChatTextLimitBytes;
    const bool sendable = ChatTextSendable(app.chat.composeText);
    const int flags = ui.TextBox(Ui::Id("chat.compose"), RectF{innerX, cy, innerW - sendW - 8, 34}, app.chat.composeText,
                                 Translate(L"Write a message"), true, tooLong, 0, kChatTextLimitBytes);
    const bool send = ui.Button(Ui::Id("chat.send"), RectF{innerRight - sendW, cy, sendW, 34}, sendText, 1, sendable,
                                0xE724);
    // Enter has to check sendable itself, since the disabled state of the button does not cover
    // the keyboard path.
    if (send || ((flags & kTextEnter) && sendable)) app.Defer([&app] { app.ChatSend(); });
}

}  // namespace

size_t Utf8Length(const std::wstring& text) {
    size_t bytes = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const uint32_t c = static_cast<uint32_t>(text[i]);
        if (c < 0x80)
            bytes += 1;
        else if (c < 0x800)
            bytes += 2;
        else if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
            // A surrogate pair is one character of 4 bytes, so its second half is skipped. A
            // surrogate without its partner falls to the last branch and counts 3, the size of the
            // usual replacement character.
            bytes += 4;
            ++i;
        } else
            bytes += 3;
    }
    return bytes;
}

// A text of exactly the limit may be sent; one with nothing left after Trim may not.
bool ChatTextSendable(const std::wstring& text) {
    return Utf8Length(text) <= kChatTextLimitBytes && !Trim(text).empty();
}

// Takes milliseconds since 1970 in UTC and gives local time: just the clock for today, such as
// 9:05, otherwise the day before it. The result changes with the current day, so whoever caches it
// must watch the date.
std::wstring FormatChatTime(int64_t ms) {
    // Times the calendar cannot hold (from a hostile or broken module) give no text.
    if (ms < -11644473600000LL || ms > 900000000000000LL) return std::wstring();
    // Moves the start from 1970 to 1601 and turns milliseconds into FILETIME's units of 100 ns.
    // The range check keeps the sum from going negative and the product near 9.1e18 at most, below
    // the 2^63 where FileTimeToSystemTime fails.
    const uint64_t ticks = static_cast<uint64_t>(ms + 11644473600000LL) * 10000ull;
    FILETIME utc{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
    SYSTEMTIME universal, t;
    if (!FileTimeToSystemTime(&utc, &universal) || !SystemTimeToTzSpecificLocalTime(nullptr, &universal, &t))
        return std::wstring();
    wchar_t clock[16];
    std::swprintf(clock, 16, L"%d:%02d", static_cast<int>(t.wHour), static_cast<int>(t.wMinute));
    if (StartsToday(t)) return clock;
    return FormatDayTime(ticks) + L" " + clock;
}

namespace pages {

// The card is always 240 high, whatever height rect has. Without turnOnButton it only shows the
// state.
void StateCard(App& app, Ui& ui, const RectF& rect, wchar_t glyph, std::wstring_view title, std::wstring_view text,
               bool turnOnButton) {
    const Palette& p = *ui.palette;
    const RectF card{rect.x, rect.y, rect.w, 240};
    if (!ui.layoutPass && ui.renderer) {
        ui.renderer->FillRect(card, p.cardFill, 8);
        ui.renderer->StrokeRect(card, p.cardStroke, 8, 1);
    }
    EmptyState(ui, RectF{card.x, card.y - 20, card.w, card.h}, glyph, title, text);
    if (!turnOnButton) return;
    const wchar_t* label = Translate(L"Turn on");
    const float w = std::max(120.0f, std::ceil(MeasureText(label, 400, 14) + 24));
    // The button ends 20 above the card's bottom edge: 240 - 52 + 32 = 220. It is disabled while
    // app.CanChange() is false.
    if (ui.Button(Ui::Id("chat.on"), RectF{card.x + (card.w - w) / 2, card.y + card.h - 52, w, 32}, label, 1,
                  app.CanChange()))
        app.Defer([&app] { SetModuleOn(app, kChatModuleId, true); });
}

void Chat(App& app, Ui& ui, const RectF& c) {
    const Palette& p = *ui.palette;
    const bool draw = !ui.layoutPass && ui.renderer;
    if (draw)
        ui.renderer->DrawLabel(Translate(L"LAN Chat"), RectF{c.x, 28, 0.6f * c.w, 40}, p.textPrimary, Style(28, 600));
    const bool enabled = IsModuleEnabled(app, kChatModuleId);
    // Connected alone is not enough: until the state is loaded, an empty group list would wrongly
    // invite the user to create a first group.
    const bool ready = enabled && app.chat.connected && app.chat.loaded;
    if (ready) Toolbar(app, ui, c);
    const float top = ServiceNotice(app, ui, true, c.x, 80, c.w);

    if (!enabled) {
        StateCard(app, ui, RectF{c.x, top, c.w, 240}, kChatGlyph, Translate(L"LAN Chat is turned off"),
                  Translate(L"Turn it on to send and receive messages in your local network."), true);
        return;
    }
    if (!ready) {
        // A state that cannot be read is said, not waited for.
        if (app.chat.connected && !app.chat.stateError.empty()) {
            StateCard(app, ui, RectF{c.x, top, c.w, 240}, kChatGlyph, Translate(L"The chat could not be read."),
                      app.chat.stateError, false);
            return;
        }
        const ModuleItem* record = FindInstalledModule(app, kChatModuleId);
        // A missing module record is treated like one that is not running.
        const wchar_t* title = record && record->running > 0 ? Translate(L"Connecting to the chat\u2026")
                                                             : Translate(L"The chat is starting\u2026");
        StateCard(app, ui, RectF{c.x, top, c.w, 240}, kChatGlyph, title,
                  Translate(L"Brackmoor starts the chat for every signed-in user. If it does not start within a "
                            L"minute, sign out of Windows and sign in again."),
                  false);
        ui.Spinner(p.accent, c.x + c.w / 2, top + 200, 9);
        return;
    }

    // The footnote at the bottom.
    // Made again only when the error or the language changes.
    static std::wstring note, noteError;
    static int32_t noteLanguage = -2;
    // No test for an empty note is needed here, unlike the name label in Toolbar: without an error
    // an empty note is the right result.
    if (noteLanguage != CurrentLanguage || noteError != app.chat.netError) {
        noteLanguage = CurrentLanguage;
        noteError = app.chat.netError;
        // What failed and what to do first; the system's own words below.
        note = noteError.empty()
                   ? std::wstring()
                   : Translate(L"The chat cannot use its network port, so messages are neither sent nor received. "
                               L"Close other programs that may use it, or restart the computer.") +
                         std::wstring(L"\n") + noteError;
    }
    const D2D1_COLOR_F noteColour = note.empty() ? p.textTertiary : p.critical;
    const wchar_t* plain = Translate(L"Encrypted with the group code. The last 500 messages of each group are saved "
                                     L"only on this computer, encrypted for your Windows account.");
    // The view points into the static note or the translated text, so neither may be changed
    // before the label is drawn.
    const std::wstring_view noteText = note.empty() ? std::wstring_view(plain) : std::wstring_view(note);
    // Measured at the page's width, since a network error can wrap over several lines; the panels
    // above shrink by the same amount.
    const float noteBox = std::max(28.0f, MeasureTextHeight(noteText, 400, 12, c.w) + 10);
    if (draw)
        ui.renderer->DrawLabel(noteText, RectF{c.x, ui.height - 8 - noteBox, c.w, noteBox}, noteColour,
                               Style(12, 400, 2, 1, true));
    // Leaves 8 between the panels and the footnote and 8 below it. With a window of 700, top at 88
    // and a box of 28, the height is 568: the panels end at 656 and the note starts at 664.
    const float height = std::max(0.0f, ui.height - top - noteBox - 16);

    if (app.chat.groups.empty()) {
        const RectF card{c.x, top, c.w, 260};
        if (draw) {
            ui.renderer->FillRect(card, p.cardFill, 8);
            ui.renderer->StrokeRect(card, p.cardStroke, 8, 1);
        }
        EmptyState(ui, RectF{card.x, card.y - 24, card.w, card.h}, kChatGlyph,
                   Translate(L"Messages for your local network"),
                   Translate(L"Create a group and give its code to the people who should be in it, or join a group "
                             L"with a code you received. Messages go only to the computers of the group in this local "
                             L"network - no server, no account, nothing on the internet."));
        return;
    }
    // Below a page width of 800 the column shrinks in proportion. At 1000 it stays at 240, and the
    // conversation gets 1000 - 240 - 16 = 744.
    const float columnW = std::min(0.3f * c.w, 240.0f);
    GroupColumn(app, ui, RectF{c.x, top, columnW, height});
    // With no matching selection the space beside the column stays empty.
    if (const ChatGroupItem* group = SelectedGroup(app))
        Conversation(app, ui, RectF{c.x + columnW + 16, top, c.w - columnW - 16, height}, *group);
}

}  // namespace pages
