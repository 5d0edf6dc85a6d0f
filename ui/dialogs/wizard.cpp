// The setup wizard's frame: the card, the header with its progress dots,
// the step's title, the scrolled body, the footer's buttons, the keys, the
// summary and what "Apply" does.
#include "ui/dialogs/wizard.h"

#include <algorithm>
#include <cmath>

#include "platform/win.h"
#include "ui/app/app.h"
#include "ui/foundation/lang.h"
#include "ui/foundation/render.h"

namespace {

constexpr float kFooterHeight = 72;
// Runs from each step change. Next keeps its place and its id from step to step, so without it the
// second half of a double click would skip a question.
constexpr uint64_t kInputGuardMs = 300;
// Counted from the moment the summary opens, and anew each time it is opened again.
constexpr uint64_t kApplyArmMs = 800;
// How many rows Draw() looks through to find out whether the focus is on a list.
constexpr int32_t kMaxFocusRows = 64;

TextStyle Style(float size, uint32_t weight, bool wrap, uint32_t valign = 0) {
    TextStyle s;
    s.size = size;
    s.weight = weight;
    s.wrap = wrap;
    s.valign = valign;
    return s;
}

// The step's title and subtitle, translated.
std::wstring Title(int32_t step) {
    // The order of the steps is that of their numbers, not of this switch; "Done" is reached
    // through the default.
    switch (step) {
        case kWizardWelcome: return Translate(L"Welcome to Brackmoor");
        case kWizardDrives: return Translate(L"Do you want to see and use network drives?");
        case kWizardDevices:
            return Translate(L"Should your computer talk to other devices on your home or office network?");
        case kWizardWindows: return Translate(L"Should Windows itself have internet access?");
        case kWizardBrowsers: return Translate(L"Which browsers do you use?");
        case kWizardApps: return Translate(L"Which other applications should have internet access?");
        case kWizardRemote:
            return Translate(L"Do you want to connect to this computer remotely from your home network?");
        case kWizardDownloads: return Translate(L"What may Brackmoor download by itself?");
        case kWizardUnknown: return Translate(L"When an unknown program tries to connect:");
        case kWizardSummary: return Translate(L"Check and apply");
        default: return Translate(L"Done");
    }
}

// Needs the answers because the two list steps word their text differently when the search found
// nothing and there is nothing to check.
std::wstring Subtitle(int32_t step, const SetupAnswers& a) {
    switch (step) {
        case kWizardWelcome:
            return Translate(L"Brackmoor blocks every connection that a program is not allowed to make. A few simple "
                             L"questions will set up the basics \u2014 you can change everything later.");
        case kWizardDrives: return Translate(L"For example drive Z:, a NAS or shared folders like \\\\server\\folder.");
        case kWizardDevices:
            return Translate(L"Other computers, printers, smart TVs, Chromecast, network speakers \u2014 never the "
                             L"internet.");
        case kWizardWindows:
            return Translate(L"For Windows updates, Microsoft Store, the Defender antivirus and keeping the clock "
                             L"right.");
        case kWizardBrowsers:
            return a.browsers.empty() ? Translate(L"We looked for the common browsers on your computer.")
                                      : Translate(L"We found these browsers on your computer. The checked ones will be "
                                                  L"able to connect to the internet.");
        case kWizardApps:
            return a.apps.empty() ? Translate(L"We looked for common programs on your computer.")
                                  : Translate(L"We found these programs on your computer. Check only the ones you use.");
        case kWizardRemote: return Translate(L"With Remote Desktop from another computer at home or in the office.");
        case kWizardDownloads:
            return Translate(L"Brackmoor itself connects to the internet only for what you turn on here. Nothing "
                             L"about you is sent.");
        case kWizardUnknown:
            return Translate(L"A program that is not on your list is always blocked. Choose whether Brackmoor should "
                             L"ask you.");
        case kWizardSummary: return Translate(L"Here is what will be set up. Everything else stays blocked.");
        default: return Translate(L"Brackmoor is set up and protecting your computer.");
    }
}

}  // namespace

// alive is a flag on the heap with shared ownership. Apply() hands a copy to its callback, which
// can then tell whether the wizard still exists without touching it.
SetupWizard::SetupWizard(uint64_t seedId, SetupAnswers&& answers)
    : seed(seedId), a(std::move(answers)), alive(std::make_shared<bool>(true)) {}

