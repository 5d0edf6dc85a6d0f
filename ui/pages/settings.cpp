/*
 * Lays out, draws and handles the Settings page in one go: Settings makes a short-lived
 * SettingsPage, whose constructor copies the state that the rows need and whose Run goes through
 * the sections from top to bottom. Each section draws at y_ and moves it down by its own height,
 * so the order of the calls is the order on screen. Drawing is skipped in the layout pass, while
 * controls and scrolling run in both. What must outlive a pass is kept elsewhere: the scroll
 * position in the Ui, the request to show the privacy section in App, the start of its outline
 * here.
 */
#include "ui/pages/settings.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <string>
#include <tuple>

#include "shared/paths.h"
#include "ui/app/app.h"
#include "ui/app/config_requests.h"
#include "ui/app/page_kit.h"
#include "ui/app/program_version.h"
#include "ui/foundation/lang.h"
#include "ui/foundation/render.h"
#include "ui/foundation/ui.h"
#include "ui/pages/settings_page.h"

namespace {

TextStyle Style(float size, uint32_t weight, bool wrap, uint32_t valign = 1) {
    TextStyle s;
    s.size = size;
    s.weight = weight;
    s.valign = valign;
    s.wrap = wrap;
    return s;
}

// When the outline around "Privacy and logging" started (the Ui clock, ms);
// 0 for none.
uint64_t highlightStart = 0;

// The sections in settings_app.cpp add the same 30 as a plain number, so a change here alone moves
// only the About card.
constexpr float kHeadingStep = 30;

}  // namespace

