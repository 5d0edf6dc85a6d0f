#include "gallery.h"

#include <string_view>

namespace {

TextStyle Heading() {
    TextStyle s;
    s.size = 13;
    s.weight = 600;
    return s;
}

TextStyle Small() {
    TextStyle s;
    s.size = 12;
    return s;
}

// The widget drawn as if the pointer rested on it.
template <class Draw>
void Hovered(Ui& ui, uint64_t id, const RectF& r, const Draw& draw) {
    float mx = ui.mouseX, my = ui.mouseY;
    uint64_t prev = ui.hotPrev, now = ui.hotNow;
    ui.mouseX = r.CenterX();
    ui.mouseY = r.CenterY();
    ui.hotPrev = id;
    draw();
    ui.mouseX = mx;
    ui.mouseY = my;
    ui.hotPrev = prev;
    ui.hotNow = now;
}

// The widget drawn as if the button were held down on it.
template <class Draw>
void Held(Ui& ui, uint64_t id, const RectF& r, const Draw& draw) {
    bool down = ui.mouseDown;
    uint64_t active = ui.activeId;
    ui.mouseDown = true;
    ui.activeId = id;
    Hovered(ui, id, r, draw);
    ui.mouseDown = down;
    ui.activeId = active;
}

// The widget drawn as if Tab had reached it.
template <class Draw>
void Focused(Ui& ui, uint64_t id, const Draw& draw) {
    uint64_t focus = ui.focusId;
    bool ring = ui.focusRing;
    ui.focusId = id;
    ui.focusRing = true;
    draw();
    ui.focusId = focus;
    ui.focusRing = ring;
}

uint64_t Key(const char* name, uint64_t n) { return Ui::Id(name, n + 1); }

}  // namespace

void FocusGalleryPath(Ui& ui) {
    uint64_t id = Ui::Id("gallery.path");
    ui.SetFocus(id, false);
    TextEditState& st = ui.edits[id];
    st.anchor = 17;
    st.caret = 26;
}

