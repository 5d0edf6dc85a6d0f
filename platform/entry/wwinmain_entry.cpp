// The C runtime's start of a wide-character GUI program: wWinMain gets the
// command line after the program's name (the program reads the whole line
// with GetCommandLineW), and the whole 32-bit exit code is kept for
// GetExitCodeProcess.
#include <string>

#include "platform/processes/spawn.h"
#include "platform/win.h"

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE previous, LPWSTR commandLine, int show);

int main() {
    std::wstring line = GetCommandLineW();
    // Past the program: its quoted or plain first word, then blanks.
    size_t i = 0;
    bool quoted = false;
    for (; i < line.size(); ++i) {
        if (line[i] == L'"') quoted = !quoted;
        else if (!quoted && (line[i] == L' ' || line[i] == L'\t')) break;
    }
    while (i < line.size() && (line[i] == L' ' || line[i] == L'\t')) ++i;
    std::wstring rest = line.substr(i);
    int code = wWinMain(GetModuleHandleW(nullptr), nullptr, rest.data(), 10 /* SW_SHOWDEFAULT */);
    winsim::RecordExitCode(static_cast<unsigned>(code));
    return code & 0xFF;
}