// Clears the flag rather than only dropping it: a callback still waiting for a reply holds its own
// share and reads false from it.
SetupWizard::~SetupWizard() { *alive = false; }

// The step is part of the id, so that the focus left on a choice of one step matches none on the
// next. Each step has room for 16: choice 2 of step 1 is 1000 + 16 + 2 = 1018, and step 2 begins
// at 1032.
uint64_t SetupWizard::ChoiceId(int32_t i) const {
    return CombineId(seed, 1000 + 16 * static_cast<uint64_t>(step) + static_cast<uint64_t>(i));
}

// As for the choices, but with 256 ids for each step: row 0 of step 1 is 5256, row 0 of step 2 is
// 5512. The id comes from the row's index, so it names a place in the list and not a program.
uint64_t SetupWizard::RowId(int32_t i) const {
    return CombineId(seed, 5000 + 256 * static_cast<uint64_t>(step) + static_cast<uint64_t>(i));
}

// Points into the answers, so callers can change the value through it; -1 there means not answered
// yet. Null marks a step without a single-choice question: HandleKeys() then tries the list, and
// Draw() leaves Next enabled.
int32_t* SetupWizard::Answer() {
    switch (step) {
        case kWizardDrives: return &a.drives;
        case kWizardDevices: return &a.devices;
        case kWizardWindows: return &a.windows;
        case kWizardRemote: return &a.remoteDesktop;
        case kWizardUnknown: return &a.unknownPrograms;
        default: return nullptr;
    }
}

std::vector<FoundApp>* SetupWizard::StepList() {
    if (step == kWizardBrowsers) return &a.browsers;
    if (step == kWizardApps) return &a.apps;
    return nullptr;
}

// A choice's place in the list is the value stored as the answer, so the order carries meaning:
// GoTo() and SummaryLines() test for these numbers. Moving an entry would silently change what an
// answer stands for. The number of entries is also the limit for the arrow keys.
std::vector<std::pair<std::wstring, std::wstring>> SetupWizard::Choices() const {
    // Kept as a key and translated where it is used, since two questions share it.
    const wchar_t* localSafe = TextKey(L"We will allow it \u2014 it is safe, it only works inside your local network.");
    switch (step) {
        case kWizardDrives:
            return {{Translate(L"Yes"),
                     Translate(L"Network drives and shared folders will work \u2014 only inside your local network.")},
                    {Translate(L"No"), Translate(L"Windows will not connect to network drives.")},
                    {Translate(L"I don't know"), Translate(localSafe)}};
        case kWizardDevices:
            return {{Translate(L"Yes"), Translate(L"Printers, smart TVs and other devices will work \u2014 only "
                                                  L"inside your local network.")},
                    {Translate(L"No"), Translate(L"Windows will not communicate with other devices on your network.")},
                    {Translate(L"I don't know"), Translate(localSafe)}};
        case kWizardWindows:
            return {{Translate(L"Only for updates and basic services (recommended)"),
                     Translate(L"Windows Update, Microsoft Store, Defender and the clock stay up to date.")},
                    {Translate(L"Yes, fully"), Translate(L"Every Windows service may connect anywhere on the internet.")},
                    {Translate(L"No"), Translate(L"Windows stays offline. Updates will not work.")}};
        // Here "No" comes first, so 0 means no and 1 means yes, the reverse of the two network
        // questions.
        case kWizardRemote:
            return {{Translate(L"No (recommended)"),
                     Translate(L"Other computers cannot connect to this one with Remote Desktop.")},
                    {Translate(L"Yes"),
                     Translate(L"Allow Remote Desktop from your local network only, never from the internet.")}};
        case kWizardUnknown:
            return {{Translate(L"Ask me (recommended)"),
                     Translate(L"A small window lets you allow or block it with one click.")},
                    {Translate(L"Block silently"),
                     Translate(L"No pop-ups. Blocked programs are listed in the activity log.")}};
        default: return {};
    }
}

