/*
 * Seeds a simulated machine with a configuration file, runs the service program on it as separate
 * processes, and inspects the outcome through the service record, the log and the filters. The
 * processes find the same machine because Run and EnvironmentBlock pass them Root() in
 * WINSIM_ROOT. Waits are bounded by real time; AdvanceUntil moves the simulated clock as well.
 */
#include "tests/support/svc_fixture.h"

#include <chrono>
#include <thread>

#include "platform/machine/sim_clock.h"
#include "platform/wfp/sim_wfp.h"
#include "service/engine/wfp.h"
#include "shared/config.h"
#include "shared/paths.h"
#include "shared/text.h"

void ServiceProgramTest::SetUp() {
    MachineTest::SetUp();
    winsim::Identity admin = winsim::AdminIdentity();
    winsim::SetIdentityForTesting(&admin);
    // The service never fetches blocklists from the real list server here.
    Config config;
    config.blocklists_auto_update = false;
    std::wstring error;
    CreateDirectoryW(DataDir().c_str(), nullptr);
    ASSERT_TRUE(SaveConfigFile(DataDir() + L"\\config.json", config, error));
}

void ServiceProgramTest::TearDown() {
    winsim::wfp::ClearFaults();
    // Leave no service process of this machine behind.
    winsim::ServiceRecord r;
    if (Record(r)) {
        Run({"--uninstall"});
        // The uninstall counts as finished only when the record is gone, which must happen before
        // the base class takes the machine down.
        WaitFor([&] { return !Record(r); }, 30);
    }
    MachineTest::TearDown();
}

winsim::ProgramRun ServiceProgramTest::Run(const std::vector<std::string>& args, const std::string& identity) {
    winsim::ProgramRun run;
    // EXPECT, because gtest's ASSERT macros need a function returning void; callers still have to
    // check the exit code.
    EXPECT_TRUE(winsim::RunProgram(BRACKMOOR_SVC, args, {{"WINSIM_ROOT", Root()}, {"WINSIM_IDENTITY", identity}}, run));
    return run;
}

bool ServiceProgramTest::Record(winsim::ServiceRecord& record) { return winsim::FindService(L"BrackmoorSvc", record); }

DWORD ServiceProgramTest::State() {
    winsim::ServiceRecord r;
    // 0 stands for "not installed" and collides with no real state, since those of Windows start
    // at 1 (SERVICE_STOPPED).
    return Record(r) ? r.state : 0;
}

bool ServiceProgramTest::WaitFor(const std::function<bool()>& condition, int seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    // The condition is tested before the deadline, so it runs at least once even with zero
    // seconds.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

bool ServiceProgramTest::AdvanceUntil(const std::function<bool()>& condition, DWORD stepMs, int seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        // With the default step each pass adds a simulated second for about 10 real milliseconds,
        // so a simulated minute takes some 0.6 seconds.
        winsim::AdvanceClock(stepMs);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::string ServiceProgramTest::ServiceLogText() { return ReadHostFile(DataDir() + L"\\service.log"); }

std::wstring ServiceProgramTest::Data(const std::wstring& name) const { return DataDir() + L"\\" + name; }

bool ServiceProgramTest::Blocked(const std::wstring& program, const std::wstring& remote) {
    winsim::wfp::Connection c;
    c.program = program;
    c.remoteAddress = remote;
    c.remotePort = 443;
    c.protocol = 6;
    return !winsim::wfp::Classify(c).permitted;
}

// Borrows a WfpEngine just to list filters, over a session opened here. A session that cannot be
// opened also gives 0, so a count of 0 alone does not prove that the filters are gone.
size_t ServiceProgramTest::OwnFilterCount() {
    WfpEngine engine;
    std::wstring error;
    // Declared after engine, so the lock is released before the mutex inside engine is destroyed.
    std::lock_guard<std::recursive_mutex> guard(engine.EngineLock);
    HANDLE handle = nullptr;
    FWPM_SESSION0 session = {};
    if (FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, &session, &handle) != ERROR_SUCCESS) return 0;
    engine.handle = handle;
    std::vector<GUID> keys;
    EnumOwnFilters(engine, keys, error);
    FwpmEngineClose0(handle);
    // The closed handle must not remain in engine when it is destroyed.
    engine.handle = nullptr;
    return keys.size();
}

std::wstring ServiceProgramTest::EnvironmentBlock(const std::string& identity) {
    std::wstring block;
    if (LPWCH own = GetEnvironmentStringsW()) {
        // Entries end with a null and the list with an empty entry, as in "A=1\0B=2\0\0"; the loop
        // stops at that empty entry, and the last append below writes the new one.
        for (const wchar_t* e = own; *e; e += wcslen(e) + 1) block += std::wstring(e) + L'\0';
        FreeEnvironmentStringsW(own);
    }
    block += L"WINSIM_ROOT=" + winsim::Widen(Root()) + L'\0';
    block += L"WINSIM_IDENTITY=" + winsim::Widen(identity) + L'\0';
    block += L'\0';
    return block;
}
