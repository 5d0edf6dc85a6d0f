// The main window's frame: the background, the sidebar with its entries and
// the protection status card, the content panel, the current page, the
// Activity log's header, the banner at the bottom and the open dialog above
// everything, whose presence holds the mouse and the focus keys from what
// is drawn before it.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cwchar>
#include <string>
#include <string_view>
#include <vector>

#include "ui/app/app.h"
#include "ui/app/config_requests.h"
#include "ui/app/page_kit.h"
#include "ui/app/status.h"
#include "ui/app/temporary.h"
#include "ui/foundation/app_rules.h"
#include "ui/foundation/lang.h"
#include "ui/foundation/rule_helpers.h"
#include "ui/app/module_catalog.h"
#include "ui/pages/activity.h"
#include "ui/pages/applications.h"
#include "ui/pages/marketplace.h"
#include "ui/pages/overview.h"
#include "ui/pages/rules.h"
#include "ui/pages/settings.h"

namespace {

constexpr float kWideNav = 280;
constexpr float kCompactNav = 60;
// Between the page's end and a banner below it.
constexpr float kBannerGap = 12;
constexpr float kWideFrom = 1060;  // window widths from here on get the wide sidebar
constexpr float kCompactBelow = 200;
constexpr const wchar_t* kStoreRule = L"Windows downloads for the signed-in user";

TextStyle Style(float size, uint32_t weight, uint32_t halign = 0, uint32_t valign = 1, bool wrap = false) {
    TextStyle s;
    s.size = size;
    s.weight = weight;
    s.halign = halign;
    s.valign = valign;
    s.wrap = wrap;
    return s;
}

// One entry of the sidebar, made anew each frame. The texts point into the
// translation tables or the module catalogue, which outlive the frame.
struct NavItem {
    uint32_t page = 0;
    wchar_t glyph = 0;
    std::wstring_view label;
    std::wstring_view moduleId;  // empty except for module pages
    int32_t badge = 0;           // 0: no badge
};

using pages::KeptText;
using pages::KeyOf;

}  // namespace

void App::Draw() {
    const Palette& p = *palette;
    const float W = ui.width, H = ui.height;
    if (!ui.layoutPass && renderer.target)
        renderer.target->Clear(p.backdrop ? D2D1_COLOR_F{0, 0, 0, 0} : p.windowBackground);

    // A new id starts at its target, so the first frame does not animate.
    const float nav = ui.Animate(Ui::Id("nav.width"), W < kWideFrom ? kCompactNav : kWideNav, 180);
    ui.blocked = dialog != nullptr;
    DrawNav(RectF{0, 0, nav, H});

    if (!ui.layoutPass) {
        // It reaches past the right and bottom edges: only its top-left corner is round.
        RectF panel{nav, 0, W - nav + 16, H + 16};
        renderer.FillRect(panel, p.layerFill, 8);
        renderer.StrokeRect(panel, p.layerStroke, 8, 1);
    }
    const float margin = W < kWideFrom ? 28.0f : 40.0f;
    const float contentWidth = W - nav - 2 * margin;
    // The banner stands at the bottom of the window: while it shows, the
    // page ends above it, so that it hides nothing of the page (what was
    // under it is reached by scrolling).
    const float bannerWidth = std::min(720.0f, contentWidth);
    const float bannerHeight =
        view.bannerVisible ? InfoBarHeight(view.bannerTitle, view.bannerText, true, bannerWidth) : 0.0f;
    const float pageHeight = view.bannerVisible ? std::max(H - bannerHeight - 24 - kBannerGap, 0.0f) : H;
    const RectF content{nav + margin, 0, contentWidth, pageHeight};
    ui.height = pageHeight;

    // The pages are drawn by their own functions; until a page exists its
    // area shows the page's title alone.
    switch (page) {
    case kPageOverview:
        pages::Overview(*this, ui, content);
        break;
    case kPageApplications:
        pages::Apps(*this, ui, content);
        break;
    case kPageRules:
        pages::Rules(*this, ui, content);
        break;
    case kPageActivity:
        DrawActivityHeader(content);
        break;
    case kPageMarket:
        pages::Market(*this, ui, content);
        break;
    case kPageModule:
        pages::ModulePage(*this, ui, content);
        break;
    case kPageSettings:
        pages::Settings(*this, ui, content);
        break;
    default:
        break;
    }
    ui.height = H;

    if (view.bannerVisible) {
        // One value for the process: a banner with a new time slides in anew.
        static uint64_t seenBannerTime = 0;
        const uint64_t slideId = Ui::Id("banner.slide");
        if (view.bannerTime != seenBannerTime) {
            seenBannerTime = view.bannerTime;
            ui.anims[slideId] = Anim{0, 0, 1, ui.now, 180};
        }
        const float t = ui.Animate(slideId, 1, 180);
        // Measured again: the page may have shown this banner in this frame.
        const float width = bannerWidth;
        const float height = InfoBarHeight(view.bannerTitle, view.bannerText, true, width);
        const RectF bar{std::floor(content.x + (content.w - width) / 2), std::floor(H - height - 24 + (1 - t) * 24),
                        width, height};
        if (!ui.layoutPass) {
            renderer.DrawShadow(bar, 6, 14, 0.22f * t);
            renderer.FillRect(bar, p.solidFill, 6);
        }
        if (ui.InfoBar(Ui::Id("banner"), bar, static_cast<int>(view.bannerKind), view.bannerTitle, view.bannerText,
                       true))
            view.bannerVisible = false;
    }

    if (dialog) {
        ui.blocked = false;
        dialog->Draw(*this, ui);
        if (dialog->closed) {
            // The dialog may still be on the stack of this very frame: it is
            // deleted after the frame.
            std::shared_ptr<Dialog> closing(dialog.release());
            Defer([closing]() mutable { closing.reset(); });
            ui.focusId = 0;
            ui.repaint = true;
        }
    }
}

