#include "modules/lan-messages/tests/support/core_fixture.h"

namespace lantest {

void CoreTest::SetUp() {
    winsim::MachineTest::SetUp();
    winsim::FreezeClock(true);
    identity = winsim::UserIdentity(L"alice");
    winsim::SetIdentityForTesting(&identity);
}

void CoreTest::TearDown() {
    core.reset();
    winsim::SetIdentityForTesting(nullptr);
    winsim::FreezeClock(false);
    winsim::MachineTest::TearDown();
}

void CoreTest::StartCore() {
    core.reset();
    core = std::make_unique<lan::ChatCore>();
    core->Net().UseCaptureForTesting([this](const std::string& datagram, std::wstring& error) {
        if (!networkUp) {
            error = L"no local network";
            return false;
        }
        std::lock_guard<std::mutex> lock(sentLock_);
        sent_.push_back(datagram);
        return true;
    });
    std::wstring error;
    ASSERT_TRUE(core->Start(error));
    subscriber_ = 0;
}

bool CoreTest::WaitFor(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

void CoreTest::Passes(int passes) {
    uint64_t target = core->WorkerPassesForTesting() + passes;
    ASSERT_TRUE(WaitFor([&] { return core->WorkerPassesForTesting() >= target; }));
}

std::vector<std::string> CoreTest::Sent() {
    std::lock_guard<std::mutex> lock(sentLock_);
    return sent_;
}

void CoreTest::Subscribe() {
    std::lock_guard<std::mutex> lock(core->chatCoreLock);
    subscriber_ = core->nextSubscriber++;
    core->subscribers[subscriber_];
}

std::vector<std::string> CoreTest::Events() {
    std::lock_guard<std::mutex> lock(core->chatCoreLock);
    auto& q = core->subscribers[subscriber_];
    return std::vector<std::string>(q.begin(), q.end());
}

const Json& CoreTest::Messages(size_t group) {
    lastState_ = State();
    return lastState_.Get("groups").At(group).Get("messages");
}

}  // namespace lantest
