// A service host with the test module program installed as the shipped,
// signed LAN-messages module, users' sessions and a turned-on configuration.
#pragma once

#include <functional>
#include <string>

#include "service/host/module_state.h"
#include "service/host/tests/support/host_fixture.h"
#include "service/host/tests/support/module_files.h"

class ModuleHostTest : public HostTest {
protected:
    void SetUp() override;
    void TearDown() override;
    // Copies the program built for the tests to the module's place.
    void InstallModuleProgram(const std::string& program, bool shipped = true);
    // The configuration with the module turned on and approved (grant as given).
    Config TurnedOn(const std::wstring& grant = L"net:both/17/47652/lan") const;
    void Supervise(const Config& config);
    // Ends every instance: exit files for all sessions, then termination.
    void EndAllInstances();
    std::vector<ModuleProcess> Records();
    bool WaitUntil(const std::function<bool()>& done, int seconds = 30);
    // Pids of the instances that wrote their start file, and its text.
    std::vector<DWORD> StartedPids();
    std::string StartedText(DWORD pid);
    void ExitWith(DWORD session, const std::string& code);
    void ClearExit(DWORD session);
    bool Ended(DWORD pid);
};
