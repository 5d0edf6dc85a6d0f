// A fresh machine on which this process is the service host: LocalSystem,
// the host's state reset, events published to the UI recorded, and the
// winsim tool at hand to act as another process.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/machine/machine.h"
#include "platform/testing/machine_fixture.h"
#include "platform/win.h"

// Messages of service.log from byte `pos` on, without their time stamps.
std::vector<std::string> LogLinesSince(const std::string& logText, size_t& pos);

class HostTest : public winsim::MachineTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // CoreStart; CoreStop follows in TearDown when it succeeded.
    bool Start();
    // Messages of service.log written since the last call.
    std::vector<std::string> NewLogLines();
    // Whether a line since the last call contains `text` (all lines are kept
    // for the failure message).
    bool Logged(const std::string& text);
    std::vector<std::string> Events();
    // Runs the winsim tool as another process (an administrator's unless
    // `identity` says otherwise); its exit code.
    int Tool(const std::vector<std::string>& args, std::string* out = nullptr, const char* identity = "admin");
    std::wstring Data(const std::wstring& name) const;
    bool Exists(const std::wstring& windowsPath) const;

    winsim::Identity system_;
    bool started_ = false;
    size_t logRead_ = 0;
    std::vector<std::string> seenLines_;
    static std::mutex eventsLock_;
    static std::vector<std::string> events_;
};
