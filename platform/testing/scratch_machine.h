// A simulated machine of its own for a whole benchmark or fuzzing run,
// removed at exit. Benchmarks and fuzz targets only; tests use MachineTest
// and the system's code never includes this.
#pragma once

#include <string>

namespace winsim {

class ScratchMachine {
public:
    // Creates the machine in a new temporary folder and points the process at
    // it, acting as LocalSystem when `asSystem` (the service's identity).
    explicit ScratchMachine(bool asSystem = true);
    ~ScratchMachine();
    ScratchMachine(const ScratchMachine&) = delete;
    ScratchMachine& operator=(const ScratchMachine&) = delete;
    const std::string& Root() const { return root_; }

private:
    std::string root_;
};

}  // namespace winsim
