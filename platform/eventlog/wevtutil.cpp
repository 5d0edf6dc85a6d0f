// wevtutil.exe of the simulated machine: "qe" (query-events) over the
// machine's logs with /q, /f:text|xml, /rd and /c, as Windows' tool answers,
// its exit code a Windows error code. Written to a pipe or a file, the
// output is UTF-16LE; on a terminal, UTF-8.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <cstdio>
#include <cwctype>

#include "platform/base/win_cmdline.h"
#include "platform/base/win_memory.h"
#include "platform/eventlog/sim_eventlog.h"
#include "platform/machine/machine.h"
#include "platform/machine/win_time.h"

namespace winsim::eventlog {

bool Select(const std::wstring& log, const std::wstring& query, std::wstring& canonical, std::vector<Event>& out,
            uint32_t& error);

namespace {

void Write(int fd, const std::wstring& text) {
    std::string bytes;
    if (isatty(fd)) {
        bytes = Narrow(text);
    } else {
        for (wchar_t c : text) {
            uint32_t u = static_cast<uint32_t>(c);
            auto unit = [&](uint32_t v) {
                bytes += static_cast<char>(v & 0xFF);
                bytes += static_cast<char>(v >> 8);
            };
            if (u >= 0x10000) {
                unit(0xD800 + ((u - 0x10000) >> 10));
                unit(0xDC00 + ((u - 0x10000) & 0x3FF));
            } else {
                unit(u);
            }
        }
    }
    for (size_t done = 0; done < bytes.size();) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

std::wstring Crlf(const std::wstring& text) {
    std::wstring out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == L'\n' && (i == 0 || text[i - 1] != L'\r')) out += L'\r';
        out += text[i];
    }
    return out;
}

const wchar_t* LevelName(uint8_t level) {
    switch (level) {
    case 1: return L"Critical";
    case 2: return L"Error";
    case 3: return L"Warning";
    case 5: return L"Verbose";
    default: return L"Information";
    }
}

std::wstring Stamp(uint64_t fileTime, bool utc) {
    FILETIME ft{static_cast<DWORD>(fileTime), static_cast<DWORD>(fileTime >> 32)};
    SYSTEMTIME st{}, local{};
    FileTimeToSystemTime(&ft, &st);
    if (!utc && SystemTimeToTzSpecificLocalTime(nullptr, &st, &local)) st = local;
    wchar_t b[64];
    swprintf(b, 64, L"%04u-%02u-%02uT%02u:%02u:%02u.%03u%ls", st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute,
             st.wSecond, st.wMilliseconds, utc ? L"0000Z" : L"");
    return b;
}

std::wstring Xml(const std::wstring& s) {
    std::wstring out;
    for (wchar_t c : s) {
        switch (c) {
        case L'&': out += L"&amp;"; break;
        case L'<': out += L"&lt;"; break;
        case L'>': out += L"&gt;"; break;
        case L'\'': out += L"&apos;"; break;
        default: out += c;
        }
    }
    return out;
}

std::wstring AsText(size_t index, const std::wstring& log, const Event& e) {
    std::wstring out = L"Event[" + std::to_wstring(index) + L"]:\r\n";
    out += L"  Log Name: " + log + L"\r\n";
    out += L"  Source: " + e.provider + L"\r\n";
    out += L"  Date: " + Stamp(e.timeCreated, false) + L"\r\n";
    out += L"  Event ID: " + std::to_wstring(e.eventId) + L"\r\n";
    out += L"  Task: N/A\r\n";
    out += L"  Level: " + std::wstring(LevelName(e.level)) + L"\r\n";
    out += L"  Opcode: N/A\r\n";
    out += L"  Keyword: Classic\r\n";
    out += L"  User: N/A\r\n";
    out += L"  User Name: N/A\r\n";
    out += L"  Computer: " + e.computer + L"\r\n";
    out += L"  Description: \r\n" + Crlf(e.message) + L"\r\n\r\n";
    return out;
}

std::wstring AsXml(const std::wstring& log, const Event& e) {
    return L"<Event xmlns='http://schemas.microsoft.com/win/2004/08/events/event'><System><Provider Name='" +
           Xml(e.provider) + L"'/><EventID>" + std::to_wstring(e.eventId) + L"</EventID><Level>" +
           std::to_wstring(e.level) + L"</Level><Task>0</Task><Keywords>0x80000000000000</Keywords><TimeCreated "
           L"SystemTime='" + Stamp(e.timeCreated, true) + L"'/><EventRecordID>" + std::to_wstring(e.recordId) +
           L"</EventRecordID><Channel>" + log + L"</Channel><Computer>" + Xml(e.computer) +
           L"</Computer><Security/></System><EventData><Data>" + Xml(e.message) + L"</Data></EventData></Event>\r\n";
}

int Fail(uint32_t error) {
    const wchar_t* text = error == 15007   ? L"Failed to read events. The specified channel could not be found."
                          : error == 15001 ? L"Failed to read events. The specified query is invalid."
                                           : L"The parameter is incorrect.";
    Write(2, std::wstring(text) + L"\r\n");
    return static_cast<int>(error);
}

// "/name:value"; false when the argument is not an option of these names.
bool OptionValue(const std::wstring& arg, const wchar_t* shortName, const wchar_t* longName, std::wstring& value) {
    if (arg.size() < 2 || (arg[0] != L'/' && arg[0] != L'-')) return false;
    size_t colon = arg.find(L':');
    std::wstring name = arg.substr(1, colon == std::wstring::npos ? std::wstring::npos : colon - 1);
    for (auto& c : name) c = static_cast<wchar_t>(towlower(c));
    if (name != shortName && name != longName) return false;
    value = colon == std::wstring::npos ? L"" : arg.substr(colon + 1);
    return true;
}

bool Boolean(std::wstring v, bool& out) {
    for (auto& c : v) c = static_cast<wchar_t>(towlower(c));
    if (v == L"true") out = true;
    else if (v == L"false") out = false;
    else return false;
    return true;
}

}  // namespace

