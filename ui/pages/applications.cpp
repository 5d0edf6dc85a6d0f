/*
 * Draws the page that lists the applications in the configuration, with its search box, filter
 * chips, row actions and add menu, and takes their input. On each call, Apps first has BuildTexts
 * refresh the per-entry strings and then has BuildList pick and sort the visible indices from
 * them; both keep their results in one static PageCache. That order matters, because the search
 * and the sort read the strings by the same index as the configuration's entries. Apps then walks
 * the visible rows and hands clicks on to App. The add menu comes last, after input to the page
 * under it has been held back.
 */
#include "ui/pages/applications.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "shared/appspec.h"
#include "shared/config.h"
#include "shared/text.h"
#include "ui/app/app.h"
#include "ui/app/config_requests.h"
#include "ui/app/page_kit.h"
#include "ui/app/status.h"
#include "ui/app/publisher.h"
#include "ui/app/temporary.h"
#include "ui/foundation/app_info.h"
#include "ui/foundation/lang.h"
#include "ui/foundation/render.h"
#include "ui/foundation/rule_helpers.h"
#include "ui/foundation/ui.h"

namespace {

// The same height for every row, so that a row's position is a multiplication and the first
// visible row a division.
constexpr float kRowHeight = 68;
constexpr wchar_t kGlyphAdd = 0xE710;
constexpr wchar_t kGlyphChevron = 0xE70D;
constexpr wchar_t kGlyphSearch = 0xE721;
constexpr wchar_t kGlyphApps = 0xECA5;
constexpr wchar_t kGlyphWarning = 0xE7BA;

TextStyle Style(float size, uint32_t weight, bool wrap = false, uint32_t valign = 1) {
    TextStyle s;
    s.size = size;
    s.weight = weight;
    s.valign = valign;
    s.wrap = wrap;
    return s;
}

// System time as one 64-bit count of 100-nanosecond units, so one second is 10,000,000. The
// entries' added and expires values are compared with it directly and so have to be in this unit.
int64_t Now() {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    return static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
}

// Lower-cases the copy it was given, in place. Haystacks and needles both go through here, so a
// plain find between them ignores case.
std::wstring Lower(std::wstring text) {
    if (!text.empty()) CharLowerBuffW(text.data(), static_cast<DWORD>(text.size()));
    return text;
}

// What a row shows that does not change from frame to frame, looked up once
// per configuration and language: a steady frame looks nothing up.
struct AppText {
    std::wstring name;
    std::wstring description;
    std::wstring descriptionLine;  // "·  " + description
    std::wstring haystack;  // lower-cased path|name|signer[|description]
    std::wstring iconKey;   // lower-case path + "|S"
    // "Temporary · <time left>", made again once a minute.
    std::wstring temporaryPill;
    // No real minute is -1, so a fresh entry gets its pill text made the first time it is needed.
    int64_t temporaryMinute = -1;
    // Made from the path, not from the row number, so hover and focus stay with the application
    // when a filter or the sort moves its row. The row's own controls combine it with small
    // numbers: 1 to 3 for the buttons, 7 to 9 for tooltips and the hover animation.
    uint64_t id = 0;
    bool service = false;
    bool userFolder = false;
};

// The first four fields are the key the texts were built for, and needle, filter and validUntil
// are the key of the list. The starting values lie outside what a real configuration, language or
// filter gives, so the first frame builds both. The view pointer is used for comparison alone and
// is not followed.
struct PageCache {
    const void* view = nullptr;
    uint32_t revision = ~0u;
    int32_t language = -2;
    size_t count = ~size_t{0};
    std::vector<AppText> texts;
    // The list built from them.
    std::wstring needle;
    uint32_t filter = ~0u;
    int64_t validUntil = 0;  // the next end of a temporary permission
    // Indices into both texts and the configuration's apps, in display order. They hold only as
    // long as the texts belong to the current configuration.
    std::vector<uint32_t> rows;
    uint32_t all = 0, allowed = 0;
    std::wstring allText, allowedText, blockedText;
};

PageCache& Cache() {
    static PageCache cache;
    return cache;
}

// Ended as the service sees it: the end time passed, or "until restart"
// and added before this start of Windows.
bool Ended(const AppEntry& e, int64_t now, int64_t boot) {
    if (e.expires != 0 && now >= e.expires) return true;
    return e.until_reboot && (e.added == 0 || e.added < boot);
}

// Returns at once while the view, revision, language and entry count are the same as at the last
// build. Otherwise every text is made anew, which also drops the temporary pills, so those follow
// a change of language too.
void BuildTexts(App& app) {
    PageCache& c = Cache();
    const auto& apps = app.view.config.apps;
    if (c.view == &app.view && c.revision == app.view.configRevision && c.language == CurrentLanguage &&
        c.count == apps.size())
        return;
    c.view = &app.view;
    c.revision = app.view.configRevision;
    c.language = CurrentLanguage;
    c.count = apps.size();
    c.texts.assign(apps.size(), AppText{});
    c.filter = ~0u;  // the list follows
    const uint64_t base = Ui::Id("apps.row");
    for (size_t i = 0; i < apps.size(); ++i) {
        const AppEntry& e = apps[i];
        AppText& t = c.texts[i];
        t.name = AppDisplayName(e.path);
        t.service = IsServiceSpec(e.path);
        t.description = AppDescription(e.path);
        if (!t.description.empty()) t.descriptionLine = L"\u00B7  " + t.description;
        // The bars keep the fields apart, so a search does not match across the end of one and the
        // start of the next. A path C:\Tools\Run.exe named Run and signed by Abc gives
        // "c:\tools\run.exe|run|abc". The description is searchable for services alone.
        t.haystack = Lower(e.path + L"|" + t.name + L"|" + e.signer + (t.service ? L"|" + t.description : L""));
        const std::wstring lower = Lower(e.path);
        t.iconKey = lower + L"|S";
        t.id = CombineId(base, Fnv1aUtf16(lower));
        t.userFolder = IsUserProfilePath(e.path);
    }
}

// Picks the entries to show, counts them for the chips and sorts them. The needle must already be
// lower-cased, and BuildTexts must have run in this frame, since the haystacks are read by entry
// index.
void BuildList(App& app, const std::wstring& needle, uint32_t filter) {
    PageCache& c = Cache();
    const int64_t now = Now();
    // Time is part of the key: a temporary permission can run out with no change to the
    // configuration, and the list then has to be made again.
    if (c.filter == filter && c.needle == needle && now < c.validUntil) return;
    c.filter = filter;
    c.needle = needle;
    // Stays at the maximum when no entry has an end time, so that time alone never forces a
    // rebuild.
    c.validUntil = INT64_MAX;
    c.rows.clear();
    c.all = c.allowed = 0;
    // The start of Windows in the same unit as now: the tick count is in milliseconds, each 10,000
    // units long. After a minute of running, 60,000 ticks take off 600,000,000 units.
    const int64_t boot = now - static_cast<int64_t>(GetTickCount64()) * 10000;
    const auto& apps = app.view.config.apps;
    for (size_t i = 0; i < apps.size() && i < c.texts.size(); ++i) {
        const AppEntry& e = apps[i];
        if (Ended(e, now, boot)) continue;
        // Done before the filter and search tests, since an entry they hide still counts in the
        // chips. With ends in 5 and 20 minutes, the list holds for 5; the rebuild then drops the
        // first entry and holds until the second ends.
        if (e.expires != 0) c.validUntil = std::min(c.validUntil, e.expires);
        // Counted ahead of the filter and the search, so the chips show totals whatever is typed.
        // With 10 entries, one of them ended and 6 of the rest allowed, they read 9, 6 and 3.
        ++c.all;
        if (e.action) ++c.allowed;
        if ((filter == 1 && !e.action) || (filter == 2 && e.action)) continue;
        if (!needle.empty() && c.texts[i].haystack.find(needle) == std::wstring::npos) continue;
        c.rows.push_back(static_cast<uint32_t>(i));
    }
    std::sort(c.rows.begin(), c.rows.end(), pages::CompareAppsByName);
    c.allText = std::to_wstring(c.all);
    c.allowedText = std::to_wstring(c.allowed);
    c.blockedText = std::to_wstring(c.all - c.allowed);
}

const wchar_t* ChipLabel(const wchar_t* id, const wchar_t* english) {
    // The chips' own keys where a language has them, else the plain word.
    return TranslateId(id, english);
}

}  // namespace

