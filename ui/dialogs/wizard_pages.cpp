// The contents of the setup wizard's steps: the question cards, the check
// lists of programs, the toggle and note cards, the welcome card and the
// summary. Each returns its height, in the layout pass too.
#include <algorithm>
#include <cmath>

#include "ui/app/app.h"
#include "ui/app/page_kit.h"
#include "ui/app/publisher.h"
#include "ui/dialogs/wizard.h"
#include "ui/foundation/lang.h"
#include "ui/foundation/render.h"

namespace {

// Where the malicious-networks list and the program's updates come from.
constexpr const wchar_t* kDropListHost = L"www.spamhaus.org";
// Fills the placeholder in the text of the downloads step and is local to this file, so changing
// it changes the wording, not where updates are fetched.
constexpr const wchar_t* kUpdateHost = L"update.brackmoor.com";
// The program list places its rows by this value, but the offsets inside a row (58 for the hover
// fill, 62 for the focus ring, 20 for the tick box) are literals that assume 60.
constexpr float kRowHeight = 60;
constexpr uint64_t kHoverMs = 120;

// Size, weight and wrapping given here have to match what was passed to TextHeight for the same
// text, or wrapped lines no longer fit the height reserved for them.
TextStyle Style(float size, uint32_t weight, bool wrap, uint32_t valign = 0) {
    TextStyle s;
    s.size = size;
    s.weight = weight;
    s.wrap = wrap;
    s.valign = valign;
    return s;
}

// Rounds up to a whole unit so that a fraction is not cut off: a measured 31.2 becomes 32.
float TextHeight(const std::wstring& text, uint32_t weight, float size, float width) {
    return std::ceil(MeasureTextHeight(text, weight, size, width));
}

}  // namespace

// Style 2 gives the caution colours and glyph; other values give the neutral look. The text starts
// 42 from the left and is w - 52 wide, which leaves 10 at the right.
float SetupWizard::DrawNote(Ui& ui, int32_t style, const std::wstring& text, float x, float y, float w) {
    // Computed outside the drawing block so that layout and painting agree on the height. Text 18
    // high gives 42 and is raised to 44; text 36 high gives 60.
    const float h = std::max(44.0f, TextHeight(text, 400, 13, w - 52) + 24);
    if (!ui.layoutPass && ui.renderer) {
        const Palette& p = *ui.palette;
        Renderer& r = *ui.renderer;
        const bool caution = style == 2;
        const RectF box{x, y, w, h};
        r.FillRect(box, caution ? p.cautionBackground : p.solidFillAlt, 6);
        r.StrokeRect(box, caution ? WithAlpha(p.caution, 0.35f) : p.controlStroke, 6, 1);
        r.DrawGlyph(caution ? 0xE7BA : 0xE946, RectF{x + 14, y + 12, 20, 20}, caution ? p.caution : p.accentText, 15);
        r.DrawLabel(text, RectF{x + 42, y, w - 52, h}, p.textPrimary, Style(13, 400, true, 1));
    }
    return h;
}

float SetupWizard::DrawToggleCard(Ui& ui, uint64_t id, const std::wstring& title, const std::wstring& text,
                                  bool& value, float x, float y, float w) {
    // The text starts at x + 16 and ends at x + w - 88, so it stays 32 clear of the toggle, whose
    // left edge is at x + w - 56.
    const float tw = w - 104;
    // A description 16 high gives 16 + 36 + 12 = 64; the minimum of 56 applies to very short text.
    const float h = std::max(56.0f, TextHeight(text, 400, 12, tw) + 36 + 12);
    if (!ui.layoutPass && ui.renderer) {
        const Palette& p = *ui.palette;
        Renderer& r = *ui.renderer;
        r.FillRect(RectF{x, y, w, h}, p.solidFillAlt, 8);
        r.StrokeRect(RectF{x, y, w, h}, p.controlStroke, 7.5f, 1);
        r.DrawLabel(title, RectF{x + 16, y + 11, tw, 20}, p.textPrimary, Style(14, 400, false, 1));
        r.DrawLabel(text, RectF{x + 16, y + 34, tw, h - 34}, p.textSecondary, Style(12, 400, true));
    }
    // Called in the layout pass as well, unlike the drawing above. The reference is one of the
    // wizard's answers, so the flip is stored at once and the next frame shows it.
    if (ui.Toggle(id, RectF{x + w - 56, y + h / 2 - 10, 40, 20}, value, true)) value = !value;
    return h;
}

