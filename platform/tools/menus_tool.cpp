// winsim menus, winsim menu: what the session's programs showed in pop-up
// menus, and the choice a person would make in the next (or open) one.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/machine/machine.h"
#include "platform/tools/tool.h"
#include "platform/windows/sim_menus.h"

namespace winsim::tool {
namespace {

const char* const kMenuUsage =
    "menu choose TEXT|#ID | menu dismiss\n"
    "    answers the next pop-up menu of the session (or the open one): the item shown as TEXT,\n"
    "    the item of identifier ID, or no item";

int Menus(const Args& args) {
    if (!args.empty()) return Usage("menus");
    printf("%s", SessionMenusText().c_str());
    return 0;
}

int Menu(const Args& args) {
    MenuAnswer a;
    if (args.size() == 1 && args[0] == "dismiss") {
        a.kind = MenuAnswer::Dismiss;
    } else if (args.size() == 2 && args[0] == "choose" && args[1].size() > 1 && args[1][0] == '#') {
        char* end = nullptr;
        a.kind = MenuAnswer::ChooseId;
        a.id = static_cast<UINT>(strtoul(args[1].c_str() + 1, &end, 10));
        if (*end) return Usage(kMenuUsage);
    } else if (args.size() == 2 && args[0] == "choose" && !args[1].empty()) {
        a.kind = MenuAnswer::ChooseText;
        a.text = Widen(args[1]);
    } else {
        return Usage(kMenuUsage);
    }
    return Report(AnswerMenu(a), "cannot write the answer", "menu");
}

Registration g_menus("menus", "menus\n    the pop-up menus the session's programs showed: items, states, places, choice",
                     Menus);
Registration g_menu("menu", kMenuUsage, Menu);

}  // namespace
}  // namespace winsim::tool