namespace pages {

// Orders two entry indices by display name, by the user's locale and without regard to case. Both
// must be below the size of the cached texts. A failed comparison returns 0 and so counts as "not
// less".
bool CompareAppsByName(uint32_t a, uint32_t b) {
    const auto& texts = Cache().texts;
    const std::wstring& x = texts[a].name;
    const std::wstring& y = texts[b].name;
    return CompareStringEx(LOCALE_NAME_USER_DEFAULT, LINGUISTIC_IGNORECASE, x.c_str(), static_cast<int>(x.size()),
                           y.c_str(), static_cast<int>(y.size()), nullptr, nullptr, 0) == CSTR_LESS_THAN;
}

// Reports the outcome of the latest BuildList and computes nothing itself. Before the page has
// first been laid out there are no rows and both counts are zero.
AppsShown LastAppsShown() {
    const PageCache& c = Cache();
    return AppsShown{c.rows, c.all, c.allowed};
}

// Runs the whole page for one pass, with layout, input and drawing together. In a layout pass draw
// is false, so the direct renderer calls are skipped while positions and widths are still worked
// out.
void Apps(App& app, Ui& ui, const RectF& page) {
    const float x = page.x, w = page.w;
    const bool draw = !ui.layoutPass && ui.renderer && ui.palette;
    const Palette& p = *ui.palette;
    const bool canChange = app.CanChange();
    const uint64_t menuId = Ui::Id("apps.add.menu");
    const uint64_t addId = Ui::Id("apps.add");

    // The menu closes first of all when nothing may change or a dialog is open.
    if (app.menuOpen && (!canChange || app.dialog)) app.menuOpen = false;

    const wchar_t* addText = Translate(L"Add application");
    // The extra 22 makes room for the chevron, which the button itself knows nothing about: it
    // gets an empty label, and the glyphs and the text are drawn over it further down.
    const float addWidth = ButtonWidth(addText, kGlyphAdd, 14) + 22;
    const RectF addRect{x + w - addWidth, 32, addWidth, 32};
    const wchar_t* programText = Translate(L"Program (.exe)\u2026");
    const wchar_t* serviceText = Translate(L"Windows service\u2026");
    const float menuWidth = std::max({addWidth, MeasureText(programText, 400, 14) + 64,
                                      MeasureText(serviceText, 400, 14) + 64});
    // Right-aligned with the add button, 4 below it. The height is two items of 36 with 4 of
    // padding above and below, 80 in all, and must change along with the item loop at the end.
    const RectF menuRect{addRect.x + addRect.w - menuWidth, addRect.y + addRect.h + 4, menuWidth, 80};

    // Taken before the press and Escape are handled, so the page stays blocked for the rest of a
    // frame in which the menu closes.
    const bool menuAtStart = app.menuOpen;
    if (menuAtStart && !ui.layoutPass) {
        // A press outside the menu closes it and goes no further: it neither
        // reaches the row under it nor reopens the menu on the add button.
        if (ui.pressed && !(menuRect.x <= ui.mouseX && ui.mouseX < menuRect.x + menuRect.w &&
                            menuRect.y <= ui.mouseY && ui.mouseY < menuRect.y + menuRect.h)) {
            ui.pressed = false;
            app.menuOpen = false;
        } else if (ui.TakeKey(VK_ESCAPE, false)) {
            app.menuOpen = false;
            // Gives the focus back to the button that opened the menu, as the focused item is
            // about to disappear.
            ui.SetFocus(addId, ui.focusRing);
        }
    }
    const bool savedBlock = ui.blocked;
    if (menuAtStart) ui.blocked = true;

    PageTitle(app, ui, page, Translate(L"Applications"));
    const bool addClicked = ui.Button(addId, addRect, L"", 1, canChange);
    if (draw) {
        const D2D1_COLOR_F c = canChange ? p.textOnAccent : p.textDisabled;
        Renderer& r = *ui.renderer;
        r.DrawGlyph(kGlyphAdd, RectF{addRect.x + 12, addRect.y, 16, 32}, c, 14);
        r.DrawLabel(addText, RectF{addRect.x + 36, addRect.y, addRect.w - 64, 32}, c, Style(14, 400));
        r.DrawGlyph(kGlyphChevron, RectF{addRect.x + addRect.w - 28, addRect.y, 16, 32}, c, 10);
    }
    if (addClicked && canChange) {
        app.menuOpen = !app.menuOpen;
        if (app.menuOpen) {
            // Starts the fade again from 0 at each opening; the menu code below asks for a target
            // of 1 and would otherwise find the animation already finished.
            ui.anims[Ui::Id("apps.add.anim")] = Anim{0, 0, 1, ui.now, 120};
            // When the button had the focus, it moves to the first item, whose id is built from
            // the same menu id and the number 1.
            if (ui.focusId == addId) ui.SetFocus(CombineId(menuId, 1), ui.focusRing);
        }
    }

    // From here y is the running top edge: each notice shown pushes everything below it down.
    float y = ServiceNotice(app, ui, true, x, kPageHeaderHeight - 8, w);
    if (app.view.ConfigUnreadable()) {
        const std::wstring title = ConfigUnreadableTitle();
        const std::wstring text = ConfigUnreadableText() + L"\n" + app.view.configError;
        const float height = InfoBarHeight(title, text, false, w);
        ui.InfoBar(Ui::Id("apps.unreadable"), RectF{x, y, w, height}, kBannerError, title, text, false);
        y += height + 12;
    }
    if (draw)
        ui.renderer->DrawLabel(Translate(L"Only applications on this list can use the network \u2014 everything else "
                                         L"is blocked automatically."),
                               RectF{x, y, w, 22}, p.textSecondary, Style(14, 400));

    const float searchY = y + 36;
    // 42 percent of the page but at most 320, then widened if the placeholder needs more, and
    // never wider than the page. A page of 600 gives 252 and one of 1000 gives 320, provided the
    // placeholder fits.
    const float searchWidth =
        std::min(w, std::max(std::min(0.42f * w, 320.0f), Ui::TextBoxWidthFor(Translate(L"Search applications"), 0xE721)));
    const uint64_t searchId = Ui::Id("apps.search");
    // Left alone while a dialog or the menu is open, so the focus is not pulled out from under it.
    if (!app.dialog && !menuAtStart && ui.TakeKey('F', true)) ui.SetFocus(searchId, true);
    ui.TextBox(searchId, RectF{x, searchY, searchWidth, 34}, app.appsSearch, Translate(L"Search applications"), true,
               false, kGlyphSearch, 200);

    // Comes after the text box, so that what was typed in this frame already filters the rows
    // drawn in it.
    BuildTexts(app);
    std::wstring needle = Lower(Trim(app.appsSearch));
    BuildList(app, needle, app.appsFilter);
    PageCache& c = Cache();

    {
        const wchar_t* labels[3] = {Translate(L"All"), ChipLabel(L"chip.allowed", L"Allowed"),
                                    ChipLabel(L"chip.blocked", L"Blocked")};
        const std::wstring* counts[3] = {&c.allText, &c.allowedText, &c.blockedText};
        float cx = x + searchWidth + 16;
        // The chip's position is the filter value that BuildList tests: 0 all, 1 allowed, 2
        // blocked. A click changes the filter after this frame's list was built, so the rows
        // follow at the next BuildList.
        for (uint32_t i = 0; i < 3; ++i) {
            const float cw =
                std::ceil(MeasureText(labels[i], 400, 14) + 28 + MeasureText(*counts[i], 600, 12) + 14);
            if (ui.Chip(Ui::Id("apps.chip", i + 1), RectF{cx, searchY + 1, cw, 32}, labels[i], *counts[i],
                        app.appsFilter == i))
                app.appsFilter = i;
            cx += cw + 8;
        }
    }

    const float top = searchY + 50;
    const uint64_t scrollId = Ui::Id("apps.scroll");
    // The height is kept at zero or more for a window too short to reach the list.
    const RectF viewRect{x - 16, top, w + 32, std::max(0.0f, page.y + page.h - top)};
    const float offset = ui.BeginScroll(scrollId, viewRect);
    const float listTop = top - offset;

    // Three causes are told apart, in this order: no configuration received, no entry still in
    // force, and entries that the filter or the search hides.
    if (c.rows.empty()) {
        const RectF card{x, listTop, w, 220};
        ui.Card(card, 8);
        if (!app.view.haveConfig)
            EmptyState(ui, card, kGlyphApps, Translate(L"No data"),
                       NoDataText(StatusOf(app.view)));
        else if (c.all == 0)
            EmptyState(ui, card, kGlyphApps, Translate(L"No applications yet"),
                       Translate(L"Add an application, or allow one when Brackmoor asks about it."));
        else
            EmptyState(ui, card, kGlyphSearch, Translate(L"Nothing found"),
                       Translate(L"No application matches the search or filter."));
        // The card's 220 plus a margin of 24, the same margin the full list gets.
        ui.EndScroll(scrollId, 244);
    } else {
        const float total = kRowHeight * static_cast<float>(c.rows.size());
        ui.Card(RectF{x, listTop, w, total}, 8);
        const wchar_t* allowText = Translate(L"Allow\u2026");
        const wchar_t* blockText = Translate(L"Block");
        const wchar_t* allowedPill = Translate(L"Allowed");
        const wchar_t* blockedPill = Translate(L"Blocked");
        const wchar_t* changedPill = Translate(L"Changed");
        const wchar_t* inboundPill = Translate(L"Inbound");
        const wchar_t* userPill = Translate(L"User folder");
        const wchar_t* servicePill = Translate(L"Service");
        const wchar_t* removeTip = Translate(L"Remove from the list\u2026");
        const wchar_t* detailsTip = Translate(L"Details and settings");
        // One width for both labels, at least 92, so the buttons line up whether a row offers to
        // allow or to block.
        const float actionWidth = std::max(
            92.0f, std::ceil(std::max(MeasureText(allowText, 400, 14), MeasureText(blockText, 400, 14)) + 24));
        // Pill returns its width, so drawing at -10000, far outside the page, serves to measure
        // it. The wider of the two usual states sets the column, which keeps the pills to its left
        // aligned from row to row.
        const float stateColumn =
            std::max(ui.Pill(allowedPill, p.success, p.successBackground, 0xE73E, -10000, -10000),
                     ui.Pill(blockedPill, p.critical, p.criticalBackground, 0xE733, -10000, -10000));
        const auto& apps = app.view.config.apps;
        const int64_t now = Now();
        // Rows cut to the visible part: neither drawn nor hit-tested outside it.
        const size_t first = static_cast<size_t>(std::max(0.0f, std::floor((top - listTop) / kRowHeight)));
        for (size_t k = first; k < c.rows.size(); ++k) {
            const float rowTop = listTop + kRowHeight * static_cast<float>(k);
            if (rowTop >= viewRect.y + viewRect.h) break;
            const uint32_t index = c.rows[k];
            if (index >= apps.size()) continue;
            const AppEntry& e = apps[index];
            AppText& t = c.texts[index];
            const RectF rect{x, rowTop, w, kRowHeight};
            const float r = x + w - 16;

            Interaction in = ui.Interact(t.id, rect, true, true);
            if (in.hot) ui.requestedCursor = IDC_HAND;
            const float hover = ui.Animate(CombineId(t.id, 9), in.hot ? 1.0f : 0.0f, 120);
            if (draw) {
                Renderer& rr = *ui.renderer;
                if (hover > 0)
                    rr.FillRect(RectF{x + 1, rowTop + 1, w - 2, kRowHeight - 2}, WithAlpha(p.subtleFillHover, hover),
                                7);
                if (k > 0) rr.DrawLine(p.divider, x + 16, rowTop, r, rowTop, 1);
                if (in.focused && in.ring)
                    rr.StrokeRect(RectF{x - 1, rowTop - 1, w + 2, kRowHeight + 2}, p.focusRing, 9, 2);
            }
            // A click on the row's buttons while they are off does nothing:
            // it does not fall through to the row's details.
            const RectF controls{r - 68 - 12 - actionWidth, rowTop + 18, actionWidth + 12 + 68, 32};
            bool openDetails = in.clicked && (canChange || !ui.MouseIn(controls));
            DrawAppIcon(app, ui, e.path, RectF{x + 18, rowTop + 18, 32, 32});

            if (ui.IconButton(CombineId(t.id, 1), RectF{r - 32, rowTop + 18, 32, 32}, 0xE74D, removeTip, canChange) &&
                canChange)
                app.DeleteApp(e.path);
            // The pencil edits, which the state may not allow; a click on the
            // row still shows the details.
            if (ui.IconButton(CombineId(t.id, 2), RectF{r - 68, rowTop + 18, 32, 32}, 0xE70F, detailsTip, canChange) &&
                canChange)
                openDetails = true;
            const float actionX = r - 68 - 12 - actionWidth;
            if (ui.Button(CombineId(t.id, 3), RectF{actionX, rowTop + 18, actionWidth, 32},
                          e.action ? blockText : allowText, 0, canChange) &&
                canChange) {
                if (e.action)
                    app.BlockApp(e.path, nullptr);
                else
                    app.AllowBlockedApp(e.path);
            }

            // The state pill, right-aligned in its column.
            const float pillRight = actionX - 16;
            const float cy = rowTop + 34;
            const bool temporary = e.expires != 0 || e.until_reboot;
            float stateLeft = pillRight - stateColumn;
            {
                const wchar_t* text = nullptr;
                D2D1_COLOR_F fg{}, bg{};
                wchar_t glyph = 0;
                // The order is a ranking. A changed program comes first, so an allowed entry that
                // is both changed and temporary shows "Changed". A blocked entry shows "Blocked"
                // even with an end time set, and plain "Allowed" is what remains.
                if (e.action && app.IsChangedApp(e)) {
                    text = changedPill, fg = p.critical, bg = p.criticalBackground, glyph = kGlyphWarning;
                } else if (!e.action) {
                    text = blockedPill, fg = p.critical, bg = p.criticalBackground, glyph = 0xE733;
                } else if (temporary) {
                    const int64_t minute = now / kFileTimeMinute;
                    if (t.temporaryMinute != minute) {
                        t.temporaryMinute = minute;
                        t.temporaryPill = std::wstring(Translate(L"Temporary")) + L" \u00B7 " + TemporaryRemainingText(e);
                    }
                    text = t.temporaryPill.c_str(), fg = p.accentText, bg = WithAlpha(p.accent, 0.16f), glyph = 0xE823;
                } else {
                    text = allowedPill, fg = p.success, bg = p.successBackground, glyph = 0xE73E;
                }
                const float pw = ui.Pill(text, fg, bg, glyph, -10000, -10000);
                ui.Pill(text, fg, bg, glyph, pillRight - pw, cy);
                // A pill wider than the column pushes the left edge out. With a column of 90 and a
                // temporary pill of 150, the next pill starts from pillRight - 150, so the two do
                // not overlap.
                stateLeft = std::min(stateLeft, pillRight - pw);
            }
            float leftmost = stateLeft;
            if (e.action) {
                if (e.inbound) {
                    const float pw = ui.Pill(inboundPill, p.textSecondary, p.neutralBackground, 0xE896, -10000, -10000);
                    // An extra pill is left out when it would come within 260 of the row's left
                    // edge, which keeps at least 186 for the text. From x + 400 a pill of 80 ends
                    // up at x + 312 and is drawn; one of 100 after it would land at x + 204 and is
                    // dropped.
                    if (leftmost - 8 - pw > x + 260) {
                        ui.Pill(inboundPill, p.textSecondary, p.neutralBackground, 0xE896, leftmost - 8 - pw, cy);
                        leftmost -= 8 + pw;
                    }
                }
                if (t.userFolder) {
                    const float pw = ui.Pill(userPill, p.caution, WithAlpha(p.caution, 0.14f), kGlyphWarning, -10000,
                                             -10000);
                    if (leftmost - 8 - pw > x + 260) {
                        const float px = leftmost - 8 - pw;
                        ui.Pill(userPill, p.caution, WithAlpha(p.caution, 0.14f), kGlyphWarning, px, cy);
                        // The tooltip is tested by hand, so it has to check blocked itself;
                        // otherwise it would appear under the open menu.
                        if (!ui.blocked && ui.MouseIn(RectF{px, cy - 11, pw, 22}))
                            ui.Tooltip(CombineId(t.id, 7), RectF{px, cy - 11, pw, 22},
                                       Translate(L"Installed in your user profile. Programs there can be changed "
                                                 L"without administrator rights, so only allow ones you trust; "
                                                 L"Brackmoor re-checks the signature on every change."));
                        leftmost = px;
                    }
                }
            }

            // The text column.
            const float tx = x + 66;
            const float tw = std::max(0.0f, leftmost - 8 - tx);
            if (draw) {
                Renderer& rr = *ui.renderer;
                float nameWidth = tw;
                float servicePillWidth = 0;
                if (t.service) {
                    servicePillWidth = ui.Pill(servicePill, p.textSecondary, p.neutralBackground, 0, -10000, -10000);
                    // The name gives way to the service pill: with 200 of room and a pill of 60 it
                    // gets at most 132. In a very narrow row this can go below zero, hence the
                    // clamp at drawing and the pill's own test for more than 40.
                    nameWidth = std::min(MeasureText(t.name, 600, 14) + 2, tw - servicePillWidth - 8);
                }
                rr.DrawLabel(t.name, RectF{tx, rowTop + 12, std::max(0.0f, nameWidth), 22}, p.textPrimary,
                             Style(14, 600));
                if (t.service && nameWidth > 40)
                    ui.Pill(servicePill, p.textSecondary, p.neutralBackground, 0, tx + nameWidth + 8, rowTop + 23);
            }
            // The end of what the second line already holds. While it still equals tx, nothing
            // precedes the description, which is then drawn without its leading dot.
            float lx = tx;
            const IconEntry* icon = LoadAppIcon(app.icons, t.iconKey, e.path, false);
            if (icon && icon->found) {
                lx += EntryPublisherBadge(app, ui, e, tx, rowTop + 46, std::min(220.0f, tw), 12);
            } else if (draw) {
                const wchar_t* missing = Translate(L"File not found");
                ui.renderer->DrawGlyph(kGlyphWarning, RectF{tx, rowTop + 36, 14, 20}, p.caution, 11);
                const float mw = std::min(MeasureText(missing, 400, 12) + 2, std::max(0.0f, tw - 18));
                ui.renderer->DrawLabel(missing, RectF{tx + 18, rowTop + 36, mw, 20}, p.caution, Style(12, 400));
                lx += 18 + mw;
            }
            // Without a publisher judgement yet, the description stands alone.
            if (draw && !t.description.empty() && lx == tx)
                ui.renderer->DrawLabel(t.description, RectF{tx, rowTop + 36, tw, 20}, p.textSecondary, Style(12, 400));
            else if (draw && !t.description.empty() && lx + 8 < tx + tw)
                ui.renderer->DrawLabel(t.descriptionLine, RectF{lx + 8, rowTop + 36, tx + tw - lx - 8, 20},
                                       p.textSecondary, Style(12, 400));
            if (in.hot)
                ui.Tooltip(CombineId(t.id, 8), RectF{tx, rowTop + 36, std::min(300.0f, tw), 20},
                           t.service ? t.description : e.path);
            // Last: the dialog takes the input for the rest of the frame.
            if (openDetails) app.OpenAppDetails(e.path);
        }
        ui.EndScroll(scrollId, total + 24);
    }

    // Has to come before the menu code, or the menu's own items would be blocked along with the
    // page.
    ui.blocked = savedBlock;

    // The add menu, over the page.
    if (app.menuOpen) {
        const float t = ui.Animate(Ui::Id("apps.add.anim"), 1.0f, 120);
        // Slides down by 6 as it fades in. The items are placed from this moving rectangle, so
        // their hit areas move with what is drawn.
        const RectF m{menuRect.x, menuRect.y - (1 - t) * 6, menuRect.w, menuRect.h};
        if (draw) {
            Renderer& r = *ui.renderer;
            r.DrawShadow(m, 8, 16, 0.22f * t);
            r.FillRect(m, WithAlpha(p.solidFill, t), 8);
            const D2D1_COLOR_F border = p.dark ? D2D1_COLOR_F{1, 1, 1, 0.2f * t} : D2D1_COLOR_F{0, 0, 0, 0.12f * t};
            r.StrokeRect(m, border, 8, 1);
        }
        // Up and Down move between the two items.
        for (KeyPress& k : ui.keys) {
            if (k.handled || k.ctrl || (k.vk != VK_DOWN && k.vk != VK_UP)) continue;
            k.handled = true;
            // With two items both keys do the same: from the first item to the second, and from
            // anywhere else to the first.
            ui.SetFocus(CombineId(menuId, ui.focusId == CombineId(menuId, 1) ? 2 : 1), true);
        }
        const wchar_t* texts[2] = {programText, serviceText};
        const wchar_t glyphs[2] = {0xE8E5, 0xE713};
        // The choice is acted on after the loop, so both items are still handled and drawn in the
        // frame of the click.
        int chosen = 0;
        for (int i = 0; i < 2; ++i) {
            const uint64_t itemId = CombineId(menuId, static_cast<uint64_t>(i + 1));
            const RectF item{m.x + 4, m.y + 4 + 36 * i, m.w - 8, 36};
            Interaction in = ui.Interact(itemId, item, true, true);
            if (in.hot) ui.requestedCursor = IDC_HAND;
            if (draw) {
                Renderer& r = *ui.renderer;
                if (in.hot || in.focused)
                    r.FillRect(item, WithAlpha(in.held ? p.subtleFillPressed : p.subtleFillHover, t), 4);
                r.DrawGlyph(glyphs[i], RectF{item.x + 10, item.y, 16, 36}, WithAlpha(p.textPrimary, t), 14);
                r.DrawLabel(texts[i], RectF{item.x + 38, item.y, item.w - 44, 36}, WithAlpha(p.textPrimary, t),
                            Style(14, 400));
                if (in.focused && in.ring) r.StrokeRect(item, p.focusRing, 4, 2);
            }
            if (in.clicked) chosen = i + 1;
        }
        if (t < 1) ui.wantAnimation = true;
        if (chosen == 1) {
            // Closed before the picker is called, so the menu is no longer marked open while the
            // picker runs.
            app.menuOpen = false;
            app.AddAppWithPicker();
        } else if (chosen == 2) {
            app.menuOpen = false;
            app.OpenServicePicker();
        }
    }
}

}  // namespace pages
