/*
 * Builds the start page: the status card, cards and bars for updates, first setup, repairs and
 * errors, four counter tiles and the recently blocked programs. Overview first has the app build
 * its statistics, then goes down the page with y as the running position, each part shown adding
 * its height and gap; the final y gives the scroll height. HeroCard draws what StatusOf reports,
 * and the tiles show CountersOf's figures and the log's count for today. Formatted texts are kept
 * in static caches between frames, with keys made from what the texts depend on. Those caches take
 * no lock, so the page must be drawn from one thread.
 */
#include "ui/pages/overview.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "shared/config.h"
#include "ui/app/app.h"
#include "ui/app/config_requests.h"
#include "ui/app/page_kit.h"
#include "ui/app/status.h"
#include "ui/app/temporary.h"
#include "ui/foundation/app_info.h"
#include "ui/foundation/format.h"
#include "ui/foundation/lang.h"
#include "ui/foundation/render.h"
#include "ui/foundation/rule_helpers.h"
#include "ui/foundation/ui.h"

namespace {

// Limits both the rows shown and the texts kept for them. The link to the activity log appears
// when there are more.
constexpr size_t kRecentRows = 6;
constexpr uint64_t kAlertMs = 3000;
// One minute is 60 s of 10,000,000 ticks, each 100 ns long.
constexpr uint64_t kMinute = 600000000ULL;  // FILETIME units
// A tile's label, on one line or two, stays clear of its number.
constexpr float kTileLabelHeight = 40;

// The order here is wrap, valign, halign, unlike the marketplace page's helper of the same name.
// Style(13, 400, true, 0) therefore means wrapped text with valign 0.
TextStyle Style(float size, uint32_t weight, bool wrap = false, uint32_t valign = 1, uint32_t halign = 0) {
    TextStyle s;
    s.size = size;
    s.weight = weight;
    s.wrap = wrap;
    s.valign = valign;
    s.halign = halign;
    return s;
}

// The system time in UTC as one 64-bit count of 100 ns ticks, the same unit as the log rows'
// times.
uint64_t Now() {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

// The recent list's texts, made again when the list, the language or the
// minute (the ages) changes.
struct RecentText {
    std::wstring name;
    // Endpoint, protocol, age and number of attempts, joined by middle dots; the protocol and the
    // attempts may be left out.
    std::wstring detail;
};

// Holds the rows' texts with the five values they were made from. The initial count can't equal a
// real one, which is at most kRecentRows, so the first call builds the list whatever the other
// fields hold.
struct RecentCache {
    OverviewStats::Key built;
    uint64_t day = ~0ull;
    int32_t language = -2;
    uint64_t minute = ~0ull;
    size_t count = ~size_t{0};
    std::vector<RecentText> rows;
};

// Returns a reference to the static cache, whose content the next call may replace. Entry i
// belongs to row i of overviewStats.rows, so the caller must pair the two by index and go no
// further than the returned size.
const std::vector<RecentText>& RecentTexts(App& app) {
    static RecentCache c;
    const OverviewStats& s = app.overviewStats;
    const uint64_t minute = Now() / kMinute;
    const size_t n = std::min(kRecentRows, s.rows.size());
    // Each of these can change a text on its own: the minute, for example, changes the ages
    // although no row has changed. A new input to the texts below needs its own field and
    // comparison here, or old text would stay on screen.
    if (c.built == s.built && c.day == s.dayStart && c.language == CurrentLanguage && c.minute == minute &&
        c.count == n)
        return c.rows;
    c.built = s.built;
    c.day = s.dayStart;
    c.language = CurrentLanguage;
    c.minute = minute;
    c.count = n;
    // Brings the list to the exact size first, so rows left from a longer list disappear.
    c.rows.resize(n);
    for (size_t i = 0; i < n; ++i) {
        const OverviewRow& row = s.rows[i];
        RecentText& t = c.rows[i];
        t.name = AppDisplayName(row.app);
        const uint64_t last = (static_cast<uint64_t>(row.last.dwHighDateTime) << 32) | row.last.dwLowDateTime;
        t.detail = FormatEndpoint(row.event);
        const std::wstring protocol = ProtocolName(static_cast<uint32_t>(row.event.protocol));
        // An empty protocol name is left out together with its separator, so no two dots stand
        // side by side.
        if (!protocol.empty()) t.detail += L" \u00B7 " + protocol;
        t.detail += L" \u00B7 " + TimeAgo(last);
        // A single attempt goes unmentioned; with a count of 3 the English text ends in "3
        // attempts".
        if (row.count > 1) t.detail += L" \u00B7 " + TranslatePlural(row.count, L"%d attempt", L"%d attempts");
    }
    return c.rows;
}

// The look of the update offer and the setup prompt: an accent-tinted card
// with a glyph in a circle, a title and a wrapped text.
void AccentCard(Ui& ui, const RectF& card, wchar_t glyph, std::wstring_view title, std::wstring_view text,
                float textWidth, float textHeight) {
    // Nothing here takes input, so a layout pass can skip it. The caller has already measured the
    // text, since the card's height depends on it.
    if (ui.layoutPass || !ui.renderer) return;
    const Palette& p = *ui.palette;
    Renderer& r = *ui.renderer;
    r.FillRect(card, p.cardFill, 8);
    // The accent is translucent and goes over the normal fill, which has to be painted first for
    // the tint to blend with it.
    r.FillRect(card, WithAlpha(p.accent, p.dark ? 0.10f : 0.07f), 8);
    r.StrokeRect(card, WithAlpha(p.accent, 0.35f), 8, 1);
    const float cy = card.y + card.h / 2;
    r.FillCircle(WithAlpha(p.accent, 0.18f), card.x + 20 + 18, cy, 18);
    r.DrawGlyph(glyph, RectF{card.x + 20, cy - 18, 36, 36}, p.accent, 18);
    // The title takes 26 and the text follows; together they are centred in the card. With a text
    // height of 34 the block is 60 high and starts 30 above the centre.
    const float block = 26 + textHeight;
    const float top = cy - block / 2;
    r.DrawLabel(title, RectF{card.x + 76, top, textWidth, 22}, p.textPrimary, Style(15, 600));
    r.DrawLabel(text, RectF{card.x + 76, top + 26, textWidth, textHeight + 2}, p.textSecondary, Style(13, 400, true, 0));
}

// The 62 is 26 for the title and 18 of space above and below. A text 34 high gives 96, while one
// 20 high would give 82 and is raised to 84.
float AccentHeight(float textHeight) { return std::max(84.0f, textHeight + 62); }

// While the service fetches, checks or installs the update, the offer
// shows its progress instead of its buttons.
bool UpdateBusy(const std::wstring& state) {
    // Compared exactly; any other state counts as not busy. Overview maps the same three names to
    // numbers for its text, so a new busy state has to be added in both places.
    return state == L"downloading" || state == L"verifying" || state == L"installing";
}

// A counter's number, or its em dash.
std::wstring_view NumberText(int32_t number, wchar_t (&buffer)[16]) {
    // A negative number stands for a value not known yet. For other numbers the result points into
    // the caller's buffer, which must outlive it; if formatting fails, the view is empty.
    if (number < 0) return L"\u2014";
    const int n = std::swprintf(buffer, 16, L"%d", static_cast<int>(number));
    return std::wstring_view(buffer, n > 0 ? static_cast<size_t>(n) : 0);
}

}  // namespace

namespace pages {

// Connected but without a configuration still counts as connecting, unless the configuration is
// known to be unreadable. A connection state that is neither connected nor connecting is a service
// problem.
HeroState HeroStateOf(int32_t connState, bool haveConfig, bool enabled, bool configUnreadable) {
    if (connState == kConnConnected) {
        if (!haveConfig) return configUnreadable ? HeroState::ConfigUnreadable : HeroState::Connecting;
        return enabled ? HeroState::Protected : HeroState::ProtectionOff;
    }
    if (connState == kConnConnecting) return HeroState::Connecting;
    return HeroState::ServiceProblem;
}

// Without a configuration the counts keep their initial values, so "not known" stays distinct from
// zero. With one, allowed, blocked and active rules start at 0, and an empty list therefore gives
// real zeros.
OverviewCounts CountersOf(const ServiceView& v) {
    OverviewCounts n;
    if (!v.haveConfig) return n;
    n.allowed = n.blocked = n.activeRules = 0;
    for (const AppEntry& e : v.config.apps) {
        // An expired temporary entry counts neither as allowed nor as blocked.
        if (IsTemporaryExpired(e)) continue;
        if (e.action) {
            ++n.allowed;
            // Temporary programs are a part of the allowed ones: five allowed entries of which two
            // expire give 5 and 2, not 3 and 2.
            if (e.expires != 0 || e.until_reboot) ++n.temporary;
        } else {
            ++n.blocked;
        }
    }
    for (const Rule& r : v.config.rules)
        if (r.enabled) ++n.activeRules;
    n.rules = static_cast<int32_t>(v.config.rules.size());
    return n;
}

// Takes the words, tone and remedy from StatusOf and turns them into colours and one control. The
// control on the right is sized first, because its width decides how the text wraps, and the
// text's height decides where the block begins.
void HeroCard(App& app, Ui& ui, const RectF& card) {
    const Palette& p = *ui.palette;
    const bool draw = !ui.layoutPass && ui.renderer;
    const ServiceView& v = app.view;
    const StatusTold status = StatusOf(v);

    const D2D1_COLOR_F amber = p.dark ? D2D1_COLOR_F{242 / 255.f, 180 / 255.f, 60 / 255.f, 1}
                                      : D2D1_COLOR_F{212 / 255.f, 138 / 255.f, 0, 1};
    // These two stay as they are for a quiet tone; the other tones replace both.
    D2D1_COLOR_F tint = p.textSecondary;
    D2D1_COLOR_F emblem = p.inactive;
    switch (status.tone) {
    case Tone::Good:
        tint = p.success;
        emblem = p.brand;
        break;
    case Tone::Bad:
        tint = p.critical;
        emblem = p.alert;
        break;
    case Tone::Warning:
        tint = p.caution;
        emblem = amber;
        break;
    case Tone::Quiet:
        break;
    }
    const bool on = status.standing == Standing::Protected;
    // The alarm mark says why it shows: a program was just blocked.
    const bool alert = on && app.lastBlockedTick != 0 && GetTickCount64() - app.lastBlockedTick < kAlertMs;
    // A block at tick 10,000 shows the alert while the tick count is below 13,000. Frames must
    // keep coming until then, or the alert would stay until something else caused a repaint.
    if (alert) ui.wantAnimation = true;  // it returns to the plain emblem by itself
    const wchar_t* text =
        alert ? Translate(L"Brackmoor has just blocked a program that is not on your list.") : status.text;

    // The right-hand element: the switch, the state's remedy, or the spinner.
    float room = 0;
    // Null means that there is no button. In that case room is 40 for the spinner while
    // connecting, and 0 otherwise.
    const wchar_t* buttonText = nullptr;
    wchar_t glyph = 0xE7E8;
    uint64_t buttonId = Ui::Id("hero.toggle");
    int style = 1;
    // The start button is disabled while a start is already pending, so a second click doesn't ask
    // for another one.
    bool enabled = status.remedyEnabled && !(status.remedy == Remedy::StartService && ServiceStartPending());
    // Tested before the remedies, so while protection is on the button offers to turn it off
    // whatever remedy the status names.
    if (on) {
        buttonText = Translate(L"Turn off\u2026");
        style = 0;
        enabled = status.canChange;
    } else if (status.remedy == Remedy::TurnOn) {
        buttonText = Translate(L"Turn on protection");
    } else if (status.remedy == Remedy::RestoreFromBackup) {
        buttonText = Translate(L"Restore from backup");
        glyph = 0xE81C;
        buttonId = Ui::Id("ov.strict.restore");
    } else if (status.remedy == Remedy::StartService) {
        buttonText = Translate(L"Start the service");
        buttonId = Ui::Id("hero.start");
    }
    if (buttonText)
        room = std::max(140.0f, std::ceil(MeasureText(buttonText, 400, 14) + 48));
    else if (status.standing == Standing::Connecting)
        room = 40;
    // The emblem takes 132 on the left. On the right, 52 is the margin of 28 and a gap of 24
    // before the control. A card 800 wide with a button of 140 leaves 476 for the text; with no
    // control it leaves 640.
    const float textWidth = card.w - 132 - (room > 0 ? room + 52 : 28.0f);
    const float wrapWidth = std::max(textWidth, 1.0f);
    const float textHeight = MeasureTextHeight(text, 400, 14, wrapWidth);
    // The outside text, in its own smaller line under the sentence.
    const float detailHeight =
        status.detail.empty() ? 0.0f : 4 + MeasureTextHeight(status.detail, 400, 12, wrapWidth);

    if (draw) {
        Renderer& r = *ui.renderer;
        r.FillRect(card, p.cardFill, 8);
        // The state's colour fades to nothing across the card, over the fill painted just before
        // it.
        r.FillRectGradient(card, WithAlpha(tint, p.dark ? 0.16f : 0.13f), WithAlpha(tint, 0), 8);
        r.StrokeRect(card, p.cardStroke, 8, 1);
        const RectF mark{card.x + 28, card.y + (card.h - 76) / 2, 76, 76};
        if (alert)
            r.DrawLogoAlertMark(mark, p.alert);
        else
            r.DrawLogoMark(mark, emblem);
        // Centres title, sentence and detail as one block. In a card 150 high, a sentence of 20
        // without a detail makes 62, so the title starts 44 below the card's top.
        const float top = card.y + card.h / 2 - (textHeight + detailHeight + 42) / 2;
        r.DrawLabel(status.title, RectF{card.x + 132, top, textWidth, 36},
                    status.standing == Standing::ProtectionOff ? p.critical : p.textPrimary, Style(26, 600));
        r.DrawLabel(text, RectF{card.x + 132, top + 42, textWidth, textHeight + 2}, p.textSecondary,
                    Style(14, 400, true, 0));
        if (detailHeight > 0)
            r.DrawLabel(status.detail, RectF{card.x + 132, top + 42 + textHeight + 4, textWidth, detailHeight},
                        p.textTertiary, Style(12, 400, true, 0));
    }
    if (buttonText) {
        const RectF button{card.x + card.w - 28 - room, card.y + card.h / 2 - 16, room, 32};
        if (ui.Button(buttonId, button, buttonText, style, enabled, glyph) && enabled) {
            // Restoring and switching are deferred, while the service start is called at once.
            switch (status.remedy) {
            case Remedy::RestoreFromBackup:
                app.Defer([&app] { app.RestoreFromBackup(); });
                break;
            case Remedy::StartService:
                StartServiceFromWindow(app.hwnd);
                // Draws the card again so that the pending start shows on the button.
                ui.repaint = true;
                break;
            default:
                // The value of on is copied at the click, so the deferred call asks for the
                // opposite of what the card showed then.
                app.Defer([&app, on] { app.SetProtection(!on); });
                break;
            }
        }
    } else if (status.standing == Standing::Connecting) {
        ui.Spinner(p.accent, card.x + card.w - 48, card.y + card.h / 2, 10);
    }
}

// The whole tile is one control that leads to targetPage. A negative number shows as a dash, and
// chip matters only when the target is the applications page, where it selects the filter.
void StatTile(App& app, Ui& ui, uint64_t id, const RectF& rect, wchar_t glyph, const D2D1_COLOR_F& glyphColour,
              const D2D1_COLOR_F& glyphBackground, int32_t number, std::wstring_view label,
              std::wstring_view subLabel, uint32_t targetPage, uint32_t chip) {
    const Palette& p = *ui.palette;
    const Interaction in = ui.Interact(id, rect, true, true);
    if (in.hot) ui.requestedCursor = IDC_HAND;
    const float hover = ui.Animate(CombineId(id, 1), in.hot ? 1.0f : 0.0f, 120);
    // Every tile's label in one size: one that is too long for its line goes
    // on to a second, and one too long for two is cut, whole in the tooltip.
    const float labelWidth = rect.w - 66;
    // Tried in order: one line, then two, then cut off. The height test uses the same 40 that the
    // two-line box is drawn with, so a label that passes also fits.
    const bool oneLine = MeasureText(label, 400, 14) <= labelWidth;
    const bool twoLines = !oneLine && MeasureTextHeight(label, 400, 14, labelWidth) <= kTileLabelHeight;
    if (!oneLine && !twoLines && in.hot) ui.Tooltip(id, rect, label);
    if (!ui.layoutPass && ui.renderer) {
        Renderer& r = *ui.renderer;
        r.FillRect(rect, Lerp(p.cardFill, p.cardFillAlt, hover), 8);
        r.StrokeRect(rect, p.cardStroke, 8, 1);
        const RectF square{rect.x + 16, rect.y + 16, 32, 32};
        r.FillRect(square, glyphBackground, 8);
        r.DrawGlyph(glyph, square, glyphColour, 16);
        // The two-line box is centred on the glyph square, from 12 to 52 below the tile's top,
        // which keeps it clear of the number at 56.
        if (twoLines)
            r.DrawLabel(label, RectF{rect.x + 58, rect.y + 32 - kTileLabelHeight / 2, labelWidth, kTileLabelHeight},
                        p.textSecondary, Style(14, 400, true, 1));
        else
            r.DrawLabel(label, RectF{rect.x + 58, rect.y + 16, labelWidth, 32}, p.textSecondary, Style(14, 400));
        // Declared in this scope because shown may point into it and is read again below to
        // measure the number.
        wchar_t buffer[16];
        const std::wstring_view shown = NumberText(number, buffer);
        r.DrawLabel(shown, RectF{rect.x + 16, rect.y + 56, rect.w - 56, 40}, p.textPrimary, Style(30, 600, false, 0));
        if (!subLabel.empty()) {
            // The sub-label follows the number's real width: a number 40 wide puts it 64 from the
            // tile's left edge. Its own width stops at 0 if a long number leaves no room before
            // the arrow.
            const float nx = rect.x + 16 + MeasureText(shown, 600, 30) + 8;
            r.DrawLabel(subLabel, RectF{nx, rect.y + 66, std::max(rect.x + rect.w - 40 - nx, 0.0f), 22},
                        p.textTertiary, Style(13, 400, false, 0));
        }
        r.DrawGlyph(0xE76C, RectF{rect.x + rect.w - 32, rect.y, 16, rect.h},
                    WithAlpha(p.textTertiary, 0.4f + 0.6f * hover), 12);
        if (in.focused && in.ring) ui.FocusRing(rect, 8);
    }
    if (!in.clicked) return;
    // Set before the page changes, and also when the applications page is already the current one.
    if (targetPage == kPageApplications) app.appsFilter = chip;
    if (app.page != targetPage) app.SetPage(targetPage);
    ui.repaint = true;
}

// Lays out the page from top to bottom. Each optional part that appears moves y down by its height
// and gap, in layout and drawing passes alike, so both arrive at the same scroll height.
void Overview(App& app, Ui& ui, const RectF& page) {
    const Palette& p = *ui.palette;
    const bool draw = !ui.layoutPass && ui.renderer;
    const ServiceView& v = app.view;
    const float x = page.x, w = page.w;
    // Has to come before the tiles and the recent list, which read the rows and today's count from
    // these statistics.
    app.BuildOverviewStats();
    PageTitle(app, ui, page, Translate(L"Overview"));

    const uint64_t scrollId = Ui::Id("overview.scroll");
    const RectF viewRect{x - 16, 80, w + 32, std::max(ui.height - 80, 0.0f)};
    const float offset = ui.BeginScroll(scrollId, viewRect);
    // Content starts 8 below the top of the scroll view. The offset is taken off once here, and
    // everything placed from y scrolls with it.
    float y = 88 - offset;
    const bool connected = v.connState == kConnConnected;
    const bool canChange = app.CanChange();

    HeroCard(app, ui, RectF{x, y, w, 150});
    y += 150 + 12;

    // A newer version: offered until Later, shown while it is installed.
    if (connected && v.statusKnown && v.status.hasUpdate) {
        const UpdateInfo& u = v.status.update;
        const bool busy = UpdateBusy(u.state);
        // Progress shows even after Later was chosen; only the offer itself is held back by that
        // choice, and it also needs a known latest version.
        if (busy || (u.hasLatest && !app.updateLater)) {
            static KeptText titleText, bodyText;
            const std::wstring& title = titleText.Get(KeyOf(std::hash<std::wstring>{}(u.latest.version) >> 16), [&] {
                return TranslateFormat(L"Brackmoor %s is available", u.latest.version.c_str());
            });
            // A small number for the state, used both in the cache key and to choose the text.
            // Zero stands for the offer that waits for a click.
            const uint64_t stateKey = u.state == L"downloading" ? 1u : u.state == L"verifying" ? 2u
                                                                      : u.state == L"installing" ? 3u
                                                                                                  : 0u;
            // The notes shown follow the language, which the key holds.
            const std::hash<std::wstring> hash;
            // Holds all that the text below is made from; a value left out would leave an old text
            // standing. The state takes the lowest two bits and the progress starts above them, so
            // downloading at 45 % gives 1 + 45 * 4 = 181. The hashes start at bit 12. One hash of
            // the notes is shifted by a bit because two equal ones would cancel out under XOR.
            const uint64_t textKey =
                KeyOf((stateKey | static_cast<uint64_t>(static_cast<uint32_t>(u.progress)) << 2) ^
                      ((hash(u.latest.notes_en) ^ (hash(u.latest.notes_sk) << 1) ^ hash(u.latest.version)) << 12));
            const std::wstring& text = bodyText.Get(textKey, [&] {
                switch (stateKey) {
                case 1:
                    return TranslateFormat(L"Downloading Brackmoor %s\u2026 %d %%", u.latest.version.c_str(),
                                           static_cast<int>(u.progress));
                case 2:
                    return std::wstring(Translate(L"Checking the digital signature of the installer\u2026"));
                case 3:
                    return std::wstring(Translate(L"Installing\u2026 The window closes for a moment and opens again."));
                default: {
                    std::wstring t = app.UpdateNotes();
                    // The line break is added only after actual notes, so the text never begins
                    // with an empty line.
                    if (!t.empty()) t += L'\n';
                    t += Translate(L"Nothing is installed until you click Install. The installer must be digitally "
                                   L"signed by KORVELLAN s. r. o.");
                    KeepTogetherIn(t, L"KORVELLAN s. r. o.");  // the signer's name on one line
                    return t;
                }
                }
            });
            const wchar_t* installText = Translate(L"Install");
            const wchar_t* laterText = Translate(L"Later");
            const float installW = ButtonWidth(installText, 0xE896, 14);
            const float laterW = ButtonWidth(laterText, 0, 14);
            // A busy card keeps 60 for the spinner; otherwise both buttons, their gap and the
            // margins count. Buttons of 100 and 80 need 228, which leaves 496 for the text in a
            // card 800 wide.
            const float room = busy ? 60.0f : 20 + installW + 8 + laterW + 20;
            const float tw = std::max(w - 76 - room, 1.0f);
            // Size and width must equal those AccentCard draws with, as this height sets the
            // card's height and everything below it.
            const float th = MeasureTextHeight(text, 400, 13, tw);
            const RectF card{x, y, w, AccentHeight(th)};
            AccentCard(ui, card, 0xE896, title, text, tw, th);
            const float cy = card.y + card.h / 2;
            if (busy) {
                ui.Spinner(p.accent, x + w - 40, cy, 10);
            } else {
                const float installX = x + w - 20 - installW;
                if (ui.Button(Ui::Id("ov.upd.install"), RectF{installX, cy - 16, installW, 32}, installText, 1,
                              connected, 0xE896))
                    app.Defer([&app] { app.InstallUpdate(); });
                if (ui.Button(Ui::Id("ov.upd.later"), RectF{installX - 8 - laterW, cy - 16, laterW, 32}, laterText,
                              0, true)) {
                    // Only hides the offer: the repaint draws the page without it, and a later
                    // busy state still brings the card back.
                    app.updateLater = true;
                    ui.repaint = true;
                }
            }
            y += card.h + 12;
        }
    }

    // The first start: no program on the list yet.
    if (connected && v.haveConfig && v.config.apps.empty()) {
        // The condition asks for a loaded configuration as well, because before that an empty
        // program list says nothing about the user's settings.
        const wchar_t* title = Translate(L"Set up Brackmoor in a few steps");
        const wchar_t* text =
            Translate(L"No application is allowed yet. A short wizard helps you allow your browsers and other programs.");
        const wchar_t* label = Translate(L"Start setup");
        const float bw = std::max(160.0f, ButtonWidth(label, 0xE72A, 14));
        // The 40 is the right margin and the gap before the button: 800 wide with a button of 160
        // leaves 524 for the text.
        const float tw = std::max(w - 76 - bw - 40, 1.0f);
        const float th = MeasureTextHeight(text, 400, 13, tw);
        const RectF card{x, y, w, AccentHeight(th)};
        AccentCard(ui, card, 0xE9D5, title, text, tw, th);
        if (ui.Button(Ui::Id("ov.wizard"), RectF{x + w - 20 - bw, card.y + card.h / 2 - 16, bw, 32}, label, 1,
                      canChange, 0xE72A) &&
            canChange)
            app.Defer([&app] { app.StartSetupWizard(); });
        y += card.h + 12;
    }

    // The settings file the service started from was missing or damaged and
    // was repaired; that nothing could be repaired the card above tells.
    if (connected && v.statusKnown && !v.status.fallback.empty() && v.status.fallback != L"strict") {
        const ServiceStatus& s = v.status;
        static KeptText notice;
        // Any cause other than "missing" is told as damage.
        const bool missing = s.fallback_cause == L"missing";
        // Any source other than "lastgood" is taken as the name of a backup and appears in the
        // text.
        const bool lastGood = s.fallback_from == L"lastgood";
        // The source's name changes the text only for a repair from a backup.
        const uint64_t key = KeyOf((missing ? 2u : 0u) | (lastGood ? 4u : 0u) |
                                   (lastGood ? 0u : static_cast<uint64_t>(std::hash<std::wstring>{}(s.fallback_from)) << 3));
        const std::wstring& text = notice.Get(key, [&] {
            std::wstring t = missing ? Translate(L"The settings file was missing.")
                                     : Translate(L"The settings file was damaged.");
            t += L' ';
            if (lastGood)
                t += Translate(L"Brackmoor restored your last working settings. Nothing was lost.");
            else
                t += TranslateFormat(L"Brackmoor restored the backup from %s. Your most recent change may be missing.",
                                     s.fallback_from.c_str());
            return t;
        });
        const wchar_t* title = Translate(L"Settings were repaired automatically");
        const float h = InfoBarHeight(title, text, false, w);
        ui.InfoBar(Ui::Id("ov.repaired"), RectF{x, y, w, h}, 2, title, text, false);
        y += h + 12;
    }

    // What the service reports beside its state.
    if (connected && v.statusKnown) {
        const ServiceStatus& s = v.status;
        if (!s.last_error.empty()) {
            // The service's own words, often a code, under what they mean.
            static KeptText lastError;
            const std::wstring& text =
                lastError.Get(KeyOf(std::hash<std::wstring>{}(s.last_error) >> 16), [&] {
                    return Translate(L"The service could not finish a task. If this message stays, restart the "
                                     L"computer; if it comes back, create a diagnostic file under Settings.") +
                           std::wstring(L"\n") + s.last_error;
                });
            const wchar_t* title = Translate(L"Last error:");
            const float h = InfoBarHeight(title, text, false, w);
            ui.InfoBar(Ui::Id("ov.lasterr"), RectF{x, y, w, h}, 3, title, text, false);
            y += h + 12;
        }
        static std::vector<KeptText> changedTitles;
        // Grown before the loop and never shrunk. Resizing inside the loop could move the entries
        // and break the title reference in use. When the list changes, a slot meets another path
        // and so another key, which renews its title.
        if (changedTitles.size() < s.changed_apps.size()) changedTitles.resize(s.changed_apps.size());
        const wchar_t* changedText =
            Translate(L"The program is no longer the one you allowed. If you have just updated it yourself, open it "
                      L"under Applications and choose Allow this version. If not, leave it blocked.");
        for (size_t i = 0; i < s.changed_apps.size(); ++i) {
            const std::wstring& path = s.changed_apps[i];
            const std::wstring& title =
                changedTitles[i].Get(KeyOf(std::hash<std::wstring>{}(path) >> 16), [&] {
                    return TranslateFormat(L"%s has changed and is blocked", AppDisplayName(path).c_str());
                });
            const float h = InfoBarHeight(title, changedText, false, w);
            ui.InfoBar(Ui::Id("ov.changed", i + 1), RectF{x, y, w, h}, 3, title, changedText, false);
            y += h + 12;
        }
        for (size_t i = 0; i < s.warnings.size(); ++i) {
            // Searching backwards from position 0 can match only at the very start, so a warning
            // that has the phrase further on is still shown. The prefix is compared in English and
            // must match the service's wording exactly. Ids use the index in the full list, so
            // skipped warnings don't shift the others.
            const std::wstring& warning = s.warnings[i];
            // The changed programs' bars already say which were kept blocked.
            if (!s.changed_apps.empty() && warning.rfind(L"Kept blocked: ", 0) == 0) continue;
            const float h = InfoBarHeight(std::wstring_view(), warning, false, w);
            ui.InfoBar(Ui::Id("ov.warn", i + 1), RectF{x, y, w, h}, 2, std::wstring_view(), warning, false);
            y += h + 12;
        }
    }

    // The counters, from the configuration copy and the log.
    const OverviewCounts n = CountersOf(v);
    const int32_t allowed = n.allowed, blocked = n.blocked, active = n.activeRules, total = n.rules,
                  temporary = n.temporary;
    // Capped at the largest int32_t, because a bigger count would turn negative and show as a
    // dash. The dash is meant for -1, used until the log is loaded.
    const int32_t today = v.logLoaded ? static_cast<int32_t>(std::min<uint32_t>(app.overviewStats.blockedToday,
                                                                                0x7FFFFFFF))
                                      : -1;
    static KeptText temporaryText, ofText;
    // Empty unless at least one entry is temporary. Otherwise the view points into the static
    // cache, which keeps the text alive until the tile is drawn.
    const std::wstring_view temporarySub =
        temporary > 0 ? std::wstring_view(temporaryText.Get(KeyOf(static_cast<uint32_t>(temporary)), [&] {
            return TranslatePlural(static_cast<uint32_t>(temporary), L"%d temporary", L"%d temporary");
        }))
                      : std::wstring_view();
    // Completes the number of active rules: 3 active out of 5 reads "3 of 5". A loaded
    // configuration without rules gives "of 0".
    const std::wstring_view ofSub =
        v.haveConfig ? std::wstring_view(ofText.Get(KeyOf(static_cast<uint32_t>(total)), [&] {
            return TranslateFormat(L"of %d", static_cast<int>(total));
        }))
                     : std::wstring_view();

    const bool wide = w >= kTilesWideFrom;
    // Four tiles have three gaps of 12 between them, two tiles have one. A width of 876 gives 210
    // per tile in one row; 500 gives 244 in two rows.
    const float tw = wide ? (w - 36) / 4 : (w - 12) / 2;
    // Its n is the tile's index from 0 and hides the counts of the same name outside. In the
    // narrow layout tile 3 lands in column 1 and row 1, which is 120 further down.
    auto tileRect = [&](int n) {
        const int col = wide ? n : n % 2, row = wide ? 0 : n / 2;
        return RectF{x + static_cast<float>(col) * (tw + 12), y + static_cast<float>(row) * 120, tw, 108};
    };
    const uint64_t counter = Ui::Id("ov.counter");
    // The last argument selects the applications filter, 1 here and 2 for the blocked tile. The
    // rules and activity tiles pass 0, which StatTile ignores for their pages.
    StatTile(app, ui, CombineId(counter, 1), tileRect(0), 0xE73E, p.success, p.successBackground, allowed,
             Translate(L"Allowed applications"), temporarySub, kPageApplications, 1);
    StatTile(app, ui, CombineId(counter, 2), tileRect(1), 0xE733, p.critical, p.criticalBackground, blocked,
             Translate(L"Blocked applications"), std::wstring_view(), kPageApplications, 2);
    StatTile(app, ui, CombineId(counter, 3), tileRect(2), 0xE762, p.accent, WithAlpha(p.accent, 0.16f), active,
             Translate(L"Active rules"), ofSub, kPageRules, 0);
    StatTile(app, ui, CombineId(counter, 4), tileRect(3), 0xE81C, p.caution, p.cautionBackground, today,
             Translate(L"Blocked today"), std::wstring_view(), kPageActivity, 0);
    // Two rows are 120 for the first with its gap and 108 for the second, so 228; then 32 before
    // the next heading.
    y += (wide ? 108 : 228) + 32;

    // The programs that tried to connect without being on the list.
    if (draw) {
        ui.renderer->DrawLabel(Translate(L"Recently blocked applications"), RectF{x, y, w, 26}, p.textPrimary,
                               Style(18, 600));
        ui.renderer->DrawLabel(
            Translate(L"Not on your list, so they cannot connect. Allow only the ones you trust."),
            RectF{x, y + 28, w, 22}, p.textSecondary, Style(14, 400));
    }
    y += 60;
    const std::vector<OverviewRow>& rows = app.overviewStats.rows;
    if (rows.empty()) {
        const RectF card{x, y, w, 180};
        if (draw) {
            ui.renderer->FillRect(card, p.cardFill, 8);
            ui.renderer->StrokeRect(card, p.cardStroke, 8, 1);
        }
        // "All quiet" needs both the log and the configuration, since an empty list before they
        // are loaded proves nothing.
        if (v.logLoaded && v.haveConfig)
            EmptyState(ui, card, 0xE930, Translate(L"All quiet"),
                       Translate(L"No unknown application has tried to connect recently."));
        else
            // Why there is nothing is the hero card's to say, once.
            EmptyState(ui, card, 0xE81C, Translate(L"No data"),
                       v.haveConfig ? Translate(L"Loading the activity log\u2026")
                                    : Translate(L"Blocked applications will be listed here."));
        y += 180;
    } else {
        const std::vector<RecentText>& texts = RecentTexts(app);
        // At most kRecentRows, and never more than rows holds, so the same index is valid in both
        // lists.
        const size_t n = texts.size();
        const RectF card{x, y, w, 68.0f * static_cast<float>(n)};
        if (draw) {
            ui.renderer->FillRect(card, p.cardFill, 8);
            ui.renderer->StrokeRect(card, p.cardStroke, 8, 1);
        }
        // Both buttons wait while a change is being applied, and they need a live connection and a
        // loaded configuration.
        const bool enabled = connected && v.haveConfig && !v.applyBusy;
        const wchar_t* allowText = Translate(L"Allow");
        const wchar_t* blockText = Translate(L"Block");
        const float allowWidth = std::max(96.0f, ButtonWidth(allowText, 0xE73E, 14));
        const float blockWidth = std::max(96.0f, ButtonWidth(blockText, 0xE733, 14));
        // The hover test below uses this as well as the row, because a row scrolled partly out of
        // view still has a rectangle under the header. Without a clip the whole window counts.
        const RectF clip = ui.clipStack.empty() ? RectF{0, 0, ui.width, ui.height} : ui.clipStack.back();
        const uint64_t base = Ui::Id("ov.recent");
        for (size_t i = 0; i < n; ++i) {
            const OverviewRow& row = rows[i];
            const float ry = y + 68.0f * static_cast<float>(i);
            // Made from the position, not the program, so the ids stay with the places in the list
            // when its content changes.
            const uint64_t id = CombineId(base, i + 1);
            const RectF rect{x, ry, w, 68};
            // Worked out from the right edge: with x at 0, a width of 800 and buttons of 96, Block
            // starts at 688 and Allow at 584. The texts from 66 on then have 506, which includes a
            // gap of 12 before Allow.
            const float blockX = x + w - 16 - blockWidth;
            const float allowX = blockX - 8 - allowWidth;
            if (draw) {
                Renderer& r = *ui.renderer;
                if (!ui.blocked && ui.MouseIn(rect) && ui.MouseIn(clip))
                    r.FillRect(RectF{x + 1, ry + 1, w - 2, 66}, p.subtleFillHover, 7);
                if (i > 0) r.DrawLine(p.divider, x + 16, ry, x + w - 16, ry, 1);
                r.DrawLabel(texts[i].name, RectF{x + 66, ry + 13, std::max(allowX - 12 - (x + 66), 0.0f), 22},
                            p.textPrimary, Style(14, 600));
                r.DrawLabel(texts[i].detail, RectF{x + 66, ry + 36, std::max(allowX - 12 - (x + 66), 0.0f), 18},
                            p.textSecondary, Style(12, 400));
            }
            DrawAppIcon(app, ui, row.app, RectF{x + 18, ry + 18, 32, 32});
            // The program is copied into the deferred call, because the statistics may be built
            // again and the row replaced before it runs.
            if (ui.Button(CombineId(id, 1), RectF{allowX, ry + 18, allowWidth, 32}, allowText, 0, enabled, 0xE73E) &&
                enabled)
                app.Defer([&app, spec = row.app] { app.AllowApp(spec, nullptr); });
            if (ui.Button(CombineId(id, 2), RectF{blockX, ry + 18, blockWidth, 32}, blockText, 0, enabled, 0xE733) &&
                enabled)
                app.Defer([&app, spec = row.app] { app.BlockApp(spec, nullptr); });
        }
        y += card.h;
        if (rows.size() > kRecentRows) {
            static KeptText more;
            // The count is the only number in the text, so it is enough as the key.
            const std::wstring& text = more.Get(KeyOf(rows.size()), [&] {
                return TranslateFormat(L"Show all %d in the activity log", static_cast<int>(rows.size()));
            });
            y += 20;
            if (ui.Link(Ui::Id("ov.more"), text, true, x, y + 11)) {
                // Set before the page changes, so the activity log opens with its filter for
                // blocked entries in place.
                app.logView.blockedFilter = 1;
                if (app.page != kPageActivity) app.SetPage(kPageActivity);
                ui.repaint = true;
            }
            y += 22;
        }
    }
    // Adding the offset undoes the scrolling and taking off 80 measures from the top of the view,
    // with 32 of space at the end. Content ending at 1000 unscrolled gives 952 at any scroll
    // position.
    ui.EndScroll(scrollId, y + offset + 32 - 80);
}

}  // namespace pages