namespace {

// The Defender and Store cards: a title, a state line in its colour and a toggle.
float StateCard(Ui& ui, uint64_t id, const std::wstring& title, const std::wstring& text, bool warn, bool& value,
                float x, float y, float w) {
    // Same split between text and toggle as in DrawToggleCard, with tighter vertical spacing.
    const float tw = w - 104;
    const float h = std::max(52.0f, TextHeight(text, 400, 12, tw) + 27 + 8);
    if (!ui.layoutPass && ui.renderer) {
        const Palette& p = *ui.palette;
        Renderer& r = *ui.renderer;
        r.FillRect(RectF{x, y, w, h}, p.solidFillAlt, 8);
        r.StrokeRect(RectF{x, y, w, h}, p.controlStroke, 7.5f, 1);
        r.DrawLabel(title, RectF{x + 16, y + 7, tw, 20}, p.textPrimary, Style(14, 400, false, 1));
        // The meaning of warn is up to the caller: for Defender the off state is the one to
        // caution about, for the Store the on state.
        r.DrawLabel(text, RectF{x + 16, y + 27, tw, h - 27}, warn ? p.caution : p.textSecondary, Style(12, 400, true));
    }
    if (ui.Toggle(id, RectF{x + w - 56, y + h / 2 - 10, 40, 20}, value, true)) value = !value;
    return h;
}

}  // namespace

float SetupWizard::DrawDefenderCard(Ui& ui, float x, float y, float w) {
    // Read before StateCard can flip the answer, so in the frame of a click the text and colour
    // still describe the old state.
    const bool on = a.defenderAllowed;
    return StateCard(ui, CombineId(seed, 41), Translate(L"Allow Microsoft Defender (antivirus) to connect"),
                     on ? Translate(L"Allowed \u2014 cloud protection and antivirus updates work")
                        : Translate(L"Blocked \u2014 Defender stays offline, no antivirus updates"),
                     !on, a.defenderAllowed, x, y, w);
}

// The colour logic is the reverse of the Defender card: here allowing is what gets the caution
// colour, and the text recommends blocking.
float SetupWizard::DrawStoreCard(Ui& ui, float x, float y, float w) {
    const bool on = a.storeAllowed;
    return StateCard(ui, CombineId(seed, 42), Translate(L"Microsoft Store and Windows add-ons"),
                     on ? Translate(L"Allowed \u2014 other programs could also download or send data this way")
                        : Translate(L"Blocked (recommended) \u2014 turn it on in Settings when you need the Store"),
                     on, a.storeAllowed, x, y, w);
}

