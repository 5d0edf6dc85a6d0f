// Pop-up menus for tests and the tool: what was shown (items, states,
// places), and the choice a test makes in place of a person.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/windows/win_menu.h"

namespace winsim {

struct MenuItemShown {
    UINT id = 0;
    std::wstring text;  // as shown: access-key marks removed
    bool separator = false;
    bool grayed = false;   // MF_GRAYED or MF_DISABLED: cannot be chosen
    bool checked = false;
    bool isDefault = false;
    RECT rect{};  // on the screen
};

struct MenuShown {
    HWND owner = nullptr;
    HWND window = nullptr;  // the menu's own window (class "#32768") while open
    UINT flags = 0;
    POINT at{};
    RECT rect{};               // the menu on the screen
    bool ownerForeground = false;  // when it was shown
    std::vector<MenuItemShown> items;
    bool open = true;
    UINT chosen = 0;  // the chosen item's identifier; 0: dismissed
};

// Menus of this process, oldest first, the open one included.
std::vector<MenuShown> ShownMenus();
void ClearShownMenus();

// A test's choice, asked on every pass of an open menu's loop (so timers and
// posted messages can be served first): wait, choose an item by identifier
// or by its shown text, or dismiss. An item that cannot be chosen (grayed, a
// separator, unknown) is refused and the menu stays open.
struct MenuAnswer {
    enum Kind { Wait, ChooseId, ChooseText, Dismiss } kind = Wait;
    UINT id = 0;
    std::wstring text;
};
void SetMenuScript(std::function<MenuAnswer(const MenuShown& menu)> script);

// The same for another program of the session: the next menu shown (or the
// one open) takes this answer. Also `winsim menu choose TEXT|#ID|dismiss`.
bool AnswerMenu(const MenuAnswer& answer);
// The session's record of menus shown by its programs, newest last, as the
// tool lists it.
std::string SessionMenusText();

}  // namespace winsim
