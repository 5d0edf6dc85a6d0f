// Whatever reads, writes back to a text that reads to the same value: the
// compact and the pretty dump of the re-read value equal the first ones.
// Copies and assignments from a value's own parts keep what they copy, and
// a part taken out outlives the value it was read with.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "shared/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    Json value;
    std::string error;
    if (!Json::Parse(text, value, &error)) {
        if (error.empty() || value.kind != Json::Null) std::abort();
        return 0;
    }
    const std::string compact = value.Dump(false);
    const std::string pretty = value.Dump(true);
    // A copy writes the same text, and a value handed its own first part
    // becomes that part.
    Json copy = value;
    if (copy.Dump(false) != compact) std::abort();
    const Json* first = copy.kind == Json::Array && !copy.elements.empty()  ? &copy.elements[0]
                        : copy.kind == Json::Object && !copy.values.empty() ? &copy.values[0]
                                                                            : nullptr;
    if (first) {
        const std::string part = first->Dump(false);
        copy = *first;
        if (copy.Dump(false) != part) std::abort();
        Json moved = value;
        moved = std::move(moved.kind == Json::Array ? moved.elements[0] : moved.values[0]);
        if (moved.Dump(false) != part) std::abort();
    }
    for (const std::string* dump : {&compact, &pretty}) {
        Json again;
        if (!Json::Parse(*dump, again, &error)) std::abort();
        if (again.Dump(false) != compact || again.Dump(true) != pretty) std::abort();
    }
    // The last part of a read value stays whole when the rest is gone.
    JsonVector<Json>* parts = value.kind == Json::Array    ? &value.elements
                              : value.kind == Json::Object ? &value.values
                                                           : nullptr;
    if (parts && !parts->empty()) {
        const std::string part = parts->back().Dump(false);
        Json last = std::move(parts->back());
        value = Json();
        if (last.Dump(false) != part) std::abort();
    }
    return 0;
}