float SetupWizard::DrawChoices(Ui& ui, float x, float y, float w) {
    // Null on steps without a question, so each use below checks it first.
    int32_t* answer = Answer();
    const auto choices = Choices();
    const bool draw = !ui.layoutPass && ui.renderer;
    float yy = y;
    for (int32_t i = 0; i < static_cast<int32_t>(choices.size()); ++i) {
        const auto& [label, description] = choices[static_cast<size_t>(i)];
        // The description starts 38 below the card's top and keeps 14 under it: 18 high gives 70,
        // while anything up to 12 gives the minimum of 64.
        const float h = std::max(64.0f, TextHeight(description, 400, 13, w - 72) + 38 + 14);
        const RectF rect{x, yy, w, h};
        const uint64_t id = ChoiceId(i);
        // While busy is set the cards take no input, so the answers cannot change from here.
        Interaction in = ui.Interact(id, rect, !busy, true);
        if (in.hot) ui.requestedCursor = IDC_HAND;
        // The stored answer is the card's index, and BuildSetupConfig tests these same numbers.
        // Reordering the choices therefore changes what an answer does. Focus follows the click,
        // and the current ring setting is passed on unchanged.
        if (in.clicked && answer) {
            *answer = i;
            ui.SetFocus(id, ui.focusRing);
        }
        // Hover and selection animate under separate ids derived from the card's id, so neither
        // disturbs the other. Both are advanced outside the drawing block.
        const float hover = ui.Animate(CombineId(id, 1), in.hot ? 1.0f : 0.0f, kHoverMs);
        const float sel = ui.Animate(CombineId(id, 2), answer && *answer == i ? 1.0f : 0.0f, 140);
        if (draw) {
            const Palette& p = *ui.palette;
            Renderer& r = *ui.renderer;
            r.FillRect(rect, Lerp(p.solidFillAlt, p.subtleFillHover, hover), 8);
            if (sel > 0) r.FillRect(rect, WithAlpha(p.accent, (p.dark ? 0.09f : 0.07f) * sel), 8);
            // As sel runs from 0 to 1 the border blends into the accent colour and grows from 1 to
            // 2 wide.
            r.StrokeRect(rect, Lerp(p.controlStroke, p.accent, sel), 8, 1 + sel);
            const float rx = x + 26, ry = yy + 25;
            // The radio circle switches from empty to filled halfway through the animation,
            // whereas the card's tint and border change gradually.
            if (sel <= 0.5f) {
                r.FillCircle(Lerp(p.controlFill, p.controlFillHover, hover), rx, ry, 10);
                r.StrokeCircle(p.controlStrokeStrong, rx, ry, 9.5f, 1);
            } else {
                D2D1_COLOR_F fill = in.held ? p.accentPressed : Lerp(p.accent, p.accentHover, hover);
                r.FillCircle(fill, rx, ry, 10);
                r.FillCircle(p.textOnAccent, rx, ry, in.hot ? 5.0f : 4.0f);
            }
            r.DrawLabel(label, RectF{x + 52, yy + 14, w - 72, 22}, p.textPrimary, Style(15, 600, false, 1));
            r.DrawLabel(description, RectF{x + 52, yy + 38, w - 72, h - 38}, p.textSecondary, Style(13, 400, true));
            // The ring lies 3 outside the card, so its radius is 8 + 3 = 11 to stay parallel with
            // the card's corners.
            if (in.focused && in.ring) r.StrokeRect(RectF{x - 3, yy - 3, w + 6, h + 6}, p.focusRing, 11, 2);
        }
        yy += h + 10;
    }
    // Takes off the gap added after the last card: two cards of 70 use 70 + 10 + 70 = 150. Without
    // the check an empty list would return -10.
    return choices.empty() ? 0 : yy - 10 - y;
}

