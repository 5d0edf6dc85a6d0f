// winsim session: users signing in and out of the simulated machine, and
// programs started in a session by hand.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/machine/machine.h"
#include "platform/sessions/sim_sessions.h"
#include "platform/tools/tool.h"
#include "platform/win.h"

namespace winsim::tool {
namespace {

const char kUsage[] =
    "session list | sign-in USER | sign-out ID | disconnect ID | connect ID | add-empty\n"
    "      session run ID PROGRAM [ARG...]       users' sessions; run starts a program as the session's user\n"
    "      session uac on|off|show               administrators' session tokens limited (split) or not";

const char* StateText(WTS_CONNECTSTATE_CLASS s) {
    return s == WTSActive ? "active" : s == WTSConnected ? "connected" : "disconnected";
}

DWORD IdOf(const std::string& text) { return static_cast<DWORD>(strtoul(text.c_str(), nullptr, 10)); }

int Session(const Args& args) {
    if (args.empty()) return fprintf(stderr, "usage: winsim %s\n", kUsage), 2;
    const std::string& what = args[0];
    if (what == "list") {
        for (const SessionRecord& s : LoadSessions())
            printf("%lu\t%s\t%s\n", static_cast<unsigned long>(s.id), StateText(s.state), Narrow(s.user).c_str());
        return 0;
    }
    if (what == "sign-in" && args.size() == 2) {
        DWORD id = SignIn(Widen(args[1]));
        if (!id) return fprintf(stderr, "winsim: cannot sign %s in\n", args[1].c_str()), 1;
        printf("%lu\n", static_cast<unsigned long>(id));
        return 0;
    }
    if (what == "add-empty" && args.size() == 1) {
        DWORD id = AddEmptySession();
        if (!id) return fprintf(stderr, "winsim: cannot add a session\n"), 1;
        printf("%lu\n", static_cast<unsigned long>(id));
        return 0;
    }
    if ((what == "sign-out" || what == "disconnect" || what == "connect") && args.size() == 2) {
        const DWORD id = IdOf(args[1]);
        bool ok = what == "sign-out" ? SignOut(id) : SetSessionState(id, what == "connect" ? WTSActive : WTSDisconnected);
        if (!ok) return fprintf(stderr, "winsim: no such session %s\n", args[1].c_str()), 1;
        return 0;
    }
    if (what == "uac" && args.size() == 2 && (args[1] == "on" || args[1] == "off" || args[1] == "show")) {
        if (args[1] != "show") SetUserAccountControl(args[1] == "on");
        printf("%s\n", UserAccountControl() ? "on" : "off");
        return 0;
    }
    if (what == "run" && args.size() >= 3) {
        // Started as LocalSystem would start it for the session's user.
        Identity system = SystemIdentity();
        SetIdentityForTesting(&system);
        HANDLE token = nullptr;
        if (!WTSQueryUserToken(IdOf(args[1]), &token))
            return fprintf(stderr, "winsim: no user in session %s\n", args[1].c_str()), 1;
        std::wstring line = L"\"" + Widen(args[2]) + L"\"";
        for (size_t i = 3; i < args.size(); ++i) line += L" \"" + Widen(args[i]) + L"\"";
        STARTUPINFOW si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        // The user's own environment, as the user's shell would give it.
        LPVOID environment = nullptr;
        if (!CreateEnvironmentBlock(&environment, token, FALSE)) environment = nullptr;
        BOOL ok = CreateProcessAsUserW(token, Widen(args[2]).c_str(), line.data(), nullptr, nullptr, FALSE,
                                       CREATE_UNICODE_ENVIRONMENT, environment, nullptr, &si, &pi);
        if (environment) DestroyEnvironmentBlock(environment);
        CloseHandle(token);
        if (!ok) return fprintf(stderr, "winsim: cannot start %s (%lu)\n", args[2].c_str(), static_cast<unsigned long>(GetLastError())), 1;
        printf("%lu\n", static_cast<unsigned long>(pi.dwProcessId));
        return 0;
    }
    fprintf(stderr, "usage: winsim %s\n", kUsage);
    return 2;
}

Registration g_session("session", kUsage, Session);

}  // namespace
}  // namespace winsim::tool