void App::DrawActivityHeader(const RectF& content) {
    const Palette& p = *palette;
    const float T = pages::PageTitle(*this, ui, content, Translate(L"Activity log"));

    const bool allowedView = logView.tab == 1;
    const wchar_t* clearText = Translate(L"Clear log\u2026");
    const float clearWidth = ButtonWidth(clearText, 0xE74D, 14);
    const bool connected = view.connState == kConnConnected;
    const bool canClear = allowedView ? connected && view.haveConfig && !allowed.empty() : connected && !view.log.empty();
    // The list shown is cleared after its question, which opens once this
    // frame is done.
    if (ui.Button(Ui::Id("log.clear"), RectF{content.x + content.w - clearWidth, 32, clearWidth, 32}, clearText, 0,
                  canClear, 0xE74D))
        Defer([this, allowedView] { allowedView ? ClearAllowed() : ClearLog(); });

    const float Y = pages::ServiceNotice(*this, ui, true, content.x, T - 8, content.w);

    // The segmented control takes its labels as a list: kept, and made
    // again when the language changes.
    static std::vector<std::wstring> labels;
    static int32_t labelsLanguage = -1;
    if (labelsLanguage != CurrentLanguage || labels.size() != 2) {
        labelsLanguage = CurrentLanguage;
        labels = {TranslateId(L"log.mode.blocked", L"Blocked"), TranslateId(L"log.mode.allowed", L"Allowed")};
    }
    const float labelsWidth = std::max(MeasureText(labels[0], 600, 14), MeasureText(labels[1], 600, 14));
    const float switchWidth = 2 * std::max(132.0f, labelsWidth + 48);
    const int chosen = ui.Segmented(Ui::Id("log.mode"), RectF{content.x, Y, switchWidth, 32}, labels,
                                    static_cast<int>(logView.tab), true);
    if (chosen >= 0) {
        logView.tab = static_cast<uint32_t>(chosen);
        if (chosen == 1) RequestAllowed();
    }

    if (!ui.layoutPass && logView.tab == 1 && view.haveConfig) {
        const Config& config = view.config;
        // 0 no caption, 1 only the store's exception is recorded, 2 all
        // allowed applications, 3 the selected ones.
        int mode = 0;
        if (config.log_allowed)
            mode = config.log_allowed_apps.empty() ? 2 : 3;
        else if (::IsRuleEnabled(config, kStoreRule))
            mode = 1;
        if (mode != 0) {
            static KeptText caption;
            const size_t selected = config.log_allowed_apps.size();
            const std::wstring& text =
                caption.Get(KeyOf(static_cast<int64_t>(mode) << 32 | static_cast<int64_t>(selected & 0xFFFFFFFF)),
                            [&] {
                                std::wstring first;
                                if (mode == 1)
                                    first = TranslateFormat(L"Only what passes through \"%s\"",
                                                            SpecialAppName(kStoreRule).c_str());
                                else if (mode == 2)
                                    first = Translate(L"All allowed applications");
                                else
                                    first = TranslatePlural(static_cast<uint32_t>(selected),
                                                            L"%d selected application", L"%d selected applications");
                                return first + L"  \u00B7  " + Translate(L"kept only in memory, cleared on restart");
                            });
            const float x = content.x + switchWidth + 16;
            renderer.DrawGlyph(0xE946, RectF{x, Y, 14, 32}, p.textTertiary, 12);
            // Two lines fit beside the switch: a long caption (a long name
            // of the exception, a longer language) wraps instead of losing
            // its end.
            renderer.DrawLabel(text, RectF{x + 20, Y, content.x + content.w - (x + 20), 32}, p.textTertiary,
                               Style(12, 400, 0, 1, true));
        }
    }
    if (logView.tab == 1)
        pages::AllowedLog(*this, ui, content, Y + 48);
    else
        pages::BlockedLog(*this, ui, content, Y + 48);
}

