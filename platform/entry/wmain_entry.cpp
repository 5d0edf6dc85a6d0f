// The C runtime's start of a wide-character program: the arguments as wide
// strings for wmain, and the whole 32-bit exit code kept for
// GetExitCodeProcess.
#include <vector>
#include <string>

#include "platform/machine/machine.h"
#include "platform/processes/spawn.h"

int wmain(int argc, wchar_t** argv);

int main(int argc, char** argv) {
    std::vector<std::wstring> args;
    for (int i = 0; i < argc; ++i) args.push_back(winsim::Widen(argv[i]));
    std::vector<wchar_t*> pointers;
    for (auto& a : args) pointers.push_back(a.data());
    pointers.push_back(nullptr);
    int code = wmain(argc, pointers.data());
    winsim::RecordExitCode(static_cast<unsigned>(code));
    return code & 0xFF;
}
