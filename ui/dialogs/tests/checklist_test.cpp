// The arrow keys of a ticked list: they move the focus over the rows that
// take it, skipping the others, stop at either end and start from the first
// or the last row when no row has the focus.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ui/dialogs/checklist.h"

namespace {

// Rows spelled as a pattern: 'x' takes the focus, '.' does not.
uint64_t IdOf(size_t i) { return 100 + i; }

struct Case {
    const char* name;
    const char* rows;
    int focused;  // row index, -1 for none
    std::vector<KeyPress> keys;
    int expected;  // row index, -1 for the focus left as it was
    bool taken;    // the first key marked handled
};

TEST(ChecklistFocus, ArrowsMoveOverTheRowsThatTakeTheFocus) {
    const KeyPress down{VK_DOWN}, up{VK_UP};
    const Case cases[] = {
        {"down from none goes to the first", ".x.x", -1, {down}, 1, true},
        {"up from none goes to the last", "x.x.", -1, {up}, 2, true},
        {"down skips the rows without focus", "x..x", 0, {down}, 3, true},
        {"up skips the rows without focus", "x..x", 3, {up}, 0, true},
        {"down stops at the last", "xx.", 1, {down}, 1, true},
        {"up stops at the first", ".xx", 1, {up}, 1, true},
        {"two presses in one frame", "xxxx", 0, {down, down}, 2, true},
        {"no row takes the focus", "...", -1, {down}, -1, true},
        {"no rows", "", -1, {up}, -1, true},
        {"ctrl with an arrow is left alone", "xx", 0, {KeyPress{VK_DOWN, true}}, -1, false},
        {"a key handled already is left alone", "xx", 0, {KeyPress{VK_DOWN, false, false, true}}, -1, true},
        {"other keys are left alone", "xx", 0, {KeyPress{VK_RIGHT}}, -1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string rows = c.rows;
        Ui ui;
        const uint64_t before = c.focused >= 0 ? IdOf(static_cast<size_t>(c.focused)) : 7;
        ui.SetFocus(before, false);
        ui.keys = c.keys;
        MoveChecklistFocus(ui, rows.size(), [&](size_t i) { return rows[i] == 'x' ? IdOf(i) : 0; });
        EXPECT_EQ(ui.keys[0].handled, c.taken);
        if (c.expected < 0) {
            EXPECT_EQ(ui.focusId, before);
            EXPECT_FALSE(ui.tabMoved);
        } else {
            EXPECT_EQ(ui.focusId, IdOf(static_cast<size_t>(c.expected)));
            // The ring shows and the row scrolls into view, at an end too.
            EXPECT_TRUE(ui.focusRing);
            EXPECT_TRUE(ui.tabMoved);
        }
    }
}

// A focus on a row that takes none (an id of 0 given for it) counts as no
// focus on the list.
TEST(ChecklistFocus, AFocusOutsideTheListStartsAtAnEnd) {
    Ui ui;
    ui.SetFocus(0, false);
    ui.keys = {KeyPress{VK_UP}};
    MoveChecklistFocus(ui, 3, [](size_t i) { return i == 1 ? IdOf(i) : 0; });
    EXPECT_EQ(ui.focusId, IdOf(1));
}

}  // namespace