void App::DrawNav(const RectF& rect) {
    const Palette& p = *palette;
    const float navWidth = rect.w;
    const bool compact = navWidth < kCompactBelow;
    const float bottom = rect.y + rect.h;

    if (!ui.layoutPass) {
        renderer.DrawLogoMark(RectF{compact ? rect.x + navWidth / 2 - 12 : 22.0f, 19, 24, 26}, p.brand);
        if (!compact) renderer.DrawWordmark(RectF{56, 25, 0, 14}, p.textPrimary);
    }

    // Kept between frames only for its room.
    static std::vector<NavItem> items;
    items.clear();
    items.push_back(NavItem{kPageOverview, 0xE80F, Translate(L"Overview"), {}, 0});
    items.push_back(NavItem{kPageApplications, 0xECA5, Translate(L"Applications"), {}, 0});
    items.push_back(NavItem{kPageRules, 0xE762, Translate(L"Rules"), {}, 0});
    items.push_back(NavItem{kPageActivity, 0xE81C, Translate(L"Activity log"), {}, 0});
    items.push_back(NavItem{kPageMarket, 0xE719, Translate(L"Module marketplace"), {}, 0});
    // The installed modules that are on, each with its page.
    for (const CatalogItem& module : ModuleCatalog()) {
        if (!IsModuleInstalled(*this, module.id) || !IsModuleEnabled(*this, module.id)) continue;
        int32_t badge = 0;
        if (module.id == std::wstring_view(kChatModuleId))
            for (const auto& [code, count] : chat.unread) badge += count;
        items.push_back(NavItem{kPageModule, module.glyph, Translate(module.name), module.id, badge});
    }
    // A module page whose module went away or was turned off gives way to the
    // marketplace; not while the list is being fetched again, which a module
    // just turned on (its page shown at once) is not yet on.
    if (page == kPageModule && modules.loaded && !modules.busy &&
        (!IsModuleInstalled(*this, modulePage) || !IsModuleEnabled(*this, modulePage)))
        SetPage(kPageMarket);
    items.push_back(NavItem{kPageSettings, 0xE713, Translate(L"Settings"), {}, 0});

    // The status card sits above the last entry; the entries above it
    // shrink evenly when they would reach it, but never below 30.
    const float cardHeight = compact ? 40.0f : 64.0f;
    const float cardTop = bottom - 8 - 40 - 12 - cardHeight;
    const size_t n = items.size();
    float h = 40;
    const float excess = 68 + static_cast<float>(n - 1) * 44 + 17 - (cardTop - 8);
    if (excess > 0) h = std::max(30.0f, 40 - excess / static_cast<float>(n - 1));

    float y = 68;
    bool anySelected = false;
    float selectedY = 0;
    for (size_t i = 0; i < n; ++i) {
        const NavItem& item = items[i];
        float top;
        if (i + 1 == n) {
            top = bottom - 8 - h;
        } else {
            if (i == 4) {
                if (!ui.layoutPass) renderer.DrawLine(p.divider, 18, y + 6, navWidth - 18, y + 6, 1);
                y += 17;
            }
            top = y;
            y += h + 4;
        }
        const RectF entry{6, top, navWidth - 12, h};
        const bool selected = item.page == page && (item.page != kPageModule || item.moduleId == modulePage);
        if (selected) {
            anySelected = true;
            selectedY = top;
        }

        const uint64_t id = item.moduleId.empty() ? Ui::Id("nav", item.page + 1)
                                                  : CombineId(Ui::Id("nav.module"), Fnv1aUtf16(item.moduleId));
        const Interaction in = ui.Interact(id, entry, true, true);
        const float hover = ui.Animate(CombineId(id, 1), in.hot ? 1.0f : 0.0f, 120);

        if (!ui.layoutPass) {
            D2D1_COLOR_F fill;
            if (selected)
                fill = in.hot ? p.controlFillHover : p.subtleFillHover;
            else if (in.held)
                fill = p.subtleFillPressed;
            else
                fill = WithAlpha(p.subtleFillHover, hover);
            if (fill.a > 0.001f) renderer.FillRect(entry, fill, 6);

            const RectF glyphBox =
                compact ? RectF{entry.x + (entry.w - 20) / 2, entry.y, 20, entry.h} : RectF{20, entry.y, 20, entry.h};
            if (IconFontFound) {
                renderer.DrawGlyph(item.glyph, glyphBox, p.textPrimary, 16);
            } else if (compact) {
                // Without an icon font the rail names each entry by the
                // first two letters of its label (its tooltip says it whole).
                renderer.DrawLabel(item.label.substr(0, 2), entry, p.textPrimary, Style(13, 600, 1));
            }

            if (compact) {
                if (item.badge != 0) renderer.FillCircle(p.accent, entry.CenterX() + 9, entry.y + 9, 4);
            } else {
                float badgeWidth = 0;
                wchar_t number[16] = {};
                if (item.badge != 0) {
                    std::swprintf(number, 16, L"%d", static_cast<int>(item.badge));
                    badgeWidth = std::ceil(MeasureText(number, 600, 12) + 20);
                }
                const float labelWidth = entry.w - 52 - (item.badge != 0 ? badgeWidth + 8 : 0.0f);
                renderer.DrawLabel(item.label, RectF{52, entry.y, labelWidth, h - 1}, p.textPrimary,
                                   Style(14, selected ? 600 : 400));
                if (item.badge != 0) {
                    const RectF pill{entry.x + entry.w - 10 - badgeWidth, entry.CenterY() - 11, badgeWidth, 22};
                    renderer.FillRect(pill, p.accent, 11);
                    renderer.DrawLabel(number, RectF{pill.x + 10, pill.y, badgeWidth - 18, 21}, p.textOnAccent,
                                       Style(12, 600));
                }
            }
        }
        if (in.focused && in.ring) ui.FocusRing(entry, 6);
        if (compact && in.hot && !item.label.empty()) ui.Tooltip(id, entry, item.label);
        // Nothing happens for the page already shown.
        if (in.clicked) {
            if (item.moduleId.empty())
                SetPage(item.page);
            else
                OpenModulePage(*this, item.moduleId);
        }
    }

    DrawStatusCard(RectF{6, cardTop, navWidth - 12, cardHeight});

    if (anySelected) {
        const float indicator = ui.Animate(Ui::Id("nav.indicator"), selectedY, 220);
        if (!ui.layoutPass && p.accent.a > 0.001f)
            renderer.FillRect(RectF{7, indicator + h / 2 - 9, 3, 18}, p.accent, 1.5f);
    }
}

