/*
 * Exercises the simulated service manager through the Windows API calls and through the database
 * functions underneath them, so that each side checks what the other wrote. The fixture opens
 * handles and remembers them for its clean-up, and one shared enumeration helper follows the
 * resume handle for the tests that list services. Some tests bring in a second process, either a
 * forked child or the machine's command-line tool, to show that changes travel through the
 * database and not through memory. The journal test also reads and damages the database's files
 * directly. Tests that need the tool are skipped unless the environment names its folder.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/machine/machine.h"
#include "platform/scm/service_db.h"
#include "platform/testing/machine_fixture.h"
#include "platform/win.h"

namespace winsim {
namespace {

// Keeps every handle that its helpers opened until the test ends, so a test can open one inside an
// expression and never close it.
class Scm : public MachineTest {
protected:
    // The handles are closed before the base class's tear-down, while the machine of the test is
    // still set up.
    void TearDown() override {
        for (SC_HANDLE h : open_) CloseServiceHandle(h);
        MachineTest::TearDown();
    }
    // A failed open returns null and makes no further call, so the caller can still read the error
    // with GetLastError.
    SC_HANDLE Manager(DWORD access = SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE) {
        SC_HANDLE h = OpenSCManagerW(nullptr, nullptr, access);
        if (h) open_.push_back(h);
        return h;
    }
    // Every call opens a manager handle of its own with the default rights. The service handle's
    // rights therefore come from `access` alone, which lets a test ask for exactly one right.
    SC_HANDLE Service(const wchar_t* name, DWORD access = SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS) {
        SC_HANDLE h = OpenServiceW(Manager(), name, access);
        if (h) open_.push_back(h);
        return h;
    }

    // Holds copies of the strings, because the pointers in an enumeration result lead into a
    // buffer that lives for one round only.
    struct Entry {
        std::wstring name, display;
        SERVICE_STATUS_PROCESS status;
    };
    // One enumeration, following the resume handle through a buffer of
    // `chunk` bytes at a time.
    std::vector<Entry> Enumerate(DWORD type, DWORD state, DWORD chunk, const wchar_t* group = nullptr) {
        std::vector<Entry> out;
        SC_HANDLE m = Manager();
        DWORD resume = 0;
        // The bound turns a resume handle that makes no progress into a test failure instead of an
        // endless loop.
        for (int round = 0; round < 1000; ++round) {
            std::vector<BYTE> buffer(chunk);
            DWORD needed = 0, returned = 0;
            // The same `resume` goes in and out: it starts at 0 for the first service and
            // afterwards says where the next round continues.
            BOOL ok = EnumServicesStatusExW(m, SC_ENUM_PROCESS_INFO, type, state, buffer.data(), chunk, &needed,
                                            &returned, &resume, group);
            auto* e = reinterpret_cast<ENUM_SERVICE_STATUS_PROCESSW*>(buffer.data());
            // Entries are taken before the result is looked at, since a call that fails with
            // ERROR_MORE_DATA has still delivered the entries that fitted.
            for (DWORD i = 0; i < returned; ++i) out.push_back({e[i].lpServiceName, e[i].lpDisplayName, e[i].ServiceStatusProcess});
            if (ok) {
                // A finished enumeration has to set the resume handle back to 0, otherwise a
                // caller would start its next listing in the middle.
                EXPECT_EQ(resume, 0u);
                return out;
            }
            EXPECT_EQ(GetLastError(), (DWORD)ERROR_MORE_DATA);
            EXPECT_GT(needed, 0u);
            // Without this the same too small buffer would be offered again in every round. The
            // larger size is kept for the rounds that follow.
            if (returned == 0) chunk = needed;  // not even one entry fitted
        }
        ADD_FAILURE() << "enumeration did not end";
        return out;
    }

private:
    // Manager and service handles in the order they were opened; the fixture owns them, so a test
    // must not close one itself.
    std::vector<SC_HANDLE> open_;
};

// A service's configuration in strings of its own, which outlive the buffer the query filled.
struct Config {
    DWORD type, start;
    std::wstring path, group, account, display;
    std::vector<std::wstring> deps;
};

// Asks for the size first and then reads into a buffer of exactly that size. Returns false when
// either call misbehaves or when one of the checked strings falls outside the buffer.
bool ReadConfig(SC_HANDLE s, Config& c) {
    DWORD needed = 0;
    // The sizing call has to fail, and with this one error; a success with no buffer at all counts
    // as a failure here.
    if (QueryServiceConfigW(s, nullptr, 0, &needed) || GetLastError() != ERROR_INSUFFICIENT_BUFFER) return false;
    std::vector<BYTE> buffer(needed);
    auto* q = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
    if (!QueryServiceConfigW(s, q, needed, &needed)) return false;
    c.type = q->dwServiceType;
    c.start = q->dwStartType;
    c.path = q->lpBinaryPathName;
    c.group = q->lpLoadOrderGroup;
    c.account = q->lpServiceStartName;
    c.display = q->lpDisplayName;
    // The names lie one after another, each with its terminator, and an empty name ends the list.
    // For "BFE", "nsi" the pointer moves 4 characters to "nsi", 4 more to the closing null and
    // stops; an empty list stops at once.
    for (const wchar_t* d = q->lpDependencies; *d; d += wcslen(d) + 1) c.deps.push_back(d);
    // Every string lies inside the caller's buffer.
    for (const wchar_t* p : {q->lpBinaryPathName, q->lpDisplayName, q->lpServiceStartName}) {
        auto at = reinterpret_cast<const BYTE*>(p);
        // A string must begin behind the fixed structure and its terminator must still lie within
        // the buffer, so a pointer into the manager's own memory is caught.
        if (at < buffer.data() + sizeof(QUERY_SERVICE_CONFIGW) || at + (wcslen(p) + 1) * sizeof(wchar_t) > buffer.data() + buffer.size())
            return false;
    }
    return true;
}

TEST_F(Scm, ConfigurationFollowsTheBufferSizeProtocol) {
    SC_HANDLE bfe = Service(L"bfe");  // key names match without regard to case
    ASSERT_NE(bfe, nullptr);
    DWORD needed = 0;
    SetLastError(0);
    EXPECT_FALSE(QueryServiceConfigW(bfe, nullptr, 0, &needed));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
    ASSERT_GT(needed, sizeof(QUERY_SERVICE_CONFIGW));
    // One byte less than required is the sharpest test of the limit: the call must refuse it and
    // report the same full size as before.
    std::vector<BYTE> small(needed - 1);
    DWORD again = 0;
    EXPECT_FALSE(QueryServiceConfigW(bfe, reinterpret_cast<QUERY_SERVICE_CONFIGW*>(small.data()), needed - 1, &again));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(again, needed);

    struct Case {
        const wchar_t* name;
        DWORD type;
        const wchar_t* path;
        const wchar_t* account;
        const wchar_t* display;
        std::vector<std::wstring> deps;
    } cases[] = {
        {L"bfe", SERVICE_WIN32_SHARE_PROCESS, L"C:\\WINDOWS\\system32\\svchost.exe -k LocalServiceNoNetworkFirewall -p",
         L"NT AUTHORITY\\LocalService", L"Base Filtering Engine", {}},
        {L"IKEEXT", SERVICE_WIN32_SHARE_PROCESS, L"%systemroot%\\system32\\svchost.exe -k netsvcs -p", L"LocalSystem",
         L"IKE and AuthIP IPsec Keying Modules", {L"BFE", L"nsi"}},
        {L"WinDefend", SERVICE_WIN32_OWN_PROCESS,
         L"\"C:\\ProgramData\\Microsoft\\Windows Defender\\Platform\\4.18.24090.11-0\\MsMpEng.exe\"", L"LocalSystem",
         L"Microsoft Defender Antivirus Service", {L"RpcSs"}},
        {L"Tcpip", SERVICE_KERNEL_DRIVER, L"\\SystemRoot\\System32\\drivers\\tcpip.sys", L"", L"TCP/IP Protocol Driver", {}},
    };
    // Paths are compared exactly as configured: quotes, %systemroot% and the \SystemRoot prefix
    // come back unexpanded. A driver has an empty account, and a service without dependencies
    // gives an empty list.
    for (const auto& c : cases) {
        SC_HANDLE s = Service(c.name);
        ASSERT_NE(s, nullptr) << Narrow(c.name);
        Config config;
        ASSERT_TRUE(ReadConfig(s, config)) << Narrow(c.name);
        EXPECT_EQ(config.type, c.type);
        EXPECT_EQ(config.path, c.path);
        EXPECT_EQ(config.account, c.account);
        EXPECT_EQ(config.display, c.display);
        EXPECT_EQ(config.deps, c.deps);
    }
}

TEST_F(Scm, SeededMachineLooksLikeWindows) {
    // Services of one svchost group share its process; drivers have none.
    std::map<std::wstring, DWORD> pid;
    // One listing serves all the comparisons below, so the process ids belong together. The 1 MiB
    // buffer is only an offer, as the helper continues if the manager returns less.
    for (const auto& e : Enumerate(SERVICE_WIN32 | SERVICE_DRIVER, SERVICE_STATE_ALL, 1 << 20))
        pid[e.name] = e.status.dwProcessId;
    EXPECT_NE(pid[L"BFE"], 0u);
    EXPECT_EQ(pid[L"BFE"], pid[L"mpssvc"]);
    EXPECT_EQ(pid[L"IKEEXT"], pid[L"wuauserv"]);
    EXPECT_NE(pid[L"IKEEXT"], pid[L"BFE"]);
    EXPECT_EQ(pid[L"Dnscache"], pid[L"NlaSvc"]);
    EXPECT_NE(pid[L"WinDefend"], 0u);
    EXPECT_NE(pid[L"WinDefend"], pid[L"Spooler"]);
    EXPECT_EQ(pid[L"msiserver"], 0u);  // stopped
    EXPECT_EQ(pid[L"Tcpip"], 0u);
    for (const wchar_t* name : {L"IKEEXT", L"SstpSvc", L"BFE", L"Dnscache", L"W32Time", L"wuauserv", L"WinDefend",
                                L"EventLog", L"Dhcp", L"LanmanServer"})
        EXPECT_TRUE(pid.count(name)) << Narrow(name);

    // Every command-line form a service query must understand is present.
    std::set<std::wstring> forms;
    for (const auto& r : LoadServices()) {
        // Drivers are left out, so a form counts only when a Win32 service uses it.
        if (!(r.type & SERVICE_WIN32)) continue;
        const std::wstring& p = r.commandLine;
        // rfind with position 0 matches at the start of the string only, which makes it a prefix
        // test.
        if (p.rfind(L"\"", 0) == 0) forms.insert(L"quoted");
        if (p.rfind(L"\\SystemRoot\\", 0) == 0) forms.insert(L"systemroot");
        if (p.rfind(L"system32\\", 0) == 0) forms.insert(L"system32");
        if (p.rfind(L"\\??\\", 0) == 0) forms.insert(L"nt");
        if (p.find(L'%') != std::wstring::npos) forms.insert(L"environment");
        // A command line may count for several forms: "%systemroot%\system32\svchost.exe -k
        // netsvcs -p" is both "environment" and "arguments". The quote check keeps out quoted
        // programs, whose arguments begin after the closing quote.
        if (p[0] != L'"' && p.find(L".exe ") != std::wstring::npos) forms.insert(L"arguments");
        if (p[0] != L'"' && p.find(L".EXE") != std::wstring::npos) forms.insert(L"capitals");
    }
    // The set holds each form once, so 7 is reached only if each of the seven checks matched some
    // service.
    EXPECT_EQ(forms.size(), 7u);
}

TEST_F(Scm, FailuresUseWindowsErrorCodes) {
    struct Case {
        const char* what;
        // Returns whether the call succeeded, which brings functions that return handles and
        // functions that return BOOL to one shape; true is therefore the failure of the test.
        std::function<bool()> call;
        DWORD error;
    } cases[] = {
        {"missing service", [&] { return OpenServiceW(Manager(), L"NoSuchService", SERVICE_QUERY_CONFIG) != nullptr; },
         ERROR_SERVICE_DOES_NOT_EXIST},
        {"empty name", [&] { return OpenServiceW(Manager(), L"", SERVICE_QUERY_CONFIG) != nullptr; }, ERROR_INVALID_NAME},
        {"name with a backslash", [&] { return OpenServiceW(Manager(), L"NT SERVICE\\BFE", SERVICE_QUERY_CONFIG) != nullptr; },
         ERROR_INVALID_NAME},
        {"display name is no key", [&] { return OpenServiceW(Manager(), L"Base Filtering Engine", SERVICE_QUERY_CONFIG) != nullptr; },
         ERROR_SERVICE_DOES_NOT_EXIST},
        {"bad manager handle", [&] { return OpenServiceW(reinterpret_cast<SC_HANDLE>(0x77), L"BFE", SERVICE_QUERY_CONFIG) != nullptr; },
         ERROR_INVALID_HANDLE},
        {"service handle as manager", [&] { return OpenServiceW(Service(L"BFE"), L"BFE", SERVICE_QUERY_CONFIG) != nullptr; },
         ERROR_INVALID_HANDLE},
        {"remote computer", [&] { return OpenSCManagerW(L"\\\\OTHERPC", nullptr, SC_MANAGER_CONNECT) != nullptr; },
         RPC_S_SERVER_UNAVAILABLE},
        {"other database", [&] { return OpenSCManagerW(nullptr, L"ServicesFailed", SC_MANAGER_CONNECT) != nullptr; },
         ERROR_DATABASE_DOES_NOT_EXIST},
        {"status without the right", [&] {
             // The handle is valid but was opened for the configuration only. The error must come
             // from the missing right, not from the handle or the service.
             SERVICE_STATUS st;
             return QueryServiceStatus(Service(L"BFE", SERVICE_QUERY_CONFIG), &st) != FALSE;
         }, ERROR_ACCESS_DENIED},
        {"config without the right", [&] {
             DWORD n;
             return QueryServiceConfigW(Service(L"BFE", SERVICE_QUERY_STATUS), nullptr, 0, &n) != FALSE;
         }, ERROR_ACCESS_DENIED},
        {"enumeration without the right", [&] {
             DWORD n, r;
             return EnumServicesStatusExW(Manager(SC_MANAGER_CONNECT), SC_ENUM_PROCESS_INFO, SERVICE_WIN32,
                                          SERVICE_STATE_ALL, nullptr, 0, &n, &r, nullptr, nullptr) != FALSE;
         }, ERROR_ACCESS_DENIED},
        {"unknown config level", [&] {
             BYTE b[64];
             DWORD n;
             return QueryServiceConfig2W(Service(L"BFE"), 99, b, sizeof b, &n) != FALSE;
         }, ERROR_INVALID_LEVEL},
        {"bad enumeration state", [&] {
             DWORD n, r;
             // SERVICE_ACTIVE is 1, SERVICE_INACTIVE 2 and SERVICE_STATE_ALL 3, so 4 is the first
             // value outside the range.
             return EnumServicesStatusExW(Manager(), SC_ENUM_PROCESS_INFO, SERVICE_WIN32, 4, nullptr, 0, &n, &r,
                                          nullptr, nullptr) != FALSE;
         }, ERROR_INVALID_PARAMETER},
        {"closing twice", [&] {
             // Opened directly and not through Manager(), because the fixture would otherwise
             // close the same handle once more at the end.
             SC_HANDLE m = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
             CloseServiceHandle(m);
             return CloseServiceHandle(m) != FALSE;
         }, ERROR_INVALID_HANDLE},
    };
    for (const auto& c : cases) {
        // Clears the code left by the case before, so a call that fails without setting an error
        // cannot pass on an old value.
        SetLastError(0);
        EXPECT_FALSE(c.call()) << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
    }
}

TEST_F(Scm, StandardUsersMayOnlyRead) {
    Identity alice = UserIdentity(L"alice");
    // From here on the calls are judged by this user's rights; the reading rights are tried first
    // to show that the refusals below are not general.
    SetIdentityForTesting(&alice);
    EXPECT_NE(Manager(SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE), nullptr);
    EXPECT_NE(Service(L"BFE", SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_INTERROGATE), nullptr);
    SetLastError(0);
    EXPECT_EQ(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
    // Each right is asked for by itself, so every single one has to be enough for a refusal.
    for (DWORD access : {(DWORD)SERVICE_START, (DWORD)SERVICE_STOP, (DWORD)SERVICE_CHANGE_CONFIG, (DWORD)SERVICE_ALL_ACCESS}) {
        SetLastError(0);
        EXPECT_EQ(OpenServiceW(Manager(), L"BFE", access), nullptr) << access;
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
    }
    Identity admin = AdminIdentity();
    // The service that refused full access a moment ago now grants it, which leaves the caller's
    // identity as the only difference.
    SetIdentityForTesting(&admin);
    EXPECT_NE(Manager(SC_MANAGER_ALL_ACCESS), nullptr);
    EXPECT_NE(Service(L"BFE", SERVICE_ALL_ACCESS), nullptr);
}

TEST_F(Scm, SidInfoAndStatus) {
    struct Case {
        const wchar_t* name;
        DWORD sidType;
        DWORD state;
    } cases[] = {
        {L"BFE", SERVICE_SID_TYPE_UNRESTRICTED, SERVICE_RUNNING},
        {L"mpssvc", SERVICE_SID_TYPE_RESTRICTED, SERVICE_RUNNING},
        {L"VSS", SERVICE_SID_TYPE_NONE, SERVICE_STOPPED},
    };
    for (const auto& c : cases) {
        SC_HANDLE s = Service(c.name);
        ASSERT_NE(s, nullptr);
        DWORD needed = 0;
        // One byte short of the 4-byte DWORD that SERVICE_SID_INFO consists of.
        BYTE tooSmall[3];
        EXPECT_FALSE(QueryServiceConfig2W(s, SERVICE_CONFIG_SERVICE_SID_INFO, tooSmall, sizeof tooSmall, &needed));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
        EXPECT_EQ(needed, 4u);
        // 99 is none of the expected SID types, so a call that reports success without filling the
        // structure is noticed.
        SERVICE_SID_INFO info{99};
        ASSERT_TRUE(QueryServiceConfig2W(s, SERVICE_CONFIG_SERVICE_SID_INFO, reinterpret_cast<BYTE*>(&info), 4, &needed));
        EXPECT_EQ(info.dwServiceSidType, c.sidType) << Narrow(c.name);
        SERVICE_STATUS status{};
        ASSERT_TRUE(QueryServiceStatus(s, &status));
        EXPECT_EQ(status.dwCurrentState, c.state);
        // Compares two truth values: a running service must accept at least one control and a
        // stopped one none. The process id below follows the same rule.
        EXPECT_EQ(status.dwControlsAccepted != 0, c.state == SERVICE_RUNNING);
        SERVICE_STATUS_PROCESS sp{};
        ASSERT_TRUE(QueryServiceStatusEx(s, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&sp), sizeof sp, &needed));
        EXPECT_EQ(sp.dwCurrentState, c.state);
        EXPECT_EQ(sp.dwProcessId != 0, c.state == SERVICE_RUNNING);
    }
}

TEST_F(Scm, EnumerationPagesThroughEveryServiceOnce) {
    SC_HANDLE m = Manager();
    // `returned` starts at 7 so that the check for 0 proves the call wrote it even though it
    // delivered nothing.
    DWORD needed = 0, returned = 7, resume = 0;
    SetLastError(0);
    EXPECT_FALSE(EnumServicesStatusExW(m, SC_ENUM_PROCESS_INFO, SERVICE_WIN32, SERVICE_STATE_ALL, nullptr, 0, &needed,
                                       &returned, &resume, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_MORE_DATA);
    EXPECT_EQ(returned, 0u);
    EXPECT_GT(needed, 0u);

    std::vector<Entry> whole = Enumerate(SERVICE_WIN32, SERVICE_STATE_ALL, needed);
    // 700 bytes hold only a small part of the list, so this run goes through many resume steps;
    // its result must match the large-buffer run name by name.
    std::vector<Entry> paged = Enumerate(SERVICE_WIN32, SERVICE_STATE_ALL, 700);
    ASSERT_EQ(whole.size(), paged.size());
    for (size_t i = 0; i < whole.size(); ++i) EXPECT_EQ(whole[i].name, paged[i].name);
    // Win32 services only, in the manager's order of key names.
    for (size_t i = 0; i < whole.size(); ++i) {
        EXPECT_TRUE(whole[i].status.dwServiceType & SERVICE_WIN32) << Narrow(whole[i].name);
        if (i) {
            // The comparison ignores case and must say "less than", which CSTR_EQUAL is just
            // above. Two equal names in a row would fail too, so this also rules out a service
            // listed twice.
            EXPECT_LT(CompareStringOrdinal(whole[i - 1].name.c_str(), -1, whole[i].name.c_str(), -1, TRUE), CSTR_EQUAL);
        }
    }

    // Each row names one service the filter must let through and one it must hold back, so a
    // filter that ignores its argument fails as surely as one that drops everything.
    struct Filter {
        DWORD type, state;
        const wchar_t* group;
        const wchar_t* includes;
        const wchar_t* excludes;
    } filters[] = {
        {SERVICE_DRIVER, SERVICE_STATE_ALL, nullptr, L"Tcpip", L"BFE"},
        {SERVICE_WIN32, SERVICE_ACTIVE, nullptr, L"BFE", L"msiserver"},
        {SERVICE_WIN32, SERVICE_INACTIVE, nullptr, L"msiserver", L"BFE"},
        {SERVICE_WIN32 | SERVICE_DRIVER, SERVICE_STATE_ALL, L"pnp_tdi", L"Tcpip", L"Dhcp"},
        {SERVICE_WIN32, SERVICE_STATE_ALL, L"", L"BFE", L"Dhcp"},
    };
    for (const auto& f : filters) {
        std::set<std::wstring> names;
        // A null group means any group, while an empty string asks for the services that belong to
        // none; the last two rows depend on that difference.
        for (const auto& e : Enumerate(f.type, f.state, 1 << 16, f.group)) names.insert(e.name);
        EXPECT_TRUE(names.count(f.includes)) << Narrow(f.includes);
        EXPECT_FALSE(names.count(f.excludes)) << Narrow(f.excludes);
    }
}

// The manager fills at most 256 KiB per call, however large the buffer:
// a machine with many services is listed only by following the resume handle.
TEST_F(Scm, EnumerationFillsAtMost256KiBPerCall) {
    // The long display names make the list outgrow the limit. "Many1000" has 8 characters and its
    // display name 129, which is 139 with both terminators; 800 of them are 111,200 characters, or
    // 222,400 bytes at two bytes each, before the fixed part of every entry.
    ASSERT_TRUE(UpdateServices([](std::vector<ServiceRecord>& all) {
        for (int i = 0; i < 800; ++i) {
            ServiceRecord r;
            r.name = L"Many" + std::to_wstring(1000 + i);
            r.displayName = r.name + L" " + std::wstring(120, L'd');
            r.commandLine = L"C:\\Many\\svc.exe";
            r.account = L"LocalSystem";
            all.push_back(r);
        }
        // Without true the added records would be dropped and nothing written.
        return true;
    }));
    SC_HANDLE m = Manager();
    DWORD needed = 0, returned = 0, resume = 0;
    EnumServicesStatusExW(m, SC_ENUM_PROCESS_INFO, SERVICE_WIN32, SERVICE_STATE_ALL, nullptr, 0, &needed, &returned,
                          &resume, nullptr);
    // Confirms the premise: if the whole list fitted into 256 KiB, the checks below would prove
    // nothing about the limit.
    ASSERT_GT(needed, 256u * 1024);
    // Twice the required size, so the buffer cannot be the reason for a partial answer. The vector
    // starts out as zeros, which the scan further down relies on.
    std::vector<BYTE> buffer(static_cast<size_t>(needed) * 2);
    SetLastError(0);
    EXPECT_FALSE(EnumServicesStatusExW(m, SC_ENUM_PROCESS_INFO, SERVICE_WIN32, SERVICE_STATE_ALL, buffer.data(),
                                       static_cast<DWORD>(buffer.size()), &needed, &returned, &resume, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_GT(returned, 0u);
    EXPECT_NE(resume, 0u);
    // Only the first 256 KiB were written to.
    for (size_t at = 256 * 1024; at < buffer.size(); ++at) ASSERT_EQ(buffer[at], 0) << at;

    const std::vector<Entry> all = Enumerate(SERVICE_WIN32, SERVICE_STATE_ALL, static_cast<DWORD>(buffer.size()));
    size_t many = 0;
    // Adds 1 for each name that begins with "Many"; exactly 800 means that none was lost or
    // repeated where one call ended and the next began.
    for (const Entry& e : all) many += e.name.rfind(L"Many", 0) == 0;
    EXPECT_EQ(many, 800u);
}

TEST_F(Scm, ChangesReachEveryProcessOfTheMachine) {
    // Opened before the change on purpose: the query after the fork shows that an old handle
    // reports the database's present state and not a copy from the time of opening.
    SC_HANDLE spooler = Service(L"Spooler");
    ASSERT_NE(spooler, nullptr);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Another program of the machine changes the database.
        ServiceRecord r;
        // Reads the complete record first, because PutService replaces the whole of it; a record
        // with only the new state would wipe the rest of the configuration.
        bool ok = FindService(L"spooler", r);
        r.state = SERVICE_STOPPED;
        r.processId = 0;
        ok = ok && PutService(r);
        ServiceRecord added;
        added.name = L"ContosoSync";
        added.displayName = L"Contoso Sync";
        added.commandLine = L"C:\\Program Files\\Contoso\\sync.exe";
        added.account = L"LocalSystem";
        added.state = SERVICE_RUNNING;
        added.processId = 7788;
        ok = ok && PutService(added) && RemoveService(L"VSS");
        // The child reports through its exit code, as a failed expectation would stay in its own
        // copy of the test. _exit ends it without running the parent's exit handlers or flushing
        // its buffered output twice.
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    // The raw wait status is 0 only for a normal exit with code 0, so a child that crashed is
    // caught here as well.
    ASSERT_EQ(status, 0);
    SERVICE_STATUS st{};
    ASSERT_TRUE(QueryServiceStatus(spooler, &st));
    EXPECT_EQ(st.dwCurrentState, (DWORD)SERVICE_STOPPED);
    SC_HANDLE added = Service(L"contososync");
    ASSERT_NE(added, nullptr);
    SERVICE_STATUS_PROCESS sp{};
    DWORD needed;
    ASSERT_TRUE(QueryServiceStatusEx(added, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&sp), sizeof sp, &needed));
    EXPECT_EQ(sp.dwProcessId, 7788u);
    SetLastError(0);
    EXPECT_EQ(OpenServiceW(Manager(), L"VSS", SERVICE_QUERY_CONFIG), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_SERVICE_DOES_NOT_EXIST);
    // A handle to a service removed since it was opened stops working.
    SC_HANDLE doomed = Service(L"ContosoSync");
    ASSERT_TRUE(RemoveService(L"ContosoSync"));
    EXPECT_FALSE(QueryServiceStatus(doomed, &st));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_SERVICE_DOES_NOT_EXIST);
    // Texts with tabs, line ends and carets survive the database file.
    ServiceRecord odd;
    odd.name = L"Odd^Name";
    // Mixes real control characters with the two plain characters "^t", which must not come back
    // as a tab, and adds letters outside ASCII, one of them beyond the 16-bit range.
    odd.displayName = L"tab\there, line\r\nend ^t caret, \u00e9\u4e2d\U0001F600";
    odd.commandLine = L"\"C:\\a b\\c.exe\" %X%";
    ASSERT_TRUE(PutService(odd));
    ServiceRecord back;
    ASSERT_TRUE(FindService(L"odd^name", back));
    EXPECT_EQ(back.displayName, odd.displayName);
    EXPECT_EQ(back.commandLine, odd.commandLine);
}

// A change costs the database file in proportion to itself: it goes to a
// journal, and the whole is written anew only once the journal outgrows it.
// A program starting afresh sees every change; a journal line torn by a
// crash, or a journal left behind by a crash during a whole write, is not
// taken for a change.
TEST_F(Scm, ChangesAreJournalledAndACrashLeavesNoHalfChange) {
    const char* tools = getenv("WINSIM_TEST_TOOLS");
    if (!tools) GTEST_SKIP() << "WINSIM_TEST_TOOLS is not set";
    // Name -> process id as a new program of the machine lists them.
    auto listed = [&] {
        // Starts the tool for every listing, so the answer comes from the files alone and not from
        // anything this process holds in memory.
        std::map<std::string, unsigned> out;
        FILE* p = popen(("'" + std::string(tools) + "/winsim' services 2>&1").c_str(), "r");
        if (!p) return out;
        char line[4096];
        while (fgets(line, sizeof line, p)) {
            std::string text = line;
            size_t pid = text.find(" pid ");
            // Indented lines and lines without " pid " do not describe a service of their own and
            // are passed over.
            if (text.rfind("    ", 0) == 0 || pid == std::string::npos) continue;
            // The name ends at the first space and the number begins 5 characters after the match,
            // the length of " pid ".
            out[text.substr(0, text.find(' '))] = static_cast<unsigned>(strtoul(text.c_str() + pid + 5, nullptr, 10));
        }
        pclose(p);
        return out;
    };
    const std::string database = StatePath("services.txt"), journal = StatePath("services.journal");
    // The state follows from the process id: 0 makes a stopped service, anything else a running
    // one.
    auto service = [](const std::wstring& name, DWORD pid) {
        ServiceRecord r;
        r.name = name;
        r.displayName = L"Journal test " + name;
        r.commandLine = L"C:\\Windows\\System32\\svchost.exe -k test";
        r.account = L"LocalSystem";
        r.state = pid ? SERVICE_RUNNING : SERVICE_STOPPED;
        r.processId = pid;
        return r;
    };
    // Loading comes before the first stat, which requires the database file to exist. The later
    // counts are all relative to this number, so they do not depend on the size of the standard
    // set.
    const size_t seeded = LoadServices().size();
    struct stat st {};
    ASSERT_EQ(stat(database.c_str(), &st), 0);
    ino_t inode = st.st_ino;
    // Whether the database was written whole since the last look.
    auto rewritten = [&] {
        // A whole write puts a new file in place of the old one, so the inode number changes,
        // while journal entries leave it alone. The new number is stored each time, so one rewrite
        // is counted once.
        EXPECT_EQ(stat(database.c_str(), &st), 0);
        bool changed = st.st_ino != inode;
        inode = st.st_ino;
        return changed;
    };

    int rewrites = 0;
    for (int i = 0; i < 120; ++i) {
        ASSERT_TRUE(PutService(service(L"Many" + std::to_wstring(i), 1000 + i))) << i;
        rewrites += rewritten();
    }
    EXPECT_EQ(rewrites, 0) << "new services only add to the journal";
    ASSERT_EQ(stat(journal.c_str(), &st), 0);
    // Allows 1 KiB for each of the 120 added services, far less than writing the whole database
    // each time would come to.
    EXPECT_LT(st.st_size, 120 * 1024);

    // One service changed over and over: written whole about once per
    // database's worth of changes, and the journal stays within that.
    for (int i = 0; i < 2 * static_cast<int>(seeded + 120); ++i) {
        ASSERT_TRUE(PutService(service(L"Many7", 5000 + i))) << i;
        rewrites += rewritten();
        struct stat js {};
        // A missing journal is no error here, since a whole write removes it.
        if (stat(journal.c_str(), &js) == 0) {
            ASSERT_LT(js.st_size, 300 * 1024) << i;
        }
    }
    EXPECT_GE(rewrites, 1);
    EXPECT_LE(rewrites, 3);
    // The process id of the last round: with 100 seeded services i ends at 439, which gives 5439.
    const unsigned lastPid = 5000 + 2 * static_cast<unsigned>(seeded + 120) - 1;
    ASSERT_TRUE(RemoveService(L"Many3"));

    std::map<std::string, unsigned> seen = listed();
    // 120 services were added and Many3 was removed; the many changes to Many7 replaced one record
    // and add nothing to the count.
    EXPECT_EQ(seen.size(), seeded + 119);
    EXPECT_EQ(seen["Many0"], 1000u);
    EXPECT_EQ(seen["Many119"], 1119u);
    EXPECT_EQ(seen["Many7"], lastPid);
    EXPECT_EQ(seen.count("Many3"), 0u);
    EXPECT_EQ(LoadServices().size(), seeded + 119);

    // A writer that died half-way through a line.
    ASSERT_TRUE(PutService(service(L"BeforeTear", 1)));
    ASSERT_EQ(stat(journal.c_str(), &st), 0) << "the change went to the journal";
    {
        FILE* f = fopen(journal.c_str(), "ab");
        ASSERT_NE(f, nullptr);
        // Breaks off inside the process id and has no line end, as if the writer had been stopped
        // there.
        const std::string torn = "name=Torn\tdisplay=Half written\ttype=16\tstart=3\tstate=4\tpid=66";
        fwrite(torn.data(), 1, torn.size(), f);
        fclose(f);
    }
    ServiceRecord r;
    EXPECT_FALSE(FindService(L"Torn", r));
    EXPECT_EQ(listed().count("Torn"), 0u);
    // The next writer finds the fragment at the end of the journal. Its own record must remain
    // readable and must not run together with the torn line.
    ASSERT_TRUE(PutService(service(L"AfterTear", 2)));
    seen = listed();
    EXPECT_EQ(seen.count("Torn"), 0u);
    EXPECT_EQ(seen["BeforeTear"], 1u);
    EXPECT_EQ(seen["AfterTear"], 2u);
    // The 119 from before plus BeforeTear and AfterTear.
    EXPECT_EQ(seen.size(), seeded + 121);

    // A crash between writing the whole database and removing the journal
    // leaves a journal of the database before: none of it counts again.
    ASSERT_TRUE(PutService(service(L"Ghost", 3)));
    std::string old;
    // Saves the journal while it still contains Ghost, to be put back later as the leftover of an
    // earlier database.
    ASSERT_TRUE(ReadFileWhole(journal, old));
    ASSERT_NE(old.find("name=Ghost"), std::string::npos);
    ASSERT_TRUE(RemoveService(L"Ghost"));
    // Called only to store the present inode, so that the loop below waits for a whole write that
    // happens after this point.
    rewritten();
    // The check runs before each change, so the loop ends directly after the change that caused a
    // whole write. Many8 exists already, so the number of services stays the same; the bound of
    // 2000 keeps the loop from running forever.
    for (int i = 0; i < 2000 && !rewritten(); ++i) ASSERT_TRUE(PutService(service(L"Many8", 7000 + i)));
    // Puts the old journal beside the newer database, the same state a crash between the two steps
    // would leave.
    ASSERT_TRUE(WriteFileWhole(journal, old));
    EXPECT_FALSE(FindService(L"Ghost", r));
    seen = listed();
    EXPECT_EQ(seen.count("Ghost"), 0u);
    EXPECT_EQ(seen.size(), seeded + 121);
    // And the next change starts a journal of its own over it.
    ASSERT_TRUE(PutService(service(L"AfterCrash", 4)));
    seen = listed();
    EXPECT_EQ(seen.count("Ghost"), 0u);
    EXPECT_EQ(seen["AfterCrash"], 4u);
    // This value has gone through journal, whole writes and the stale journal, and must still be
    // the last one written.
    EXPECT_EQ(seen["Many7"], lastPid);
}

// The machine's tool lists the database and adds or changes services, and
// what it writes is what the service manager's functions report.
TEST_F(Scm, TheToolListsAddsAndChangesServices) {
    const char* tools = getenv("WINSIM_TEST_TOOLS");
    if (!tools) GTEST_SKIP() << "WINSIM_TEST_TOOLS is not set";
    // Returns the tool's exit code, or -1 when it could not be started or did not exit normally.
    // The arguments pass through a shell, so the callers have to quote them for it.
    auto winsim = [&](const std::string& args, std::string* out = nullptr) {
        std::string command = "'" + std::string(tools) + "/winsim' " + args + " 2>&1";
        FILE* p = popen(command.c_str(), "r");
        if (!p) return -1;
        std::string text;
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) text.append(buffer, n);
        // The output has been read to its end by now, so the tool cannot be stuck on a full pipe
        // while pclose waits for it.
        int status = pclose(p);
        if (out) *out = text;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };

    // The single quotes are for the shell; the double quotes inside them belong to the stored
    // command line and must come back in the configuration.
    ASSERT_EQ(winsim("service ContosoAgent --display 'Contoso Agent' --path '\"C:\\Program Files\\Contoso\\agent.exe\" "
                     "-run' --type share --start auto --sidtype restricted --state running --pid 4242"),
              0);
    SC_HANDLE agent = Service(L"contosoagent");
    ASSERT_NE(agent, nullptr);
    Config c;
    ASSERT_TRUE(ReadConfig(agent, c));
    EXPECT_EQ(c.display, L"Contoso Agent");
    EXPECT_EQ(c.path, L"\"C:\\Program Files\\Contoso\\agent.exe\" -run");
    EXPECT_EQ(c.type, (DWORD)SERVICE_WIN32_SHARE_PROCESS);
    EXPECT_EQ(c.start, (DWORD)SERVICE_AUTO_START);
    // No account was named on the command line, so this is the tool's default for a new service.
    EXPECT_EQ(c.account, L"LocalSystem");
    SERVICE_SID_INFO sidInfo{};
    DWORD needed = 0;
    ASSERT_TRUE(QueryServiceConfig2W(agent, SERVICE_CONFIG_SERVICE_SID_INFO, reinterpret_cast<BYTE*>(&sidInfo),
                                     sizeof sidInfo, &needed));
    EXPECT_EQ(sidInfo.dwServiceSidType, (DWORD)SERVICE_SID_TYPE_RESTRICTED);
    SERVICE_STATUS_PROCESS sp{};
    ASSERT_TRUE(QueryServiceStatusEx(agent, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&sp), sizeof sp, &needed));
    EXPECT_EQ(sp.dwCurrentState, (DWORD)SERVICE_RUNNING);
    EXPECT_EQ(sp.dwProcessId, 4242u);

    // A change keeps what it does not name; a stopped service has no process.
    ASSERT_EQ(winsim("service Spooler --state stopped"), 0);
    SERVICE_STATUS st{};
    ASSERT_TRUE(QueryServiceStatus(Service(L"Spooler"), &st));
    EXPECT_EQ(st.dwCurrentState, (DWORD)SERVICE_STOPPED);
    ServiceRecord spooler;
    ASSERT_TRUE(FindService(L"Spooler", spooler));
    // Only the state was given; the tool has to clear the process id itself, or a stopped service
    // would still point to a process.
    EXPECT_EQ(spooler.processId, 0u);
    EXPECT_EQ(spooler.displayName, L"Print Spooler");

    // Bad requests change nothing.
    const std::vector<ServiceRecord> before = LoadServices();
    // Covers a missing name, an option where the name belongs, a name with a backslash, values
    // that are unknown or not a number, an unknown option and an option without its value. Each
    // must end with exit code 2.
    for (const char* bad : {"service", "service --state running", "service 'a\\b' --state running",
                            "service Spooler --state sleeping", "service Spooler --type nonsense",
                            "service Spooler --pid x", "service Spooler --colour red", "service Spooler --display"}) {
        EXPECT_EQ(winsim(bad), 2) << bad;
    }
    const std::vector<ServiceRecord> after = LoadServices();
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < after.size(); ++i) {
        EXPECT_EQ(after[i].name, before[i].name);
        EXPECT_EQ(after[i].state, before[i].state) << Narrow(after[i].name);
    }

    // The list shows every service; with --win32 the drivers are left out.
    std::string all, win32;
    ASSERT_EQ(winsim("services", &all), 0);
    ASSERT_EQ(winsim("services --win32", &win32), 0);
    // The space after each name makes sure that the name ends there and is not merely the
    // beginning of a longer one.
    for (const char* name : {"ContosoAgent ", "Spooler ", "BFE "}) {
        EXPECT_NE(all.find(name), std::string::npos) << name;
        EXPECT_NE(win32.find(name), std::string::npos) << name;
    }
    EXPECT_NE(all.find("Tcpip "), std::string::npos);
    // Tcpip appears in the full list and not in this one, so its absence is due to the filter.
    EXPECT_EQ(win32.find("Tcpip "), std::string::npos);
    EXPECT_NE(all.find("pid 4242"), std::string::npos);
}

}  // namespace
}  // namespace winsim
