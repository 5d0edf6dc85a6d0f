// The service program: its registration, status reporting, start and stop
// sequences and main loop, and the process-wide state they share.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/win.h"
#include "service/engine/follow.h"
#include "service/engine/resolution_key.h"
#include "shared/config.h"

// ---- product and registration -----------------------------------------------

inline constexpr const wchar_t* kProductVersion = L"1.2.2";
inline constexpr const wchar_t* kBuildNumber = L"48";
inline constexpr const wchar_t* kServiceName = L"BrackmoorSvc";
inline constexpr const wchar_t* kServiceDisplayName = L"Brackmoor Firewall";
inline constexpr const wchar_t* kServiceDescription =
    L"Brackmoor strict whitelist firewall. Blocks all inbound and outbound network traffic except explicitly "
    L"allowed applications and rules.";

// ---- process-wide state -----------------------------------------------------

// Manual reset; ends ServiceMainLoop. Made by ServiceMain or the console mode.
extern std::atomic<HANDLE> StopEvent;
// Manual reset; set by the console mode once its stop has finished (or its
// start failed). Made by the console mode only.
extern std::atomic<HANDLE> ConsoleStopped;
// GetTickCount64 when the program started, and of the last health line.
extern std::atomic<uint64_t> ProcessStartTick;
extern std::atomic<uint64_t> LastHealthTick;
// How often a pass found the WFP objects changed from outside.
extern std::atomic<uint32_t> TamperRestoreCount;
// The IP-interface change registration; null when none.
extern std::atomic<HANDLE> IpChangeHandle;

// Update bookkeeping that the start sequence initialises for the update
// schedule: the tick of the start, the delay of the first check (10 to 15
// minutes) and the FILETIME of the last check (0: never).
extern std::atomic<uint64_t> ServiceStartTick;
extern std::atomic<uint64_t> FirstCheckDelay;
extern std::atomic<int64_t> LastCheckTime;
// Set by the update state when the user interface should read it again.
extern std::atomic<bool> UpdateStatusChanged;
// The update workers want their download rule; an apply has added it.
extern std::atomic<bool> UpdateRuleRequested;
extern std::atomic<bool> UpdateRuleActive;

// What every mode needs before it runs: the wake event, the start tick and
// the engine's calls into the host.
void HostInit();

// ---- start, stop, main loop -------------------------------------------------

// True: protecting (or the block-all fallback) with every activity running.
// False: the WFP engine never opened; the stored filters stay in force.
bool CoreStart();
void CoreStop();
// Writes the health line when it is due (the caller holds ConfigLock).
void HealthLine();
// Runs passes until StopEvent is set or the wait fails.
void ServiceMainLoop();
// What a pass asks the disk, asked before the lock is taken, so that no
// command waits on a slow or hung file meanwhile: whether the files pruning
// asks about exist, and the resolution's key of the configuration as it was
// then (without the DNS servers and the modules).
struct PassLookups {
    Config config;  // ActiveConfig when they were made
    ProgramFiles programFiles;
    bool resolved = false;  // protection was on: the key below was made
    bool changed = false;   // the resolution would record something
    ResolutionKey key;
    std::vector<std::wstring> changedApps;
};
// Takes ConfigLock only to copy the configuration.
PassLookups LookBeforePass();
// One pass of the main loop (the caller holds ConfigLock). Without
// `looked`, it asks the disk itself.
void ServiceMainPass(const PassLookups* looked = nullptr);
// The wait of the main loop before its next pass, in ms (the caller holds
// ConfigLock): 15 s, or 50 ms after the next temporary permission ends.
DWORD MainLoopTimeout();

// The IP-interface callback: sets the event given as context.
void CALLBACK SetEventCallback(PVOID context, PMIB_IPINTERFACE_ROW row, MIB_NOTIFICATION_TYPE type);

// ---- the service and the command line --------------------------------------

void WINAPI ServiceMain(DWORD argc, LPWSTR* argv);
DWORD WINAPI ServiceCtrlHandler(DWORD control, DWORD eventType, LPVOID eventData, LPVOID context);
// Sets StopEvent. For a close, logoff or shutdown, after which Windows ends
// the process as soon as the handler returns, it returns only once the
// console mode's stop has finished.
BOOL WINAPI ConsoleCtrlHandler(DWORD controlType);
// Waits for the wanted state, querying every 250 ms.
bool WaitServiceState(SC_HANDLE service, DWORD wanted, DWORD timeoutMs);
// Stops the service (and deletes it on request); a service that is not
// installed counts as stopped and deleted.
bool StopService(bool deleteService);
// The program's entry behind wmain: the mode of argv[1] and its exit code.
int ServiceProgramMain(int argc, wchar_t** argv);
