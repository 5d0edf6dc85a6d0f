// The diagnostics file on the desktop: its thirteen sections in order with
// their banners, what each holds with and without a service (and with one
// that never answers), the filtering engine's providers and sublayers of
// the machine, only the event-log entries about Brackmoor, the Windows line,
// and a wevtutil.exe that never ends delaying the file by its bound only.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/eventlog/sim_eventlog.h"
#include "platform/machine/sim_clock.h"
#include "shared/text.h"
#include "ui/app/diagnostics.h"
#include "ui/app/tests/support/fake_service.h"

namespace {

// Has the report written to the simulated machine's desktop, reads it back and cuts it at the
// banners into titles and bodies, which the tests address by index. The engine list, the event
// export and the Windows line are also called directly, where a test is about that text alone.
// Where the writer has to sit out a time limit, it runs on a second thread while the test moves
// the machine's clock. TearDown takes back the hang and ends the processes it left, since they
// could outlast the test.
constexpr uint64_t kDay = 24ull * 3600 * 10000000;

// The position here is the index used with Body: 1 is the service status, 4 the activity log, 12
// the installer log. A section added in the middle shifts those numbers, and the checks for
// thirteen titles change with it.
const char* const kTitles[] = {
    "Computer",
    "Service status",
    "Other filtering software (WFP)",
    "Settings (config.json)",
    "Activity log (last blocked connections)",
    "Recorded allowed connections",
    "Windows: application errors mentioning Brackmoor (30 days)",
    "Windows: service failures mentioning Brackmoor (30 days)",
    "Activity log file (older part)",
    "Activity log file (time, direction, protocol, program, address:port, reason)",
    "Service log (older part)",
    "Service log",
    "Last automatic update: installer log",
};

// The report's sections by title, each the text after its banner.
struct Report {
    std::string bytes;
    std::vector<std::string> titles;
    std::vector<std::string> bodies;
    // at() throws when a section is missing, which fails the test instead of reading past the end.
    const std::string& Body(size_t index) const { return bodies.at(index); }
};

Report Read(const std::wstring& path) {
    Report r;
    HANDLE f = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(f, INVALID_HANDLE_VALUE) << ToUtf8(path);
    if (f == INVALID_HANDLE_VALUE) return r;
    char buffer[65536];
    DWORD got = 0;
    while (ReadFile(f, buffer, sizeof(buffer), &got, nullptr) && got > 0) r.bytes.append(buffer, got);
    CloseHandle(f);
    // A banner is a line break, twenty equals signs, a space, the title, and the same in reverse.
    // The line break in front belongs to the banner, so a body keeps just its own line end.
    const std::string bar(20, '=');
    const std::string open = "\r\n" + bar + " ";
    size_t at = r.bytes.find(open);
    while (at != std::string::npos) {
        const size_t titleStart = at + open.size();
        const size_t titleEnd = r.bytes.find(" " + bar + "\r\n", titleStart);
        if (titleEnd == std::string::npos) break;
        r.titles.push_back(r.bytes.substr(titleStart, titleEnd - titleStart));
        // Skips the closing half of the banner: one space, twenty signs and two bytes of line
        // break, so 20 + 3 = 23 from the end of the title.
        const size_t bodyStart = titleEnd + bar.size() + 3;
        // The search begins right at the body, so the banner after an empty section is found too;
        // for the last section the body takes the rest of the file.
        at = r.bytes.find(open, bodyStart);
        r.bodies.push_back(r.bytes.substr(bodyStart, at == std::string::npos ? std::string::npos : at - bodyStart));
    }
    return r;
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

uint64_t Now() {
    FILETIME ft{};
    GetSystemTimeAsFileTime(&ft);
    return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

// The age is subtracted from the machine's present, so an event of 45 days stays outside a 30-day
// window whatever the clock says. Level 2 is an error, 4 information.
void AddEvent(const wchar_t* log, const wchar_t* provider, uint8_t level, uint64_t ageDays, const wchar_t* message) {
    winsim::eventlog::Event e;
    e.provider = provider;
    e.level = level;
    e.eventId = 1000;
    e.timeCreated = Now() - ageDays * kDay;
    e.message = message;
    winsim::eventlog::AddEvent(log, e);
}

// The size of a REG_SZ value is in bytes and includes the terminating null: 23H2 takes (4 + 1) * 2
// = 10.
void PutVersion(const wchar_t* name, const wchar_t* value) {
    RegSetKeyValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", name, REG_SZ, value,
                    static_cast<DWORD>((wcslen(value) + 1) * sizeof(wchar_t)));
}

// Ends the machine's wevtutil.exe processes that a test made hang.
void EndWevtutil() {
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE) return;
    PROCESSENTRY32W e{};
    e.dwSize = sizeof(e);
    for (BOOL more = Process32FirstW(snap, &e); more; more = Process32NextW(snap, &e)) {
        if (!EqualsNoCase(e.szExeFile, L"wevtutil.exe")) continue;
        // SYNCHRONIZE is asked for because TerminateProcess only starts the end; the wait lets the
        // process be gone before the next test.
        if (HANDLE p = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, e.th32ProcessID)) {
            TerminateProcess(p, 1);
            WaitForSingleObject(p, 10000);
            CloseHandle(p);
        }
    }
    CloseHandle(snap);
}

