#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "platform/machine/machine.h"
#include "platform/base/win_debug.h"

void OutputDebugStringW(LPCWSTR text) {
    if (!text || !getenv("WINSIM_DEBUG_OUTPUT")) return;
    std::string bytes = winsim::Narrow(text);
    // One write per call keeps lines of several threads apart.
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(STDERR_FILENO, bytes.data() + done, bytes.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
}
