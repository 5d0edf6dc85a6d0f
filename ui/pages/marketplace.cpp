/*
 * Draws the module marketplace as a scrolling grid of cards, the detail view of one entry and the
 * page of a single module. Market hands over to Detail while app.marketDetail names a catalog
 * entry, and ModulePage hands over to Chat for the chat module. The page functions run for layout
 * passes as well as drawing passes: controls and measurements are called in both, while direct
 * renderer calls wait for a drawing pass with a renderer. Actions supplies the install, open,
 * uninstall and on/off controls to all three views. Changes to modules or to the shown view go
 * through app.Defer, so a frame finishes with the state it began with.
 */
#include "ui/pages/marketplace.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "platform/win.h"
#include "ui/app/app.h"
#include "ui/app/page_kit.h"
#include "ui/app/publisher.h"
#include "ui/foundation/lang.h"
#include "ui/foundation/render.h"
#include "ui/pages/chat.h"

namespace {

constexpr const wchar_t* kPublisher = L"KORVELLAN s. r. o.";

// The positional order is halign, valign, wrap, so wrapped body texts pass 0, 0, true. The
// overview page has a helper of the same name with another order; calls can't be copied between
// the two unchanged.
TextStyle Style(float size, uint32_t weight, uint32_t halign = 0, uint32_t valign = 1, bool wrap = false) {
    TextStyle s;
    s.size = size;
    s.weight = weight;
    s.halign = halign;
    s.valign = valign;
    s.wrap = wrap;
    return s;
}

// Forces the top byte to full alpha, whatever it held: 0x00336699 becomes 0xFF336699.
D2D1_COLOR_F Opaque(uint32_t rgb) { return ColorFromArgb(0xFF000000u | rgb); }

// Returns from the detail view to the grid. The focus is dropped because the focused control may
// belong to the view that goes away, and the window is invalidated here since this runs deferred,
// outside the code that draws the page.
void ClearSelection(App& app) {
    app.marketDetail.clear();
    app.ui.focusId = 0;
    app.page = kPageMarket;
    if (app.view.connState == kConnConnected) app.RequestModules();
    if (app.hwnd) InvalidateRect(app.hwnd, nullptr, FALSE);
}

// A bulleted row; returns its height.
float Bullet(Ui& ui, std::wstring_view text, float x, float y, float width, bool draw) {
    // Measured at the width the label is drawn with, 20 less than the row because the bullet takes
    // that space. The height is returned in a layout pass too, so callers advance y by the same
    // amount in both passes.
    const float h = MeasureTextHeight(text, 400, 14, width - 20);
    if (draw) {
        const Palette& p = *ui.palette;
        ui.renderer->FillCircle(p.textSecondary, x + 6, y + 10, 2.5f);
        ui.renderer->DrawLabel(text, RectF{x + 20, y, width - 20, h + 2}, p.textSecondary, Style(14, 400, 0, 0, true));
    }
    return h;
}

}  // namespace

// Decoration only: it registers no control and takes no input, so a layout pass can leave it out
// entirely.
void DrawModuleTile(Ui& ui, const CatalogItem& item, const RectF& rect, float glyphSize, float radius) {
    if (ui.layoutPass || !ui.renderer) return;
    ui.renderer->FillRectGradient(rect, Opaque(item.colour1), Opaque(item.colour2), radius);
    ui.renderer->DrawGlyph(item.glyph, rect, D2D1_COLOR_F{1, 1, 1, 1}, glyphSize);
}

// Draws up to two pills from x to the right. A demo entry gets its pill first and x moves on by
// what Pill returns plus a gap of 6, so 50 puts the next one 56 further along. An entry that isn't
// installed has no on or off state and ends there.
void DrawModuleChip(Ui& ui, const Palette& p, const CatalogItem& item, const CatalogItemFlags& state, float x,
                    float cy) {
    if (item.demo) x += ui.Pill(Translate(L"Demo"), p.caution, p.cautionBackground, 0, x, cy) + 6;
    if (!state.installed) return;
    if (state.enabled)
        ui.Pill(TranslateId(L"module:On", L"On"), p.success, p.successBackground, 0, x, cy);
    else
        ui.Pill(TranslateId(L"module:Off", L"Off"), p.textSecondary, p.neutralBackground, 0, x, cy);
}

