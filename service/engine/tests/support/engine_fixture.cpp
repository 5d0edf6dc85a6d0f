/*
 * Brings the process-wide engine state to a known start for tests that act as the service, and
 * takes it down afterwards. Set-up assumes the system identity before it makes the data folder and
 * opens the engine. Tear-down stops the folder watch before it closes the event that the watch was
 * given, and closes the engine before the identity is reset. Log reading keeps a byte position
 * between calls, so a call returns just the messages added since the one before.
 */
#include "service/engine/tests/support/engine_fixture.h"
#include "service/engine/tests/seams/local_system_seam.h"

#include "platform/wfp/sim_wfp.h"
#include "service/engine/apply.h"
#include "service/engine/hooks.h"
#include "service/engine/policy.h"
#include "service/engine/watch.h"
#include "service/engine/wfp.h"
#include "shared/paths.h"
#include "shared/text.h"

std::vector<std::string> ServiceLogLinesSince(const std::string& logText, size_t& pos) {
    std::vector<std::string> lines;
    while (pos < logText.size()) {
        size_t end = logText.find("\r\n", pos);
        // A last line without its CRLF stays unread and pos stays at its start, so a later call
        // gets it whole.
        if (end == std::string::npos) break;
        std::string line = logText.substr(pos, end - pos);
        lines.push_back(line.size() > 21 ? line.substr(21) : line);  // "YYYY-MM-DD hh:mm:ss  "
        pos = end + 2;
    }
    return lines;
}

void EngineTest::SetUp() {
    MachineTest::SetUp();
    system_ = winsim::SystemIdentity();
    winsim::SetIdentityForTesting(&system_);
    ForgetLocalSystemForTesting();
    ASSERT_TRUE(CreateDirectoryW(DataDir().c_str(), nullptr));
    WfpEngine& engine = TheWfpEngine();
    engine.fingerprints.clear();
    engine.filters.clear();
    engine.expected_boot_filters = -1;
    engine.IntegrityBlocksActive = false;
    std::wstring error;
    ASSERT_TRUE(OpenEngine(engine, error)) << ToUtf8(error);
    Hooks() = ServiceHooks{};
    ActiveConfig() = Config();
    LastError().clear();
    AppliedResolutionKey().clear();
    ApplyWarnings().clear();
    BootFilters() = BootFilterState{};
    ServiceStopping = false;
    // Auto-reset: a wait that succeeds also clears the signal.
    wake_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    WakeEvent = wake_;
}

void EngineTest::TearDown() {
    IntegrityCallback = nullptr;
    UpdateFolderWatch({}, nullptr);
    WakeEvent = nullptr;
    if (wake_) CloseHandle(wake_);
    wake_ = nullptr;
    CloseEngine(TheWfpEngine());
    winsim::wfp::ClearFaults();
    Hooks() = ServiceHooks{};
    ServiceStopping = false;
    ForgetLocalSystemForTesting();
    winsim::SetIdentityForTesting(nullptr);
    MachineTest::TearDown();
}

std::vector<std::string> EngineTest::NewLogLines() {
    return ServiceLogLinesSince(ReadHostFile(DataDir() + L"\\service.log"), logRead_);
}
