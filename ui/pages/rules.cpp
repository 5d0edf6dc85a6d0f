/*
 * Lays out, paints and handles the rules list page in one pass over the window: heading and add
 * button, notices, introduction, then a scrolling card with one row per rule. Text that is costly
 * to measure is kept in a static cache, which has to be brought up to date after the text column's
 * width is known and before any row is placed. Rows and the live rule list are matched by index,
 * and that index is what the toggle, delete and edit actions hand on. Changes go through the app
 * object; the page itself never writes to the configuration it displays.
 */
#include "ui/pages/rules.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "shared/config.h"
#include "ui/app/app.h"
#include "ui/app/config_requests.h"
#include "ui/app/page_kit.h"
#include "ui/foundation/lang.h"
#include "ui/foundation/render.h"
#include "ui/foundation/rule_helpers.h"
#include "ui/foundation/ui.h"

namespace {

// Both pointers refer to string literals, so entries can be handed out without copying or freeing.
struct KnownRule {
    const wchar_t* name;
    // A translation key, not display text: callers pass it through Translate before showing it.
    const wchar_t* text;
};

// The predefined rules and the two the setup wizard handles, with what they
// are for. A name matches exactly; the first match wins.
const KnownRule kKnownRuleDescriptions[] = {
    {L"DNS (Windows DNS Client)",
     TextKey(L"Translates names like fileserver or example.com to addresses for Windows. Needed for network drives "
             L"by name (\\\\server), Windows Update, Microsoft Store and many apps.")},
    {L"DHCP (IPv4 address)",
     TextKey(L"Gets this computer's IP address from your router automatically. Needed on almost every home network "
             L"\u2014 without it the connection can drop completely.")},
    {L"DHCPv6 (IPv6 address)",
     TextKey(L"The same for IPv6 addresses. Needed if your network or internet provider uses IPv6.")},
    {L"NTP (Windows Time)",
     TextKey(L"Keeps the Windows clock exact. A wrong clock breaks secure websites and sign-ins.")},
    {L"IPv6 Neighbor Discovery (ICMPv6)",
     TextKey(L"Lets devices find each other on an IPv6 network (the IPv6 version of \"who has this address?\").")},
    {L"Network drives (SMB, local network only)",
     TextKey(L"Network drives and shared folders on computers and NAS on your local network (e.g. Z: = "
             L"\\\\server\\share). Already included in \"Windows kernel - local network\".")},
    {L"LLMNR (local name resolution)",
     TextKey(L"Finds computers on your local network by name when there is no DNS server for them. Already included "
             L"in \"Windows services - local network\".")},
    {L"mDNS (local name resolution)",
     TextKey(L"Finds computers and NAS on your local network by name (e.g. \\\\nas or nas.local) using multicast DNS. "
             L"Needed for network drives by name on many home networks.")},
    {L"Windows downloads for the signed-in user",
     TextKey(L"Microsoft Store apps, language packs and optional Windows features: Windows services (Delivery "
             L"Optimization, BITS) download them on behalf of the signed-in user, over web ports 80 and 443. Off by "
             L"default: while it is on, other programs can also download or send data this way. Also in Settings.")},
    {L"Built-in Windows VPN - IKEv2 and IPsec",
     TextKey(L"Key exchange of the VPN built into Windows (IKEv2, L2TP/IPsec), only the Windows service IKEEXT. Not "
             L"needed for VPN programs such as OpenVPN or WireGuard. Also in Settings.")},
    {L"Built-in Windows VPN - L2TP",
     TextKey(L"L2TP connections of the VPN built into Windows. Not needed for VPN programs. Also in Settings.")},
    {L"Built-in Windows VPN - SSTP",
     TextKey(L"SSTP connections of the VPN built into Windows (over port 443), only the Windows service SstpSvc. Not "
             L"needed for VPN programs. Also in Settings.")},
    {L"Certificate revocation checks (lsass)",
     TextKey(L"Windows checks whether certificates of websites and programs were revoked (e.g. stolen). Only "
             L"lsass.exe, outgoing, port 80. Also in Settings.")},
    {L"Windows kernel - local network",
     TextKey(L"Windows itself on your home or office network only: network drives, shared folders, NAS (e.g. Z:). "
             L"Never the internet.")},
    {L"Windows services - local network",
     TextKey(L"Windows services on your local network only: printers, finding devices and computers, media "
             L"streaming, local name resolution. Never the internet.")},
    // Not predefined: the setup wizard handles these two (their names are
    // translated here).
    {TextKey(L"Windows Update (web access for Windows services)"),
     TextKey(L"Lets Windows services download updates for Windows, Microsoft Store and Defender from websites (ports "
             L"80 and 443). Added by the setup wizard.")},
    {TextKey(L"Remote Desktop (local network)"),
     TextKey(L"Lets other computers on your local network connect to this one with Remote Desktop. Added by the setup "
             L"wizard.")},
};

// Compares the stored rule name, not the display name, so a rule the user renames loses its
// description. Returns the untranslated key, or null when no entry matches.
const wchar_t* DescriptionKey(const std::wstring& name) {
    for (const KnownRule& k : kKnownRuleDescriptions)
        if (name == k.name) return k.text;
    return nullptr;
}

// valign 0 goes with wrapped blocks that start at the top of their rectangle; the default 1 is for
// single lines placed in a row of fixed height.
TextStyle Style(float size, uint32_t weight, bool wrap, uint32_t valign = 1) {
    TextStyle s;
    s.size = size;
    s.weight = weight;
    s.valign = valign;
    s.wrap = wrap;
    return s;
}

// What the rows show, made again only when the configuration, the language
// or the text column's width changed: a steady frame measures and formats
// nothing, however long the list.
struct RowText {
    // The display form from SpecialAppName; the description lookup and the id use the rule's own
    // name instead.
    std::wstring name;
    std::wstring summary;  // wraps only between its parts
    float summaryHeight = 0;
    // Not owned by the row. It belongs to the language the cache was built for, which is one
    // reason a language change rebuilds the rows.
    const wchar_t* description = nullptr;  // translated; null when none
    float descriptionHeight = 0;
    float height = 0;
    // Base for the row's controls too: 1 is the toggle, 2 delete, 3 edit and 9 the hover
    // animation, so a new control needs another number.
    uint64_t id = 0;
};

// The first five fields are the key the rows were built for, the last two the result. The starting
// values, such as a width of -1, match no real state, so the first call builds.
struct RowCache {
    // Only compared as an address, never followed.
    const void* view = nullptr;
    uint32_t revision = ~0u;
    int32_t language = -2;
    float width = -1;
    size_t count = ~size_t{0};
    std::vector<RowText> rows;
    float total = 0;
};

// One cache for the whole process, filled by BuildRows and read by Rules through the same
// reference.
RowCache& Cache() {
    static RowCache cache;
    return cache;
}

// A part of a summary that fits its line stays whole; a longer one may
// break between its items (", "), an item still too long between its
// words, and a word wider than the line after a hyphen: never inside a
// number, an address or a name.
std::wstring Unbroken(std::wstring_view part, float tw) {
    // A little short of the line: the layout rounds its widths.
    const float line = tw - 4;
    if (MeasureText(part, 400, 12) <= line) return KeepTogether(part);
    std::wstring out;
    // The condition is <= so that a part ending in a separator still yields its empty last item
    // and keeps the separator. For "80, 443" the items start at 0 and 4; then at becomes 9, past
    // the size of 7, and the loop ends.
    for (size_t at = 0; at <= part.size();) {
        size_t next = part.find(L", ", at);
        if (next == std::wstring_view::npos) next = part.size();
        const std::wstring_view item = part.substr(at, next - at);
        // The separator is added with an ordinary space, outside KeepTogether, and so is a place
        // where the line may break.
        if (at > 0) out += L", ";
        if (MeasureText(item, 400, 12) <= line) {
            out += KeepTogether(item);
        } else {
            // Same scheme one level down: words are split at single spaces, and the plain space
            // put back between them allows a break.
            for (size_t w = 0; w <= item.size();) {
                size_t space = item.find(L' ', w);
                if (space == std::wstring_view::npos) space = item.size();
                if (w > 0) out += L' ';
                const std::wstring_view word = item.substr(w, space - w);
                if (MeasureText(word, 400, 12) <= line) {
                    out += KeepTogether(word);
                } else {
                    // Wider than the line (a SID on a narrow page): it goes
                    // on after a hyphen, never inside a number.
                    for (const wchar_t ch : word) {
                        out += ch;
                        // A zero-width space shows nothing but permits a line break after the
                        // hyphen.
                        if (ch == L'-') out += L'\u200B';
                    }
                }
                w = space + 1;
            }
        }
        at = next + 2;
    }
    return out;
}

// Must run before the rows are read in a frame. When the whole key matches it returns at once,
// leaving rows and total as they were.
void BuildRows(App& app, float tw) {
    RowCache& c = Cache();
    const auto& rules = app.view.config.rules;
    if (c.view == &app.view && c.revision == app.view.configRevision && c.language == CurrentLanguage &&
        c.width == tw && c.count == rules.size())
        return;
    c.view = &app.view;
    c.revision = app.view.configRevision;
    c.language = CurrentLanguage;
    c.width = tw;
    c.count = rules.size();
    // Resizing keeps the old elements, so every field has to be set again below; the summary is
    // appended to and is therefore cleared first.
    c.rows.resize(rules.size());
    c.total = 0;
    const uint64_t base = Ui::Id("rules.row");
    for (size_t i = 0; i < rules.size(); ++i) {
        RowText& row = c.rows[i];
        const Rule& rule = rules[i];
        row.name = SpecialAppName(rule.name);
        // A summary too long for one line goes on to more: broken between
        // its parts, never inside an address, a name or an account.
        row.summary.clear();
        const std::wstring summary = RuleSummary(rule);
        const std::wstring_view dot = L" \u00B7 ";
        for (size_t at = 0; at <= summary.size();) {
            size_t next = summary.find(dot, at);
            if (next == std::wstring::npos) next = summary.size();
            // The space before the dot is non-breaking and the one after it is plain, so a wrapped
            // line ends with the dot and the next begins with a part.
            if (!row.summary.empty()) row.summary += L"\u00A0\u00B7 ";
            row.summary += Unbroken(std::wstring_view(summary).substr(at, next - at), tw);
            at = next + dot.size();
        }
        // One line counts as 20 high even if it measures less; anything above 20 is treated as
        // several lines, here and when drawing.
        row.summaryHeight = std::max(MeasureTextHeight(row.summary, 400, 12, tw), 20.0f);
        // The extra height over a one-line row. A summary 32 high gives 16, so the row is 68 + 16
        // = 84, and with a description 16 high 84 + 16 + 4 = 104. The drawing code repeats this
        // formula and has to change with it.
        const float more = row.summaryHeight > 20 ? row.summaryHeight - 16 : 0;
        const wchar_t* key = DescriptionKey(rule.name);
        row.description = key ? Translate(key) : nullptr;
        row.descriptionHeight = row.description ? MeasureTextHeight(row.description, 400, 12, tw) : 0;
        row.height = 68 + more + (row.description ? row.descriptionHeight + 4 : 0);
        // The index keeps two rules of the same name apart: at positions 0 and 1 their seeds
        // differ by 131. It also means that a rule which moves in the list gets a new id.
        const uint64_t seed = Fnv1aUtf16(rule.name) + 131 * static_cast<uint64_t>(i);
        row.id = seed == 0 ? base : CombineId(base, seed);
        c.total += row.height;
    }
}

}  // namespace

