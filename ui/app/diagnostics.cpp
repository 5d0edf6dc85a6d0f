#include "ui/app/diagnostics.h"

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "shared/json.h"
#include "shared/paths.h"
#include "shared/text.h"
#include "ui/app/backend.h"
#include "ui/app/program_version.h"

namespace {

constexpr const char* kCrlf = "\r\n";
constexpr size_t kCaptureLimit = 8u * 1024 * 1024;
constexpr DWORD kCapturePiece = 16 * 1024;
constexpr DWORD kFilePiece = 64 * 1024;

uint64_t Remaining(uint64_t deadline) {
    const uint64_t now = GetTickCount64();
    return now >= deadline ? 0 : deadline - now;
}

DWORD WaitUntil(HANDLE handle, uint64_t deadline) {
    const uint64_t left = Remaining(deadline);
    return WaitForSingleObject(handle, static_cast<DWORD>(left > 0xFFFFFFF0u ? 0xFFFFFFF0u : left));
}

// One service call on a thread of its own: the pipe read has no time-out
// of its own, so a service that takes the request and never answers would
// otherwise hold the report for ever.
struct ServiceCall {
    HANDLE finished = nullptr;
    std::atomic<DWORD> threadId{0};
    bool ok = false;
    Json reply;
    std::wstring error;
    ~ServiceCall() {
        if (finished) CloseHandle(finished);
    }
};

bool BoundedCallService(const Json& request, Json& reply, std::wstring& error) {
    auto call = std::make_shared<ServiceCall>();
    call->finished = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!call->finished) {
        error = ErrorText(GetLastError());
        return false;
    }
    const uint64_t deadline = GetTickCount64() + kDiagnosticsServiceTimeoutMs;
    try {
        std::thread([call, request] {
            call->threadId = GetCurrentThreadId();
            call->ok = CallService(request, call->reply, call->error, kDiagnosticsServiceTimeoutMs);
            SetEvent(call->finished);
        }).detach();
    } catch (const std::system_error&) {
        return CallService(request, reply, error, kDiagnosticsServiceTimeoutMs);
    }
    if (WaitUntil(call->finished, deadline) != WAIT_OBJECT_0) {
        // The thread keeps its own reference and ends once its I/O is cancelled.
        if (DWORD id = call->threadId.load()) {
            if (HANDLE thread = OpenThread(THREAD_TERMINATE | SYNCHRONIZE, FALSE, id)) {
                CancelSynchronousIo(thread);
                CloseHandle(thread);
            }
        }
        error = ErrorText(ERROR_TIMEOUT);
        return false;
    }
    reply = std::move(call->reply);
    error = call->error;
    return call->ok;
}

Json Command(const char* name) {
    Json request = Json::MakeObject();
    request["cmd"] = name;
    return request;
}

std::string NotReachable(const std::wstring& error) {
    return "(service not reachable: " + ToUtf8(error) + ")" + kCrlf;
}

// The output of one program, read on a thread of its own: the read ends only
// when every holder of the pipe's write end has closed it, which a hung
// program never does.
struct Capture {
    HANDLE read = nullptr;
    HANDLE finished = nullptr;
    std::mutex lock;
    std::string output;
    ~Capture() {
        if (read) CloseHandle(read);
        if (finished) CloseHandle(finished);
    }
};

void ReadCapture(const std::shared_ptr<Capture>& capture) {
    std::vector<char> piece(kCapturePiece);
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(capture->read, piece.data(), kCapturePiece, &got, nullptr)) break;
        std::lock_guard<std::mutex> guard(capture->lock);
        if (capture->output.size() < kCaptureLimit) capture->output.append(piece.data(), got);
        if (capture->output.size() >= kCaptureLimit) break;
    }
    SetEvent(capture->finished);
}

std::string Stamp() {
    SYSTEMTIME t{};
    GetLocalTime(&t);
    char text[32];
    std::snprintf(text, sizeof(text), "%04u-%02u-%02u_%02u%02u", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute);
    return text;
}

