// winsim uilanguage: the Windows interface language of the machine's users.
#include <cstdio>
#include <string>

#include "platform/locale/sim_locale.h"
#include "platform/machine/machine.h"
#include "platform/tools/tool.h"

namespace winsim::tool {
namespace {

int UiLanguage(const Args& args) {
    std::wstring sid;
    if (const char* user = Value(args, "--user")) sid = UserIdentity(Widen(user)).sid;
    std::string error;
    if (const char* locale = Value(args, "--set")) {
        if (!SetUiLanguage(Widen(locale), sid, &error)) {
            fprintf(stderr, "winsim uilanguage: %s\n", error.c_str());
            return 1;
        }
    } else if (Flag(args, "--clear")) {
        if (!ClearUiLanguage(sid, &error)) {
            fprintf(stderr, "winsim uilanguage: %s\n", error.c_str());
            return 1;
        }
    } else if (Flag(args, "--list")) {
        for (const auto& name : KnownLocaleNames()) printf("%s\n", Narrow(name).c_str());
        return 0;
    }
    printf("%s\n", Narrow(UiLanguageOf(sid)).c_str());
    return 0;
}

Registration g_uilanguage("uilanguage",
                          "uilanguage [--user NAME] [--set LOCALE | --clear | --list]\n"
                          "                          a user's (or, without --user, every user's default) Windows\n"
                          "                          interface language, e.g. sk-SK, zh-TW",
                          UiLanguage);

}  // namespace
}  // namespace winsim::tool
