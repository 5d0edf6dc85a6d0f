// A fresh machine for the real BrackmoorSvc program: runs it with an
// identity, reads the service's record, log and configuration, and runs
// connections through the filters.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/machine/machine.h"
#include "platform/processes/sim_process.h"
#include "platform/scm/service_db.h"
#include "platform/testing/machine_fixture.h"
#include "platform/win.h"

class ServiceProgramTest : public winsim::MachineTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Runs BrackmoorSvc with the arguments as "admin", "system" or "user:<name>".
    winsim::ProgramRun Run(const std::vector<std::string>& args, const std::string& identity = "admin");
    // A whole environment block for CreateProcessW: this test's environment
    // and the machine and identity ("admin", ...) of the program. A block
    // replaces the creator's environment, so a partial one would leave the
    // program without the system's variables.
    std::wstring EnvironmentBlock(const std::string& identity = "admin");
    // The installed service's record; false when it is not installed.
    bool Record(winsim::ServiceRecord& record);
    DWORD State();
    // Waits (generously) for a condition.
    static bool WaitFor(const std::function<bool()>& condition, int seconds = 60);
    // Waits for a condition while moving the machine's clock forward a step
    // at a time: the programs' timed waits end as the clock passes them, so
    // retries a second apart or a main loop's pass come at once.
    static bool AdvanceUntil(const std::function<bool()>& condition, DWORD stepMs = 1000, int seconds = 120);
    std::string ServiceLogText();
    std::wstring Data(const std::wstring& name) const;
    // True when an outbound TCP connection of the program is dropped.
    bool Blocked(const std::wstring& program, const std::wstring& remote = L"203.0.113.5");
    size_t OwnFilterCount();
};
