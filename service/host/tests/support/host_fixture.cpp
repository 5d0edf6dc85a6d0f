/*
 * Puts the process-wide state of the service host back to a known start before a test and undoes
 * it afterwards. SetUp takes the LocalSystem identity, empties engine, configuration, hooks and
 * seams, and only then runs HostInit and installs the event recorder. Start brings the core up,
 * and TearDown stops it before it takes away what the core uses. Log lines are read by a byte
 * offset that moves forward, while events arrive through a hook and are kept under a lock.
 */
#include "service/host/tests/support/host_fixture.h"

#include <cstdlib>

#include "platform/processes/sim_process.h"
#include "platform/wfp/sim_wfp.h"
#include "service/engine/apply.h"
#include "service/engine/blocklists.h"
#include "service/engine/hooks.h"
#include "service/engine/watch.h"
#include "service/engine/tests/seams/local_system_seam.h"
#include "service/engine/wfp.h"
#include "service/host/host.h"
#include "service/host/seams.h"
#include "service/host/update.h"
#include "shared/paths.h"

// Static because the recorder lambda captures no fixture. The list therefore outlives a test, and
// SetUp empties it.
std::mutex HostTest::eventsLock_;
std::vector<std::string> HostTest::events_;

std::vector<std::string> LogLinesSince(const std::string& logText, size_t& pos) {
    std::vector<std::string> lines;
    while (pos < logText.size()) {
        size_t end = logText.find("\r\n", pos);
        // A line whose CRLF is not written yet stays unread: `pos` keeps its start, so a later
        // call gets it whole. From 0, "a\r\nb" gives "a" and leaves `pos` at 3.
        if (end == std::string::npos) break;
        std::string line = logText.substr(pos, end - pos);
        // The first 21 characters are the time stamp: a line of 30 keeps its last 9. A line of 21
        // or fewer is kept as it is.
        lines.push_back(line.size() > 21 ? line.substr(21) : line);
        pos = end + 2;
    }
    return lines;
}

void HostTest::SetUp() {
    MachineTest::SetUp();
    system_ = winsim::SystemIdentity();
    // The identity is passed by address, so it lives in the fixture and TearDown passes null
    // before the fixture goes.
    winsim::SetIdentityForTesting(&system_);
    ForgetLocalSystemForTesting();
    WfpEngine& engine = TheWfpEngine();
    engine.fingerprints.clear();
    engine.filters.clear();
    engine.expected_boot_filters = -1;
    engine.IntegrityBlocksActive = false;
    engine.wake_event = nullptr;
    ActiveConfig() = Config();
    LastError().clear();
    Fallback().clear();
    FallbackCause().clear();
    FallbackFrom().clear();
    AppliedResolutionKey().clear();
    ApplyWarnings().clear();
    BootFilters() = BootFilterState{};
    ServiceStopping = false;
    TamperRestoreCount = 0;
    LastHealthTick = 0;
    Hooks() = ServiceHooks{};
    Seams() = HostSeams{};
    // The lists live on a loopback port nobody listens on: a pass that finds
    // them due fails at once and reaches no real server.
    ResetBlocklistsForTesting();
    SetBlocklistCatalogForTesting({BlocklistSource{L"drop", L"Test list", 2, {L"https://127.0.0.1:9/drop.txt"}}});
    // Update checks go to a loopback port nobody listens on, and no key
    // verifies, unless a test serves its own.
    ResetUpdatesForTesting();
    SetUpdateSettingsForTesting(L"https://127.0.0.1:9/", {});
    HostInit();
    logRead_ = 0;
    seenLines_.clear();
    CreateDirectoryW(DataDir().c_str(), nullptr);
    {
        std::lock_guard<std::mutex> lock(eventsLock_);
        events_.clear();
    }
    // Installed after the hooks were emptied above, or that reset would remove it.
    Hooks().PublishEvent = [](const std::string& text) {
        std::lock_guard<std::mutex> lock(eventsLock_);
        events_.push_back(text);
    };
    // A manual-reset event stays signalled until it is reset. It is created once for the process
    // and reused, so a stop in an earlier test must be cleared here.
    if (!StopEvent.load()) StopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ResetEvent(StopEvent.load());
}

void HostTest::TearDown() {
    // The core goes first, while its hooks, seams and engine are still in place. A test that calls
    // CoreStop itself sets started_ to false so that it is not stopped twice.
    if (started_) CoreStop();
    started_ = false;
    ResetUpdatesForTesting();
    IntegrityCallback = nullptr;
    UpdateFolderWatch({}, nullptr);
    CloseEngine(TheWfpEngine());
    ResetBlocklistsForTesting();
    winsim::wfp::ClearFaults();
    Hooks() = ServiceHooks{};
    Seams() = HostSeams{};
    ServiceStopping = false;
    ForgetLocalSystemForTesting();
    winsim::SetIdentityForTesting(nullptr);
    MachineTest::TearDown();
}

bool HostTest::Start() {
    started_ = CoreStart();
    return started_;
}

std::vector<std::string> HostTest::NewLogLines() {
    // logRead_ is passed by reference and moves past the lines returned, so they are not returned
    // twice; seenLines_ keeps them for Logged.
    auto lines = LogLinesSince(ReadHostFile(DataDir() + L"\\service.log"), logRead_);
    seenLines_.insert(seenLines_.end(), lines.begin(), lines.end());
    return lines;
}

// Searches the lines read since SetUp, including those NewLogLines already handed out, so a text
// found once is found again.
bool HostTest::Logged(const std::string& text) {
    NewLogLines();
    for (const auto& line : seenLines_)
        if (line.find(text) != std::string::npos) return true;
    return false;
}

std::vector<std::string> HostTest::Events() {
    std::lock_guard<std::mutex> lock(eventsLock_);
    return events_;
}

int HostTest::Tool(const std::vector<std::string>& args, std::string* out, const char* identity) {
    const char* tools = getenv("WINSIM_TEST_TOOLS");
    std::string program = std::string(tools ? tools : ".") + "/winsim";
    winsim::ProgramRun run;
    // The child gets the same root, so it acts on this test's machine. When it cannot be run the
    // result is -1 and `out` is left untouched.
    if (!winsim::RunProgram(program, args, {{"WINSIM_ROOT", Root()}, {"WINSIM_IDENTITY", identity}}, run)) return -1;
    if (out) *out = run.out + run.err;
    return run.exitCode;
}

std::wstring HostTest::Data(const std::wstring& name) const { return DataDir() + L"\\" + name; }

bool HostTest::Exists(const std::wstring& windowsPath) const {
    // True for a folder as well as for a file.
    return GetFileAttributesW(windowsPath.c_str()) != INVALID_FILE_ATTRIBUTES;
}