void App::DrawStatusCard(const RectF& card) {
    if (ui.layoutPass) return;
    const Palette& p = *palette;
    const StatusTold status = StatusOf(view);
    std::wstring_view subtitle = status.line;
    const wchar_t* title = status.title;
    if (status.standing == Standing::Protected) {
        // What protects: the programs allowed, as the overview counts them.
        int32_t allowed = 0;
        for (const AppEntry& e : view.config.apps)
            if (e.action && !IsTemporaryExpired(e)) ++allowed;
        static KeptText count;
        subtitle = count.Get(KeyOf(allowed), [allowed] {
            return TranslatePlural(static_cast<uint32_t>(allowed), L"%d application allowed",
                                   L"%d applications allowed");
        });
    } else if (status.standing == Standing::Emergency) {
        // The card is narrow: the state's short name.
        title = Translate(L"Emergency mode");
    }
    D2D1_COLOR_F dot = p.textTertiary;
    switch (status.tone) {
    case Tone::Good:
        dot = p.success;
        break;
    case Tone::Bad:
        dot = p.critical;
        break;
    case Tone::Warning:
        dot = p.caution;
        break;
    case Tone::Quiet:
        break;
    }

    if (card.w < 120) {
        renderer.FillCircle(dot, card.CenterX(), card.CenterY(), 5);
        return;
    }
    renderer.FillRect(card, p.cardFill, 6);
    renderer.StrokeRect(card, p.cardStroke, 6, 1);
    const float cx = card.x + 20, cy = card.y + 22;
    renderer.FillCircle(dot, cx, cy, 5);
    renderer.StrokeCircle(WithAlpha(dot, 0.35f), cx, cy, 8, 2);
    renderer.DrawLabel(title, RectF{card.x + 38, card.y + 10, card.w - 46, 24}, p.textPrimary, Style(14, 600));
    if (!subtitle.empty())
        renderer.DrawLabel(subtitle, RectF{card.x + 38, card.y + 32, card.w - 46, 20}, p.textSecondary,
                           Style(12, 400));
}
