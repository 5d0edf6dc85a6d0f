// The engine's state files as read back: a snapshot or a log entry of any
// bytes is refused or taken whole, and what is taken is written back the
// same way every time.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/wfp/wfp_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace winsim::wfp;
    Store store;
    if (DeserializeStore(data, size, store)) {
        Bytes once = SerializeStore(store);
        Store again;
        if (!DeserializeStore(once.data(), once.size(), again)) abort();
        Store third;
        Bytes twice = SerializeStore(again);
        if (!DeserializeStore(twice.data(), twice.size(), third) || SerializeStore(third) != twice) abort();
    }
    Store base;
    AddBuiltins(base);
    // A machine that does not exist: the firewall's objects come from no policy.
    if (ApplyStoreChanges(data, size, base, "/nonexistent/brackmoor-fuzz")) {
        Bytes entry;
        Store empty;
        AddBuiltins(empty);
        EncodeStoreChanges(empty, base, entry);
    }
    return 0;
}
