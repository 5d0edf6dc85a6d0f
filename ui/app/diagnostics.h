// The diagnostics file: one plain-text report on the user's desktop with
// what is needed to understand a problem (the computer, the service's
// status, other filtering software, the configuration, the activity, the
// Windows event-log entries about Brackmoor and the service's logs). It is
// only written; nothing is sent anywhere.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "platform/win.h"

// Every wait inside is bounded: each service call by its time-out, each
// program run by kRunWaitMs after it started, so a service or a program
// that never answers delays the report but never stops it.
constexpr DWORD kDiagnosticsServiceTimeoutMs = 5000;
constexpr DWORD kRunWaitMs = 10000;

// Builds and writes the report; `path` receives the file's full name (also
// on failure). False with `error` set to the Windows error's text when the
// file could not be created or written whole.
bool WriteDiagnosticsFile(std::wstring& path, std::wstring& error);

// The report's parts, each a UTF-8 text ending in CRLF.
std::string AppendSectionBanner(const std::string& title);
std::string AppendServiceReply(const char* command);
std::string AppendActivityLog();
std::string AppendFileToReport(const std::wstring& path);
std::string ListWfpProviders();
std::string ExportEvents(const std::wstring& log, const std::wstring& query);
// What the program wrote to its standard output and error, at most about
// 8 MiB; empty when it could not be started.
std::string RunAndCapture(const std::wstring& commandLine);
std::string ReadWindowsVersion(const wchar_t* valueName);
// "Windows: <product> <version>, build <n>, <processor>" and CRLF.
std::string WindowsLine();

// The report written on a thread of its own, so that the window stays
// responsive; the UI thread polls it. Shared with the thread, which may
// outlive its starter.
struct DiagnosticsJob {
    std::atomic<bool> done{false};
    std::mutex lock;  // guards the results below until done is set
    bool ok = false;
    std::wstring path;
    std::wstring error;
};
// Starts the report on a new thread; none when a thread cannot be made
// (the report is then written on the calling thread and is done on return).
std::shared_ptr<DiagnosticsJob> StartDiagnosticsJob();
