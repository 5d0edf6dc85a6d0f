/*
 * Gives the pickers' lists their keyboard movement, row input and painting. No state is kept here:
 * the focus, keys and animations live in the Ui, and the ticks with the caller. A row's input runs
 * first, and its result, with the hover and focus it found, is what the painting needs.
 */
#include "ui/dialogs/checklist.h"

#include "ui/foundation/render.h"
#include "ui/foundation/theme.h"

namespace {

TextStyle LineStyle(float size, uint32_t weight) {
    TextStyle s;
    s.size = size;
    s.weight = weight;
    s.valign = 1;
    s.wrap = false;
    return s;
}

}  // namespace

void MoveChecklistFocus(Ui& ui, size_t count, const std::function<uint64_t(size_t)>& rowId) {
    for (KeyPress& k : ui.keys) {
        if (k.handled || k.ctrl || (k.vk != VK_DOWN && k.vk != VK_UP)) continue;
        k.handled = true;
        // `count` stands for "none" in all three, as no row has that index.
        size_t first = count, last = count, at = count;
        for (size_t i = 0; i < count; ++i) {
            const uint64_t id = rowId(i);
            if (id == 0) continue;
            if (first == count) first = i;
            last = i;
            if (id == ui.focusId) at = i;
        }
        // The key was already marked handled, so it goes no further even with no row to focus.
        if (first == count) continue;
        size_t to = at;
        if (at == count) {
            to = k.vk == VK_DOWN ? first : last;
        } else if (k.vk == VK_DOWN) {
            for (size_t i = at + 1; i < count; ++i)
                if (rowId(i) != 0) {
                    to = i;
                    break;
                }
        } else {
            // Counts down without taking the unsigned index below 0. From row 3 with row 2 taking
            // no focus, it tries 2, then settles on 1.
            for (size_t i = at; i-- > 0;)
                if (rowId(i) != 0) {
                    to = i;
                    break;
                }
        }
        // At either end the focus stays, but its ring shows and the row
        // scrolls into view all the same.
        ui.SetFocus(rowId(to), true);
        ui.tabMoved = true;
    }
}

ChecklistRow ChecklistRowInput(Ui& ui, uint64_t id, const RectF& row, const RectF& viewport, bool enabled) {
    ChecklistRow r;
    r.in = ui.Interact(id, row, enabled, true);
    // Any overlap counts, but touching an edge does not: with a viewport from 100 to 400, a row 60
    // high at y 40 is hidden and one at 41 is shown.
    r.shown = row.y + row.h > viewport.y && row.y < viewport.y + viewport.h;
    if (!r.shown) return r;
    if (r.in.hot) ui.requestedCursor = IDC_HAND;
    r.hover = ui.Animate(CombineId(id, 9), r.in.hot ? 1.0f : 0.0f, 120);
    return r;
}

// Between the tick box, which ends at 36, and the text, which starts at 96: the icon spans 50 to
// 82.
RectF ChecklistIconRect(const RectF& row) { return RectF{row.x + 50, row.y + 14, 32, 32}; }

void DrawChecklistRow(Ui& ui, const ChecklistRow& state, const RectF& row, bool first, bool ticked, TickLook look,
                      const std::wstring& title, const D2D1_COLOR_F& titleColour, const std::wstring& detail,
                      const D2D1_COLOR_F& detailColour, float textWidth) {
    if (ui.layoutPass || !ui.renderer || !ui.palette) return;
    Renderer& r = *ui.renderer;
    const Palette& p = *ui.palette;
    const float hover = state.hover;
    if (hover > 0)
        r.FillRect(RectF{row.x + 1, row.y + 1, row.w - 2, row.h - 2}, WithAlpha(p.subtleFillHover, hover), 7);
    if (!first) r.DrawLine(p.divider, row.x + 16, row.y, row.x + row.w - 16, row.y, 1);

    const RectF box{row.x + 16, row.y + 20, 20, 20};
    if (ticked) {
        // Only an active tick follows the hover; busy and locked ones share the disabled accent
        // and differ in the glyph's colour.
        const D2D1_COLOR_F fill = look == TickLook::kActive ? Lerp(p.accent, p.accentHover, hover) : p.accentDisabled;
        r.FillRect(box, fill, 4);
        r.DrawGlyph(0xE73E, box, look == TickLook::kBusy ? p.textDisabled : p.textOnAccent, 12);
    } else if (look == TickLook::kLocked) {
        r.StrokeRect(box, WithAlpha(p.controlStrokeStrong, 0.45f), 4, 1);
    } else {
        r.FillRect(box, Lerp(p.controlFill, p.controlFillHover, hover), 4);
        r.StrokeRect(box, p.controlStrokeStrong, 4, 1);
    }

    const float tx = row.x + kChecklistTextInset;
    r.DrawLabel(title, RectF{tx, row.y + 9, textWidth, 22}, titleColour, LineStyle(14, 600));
    r.DrawLabel(detail, RectF{tx, row.y + 31, textWidth, 20}, detailColour, LineStyle(12, 400));
    if (state.in.focused && state.in.ring) ui.FocusRing(RectF{row.x + 2, row.y + 2, row.w - 4, row.h - 4}, 6);
}
