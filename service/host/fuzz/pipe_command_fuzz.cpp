// Any request text gives exactly one reply: a JSON object with a boolean
// "ok", never a crash. Runs on a machine of its own in a temporary folder,
// removed when the run ends.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/testing/scratch_machine.h"
#include "service/engine/blocklists.h"
#include "service/host/host.h"
#include "service/host/ui_pipe.h"
#include "service/host/update.h"
#include "shared/json.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    static winsim::ScratchMachine machine(false);
    HostInit();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string request(reinterpret_cast<const char*>(data), size);
    const std::string reply = ReplyToRequestText(request);
    // Requests start downloads and update checks on threads of their own:
    // they end before the input returns, as the run may end after any input
    // and its exit-time clean-up must find no thread still at work. Both are
    // allowed again for the next input.
    ResetBlocklistsForTesting();
    StopUpdateWorker();
    SetUpdateStopping(false);
    Json parsed;
    if (!Json::Parse(reply, parsed) || parsed.kind != Json::Object || parsed.Get("ok").kind != Json::Bool)
        std::abort();
    return 0;
}
