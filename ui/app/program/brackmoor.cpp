// Brackmoor: the user interface program.
#include "platform/win.h"
#include "ui/app/entry.h"

#ifndef _WIN32
// The application manifest, as the platform reads program files; the
// Windows build has it from Brackmoor.rc. Retained ("R"): nothing refers to
// it, and optimised builds leave unreferenced sections out.
asm(".pushsection .rsrc.24.1,\"aR\"\n"
    ".incbin \"" BM_PROGRAM_DIR "/Brackmoor.manifest\"\n"
    ".popsection\n");
#endif

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, LPWSTR, int) { return ProgramMain(instance); }
