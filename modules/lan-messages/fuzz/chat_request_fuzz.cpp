// The chat pipe's request handling: any bytes a client writes get one JSON
// object reply with "ok" (or, for "subscribe", start a stream), and the core
// survives them. The core runs on a machine of its own with a capture
// transport, so nothing is sent anywhere.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "modules/lan-messages/core.h"
#include "modules/lan-messages/pipe.h"
#include "platform/testing/scratch_machine.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // A machine of its own, removed when the run ends.
    static winsim::ScratchMachine machine(false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A core of its own for each input, its worker ended before the input
    // returns: the run may end after any input, and its exit-time clean-up
    // must find no thread still saving or sealing.
    lan::ChatCore core;
    core.Net().UseCaptureForTesting([](const std::string&, std::wstring&) { return true; });
    std::wstring failure;
    core.Start(failure);
    bool subscribe = false;
    const std::string reply =
        lan::HandleChatRequest(core, std::string(reinterpret_cast<const char*>(data), size), subscribe);
    if (subscribe) {
        if (!reply.empty()) std::abort();
        return 0;
    }
    Json parsed;
    if (!Json::Parse(reply, parsed) || parsed.kind != Json::Object || parsed.Get("ok").kind != Json::Bool)
        std::abort();
    if (!parsed.Get("ok").AsBool() && parsed.Get("error").kind != Json::String) std::abort();
    return 0;
}
