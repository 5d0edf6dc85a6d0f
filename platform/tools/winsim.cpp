// winsim: drives the simulated Windows machine from outside.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/machine/machine.h"
#include "platform/tools/tool.h"

namespace winsim::tool {

std::vector<Command>& Commands() {
    static std::vector<Command> commands;
    return commands;
}

Registration::Registration(const char* name, const char* usage, int (*run)(const Args&)) {
    Commands().push_back({name, usage, run});
}

int Usage(const char* usage) {
    fprintf(stderr, "usage: winsim %s\n", usage);
    return 2;
}

int Report(bool ok, const std::string& error, const char* command) {
    if (ok) return 0;
    fprintf(stderr, "winsim %s: %s\n", command, error.c_str());
    return 1;
}

const char* Value(const Args& args, const char* option) {
    for (size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == option) return args[i + 1].c_str();
    return nullptr;
}

bool Flag(const Args& args, const char* option) {
    for (const auto& a : args)
        if (a == option) return true;
    return false;
}

namespace {

int Init(const Args& args) {
    const char* root = Value(args, "--root");
    std::string dir = root ? root : MachineRoot();
    std::string error;
    if (!CreateMachine(dir, &error)) {
        fprintf(stderr, "winsim init: %s\n", error.c_str());
        return 1;
    }
    printf("machine ready in %s\n", dir.c_str());
    return 0;
}

int Where(const Args&) {
    printf("%s\n", MachineRoot().c_str());
    return 0;
}

Registration g_init("init", "init [--root DIR]       create the machine (default: $WINSIM_ROOT)", Init);
Registration g_where("root", "root                    print the machine folder", Where);

}  // namespace
}  // namespace winsim::tool

int main(int argc, char** argv) {
    using namespace winsim::tool;
    if (argc < 2 || !strcmp(argv[1], "--help") || !strcmp(argv[1], "-h")) {
        printf("usage: winsim <command> [options]\n");
        for (const auto& c : Commands()) printf("  %s\n", c.usage);
        return argc < 2 ? 2 : 0;
    }
    Args args(argv + 2, argv + argc);
    for (const auto& c : Commands())
        if (c.name == std::string(argv[1])) return c.run(args);
    fprintf(stderr, "winsim: unknown command '%s'\n", argv[1]);
    return 2;
}
