// BMMessages: the LAN-messages module program. A GUI-subsystem program that
// never opens a window; its command line chooses what it does (see cli.h).
#include <string>
#include <vector>

#include "modules/lan-messages/cli.h"
#include "platform/win.h"

#ifndef _WIN32
// The resources of the Linux build, as the platform reads program files: the
// module manifest, the version block and the application manifest. The
// Windows build has them from BMMessages.rc. Nothing of the program refers
// to them, so they are marked retained ("R"): a linker that leaves out
// unreferenced sections must keep them.
asm(".pushsection .rsrc.10.BMMANIFEST,\"aR\"\n"
    ".incbin \"" BM_PROGRAM_DIR "/manifest.json\"\n"
    ".popsection\n"
    ".pushsection .rsrc.24.1,\"aR\"\n"
    ".incbin \"" BM_PROGRAM_DIR "/BMMessages.manifest\"\n"
    ".popsection\n"
    ".pushsection .bmversion,\"aR\"\n"
    ".incbin \"" BM_PROGRAM_DIR "/version.txt\"\n"
    ".popsection\n");
#endif

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR, int) {
    int count = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::wstring> args;
    for (int i = 0; argv && i < count; ++i) args.emplace_back(argv[i]);
    if (argv) LocalFree(argv);
    return lan::ModuleMain(args);
}