class Diagnostics : public MirrorTest {
protected:
    // The hang is switched off before the processes are ended, and both happen before the base
    // class takes its part down. This also runs after a failed ASSERT, when the rest of the test
    // body is skipped.
    void TearDown() override {
        winsim::eventlog::SetWevtutilHang(false);
        EndWevtutil();
        MirrorTest::TearDown();
    }
    // Writes the file on a thread while the machine's clock moves on, so
    // that bounded waits end as their time passes there.
    // Time passes only once `ready` holds, so that a busy machine cannot make
    // the writer give up before what it waits for has had its chance.
    bool WriteWhileTimePasses(std::wstring& path, std::wstring& error, bool (*ready)() = nullptr) {
        // Both threads use done while they run, hence the atomic. ok is a plain bool and is read
        // after join, when the writer can no longer touch it.
        std::atomic<bool> done{false};
        bool ok = false;
        std::thread writer([&] {
            ok = WriteDiagnosticsFile(path, error);
            done = true;
        });
        // This limit is real time, as the loop leaves the machine's clock alone until ready holds
        // or the writer has finished.
        const auto real_give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (ready && !done && !ready() && std::chrono::steady_clock::now() < real_give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Ten minutes of the machine's time: at 500 ms a step that is at most 1200 steps, with 20
        // ms of real time in each for the writer to react.
        const uint64_t give_up = GetTickCount64() + 600000;
        while (!done && GetTickCount64() < give_up) {
            winsim::AdvanceClock(500);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        writer.join();
        return ok;
    }
    static void PutData(const wchar_t* name, const std::string& text) {
        const std::wstring path = std::wstring(L"C:\\ProgramData\\Brackmoor\\") + name;
        HANDLE f = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        ASSERT_NE(f, INVALID_HANDLE_VALUE);
        DWORD written = 0;
        WriteFile(f, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
        CloseHandle(f);
    }
};

TEST_F(Diagnostics, WithoutAServiceEveryBannerIsThereInOrderAndTheServiceSectionsSaySo) {
    // PutData needs the folder to exist, as CREATE_ALWAYS makes the file alone.
    CreateDirectoryW(L"C:\\ProgramData\\Brackmoor", nullptr);
    PutData(L"config.json", "{\"enabled\":true}\n");
    PutData(L"service.log", "2026-12-15 10:00:00 Service started\r\n");
    std::wstring path, error;
    ASSERT_TRUE(WriteDiagnosticsFile(path, error)) << ToUtf8(error);
    const Report r = Read(path);
    ASSERT_EQ(r.bytes.substr(0, 3), "\xEF\xBB\xBF");
    // find gives the offset p of the first blank line, counted with the three bytes of the mark.
    // From 3, a length of p - 1 ends at p + 2, so the notice's last line break is compared too.
    EXPECT_EQ(r.bytes.substr(3, r.bytes.find("\r\n\r\n") - 1),
              "Brackmoor - diagnostic file\r\n"
              "This file stays on this computer until you hand it over yourself. It contains: the Brackmoor settings "
              "(allowed\r\n"
              "and blocked programs, rules), the activity log (blocked connections with addresses), the service log, "
              "Brackmoor\r\n"
              "errors from the Windows event logs and the names of other filtering software. No passwords, no files, "
              "no browsing\r\n"
              "history.\r\n");
    ASSERT_EQ(r.titles, std::vector<std::string>(std::begin(kTitles), std::end(kTitles)));
    // 0x00000002 is the Windows code for a file not found, so the call fails at once and not by
    // running out of time, as it does in the test with held replies.
    for (size_t section : {1u, 4u})
        EXPECT_EQ(r.Body(section).rfind("(service not reachable: 0x00000002", 0), 0u) << r.Body(section);
    // The record of visited servers stays in memory, as the notice promises.
    EXPECT_TRUE(Contains(r.Body(5), "left out")) << r.Body(5);
    // The settings end in a bare line feed, so a full line break is added; the service log ends in
    // one already and gets none.
    EXPECT_EQ(r.Body(3), "{\"enabled\":true}\n\r\n");
    EXPECT_EQ(r.Body(11), "2026-12-15 10:00:00 Service started\r\n");
    for (size_t section : {8u, 9u, 10u})
        EXPECT_EQ(r.Body(section).rfind("(0x00000002 - ", 0), 0u) << kTitles[section] << ": " << r.Body(section);
    EXPECT_EQ(r.Body(12).rfind("(0x00000003 - ", 0), 0u) << r.Body(12);  // no update folder
    EXPECT_EQ(r.Body(6), "(none)\r\n");
    EXPECT_EQ(r.Body(7), "(none)\r\n");

    // The desktop, named by computer and minute.
    SYSTEMTIME t{};
    GetLocalTime(&t);
    wchar_t stamp[32];
    swprintf(stamp, 32, L"%04u-%02u-%02u_%02u%02u", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute);
    wchar_t computer[32] = {};
    DWORD size = 32;
    GetComputerNameW(computer, &size);
    PWSTR desktop = nullptr;
    ASSERT_TRUE(SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Desktop, 0, nullptr, &desktop)));
    const std::wstring expected =
        std::wstring(desktop) + L"\\Brackmoor-diagnostics-" + computer + L"-" + stamp + L".txt";
    CoTaskMemFree(desktop);
    EXPECT_EQ(path, expected);
    EXPECT_TRUE(Contains(r.Body(0), "Computer: " + ToUtf8(computer) + "\r\n"));
    EXPECT_TRUE(Contains(r.Body(0), "Brackmoor app: 1.2.2 48\r\n"));
}

TEST_F(Diagnostics, TheServiceSectionsHoldItsRepliesAndNoAllowedDestinations) {
    StartWithService();
    service_->Answer("get_log", std::string(R"({"ok":true,"events":[{"path":"C:\\Apps\\a.exe","remote":"203.0.113.5"},)"
                                            R"({"path":"C:\\Apps\\b.exe","remote":"198.51.100.7"}]})"));
    // The reply is prepared so that a request, if one were made, could put a recognisable name in
    // the file; the checks then cover both the text and the request.
    service_->Answer("get_allowed", std::string(R"({"ok":true,"connections":[{"remote":"secret.example"}]})"));
    std::wstring path, error;
    ASSERT_TRUE(WriteDiagnosticsFile(path, error)) << ToUtf8(error);
    Report r = Read(path);
    ASSERT_EQ(r.titles.size(), 13u);
    EXPECT_EQ(r.Body(1).rfind("{\"ok\":true", 0), 0u) << r.Body(1);
    EXPECT_EQ(r.Body(4), "{\"path\":\"C:\\\\Apps\\\\a.exe\",\"remote\":\"203.0.113.5\"}\r\n"
                         "{\"path\":\"C:\\\\Apps\\\\b.exe\",\"remote\":\"198.51.100.7\"}\r\n");
    EXPECT_FALSE(Contains(r.bytes, "secret.example"));
    EXPECT_EQ(service_->Count("get_allowed"), 0u);

    service_->Answer("get_log", std::string(R"({"ok":true,"events":[]})"));
    ASSERT_TRUE(WriteDiagnosticsFile(path, error));
    r = Read(path);
    EXPECT_EQ(r.Body(4), "(empty)\r\n");
}

TEST_F(Diagnostics, AServiceThatNeverAnswersCostsItsTimeOutPerCall) {
    StartWithService();
    service_->Hold("status");
    service_->Hold("get_log");
    std::wstring path, error;
    ASSERT_TRUE(WriteWhileTimePasses(path, error)) << ToUtf8(error);
    // The replies are released after the writer has ended, so neither section can hold an answer.
    // The code expected below, 0x5B4, is 1460, the Windows time-out error.
    service_->Release();
    const Report r = Read(path);
    ASSERT_EQ(r.titles.size(), 13u);
    for (size_t section : {1u, 4u})
        EXPECT_EQ(r.Body(section).rfind("(service not reachable: 0x000005B4", 0), 0u) << r.Body(section);
}

TEST_F(Diagnostics, TheEngineListsEveryProviderAndSublayer) {
    HANDLE engine = nullptr;
    ASSERT_EQ(FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, nullptr, &engine), 0u);
    FWPM_PROVIDER0 provider{};
    provider.providerKey = {0x1d2a1e01, 0x2b3c, 0x4d5e, {1, 2, 3, 4, 5, 6, 7, 8}};
    provider.displayData.name = const_cast<wchar_t*>(L"Other Vendor Firewall");
    ASSERT_EQ(FwpmProviderAdd0(engine, &provider, nullptr), 0u);
    FWPM_SUBLAYER0 named{};
    named.subLayerKey = {0x1d2a1e02, 0x2b3c, 0x4d5e, {1, 2, 3, 4, 5, 6, 7, 8}};
    named.displayData.name = const_cast<wchar_t*>(L"Other Vendor Sublayer");
    named.weight = 4096;
    ASSERT_EQ(FwpmSubLayerAdd0(engine, &named, nullptr), 0u);
    FWPM_SUBLAYER0 nameless{};
    nameless.subLayerKey = {0x1d2a1e03, 0x2b3c, 0x4d5e, {1, 2, 3, 4, 5, 6, 7, 8}};
    nameless.displayData.name = const_cast<wchar_t*>(L"");
    nameless.weight = 7;
    ASSERT_EQ(FwpmSubLayerAdd0(engine, &nameless, nullptr), 0u);

