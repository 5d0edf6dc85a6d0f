// The event logs of the simulated machine, for tests, the tool and the
// stand-in of wevtutil.exe. Programs read them only by running wevtutil.exe
// (CreateProcessW of C:\Windows\System32\wevtutil.exe), as the diagnostics do.
// The logs "Application", "System", "Security" and "Setup" exist on every
// machine; a test fills them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace winsim::eventlog {

struct Event {
    uint64_t recordId = 0;     // given by AddEvent, counting per log
    uint64_t timeCreated = 0;  // FILETIME (UTC); 0: the machine's clock now
    std::wstring provider;     // "Application Error", "Service Control Manager"
    uint32_t eventId = 0;
    uint8_t level = 4;         // 1 critical, 2 error, 3 warning, 4 information, 5 verbose
    std::wstring computer;     // empty: the machine's name
    std::wstring message;      // the rendered description
};

// Adds an event to a log (one of the machine's logs); its record id, 0 when
// the log does not exist.
uint64_t AddEvent(const std::wstring& log, Event event);
std::vector<Event> Events(const std::wstring& log);  // oldest first
void ClearEvents(const std::wstring& log);
std::vector<std::wstring> Logs();

// The queries wevtutil.exe takes with /q: "*" or "*[System[...]]" with
// Level, EventID, EventRecordID and Task compared to numbers,
// Provider[@Name='...'], TimeCreated[timediff(@SystemTime) <= ms], "and",
// "or" and parentheses. False for anything else (the tool's "invalid query").
bool QueryMatches(const std::wstring& query, const Event& event, uint64_t now, bool* valid);

// Makes every run of wevtutil.exe hang, until switched off: it writes its
// answer and then neither ends nor closes its output until terminated.
void SetWevtutilHang(bool on);
bool WevtutilHangs();
// True once a run has written its answer and begun to hang: a test lets time
// pass only then, or a busy machine would see the caller give up before the
// answer was written.
bool WevtutilHasHung();
void MarkWevtutilHung();

// The stand-in's body: the command line as the program received it; writes
// to standard output and error (UTF-16LE when they are not a terminal, as
// the diagnostics expect of Windows' tool) and returns the exit code (a
// Windows error code).
int WevtutilMain(const std::wstring& commandLine);

}  // namespace winsim::eventlog
