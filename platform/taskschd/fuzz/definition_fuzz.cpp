// Task definitions as schtasks.exe reads them: any bytes are refused with one
// of the tool's texts or taken, and a definition taken is taken again, with
// the same task, from the text it was kept as (UTF-16 with its mark).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/taskschd/sim_tasks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using winsim::tasks::Task;
    Task task;
    std::wstring error;
    if (!winsim::tasks::ParseDefinition(std::string(reinterpret_cast<const char*>(data), size), task, error)) {
        if (error.rfind(L"ERROR: The task XML ", 0) != 0) abort();
        return 0;
    }
    std::string again("\xFF\xFE", 2);
    for (wchar_t c : task.xml) {
        uint32_t u = static_cast<uint32_t>(c);
        auto unit = [&](uint32_t v) {
            again += static_cast<char>(v & 0xFF);
            again += static_cast<char>(v >> 8);
        };
        if (u >= 0x10000) {
            unit(0xD800 + ((u - 0x10000) >> 10));
            unit(0xDC00 + ((u - 0x10000) & 0x3FF));
        } else {
            unit(u);
        }
    }
    // A UTF-8 definition says so in its declaration; kept in UTF-16 it is
    // the same task only when it declares nothing.
    Task second;
    if (winsim::tasks::ParseDefinition(again, second, error)) {
        if (second.command != task.command || second.arguments != task.arguments || second.runLevel != task.runLevel ||
            second.triggers != task.triggers || second.principal != task.principal)
            abort();
    }
    return 0;
}
