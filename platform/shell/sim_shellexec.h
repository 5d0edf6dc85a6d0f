// What the machine's programs asked the shell to open (ShellExecuteW), for
// tests and the tool. The system's code never includes this header.
#pragma once

#include <string>
#include <vector>

namespace winsim::shell {

struct Opened {
    unsigned long processId = 0;  // the program that asked
    std::wstring verb;            // "open" for a null verb
    std::wstring file;            // as given
    std::wstring parameters;
    std::wstring directory;
    int show = 0;
    std::wstring target;   // the file, folder or program found (a full Windows path), or the URL
    std::wstring handler;  // what would open it: a program's path, or "(web browser)"
};
// Oldest first, every program of the machine.
std::vector<Opened> OpenedItems();
void ClearOpenedItems();

}  // namespace winsim::shell