// The single place where the step changes, from the first frame, Next, Back and a successful
// "Apply". Each of them gets the same reset of time, guard and focus.
void SetupWizard::GoTo(App& app, Ui& ui, int32_t next) {
    step = next;
    // The 800 ms of "Apply" count from here, so leaving the summary and coming back starts them
    // again.
    stepTick = ui.now;
    // Drops a press still being held. The primary button has the same id on each step, so a press
    // begun on the old one could otherwise finish on the new one.
    ui.activeId = 0;
    ui.inputGuardUntil = ui.now + kInputGuardMs;
    ui.repaint = true;
    if (step == kWizardSummary) {
        // Enter must not apply by accident.
        ui.focusId = 0;
        // The reason of an earlier failed attempt no longer applies once the summary is opened
        // again with answers that may have changed.
        error.clear();
    } else {
        // Id 1 is the primary button, so Enter leads through the steps without the mouse.
        ui.SetFocus(CombineId(seed, 1), false);
    }
    if (step == kWizardUnknown && !askWindowsTouched)
        a.askWindows = app.view.config.notify_system && a.drives == 1 && a.devices == 1;
}

// Turns one arrow key for each call into a new answer or a new focused row. Draw() calls it before
// any control is drawn, so the same pass already shows the result.
void SetupWizard::HandleKeys(Ui& ui) {
    int32_t delta = 0;
    // The key is taken before it is known whether the step has anything to move through; on a step
    // with neither question nor list it has no effect.
    if (ui.TakeKey(VK_DOWN, false))
        delta = 1;
    else if (ui.TakeKey(VK_UP, false))
        delta = -1;
    else
        return;

    if (int32_t* answer = Answer()) {
        const int32_t n = static_cast<int32_t>(Choices().size());
        bool focused = false;
        // Finds out whether the focus is on one of the cards. If so it moves along with the
        // answer; if it is on Next it stays there, so that Enter still goes on after the arrows.
        for (int32_t i = 0; i < n; ++i) focused = focused || ui.focusId == ChoiceId(i);
        *answer = *answer < 0 ? 0 : std::clamp(*answer + delta, 0, n - 1);
        if (focused) ui.SetFocus(ChoiceId(*answer), true);
        ui.repaint = true;
        return;
    }
    std::vector<FoundApp>* list = StepList();
    if (!list) return;
    // Holds the indices of the rows that can change. The arrows move through this list, so they
    // step over the others however many lie between.
    std::vector<int32_t> candidates;
    // Position within candidates, not a row index; -1 means that the focus is on none of them.
    int32_t at = -1;
    for (int32_t i = 0; i < static_cast<int32_t>(list->size()); ++i) {
        // State 1 rows cannot be changed here, so they are no stop for the focus.
        if ((*list)[static_cast<size_t>(i)].state == 1) continue;
        if (ui.focusId == RowId(i)) at = static_cast<int32_t>(candidates.size());
        candidates.push_back(i);
    }
    // Without this, last would be -1 and the lookup below would read outside the list.
    if (candidates.empty()) return;
    const int32_t last = static_cast<int32_t>(candidates.size()) - 1;
    // With rows 1 and 2 as candidates, Down from outside the list gives position 0 (row 1) and Up
    // gives position 1 (row 2). From position 1, Down is held at 1, so the focus does not wrap
    // round.
    const int32_t pos = at >= 0 ? std::clamp(at + delta, 0, last) : (delta > 0 ? 0 : last);
    ui.SetFocus(RowId(candidates[static_cast<size_t>(pos)]), true);
    revealFocus_ = true;
    ui.repaint = true;
}

