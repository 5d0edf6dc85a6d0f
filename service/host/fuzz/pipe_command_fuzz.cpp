// Any request text gives exactly one reply: a JSON object with a boolean
// "ok", never a crash. Runs on a machine of its own in a temporary folder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/machine/machine.h"
#include "service/host/host.h"
#include "service/host/ui_pipe.h"
#include "shared/json.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const std::string root =
        (std::filesystem::temp_directory_path() / ("bm-pipe-fuzz-" + std::to_string(std::rand()))).string();
    std::string error;
    if (!winsim::CreateMachine(root, &error)) std::abort();
    winsim::SetMachineRoot(root);
    HostInit();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string request(reinterpret_cast<const char*>(data), size);
    const std::string reply = ReplyToRequestText(request);
    Json parsed;
    if (!Json::Parse(reply, parsed) || parsed.kind != Json::Object || parsed.Get("ok").kind != Json::Bool)
        std::abort();
    return 0;
}
