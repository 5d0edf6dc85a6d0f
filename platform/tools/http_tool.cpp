// winsim trusted-roots: the extra root certificates every WinHTTP request of
// the machine trusts (a test server's authority for a run of the programs).
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/http/sim_http.h"
#include "platform/tools/tool.h"

namespace winsim::tool {
namespace {

int Roots(const Args& args) {
    if (args.empty()) {
        const std::string pem = ExtraTrustedRoots();
        printf("%s", pem.empty() ? "(no extra trusted roots)\n" : pem.c_str());
        return 0;
    }
    if (args.size() != 1) {
        fprintf(stderr, "winsim trusted-roots: give one PEM file or 'none'\n");
        return 2;
    }
    std::string pem;
    if (args[0] != "none") {
        std::ifstream in(args[0], std::ios::binary);
        if (!in) {
            fprintf(stderr, "winsim trusted-roots: cannot read %s\n", args[0].c_str());
            return 1;
        }
        std::ostringstream text;
        text << in.rdbuf();
        pem = text.str();
    }
    std::string error;
    if (!SetExtraTrustedRoots(pem, &error)) {
        fprintf(stderr, "winsim trusted-roots: %s\n", error.c_str());
        return 1;
    }
    printf(pem.empty() ? "no extra trusted roots\n" : "extra trusted roots set\n");
    return 0;
}

Registration g_roots("trusted-roots", "trusted-roots [FILE.pem|none]\n"
                                      "                          show or set the extra root certificates of WinHTTP",
                     Roots);

}  // namespace
}  // namespace winsim::tool