// Puts the answers into words, in a fixed order. It reads the answers and not a built
// configuration, so a new answer needs its line here as well. The summary and "Done" share it.
std::vector<SummaryLine> SetupWizard::SummaryLines() const {
    std::vector<SummaryLine> out;
    auto add = [&](wchar_t glyph, int32_t kind, std::wstring text) { out.push_back({glyph, kind, std::move(text)}); };
    if (a.drives == 1)
        add(0xE733, 1, Translate(L"No network drives"));
    else
        add(0xE73E, 0, Translate(L"Network drives and shared folders (local network only)"));
    if (a.devices == 1)
        add(0xE733, 1, Translate(L"No communication with other devices on your network"));
    else
        add(0xE73E, 0, Translate(L"Printers, smart TVs and other devices (local network only)"));
    if (a.windows == 0) {
        // Joins the names with commas. The list may be empty, and then a separate sentence is used
        // so that the text never reads "only the services" with nothing after it.
        std::wstring names;
        for (const UpdateService& s : a.updateServices) {
            if (!names.empty()) names += L", ";
            names += s.display;
        }
        std::wstring text;
        if (a.defenderAllowed)
            text = names.empty()
                       ? std::wstring(Translate(L"Microsoft Defender updates (no Windows update service can be "
                                                L"allowed on its own here)"))
                       : TranslateFormat(L"Windows updates: only the services %s and Microsoft Defender (not all of "
                                         L"svchost)",
                                         names.c_str());
        else
            text = names.empty() ? std::wstring(Translate(L"No Windows update service can be allowed on its own here"))
                                 : TranslateFormat(L"Windows updates: only the services %s (not all of svchost)",
                                                   names.c_str());
        add(0xE73E, 0, text);
    } else if (a.windows == 1) {
        add(0xE7BA, 2, Translate(L"Windows services: full internet access"));
    } else {
        add(0xE733, 1, Translate(L"Windows without internet \u2014 no updates"));
    }
    // Left out when Windows is offline (2), where the line above already says that there are no
    // updates.
    if ((a.windows == 0 || a.windows == 1) && !a.defenderAllowed)
        add(0xE733, 1, Translate(L"Microsoft Defender blocked \u2014 no cloud protection or antivirus updates"));
    // Offline Windows gets neither of the two Store lines, whatever storeAllowed holds from an
    // earlier choice.
    if (a.windows != 2) {
        if (a.storeAllowed)
            add(0xE7BA, 2,
                Translate(L"Microsoft Store and Windows add-ons can be downloaded \u2014 other programs could use this "
                          L"too"));
        else
            add(0xE733, 1, Translate(L"No Microsoft Store and Windows add-on downloads"));
    }
    std::wstring browsers = JoinSelectedNames(a.browsers);
    // With nothing checked there is no line at all, rather than a heading without names.
    if (!browsers.empty()) add(0xE73E, 0, TranslateFormat(L"Browsers: %s", browsers.c_str()));
    std::wstring apps = JoinSelectedNames(a.apps);
    if (!apps.empty()) add(0xE73E, 0, TranslateFormat(L"Applications: %s", apps.c_str()));
    if (a.remoteDesktop == 1) add(0xE73E, 0, Translate(L"Remote Desktop from your local network"));
    // Blocking silently comes first: askWindows may still be true from the preset, but means
    // nothing when no question is asked.
    if (a.unknownPrograms == 1)
        add(0xEA8F, 3, Translate(L"Unknown programs are blocked silently"));
    else if (a.askWindows)
        add(0xEA8F, 3, Translate(L"Brackmoor will ask you about unknown programs, including Windows components"));
    else
        add(0xEA8F, 3, Translate(L"Brackmoor will ask you about unknown programs"));
    // Unlike the check for new versions below, this one is mentioned only when it is on.
    if (a.dropList) add(0xE733, 0, Translate(L"Known malicious networks are blocked (Spamhaus DROP, updated daily)"));
    if (a.updateCheck)
        add(0xE896, 0, Translate(L"Brackmoor checks for new versions once a day (installs only when you click)"));
    else
        add(0xE733, 1, Translate(L"No automatic check for new Brackmoor versions"));
    if (step != kWizardDone) add(0xE72E, 1, Translate(L"Everything else stays blocked."));
    return out;
}

// Sends the configuration and returns at once; the callback decides between "Done" and staying on
// the summary. The configuration is built here, at the click, so it matches the answers as they
// stand now.
void SetupWizard::Apply(App& app) {
    Config config = BuildConfig(app);
    // Set before the call: if the callback ran inside ApplyConfig(), setting it afterwards would
    // leave the wizard busy for good.
    busy = true;
    error.clear();
    // A copy of the pointer, not of the value, so that the callback sees the change made by the
    // destructor.
    std::shared_ptr<bool> token = alive;
    SetupWizard* self = this;
    App* owner = &app;
    app.ApplyConfig(config, L"", [self, token, owner](bool ok) {
        // Has to come first. self is a plain pointer, and after the wizard has gone each use of
        // it, even busy = false, would touch freed memory.
        if (!*token) return;
        // Cleared for both outcomes, so that after a failure the buttons work again and the person
        // can retry or go back.
        self->busy = false;
        if (ok) {
            // The setup counts as done only once the service has accepted the configuration; after
            // a failure nothing is recorded and the next start can offer the wizard again.
            MarkSetupDone();
            DWORD one = 1;
            // Written here and not when the setup is skipped, because only this path has shown the
            // person the question about downloads and had the answer accepted.
            RegSetKeyValueW(HKEY_CURRENT_USER, kSettingsKey, L"UpdatesNoticeShown", REG_DWORD, &one, sizeof(one));
            self->GoTo(*owner, owner->ui, kWizardDone);
        } else {
            // Copied into the wizard's own text, so later changes of the banner do not alter the
            // reason shown.
            self->error = std::wstring(Translate(L"Not saved: ")) + owner->view.bannerText;
            // The success path gets its repaint from GoTo(); here nothing else asks for one.
            owner->ui.repaint = true;
        }
    });
}

