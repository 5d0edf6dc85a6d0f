// wevtutil.exe's structured queries: any text is judged valid or not without
// a crash, the same way every time, and a valid query decides an event.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/eventlog/sim_eventlog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::wstring query;
    for (size_t i = 0; i < size; ++i) query += static_cast<wchar_t>(data[i]);
    winsim::eventlog::Event e;
    e.provider = L"Service Control Manager";
    e.level = 2;
    e.eventId = 7034;
    e.recordId = 5;
    e.timeCreated = 100000000000ull;
    bool valid1 = false, valid2 = false;
    bool m1 = winsim::eventlog::QueryMatches(query, e, 200000000000ull, &valid1);
    bool m2 = winsim::eventlog::QueryMatches(query, e, 200000000000ull, &valid2);
    if (valid1 != valid2 || m1 != m2 || (!valid1 && m1)) abort();
    return 0;
}
