/*
 * Runs real instances of a module program under the service and steers them through files in one
 * folder. An instance reports itself in a start file named by its pid, and an exit file named by
 * its session tells it to end. Supervise and Records take the service's locks, so tests can use
 * them while the service runs. Ending instances relies on the process handles in the service's
 * records, which must stay open until then.
 */
#include "service/host/tests/support/module_host.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/machine/machine.h"
#include "platform/sessions/sim_sessions.h"
#include "service/engine/hooks.h"
#include "shared/text.h"

void ModuleHostTest::SetUp() {
    HostTest::SetUp();
    ModuleFolderForTesting() = kTestModuleFolder;
    CreateDirectoryW(L"C:\\ModTest", nullptr);
}

void ModuleHostTest::TearDown() {
    // Instances end first, while the records still hold the handles to wait on. Only then are the
    // handles closed and the records dropped.
    EndAllInstances();
    CloseModulePipe();
    {
        std::lock_guard<std::mutex> lock(ModulesLock());
        for (ModuleProcess& p : Modules().processes) CloseHandle(p.process);
        Modules() = ModulesState{};
    }
    ModuleFolderForTesting().clear();
    HostTest::TearDown();
}

void ModuleHostTest::InstallModuleProgram(const std::string& program, bool shipped) {
    std::string bytes;
    ASSERT_TRUE(winsim::ReadFileWhole(program, bytes)) << program;
    PutModuleFile(bytes, shipped, kMakerPublisherName);
    std::string host;
    ASSERT_TRUE(winsim::HostPathOf(kTestModulePath, host));
    // A file written through a stream is not executable by itself, and the service has to start
    // this one. Owner and group may run it, others get no access.
    std::filesystem::permissions(host, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                           std::filesystem::perms::group_exec);
}

Config ModuleHostTest::TurnedOn(const std::wstring& grant) const {
    Config config;
    ModuleEntry e;
    // The id and version are those LanManifest writes; keep them in step.
    e.id = L"lan-messages";
    e.enabled = true;
    e.version = L"1.0.0";
    e.grant = grant;
    config.modules.push_back(e);
    return config;
}

void ModuleHostTest::Supervise(const Config& config) {
    // Held for the whole pass, so the configuration cannot change under it.
    std::lock_guard<std::recursive_mutex> lock(ConfigLock());
    SuperviseModules(config);
}

std::vector<ModuleProcess> ModuleHostTest::Records() {
    std::lock_guard<std::mutex> lock(ModulesLock());
    // The copies carry the same handle values, not duplicates: closing one would close the
    // service's own.
    return Modules().processes;
}

bool ModuleHostTest::WaitUntil(const std::function<bool()>& done, int seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last look, for a condition met during the final sleep. With `seconds` at 0 this is the
    // only check.
    return done();
}

std::vector<DWORD> ModuleHostTest::StartedPids() {
    std::vector<DWORD> pids;
    std::string host;
    if (!winsim::HostPathOf(L"C:\\ModTest", host)) return pids;
    for (const auto& e : std::filesystem::directory_iterator(host)) {
        const std::string name = e.path().filename().string();
        // "started-" has 8 characters and ".txt" has 4, so a length above 12 leaves room for a
        // pid. For started-42.txt the text from position 8 is "42.txt", and stoul stops at the dot
        // and gives 42.
        if (name.rfind("started-", 0) == 0 && name.size() > 12 && name.substr(name.size() - 4) == ".txt")
            pids.push_back(static_cast<DWORD>(std::stoul(name.substr(8))));
    }
    return pids;
}

std::string ModuleHostTest::StartedText(DWORD pid) {
    return ReadHostFile(L"C:\\ModTest\\started-" + std::to_wstring(pid) + L".txt");
}

void ModuleHostTest::ExitWith(DWORD session, const std::string& code) {
    // Whole before it appears: the module reads it the moment it exists, and
    // an empty read would end it with code 0.
    const std::wstring path = L"C:\\ModTest\\exit-" + std::to_wstring(session) + L".txt";
    PutFile(path + L".part", code);
    std::string from, to;
    ASSERT_TRUE(winsim::HostPathOf(path + L".part", from));
    ASSERT_TRUE(winsim::HostPathOf(path, to));
    // The rename also replaces an exit file that is already there.
    std::filesystem::rename(from, to);
}

void ModuleHostTest::ClearExit(DWORD session) {
    DeleteFileW((L"C:\\ModTest\\exit-" + std::to_wstring(session) + L".txt").c_str());
}

bool ModuleHostTest::Ended(DWORD pid) {
    // The service's own handle must see the end before its next pass does.
    for (const ModuleProcess& p : Records())
        if (p.pid == pid) return WaitForSingleObject(p.process, 30000) == WAIT_OBJECT_0;
    HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pid);
    // A process that cannot be opened counts as ended. One that can is given up to 30 seconds.
    if (!h) return true;
    const bool ended = WaitForSingleObject(h, 30000) == WAIT_OBJECT_0;
    CloseHandle(h);
    return ended;
}

void ModuleHostTest::EndAllInstances() {
    // Covers sessions 0 to 7; an instance in a higher session gets no exit file and is left to the
    // termination below.
    for (DWORD s = 0; s < 8; ++s) ExitWith(s, "1");
    // An instance still starting has written no record of its own yet: the
    // service's handle is waited on as well, while the exit files exist.
    // Pipe tests record the test itself as an instance.
    for (const ModuleProcess& p : Records())
        if (p.pid != GetCurrentProcessId() && WaitForSingleObject(p.process, 30000) != WAIT_OBJECT_0)
            TerminateProcess(p.process, 1);
    // Reaches instances that wrote a start file but are no longer in the service's records.
    for (DWORD pid : StartedPids()) Ended(pid);
    // Removed only after the waits; a file left behind would end the next instance of that session
    // as soon as it looked.
    for (DWORD s = 0; s < 8; ++s) ClearExit(s);
}