namespace pages {

// The last column needs no gap after it, hence the 16 added before dividing. A width of 948 gives
// 964 / 316, so 3 columns; 931 gives 947 / 316, just under 3, so 2. The minimum of 1 also keeps
// the divisions by the column count defined on a very narrow page.
int MarketColumns(float pageWidth) { return std::max(1, static_cast<int>((pageWidth + 16) / kMarketColumnPitch)); }

// Rounds the rows up: 7 entries in 3 columns give (7 + 2) / 3 = 3 rows and a height of 3 * 306 +
// 24 = 942. Market must use the same column count, or the scroll range would not match the grid.
float MarketContentHeight(float pageWidth) {
    const int columns = MarketColumns(pageWidth);
    const int rows = (static_cast<int>(ModuleCatalog().size()) + columns - 1) / columns;
    return static_cast<float>(rows) * kMarketRowPitch + 24;
}

// Places the controls from right to left, each one moving x. An entry that isn't installed gets
// Install alone; an installed one gets Uninstall if large, Open if open, and then the switch.
// Sub-ids 1 to 4 of baseId belong to these controls, so a caller that derives its own ids from the
// same base must use other numbers.
float Actions(App& app, Ui& ui, const CatalogItem& item, uint64_t baseId, float right, float cy, bool large,
              bool open) {
    const CatalogItemFlags state = CatalogItemState(app, item);
    // A busy entry can't be changed at all. Otherwise a demo entry skips the CanChange test that
    // real modules need. Open follows a different rule below and depends only on the module being
    // on.
    const bool actionable = !state.busy && (item.demo || app.CanChange());
    // The catalog's own text, which lives as long as the program: no copy per frame.
    const wchar_t* const id = item.id;
    if (!state.installed) {
        const wchar_t* text = Translate(L"Install");
        const float w = std::max(110.0f, std::ceil(MeasureText(text, 400, 14) + 48));
        const float x = right - w;
        if (ui.Button(CombineId(baseId, 1), RectF{x, cy - 16, w, 32}, text, 1, actionable, 0xE896))
            app.Defer([&app, id] { InstallModule(app, id); });
        return x;
    }
    float x = right;
    if (large) {
        const wchar_t* text = Translate(L"Uninstall");
        const float w = std::ceil(MeasureText(text, 400, 14) + 48);
        x -= w;
        if (ui.Button(CombineId(baseId, 4), RectF{x, cy - 16, w, 32}, text, 0, actionable, 0xE74D))
            app.Defer([&app, id] { app.UninstallModule(std::wstring(id)); });
        x -= 8;
    }
    if (open) {
        const wchar_t* text = Translate(L"Open");
        // This button carries no glyph, so 24 is added to the text width where the buttons with
        // one add 48.
        const float w = std::ceil(MeasureText(text, 400, 14) + 24);
        x -= w;
        if (ui.Button(CombineId(baseId, 2), RectF{x, cy - 16, w, 32}, text, 0, state.enabled))
            app.Defer([&app, id] { OpenModulePage(app, id); });
    }
    // Keeps 16 clear to the right of the 40-wide switch. After Uninstall x has already moved 8
    // further, so without Open between them the gap there is 24.
    const RectF toggle{x - 16 - 40, cy - 10, 40, 20};
    const uint64_t toggleId = CombineId(baseId, 3);
    if (ui.Toggle(toggleId, toggle, state.enabled, actionable)) {
        // The wanted state is fixed at the click and captured by value. Reading the state again in
        // the deferred call could turn the module the other way if it had changed in between.
        const bool on = !state.enabled;
        app.Defer([&app, id, on] { SetModuleOn(app, id, on); });
    }
    // Names what a click would do, not the present state.
    if (ui.MouseIn(toggle)) ui.Tooltip(toggleId, toggle, Translate(state.enabled ? L"Turn off" : L"Turn on"));
    return toggle.x;
}

// An id in marketDetail that the catalog doesn't know falls through to the grid instead of leaving
// the page empty.
void Market(App& app, Ui& ui, const RectF& c) {
    if (!app.marketDetail.empty()) {
        if (const CatalogItem* item = FindCatalogItem(app.marketDetail)) {
            Detail(app, ui, c, *item);
            return;
        }
    }
    const Palette& p = *ui.palette;
    const bool draw = !ui.layoutPass && ui.renderer;
    if (draw)
        ui.renderer->DrawLabel(Translate(L"Module marketplace"), RectF{c.x, 28, 0.6f * c.w, 40}, p.textPrimary,
                               Style(28, 600));
    // Whatever the notice returns becomes the top of the intro, and the intro's measured height in
    // turn sets the top of the scrolling grid.
    const float y = ServiceNotice(app, ui, true, c.x, 80, c.w);
    const wchar_t* intro = Translate(
        L"Modules add features to Brackmoor. Each one runs as a separate program with the rights of the signed-in "
        L"user, and may use the network only as you approve when you install it. Installed modules appear in the menu "
        L"on the left.");
    const float introHeight = MeasureTextHeight(intro, 400, 14, c.w);
    if (draw)
        ui.renderer->DrawLabel(intro, RectF{c.x, y, c.w, introHeight + 2}, p.textSecondary, Style(14, 400, 0, 0, true));

    const uint64_t scrollId = Ui::Id("market.scroll");
    // Reaches 16 beyond the content on both sides, which leaves room for the focus ring drawn just
    // outside a card. The height stops at 0 when the window is too short for the header.
    const RectF view{c.x - 16, y + introHeight + 20, c.w + 32, std::max(0.0f, ui.height - (y + introHeight + 20))};
    const float offset = ui.BeginScroll(scrollId, view);
    const int columns = MarketColumns(c.w);
    // Stretches the cards over the full width: at 948 there are 3 columns with two gaps, so each
    // card is (948 - 32) / 3, about 305 wide.
    const float cardW = (c.w - 16 * static_cast<float>(columns - 1)) / static_cast<float>(columns);
    const auto& catalog = ModuleCatalog();
    for (size_t i = 0; i < catalog.size(); ++i) {
        const CatalogItem& item = catalog[i];
        const int row = static_cast<int>(i) / columns, col = static_cast<int>(i) % columns;
        const RectF card{c.x + static_cast<float>(col) * (cardW + 16),
                         view.y + static_cast<float>(row) * kMarketRowPitch - offset, cardW, kMarketCardHeight};
        // Built from the entry's own id rather than its index, so focus and hover stay with the
        // entry if the catalog order changes.
        const uint64_t id = CombineId(Ui::Id("market.card"), Fnv1aUtf16(item.id));
        // Cards wholly out of view are skipped, except the focused one, which
        // keeps its keys.
        if ((card.y + card.h < view.y || card.y > view.y + view.h) && ui.focusId != id) continue;

        const CatalogItemFlags state = CatalogItemState(app, item);
        if (draw) {
            ui.renderer->FillRect(card, p.cardFill, 8);
            ui.renderer->StrokeRect(card, p.cardStroke, 8, 1);
        }
        // Centre line of the controls, 258 down a card 290 high. The 32-high buttons then begin at
        // 242, clear of the short text, whose box ends at 216.
        const float actionsCy = card.y + card.h - 32;
        // The card's own controls, claimed after it, take what is over them.
        const Interaction in = ui.Interact(id, card, true, true);
        // Sub-id 9 stays clear of the 1 to 4 that Actions derives from the same card id.
        const float hover = ui.Animate(CombineId(id, 9), in.hot ? 1.0f : 0.0f, 120);
        if (draw && hover > 0.001f)
            ui.renderer->FillRect(RectF{card.x + 1, card.y + 1, card.w - 2, card.h - 2},
                                  WithAlpha(p.subtleFillHover, hover), 7);
        DrawModuleTile(ui, item, RectF{card.x + 8, card.y + 8, card.w - 16, 112}, 44, 6);
        DrawModuleChip(ui, p, item, state, card.x + 18, card.y + 24);
        if (draw) {
            ui.renderer->DrawLabel(Translate(item.name), RectF{card.x + 16, card.y + 132, card.w - 32, 24},
                                   p.textPrimary, Style(16, 600));
            ui.renderer->DrawLabel(Translate(item.shortText), RectF{card.x + 16, card.y + 160, card.w - 32, 56},
                                   p.textSecondary, Style(13, 400, 0, 0, true));
        }
        Actions(app, ui, item, id, card.x + card.w - 16, actionsCy, false, true);
        if (in.focused && in.ring && draw)
            ui.renderer->StrokeRect(RectF{card.x - 1, card.y - 1, card.w + 2, card.h + 2}, p.focusRing, 11, 2);
        // A click, or Enter or Space while it has the focus.
        if (in.clicked) {
            // Opening the detail view is deferred, so this loop finishes drawing the grid it
            // started.
            const std::wstring moduleId = item.id;
            app.Defer([&app, moduleId] {
                app.marketDetail = moduleId;
                app.ui.focusId = 0;
                app.page = kPageMarket;
                if (app.view.connState == kConnConnected) app.RequestModules();
                if (app.hwnd) InvalidateRect(app.hwnd, nullptr, FALSE);
            });
        }
    }
    // The height comes from the catalog size, not from the cards drawn, so skipping cards out of
    // view doesn't alter the scroll range.
    ui.EndScroll(scrollId, MarketContentHeight(c.w) + 16);
}

// The back link and the notice stay put; everything below scrolls. Positions there start from T,
// and y runs down through the optional sections so that its final value gives the content height.
void Detail(App& app, Ui& ui, const RectF& c, const CatalogItem& item) {
    const Palette& p = *ui.palette;
    const bool draw = !ui.layoutPass && ui.renderer;
    const std::wstring back = std::wstring(L"\u2190 ") + Translate(L"Module marketplace");
    if (ui.Link(Ui::Id("market.back"), back, true, c.x, 38)) app.Defer([&app] { ClearSelection(app); });
    const float top = ServiceNotice(app, ui, true, c.x, 64, c.w);
    const uint64_t scrollId = Ui::Id("market.detail.scroll");
    const RectF view{c.x - 16, top, c.w + 32, std::max(0.0f, ui.height - top)};
    // T already holds the scroll offset: with top at 100 and an offset of 40 it is 60, which puts
    // the tile partly above the view.
    const float T = top - ui.BeginScroll(scrollId, view);
    const CatalogItemFlags state = CatalogItemState(app, item);

    DrawModuleTile(ui, item, RectF{c.x, T, c.w, 160}, 64, 8);
    // Leaves 360 for the chips beside the name. The chips follow the measured name but never start
    // beyond this limit: with a limit of 588, a name 200 wide puts them at 214 and one 700 wide at
    // 602.
    const float nameMax = std::max(0.0f, c.w - 360);
    const wchar_t* name = Translate(item.name);
    if (draw) ui.renderer->DrawLabel(name, RectF{c.x, T + 176, nameMax, 34}, p.textPrimary, Style(24, 600));
    DrawModuleChip(ui, p, item, state, c.x + std::min(MeasureText(name, 600, 24), nameMax) + 14, T + 193);
    PublisherBadge(ui, kPublisher, c.x, T + 230, c.w / 2, 13);
    Actions(app, ui, item, CombineId(Ui::Id("market.detail"), Fnv1aUtf16(item.id)), c.x + c.w, T + 230, true, true);

    float y = T + 268;
    const wchar_t* longText = Translate(item.longText);
    const float longHeight = MeasureTextHeight(longText, 400, 14, c.w);
    if (draw) ui.renderer->DrawLabel(longText, RectF{c.x, y, c.w, longHeight + 2}, p.textPrimary, Style(14, 400, 0, 0, true));
    y += longHeight + 20;
    if (draw) ui.renderer->DrawLabel(Translate(L"Features"), RectF{c.x, y, c.w, 24}, p.textPrimary, Style(16, 600));
    y += 32;
    for (const wchar_t* feature : item.features) {
        // Null or empty slots in the feature list take up no row and no space.
        if (!feature || !*feature) continue;
        y += Bullet(ui, Translate(feature), c.x, y, c.w, draw) + 6;
    }
    if (!item.demo) {
        y += 14;
        if (draw)
            ui.renderer->DrawLabel(Translate(L"What the module may do"), RectF{c.x, y, c.w, 24}, p.textPrimary,
                                   Style(16, 600));
        y += 32;
        // The network rows come from the installed module's record, so an entry not yet installed
        // shows only the two general statements below.
        if (const ModuleItem* record = FindInstalledModule(app, item.id)) {
            for (const ModuleNetItem& net : record->network) {
                // Protocol 6 is shown as TCP and any other value as UDP. The module's reason
                // follows the dash, and the closing full stop is added here.
                const std::wstring row =
                    TranslateFormat(L"Send and receive %s on port %d, only in the local network",
                                    net.protocol == 6 ? L"TCP" : L"UDP", net.port) +
                    L" \u2013 " + TranslateModuleText(net.why) + L".";
                y += Bullet(ui, row, c.x, y, c.w, draw) + 6;
            }
            // The content of problem isn't shown; any non-empty value adds the same explanation.
            if (!record->problem.empty())
                y += Bullet(ui,
                            Translate(L"The module file is missing, is not the one shipped with this Brackmoor version "
                                      L"or its digital signature is not valid, so it does not run."),
                            c.x, y, c.w, draw) +
                     6;
        }
        y += Bullet(ui,
                    Translate(L"Nothing else: it cannot change rules or settings, turn protection off, or reach the "
                              L"internet."),
                    c.x, y, c.w, draw) +
             6;
        y += Bullet(ui, Translate(L"It runs as a separate program with the rights of the signed-in user, never inside "
                                  L"the firewall."),
                    c.x, y, c.w, draw) +
             6;
    }
    // Subtracting T takes the scroll offset out again, so the height stays the same while the user
    // scrolls.
    ui.EndScroll(scrollId, y - T + 32);
}

// Apart from chat, every known module gets the demo page with its state, long text and controls.
// An id without a catalog entry draws nothing.
void ModulePage(App& app, Ui& ui, const RectF& c) {
    if (app.modulePage == kChatModuleId) {
        Chat(app, ui, c);
        return;
    }
    const CatalogItem* item = FindCatalogItem(app.modulePage);
    if (!item) return;
    const Palette& p = *ui.palette;
    const bool draw = !ui.layoutPass && ui.renderer;
    if (draw)
        ui.renderer->DrawLabel(Translate(item->name), RectF{c.x, 28, 0.6f * c.w, 40}, p.textPrimary, Style(28, 600));
    const float y = ServiceNotice(app, ui, true, c.x, 80, c.w);
    DrawModuleTile(ui, *item, RectF{c.x, y, c.w, 120}, 48, 8);
    const bool on = IsModuleEnabled(app, item->id);
    const wchar_t* title = Translate(L"Demo");
    const wchar_t* text = on ? Translate(L"This module is a demo of the marketplace. Its features will come in a later "
                                         L"version; nothing runs and nothing is downloaded.")
                             : Translate(L"The module is turned off.");
    // Measured with the same title, text, flag and width as the bar itself; if the two calls
    // differed, the text below would overlap the bar or leave a gap.
    const float barHeight = InfoBarHeight(title, text, false, c.w);
    ui.InfoBar(Ui::Id("module.demo"), RectF{c.x, y + 136, c.w, barHeight}, on ? 0 : 2, title, text, false);
    const float ty = y + 136 + barHeight + 20;
    const wchar_t* longText = Translate(item->longText);
    const float longHeight = MeasureTextHeight(longText, 400, 14, c.w);
    if (draw) ui.renderer->DrawLabel(longText, RectF{c.x, ty, c.w, longHeight + 2}, p.textPrimary, Style(14, 400, 0, 0, true));
    // The 24 is the space under the text and the 16 is half a button, as Actions takes a centre
    // line. Open is left out because this already is the module's page.
    Actions(app, ui, *item, CombineId(Ui::Id("module.page"), Fnv1aUtf16(item->id)), c.x + c.w,
            ty + longHeight + 24 + 16, true, false);
}

}  // namespace pages