// Draws one fixed-height row per program and changes its selected flag in place in the caller's
// list. BuildSetupConfig later allows the paths of the selected rows that are not in state 1.
float SetupWizard::DrawAppList(App& app, Ui& ui, std::vector<FoundApp>& list, float x, float y, float w) {
    const float n = static_cast<float>(list.size());
    const bool draw = !ui.layoutPass && ui.renderer;
    const Palette& p = *ui.palette;
    if (draw) {
        ui.renderer->FillRect(RectF{x, y, w, kRowHeight * n}, p.solidFillAlt, 8);
        ui.renderer->StrokeRect(RectF{x, y, w, kRowHeight * n}, p.controlStroke, 8, 1);
    }
    for (int32_t i = 0; i < static_cast<int32_t>(list.size()); ++i) {
        FoundApp& f = list[static_cast<size_t>(i)];
        const float yr = y + kRowHeight * static_cast<float>(i);
        const uint64_t id = RowId(i);
        // State 1 means already allowed, so the row is shown but cannot be changed. A blocked
        // program, state 2, can still be ticked, which allows it.
        const bool changeable = f.state != 1;
        const RectF row{x, yr, w, kRowHeight};
        Interaction in = ui.Interact(id, row, changeable && !busy, true);
        if (in.hot) ui.requestedCursor = IDC_HAND;
        if (in.clicked && changeable) f.selected = !f.selected;
        // Set when the arrow keys move the focus, and cleared once the focused row has been
        // revealed. If it stayed set, the list would be pulled back to that row on each draw and
        // could not be scrolled away.
        if (revealFocus_ && in.focused) {
            ui.ScrollIntoView(row);
            revealFocus_ = false;
        }
        const float hover = ui.Animate(CombineId(id, 1), in.hot ? 1.0f : 0.0f, kHoverMs);
        float badgeWidth = 0;
        const wchar_t* badge = f.state == 1 ? Translate(L"Already allowed") : f.state == 2 ? Translate(L"Blocked") : nullptr;
        // The 36 is room for the pill's glyph and padding around its text, so the name and
        // publisher can be kept clear of it.
        if (badge) badgeWidth = std::ceil(MeasureText(badge, 600, 12) + 36);
        // Right limit for both text lines, 12 short of the badge. With w 600 and a badge 120 wide
        // it is x + 452, which leaves 352 for the name starting at x + 100.
        const float textRight = badge ? x + w - 16 - badgeWidth - 12 : x + w - 16;
        if (draw) {
            Renderer& r = *ui.renderer;
            // Inset by 1 on each side so that the hover fill does not cover the list's border; 58
            // is the row height less those two.
            if (hover > 0) r.FillRect(RectF{x + 1, yr + 1, w - 2, 58}, WithAlpha(p.subtleFillHover, hover), 7);
            if (i > 0) r.DrawLine(p.divider, x + 16, yr, x + w - 16, yr, 1);
            const RectF box{x + 18, yr + 20, 20, 20};
            // Three looks: ticked and changeable in the accent colour, ticked but fixed in
            // disabled colours, and an empty box. An unticked fixed row also gets the empty box.
            if (f.selected && changeable) {
                r.FillRect(box, Lerp(p.accent, p.accentHover, hover), 4);
                r.DrawGlyph(0xE73E, box, p.textOnAccent, 12);
            } else if (f.selected) {
                r.FillRect(box, p.accentDisabled, 4);
                r.DrawGlyph(0xE73E, box, p.textDisabled, 12);
            } else {
                r.FillRect(box, Lerp(p.controlFill, p.controlFillHover, hover), 4);
                r.StrokeRect(box, p.controlStrokeStrong, 4, 1);
            }
        }
        // Stands outside the drawing block, as does the publisher line below, so both are called
        // in the layout pass too.
        DrawAppIcon(app, ui, f.file, RectF{x + 54, yr + 14, 32, 32});
        if (draw) {
            Renderer& r = *ui.renderer;
            if (badge) {
                // A badge exists for states 1 and 2 only, so anything but 1 here means blocked.
                const bool ok = f.state == 1;
                ui.Pill(badge, ok ? p.success : p.critical, ok ? p.successBackground : p.criticalBackground,
                        ok ? 0xE73E : 0xE733, x + w - 16 - badgeWidth, yr + 30);
            }
            r.DrawLabel(f.name, RectF{x + 100, yr + 9, textRight - x - 100, 22}, p.textPrimary, Style(14, 600, false, 1));
            if (in.focused && in.ring) r.StrokeRect(RectF{x - 1, yr - 1, w + 2, 62}, p.focusRing, 9, 2);
        }
        // Shares the right limit with the name. Its id adds 3 to the row's id, as the hover
        // animation already uses 1.
        PublisherLine(app, ui, CombineId(id, 3), f.file, false, x + 100, yr + 40, textRight - x - 100, 12);
    }
    return kRowHeight * n;
}