void DrawGallery(Ui& ui, GalleryModel& m) {
    Renderer& r = *ui.renderer;
    const Palette& p = *ui.palette;
    float x0 = 24, y = 20;
    r.DrawLabel(L"Buttons", RectF{x0, y, 200, 20}, p.textPrimary, Heading());
    const wchar_t* states[] = {L"Rest", L"Hover", L"Pressed", L"Disabled", L"Progress", L"Focus"};
    for (int c = 0; c < 6; ++c) r.DrawLabel(states[c], RectF{x0 + 110 + c * 132.0f, y, 120, 20}, p.textSecondary, Small());
    y += 26;
    const wchar_t* styles[] = {L"Standard", L"Accent", L"Danger", L"Subtle"};
    for (int s = 0; s < 4; ++s) {
        r.DrawLabel(styles[s], RectF{x0, y, 100, 32}, p.textSecondary, Small());
        for (int c = 0; c < 6; ++c) {
            RectF b{x0 + 110 + c * 132.0f, y, 120, 32};
            uint64_t id = Key("gallery.button", static_cast<uint64_t>(s * 10 + c));
            auto draw = [&, c] {
                if (ui.Button(id, b, L"Apply", s, c != 3, 0, c == 4 ? 0.5f : 1.0f)) ++m.clicks;
            };
            if (c == 1)
                Hovered(ui, id, b, draw);
            else if (c == 2)
                Held(ui, id, b, draw);
            else if (c == 5)
                Focused(ui, id, draw);
            else
                draw();
        }
        y += 40;
    }
    // Buttons with glyphs and the width they ask for.
    float bx = x0 + 110;
    float w = ButtonWidth(L"Add rule", 0xE710, 14);
    ui.Button(Ui::Id("gallery.add"), RectF{bx, y, w, 32}, L"Add rule", 1, true, 0xE710);
    bx += w + 12;
    w = ButtonWidth(L"", 0xE74D, 14);
    ui.Button(Ui::Id("gallery.delete"), RectF{bx, y, w, 32}, L"", 0, true, 0xE74D);
    bx += w + 12;
    w = ButtonWidth(L"Refresh", 0xE895, 14);
    ui.Button(Ui::Id("gallery.refresh"), RectF{bx, y, w, 32}, L"Refresh", 0, true, 0xE895);
    bx += w + 12;
    ui.Button(Ui::Id("gallery.narrow"), RectF{bx, y, 90, 32}, L"A label far too long for it", 0);
    bx += 102;
    r.DrawLabel(L"Icon buttons", RectF{bx + 20, y, 100, 32}, p.textSecondary, Small());
    bx += 120;
    for (int c = 0; c < 4; ++c) {
        RectF ib{bx + c * 40.0f, y, 32, 32};
        uint64_t id = Key("gallery.icon", static_cast<uint64_t>(c));
        auto draw = [&, c] { ui.IconButton(id, ib, c == 0 ? 0xE713 : 0xE711, L"Settings", c != 3, nullptr, 16); };
        if (c == 1)
            Hovered(ui, id, ib, draw);
        else if (c == 2)
            Held(ui, id, ib, draw);
        else
            draw();
    }
    y += 52;

    // Toggles.
    r.DrawLabel(L"Toggles", RectF{x0, y, 200, 20}, p.textPrimary, Heading());
    r.DrawLabel(L"Segmented", RectF{x0 + 480, y, 200, 20}, p.textPrimary, Heading());
    y += 28;
    const wchar_t* toggleStates[] = {L"Off", L"On", L"Hover", L"Pressed", L"Disabled", L"Disabled on"};
    for (int c = 0; c < 6; ++c) {
        RectF t{x0 + c * 76.0f, y, 40, 20};
        uint64_t id = Key("gallery.toggle", static_cast<uint64_t>(c));
        bool on = c == 1 || c == 3 || c == 5 || (c == 0 ? false : (c == 2 ? m.toggleOn : false));
        auto draw = [&, c, on] {
            if (ui.Toggle(id, t, on, c < 4) && c == 2) m.toggleOn = !m.toggleOn;
        };
        if (c == 2)
            Hovered(ui, id, t, draw);
        else if (c == 3)
            Held(ui, id, t, draw);
        else
            draw();
        r.DrawLabel(toggleStates[c], RectF{x0 + c * 76.0f, y + 24, 72, 18}, p.textSecondary, Small());
    }
    // Labels a page keeps, as it keeps its translations: no list per frame.
    static const std::wstring_view kActions[] = {L"Allow", L"Block", L"Ask"};
    static const std::wstring_view kDirections[] = {L"In", L"Out"};
    static const std::wstring_view kProtocols[] = {L"TCP", L"UDP"};
    int chosen = ui.SegmentedViews(Ui::Id("gallery.seg"), RectF{x0 + 480, y - 6, 240, 32}, kActions, m.segment);
    if (chosen >= 0) m.segment = chosen;
    ui.SegmentedViews(Ui::Id("gallery.seg.none"), RectF{x0 + 736, y - 6, 120, 32}, kDirections, -1);
    ui.SegmentedViews(Ui::Id("gallery.seg.off"), RectF{x0 + 872, y - 6, 120, 32}, kProtocols, 0, false);
    y += 54;

    // Chips, pills, links and a spinner.
    r.DrawLabel(L"Chips, pills, links", RectF{x0, y, 300, 20}, p.textPrimary, Heading());
    r.DrawLabel(L"Spinner", RectF{x0 + 880, y, 80, 20}, p.textPrimary, Heading());
    ui.Spinner(p.accent, x0 + 960, y + 10, 9);
    y += 28;
    float cx = x0;
    struct ChipCase {
        const wchar_t* label;
        const wchar_t* count;
        bool selected;
        int state;
    } chips[] = {{L"All", L"128", true, 0}, {L"Allowed", L"96", false, 0}, {L"Blocked", L"32", false, 1},
                 {L"Pressed", L"", false, 2}, {L"Services", L"", false, 0}};
    for (int i = 0; i < 5; ++i) {
        const ChipCase& c = chips[i];
        float cw = MeasureText(c.label, 400, 14) + 28 + (*c.count ? MeasureText(c.count, 600, 12) + 16 : 0);
        RectF rc{cx, y, cw, 30};
        uint64_t id = Key("gallery.chip", static_cast<uint64_t>(i));
        auto draw = [&, c] { ui.Chip(id, rc, c.label, c.count, c.selected); };
        if (c.state == 1)
            Hovered(ui, id, rc, draw);
        else if (c.state == 2)
            Held(ui, id, rc, draw);
        else
            draw();
        cx += cw + 8;
    }
    float px = cx + 24;
    px += ui.Pill(L"Allowed", p.success, p.successBackground, 0xE930, px, y + 15) + 8;
    px += ui.Pill(L"Blocked", p.critical, p.criticalBackground, 0, px, y + 15) + 8;
    px += ui.Pill(L"Signed", p.accentText, p.subtleFillHover, 0, px, y + 15) + 16;
    ui.Link(Ui::Id("gallery.link"), L"Details", true, px, y + 15);
    float lw = MeasureText(L"Details", 400, 14);
    RectF hl{px + lw + 16, y + 4, MeasureText(L"Open folder", 400, 14), 22};
    Hovered(ui, Ui::Id("gallery.link.hover"), hl,
            [&] { ui.Link(Ui::Id("gallery.link.hover"), L"Open folder", true, hl.x, y + 15); });
    ui.Link(Ui::Id("gallery.link.off"), L"Unavailable", false, hl.x + hl.w + 16, y + 15);
    y += 50;

    // Info bars.
    r.DrawLabel(L"Info bars", RectF{x0, y, 200, 20}, p.textPrimary, Heading());
    y += 26;
    struct Bar {
        int severity;
        const wchar_t* title;
        const wchar_t* text;
        bool closable;
    } bars[] = {{0, L"Update available", L"Version 2.4 can be installed now.", false},
                {1, L"Rule saved", L"", true},
                {2, L"Protection is paused", L"Every program can reach the network until it is turned on again.", true},
                {3, L"The service does not answer", L"connection refused", true}};
    float colW = (kGalleryWidth - 2 * x0 - 16) / 2;
    for (int i = 0; i < 4; ++i) {
        float bxx = x0 + (i % 2) * (colW + 16);
        float h = InfoBarHeight(bars[i].title, bars[i].text, bars[i].closable, colW);
        ui.InfoBar(Key("gallery.bar", static_cast<uint64_t>(i)), RectF{bxx, y, colW, h}, bars[i].severity, bars[i].title,
                   bars[i].text, bars[i].closable);
        if (i % 2 == 1) y += std::max(h, InfoBarHeight(bars[i - 1].title, bars[i - 1].text, bars[i - 1].closable, colW)) + 10;
    }
    y += 8;

    // Text boxes.
    r.DrawLabel(L"Text boxes", RectF{x0, y, 200, 20}, p.textPrimary, Heading());
    y += 26;
    float tw = (kGalleryWidth - 2 * x0 - 32) / 3;
    ui.TextBox(Ui::Id("gallery.search"), RectF{x0, y, tw, 32}, m.search, L"Search programs", true, false, 0xE721);
    ui.TextBox(Ui::Id("gallery.path"), RectF{x0 + tw + 16, y, tw, 32}, m.path, L"Program path");
    RectF nameBox{x0 + 2 * (tw + 16), y, tw, 32};
    Hovered(ui, Ui::Id("gallery.name"), nameBox,
            [&] { ui.TextBox(Ui::Id("gallery.name"), nameBox, m.name, L"Rule name"); });
    y += 44;
    ui.TextBox(Ui::Id("gallery.port"), RectF{x0, y, tw, 32}, m.port, L"Port", true, true);
    r.DrawLabel(L"Ports are 1 to 65535.", RectF{x0, y + 34, tw, 18}, p.critical, Small());
    ui.TextBox(Ui::Id("gallery.disabled"), RectF{x0 + tw + 16, y, tw, 32}, m.disabled, L"", false);
    std::wstring empty;
    ui.TextBox(Ui::Id("gallery.disabled.hint"), RectF{x0 + 2 * (tw + 16), y, tw, 32}, empty, L"Disabled hint", false);
    y += 62;

    // Cards and a scroll area with a long list.
    r.DrawLabel(L"Cards and scrolling", RectF{x0, y, 300, 20}, p.textPrimary, Heading());
    y += 26;
    RectF card{x0, y, 300, kGalleryHeight - y - 20};
    ui.Card(card, 8);
    r.DrawLogoMark(RectF{card.x + 16, card.y + 16, 40, 40}, p.brand);
    r.DrawLabel(L"Brackmoor", RectF{card.x + 68, card.y + 16, 200, 20}, p.textPrimary, Heading());
    r.DrawLabel(L"Protection is on", RectF{card.x + 68, card.y + 36, 200, 20}, p.textSecondary, Small());
    RectF view{x0 + 320, y, kGalleryWidth - x0 - 320 - 24, kGalleryHeight - y - 20};
    ui.Card(view, 8);
    uint64_t listId = Ui::Id("gallery.list");
    float off = ui.BeginScroll(listId, view);
    for (int i = 0; i < 12; ++i) {
        RectF row{view.x + 8, view.y + 6 + i * 30.0f - off, view.w - 28, 28};
        wchar_t text[64];
        swprintf(text, 64, L"Row %d: C:\\Program Files\\App %d\\app.exe", i + 1, i + 1);
        r.DrawLabel(text, RectF{row.x + 8, row.y, row.w - 16, row.h}, p.textPrimary, TextStyle{});
    }
    ui.EndScroll(listId, 12 * 30.0f + 12);
}
