// A fresh machine on which this process is the service: LocalSystem, a data
// folder, the engine open with its state and the host's hooks reset.
#pragma once

#include <string>
#include <vector>

#include "platform/machine/machine.h"
#include "platform/testing/machine_fixture.h"
#include "platform/win.h"

// Messages of service.log from byte `pos` on, without their time stamps;
// `pos` moves past what was read.
std::vector<std::string> ServiceLogLinesSince(const std::string& logText, size_t& pos);

class EngineTest : public winsim::MachineTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Messages of service.log written since the last call.
    std::vector<std::string> NewLogLines();

    winsim::Identity system_;
    HANDLE wake_ = nullptr;
    size_t logRead_ = 0;
};