float SetupWizard::DrawWelcome(Ui& ui, float x, float y, float w) {
    struct Row {
        const wchar_t* title;
        const wchar_t* text;
        wchar_t glyph;
    };
    // The table holds text keys; translation happens when the rows are drawn, so the texts follow
    // the current language.
    const Row rows[] = {
        {TextKey(L"Network drives and devices"), TextKey(L"Drive Z:, printers, smart TVs \u2014 only on your local network"), 0xE968},
        {TextKey(L"Windows and the internet"), TextKey(L"Updates of Windows and the antivirus"), 0xE895},
        {TextKey(L"Your applications"), TextKey(L"Browsers and common programs you already have"), 0xECA5},
        {TextKey(L"Notifications"), TextKey(L"What to do when an unknown program wants to connect"), 0xEA8F},
    };
    const std::wstring closing =
        Translate(L"Takes about a minute. Nothing changes until you confirm it on the last step.");
    // Measured at w - 24 because the label starts 24 to the right, behind the glyph.
    const float ch = TextHeight(closing, 400, 13, w - 24);
    if (!ui.layoutPass && ui.renderer) {
        const Palette& p = *ui.palette;
        Renderer& r = *ui.renderer;
        // The height 240 is four rows of 60. A further row needs this number, the loop's limit,
        // the offset of the closing line and the returned height changed together.
        r.FillRect(RectF{x, y, w, 240}, p.solidFillAlt, 8);
        r.StrokeRect(RectF{x, y, w, 240}, p.controlStroke, 8, 1);
        for (int i = 0; i < 4; ++i) {
            const float ry = y + 60 * static_cast<float>(i);
            if (i > 0) r.DrawLine(p.divider, x + 16, ry, x + w - 16, ry, 1);
            r.FillRect(RectF{x + 16, ry + 14, 32, 32}, WithAlpha(p.accent, 0.16f), 8);
            r.DrawGlyph(rows[i].glyph, RectF{x + 16, ry + 14, 32, 32}, p.accentText, 16);
            r.DrawLabel(Translate(rows[i].title), RectF{x + 62, ry + 10, w - 78, 22}, p.textPrimary,
                        Style(14, 600, false, 1));
            r.DrawLabel(Translate(rows[i].text), RectF{x + 62, ry + 31, w - 78, 20}, p.textSecondary,
                        Style(13, 400, false, 1));
        }
        r.DrawGlyph(0xE823, RectF{x, y + 254, 16, 18}, p.textTertiary, 13);
        r.DrawLabel(closing, RectF{x + 24, y + 254, w - 24, ch + 2}, p.textSecondary, Style(13, 400, true));
    }
    // The card's 240 plus a gap of 14, then the closing text: 18 high gives 272.
    return 254 + ch;
}

