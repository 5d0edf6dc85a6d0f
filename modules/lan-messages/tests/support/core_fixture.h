// A chat core of user alice on a fresh machine, with a capture transport and
// a stopped clock.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "modules/lan-messages/core.h"
#include "modules/lan-messages/tests/support/lan_support.h"
#include "platform/machine/machine.h"
#include "platform/machine/sim_clock.h"
#include "platform/testing/machine_fixture.h"

namespace lantest {

class CoreTest : public winsim::MachineTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Makes and starts the core (again: a restart).
    void StartCore();
    void StopCore() { core.reset(); }
    // Waits (generously) until `done` holds.
    static bool WaitFor(const std::function<bool()>& done);
    // Lets the worker run `passes` more passes.
    void Passes(int passes = 2);
    std::vector<std::string> Sent();
    // Every event published since the subscription.
    std::vector<std::string> Events();
    void Subscribe();
    Json State() { return core->StateJson(); }
    const Json& Messages(size_t group);

    std::unique_ptr<lan::ChatCore> core;
    bool networkUp = true;
    winsim::Identity identity;

private:
    std::mutex sentLock_;
    std::vector<std::string> sent_;
    Json lastState_;
    int subscriber_ = 0;
};

}  // namespace lantest