    const std::string list = ListWfpProviders();
    FwpmEngineClose0(engine);
    ASSERT_EQ(list.rfind("Providers:\r\n", 0), 0u) << list;
    EXPECT_TRUE(Contains(list, "\r\n  Other Vendor Firewall\r\n")) << list;
    // The sublayers are looked for behind their heading, so a provider's line cannot stand in for
    // one. The line breaks around each text make it match a whole line.
    const size_t sublayers = list.find("Sublayers (weight):\r\n");
    ASSERT_NE(sublayers, std::string::npos) << list;
    EXPECT_TRUE(Contains(list.substr(sublayers), "\r\n  4096  Other Vendor Sublayer\r\n")) << list;
    EXPECT_TRUE(Contains(list.substr(sublayers), "\r\n  7  (no name)\r\n")) << list;
}

TEST_F(Diagnostics, OnlyRecentEventBlocksAboutBrackmoorAreCopied) {
    // In the Application log the first event qualifies; the others miss one condition each: the
    // name, the 30 days, the level.
    AddEvent(L"Application", L"Application Error", 2, 1, L"Faulting application name: Brackmoor.exe, version 1.2.2");
    AddEvent(L"Application", L"Application Error", 2, 2, L"Faulting application name: other.exe");
    AddEvent(L"Application", L"Application Error", 2, 45, L"Faulting application name: Brackmoor.exe (old)");
    AddEvent(L"Application", L"Brackmoor", 4, 1, L"Brackmoor information only");
    AddEvent(L"System", L"Service Control Manager", 2, 3, L"The BrackmoorSvc service terminated unexpectedly.");
    AddEvent(L"System", L"Service Control Manager", 4, 3, L"The Print Spooler service entered the running state.");

    // The window is in milliseconds: 30 * 24 * 3600 * 1000 = 2592000000.
    const std::string application = ExportEvents(
        L"Application", L"*[System[(Level=1 or Level=2) and TimeCreated[timediff(@SystemTime) <= 2592000000]]]");
    EXPECT_EQ(application.rfind("Event[", 0), 0u) << application;
    EXPECT_TRUE(Contains(application, "Brackmoor.exe, version 1.2.2"));
    EXPECT_FALSE(Contains(application, "other.exe"));
    EXPECT_FALSE(Contains(application, "(old)"));
    EXPECT_FALSE(Contains(application, "information only"));
    EXPECT_FALSE(Contains(application, std::string(1, '\0')));

    // This query sets no level, so the Print Spooler event passes it and is dropped because its
    // text does not mention Brackmoor.
    const std::string system = ExportEvents(
        L"System", L"*[System[Provider[@Name='Service Control Manager'] and TimeCreated[timediff(@SystemTime) <= "
                   L"2592000000]]]");
    EXPECT_TRUE(Contains(system, "The BrackmoorSvc service terminated unexpectedly."));
    EXPECT_FALSE(Contains(system, "Print Spooler"));
    EXPECT_EQ(ExportEvents(L"NoSuchLog", L"*"), "(none)\r\n");
}

