// The ticked lists of the pickers: rows of a tick box, an icon and two lines
// of text, ticked by a click or by Space, with Up and Down moving the focus
// over the rows shown. The picker keeps what is ticked, lays the rows out in
// its scroll area and draws each row's icon. UI thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "ui/foundation/render_types.h"
#include "ui/foundation/ui.h"

// Up and Down pressed this frame move the focus to the next or the previous
// row that takes it, stopping at either end; with no such row focused, Down
// goes to the first and Up to the last, and the row scrolls into view.
// `rowId(i)` is the id of the i-th of the `count` rows shown, 0 for one that
// takes no focus. The keys are taken even when no row takes the focus.
void MoveChecklistFocus(Ui& ui, size_t count, const std::function<uint64_t(size_t)>& rowId);

// A row's input this frame.
struct ChecklistRow {
    Interaction in;      // in.clicked: the mouse or Space asks to tick or untick it
    bool shown = false;  // inside the viewport: to be drawn
    float hover = 0;     // the hover's fade, for a row shown
};

// Every row runs its interaction, shown or not, so that the keyboard reaches
// a focused row scrolled out of view and brings it back; a row shown also
// gets the hand over it and its hover's fade.
ChecklistRow ChecklistRowInput(Ui& ui, uint64_t id, const RectF& row, const RectF& viewport, bool enabled);

// The tick box of a row that cannot change now.
enum class TickLook {
    kActive,  // follows the hover
    kBusy,    // while a save is on its way: a tick greyed, an empty box as it was
    kLocked,  // a row that cannot be ticked: a tick on the disabled accent, an empty box faint
};

// Where a row's icon goes.
RectF ChecklistIconRect(const RectF& row);

// A row shown: its hover, the divider above every row but the first, the
// tick box, the title and the line under it (both `textWidth` wide, cut
// short), and the focus ring. Nothing in the layout pass.
void DrawChecklistRow(Ui& ui, const ChecklistRow& state, const RectF& row, bool first, bool ticked, TickLook look,
                      const std::wstring& title, const D2D1_COLOR_F& titleColour, const std::wstring& detail,
                      const D2D1_COLOR_F& detailColour, float textWidth);

// Left edge of the title and the line, from the row's left edge.
constexpr float kChecklistTextInset = 96;