std::wstring ComputerName() {
    wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
    if (!GetComputerNameW(name, &size)) return std::wstring();
    return name;
}

std::wstring SystemDirectory() {
    wchar_t folder[MAX_PATH] = {};
    UINT n = GetSystemDirectoryW(folder, MAX_PATH);
    return n > 0 && n < MAX_PATH ? std::wstring(folder, n) : std::wstring();
}

std::wstring DesktopFolder() {
    PWSTR folder = nullptr;
    std::wstring result;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Desktop, 0, nullptr, &folder)) && folder) result = folder;
    if (folder) CoTaskMemFree(folder);
    return result;
}

bool WriteAll(HANDLE file, const char* data, size_t size) {
    DWORD written = 0;
    return WriteFile(file, data, static_cast<DWORD>(size), &written, nullptr) && written == size;
}

std::string Report(const std::string& stamp, const std::wstring& computer) {
    std::string r = "Brackmoor - diagnostic file";
    r += kCrlf;
    r += "This file stays on this computer until you hand it over yourself. It contains: the Brackmoor settings "
         "(allowed";
    r += kCrlf;
    r += "and blocked programs, rules), the activity log (blocked connections with addresses), the service log, "
         "Brackmoor";
    r += kCrlf;
    r += "errors from the Windows event logs and the names of other filtering software. No passwords, no files, no "
         "browsing";
    r += kCrlf;
    r += "history.";
    r += kCrlf;

    r += AppendSectionBanner("Computer");
    r += "Created: " + stamp + kCrlf;
    r += "Computer: " + ToUtf8(computer) + kCrlf;
    r += WindowsLine();
    r += "Brackmoor app: " + ToUtf8(kUiVersion) + " " + ToUtf8(kUiBuild) + kCrlf;

    r += AppendSectionBanner("Service status");
    r += AppendServiceReply("status");
    r += AppendSectionBanner("Other filtering software (WFP)");
    r += ListWfpProviders();
    const std::wstring data = DataDir();
    r += AppendSectionBanner("Settings (config.json)");
    r += AppendFileToReport(data + L"\\config.json");
    r += kCrlf;
    r += AppendSectionBanner("Activity log (last blocked connections)");
    r += AppendActivityLog();
    // The record of allowed connections names every server the programs
    // reached: it stays in the service's memory, as the Settings page
    // promises, and out of a file meant to be handed to others.
    r += AppendSectionBanner("Recorded allowed connections");
    r += "(left out: the recorded allowed connections show which servers were visited; they stay on this "
         "computer)";
    r += kCrlf;
    r += AppendSectionBanner("Windows: application errors mentioning Brackmoor (30 days)");
    r += ExportEvents(L"Application",
                      L"*[System[(Level=1 or Level=2) and TimeCreated[timediff(@SystemTime) <= 2592000000]]]");
    r += AppendSectionBanner("Windows: service failures mentioning Brackmoor (30 days)");
    r += ExportEvents(L"System",
                      L"*[System[Provider[@Name='Service Control Manager'] and TimeCreated[timediff(@SystemTime) <= "
                      L"2592000000]]]");
    r += AppendSectionBanner("Activity log file (older part)");
    r += AppendFileToReport(data + L"\\activity.log.old");
    r += AppendSectionBanner("Activity log file (time, direction, protocol, program, address:port, reason)");
    r += AppendFileToReport(data + L"\\activity.log");
    r += AppendSectionBanner("Service log (older part)");
    r += AppendFileToReport(data + L"\\service.log.old");
    r += AppendSectionBanner("Service log");
    r += AppendFileToReport(data + L"\\service.log");
    r += AppendSectionBanner("Last automatic update: installer log");
    r += AppendFileToReport(data + L"\\update\\install.log");
    return r;
}

}  // namespace

std::string AppendSectionBanner(const std::string& title) {
    const std::string bar(20, '=');
    return std::string(kCrlf) + bar + " " + title + " " + bar + kCrlf;
}

