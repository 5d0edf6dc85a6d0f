// The controller against a service that answers nonsense: events and
// replies that are not JSON, not objects, of the wrong types, or larger than
// any pipe message may be. The window keeps answering and the App ends
// cleanly (the sanitizers watch its memory).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/machine/sim_clock.h"
#include "platform/windows/sim_windows.h"
#include "ui/app/tests/support/app_harness.h"
#include "ui/app/tests/support/client_harness.h"

namespace {

class BadService : public AppTest {
protected:
    // Real time passes for the pipe's threads, the machine's for the retries.
    bool Drive(const std::function<bool()>& condition) {
        for (int i = 0; i < 3000; ++i) {
            Pump();
            if (condition()) return true;
            winsim::AdvanceClock(20);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
};

TEST_F(BadService, NonsenseFromTheServiceLeavesTheWindowAnswering) {
    StandInServer server;
    server.streamEvents = {"{not json",
                           "[1,2,3]",
                           "{\"type\":5}",
                           "{\"type\":\"blocked\",\"app\":7,\"count\":\"x\"}",
                           std::string(10000, '['),
                           "{\"type\":\"blocked\",\"app\":\"" + std::string(33u << 20, 'x') + "\"}",
                           "{\"type\":\"config_changed\"}"};
    int answered = 0;
    server.answer = [&](const std::string&) {
        const char* replies[] = {"{broken", "[]", "{\"ok\":\"yes\",\"config\":17}", "{\"ok\":true,\"config\":{}}"};
        return std::string(replies[answered++ % 4]);
    };
    ASSERT_TRUE(Start());
    // The whole stream, the event too large to read included, then a new
    // subscription after the broken one.
    ASSERT_TRUE(Drive([&] { return server.Subscribes() >= 2; }));

    Send(WM_CLOSE);
    ASSERT_FALSE(IsWindowVisible(app_->hwnd));
    Send(RegisterWindowMessageW(L"Brackmoor.ShowMain"));
    EXPECT_TRUE(IsWindowVisible(app_->hwnd));
    app_->Quit();
    server.ReleaseWaiting();
}

}  // namespace