float SetupWizard::DrawSummary(Ui& ui, float x, float y, float w) {
    // Built from the answers on each call, so a step back and a changed answer show up here
    // without any refresh.
    const std::vector<SummaryLine> lines = SummaryLines();
    const float tw = w - 64;
    std::vector<float> heights;
    // Starts with the card's padding, 8 above and 8 below the lines. Two lines of text 20 high
    // take the minimum of 36 each, so the card is 16 + 72 = 88 high.
    float total = 16;
    for (const SummaryLine& l : lines) {
        // All heights are measured before drawing because the card's background needs the total
        // first. The weight is chosen by the same glyph test as in the drawing below; if the two
        // differed, a wrapped line could outgrow its row.
        heights.push_back(std::max(36.0f, TextHeight(l.text, l.glyph == 0xE72E ? 600 : 400, 14, tw) + 14));
        total += heights.back();
    }
    if (!ui.layoutPass && ui.renderer) {
        const Palette& p = *ui.palette;
        Renderer& r = *ui.renderer;
        r.FillRect(RectF{x, y, w, total}, p.solidFillAlt, 8);
        r.StrokeRect(RectF{x, y, w, total}, p.controlStroke, 8, 1);
        float ry = y + 8;
        for (size_t i = 0; i < lines.size(); ++i) {
            const SummaryLine& l = lines[i];
            const float rh = heights[i], cy = ry + rh / 2;
            D2D1_COLOR_F fg, bg;
            switch (l.kind) {
                case 0: fg = p.success; bg = p.successBackground; break;
                case 2: fg = p.caution; bg = p.cautionBackground; break;
                case 3: fg = p.accentText; bg = WithAlpha(p.accent, 0.16f); break;
                // Takes kind 1 and any value not listed, so fg and bg are set on every path.
                default: fg = p.textSecondary; bg = p.neutralBackground; break;
            }
            r.FillCircle(bg, x + 30, cy, 12);
            r.DrawGlyph(l.glyph, RectF{x + 18, cy - 12, 24, 24}, fg, 12);
            // The line is recognised by its glyph, not by its position: one with this glyph is
            // drawn bolder and in the secondary colour wherever it stands.
            const bool last = l.glyph == 0xE72E;
            r.DrawLabel(l.text, RectF{x + 52, ry - 1, tw, rh}, last ? p.textSecondary : p.textPrimary,
                        Style(14, last ? 600 : 400, true, 1));
            ry += rh;
        }
    }
    return total;
}

