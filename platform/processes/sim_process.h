// Running programs of the machine from tests and the tool. Internal to the
// platform layer, its tool and tests; the system's code sees only win.h.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace winsim {

struct ProgramRun {
    int exitCode = -1;  // the whole code the program recorded, else its status
    std::string out, err;
};

// Runs a host program to its end with extra environment variables and
// collects its standard output and error. False when it could not start.
bool RunProgram(const std::string& program, const std::vector<std::string>& args,
                const std::map<std::string, std::string>& env, ProgramRun& run);

// Whether a process of this id is alive (a zombie counts as ended).
bool ProcessAlive(int pid);

// Sends a console control event to a program of the machine, as a user who
// presses Ctrl+C (CTRL_C_EVENT), closes its console window (CTRL_CLOSE_EVENT)
// or shuts the computer down (CTRL_SHUTDOWN_EVENT) would. False for another
// event or when it cannot be sent.
bool SendConsoleEvent(int pid, unsigned long event);

}  // namespace winsim