// Lays out, draws and handles input in a single pass from top to bottom. It also runs as a layout
// pass that paints nothing, so calls that paint directly are held back by draw, while measuring,
// scrolling and the controls run each time. An action may change step in the middle, and the code
// below it then sees the new one.
void SetupWizard::Draw(App& app, Ui& ui) {
    const Palette& p = *ui.palette;
    const bool draw = !ui.layoutPass && ui.renderer;
    const uint64_t primaryId = CombineId(seed, 1), backId = CombineId(seed, 2), closeId = CombineId(seed, 4),
                   skipId = CombineId(seed, 5);

    // Done here and not in the constructor, which has no Ui to take the time from or to set the
    // focus in.
    if (firstFrame) {
        firstFrame = false;
        // Each wizard gets the same seed, so an entry left by an earlier one could already be at
        // its end; writing it anew makes the card slide in again.
        ui.anims[CombineId(seed, 500)] = Anim{0, 0, 1, ui.now, 150};
        // Goes to the step it is already on, for the sake of the guard, the focus and the start
        // time.
        GoTo(app, ui, step);
    }

    // Enter on a choice, a row or the toggle moves on, rather than pressing it.
    bool enter = false;
    // While a configuration is being saved, the arrows and Enter must not change answers or steps
    // under it.
    if (!busy) {
        HandleKeys(ui);
        // The summary is left out so that Enter there reaches only the control that has the focus,
        // and "Apply" needs that focus.
        if (step < kWizardSummary) {
            bool onControl = ui.focusId != 0 && ui.focusId == CombineId(seed, 40);
            for (int32_t i = 0; i < 16 && !onControl; ++i) onControl = ui.focusId == ChoiceId(i);
            for (int32_t i = 0; i < kMaxFocusRows && !onControl; ++i) onControl = ui.focusId == RowId(i);
            // Takes the key before the body is drawn, so the focused control does not see it and
            // the answer stays as it is. The step change itself waits until the footer, where the
            // answer is checked.
            if (onControl && ui.focusId != 0) enter = ui.TakeKey(VK_RETURN, false);
        }
    }

    // The card.
    const float t = ui.Animate(CombineId(seed, 500), 1.0f, 150);
    const float W = ui.width, H = ui.height;
    // Full size where there is room, otherwise 16 px of margin on each side: a window 600 px wide
    // gives a card of 568.
    const float w = std::min(640.0f, W - 32), h = std::min(680.0f, H - 32);
    // Whole pixels keep the edges sharp. The card rises by 12 px as t goes from 0 to 1: in a
    // window 760 px high, y runs from 52 to 40.
    const float x = std::trunc((W - w) / 2), y = std::trunc((H - h) / 2 + (1 - t) * 12);
    const RectF card{x, y, w, h};
    const RectF footer{x, y + h - kFooterHeight, w, kFooterHeight};
    if (draw) {
        Renderer& r = *ui.renderer;
        D2D1_COLOR_F scrim = WithAlpha(p.scrim, t);
        if (scrim.a > 0.001f) r.FillRect(RectF{0, 0, W, H}, scrim);
        r.DrawShadow(card, 8, 24, 0.28f);
        r.FillRect(card, p.solidFill, 8);
        r.FillRect(footer, p.solidFillAlt, 8);
        // Covers the rounded upper corners of the footer's fill, so that only the lower ones
        // follow the card's shape.
        r.FillRect(RectF{x, footer.y, w, 10}, p.solidFillAlt, 0);
        r.DrawLine(p.divider, x, footer.y, x + w, footer.y, 1);
        D2D1_COLOR_F border = p.dark ? D2D1_COLOR_F{1, 1, 1, 0x33 / 255.0f} : D2D1_COLOR_F{0, 0, 0, 0x1F / 255.0f};
        r.StrokeRect(card, border, 8, 1);
    }

    // Header: the step and the progress dots.
    if (step <= kWizardSummary) {
        // The 10 counts the steps from the welcome to the summary and appears again in the loop
        // over the dots; adding a step means changing both. "Done" shows neither.
        std::wstring label = TranslateFormat(L"Step %d of %d", step + 1, 10);
        const float lw = MeasureText(label, 600, 13);
        if (draw) ui.renderer->DrawLabel(label, RectF{x + 28, y + 20, lw + 2, 18}, p.accentText, Style(13, 600, false, 1));
        float dx = x + 28 + lw + 16;
        for (int32_t i = 0; i < 10; ++i) {
            const float da = ui.Animate(CombineId(seed, 600 + static_cast<uint64_t>(i)), i == step ? 1.0f : 0.0f, 200);
            // The dot of the current step grows from 6 to 18 px while the previous one shrinks, so
            // the row keeps about the same length during the change.
            const float dw = 6 + 12 * da;
            if (draw) {
                D2D1_COLOR_F c;
                // Steps still ahead are grey. Those already passed keep the accent colour at 0.55,
                // and the current one rises to 0.55 + 0.45 = 1.
                if (i > step)
                    c = p.dark ? D2D1_COLOR_F{1, 1, 1, 0x33 / 255.0f} : D2D1_COLOR_F{0, 0, 0, 0x26 / 255.0f};
                else
                    c = WithAlpha(p.accent, 0.55f + 0.45f * da);
                ui.renderer->FillRect(RectF{dx, y + 29 - 3, dw, 6}, c, 3);
            }
            dx += dw + 6;
        }
    }

    // Close without changes.
    if (ui.IconButton(closeId, RectF{x + w - 48, y + 12, 36, 36}, 0xE711,
                      step == kWizardDone ? Translate(L"Close") : Translate(L"Close without changes"), !busy))
        closed = true;

    // Title and subtitle.
    const bool picture = step == kWizardWelcome || step == kWizardDone;
    const float top = y + 20 + (step == kWizardDone ? 16 : 38);
    const std::wstring title = Title(step), subtitle = Subtitle(step, a);
    // 56 is the 44 px picture and a 12 px gap. On "Done" the title sits at the height of the close
    // button, so 40 px more are taken off, and it ends 68 px before the card's edge while the
    // button begins at 48.
    float titleWidth = w - 56 - (picture ? 56 : 0) - (step == kWizardDone ? 40 : 0);
    // Weight, size and width have to match those used for drawing the title below, or the wrapped
    // text would not fit the space kept for it.
    const float th = MeasureTextHeight(title, 600, 22, titleWidth);
    const float sh = MeasureTextHeight(subtitle, 400, 14, w - 56);
    float subtitleY;
    if (picture) {
        // A title lower than the picture is centred on it: at a height of 30 it moves down by 7. A
        // taller one starts at the top, and the subtitle then goes below whichever of the two is
        // taller.
        const float ty = th < 44 ? top + (44 - th) / 2 : top;
        if (draw) {
            Renderer& r = *ui.renderer;
            if (step == kWizardWelcome) {
                r.DrawLogoMark(RectF{x + 28, top, 44, 44}, p.brand);
            } else {
                r.FillCircle(p.successBackground, x + 28 + 22, top + 22, 22);
                r.DrawGlyph(0xE73E, RectF{x + 28, top, 44, 44}, p.success, 22);
            }
            r.DrawLabel(title, RectF{x + 28 + 56, ty, titleWidth, th + 2}, p.textPrimary, Style(22, 600, true));
        }
        subtitleY = top + std::max(44.0f, th) + 10;
    } else {
        if (draw) ui.renderer->DrawLabel(title, RectF{x + 28, top, titleWidth, th + 2}, p.textPrimary, Style(22, 600, true));
        subtitleY = top + th + 8;
    }
    if (draw)
        ui.renderer->DrawLabel(subtitle, RectF{x + 28, subtitleY, w - 56, sh + 2}, p.textSecondary, Style(14, 400, true));

    // Body.
    const float bodyTop = subtitleY + sh + 18;
    // One id for each step, so that a long list scrolled down does not leave the next step
    // scrolled as well.
    const uint64_t scrollId = CombineId(seed, 100 + static_cast<uint64_t>(step));
    // In a very low window the header can reach the footer; the height then stops at 0 instead of
    // going negative.
    const RectF view{x, bodyTop, w, std::max(0.0f, footer.y - bodyTop)};
    const float offset = ui.BeginScroll(scrollId, view);
    // The height of the body is known only after it has been drawn, so EndScroll() receives it
    // afterwards, with 24 px added so that the last row can be scrolled clear of the footer.
    const float content = DrawStep(app, ui, x + 28, bodyTop + 4 - offset, w - 56);
    ui.EndScroll(scrollId, content + 24);

    // Footer.
    const float cy = footer.y + 36;
    const wchar_t* primaryText = step == kWizardWelcome   ? Translate(L"Start")
                                 : step == kWizardSummary ? Translate(L"Apply")
                                 : step == kWizardDone    ? Translate(L"Close")
                                                          : Translate(L"Next");
    // "Apply" gets 24 px more for its glyph. The right edge is fixed, so a wider button grows to
    // the left.
    const float pw = std::max(150.0f, MeasureText(primaryText, 400, 14) + 24 + (step == kWizardSummary ? 24 : 0) + 16);
    const RectF primary{x + w - 28 - pw, cy - 16, pw, 32};

    // Follows the right end of whatever stands on the left, to tell how much room the error text
    // has.
    float leftEnd = x + 28;
    if (step == kWizardWelcome) {
        const wchar_t* skip = Translate(L"Skip setup");
        if (ui.Link(skipId, skip, !busy, x + 28, cy)) {
            // Skipping counts as a finished setup, so the wizard does not open by itself again,
            // but no configuration is sent.
            MarkSetupDone();
            closed = true;
        }
        leftEnd = x + 28 + MeasureText(skip, 400, 14);
    } else if (step != kWizardDone) {
        const wchar_t* back = Translate(L"Back");
        const float bw = std::max(110.0f, ButtonWidth(back, 0xE72B, 14));
        // The welcome step is excluded above, so step - 1 is never below 0. The primary button
        // further down still has this pass's old label and width; the repaint asked for by GoTo()
        // corrects them.
        if (ui.Button(backId, RectF{x + 28, cy - 16, bw, 32}, back, 0, !busy, 0xE72B)) GoTo(app, ui, step - 1);
        leftEnd = x + 28 + bw;
    }
    if (!error.empty() && draw) {
        // Room between the left button and the primary one, with 16 px on either side. With both
        // buttons at their smallest on the full card it is 462 - 16 - 154 = 292 px; where they
        // meet it becomes 0.
        const float ex = leftEnd + 16, ew = std::max(0.0f, primary.x - 16 - ex);
        ui.renderer->DrawLabel(error, RectF{ex, footer.y + 6, ew, 60}, p.critical, Style(12, 400, true, 1));
    }
    if (busy) ui.Spinner(p.accent, primary.x - 22, cy, 8);

    if (step == kWizardSummary) {
        // Runs from 0 to 1 over 800 ms: at 799 it is still below 1, at 800 the button is armed.
        // The comparison comes before the subtraction because the times are unsigned, and an
        // earlier now would wrap to a huge number.
        const float progress =
            std::min(1.0f, static_cast<float>(ui.now > stepTick ? ui.now - stepTick : 0) / static_cast<float>(kApplyArmMs));
        // Keeps frames coming while time runs, as no input would otherwise cause the button to be
        // drawn as armed.
        if (progress < 1) ui.wantAnimation = true;
        if (ui.Button(primaryId, primary, primaryText, 1, !busy && app.CanChange(), 0xE73E, progress) && !busy)
            Apply(app);
    } else if (step == kWizardDone) {
        if (ui.Button(primaryId, primary, primaryText, 1, true)) closed = true;
    } else {
        int32_t* answer = Answer();
        // A question without an answer (-1) holds Next back; steps without a question are always
        // ready unless a save is running.
        const bool ready = !busy && (!answer || *answer >= 0);
        // The button is asked first, so it is drawn even in the pass where Enter was taken from a
        // choice. ready is tested again because that Enter does not go through the button and must
        // not pass an unanswered question.
        if ((ui.Button(primaryId, primary, primaryText, 1, ready) || enter) && ready) GoTo(app, ui, step + 1);
    }

    // Comes last, so the controls above have had their chance at the key. It only marks the wizard
    // as closed and writes nothing; during a save it is not taken.
    if (!busy && ui.TakeKey(VK_ESCAPE, false)) closed = true;
}

std::unique_ptr<Dialog> MakeSetupWizard(App&, SetupAnswers&& answers) {
    // A fixed name gives the same ids at each opening, which is why the first frame has to reset
    // what an earlier wizard left behind in the Ui.
    return std::make_unique<SetupWizard>(Ui::Id("dlg.wizard"), std::move(answers));
}
