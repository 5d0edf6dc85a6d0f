// The logon task "Brackmoor", which starts the program with "/tray" and the
// highest available rights at every logon: asked for, registered and
// deleted through schtasks.exe. Each call blocks for up to 20 s per run of
// the tool, so the interactive program calls them only from the detached
// threads below, which report through kMsgAutostartResult (WM_APP+6).
#pragma once

#include <cstdint>
#include <string>

#include "platform/win.h"

// The tool's exit code, or -1 when it could not be started or did not end in time.
int32_t RunSchtasks(const std::wstring& arguments);
// 1 the task exists, 0 it does not, -1 unknown.
int32_t QueryAutostartTask();
// Registers (on) or deletes (off) the task; false with an English error text.
bool SetAutostartTask(bool on, std::wstring& error);

// The task definition for a program file, and the file handed to the tool:
// the definition in UTF-16 little-endian after its byte-order mark.
std::wstring AutostartTaskDefinition(const std::wstring& programPath);
std::string AutostartTaskFile(const std::wstring& programPath);
// Where the definition is written for the tool: a folder of the data folder
// that only the system and the administrators may write.
std::wstring AutostartTaskFolder();

// Thread bodies; each takes over its heap argument. The change's caller sets
// `autostartBusy` first.
struct AutostartChange {
    HWND window = nullptr;
    bool on = false;
};
void AutostartQueryThread(HWND* window);
void AutostartSetThread(AutostartChange* change);
// Each starts its thread detached.
void StartAutostartQuery(HWND window);
void StartAutostartChange(HWND window, bool on);

// For tests that have no use for the tool's answer at the program's start:
// the query posts what `query` says at once instead of running the tool, a
// program start the interface's tests would otherwise pay at every start.
// nullptr (the default) runs the tool.
void SetAutostartQueryForTesting(int32_t (*query)());