std::string AppendServiceReply(const char* command) {
    Json reply;
    std::wstring error;
    if (!BoundedCallService(Command(command), reply, error)) return NotReachable(error);
    return reply.Dump() + kCrlf;
}

std::string AppendActivityLog() {
    Json reply;
    std::wstring error;
    if (!BoundedCallService(Command("get_log"), reply, error)) return NotReachable(error);
    const Json& events = reply.Get("events");
    std::string out;
    if (events.kind == Json::Array)
        for (size_t i = 0; i < events.Size(); ++i) out += events.At(i).Dump() + kCrlf;
    if (out.empty()) out = std::string("(empty)") + kCrlf;
    return out;
}

std::string AppendFileToReport(const std::wstring& path) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return "(" + ToUtf8(ErrorText(GetLastError())) + ")" + kCrlf;
    std::string out;
    std::vector<char> piece(kFilePiece);
    DWORD got = 0;
    while (ReadFile(file, piece.data(), kFilePiece, &got, nullptr) && got > 0) out.append(piece.data(), got);
    CloseHandle(file);
    return out;
}

std::string ListWfpProviders() {
    HANDLE engine = nullptr;
    if (FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, nullptr, &engine) != ERROR_SUCCESS)
        return std::string("(cannot open WFP)") + kCrlf;
    auto name = [](const FWPM_DISPLAY_DATA0& display) {
        return display.name && *display.name ? ToUtf8(display.name) : std::string("(no name)");
    };
    std::string out;
    HANDLE enumHandle = nullptr;
    if (FwpmProviderCreateEnumHandle0(engine, nullptr, &enumHandle) == ERROR_SUCCESS) {
        FWPM_PROVIDER0** providers = nullptr;
        UINT32 count = 0;
        if (FwpmProviderEnum0(engine, enumHandle, 1000, &providers, &count) == ERROR_SUCCESS) {
            out += std::string("Providers:") + kCrlf;
            for (UINT32 i = 0; i < count; ++i) out += "  " + name(providers[i]->displayData) + kCrlf;
            FwpmFreeMemory0(reinterpret_cast<void**>(&providers));
        }
        FwpmProviderDestroyEnumHandle0(engine, enumHandle);
    }
    enumHandle = nullptr;
    if (FwpmSubLayerCreateEnumHandle0(engine, nullptr, &enumHandle) == ERROR_SUCCESS) {
        FWPM_SUBLAYER0** sublayers = nullptr;
        UINT32 count = 0;
        if (FwpmSubLayerEnum0(engine, enumHandle, 1000, &sublayers, &count) == ERROR_SUCCESS) {
            out += std::string("Sublayers (weight):") + kCrlf;
            for (UINT32 i = 0; i < count; ++i)
                out += "  " + std::to_string(sublayers[i]->weight) + "  " + name(sublayers[i]->displayData) + kCrlf;
            FwpmFreeMemory0(reinterpret_cast<void**>(&sublayers));
        }
        FwpmSubLayerDestroyEnumHandle0(engine, enumHandle);
    }
    FwpmEngineClose0(engine);
    return out;
}

std::string RunAndCapture(const std::wstring& commandLine) {
    auto capture = std::make_shared<Capture>();
    HANDLE write = nullptr;
    // Neither end is inheritable: the write end becomes so only for the
    // moment this child is made and is closed right after, so that no other
    // program started meanwhile keeps the pipe open.
    SECURITY_ATTRIBUTES attributes{};
    attributes.nLength = sizeof(attributes);
    attributes.bInheritHandle = FALSE;
    if (!CreatePipe(&capture->read, &write, &attributes, 0)) return std::string();
    capture->finished = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!capture->finished || !SetHandleInformation(write, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
        CloseHandle(write);
        return std::string();
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_HIDE;
    startup.hStdInput = nullptr;
    startup.hStdOutput = write;
    startup.hStdError = write;
    PROCESS_INFORMATION process{};
    std::vector<wchar_t> line(commandLine.begin(), commandLine.end());
    line.push_back(0);
    const BOOL started = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                                        nullptr, &startup, &process);
    CloseHandle(write);
    if (!started) return std::string();
    const uint64_t deadline = GetTickCount64() + kRunWaitMs;
    bool reading = true;
    try {
        std::thread([capture] { ReadCapture(capture); }).detach();
    } catch (const std::system_error&) {
        reading = false;
    }
    std::string output;
    if (reading && WaitUntil(capture->finished, deadline) == WAIT_OBJECT_0) {
        // The output ended: the program is about to end as well.
        WaitForSingleObject(process.hProcess, kRunWaitMs);
    }
    {
        std::lock_guard<std::mutex> guard(capture->lock);
        output = capture->output;
    }
    // A program still running is left alone; its reader ends with it.
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return output;
}