namespace pages {

// The text column ends 16 short of the control: with w 800 and cw 110 the text runs from x + 60 to
// x + 654 and the control starts at x + 670. Glyph, text and control are centred on h alone, so
// the strip added by `below` stays free.
float SettingRow(Ui& ui, wchar_t glyph, std::wstring_view title, std::wstring_view description,
                 const std::function<void(const RectF&)>& control, float x, float y, float w, float cw,
                 float below) {
    assert(control);
    const float tw = w - 60 - cw - 36;
    // The 2 is the gap between title and description. A description 32 high gives dh 34 and h 94:
    // the title starts at y + 20, the description at y + 42, and 20 stay free beneath it.
    const float dh = description.empty() ? 0 : MeasureTextHeight(description, 400, 12, std::max(tw, 1.0f)) + 2;
    const float h = std::max(70.0f, dh + 60);
    if (!ui.layoutPass && ui.renderer && ui.palette) {
        Renderer& r = *ui.renderer;
        const Palette& p = *ui.palette;
        const RectF card{x, y, w, h + below};
        r.FillRect(card, p.cardFill, 8);
        r.StrokeRect(card, p.cardStroke, 8, 1);
        r.DrawGlyph(glyph, RectF{x + 20, y + h / 2 - 10, 20, 20}, p.textPrimary, 18);
        const float t = y + h / 2 - (dh + 20) / 2;
        r.DrawLabel(title, RectF{x + 60, t, tw, 20}, p.textPrimary, Style(14, 400, false));
        if (dh > 0) r.DrawLabel(description, RectF{x + 60, t + 22, tw, dh}, p.textSecondary, Style(12, 400, true, 0));
    }
    control(RectF{x + w - 20 - cw, y, cw, h});
    return h + below;
}

void SectionHeading(Ui& ui, std::wstring_view text, float x, float y) {
    if (ui.layoutPass || !ui.renderer || !ui.palette) return;
    ui.renderer->DrawLabel(text, RectF{x, y, 600, 20}, ui.palette->textPrimary, Style(14, 600, false));
}

// The label shows the `value` passed in, not the click, so it changes only when the caller passes
// the new state.
bool SettingToggle(Ui& ui, uint64_t id, const RectF& r, bool value, bool enabled) {
    const bool toggled = ui.Toggle(id, RectF{r.x + r.w - 40, r.y + r.h / 2 - 10, 40, 20}, value, enabled);
    if (!ui.layoutPass && ui.renderer && ui.palette) {
        TextStyle s = Style(14, 400, false);
        s.halign = 2;
        ui.renderer->DrawLabel(Translate(value ? L"On" : L"Off"), RectF{r.x, r.y, r.w - 52, r.h},
                               enabled ? ui.palette->textPrimary : ui.palette->textDisabled, s);
    }
    return toggled;
}

void Settings(App& app, Ui& ui, const RectF& content) {
    SettingsPage page(app, ui, content.x, content.w);
    page.Run();
}

SettingsPage::SettingsPage(App& app, Ui& ui, float x, float w)
    : app_(app),
      ui_(ui),
      p_(*ui.palette),
      draw_(!ui.layoutPass && ui.renderer && ui.palette),
      x_(x),
      w_(w),
      canChange_(app.CanChange()),
      connectedWithConfig_(app.view.connState == kConnConnected && app.view.haveConfig) {
    lan_ = app.IsWindowsLanAllowed();
    // The first rule of exactly that name counts; none is off.
    auto preset = [&](const wchar_t* name) {
        for (const Rule& r : app.view.config.rules)
            if (r.name == name) return r.enabled;
        return false;
    };
    // The names are compared untranslated. A rule that was renamed or deleted reads as off, just
    // like a disabled one.
    downloads_ = preset(L"Windows downloads for the signed-in user");
    vpn_ = preset(L"Built-in Windows VPN - IKEv2 and IPsec");
    certs_ = preset(L"Certificate revocation checks (lsass)");
    // The backup buttons share the width of the widest label in the current language, so that they
    // line up: a label of 61.3 asks for 86.
    for (const wchar_t* text : {L"Export\u2026", L"Import\u2026", L"Choose a backup\u2026"})
        backupWidth_ = std::max(backupWidth_, std::ceil(MeasureText(Translate(text), 400, 14) + 24));
}

void SettingsPage::Run() {
    PageTitle(app_, ui_, RectF{x_, 0, w_, ui_.height}, Translate(L"Settings"));
    const uint64_t scrollId = Ui::Id("settings.scroll", 0);
    const float offset = ui_.BeginScroll(scrollId, RectF{x_ - 16, scrollTop_, w_ + 32, ui_.height - scrollTop_});
    y_ = kPageHeaderHeight - offset;
    y_ = ServiceNotice(app_, ui_, true, x_, y_, w_);
    if (app_.view.ConfigUnreadable()) {
        // Running, but its configuration did not read: said as such, and the
        // rows show the last copy (or the defaults) disabled.
        const std::wstring title = ConfigUnreadableTitle();
        const std::wstring text = ConfigUnreadableText() + L"\n" + app_.view.configError;
        const float height = InfoBarHeight(title, text, false, w_);
        ui_.InfoBar(Ui::Id("set.unreadable"), RectF{x_, y_, w_, height}, kBannerError, title, text, false);
        y_ += height + 12;
    }
    // Ahead of the sections, so that once the job has ended the Help section of this same pass
    // finds no job and enables its button.
    PollDiagnostics();

    ProtectionSections();
    BlocklistSection();
    PrivacySection();
    ApplicationSection();
    BackupSection();
    UpdatesSection();
    HelpSection();
    About();
    // Adding the offset back keeps the content length independent of scrolling: a column that ends
    // at 900 unscrolled ends at 800 when scrolled by 100, and both give 852.
    ui_.EndScroll(scrollId, y_ + 32 + offset - 80);
}

void SettingsPage::About() {
    SectionHeading(ui_, Translate(L"About"), x_, y_);
    y_ += kHeadingStep;
    const wchar_t* about = Translate(
        L"A strict whitelist firewall: only the applications you allow can use the network. Closing this window or "
        L"exiting the app does not stop protection \u2014 the Brackmoor service keeps filtering in the background.");
    const float h = MeasureTextHeight(about, 400, 14, w_ - 100);
    const float y = y_;
    const ServiceView& v = app_.view;
    if (draw_) {
        Renderer& r = *ui_.renderer;
        const RectF card{x_, y, w_, h + 150};
        r.FillRect(card, p_.cardFill, 8);
        r.StrokeRect(card, p_.cardStroke, 8, 1);
        r.DrawLogoMark(RectF{x_ + 24, y + 24, 48, 48}, p_.brand);
        r.DrawLabel(L"Brackmoor", RectF{x_ + 92, y + 22, w_ - 100, 30}, p_.textPrimary, Style(20, 600, false));
        // The key holds each service value the text uses; the program's own version and build are
        // constants. A further value used in the lambda must join the key, or the line goes stale.
        static CachedText<std::tuple<bool, std::wstring, std::wstring>> cache;
        const std::wstring& line = cache.Get(
            CurrentLanguage, std::tie(v.statusKnown, v.status.build, v.status.version), [&] {
                std::wstring text = TranslateFormat(L"Version %s", kUiVersion) + L" \u00b7 " +
                                    TranslateFormat(L"build %s", kUiBuild);
                if (v.statusKnown && !v.status.build.empty() && v.status.build != kUiBuild)
                    text += L" \u00b7 " + TranslateFormat(L"service: build %s", v.status.build.c_str());
                if (v.statusKnown && !v.status.version.empty())
                    text += L"  \u00b7  " + TranslateFormat(L"Service %s", v.status.version.c_str());
                text += L"  \u00b7  ";
                text += Translate(L"Made by KORVELLAN s. r. o.");
                return text;
            });
        r.DrawLabel(line, RectF{x_ + 92, y + 52, w_ - 100, 20}, p_.textSecondary, Style(13, 400, false));
        r.DrawLabel(about, RectF{x_ + 92, y + 86, w_ - 100, h + 2}, p_.textPrimary, Style(14, 400, true, 0));
    }
    const wchar_t* link = Translate(L"Open data folder");
    const float linkCentre = y + 86 + h + 22;
    if (ui_.Link(Ui::Id("set.data"), link, true, x_ + 92, linkCentre)) app_.OpenDataFolder();
    if (draw_) {
        const float lw = MeasureText(link, 400, 14);
        static const std::wstring folder = DataDir();
        ui_.renderer->DrawLabel(folder, RectF{x_ + 92 + lw + 12, linkCentre - 10, w_ - 92 - lw - 24, 20},
                                p_.textTertiary, Style(12, 400, false));
    }
    y_ += h + 150;
}

void SettingsPage::Highlight(float top, float height) {
    const uint64_t scrollId = Ui::Id("settings.scroll", 0);
    if (app_.settingsFocus && draw_) {
        auto found = ui_.scrolls.find(scrollId);
        if (found != ui_.scrolls.end() && found->second.content > 0) {
            app_.settingsFocus = false;
            // `top` is a position on screen, so the current offset is added to get one in the
            // content. The 38 left above the rows keeps the 30 of the heading in view.
            found->second.target = top - scrollTop_ + found->second.offset - 38;
            // At least 1, because 0 means that no outline is running.
            highlightStart = std::max<uint64_t>(ui_.now, 1);
        }
        ui_.wantAnimation = true;
    }
    if (highlightStart == 0) return;
    // The clock may read 0 while the start was raised to 1; the unsigned difference would then
    // wrap round and end the outline at once.
    const uint64_t elapsed = ui_.now >= highlightStart ? ui_.now - highlightStart : 0;
    if (elapsed >= kSettingsHighlightMs) {
        highlightStart = 0;
        return;
    }
    const float alpha = 1.0f - static_cast<float>(elapsed) / static_cast<float>(kSettingsHighlightMs);
    if (draw_)
        ui_.renderer->StrokeRect(RectF{x_ - 3, top - 3, w_ + 6, height + 6}, WithAlpha(p_.accent, alpha), 10, 2);
    ui_.wantAnimation = true;
}

}  // namespace pages