int WevtutilMain(const std::wstring& commandLine) {
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(commandLine.c_str(), &argc);
    std::vector<std::wstring> args;
    for (int i = 1; argv && i < argc; ++i) args.push_back(argv[i]);
    if (argv) LocalFree(argv);
    if (args.size() < 2) return Fail(87);
    std::wstring command = args[0];
    for (auto& c : command) c = static_cast<wchar_t>(towlower(c));
    if (command != L"qe" && command != L"query-events") return Fail(87);
    std::wstring log = args[1], query, format = L"xml", value;
    bool reverse = false;
    long count = -1;
    for (size_t i = 2; i < args.size(); ++i) {
        if (OptionValue(args[i], L"q", L"query", value)) {
            query = value;
        } else if (OptionValue(args[i], L"f", L"format", value)) {
            for (auto& c : value) c = static_cast<wchar_t>(towlower(c));
            if (value != L"text" && value != L"xml" && value != L"renderedxml") return Fail(87);
            format = value;
        } else if (OptionValue(args[i], L"rd", L"reversedirection", value)) {
            if (!Boolean(value, reverse)) return Fail(87);
        } else if (OptionValue(args[i], L"c", L"count", value)) {
            wchar_t* end = nullptr;
            count = wcstol(value.c_str(), &end, 10);
            if (value.empty() || *end || count < 0) return Fail(87);
        } else {
            return Fail(87);
        }
    }
    std::wstring canonical;
    std::vector<Event> events;
    uint32_t error = 0;
    if (!Select(log, query, canonical, events, error)) return Fail(error);
    if (reverse) std::reverse(events.begin(), events.end());
    if (count >= 0 && events.size() > static_cast<size_t>(count)) events.resize(static_cast<size_t>(count));
    std::wstring out;
    for (size_t i = 0; i < events.size(); ++i)
        out += format == L"text" ? AsText(i, canonical, events[i]) : AsXml(canonical, events[i]);
    Write(1, out);
    if (WevtutilHangs()) {
        MarkWevtutilHung();
        for (;;) std::this_thread::sleep_for(std::chrono::seconds(60));  // until terminated
    }
    return 0;
}

}  // namespace winsim::eventlog