namespace pages {

// Gives other pages the translated description as their own copy; an empty string means the name
// is not a known one.
std::wstring RuleDescription(const std::wstring& name) {
    const wchar_t* key = DescriptionKey(name);
    return key ? std::wstring(Translate(key)) : std::wstring();
}

void Rules(App& app, Ui& ui, const RectF& content) {
    const float x = content.x, w = content.w;
    // False during the layout pass. Only the page's direct painting depends on it; the ui controls
    // are called in either case.
    const bool draw = !ui.layoutPass && ui.renderer && ui.palette;
    const Palette& p = *ui.palette;
    const bool canChange = app.CanChange();

    PageTitle(app, ui, content, Translate(L"Rules"));
    const wchar_t* addText = Translate(L"Add rule");
    // Text plus 24 and, when there is text, another 24: a label 60.3 wide gives 108.3, rounded up
    // to 109. The button is then placed back from the right edge by this width.
    const float addWidth = std::ceil(MeasureText(addText, 400, 14) + 24 + (*addText ? 24 : 16));
    // The permission is given to the button and tested again on its result, so a press opens
    // nothing without it. The -1 stands where an existing rule's index would be.
    if (ui.Button(Ui::Id("rules.add"), RectF{x + w - addWidth, 32, addWidth, 32}, addText, 1, canChange, 0xE710) &&
        canChange)
        app.OpenRuleEditor(-1);

    // Returns where the content below the notice starts; everything further down is placed from
    // this y.
    float y = ServiceNotice(app, ui, true, x, 80, w);
    if (app.view.ConfigUnreadable()) {
        // The service runs but its configuration did not read: said as
        // such, with the reader's reason; the list stays the last copy read.
        const std::wstring title = ConfigUnreadableTitle();
        const std::wstring text = ConfigUnreadableText() + L"\n" + app.view.configError;
        const float height = InfoBarHeight(title, text, false, w);
        ui.InfoBar(Ui::Id("rules.unreadable"), RectF{x, y, w, height}, kBannerError, title, text, false);
        y += height + 12;
    }
    const wchar_t* intro = Translate(
        L"Rules control traffic by address, port and protocol. Block rules always win over allow rules and over "
        L"application settings.");
    // Kept with the width: a steady frame measures nothing.
    static float introWidth = -1, introHeight = 0;
    // The introduction's text changes with the language, so its height is measured again then even
    // at the same width.
    static int32_t introLanguage = -2;
    if (introWidth != w || introLanguage != CurrentLanguage) {
        introWidth = w;
        introLanguage = CurrentLanguage;
        introHeight = MeasureTextHeight(intro, 400, 14, w);
    }
    const float h = introHeight;
    if (draw) ui.renderer->DrawLabel(intro, RectF{x, y, w, h + 2}, p.textSecondary, Style(14, 400, true, 0));
    if (ui.Link(Ui::Id("rules.help"), Translate(L"How to set up rules? Open the guide with examples"), true, x,
                y + h + 22))
        app.OpenHelp();

    const float top = y + h + 42;
    const uint64_t scrollId = Ui::Id("rules.scroll");
    // Reaches 16 beyond the content on both sides, which leaves room for the focus ring drawn 1
    // outside a row, and down to the bottom of the window.
    const RectF view{x - 16, top, w + 32, ui.height - top};
    // Scrolling moves the list up: with an offset of 100 the first row starts 100 above top.
    const float offset = ui.BeginScroll(scrollId, view);
    const float listTop = top - offset;
    const auto& rules = app.view.config.rules;

    if (rules.empty()) {
        const RectF card{x, listTop, w, 220};
        if (draw) {
            ui.renderer->FillRect(card, p.cardFill, 8);
            ui.renderer->StrokeRect(card, p.cardStroke, 8, 1);
        }
        EmptyState(ui, card, 0xE762, Translate(L"No rules"),
                   Translate(L"Rules are optional. Use them for things like DNS, Remote Desktop from your local "
                             L"network or blocking specific addresses."));
        // The early return has to close the scroll area as well. The height is the 220 card plus
        // the same 24 of space below that the full list gets.
        ui.EndScroll(scrollId, 244);
        return;
    }

    const wchar_t* allowsText = Translate(L"Allows");
    const wchar_t* blocksText = Translate(L"Blocks");
    const wchar_t* offText = Translate(L"Off");
    float pw = 0;
    // The widest of the three labels sets the column, so the text width is equal in all rows and
    // does not change when a rule is switched.
    for (const wchar_t* t : {allowsText, blocksText, offText}) pw = std::max(pw, std::ceil(MeasureText(t, 600, 12) + 20));
    // 80 is the toggle's side; 116 is the 100 to the right of the pills plus a gap of 16. With w
    // 900 and pw 60, tw is 644: text ends at 724 and the widest pill starts at 740.
    const float tw = w - 80 - (pw + 116);
    BuildRows(app, tw);
    const RowCache& cache = Cache();

    if (draw) {
        const RectF card{x, listTop, w, cache.total};
        ui.renderer->FillRect(card, p.cardFill, 8);
        ui.renderer->StrokeRect(card, p.cardStroke, 8, 1);
    }

    const wchar_t* deleteTip = Translate(L"Delete rule\u2026");
    const wchar_t* editTip = Translate(L"Edit rule");
    float y0 = listTop;
    // Both sizes are tested on each turn, because rules refers to the live list while the cached
    // rows stay as built until the next BuildRows.
    for (size_t i = 0; i < cache.rows.size() && i < rules.size(); ++i) {
        const RowText& row = cache.rows[i];
        const float rh = row.height;
        const float rowTop = y0;
        y0 += rh;
        // Rows wholly outside the visible part take no input and paint nothing. y0 has already
        // moved on, so the rows after them keep their places.
        if (rowTop + rh <= top || rowTop >= ui.height) continue;
        const Rule& rule = rules[i];
        const RectF rect{x, rowTop, w, rh};

        Interaction in = ui.Interact(row.id, rect, true, true);
        if (in.hot && canChange) ui.requestedCursor = IDC_HAND;
        const float hover = ui.Animate(CombineId(row.id, 9), in.hot ? 1.0f : 0.0f, 120);
        if (draw) {
            Renderer& r = *ui.renderer;
            // Inset by 1, with a radius of 7 inside the card's 8, so the highlight does not cover
            // the card's outline.
            if (hover > 0)
                r.FillRect(RectF{x + 1, rowTop + 1, w - 2, rh - 2}, WithAlpha(p.subtleFillHover, hover), 7);
            // The first row has no divider, as the card's own top edge is there.
            if (i > 0) r.DrawLine(p.divider, x + 16, rowTop, x + w - 16, rowTop, 1);
            if (in.focused && in.ring) r.StrokeRect(RectF{x - 1, rowTop - 1, w + 2, rh + 2}, p.focusRing, 9, 2);
        }

        // Collects the row click and the edit button; the editor is opened once, at the end of the
        // row.
        bool openEditor = in.clicked && canChange;
        if (ui.Toggle(CombineId(row.id, 1), RectF{x + 20, rowTop + 24, 40, 20}, rule.enabled, canChange) && canChange &&
            i < app.view.config.rules.size()) {
            // The flip is made in a full copy that is handed to ApplyConfig. The toggle is drawn
            // from rule.enabled, so it shows the state of the view's configuration and not the
            // click itself.
            Config copy = app.view.config;
            copy.rules[i].enabled = !copy.rules[i].enabled;
            app.ApplyConfig(copy, std::wstring(), nullptr);
        }
        const float deleteX = x + w - 16 - 32;
        // The rule is named by its position alone, so i has to be an index into the
        // configuration's list, not a count of visible rows.
        if (ui.IconButton(CombineId(row.id, 2), RectF{deleteX, rowTop + 18, 32, 32}, 0xE74D, deleteTip, canChange) &&
            canChange)
            app.DeleteRule(static_cast<int32_t>(i));
        if (ui.IconButton(CombineId(row.id, 3), RectF{deleteX - 36, rowTop + 18, 32, 32}, 0xE70F, editTip,
                          canChange) &&
            canChange)
            openEditor = true;

        // With w 900 delete spans 852 to 884 and edit 816 to 848, so pills ending at 800 keep 16
        // clear of the buttons.
        const float pillRight = x + w - 100;
        // A rule that is off shows only that, not whether it would allow or block.
        if (!rule.enabled) {
            const float width = std::ceil(MeasureText(offText, 600, 12) + 20);
            if (draw) {
                // Centred on rowTop + 34, like the toggle (24 + 10) and the buttons (18 + 16).
                ui.renderer->FillRect(RectF{pillRight - width, rowTop + 34 - 11, width, 22}, p.neutralBackground, 11);
                ui.renderer->DrawLabel(offText, RectF{pillRight - width + 10, rowTop + 34 - 11, width - 10, 21},
                                       p.textSecondary, Style(12, 600, false));
            }
        } else {
            const wchar_t* text = rule.action ? allowsText : blocksText;
            // Measured here because the pill is placed by its left edge but has to line up on the
            // right.
            const float width = std::ceil(MeasureText(text, 600, 12) + 20);
            ui.Pill(text, rule.action ? p.success : p.critical,
                    rule.action ? p.successBackground : p.criticalBackground, 0, pillRight - width, rowTop + 34);
        }

        if (draw) {
            Renderer& r = *ui.renderer;
            r.DrawLabel(row.name, RectF{x + 80, rowTop + 12, tw, 22}, rule.enabled ? p.textPrimary : p.textSecondary,
                        Style(14, 600, false));
            const bool oneLine = row.summaryHeight <= 20;
            const float more = oneLine ? 0 : row.summaryHeight - 16;
            // Several lines are drawn from the top of an area of the measured height; a single
            // line sits in the fixed height of 20.
            r.DrawLabel(row.summary, oneLine ? RectF{x + 80, rowTop + 36, tw, 20} : RectF{x + 80, rowTop + 38, tw, row.summaryHeight},
                        rule.enabled ? p.textSecondary : p.textTertiary, Style(12, 400, true, oneLine ? 1 : 0));
            // For the row of 104 above, more is 16: the description starts at 74, 4 below the
            // summary's end at 70, and gets 24, which is 8 over its measured 16.
            if (row.description)
                r.DrawLabel(row.description, RectF{x + 80, rowTop + 58 + more, tw, rh - 64 - more}, p.textTertiary,
                            Style(12, 400, true, 0));
        }
        // Last: the editor replaces the page's input for the rest of the frame.
        if (openEditor) app.OpenRuleEditor(static_cast<int32_t>(i));
    }
    // The scroll height comes from the cached total, so it includes the rows that were skipped as
    // not visible.
    ui.EndScroll(scrollId, cache.total + 24);
}

}  // namespace pages