// Picks the contents by step and stacks them downwards: h is the height used so far, and each
// block adds its gap and its own height. The gap appears twice, once in the sum and once in the
// block's y, and both must stay equal.
float SetupWizard::DrawStep(App& app, Ui& ui, float x, float y, float w) {
    const Palette& p = *ui.palette;
    const bool draw = !ui.layoutPass && ui.renderer;
    float h = 0;
    switch (step) {
        case kWizardWelcome: return DrawWelcome(ui, x, y, w);
        case kWizardDrives:
        case kWizardDevices: return DrawChoices(ui, x, y, w);
        case kWizardRemote:
            h = DrawChoices(ui, x, y, w);
            // The hint belongs to the answer that turns Remote Desktop on. With choices 150 high
            // it starts at y + 164, and with a one-line note of 44 the step returns 208.
            if (a.remoteDesktop == 1)
                h += 14 + DrawNote(ui, 0,
                                   Translate(L"Remote Desktop must also be turned on in Windows Settings (System \u203a "
                                             L"Remote Desktop)."),
                                   x, y + h + 14, w);
            return h;
        case kWizardWindows: {
            h = DrawChoices(ui, x, y, w);
            // Limits the value used for the notes and cards to 0 to 2; the stored answer is not
            // changed.
            const int32_t answer = std::clamp(a.windows, 0, 2);
            std::wstring note;
            if (answer == 0)
                note = Translate(L"Only the services Windows Update, BITS, Delivery Optimization, Update Orchestrator "
                                 L"and Microsoft Store Install Service get internet access \u2014 not every Windows "
                                 L"service in svchost.exe.");
            else if (answer == 1)
                note = a.defenderAllowed
                           ? Translate(L"All Windows services will be able to connect anywhere.")
                           : Translate(L"All Windows services will be able to connect anywhere \u2014 except Microsoft "
                                       L"Defender, which stays blocked.");
            else
                note = Translate(L"Windows and antivirus updates will not work.");
            // Answer 0 gets the neutral note; full access and no access both get the caution
            // style.
            h += 10 + DrawNote(ui, answer == 0 ? 0 : 2, note, x, y + h + 10, w);
            // With answer 2 neither card is shown, but both values are kept and reappear when
            // another answer is chosen. BuildSetupConfig turns the Store's download rule off for
            // answer 2 whatever the card says.
            if (answer != 2) {
                h += 8 + DrawDefenderCard(ui, x, y + h + 8, w);
                h += 8 + DrawStoreCard(ui, x, y + h + 8, w);
            }
            // At most one of the two notes appears, and existing full access comes first because
            // it matters more than the older rule. With answer 1 neither is shown, as that answer
            // grants full access itself.
            if (a.svchostAllowed && answer != 1)
                h += 10 + DrawNote(ui, 0,
                                   Translate(L"Windows services already have full access. You can change that under "
                                             L"Applications."),
                                   x, y + h + 10, w);
            else if (a.oldUpdateRule && answer == 0)
                h += 10 + DrawNote(ui, 0,
                                   Translate(L"The older rule \"Windows Update (web access for Windows services)\" "
                                             L"stays as it is. You can turn it off under Rules."),
                                   x, y + h + 10, w);
            return h;
        }
        case kWizardBrowsers:
        case kWizardApps: {
            // A reference, so ticks made in the list and by the link go straight into the answers.
            std::vector<FoundApp>& list = step == kWizardBrowsers ? a.browsers : a.apps;
            if (step == kWizardApps) {
                bool fromShortcut = false;
                // n counts the rows that can change and k those of them that are selected;
                // programs already allowed count in neither.
                int32_t n = 0, k = 0;
                for (const FoundApp& f : list) {
                    fromShortcut = fromShortcut || f.fromShortcut;
                    if (f.state != 1) {
                        ++n;
                        if (f.selected) ++k;
                    }
                }
                // One program found through a shortcut is enough to hide the link, as is a list in
                // which nothing can change.
                if (n > 0 && !fromShortcut) {
                    // A partial selection is completed first: with n 5 and k 3 the link selects
                    // all, and with k 5 it clears.
                    if (ui.Link(CombineId(seed, 30), k != n ? Translate(L"Select all") : Translate(L"Clear selection"),
                                !busy, x, y + 10 + 11)) {
                        // k and n keep their values from before the click, so every row receives
                        // the same new state.
                        for (FoundApp& f : list)
                            if (f.state != 1) f.selected = k != n;
                    }
                    // Room for the link above the list. The link is placed relative to y, not h,
                    // and the list then starts at y + 30.
                    h = 30;
                }
            }
            // The empty card has a fixed height of 200. No link can be above it, since an empty
            // list leaves n at 0.
            if (list.empty()) {
                if (draw) {
                    ui.renderer->FillRect(RectF{x, y + h, w, 200}, p.solidFillAlt, 8);
                    ui.renderer->StrokeRect(RectF{x, y + h, w, 200}, p.controlStroke, 8, 1);
                }
                if (step == kWizardBrowsers)
                    pages::EmptyState(ui, RectF{x, y + h, w, 200}, 0xE774, Translate(L"No common browser found"),
                                      Translate(L"No problem \u2014 when your browser tries to connect, Brackmoor will "
                                                L"ask you."));
                else
                    pages::EmptyState(ui, RectF{x, y + h, w, 200}, 0xECA5, Translate(L"No common applications found"),
                                      Translate(L"No problem \u2014 when a program tries to connect, Brackmoor will ask "
                                                L"you."));
                h += 200;
            } else {
                h += DrawAppList(app, ui, list, x, y + h, w);
            }
            // Shown under the browsers whether or not any were found.
            if (step == kWizardBrowsers) {
                const std::wstring line =
                    Translate(L"You can allow other browsers later, when Brackmoor asks about them.");
                const float lh = TextHeight(line, 400, 13, w - 24);
                if (draw) {
                    ui.renderer->DrawGlyph(0xE946, RectF{x, y + h + 14, 16, 18}, p.textTertiary, 13);
                    ui.renderer->DrawLabel(line, RectF{x + 24, y + h + 14, w - 24, lh + 2}, p.textSecondary,
                                           Style(13, 400, true));
                }
                h += 14 + lh;
            }
            return h;
        }
        case kWizardDownloads: {
            // Both toggles write straight to the answers; nothing is downloaded from here.
            // BuildSetupConfig later turns them into the "drop" blocklist entry and
            // updates_auto_check.
            h = DrawToggleCard(ui, CombineId(seed, 42), Translate(L"Known malicious networks (Spamhaus DROP)"),
                               Translate(L"Networks run by spammers and cybercriminals. A small, carefully kept list: it "
                                         L"practically never blocks anything you need. Recommended."),
                               a.dropList, x, y, w);
            h += 10 + DrawNote(ui, 0,
                               TranslateFormat(L"Brackmoor downloads this list once a day from %s. It only downloads the "
                                               L"list of addresses \u2014 nothing about you is sent. You can turn the "
                                               L"download off in Settings.",
                                               kDropListHost),
                               x, y + h + 10, w);
            h += 18 + DrawToggleCard(ui, CombineId(seed, 43), Translate(L"Check for Brackmoor updates"),
                                     TranslateFormat(L"Once a day, a small signed list of versions from %s. A new version "
                                                     L"is installed only when you click Install, and only if it is "
                                                     L"digitally signed by KORVELLAN s. r. o. Recommended.",
                                                     kUpdateHost),
                                     a.updateCheck, x, y + h + 18, w);
            return h;
        }
        case kWizardUnknown: {
            h = DrawChoices(ui, x, y, w);
            // Blocking silently leaves nothing to ask about, so the card below is greyed out.
            const bool silent = a.unknownPrograms == 1;
            const std::wstring title = Translate(L"Also ask about Windows components");
            const std::wstring text = Translate(L"Pop-ups also for Windows itself and its services (System, "
                                                L"svchost.exe). Most people do not need this.");
            const float cy = y + h + 18;
            // Drawn here instead of through DrawToggleCard, which has no disabled state: it passes
            // true to its toggle.
            const float ch = std::max(64.0f, TextHeight(text, 400, 12, w - 104) + 38 + 14);
            if (draw) {
                Renderer& r = *ui.renderer;
                r.FillRect(RectF{x, cy, w, ch}, p.solidFillAlt, 8);
                r.StrokeRect(RectF{x, cy, w, ch}, p.controlStroke, 7.5f, 1);
                r.DrawLabel(title, RectF{x + 16, cy + 14, w - 104, 20}, silent ? p.textDisabled : p.textPrimary,
                            Style(14, 400, false, 1));
                r.DrawLabel(text, RectF{x + 16, cy + 37, w - 104, ch - 37}, silent ? p.textDisabled : p.textSecondary,
                            Style(12, 400, true));
            }
            // Shown as off while silent, but a.askWindows itself is kept, so returning to the
            // asking answer brings the earlier choice back. The flip is made on the stored value,
            // not on the displayed one.
            if (ui.Toggle(CombineId(seed, 40), RectF{x + w - 56, cy + ch / 2 - 10, 40, 20}, a.askWindows && !silent,
                          !silent && !busy)) {
                a.askWindows = !a.askWindows;
                // Records that the value came from a click on this toggle, not from the starting
                // answers.
                askWindowsTouched = true;
            }
            return h + 18 + ch;
        }
        case kWizardSummary: return DrawSummary(ui, x, y, w);
        // The final step, and any number without a case of its own: the same summary again,
        // followed by what happens to unknown programs from now on.
        default: {
            h = DrawSummary(ui, x, y, w);
            const std::wstring note =
                a.unknownPrograms == 1
                    ? Translate(L"Unknown programs will be blocked silently \u2014 you will find them in the activity "
                                L"log. You can change everything later under Applications, Rules and Settings.")
                    : Translate(L"When an unknown program tries to connect, Brackmoor will still ask you. You can "
                                L"change everything later under Applications, Rules and Settings.");
            return h + 14 + DrawNote(ui, 0, note, x, y + h + 14, w);
        }
    }
}