std::string ExportEvents(const std::wstring& log, const std::wstring& query) {
    const std::wstring line = L"\"" + SystemDirectory() + L"\\wevtutil.exe\" qe " + log + L" /q:\"" + query +
                              L"\" /f:text /rd:true /c:300";
    std::string raw = RunAndCapture(line);
    std::string text;
    text.reserve(raw.size());
    for (char c : raw)
        if (c != '\0') text += c;
    std::string kept;
    const std::string mark = "Event[";
    size_t at = text.find(mark);
    while (at != std::string::npos) {
        const size_t next = text.find(mark, at + mark.size());
        const std::string block = text.substr(at, next == std::string::npos ? std::string::npos : next - at);
        if (block.find("Brackmoor") != std::string::npos) kept += block;
        at = next;
    }
    return kept.empty() ? std::string("(none)") + kCrlf : kept;
}

std::string ReadWindowsVersion(const wchar_t* valueName) {
    wchar_t value[256] = {};
    DWORD size = sizeof(value);
    if (RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", valueName,
                     RRF_RT_REG_SZ, nullptr, value, &size) != ERROR_SUCCESS)
        return "?";
    return ToUtf8(value);
}

std::string WindowsLine() {
    std::string product = ReadWindowsVersion(L"ProductName");
    const std::string version = ReadWindowsVersion(L"DisplayVersion");
    const std::string build = ReadWindowsVersion(L"CurrentBuildNumber");
    // Windows 11 still names itself Windows 10 in this value.
    if (std::atol(build.c_str()) >= 22000 && product.rfind("Windows 10", 0) == 0) product.replace(8, 2, "11");
    SYSTEM_INFO info{};
    GetNativeSystemInfo(&info);
    const char* processor = info.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_ARM64   ? "ARM64"
                            : info.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_AMD64 ? "x64"
                                                                                          : "other";
    return "Windows: " + product + " " + version + ", build " + build + ", " + processor + kCrlf;
}

bool WriteDiagnosticsFile(std::wstring& path, std::wstring& error) {
    const std::string stamp = Stamp();
    const std::wstring computer = ComputerName();
    const std::string report = Report(stamp, computer);
    path = DesktopFolder() + L"\\Brackmoor-diagnostics-" + computer + L"-" + FromUtf8(stamp) + L".txt";
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        error = ErrorText(GetLastError());
        return false;
    }
    static const char kBom[] = "\xEF\xBB\xBF";
    bool ok = WriteAll(file, kBom, 3) && WriteAll(file, report.data(), report.size());
    if (!ok) error = ErrorText(GetLastError());
    CloseHandle(file);
    return ok;
}

std::shared_ptr<DiagnosticsJob> StartDiagnosticsJob() {
    auto job = std::make_shared<DiagnosticsJob>();
    auto run = [job] {
        std::wstring path, error;
        const bool ok = WriteDiagnosticsFile(path, error);
        std::lock_guard<std::mutex> guard(job->lock);
        job->ok = ok;
        job->path = path;
        job->error = error;
        job->done = true;
    };
    try {
        std::thread([run] {
            const bool com = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
            run();
            if (com) CoUninitialize();
        }).detach();
    } catch (const std::system_error&) {
        run();
    }
    return job;
}