TEST_F(Diagnostics, AWevtutilThatNeverEndsDelaysTheFileByItsBoundOnly) {
    AddEvent(L"Application", L"Application Error", 2, 1, L"Faulting application name: Brackmoor.exe");
    // The clock is held until the tool has hung. Were it moved earlier, the bound could pass
    // before the tool had written the event that the last check looks for.
    winsim::eventlog::SetWevtutilHang(true);
    std::wstring path, error;
    // Unbounded, the writer would wait for the pipe to close for ever.
    ASSERT_TRUE(WriteWhileTimePasses(path, error, winsim::eventlog::WevtutilHasHung)) << ToUtf8(error);
    const Report r = Read(path);
    ASSERT_EQ(r.titles.size(), 13u);
    // What it wrote before it hung is kept.
    EXPECT_TRUE(Contains(r.Body(6), "Faulting application name: Brackmoor.exe")) << r.Body(6);
}

TEST_F(Diagnostics, TheWindowsLineNamesWindows11ByItsBuild) {
    // Windows 11 keeps Windows 10 in ProductName, so the build decides: at 22000 and 22631 the
    // name is changed, at 19045 it stays, and the server name is left alone although 26100 is
    // higher.
    struct Case {
        const wchar_t* product;
        const wchar_t* build;
        const char* line;
    } cases[] = {
        {L"Windows 10 Pro", L"22631", "Windows: Windows 11 Pro 23H2, build 22631, "},
        {L"Windows 10 Pro", L"19045", "Windows: Windows 10 Pro 23H2, build 19045, "},
        {L"Windows 10 Enterprise", L"22000", "Windows: Windows 11 Enterprise 23H2, build 22000, "},
        {L"Windows Server 2022", L"26100", "Windows: Windows Server 2022 23H2, build 26100, "},
    };
    PutVersion(L"DisplayVersion", L"23H2");
    for (const Case& c : cases) {
        PutVersion(L"ProductName", c.product);
        PutVersion(L"CurrentBuildNumber", c.build);
        const std::string line = WindowsLine();
        EXPECT_EQ(line.rfind(c.line, 0), 0u) << line;
        EXPECT_EQ(line.substr(line.size() - 2), "\r\n");
    }
    // The last case's name and build are still in the registry, which is why the server and 26100
    // appear; the missing value shows as a question mark.
    RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", L"DisplayVersion");
    EXPECT_EQ(WindowsLine().rfind("Windows: Windows Server 2022 ?, build 26100, ", 0), 0u) << WindowsLine();
}

}  // namespace
