// Shared by the registry tests: a fresh machine and a chosen identity.
#pragma once

#include <string>

#include "platform/machine/machine.h"
#include "platform/registry/sim_registry.h"
#include "platform/testing/machine_fixture.h"
#include "platform/win.h"

namespace winsim {

class RegistryTest : public MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        As(AdminIdentity());
    }
    void TearDown() override {
        reg::ClearWriteFailures();
        MachineTest::TearDown();
    }
    void As(const Identity& id) {
        identity_ = id;
        SetIdentityForTesting(&identity_);
    }
    static std::wstring Hku(const Identity& id, const std::wstring& path) { return L"HKU\\" + id.sid + L"\\" + path; }

private:
    Identity identity_;
};

}  // namespace winsim
