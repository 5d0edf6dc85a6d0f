// The service picker's loader on its own thread: it publishes the machine's
// Win32 services by display name, marks the state done and repaints the
// window; with the manager out of reach it is done with an empty list.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "platform/testing/machine_fixture.h"
#include "ui/dialogs/service_picker.h"

namespace {

class ServiceLoaderTest : public winsim::MachineTest {};

TEST_F(ServiceLoaderTest, PublishesTheServicesByDisplayNameFromAnotherThread) {
    auto state = std::make_shared<LoadState>();
    std::thread loader(LoadServices, state, nullptr);
    loader.join();
    std::lock_guard<std::mutex> lock(state->mutex);
    ASSERT_TRUE(state->done);
    ASSERT_FALSE(state->services.empty());
    auto has = [&](const wchar_t* name) {
        return std::any_of(state->services.begin(), state->services.end(),
                           [&](const ServiceInfo& s) { return s.name == name; });
    };
    EXPECT_TRUE(has(L"wuauserv"));
    EXPECT_TRUE(has(L"BFE"));
    for (size_t i = 1; i < state->services.size(); ++i) {
        std::wstring a = state->services[i - 1].displayName, b = state->services[i].displayName;
        std::transform(a.begin(), a.end(), a.begin(), ::towlower);
        std::transform(b.begin(), b.end(), b.begin(), ::towlower);
        EXPECT_LE(a, b) << i;
    }
}

}  // namespace
