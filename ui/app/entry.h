// The program's start: its command line and what it runs.
#pragma once

#include <string>

#include "platform/win.h"
#include "ui/app/options.h"

enum class StartMode {
    Interactive,     // the program with its window; options from the command line
    Autostart,       // "--autostart" "on" or "off": the logon task
    BadAutostart,    // "--autostart" with another value
    UpdateProgress,  // "--update-progress=<version>"
    Diagnostics,     // "--diagnostics"
};

struct StartArguments {
    StartMode mode = StartMode::Interactive;
    bool autostartOn = false;
    std::wstring version;  // of the update, as given
    Options options;
};

// The argument vector with the program first; every comparison ignores case
// and the first mode argument ends the scan.
StartArguments ReadStartArguments(int count, const LPWSTR* argv);

// The whole program: the mode its command line chooses, or the interactive
// instance with its message loop; the exit code.
int ProgramMain(HINSTANCE instance);
