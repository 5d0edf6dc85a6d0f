#include "platform/testing/scratch_machine.h"

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "platform/machine/machine.h"

namespace winsim {

ScratchMachine::ScratchMachine(bool asSystem) {
    char tmpl[] = "/tmp/winsim-bench-XXXXXX";
    if (!mkdtemp(tmpl)) {
        std::perror("mkdtemp");
        std::abort();
    }
    root_ = tmpl;
    std::string error;
    if (!CreateMachine(root_, &error)) {
        std::fprintf(stderr, "cannot create a machine: %s\n", error.c_str());
        std::abort();
    }
    SetMachineRoot(root_);
    if (asSystem) {
        static Identity system = SystemIdentity();
        SetIdentityForTesting(&system);
    }
}

ScratchMachine::~ScratchMachine() {
    SetIdentityForTesting(nullptr);
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
}

}  // namespace winsim
