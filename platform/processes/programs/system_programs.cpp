// The machine's own programs: CreateProcessW runs this for a placeholder of
// C:\Windows\System32 that has a stand-in, with the program's name and the
// command line it was given.
#include <string>

#include "platform/eventlog/sim_eventlog.h"
#include "platform/machine/machine.h"
#include "platform/processes/win_process.h"
#include "platform/taskschd/sim_tasks.h"

int main(int argc, char** argv) {
    if (argc != 3) return 87;
    std::string program = argv[1];
    std::wstring line = winsim::Widen(argv[2]);
    int code = 193;  // ERROR_BAD_EXE_FORMAT: no stand-in of that name
    if (program == "schtasks.exe") code = winsim::tasks::SchtasksMain(line);
    if (program == "wevtutil.exe") code = winsim::eventlog::WevtutilMain(line);
    ExitProcess(static_cast<UINT>(code));
}
