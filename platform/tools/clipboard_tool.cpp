// winsim clipboard-formats: every format on the session's clipboard, with the
// registered ones' names and bytes.
#include <cstdio>
#include <string>

#include "platform/machine/machine.h"
#include "platform/tools/tool.h"
#include "platform/windows/sim_clipboard.h"

namespace winsim::tool {
namespace {

int Formats(const Args& args) {
    if (!args.empty()) return Usage("clipboard-formats");
    for (const auto& f : ClipboardContents()) {
        if (f.id == CF_UNICODETEXT) {
            printf("%u  CF_UNICODETEXT  %s\n", f.id, f.data.c_str());
            continue;
        }
        printf("0x%04X  %s  ", f.id, Narrow(f.name).c_str());
        if (f.delayed) {
            printf("promised, no data\n");
            continue;
        }
        printf("%zu bytes:", f.data.size());
        for (size_t i = 0; i < f.data.size() && i < 32; ++i) printf(" %02x", static_cast<unsigned char>(f.data[i]));
        printf("%s\n", f.data.size() > 32 ? " ..." : "");
    }
    return 0;
}

Registration g_formats("clipboard-formats",
                       "clipboard-formats\n    every format on the session's clipboard: the text, registered formats' bytes",
                       Formats);

}  // namespace
}  // namespace winsim::tool
