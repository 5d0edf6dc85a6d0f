// Commands of the winsim tool register themselves, one source file per area.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace winsim::tool {

using Args = std::vector<std::string>;

struct Command {
    const char* name;
    const char* usage;
    int (*run)(const Args&);
};

std::vector<Command>& Commands();

// A command's usage line on standard error; exit code 2.
int Usage(const char* usage);
// 0, or the failure on standard error and exit code 1.
int Report(bool ok, const std::string& error, const char* command);

struct Registration {
    Registration(const char* name, const char* usage, int (*run)(const Args&));
};

// A word of the command line and the number it stands for.
struct Named {
    const char* name;
    uint32_t value;
};

template <size_t N>
const char* NameOf(const Named (&table)[N], uint32_t value) {
    for (const auto& n : table)
        if (n.value == value) return n.name;
    return nullptr;
}

// The table's word for a value, else the number.
template <size_t N>
std::string Show(const Named (&table)[N], uint32_t value) {
    const char* n = NameOf(table, value);
    return n ? n : std::to_string(value);
}

// A word of the table or a number (decimal or 0x hex).
template <size_t N>
bool Parse(const Named (&table)[N], const char* text, uint32_t& value) {
    for (const auto& n : table) {
        if (!strcmp(n.name, text)) {
            value = n.value;
            return true;
        }
    }
    char* end = nullptr;
    unsigned long v = strtoul(text, &end, 0);
    if (!*text || *end) return false;
    value = static_cast<uint32_t>(v);
    return true;
}

// The value after `option`, or null.
const char* Value(const Args& args, const char* option);
bool Flag(const Args& args, const char* option);

}  // namespace winsim::tool
