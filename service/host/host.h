// The service program: its registration, status reporting, start and stop
// sequences and main loop.
#pragma once

#include <string>
#include <vector>

#include "platform/win.h"
#include "service/engine/follow.h"
#include "service/engine/resolution_key.h"
#include "service/host/state.h"
#include "shared/config.h"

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
    uint64_t changesBegun = 0;  // ConfigChangesBegun when they were made
    ProgramFiles programFiles;
    bool resolved = false;  // protection was on: the key below was made
    bool changed = false;   // the resolution would record something
    ResolutionKey key;
    std::vector<std::wstring> changedApps;
};
// Takes ConfigLock only to copy the configuration; looks again when a
// change of the configuration began meanwhile.
PassLookups LookBeforePass();
// One pass of the main loop (the caller holds ConfigLock). Without
// `looked`, it asks the disk itself; `looked` is emptied once used, before
// any apply of the pass.
void ServiceMainPass(PassLookups* looked = nullptr);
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
