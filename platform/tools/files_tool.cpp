// winsim map-drive: drive letters of the simulated machine that lead to
// network shares, as "net use" makes them on Windows.
#include <cstdio>
#include <string>

#include "platform/machine/machine.h"
#include "platform/tools/tool.h"

namespace winsim::tool {
namespace {

int MapDrive(const Args& args) {
    if (args.size() != 2) {
        fprintf(stderr, "winsim map-drive: give a drive letter and a share, such as: map-drive N \\\\server\\share\n");
        return 2;
    }
    // "N", "N:" and "n:" all name the drive.
    std::string letter = args[0];
    if (letter.size() == 2 && letter[1] == ':') letter.pop_back();
    char c = letter.size() == 1 ? letter[0] : '\0';
    bool isLetter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!isLetter) {
        fprintf(stderr, "winsim map-drive: '%s' is no drive letter\n", args[0].c_str());
        return 2;
    }
    if (!MapNetworkDrive(static_cast<wchar_t>(c), Widen(args[1]))) {
        fprintf(stderr,
                "winsim map-drive: cannot map %c: to '%s' (C: and Z: are fixed, a drive that is a folder of the "
                "machine stays, and a share is \\\\server\\share)\n",
                c, args[1].c_str());
        return 1;
    }
    printf("%c: -> %s\n", c >= 'a' ? c - 'a' + 'A' : c, args[1].c_str());
    return 0;
}

Registration g_mapDrive("map-drive",
                        "map-drive LETTER \\\\SERVER\\SHARE\n"
                        "                          map a drive letter to a network share (replacing its mapping)",
                        MapDrive);

}  // namespace
}  // namespace winsim::tool
