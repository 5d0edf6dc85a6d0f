/*
 * Draws the blocked and the allowed connection logs as searchable lists of rows of one fixed
 * height. Each pass builds a filtered list of indices into the records, lays out the search box,
 * chips and columns, opens a scroll area and visits only the rows in view. Row texts are cached
 * under the record's index, not the row's, so the cache has to be checked against the current
 * records before it is read. Function-level statics keep caches, column widths and the scroll
 * anchor between passes. Allow and Block hand their changes to App instead of editing the list.
 */
#include "ui/pages/activity.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "shared/appspec.h"
#include "shared/config.h"
#include "shared/paths.h"
#include "shared/text.h"
#include "ui/app/app.h"
#include "ui/app/recording.h"
#include "ui/app/page_kit.h"
#include "ui/foundation/app_info.h"
#include "ui/foundation/app_rules.h"
#include "ui/foundation/format.h"
#include "ui/foundation/lang.h"
#include "ui/foundation/render.h"
#include "ui/foundation/rule_helpers.h"
#include "ui/foundation/ui.h"

namespace {

constexpr float kRow = pages::kLogRowHeight;
constexpr size_t kSearchLimit = 200;
// Room the search box keeps after its hint.
constexpr float kHintRoom = 24;
// FILETIME counts steps of 100 ns, so a minute is 60 * 10,000,000 = 600,000,000 of them.
constexpr uint64_t kMinute = 600000000ULL;  // FILETIME units
constexpr UINT kFindKey = 'F';

TextStyle Style(float size, uint32_t weight, uint32_t halign = 0, uint32_t valign = 1) {
    TextStyle s;
    s.size = size;
    s.weight = weight;
    s.halign = halign;
    s.valign = valign;
    return s;
}

// The current minute as a running number. It serves as part of the row caches' key, so that texts
// such as "Today" or a time ago are made again at most a minute late.
uint64_t Minute() {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    return ((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime) / kMinute;
}

// What a row shows, made the first time the row comes into view and kept
// until its record, the configuration, the language or the minute changes:
// a steady frame formats nothing, however long the list.
struct BlockedText {
    // Clearing this flag is all it takes to invalidate a row. The old strings stay until the row
    // is next seen, and their storage is then reused.
    bool made = false;
    std::wstring time;
    std::wstring day;
    std::wstring name;
    std::wstring reason;
    std::wstring endpoint;
    std::wstring second;  // direction, protocol, local port, attempts
    std::wstring target;
    std::wstring lowerPath;  // the publisher cache's key
    int32_t entry = -1;      // the configuration's entry for the target
};

struct AllowedText {
    bool made = false;
    std::wstring name;
    std::wstring file;
    std::wstring endpoint;
    std::wstring second;
    std::wstring count;
    // The relative age, which goes stale without any change to the record; this is why the minute
    // is in the cache key.
    std::wstring ago;
    std::wstring when;
};

template <typename T>
struct RowTexts {
    // The key of the last Check. It starts at all ones so that a first key made of zeros still
    // counts as a change.
    uint64_t key[4] = {~0ull, ~0ull, ~0ull, ~0ull};
    std::vector<T> rows;

    // Forgets every row when the key changed; the strings keep their room.
    void Check(uint64_t a, uint64_t b, uint64_t c, size_t count) {
        // The language is added here, so callers cannot forget it; a, b and c are whatever else
        // their texts depend on.
        const uint64_t k[4] = {a, b, c, static_cast<uint64_t>(CurrentLanguage)};
        // The size is compared as well because rows are read by record index. After Check there is
        // one slot for each record, so an index checked against the records is also valid here.
        if (!std::equal(k, k + 4, key) || rows.size() != count) {
            std::copy(k, k + 4, key);
            if (rows.size() != count) rows.resize(count);
            for (T& row : rows) row.made = false;
        }
    }
};

// Adds a part after a middle dot. Empty parts are skipped and the first part gets no dot, so
// callers can join optional pieces without testing them.
void Join(std::wstring& text, std::wstring_view part) {
    if (part.empty()) return;
    if (!text.empty()) text += L" \u00B7 ";
    text += part;
}

// Assigns every field, because the slot may hold the texts of another record that had this index
// before.
void MakeBlocked(App& app, const BlockedEvent& e, BlockedText& t) {
    t.made = true;
    t.time = FormatLocalTime(static_cast<uint64_t>(e.time), false);
    t.day = FormatDayTime(static_cast<uint64_t>(e.time));
    t.name = e.app.empty() ? std::wstring(Translate(L"System (Windows kernel)")) : AppDisplayName(e.app);
    if (!e.service.empty()) t.name += L" \u00B7 " + AppDisplayName(L"service:" + Trim(e.service));
    t.reason = BlockReasonText(e);
    t.endpoint = FormatEndpoint(e);
    t.second = e.direction == 1 ? Translate(L"Inbound") : Translate(L"Outbound");
    Join(t.second, ProtocolName(static_cast<uint32_t>(e.protocol)));
    // The local port is shown for inbound connections only, where it tells which port was being
    // reached. Zero means there is none to show.
    if (e.direction == 1 && e.local_port != 0) Join(t.second, TranslateFormat(L"local port %d", e.local_port));
    if (e.count > 1)
        Join(t.second, TranslatePlural(static_cast<uint32_t>(e.count), L"%d attempt", L"%d attempts"));
    t.target = e.app.empty() ? std::wstring() : pages::BlockedTarget(e);
    t.lowerPath = ToLower(e.app);
    // An index into the configuration's apps, which goes stale when that list changes; the
    // configuration's revision is in the cache key for this reason. It stays -1 for the kernel,
    // which has no target.
    t.entry = t.target.empty() ? -1 : app.FindApp(t.target);
}

void MakeAllowed(const AllowedConn& c, AllowedText& t) {
    t.made = true;
    t.name = c.app.empty() ? std::wstring(Translate(L"System (Windows kernel)")) : AppDisplayName(c.app);
    // The tests go from special to general: packages first, then ordinary files by their name. An
    // empty or system entry falls through to the kernel's text.
    if (IsPackageSpec(c.app))
        t.file = Translate(L"Microsoft Store app");
    else if (!c.app.empty() && !IsSystemSpec(c.app))
        t.file = FileNameOf(c.app);
    else
        t.file = Translate(L"Windows kernel and drivers");
    if (!c.rule.empty()) t.file += L" \u00B7 " + TranslateFormat(L"allowed by: %s", SpecialAppName(c.rule).c_str());
    t.endpoint = FormatAllowedEndpoint(c);
    t.second = ProtocolName(static_cast<uint32_t>(c.protocol));
    if (c.direction == 1) Join(t.second, TranslateFormat(L"local port %d", c.remote_port));
    Join(t.second, DescribeAllowedPort(c));
    // The direction is written out only when neither protocol nor port gave a text, so that the
    // line is not left blank.
    if (t.second.empty()) t.second = c.direction == 1 ? Translate(L"Inbound") : Translate(L"Outbound");
    t.count = FormatCount(c.count) + L"\u00D7";
    const uint64_t last = static_cast<uint64_t>(c.last);
    t.ago = TimeAgo(last);
    const std::wstring day = FormatDayTime(last);
    const std::wstring time = FormatLocalTime(last, false);
    // Relies on FormatDayTime giving the translated "Today" for the current day. Other days show
    // the day and the first five characters of the time, so 14:05:09 becomes 14:05 and fits the
    // column.
    if (day == Translate(L"Today"))
        t.when = time;
    else
        t.when = day + L" " + time.substr(0, 5);
}

// The search box's width on a page that wide: wide enough for its hint to
// show whole with room after it, where the page has the room; the hint ends
// in its own ellipsis, which at the box's very edge reads as a cut.
float SearchWidth(float W) {
    const float hint = Ui::TextBoxWidthFor(Translate(L"Search application, address, port\u2026"), 0xE721);
    // The width aims at 36 percent of the page, at most 320, but not less than the hint needs, and
    // never more than the page. With a hint 280 wide, a page of 1000 gives 320, a page of 600
    // gives 304 rather than 216, and a page of 250 gives 250.
    return std::min(W, std::max(std::min(0.36f * W, 320.0f), hint + kHintRoom));
}

// The search box at (x, top); Ctrl+F puts the focus into it.
void SearchBox(App& app, Ui& ui, uint64_t id, float x, float top, float width, std::wstring& text) {
    // TakeKey comes last in the condition, so the key is not taken in the layout pass or while a
    // dialog is open.
    if (!ui.layoutPass && !app.dialog && ui.TakeKey(kFindKey, true)) ui.SetFocus(id, true);
    ui.TextBox(id, RectF{x, top, width, 34}, text, Translate(L"Search application, address, port\u2026"), true, false,
               0xE721, kSearchLimit);
}

// Must match Ui::Chip, which starts the label 14 from the left at size 14: 28 is that margin on
// both sides. No room is counted for a badge, as the chips here pass an empty count.
float ChipWidth(std::wstring_view label) { return std::ceil(MeasureText(label, 400, 14) + 28); }

void Card(Ui& ui, const RectF& card) {
    if (ui.layoutPass || !ui.renderer) return;
    ui.renderer->FillRect(card, ui.palette->cardFill, 8);
    ui.renderer->StrokeRect(card, ui.palette->cardStroke, 8, 1);
}

// The visible rows of a list of fixed rows under the offset.
void VisibleRange(float offset, float viewHeight, size_t count, size_t& first, size_t& end) {
    // Rows from first up to, but not including, end, with one spare row at the bottom. An offset
    // of 2.5 rows in a view 4 rows high gives first 2 and end 7 + 1 = 8, cut to the number of
    // rows.
    first = static_cast<size_t>(std::max(0.0f, std::floor(offset / kRow)));
    end = std::min(static_cast<size_t>(std::max(0.0f, std::ceil((offset + viewHeight) / kRow))) + 1, count);
    // An offset past the end, as when a filter has just shortened the list, gives an empty range
    // instead of one that runs backwards.
    if (first > end) first = end;
}

// The row's hover fill and the separator above it.
void RowFrame(Ui& ui, const RectF& row, size_t index, bool hot) {
    if (ui.layoutPass || !ui.renderer) return;
    const Palette& p = *ui.palette;
    // Inset by 1 with a radius one smaller than the card's, so that the fill does not cover the
    // card's border. The first row gets no separator, since the card's edge is already there.
    if (hot) ui.renderer->FillRect(RectF{row.x + 1, row.y + 1, row.w - 2, row.h - 2}, p.subtleFillHover, 7);
    if (index > 0) ui.renderer->DrawLine(p.divider, row.x + 16, row.y, row.x + row.w - 16, row.y, 1);
}

// One record of the log, before and after the log changed around it.
bool SameRecord(const BlockedEvent& a, const BlockedEvent& b) {
    // The count takes part, so a record that a repeat was merged into no longer matches its
    // earlier copy. The numbers are compared first, which settles most pairs before any string is
    // read.
    return a.time == b.time && a.count == b.count && a.direction == b.direction && a.protocol == b.protocol &&
           a.remote_port == b.remote_port && a.local_port == b.local_port && a.app == b.app &&
           a.remote_addr == b.remote_addr && a.reason == b.reason;
}

bool RowHot(const Ui& ui, const RectF& row) {
    // The mouse must also be inside the current clip, or a row scrolled under the header would
    // light up there. The test only reads the mouse and claims no widget id, so the buttons inside
    // the row keep their own interaction.
    const RectF clip = ui.clipStack.empty() ? RectF{0, 0, ui.width, ui.height} : ui.clipStack.back();
    return !ui.blocked && ui.MouseIn(row) && ui.MouseIn(clip);
}

// A direction glyph and the text after it, the remote column's second line.
void DirectionLine(Ui& ui, bool inbound, float r, float y, float width, std::wstring_view text) {
    if (ui.layoutPass || !ui.renderer) return;
    const Palette& p = *ui.palette;
    // The glyph takes the first 18 of the column. The column widths and the test for cut text in
    // BlockedLog add the same 18.
    ui.renderer->DrawGlyph(inbound ? 0xE896 : 0xE898, RectF{r - 1, y + 30, 14, 14},
                           inbound ? p.caution : p.textSecondary, 11);
    ui.renderer->DrawLabel(text, RectF{r + 18, y + 28, std::max(width - 18, 0.0f), 20}, p.textSecondary,
                           Style(12, 400));
}

}  // namespace

namespace pages {

std::wstring BlockedTarget(const BlockedEvent& event) {
    // One svchost.exe hosts many Windows services, so a decision by path would hit them all. An
    // event of svchost.exe with the service Dnscache gives "service:Dnscache"; other programs keep
    // their path even when a service is named.
    if (!event.service.empty() && EqualsNoCase(FileNameOf(event.app), L"svchost.exe"))
        return L"service:" + Trim(event.service);
    return event.app;
}

bool AllowedRecording(const App& app) {
    // Without a configuration the answer is no, and the page then shows the card saying that
    // recording is off.
    const ServiceView& v = app.view;
    return v.haveConfig && IsAllowedRecordingOn(v.config);
}

// The order of the steps matters. Column widths need the texts of the visible rows, so these are
// made before anything of the list is drawn. The correction for new records changes the scroll
// state, so it comes before BeginScroll gives the offset by which the rows are placed.
void BlockedLog(App& app, Ui& ui, const RectF& page, float top) {
    app.BuildBlockedRows();
    const Palette& p = *ui.palette;
    const bool draw = !ui.layoutPass && ui.renderer;
    LogView& lv = app.logView;
    const float x = page.x, W = page.w;
    const bool compact = W < kLogWideFrom;

    const float searchWidth = SearchWidth(W);
    SearchBox(app, ui, Ui::Id("log.search"), x, top, searchWidth, lv.blockedSearch);

    // The chips beside the search box when all fit there, else on lines below.
    const wchar_t* chips[5] = {Translate(L"All"), Translate(L"Not on list"), Translate(L"Blocked apps"),
                               Translate(L"Blocked by a rule"), Translate(L"Inbound")};
    float widths[5];
    float all = 0;
    for (int i = 0; i < 5; ++i) {
        widths[i] = ChipWidth(chips[i]);
        all += widths[i] + (i > 0 ? 8 : 0);
    }
    // The chips need their widths plus the gaps of 8 between them. A page 1000 wide with a search
    // box of 320 leaves 1000 - 336 = 664 for them.
    const bool beside = all <= W - (searchWidth + 16);
    float cx = beside ? x + searchWidth + 16 : x;
    float cy = beside ? top + 1 : top + 44;
    const uint64_t chipBase = Ui::Id("log.chip");
    for (int i = 0; i < 5; ++i) {
        // Wraps to the next line, 32 for a chip and 8 for the gap. The test cx > x leaves a chip
        // wider than the whole page on its line, since moving it down would only add an empty
        // line.
        if (cx > x && cx + widths[i] > x + W) {
            cx = x;
            cy += 40;
        }
        if (ui.Chip(CombineId(chipBase, static_cast<uint64_t>(i) + 1), RectF{cx, cy, widths[i], 32}, chips[i],
                    std::wstring_view(), lv.blockedFilter == static_cast<uint32_t>(i))) {
            // The chip's position is the filter's value. The empty states below test for 3 and 4,
            // so reordering the chips means changing them as well.
            lv.blockedFilter = static_cast<uint32_t>(i);
            ui.repaint = true;
        }
        cx += widths[i] + 8;
    }
    // A filter value without a chip falls back to showing everything, before the rows are built
    // again.
    if (lv.blockedFilter > 4) lv.blockedFilter = 0;
    app.BuildBlockedRows();  // a chip chosen in this frame shows at once

    // Columns. The actions column holds its two buttons whole: a longer
    // language's buttons widen it rather than reach into the addresses.
    const float header = std::max(top + 34, cy + 32) + 16;
    const float timeX = x + 16;
    const wchar_t* allowText = Translate(L"Allow");
    const wchar_t* blockText = Translate(L"Block");
    const float allowOwn = std::ceil(MeasureText(allowText, 400, 14) + 24);
    const float blockOwn = std::ceil(MeasureText(blockText, 400, 14) + 24);
    float least = compact ? 64.0f : 80.0f;
    float allowW = std::max(least, allowOwn), blockW = std::max(least, blockOwn);
    const wchar_t* allowedNow = Translate(L"Allowed now");
    const wchar_t* blockedNow = Translate(L"Blocked");
    // The 36 is Pill's own 20 of padding and 16 for the glyph. The column takes the wider of the
    // pills and the two buttons, so it stays put whichever of them a row shows.
    const float pills = std::ceil(std::max(MeasureText(allowedNow, 600, 12), MeasureText(blockedNow, 600, 12)) + 36);
    float actW = std::max(allowW + 8 + blockW, pills), actX = x + W - 16 - actW;
    const std::vector<int32_t>& rows = lv.blockedRows;
    const float listTop = header + 28;
    const uint64_t scrollId = Ui::Id("log.scroll");
    const std::vector<BlockedEvent>& log = app.view.log;
    static RowTexts<BlockedText> texts;
    // Must run before both loops below, which read texts.rows by record index.
    texts.Check(app.view.blockedCounter, app.view.configRevision, Minute(), log.size());
    float remW = 0, timeW = 0;
    {
        // The time and the actions columns are as wide as what they hold.
        // The application and remote columns share the room between them:
        // each gets at least what its texts in view
        // need (the widest seen while the same list is shown, so that the
        // columns do not move while scrolling), the application column
        // what is left. Where both do not fit, each gets its share and the
        // row's tooltip shows what was cut.
        const float spec = compact ? 168.0f : 240.0f;
        static uint64_t seenKey = 0;
        static std::wstring seenSearch;
        static float needApp = 0, needRemote = 0, needTime = 0;
        // Language, filter and page width in quarter units packed into one number; the search text
        // is compared beside it. A change in any of them means another list or layout, so the
        // widest texts seen so far are forgotten.
        const uint64_t key = (static_cast<uint64_t>(CurrentLanguage) << 48) ^
                             (static_cast<uint64_t>(lv.blockedFilter) << 40) ^ static_cast<uint64_t>(W * 4);
        if (key != seenKey || seenSearch != lv.blockedSearch) {
            seenKey = key;
            seenSearch = lv.blockedSearch;
            needApp = needRemote = 0;
            needTime = std::ceil(MeasureText(L"00:00:00", 400, 13)) + 4;
        }
        const float viewH = std::max(ui.height - listTop, 0.0f);
        size_t first, end;
        // The scroll area is not open yet, so this uses the offset stored for it. On the first
        // visit the lookup creates the state with offset 0.
        VisibleRange(ui.scrolls[scrollId].offset, viewH, rows.size(), first, end);
        for (size_t i = first; i < end; ++i) {
            const size_t index = static_cast<size_t>(rows[i]);
            if (index >= log.size()) continue;
            BlockedText& t = texts.rows[index];
            if (!t.made) MakeBlocked(app, log[index], t);
            needTime = std::max({needTime, std::ceil(MeasureText(t.time, 400, 13)) + 4,
                                 std::ceil(MeasureText(t.day, 400, 12)) + 4});
            // The column's need is taken from the reason, which starts 48 into it. The name is not
            // measured, so a long one may be cut; the tooltip then gives it whole.
            needApp = std::max(needApp, std::ceil(48 + MeasureText(t.reason, 400, 12)) + 2);
            needRemote = std::max({needRemote, std::ceil(MeasureText(t.endpoint, 400, 13)) + 2,
                                   std::ceil(18 + MeasureText(t.second, 400, 12)) + 2});
        }
        timeW = std::min(compact ? 76.0f : 92.0f, needTime);
        // What lies between the time and the actions columns, less the gaps of 12, 16 and 16.
        float room = std::max(actX - 16 - (timeX + timeW + 12) - 16, 0.0f);
        // Only the wide layout starts above 64, so the compact one skips this. The widths that
        // follow from the buttons have to be worked out again together. Labels that need more than
        // 80 keep their width, and nothing is gained.
        if (needApp + needRemote > room && least > 64) {
            // Buttons of their narrow width give the texts their room.
            least = 64;
            allowW = std::max(least, allowOwn);
            blockW = std::max(least, blockOwn);
            actW = std::max(allowW + 8 + blockW, pills);
            actX = x + W - 16 - actW;
            room = std::max(actX - 16 - (timeX + timeW + 12) - 16, 0.0f);
        }
        // Three cases, with spec 240. Room 700, application 300 and remote 200: both fit around
        // the standard width, so remote gets 240. Room 500 with 300 and 180: they fit only when
        // remote gives way, so it gets 500 - 300 = 200. Were remote the one needing more than 240,
        // it would get just its need. Room 400 with 300 and 200: neither fits, so remote gets 400
        // * 200 / 500 = 160 and the application column the other 240.
        if (room - spec >= needApp && spec >= needRemote)
            remW = spec;
        else if (needApp + needRemote <= room)
            remW = spec < needRemote ? needRemote : room - needApp;
        else
            remW = needApp + needRemote > 0 ? std::floor(room * needRemote / (needApp + needRemote)) : spec;
    }
    const float appX = timeX + timeW + 12;
    const float remX = actX - 16 - remW;
    const float appW = std::max(remX - 16 - appX, 0.0f);
    if (draw) {
        static int64_t countKey = -1;
        static std::wstring countText;
        // Row count in the low bits and language above them, so the plural text is made again only
        // when one of them changes. The starting -1 matches no real key.
        const int64_t key = static_cast<int64_t>(rows.size()) | static_cast<int64_t>(CurrentLanguage) << 40;
        if (key != countKey) {
            countKey = key;
            countText = TranslatePlural(static_cast<uint32_t>(rows.size()), L"%d connection", L"%d connections");
        }
        Renderer& r = *ui.renderer;
        r.DrawLabel(Translate(L"Time"), RectF{timeX, header, timeW, 20}, p.textSecondary, Style(12, 600));
        r.DrawLabel(Translate(L"Application"), RectF{appX, header, appW, 20}, p.textSecondary, Style(12, 600));
        r.DrawLabel(Translate(L"Remote address"), RectF{remX, header, remW, 20}, p.textSecondary, Style(12, 600));
        r.DrawLabel(countText, RectF{actX, header, actW, 20}, p.textSecondary, Style(12, 400, 2));
    }

    // The list; while the user looks further down, new records arriving at
    // the top do not move the rows on screen.
    {
        // The rows that came above the first one in view: new records, and
        // repeats merged into a record that moves to the top. Counted by
        // where that row went, since a full log loses its oldest record for
        // each new one and so does not grow; by the growth of the list when
        // that row itself moved.
        static std::wstring seenSearch;
        static uint32_t seenChip = ~0u;
        static size_t seenCount = 0;
        static uint32_t seenCounter = 0;
        static BlockedEvent seenFirst;
        static size_t seenFirstRow = 0;
        static bool haveFirst = false;
        ScrollState& s = ui.scrolls[scrollId];
        // The shift applies only to the same search and filter, after the log has changed, and
        // when the user is not at the top, where new records should come into view.
        if (seenSearch == lv.blockedSearch && seenChip == lv.blockedFilter && seenCounter != app.view.blockedCounter &&
            s.target > 0) {
            float moved = rows.size() > seenCount ? static_cast<float>(rows.size() - seenCount) : 0.0f;
            if (haveFirst) {
                for (size_t i = 0; i < rows.size(); ++i) {
                    const size_t k = static_cast<size_t>(rows[i]);
                    if (k < log.size() && SameRecord(log[k], seenFirst)) {
                        // If the anchor record was in row 5 and is now in row 7, two rows came in
                        // above it and the view moves down by two. The result is negative when
                        // rows above it went away.
                        moved = static_cast<float>(i) - static_cast<float>(seenFirstRow);
                        break;
                    }
                }
            }
            // Position, target and height move together. Shifting the offset alone would start a
            // visible scroll back to the old target.
            s.offset += moved * kRow;
            s.target += moved * kRow;
            s.content += moved * kRow;
        }
        if (seenSearch != lv.blockedSearch) seenSearch = lv.blockedSearch;
        seenChip = lv.blockedFilter;
        seenCount = rows.size();
        // Stored in every pass, so one change of the log shifts the list once, even though the
        // layout and the drawing pass both come through here.
        seenCounter = app.view.blockedCounter;
        // Taken from the target rather than the offset, so that during a smooth scroll the anchor
        // is the row where it will come to rest.
        seenFirstRow = static_cast<size_t>(std::max(0.0f, std::floor(s.target / kRow)));
        haveFirst = seenFirstRow < rows.size() && static_cast<size_t>(rows[seenFirstRow]) < log.size();
        // A copy, because the log it came from may have changed by the next pass.
        if (haveFirst) seenFirst = log[static_cast<size_t>(rows[seenFirstRow])];
    }
    const RectF view{x - 16, listTop, W + 32, std::max(ui.height - listTop, 0.0f)};
    const float offset = ui.BeginScroll(scrollId, view);
    const float y0 = listTop - offset;

    if (rows.empty()) {
        const RectF card{x, y0, W, 220};
        Card(ui, card);
        // A log with no records at all is told first. The texts for a single filter are used only
        // without a search, since with one it may be the search that hides the rows.
        const bool noSearch = Trim(lv.blockedSearch).empty();
        if (app.view.log.empty())
            EmptyState(ui, card, 0xE81C, Translate(L"No blocked connections"),
                       Translate(L"Connections blocked by Brackmoor will appear here."));
        else if (lv.blockedFilter == 3 && noSearch)
            EmptyState(ui, card, 0xE762, Translate(L"Nothing blocked by a rule"),
                       Translate(L"Connections stopped by a blocking rule or by the list of dangerous addresses appear "
                                 L"here. Rules that allow something never show up in this list."));
        else if (lv.blockedFilter == 4 && noSearch)
            EmptyState(ui, card, 0xE896, Translate(L"No blocked attempts to connect to this computer"),
                       Translate(L"Here you see blocked connections from other computers to a program on this one. "
                                 L"Attempts to closed ports are dropped by Windows itself before any program, and at "
                                 L"home your router usually stops them first."));
        else
            EmptyState(ui, card, 0xE721, Translate(L"Nothing found"),
                       Translate(L"No connection matches the search or filter."));
        // The card's 220 and 24 of space below it. This early return has to close the scroll area
        // too, to match BeginScroll.
        ui.EndScroll(scrollId, 244);
        return;
    }

    // One card behind the whole list, including rows out of view, so its corners appear only at
    // the list's real ends.
    Card(ui, RectF{x, y0, W, kRow * static_cast<float>(rows.size())});
    const bool canChange = app.CanChange();
    const bool connected = app.view.connState == kConnConnected;
    const uint64_t rowBase = Ui::Id("log.row");
    const float remoteW = remW;

    size_t first, end;
    VisibleRange(offset, view.h, rows.size(), first, end);
    for (size_t i = first; i < end; ++i) {
        const size_t index = static_cast<size_t>(rows[i]);
        if (index >= log.size()) continue;
        const BlockedEvent& e = log[index];
        BlockedText& t = texts.rows[index];
        if (!t.made) MakeBlocked(app, e, t);
        const float y = y0 + kRow * static_cast<float>(i);
        const RectF rowRect{x, y, W, kRow};
        // Records can share a time, so the index is mixed in to give each row's buttons and
        // tooltips ids of their own.
        const uint64_t id =
            CombineId(rowBase, static_cast<uint64_t>(e.time) ^ (static_cast<uint64_t>(index) << 40));
        const bool hot = RowHot(ui, rowRect);
        RowFrame(ui, rowRect, i, hot);

        // The publisher's answer, asked once the row is seen while connected.
        const PubInfo* pub = nullptr;
        if (!e.app.empty()) {
            // A path already in the map is not asked for again, even while its answer is pending.
            // Without a connection only answers already there are used.
            auto it = app.publishers.find(t.lowerPath);
            if (it != app.publishers.end())
                pub = &it->second;
            else if (connected)
                pub = &app.PublisherOf(e.app);
        }
        // The check mark needs a finished, successful and signed answer; a pending one shows no
        // mark.
        const bool verified = pub && pub->done && pub->ok && pub->signed_;

        if (draw) {
            Renderer& r = *ui.renderer;
            r.DrawLabel(t.time, RectF{timeX, y + 9, timeW, 20}, p.textPrimary, Style(13, 400));
            r.DrawLabel(t.day, RectF{timeX, y + 29, timeW, 18}, p.textSecondary, Style(12, 400));
            const float nameMax = std::max(appW - 36 - (verified ? 20.0f : 0.0f), 0.0f);
            r.DrawLabel(t.name, RectF{appX + 36, y + 8, nameMax, 22}, p.textPrimary, Style(14, 400));
            if (verified) {
                // The mark follows the name as shown, not its full length. In a column 200 wide
                // the name has 144: a name 90 wide puts the mark's centre at 136, a cut one at
                // 190, where its radius of 6 still fits.
                const float mx = appX + 36 + std::min(MeasureText(t.name, 400, 14), nameMax) + 10;
                r.FillCircle(p.success, mx, y + 19, 6);
                r.DrawGlyph(0xE73E, RectF{mx - 6, y + 13, 12, 12}, p.textOnAccent, 8);
            }
            // A rule gets its own mark; otherwise a dot is critical red for a blocked application
            // and caution for other reasons.
            if (e.reason == L"rule")
                r.DrawLogoAlertMark(RectF{appX + 33, y + 32, 12, 12}, p.critical);
            else
                r.FillCircle(e.reason == L"app" ? p.critical : p.caution, appX + 39, y + 38, 3);
            r.DrawLabel(t.reason, RectF{appX + 48, y + 28, std::max(appW - 48, 0.0f), 20}, p.textSecondary,
                        Style(12, 400));
            r.DrawLabel(t.endpoint, RectF{remX, y + 9, remoteW, 20}, p.textPrimary, Style(13, 400));
        }
        DrawAppIcon(app, ui, e.app, RectF{appX, y + 16, 24, 24});
        DirectionLine(ui, e.direction == 1, remX, y, remoteW, t.second);

        if (hot) {
            // What a column could not show whole is in its tooltip.
            static std::wstring tip;
            tip.clear();
            const bool remoteCut = MeasureText(t.endpoint, 400, 13) > remoteW ||
                                   18 + MeasureText(t.second, 400, 12) > remoteW;
            // The remote column has a tooltip only when something in it was cut. It uses sub-id 3,
            // as 1 and 2 belong to the buttons and the plain id to the application's tooltip.
            if (remoteCut && ui.MouseIn(RectF{remX, y, remW, kRow})) {
                tip = t.endpoint + L"\n" + t.second;
                ui.Tooltip(CombineId(id, 3), RectF{remX, y + 4, remW, 24}, tip);
            } else if (ui.MouseIn(RectF{x, y, remX - x, kRow})) {
                tip = e.app.empty() ? t.name : e.app;
                const float nameRoom = appW - 36 - (verified ? 20.0f : 0.0f);
                // The full name goes above the path, but only when the row could not show it
                // whole. The room is the same as for drawing, with the check mark's 20 taken off.
                if (!e.app.empty() && MeasureText(t.name, 400, 14) > nameRoom) tip = t.name + L"\n" + e.app;
                if (pub && pub->done) {
                    tip += L"  \u00B7  ";
                    if (verified)
                        tip += TranslateFormat(L"Verified publisher: %s", pub->signer.c_str());
                    else
                        tip += Translate(L"Unknown publisher (not signed)");
                }
                if (48 + MeasureText(t.reason, 400, 12) > appW) tip += L"\n" + t.reason;
                // For the kernel the tip starts as just the name, so it is left out unless
                // something was added to it.
                if (!e.app.empty() || tip != t.name) ui.Tooltip(id, RectF{appX, y + 4, std::min(320.0f, appW), 24}, tip);
            }
        }

        if (e.app.empty()) continue;  // the Windows kernel: decided under Rules
        // A target that already has an entry shows its state as a pill instead of buttons. The
        // entry is a cached index, so it is checked against the current list before use.
        if (t.entry >= 0 && static_cast<size_t>(t.entry) < app.view.config.apps.size()) {
            const bool allowed = app.view.config.apps[static_cast<size_t>(t.entry)].action;
            const wchar_t* text = allowed ? Translate(L"Allowed now") : Translate(L"Blocked");
            // Repeats Pill's width formula to end the pill at the column's right edge: text 50
            // wide gives 86.
            const float pw = std::ceil(MeasureText(text, 600, 12) + 20 + 16);
            ui.Pill(text, allowed ? p.success : p.critical, allowed ? p.successBackground : p.criticalBackground,
                    allowed ? 0xE73E : 0xE733, actX + actW - pw, y + 28);
            continue;
        }
        const float blockX = actX + actW - blockW;
        // The change is handed to Defer rather than made inside this loop, which holds references
        // into the log and the cached texts. The target is copied into the lambda because its
        // cache slot can be rewritten later; app is captured by reference and has to outlive the
        // call.
        if (ui.Button(CombineId(id, 2), RectF{blockX, y + 13, blockW, 30}, blockText, 0, canChange) && canChange)
            app.Defer([&app, spec = t.target] { app.BlockApp(spec, nullptr); });
        if (ui.Button(CombineId(id, 1), RectF{blockX - 8 - allowW, y + 13, allowW, 30}, allowText, 0, canChange) &&
            canChange)
            app.Defer([&app, spec = t.target] { app.AllowApp(spec, nullptr); });
    }
    ui.EndScroll(scrollId, kRow * static_cast<float>(rows.size()) + 24);
}

// Shows one of several states: recording off, protection off, loading, nothing to list, or the
// rows. Its columns have fixed widths, unlike those of BlockedLog, so no texts are measured before
// the list is drawn.
void AllowedLog(App& app, Ui& ui, const RectF& page, float top) {
    const Palette& p = *ui.palette;
    const bool draw = !ui.layoutPass && ui.renderer;
    LogView& lv = app.logView;
    const ServiceView& v = app.view;
    const float x = page.x, W = page.w;
    const bool compact = W < kLogWideFrom;
    const uint64_t scrollId = Ui::Id("log.ascroll");

    if (!AllowedRecording(app)) {
        const RectF view{x - 16, top, W + 32, std::max(ui.height - top, 0.0f)};
        const float offset = ui.BeginScroll(scrollId, view);
        const RectF card{x, top - offset, W, 300};
        Card(ui, card);
        EmptyState(ui, RectF{card.x, card.y, card.w, 250}, 0xE774, Translate(L"Recording of allowed connections is off"),
                   Translate(L"Turn it on to see where your allowed applications connect. The record stays only in "
                             L"this computer's memory."));
        const wchar_t* label = Translate(L"Turn on in Settings");
        // The 48 is a button's padding of 24 and 24 for the glyph with its gap; 8 more give it
        // some air.
        const float bw = std::ceil(MeasureText(label, 400, 14) + 48) + 8;
        // Recording also counts as off while no configuration is there; the button is then shown
        // disabled.
        if (ui.Button(Ui::Id("log.aon"), RectF{x + (W - bw) / 2, card.y + card.h - 72, bw, 32}, label, 1,
                      v.haveConfig, 0xE713) &&
            v.haveConfig)
            app.OpenSettingsFocus();
        ui.EndScroll(scrollId, 324);
        return;
    }

    app.BuildAllowedRows();
    const float searchWidth = SearchWidth(W);
    SearchBox(app, ui, Ui::Id("log.asearch"), x, top, searchWidth, lv.allowedSearch);

    // The sort beside the search box, left out while it does not fit there.
    const wchar_t* sortLabel = Translate(L"Sort:");
    const wchar_t* sorts[2] = {Translate(L"Most recent"), Translate(L"Most frequent")};
    const float labelW = std::ceil(MeasureText(sortLabel, 400, 13));
    const float sortW[2] = {ChipWidth(sorts[0]), ChipWidth(sorts[1])};
    const float group = labelW + 12 + sortW[0] + 8 + sortW[1];
    // When the chips do not fit, the chosen order stays in lv.allowedSort, and the arrow in the
    // headings still shows which one it is.
    if (group <= W - (searchWidth + 16)) {
        const float sx = x + searchWidth + 16;
        if (draw) ui.renderer->DrawLabel(sortLabel, RectF{sx, top + 1, labelW + 2, 32}, p.textSecondary, Style(13, 400));
        float cx = sx + labelW + 12;
        const uint64_t sortBase = Ui::Id("log.sort");
        for (uint32_t i = 0; i < 2; ++i) {
            if (ui.Chip(CombineId(sortBase, i + 1), RectF{cx, top + 1, sortW[i], 32}, sorts[i], std::wstring_view(),
                        lv.allowedSort == i)) {
                // The chip's position is the sort value, 0 for most recent and 1 for most
                // frequent. The headings below read the same value.
                lv.allowedSort = i;
                ui.repaint = true;
            }
            cx += sortW[i] + 8;
        }
        app.BuildAllowedRows();
    }

    // Columns.
    const float header = top + 50;
    // Columns are placed from the right edge, and the application column takes what is left. In
    // the wide layout with x = 0 and W = 1000, last seen starts at 852, the count at 748 and the
    // remote address at 424, which leaves 392 for the application.
    const float lastW = compact ? 104.0f : 132.0f, lastX = x + W - 16 - lastW;
    const float countW = compact ? 64.0f : 84.0f, countX = lastX - 20 - countW;
    const float remW = compact ? 200.0f : 300.0f, remX = countX - 24 - remW;
    const float appX = x + 16, appW = std::max(remX - 16 - appX, 0.0f);
    if (draw) {
        Renderer& r = *ui.renderer;
        const bool byCount = lv.allowedSort == 1;
        r.DrawLabel(Translate(L"Application"), RectF{appX, header, appW, 20}, p.textSecondary, Style(12, 600));
        r.DrawLabel(Translate(L"Remote address"), RectF{remX, header, remW, 20}, p.textSecondary, Style(12, 600));
        const wchar_t* countText = Translate(L"Connections");
        const float arrow = byCount ? 14.0f : 0.0f;
        // Right-aligned, it may reach into the gap before the column when
        // the arrow takes its room.
        r.DrawLabel(countText, RectF{countX - 60, header, countW + 60 - arrow, 20},
                    byCount ? p.textPrimary : p.textSecondary, Style(12, 600, 2));
        if (byCount) r.DrawGlyph(0xE74B, RectF{countX + countW - 12, header, 12, 20}, p.textPrimary, 9);
        const wchar_t* lastText = Translate(L"Last seen");
        r.DrawLabel(lastText, RectF{lastX, header, lastW, 20}, byCount ? p.textSecondary : p.textPrimary,
                    Style(12, 600));
        if (!byCount) {
            // The arrow sits 4 after the heading's text: a heading 55 wide puts it at lastX + 59.
            // The limit keeps a long translation from pushing it away from the column.
            const float ax = lastX + std::min(MeasureText(lastText, 600, 12), lastW - 14) + 4;
            r.DrawGlyph(0xE74B, RectF{ax, header, 12, 20}, p.textPrimary, 9);
        }
    }

    const float listTop = header + 28;
    const RectF view{x - 16, listTop, W + 32, std::max(ui.height - listTop, 0.0f)};
    const float offset = ui.BeginScroll(scrollId, view);
    const float y0 = listTop - offset;
    const std::vector<int32_t>& rows = lv.allowedRows;

    // The states without rows.
    const bool protection = v.config.enabled;
    // Protection being off is tested first, so it hides rows recorded earlier. Then comes loading,
    // and only after that can an empty list be read as nothing recorded or nothing matching.
    if (!protection || !app.allowedLoaded || rows.empty()) {
        const RectF card{x, y0, W, 240};
        Card(ui, card);
        if (!protection)
            EmptyState(ui, card, 0xEA18, Translate(L"Protection is off"),
                       Translate(L"While protection is off, Brackmoor does not record any connections."));
        else if (!app.allowedLoaded)
            ui.Spinner(p.accent, card.x + card.w / 2, card.y + card.h / 2, 10);
        else if (app.allowed.empty())
            EmptyState(ui, card, 0xE774, Translate(L"Nothing recorded yet"),
                       Translate(L"Connections of allowed applications appear here a few seconds after they happen."));
        else
            EmptyState(ui, card, 0xE721, Translate(L"Nothing found"),
                       Translate(L"No connection matches the search or filter."));
        ui.EndScroll(scrollId, 264);
        return;
    }

    Card(ui, RectF{x, y0, W, kRow * static_cast<float>(rows.size())});
    static RowTexts<AllowedText> texts;
    // The second part is 0 because MakeAllowed uses nothing of the configuration. The minute keeps
    // the relative times fresh.
    texts.Check(app.allowedRevision, 0, Minute(), app.allowed.size());
    const uint64_t rowBase = Ui::Id("log.arow");
    size_t first, end;
    VisibleRange(offset, view.h, rows.size(), first, end);
    for (size_t i = first; i < end; ++i) {
        const size_t index = static_cast<size_t>(rows[i]);
        if (index >= app.allowed.size()) continue;
        const AllowedConn& c = app.allowed[index];
        AllowedText& t = texts.rows[index];
        if (!t.made) MakeAllowed(c, t);
        const float y = y0 + kRow * static_cast<float>(i);
        const RectF rowRect{x, y, W, kRow};
        const bool hot = RowHot(ui, rowRect);
        RowFrame(ui, rowRect, i, hot);
        DrawAppIcon(app, ui, c.app, RectF{appX, y + 16, 24, 24});
        if (draw) {
            Renderer& r = *ui.renderer;
            r.DrawLabel(t.name, RectF{appX + 36, y + 8, std::max(appW - 36, 0.0f), 22}, p.textPrimary, Style(14, 400));
            r.DrawLabel(t.file, RectF{appX + 36, y + 28, std::max(appW - 36, 0.0f), 20}, p.textSecondary,
                        Style(12, 400));
            r.DrawLabel(t.endpoint, RectF{remX, y + 9, remW, 20}, p.textPrimary, Style(13, 400));
            r.DrawLabel(t.count, RectF{countX, y, countW, kRow}, p.textPrimary, Style(14, 600, 2));
            r.DrawLabel(t.ago, RectF{lastX, y + 9, lastW, 20}, p.textPrimary, Style(13, 400));
            r.DrawLabel(t.when, RectF{lastX, y + 29, lastW, 18}, p.textSecondary, Style(12, 400));
        }
        DirectionLine(ui, c.direction == 1, remX, y, remW, t.second);

        if (hot) {
            // Rows here have no buttons, so the id serves the tooltip alone. The first row uses
            // the base id itself.
            const uint64_t id = index == 0 ? rowBase : CombineId(rowBase, index);
            const bool file = !c.app.empty() && !IsSystemSpec(c.app);
            const RectF appColumn{appX, y, remX - appX, kRow};
            static std::wstring tip;
            tip.clear();
            // Only a real file under the mouse in the application column is described. Elsewhere,
            // or when the description is empty, the tooltip gives the first and last time seen and
            // is anchored at the remote column.
            if (file && ui.MouseIn(appColumn)) tip = AppDescription(c.app);
            if (!tip.empty()) {
                ui.Tooltip(id, RectF{appX, y + 4, std::min(320.0f, appW), 48}, tip);
            } else {
                tip = TranslateFormat(L"First seen: %s", FormatLocalTime(static_cast<uint64_t>(c.first), true).c_str());
                tip += L"  \u00B7  ";
                tip += TranslateFormat(L"Last seen: %s", FormatLocalTime(static_cast<uint64_t>(c.last), true).c_str());
                ui.Tooltip(id, RectF{remX, y + 4, x + W - 16 - remX, 48}, tip);
            }
        }
    }
    ui.EndScroll(scrollId, kRow * static_cast<float>(rows.size()) + 24);
}

}  // namespace pages
